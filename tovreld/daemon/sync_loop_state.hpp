#pragma once
// What the sync task works with and what it keeps from one cycle to the next: its context, fixed
// at its start, and its state, with the state of the pull's pages and of the pushes. Every part of
// the task (sync_resume, sync_pull, sync_pages, sync_apply, sync_push, sync_push_requests) works on
// these; the cycle that calls the parts is sync_task.hpp, above them all.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/pull_window.hpp"
#include "state/app_state.hpp"
#include "sync/relay_client.hpp"
#include "sync/versions.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/sync_store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel::sync {

// The most one pull page takes, and with it the most a cycle's push waits behind its pull: the
// pages of a cycle end by this time after its pull began (TOVRELD_SYNC_PAGE_SECS changes it).
// Pages are sized to take a quarter of it at the rate the last ones came, so an ordinary page
// finishes well within it; one still arriving at it is cut and the next asks for half as many.
// Two minutes: a page of 64 MiB still arrives whole over a link of about 600 KB/s, while a push
// waits less than two default intervals behind a link that crawls. A page whose first blob alone
// does not arrive within it is given the time that blob needs (RunPages); while such a page is
// under way, a push goes each page time (run_sync_cycle).
inline constexpr std::chrono::milliseconds kPullPageTime{120'000};
// What a run has learned of its pages (pull_window.hpp), and how long a page of one blob may
// take: none, the page time. A blob larger than the link carries in the page time would otherwise
// never arrive, and every blob dated after it with it:
//   - A page cut at its time before its first blob arrived whole is no smaller with fewer blobs:
//     the next asks for that blob alone, given the time the rate seen needs for the cut page's
//     announced length, and half as long again (so a blob the link carries in T arrives about T
//     after the next try begins, downloaded twice at most); without an announced length, or when
//     nothing of it arrived, twice the time the cut page had.
//   - A page of one blob cut at its time is given the same again, reckoned from its own try.
//   Up to 24 hours; until a page of one blob arrives.
// Pages whose head did not come in time (the request went out, no answer began before the stall
// time or the page's time) say nothing of their size, but two in a row at the same `since` say
// that the relay (or a proxy before it) builds the page whole before it answers: the next asks
// for half as many, and later pages ask for more only as pages arrive in time, and short of the
// size whose heads came late (PageLimit::late).
struct RunPages {
  PageLimit limit{kPullPageLimit, kPullPageLimit};
  std::optional<std::chrono::milliseconds> lone_page_time;
  std::size_t late_heads = 0;                   // pages in a row whose head did not come in time
  std::optional<std::string> late_heads_since;  // the `since` they were asked at
};

// The smallest bound a push request shrinks to; a request holds one blob whatever it weighs.
inline constexpr std::size_t kMinPushRequestBytes = std::size_t{64} << 10;

// How many bytes a push request may carry. It starts at kMaxPushRequestBytes, the most another
// device reads of a pull page. A relay that refuses a request for its size (413) shows a limit of
// its own: the requests after it stay at half that size for the rest of the task's life. A
// request that runs out of time (a slow link, a relay that stalls) halves the bound, which
// doubles back, up to that ceiling, after each push whose requests all went through and filled
// one. Either only when the request held more than one blob: a smaller step, never a stop.
class PushBound {
 public:
  std::size_t bytes() const { return bytes_; }
  void refused(std::size_t sent_bytes, std::size_t blobs);
  void timed_out(std::size_t sent_bytes, std::size_t blobs);
  // A request went through; `full`: the next blob did not fit beside it.
  void went_through(bool full) { filled_ = filled_ || full; }
  void push_ended(bool failed);

 private:
  std::size_t ceiling_ = kMaxPushRequestBytes;
  std::size_t bytes_ = kMaxPushRequestBytes;
  bool filled_ = false;
};

// A memory whose blob failed in a request of its own (it ran out of time, or the relay refused it
// for its size).
struct HeldBack {
  std::int64_t change = 0;  // the number of the change made here its failed blob carried; a later one is a new blob
  std::uint64_t turn = 0;  // PushState::turns when it was last tried; 0: not since it changed
  std::string error;       // the failure, as last_push_error tells it
  // Refusals for its size in a row, and when the last came: it waits size_refused_wait(refusals)
  // from then. None after a failure of another kind.
  std::uint32_t size_refusals = 0;
  std::optional<UtcTime> refused_at;
  // The size of the request of its own that was refused: a request at least as large that the
  // relay takes afterwards ends the wait (the limit that refused it is gone, or was a proxy's).
  std::size_t refused_bytes = 0;
};

// What pushes carry from one cycle to the next.
struct PushState {
  PushBound bound;
  // The memories whose blob failed in a request of its own, by id. Later pushes send them after
  // every other memory, each in a request of its own, so that none of them holds the others back,
  // the least recently tried first, so that those the relay always refuses cannot take every
  // turn; one refused for its size waits (kSizeRefusedFirstWait). One that goes is forgotten, and
  // so is one that no longer waits for a push. While any is held, last_push_error names one of
  // them. Kept in memory only: after a restart such a memory is found again, at the cost of one
  // upload or two.
  std::map<std::string, HeldBack> held_back;
  std::uint64_t turns = 0;  // the held-back memories tried so far
};

// How long the first pull after a set-up may be awaited (a relay that fails or crawls every pull)
// before a WARN says that nothing held before the set-up is pushed until it ends.
inline constexpr std::chrono::hours kFirstPullWarnAfter{1};

// What the task works with, fixed at its start.
struct SyncContext {
  std::shared_ptr<const SyncClient> client;
  std::shared_ptr<SharedStore> store;
  std::filesystem::path vault_dir;
  std::shared_ptr<EventChannel> events;  // "capture" events of pulled memories; may be empty
  // The JSON form of a memory that capture events carry.
  std::function<nlohmann::json(const Tovrel&)> memory_json;
  // How often the pull looks back over the overlap (pull_window.hpp).
  std::chrono::seconds look_back_period = kLookBackPeriod;
  // The most a cycle's pull takes before its push (kPullPageTime).
  std::chrono::milliseconds page_time = kPullPageTime;
  // When the daemon started: what it created since is new, whatever sync was set up before.
  std::optional<UtcTime> started_at;
};

// The task's own state. last_push, the known versions, the newest date pulled, the leads, the last
// pull error and whether the first pull after a set-up is awaited outlive the process through
// sync_state.json; the rest starts empty at every start, so each start walks the relay's vault from
// its beginning again, as a look back beside the forward run (the known versions keep it from
// applying anything twice). The blobs a look back fetches again are recognised by `seen_blobs` or
// by their versions, and cost neither an apply nor a log line.
struct LoopState {
  std::optional<std::string> last_push;  // largest modified_at pushed so far
  KnownVersions known;                   // memory id -> the version the vault holds (sync/versions.hpp)
  // Whether `known` holds what the vault holds: the cycles wait for it. Until then, the known
  // versions an earlier version kept in sync_state.json alone, and when this device sent the
  // deletions among them, for the vault to take over.
  bool known_versions_loaded = false;
  std::vector<KnownVersion> versions_from_file;
  std::map<std::string, UtcTime> sent_deletions_from_file;
  // Sync was set up anew for this vault at this time (a start found no sync_state.json) and no
  // pull run has reached the relay's present since. Until one has, only the memories created here
  // since then are pushed (the relay can hold no other version of them): a change made here before
  // it meets what the relay holds first, since sent earlier it would go up under a clock above
  // every version this device has seen and win everywhere over newer versions made elsewhere. What
  // arrives meanwhile is weighed against the version the vault holds, as always. Once a run has
  // reached the present, what the relay does not hold, or holds only versions of that are older
  // than the one held here (`relay_latest`), memories and deletions, is marked to go again as the
  // version it is. A WARN tells when the wait has lasted kFirstPullWarnAfter.
  std::optional<UtcTime> awaiting_first_pull;
  bool first_pull_reached_present = false;  // that run has ended; the marks are still to be made
  // While the first pull is awaited: the latest version of each memory the relay has shown (of
  // the blobs this device takes: none it refuses or cannot read) or taken from a push since this
  // process began. Nothing of it is saved: a start that finds the first pull still awaited walks
  // the relay's whole vault again, and learns it anew.
  KnownVersions relay_latest;
  bool told_first_pull_wait = false;  // the WARN above was logged by this process
  PullCursor pull;                                      // the forward run, the look back, the newest date pulled
  // The authentic blobs already taken, kept while they may be fetched again: until they fall
  // below where every run may still ask from, at most kSeenBlobsCap of them. An id longer than
  // any the vault takes is kept as "#" and its SHA-256 in hex.
  SeenBlobs seen_blobs;
  // How many blobs the next page asks for: kPullPageLimit, less while pages of that many are
  // larger than a device reads, do not arrive well within the page time, or have their heads come
  // late (pull_window.hpp). The forward run keeps one, and the walks over what was pulled long ago
  // (the look back, a start's walk of the whole vault: PullRun::walks_back) keep another, each
  // from one run to the next.
  // They walk different dates: the look back again and again the last 15 to 20 minutes (a burst
  // of transcripts, say), the forward run what is new, so what one learns of its pages says
  // nothing of the other's. Kept apart, a burst of small memories sealed after a look back over
  // big ones comes in full pages, not 31, 62, 124 ... a cycle; and kept from run to run, the look
  // back does not learn its limit again by refusals every period (each can cost up to 64 MiB from
  // a relay that streams a page without its length, or minutes on a link that crawls).
  RunPages forward_pages;
  RunPages look_back_pages;
  // Blobs that took half the page time or more to arrive in a page of their own, by date, with the
  // time a page that may hold one is given: what one run learned of such a blob serves the other,
  // so that a look back (or a start's walk) that passes over it asks for its page with that time
  // rather than learning it again by cut pages. A page whose `since` lies before the earliest such
  // date is given that blob's time on top of its own. Forgotten once no run may ask from before
  // its date; kLongBlobsKept at most, the latest dated forgotten first.
  std::map<std::string, std::chrono::milliseconds> long_blobs;
  // Why the last page could not be had, as sync_state.json's "last_pull_error" holds it; none
  // once a page arrived.
  std::optional<std::string> last_pull_error;
  // When this device last told that its clock and the relay's disagree.
  std::optional<UtcTime> clock_told_at;
  // How large the next push request may be, and what failed alone.
  PushState push;
};

}  // namespace tovrel::sync
