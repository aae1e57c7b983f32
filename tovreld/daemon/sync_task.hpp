#pragma once
// The daemon's one background sync task. After a start delay it makes sure the relay knows this
// device's label, loads what earlier runs left in sync_state.json, and then repeats a cycle until
// the process ends: pull one page of what other devices pushed and apply it, push the memories
// changed here, push the local deletions, save the device clock and the state file, and wait for
// the interval or for POST /sync/now. A failure inside a cycle is logged and the cycle goes on;
// the next attempt is the next cycle.
//
// What survives a crash at any point: every store write is one transaction (a pulled memory
// together with its push mark), the device clock is written to device.json before any blob that
// used it leaves, and a push counts only once the relay's answer has been stamped. A cycle cut
// short therefore repeats work (the relay and the known clocks absorb repeats) but never loses a
// change or sends two different blobs of one memory under one clock value.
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

#include "state/app_state.hpp"
#include "sync/relay_client.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel::sync {

// The memories of one push at most, and of one pull page.
inline constexpr std::uint64_t kPushBatchLimit = 500;

// What the task works with, fixed at its start.
struct SyncContext {
  std::shared_ptr<const SyncClient> client;
  std::shared_ptr<SharedStore> store;
  std::filesystem::path vault_dir;
  std::shared_ptr<EventChannel> events;  // "capture" events of pulled memories; may be empty
  // The JSON form of a memory that capture events carry.
  std::function<nlohmann::json(const Tovrel&)> memory_json;
};

// The task's own state. last_push and known_clocks outlive the process through sync_state.json;
// the rest starts empty at every start, so each start walks the relay's vault from its beginning
// again (the known clocks keep it from applying anything twice).
//
// A pull run is the pages from a cursor until one says nothing more follows. Each run after the
// first starts kPullOverlap before the newest sealing date pulled, so a blob that reached the
// relay after a later-dated one was pulled (a slow upload, a device whose clock runs behind) is
// still fetched. The blobs fetched again in that overlap are recognised by `seen_blobs` or by
// their clocks, and cost neither an apply nor a log line.
struct LoopState {
  std::optional<std::string> last_push;                 // largest modified_at pushed so far
  std::map<std::string, std::uint64_t> known_clocks;    // memory id -> highest clock applied or pushed
  std::optional<std::string> pull_cursor;               // "since" of the next page
  // The largest created_at of the authentic blobs pulled, never past the present when pulled;
  // only what carries the vault's authenticator moves it, so a relay cannot.
  std::optional<std::string> newest_pulled;
  // (memory id, clock) -> created_at of the authentic blobs already taken, kept while they may
  // be fetched again: until they fall below the start of a run, at most kSeenBlobsCap of them.
  // An id longer than any the vault takes is kept as "#" and its SHA-256 in hex.
  std::map<std::pair<std::string, std::uint64_t>, std::string> seen_blobs;
};

// How far before the newest sealing date pulled each pull run starts again. A blob sealed up to
// this long before that one, but stored at the relay after it was pulled, arrives with the next
// run; one sealed earlier still, with the next start of the daemon.
inline constexpr std::chrono::minutes kPullOverlap{15};
// The most blobs that `seen_blobs` remembers; past it, those sealed earliest are forgotten (and,
// fetched again, are recognised by their clocks).
inline constexpr std::size_t kSeenBlobsCap = 20'000;

struct PushOutcome {
  std::map<std::string, std::uint64_t> accepted_clocks;  // memory id -> clock of its accepted blob
  std::optional<std::string> last_push;
};

// One page after the cursor, opened and applied in groups (the store lock taken per group).
// A blob already seen is passed over; one whose clock is not above the one known for its memory
// only has its authenticator checked. Neither is applied or logged, which is what most of a page
// in the overlap costs (a forged copy is told like any forged blob). Only blobs whose
// authenticator verifies move the device clock, `newest_pulled` and the seen set, so a forged or
// damaged copy is fetched again once the relay serves the genuine one. What another device sent
// is still checked as outside input: a memory or deletion whose id, content or project fails the
// checks of an import, or a blob whose clock lies more than 2^32 beyond the largest clock known
// here, is skipped with a WARN; it counts as pulled but raises no clock. The warnings about the
// blobs of one page make one line at most, whatever the page holds.
//
// The cursor: within a run, each page with more behind it moves it to the largest created_at of
// its authentic blobs, never past the present (a blob dated ahead is applied but moves nothing).
// Only a page that gives no such progress moves it by the dates of blobs that failed
// authentication, up to the same bound, so that a run gets past blobs nobody can use. When a page
// says nothing more follows, the run ends: the next one starts kPullOverlap before
// `newest_pulled` (from the beginning while nothing authentic was pulled), which the dates a relay
// can forge do not reach. Error text: the page request failed ("pull failed/rejected/parse:
// ..."); nothing is changed then.
boost::asio::awaitable<std::optional<std::string>> pull_page(const SyncContext& context, LoopState& state);

// The memories changed here (at most 500, oldest change first), sealed and sent in one request;
// the accepted ones are stamped synced. Records or clears "last_push_error" in sync_state.json. A
// memory that cannot be sealed stays unsynced; the cycles that list it again after its change
// was first listed (by `last_push`) leave it out without a warning.
// Error: "list_unsynced failed: " + cause, or the relay client's text of the failed push.
boost::asio::awaitable<std::expected<PushOutcome, std::string>> push_local_changes(
    const SyncContext& context, std::optional<std::string> last_push);

// Every local deletion, sealed and sent in one request; the accepted ones leave the tombstones
// table. Failures are logged (and recorded as "last_push_error"); the result is then empty.
boost::asio::awaitable<std::map<std::string, std::uint64_t>> push_tombstones(const SyncContext& context);

// The start of a task: registers this device's label with the relay unless the relay already
// knows one (other than "unknown"), then reads sync_state.json; without a "last_push" every
// memory's push mark is cleared so that the whole vault is pushed again.
boost::asio::awaitable<void> register_device(const SyncContext& context);
boost::asio::awaitable<LoopState> load_loop_state(const SyncContext& context);

// One cycle: pull, push memories, push deletions, save device.json's clock and sync_state.json.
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
