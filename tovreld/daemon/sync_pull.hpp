#pragma once
// The pull of a cycle: the forward run and the look back walked a page at a time within the
// cycle's bounds, each page fetched (sync_pages.hpp), its blobs applied (sync_apply.hpp), and its
// run moved on.
#include <cstddef>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/sync_pages.hpp"
#include "sync/wire.hpp"

namespace tovrel::sync {

struct SyncContext;
struct LoopState;

// What the pages of one cycle may download, once each run has had its first page: pages are
// walked on only while they hold only blobs taken before (a look back after a burst, a start's
// walk of a vault already held here), and stop at whichever of these bounds comes first.
inline constexpr std::size_t kMaxPagesPerCycle = 20;
inline constexpr std::size_t kMaxPullBytesPerCycle = kMaxPullPageBytes;

// The pull of one cycle, the daemon's entry (pull_window.hpp says where each run starts):
//   - The forward run asks for the page after the newest authentic date pulled, or after an
//     earlier date where another device's clock runs behind this one's (or goes on where it
//     stopped), so a memory sealed after the last pull arrives with the next cycle; a look back,
//     when one is due or under way, asks for its own pages after that.
//   - A page asks for its run's page limit of blobs (pull_window.hpp says how it is learned), or
//     fewer on a stretch of the forward run (pull_window.hpp: such a page teaches the limit only
//     that it came slowly, when it did).
//     The cycle's pages end by context.page_time after its pull began (a page of one blob given
//     longer, or one that may hold a blob known to take longer, aside: RunPages,
//     LoopState::long_blobs); no page begins with less than a quarter of it left. A page
//     refused for its size, or cut while it arrived (it moved less than the stall rate after its
//     head, or was cut off), is asked again at once at the same `since` with half as many, down
//     to one (a blob is at most about 16 MiB); what it brought counts toward the cycle's
//     kMaxPullBytesPerCycle. A page still arriving at the cycle's time is cut, teaches half as
//     many when it had at least half the page time of its own (one, when not even its first
//     blob had arrived whole: RunPages), and ends the cycle's pull. A page that cannot be had
//     for another reason (no connection, a reset, no reply head in time, a refusal by status, a
//     page that does not read), or a page of one blob that is cut, ends the cycle's pull, and
//     only the page time of one blob changes, or, after two heads in a row that did not come in
//     time, the page limit (RunPages).
//   - Every page that cannot be had (a page refused for its size and asked again smaller aside,
//     which is how the pull learns what fits) is recorded as "last_pull_error" in
//     sync_state.json, for the status routes; the first page that arrives removes it. A page under
//     way for longer than kPullNoticeAfter is told as "pull_under_way" there, until it ends.
//   - The blobs of a page are opened and applied a part at a time (at most 50 blobs and 8 MiB of
//     ciphertext a part, the store lock taken once a part), and each part's ciphertexts are let
//     go once it is applied. A blob already seen under the same date is passed over; one that
//     is not newer than the version known for its memory (sync/versions.hpp) only has its
//     authenticator checked. One that is newer meets what the vault holds by the rule there; a
//     change made here that loses to it is told in one WARN a page, naming the memories.
//     Neither is applied or logged, which is what most of a look back costs; a copy of a seen
//     blob under another date is checked as any blob is, and told as forged. Only blobs whose
//     authenticator verifies move the device clock, the newest date pulled and the seen set, so
//     a forged or damaged copy is fetched again once the relay serves the genuine one. What
//     another device sent is still checked as outside input: a memory or deletion whose id,
//     content or project fails the checks of an import, or a blob whose clock lies more than
//     2^32 beyond the largest clock known here, is skipped with a WARN; it counts as pulled but
//     raises no clock. A blob whose write fails is taken again when served again, and holds
//     every look back before its date until then.
//   - A run walks on to its next page within the cycle only while its pages hold nothing but
//     blobs taken before (while the first pull after a set-up is awaited: whatever they hold; past
//     a page that ended a stretch of the forward run, whatever it held, so that what was sealed
//     since the last cycle still arrives with this one) and move it by an authentic date, at most
//     kMaxPagesPerCycle pages and kMaxPullBytesPerCycle bytes a cycle: a page that brings anything
//     else (a blob to open, a warning, copies under new dates) ends that run's walk for the cycle.
//   - The warnings about the blobs of one page make one line at most, whatever the page holds,
//     and the INFO line "sync: pulled N blobs" counts only the blobs applied (saved, deleted, or
//     found already settled here). The relay's reply also tells its clock (its Date): when this
//     device's differs by more than kClockTolerance, one WARN says by how much and what it
//     costs, at most once every kClockWarningPeriod. A page that cannot be had is logged (WARN
//     "sync pull error: ...") and ends the cycle's pull; nothing is changed then but its run's
//     page limit and "last_pull_error".
boost::asio::awaitable<void> pull_changes(const SyncContext& context, LoopState& state);

// One page of the forward run, as `pull_changes` asks for and applies it; error text: the page
// could not be had ("pull failed/rejected/parse: ..."). For measuring one page alone.
boost::asio::awaitable<std::optional<std::string>> pull_page(const SyncContext& context, LoopState& state);

namespace detail {

// The pull of a cycle; `pushes`: those that go while one of its pages is under way.
boost::asio::awaitable<void> pull_runs(const SyncContext& context, LoopState& state, PagePushes* pushes);

}  // namespace detail

}  // namespace tovrel::sync
