#pragma once
// Where the pull asks the relay next, what it remembers of the blobs it took, and how far this
// device's clock may stray from the relay's before it matters.
//
// The relay answers "what is dated after `since`", oldest first, a page at a time; it says
// nothing of when a blob arrived. A pull run walks pages from a start until the relay has no
// more. What a run can miss is a blob that reaches the relay after the run has walked past its
// date: one sealed by a device whose clock runs behind, or one whose upload took long. The pull
// relies on one bound: a blob reaches the relay within kPullOverlap of its date, as this
// device's clock tells it (the sealing device's clock, this one's and the upload together).
// Then every blob dated before (the start of a run - kPullOverlap) was at the relay before that
// run began, and the run, walking every date after its own start, fetched it. So the next run
// may start there, and need not start earlier: what is walked again is the last kPullOverlap of
// time before the previous run, however many blobs it holds, and a quiet vault's pull comes back
// to one page of nothing once the present has moved that far past its last blob.
//
// The next run starts at the earlier of that bound and the newest authentic date pulled: a
// quiet vault then costs no more (nothing lies between the two), and a blob that broke the bound
// by a little is still found. The dates a relay can forge never move where a run starts.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "tovrel-core/time.hpp"

namespace tovrel::sync {

// How long after its date a blob may reach the relay, by this device's clock, and still be
// pulled by the running daemon; one that takes longer arrives with the next start of the daemon,
// which walks the relay's whole vault.
inline constexpr std::chrono::minutes kPullOverlap{15};

struct PullCursor {
  // "since" of the next page; none: from the vault's beginning.
  std::optional<std::string> since;
  // The largest created_at of the authentic blobs pulled, never past the present when pulled;
  // only what carries the vault's authenticator moves it, so a relay cannot.
  std::optional<std::string> newest_pulled;
  // When the run under way asked for its first page, by this device's clock; none between runs.
  std::optional<UtcTime> run_started;
};

// What a page tells of where the pull goes on. Dates past the present count for neither: a blob
// dated ahead would make every later page skip what is sealed until its date.
struct PageDates {
  std::optional<std::string> authentic;  // the largest created_at of its authentic blobs that reads as a time
  std::optional<std::string> any;        // the largest created_at of all its blobs, forged ones included
  bool has_more = false;                 // as the relay says
};

// Where a run starts once the one begun at `run_started` has ended: the earlier of the newest
// authentic date pulled and kPullOverlap before `run_started`; from the beginning while nothing
// authentic was pulled.
std::optional<std::string> next_run_start(const std::optional<std::string>& newest_pulled, UtcTime run_started);

// Moves the cursor by one page of the run, the page asked for at `asked_at`; returns whether the
// run goes on. A page with more behind it moves `since` to its newest authentic date; failing
// that, to its newest date of any blob (so that a run gets past blobs nobody can use; such a
// date holds only within the run). A page that cannot move `since` forward (everything on it
// dated ahead, or at or before the cursor, or no blob at all) ends the run as a last page does:
// asking again would bring the same page for ever, and the next run starts from where nothing
// can have been missed.
bool advance_cursor(PullCursor& cursor, const PageDates& page, UtcTime asked_at);

// (memory id, clock) -> created_at of the authentic blobs already taken.
using SeenBlobs = std::map<std::pair<std::string, std::uint64_t>, std::string>;

// The most blobs the seen set remembers; past it, those dated earliest are forgotten (and,
// fetched again, are recognised by their clocks).
inline constexpr std::size_t kSeenBlobsCap = 20'000;

// Forgets the blobs dated before `since` (no page after it holds them), and the earliest dated
// beyond `cap`.
void trim_seen(SeenBlobs& seen, const std::optional<std::string>& since, std::size_t cap = kSeenBlobsCap);

// A difference of clocks under this is not told: the Date of a reply has whole seconds, and a
// reply takes time to arrive.
inline constexpr std::chrono::minutes kClockTolerance{1};

// How far this device's clock runs ahead of the relay's (negative: behind), from the Date of a
// reply asked for at `asked_at` and received at `received_at` by this device's clock. None when
// the Date does not read, or when the clocks may agree within kClockTolerance (the reply's
// Date was written at some time in between, and counts whole seconds).
std::optional<std::chrono::seconds> clock_lead(std::string_view relay_date, UtcTime asked_at, UtcTime received_at);

// "15 min", "20 min 5 s", "1 h 0 min 3 s", "42 s": a length of time for a log line.
std::string spoken_span(std::chrono::seconds span);

}  // namespace tovrel::sync
