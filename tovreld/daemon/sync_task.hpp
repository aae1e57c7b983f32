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
//
// This file holds what the task works with, its state and the cycle; each part has a file of its
// own: the pull of a cycle (sync_pull.hpp), its pages (sync_pages.hpp) and the apply of their
// blobs (sync_apply.hpp); the push (sync_push.hpp) and its requests (sync_push_requests.hpp); the
// task's start and its state file (sync_start.hpp).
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
#include "daemon/sync_pages.hpp"
#include "daemon/sync_pull.hpp"
#include "daemon/sync_push.hpp"
#include "daemon/sync_start.hpp"
#include "state/app_state.hpp"
#include "sync/relay_client.hpp"
#include "sync/versions.hpp"
#include "sync/wire.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel::sync {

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
