#pragma once
// The daemon's one background sync task. After a start delay it makes sure the relay knows this
// device's label, loads what earlier runs left in sync_state.json, and then repeats a cycle until
// the process ends: pull what other devices pushed and apply it (`pull_changes`), push the
// memories changed here, push the local deletions, save the device clock and the state file, and
// wait for the interval or for POST /sync/now. A failure inside a cycle is logged and the cycle
// goes on; the next attempt is the next cycle.
//
// What survives a crash at any point: every store write is one transaction (a pulled memory
// together with its push mark), the device clock is written to device.json before any blob that
// used it leaves (a push whose clock cannot be written sends nothing, and fails), and a push
// counts only once the relay's answer has been stamped. A cycle cut short therefore repeats work
// (the relay and the known clocks absorb repeats) but never loses a change or sends two
// different blobs of one memory under one clock value.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "daemon/pull_window.hpp"
#include "daemon/sync_push.hpp"
#include "daemon/sync_start.hpp"
#include "state/app_state.hpp"
#include "sync/relay_client.hpp"
#include "sync/versions.hpp"
#include "sync/wire.hpp"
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
// A page under way longer than this (or a quarter of the page time, if less) is told in
// sync_state.json's "pull_under_way", refreshed as often, for the status routes.
inline constexpr std::chrono::milliseconds kPullNoticeAfter{10'000};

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
// for half as many.
struct RunPages {
  PageLimit limit{kPullPageLimit, kPullPageLimit};
  std::optional<std::chrono::milliseconds> lone_page_time;
  std::size_t late_heads = 0;                   // pages in a row whose head did not come in time
  std::optional<std::string> late_heads_since;  // the `since` they were asked at
};

// The most blobs LoopState::long_blobs keeps.
inline constexpr std::size_t kLongBlobsKept = 64;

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

// The task's own state. last_push, the known versions, the newest date pulled, the last pull error
// and whether the first pull after a set-up is awaited outlive the process through
// sync_state.json; the rest starts empty at every start, so each start walks the relay's vault from
// its beginning again, as a look back beside the forward run (the known versions keep it from
// applying anything twice). The blobs a look back fetches again are recognised by `seen_blobs` or
// by their versions, and cost neither an apply nor a log line.
struct LoopState {
  std::optional<std::string> last_push;  // largest modified_at pushed so far
  KnownVersions known;                   // memory id -> the version settled here (sync/versions.hpp)
  // Sync was set up anew for this vault at this time (a start found no sync_state.json) and no
  // pull run has reached the relay's present since. Until one has, only the memories created here
  // since then are pushed (the relay can hold no other version of them), and every memory held
  // here that no blob has settled since meets a copy that arrives by when each was made: the relay
  // may hold newer versions made elsewhere, and a memory sent before they arrived would go up as
  // the older version under a higher clock and win everywhere. Once one has, what the relay does
  // not hold is marked for a push (a memory that is newer here was marked as its copy arrived).
  std::optional<UtcTime> awaiting_first_pull;
  bool first_pull_reached_present = false;  // that run has ended; the marks are still to be made
  PullCursor pull;                                      // the forward run, the look back, the newest date pulled
  // The authentic blobs already taken, kept while they may be fetched again: until they fall
  // below where every run may still ask from, at most kSeenBlobsCap of them. An id longer than
  // any the vault takes is kept as "#" and its SHA-256 in hex.
  SeenBlobs seen_blobs;
  // How many blobs the next page asks for: kPullPageLimit, less while pages of that many are
  // larger than a device reads or do not arrive well within the page time (pull_window.hpp). The
  // forward run keeps one, and the walks over what was pulled long ago (the look back, a start's
  // walk of the whole vault: PullRun::walks_back) keep another, each from one run to the next.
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

// What the pages of one cycle may download, once each run has had its first page: pages are
// walked on only while they hold only blobs taken before (a look back after a burst, a start's
// walk of a vault already held here), and stop at whichever of these bounds comes first.
inline constexpr std::size_t kMaxPagesPerCycle = 20;
inline constexpr std::size_t kMaxPullBytesPerCycle = kMaxPullPageBytes;

// How often at most this device tells that its clock and the relay's disagree.
inline constexpr std::chrono::hours kClockWarningPeriod{1};

// The pull of one cycle, the daemon's entry (pull_window.hpp says where each run starts):
//   - The forward run asks for the page after the newest authentic date pulled (or goes on where
//     it stopped), so a memory sealed now arrives with the next cycle; a look back, when one is
//     due or under way, asks for its own pages after that.
//   - A page asks for its run's page limit of blobs (pull_window.hpp says how it is learned).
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
//     blobs taken before (while the first pull after a set-up is awaited: whatever they hold)
//     and move it by an authentic date, at most kMaxPagesPerCycle pages and
//     kMaxPullBytesPerCycle bytes a cycle: a page that brings anything else (a blob to open, a
//     warning, copies under new dates) ends that run's walk for the cycle.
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

// One cycle: pull, push memories, push deletions, save device.json's clock and sync_state.json.
// While a run's next page is one blob given longer than the page time (RunPages), the pushes go
// before the pull as well. While a page of the pull is still under way a page time after the pull
// began (a page given longer than that), the pushes also go then and each page time after, for as
// long as the page is under way, each followed by a save of the clocks it made known: what is
// captured during such a page waits about a page time, however long the page is given.
// While the first pull after a set-up is awaited, a cycle pulls (walking on as far as the cycle's
// bounds let it) and pushes only the memories created since the set-up, no deletion; the cycle
// whose pull reached the relay's present, with every blob written, marks what the relay does not
// hold and pushes.
boost::asio::awaitable<void> run_sync_cycle(const SyncContext& context, LoopState& state);

struct SyncTiming {
  std::chrono::milliseconds start_delay{5000};
  std::chrono::milliseconds interval{60'000};  // between the end of one cycle and the next
};

// The task body; never returns.
boost::asio::awaitable<void> sync_loop(SyncContext context, SyncTiming timing, SyncTrigger::Subscriber trigger);

// Spawns the task detached on `executor`; nothing keeps a handle to it.
void spawn_sync_loop(const boost::asio::any_io_executor& executor, SyncContext context, std::chrono::seconds interval,
                     SyncTrigger::Subscriber trigger);

}  // namespace tovrel::sync
