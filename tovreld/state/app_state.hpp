#pragma once
// The one record every route handler receives. Copies are cheap: what all requests must
// share sits behind shared handles, the rest are small values fixed at start-up.
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <stop_token>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "quelm-inference/inference.hpp"
#include "state/snapshot_reads.hpp"
#include "tovrel-core/async.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-embed/embedder.hpp"
#include "tovrel-format/store_checkpoint.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/store.hpp"

namespace tovrel {

// The novelty filter (tovrel-format/qem.hpp); only its users include that header.
class QemFilter;

// The daemon's store lock: an asynchronous FIFO mutex of its own around the vault handle.
// Handlers and the schedulers hold it for their whole store work; the store's operations take
// the connection lock inside it, always in that order.
class SharedStore {
 public:
  class Guard {
   public:
    Guard() = default;
    TovrelStore& operator*() const { return *store_; }
    TovrelStore* operator->() const { return store_; }
    bool owns_lock() const { return guard_.owns_lock(); }
    // The store lock first, then a bulk turn: the next bulk work queues behind what came meanwhile.
    void unlock() {
      guard_.unlock();
      if (bulk_turn_.owns_lock()) bulk_turn_.unlock();
    }

   private:
    friend class SharedStore;
    Guard(async::AsyncMutex::Guard guard, TovrelStore* store) : guard_(std::move(guard)), store_(store) {}
    Guard(async::AsyncMutex::Guard bulk_turn, async::AsyncMutex::Guard guard, TovrelStore* store)
        : bulk_turn_(std::move(bulk_turn)), guard_(std::move(guard)), store_(store) {}
    async::AsyncMutex::Guard bulk_turn_;  // released after guard_, also when destroyed
    async::AsyncMutex::Guard guard_;
    TovrelStore* store_ = nullptr;
  };

  // `log_bound`: the length of the vault's log past which snapshot reads wait for the open ones
  // to end so that the log can start over (see SnapshotReaders).
  explicit SharedStore(TovrelStore store, std::uint64_t log_bound = kLogBound);
  SharedStore(const SharedStore&) = delete;
  SharedStore& operator=(const SharedStore&) = delete;
  // Finishes the log sync that is due, then stops its thread.
  ~SharedStore();

  boost::asio::awaitable<Guard> lock();
  // For plain threads only; never on a thread that runs the io_context.
  Guard lock_blocking();
  // For bulk work that takes the store lock in turns (an import's groups of memories): the lock,
  // taken once it is this bulk work's turn among all bulk work, so that at most one bulk worker at
  // a time waits in the store lock's queue. A request behind several importers then waits for the
  // group under way and at most one more, not for a group of each. others_waiting() says whether
  // anything but bulk work waits for the lock now, so that the holder can cut its group short and
  // let it in. (A moment's miscount while a waiter joins or leaves the queue only delays the answer
  // to the next look.)
  boost::asio::awaitable<Guard> lock_for_bulk();
  bool others_waiting() const;

  // The number of memories, exact as of the call. Once open_count_reader() has succeeded it
  // is read on a connection of its own and never waits for the store lock; until then it is
  // counted under the store lock.
  boost::asio::awaitable<StoreResult<std::int64_t>> memory_count();
  // Opens the counting connection (one key derivation, so call it off the worker threads).
  // False when the store cannot open a second connection (the key is not known).
  bool open_count_reader();

  // A read of the vault as it stands now, on a connection of its own (see SnapshotReaders): it
  // neither takes the store lock nor sees what is committed after it began. At most
  // kSnapshotReads run at once; a further one waits for one of them to end.
  boost::asio::awaitable<StoreResult<SnapshotRead>> snapshot(std::stop_token stop);
  static constexpr std::size_t kSnapshotReads = 16;
  // The log's bound by default; once no read is open, a log of an eighth of the bound or more
  // (16 MiB by default) is started over so that its file shrinks back.
  static constexpr std::uint64_t kLogBound = std::uint64_t{128} << 20;
  static constexpr std::uint64_t kLogShrinkShare = 8;

  // A connection of its own for a request's read of much of the vault (a layer ranked by
  // strength): it never takes the store lock, and it holds no transaction between statements
  // (SnapshotReaders::Hold::Statements), so each statement sees what was committed before it ran
  // and none keeps the log from starting over for longer than it runs. Run its steps on the
  // listing threads (state/listing_threads.hpp). At most kListingReads at once; a further one
  // waits for one of them to end.
  boost::asio::awaitable<StoreResult<SnapshotRead>> listing_read(std::stop_token stop);
  static constexpr std::size_t kListingReads = 4;

  // Group commit. A writer commits inside UnsyncedCommits (its COMMIT does not wait for the
  // disk), releases the store lock, then awaits this before it acknowledges anything: it returns
  // once a flush of the vault's log that began after the call has finished, so one flush serves
  // every writer that committed meanwhile. An error means the flush failed: the commit may not
  // survive a power cut and must not be reported as saved.
  boost::asio::awaitable<StoreResult<void>> durable();

  // For a bulk write once it is done (an import): starts a long log over when no snapshot read is
  // open, and returns once that was tried (SnapshotReaders::shorten_idle_log).
  boost::asio::awaitable<void> shorten_idle_log();

  // One write of a group: see write_together().
  struct BatchedWrite {
    // Runs under the store lock inside a savepoint of the group's transaction. An error rolls
    // back this write alone; the others of the group are kept. It may run again (from the start)
    // when the whole transaction was lost before it committed, so it sets its results afresh.
    std::function<StoreResult<void>(sql::Connection&)> write;
    // Optional. Runs under the store lock once every write of the group has run, in the group's
    // order, outside any savepoint, for the writes that succeeded: for work that is cheaper done
    // once per transaction than inside each savepoint (the full-text index writes its pending
    // rows out at every savepoint). An error here fails the whole group.
    std::function<StoreResult<void>(sql::Connection&)> finish;
    // Runs once the write's changes were undone in the database (its savepoint rolled back, or
    // the group's transaction lost): puts back what the write told caches outside the database.
    std::function<void(sql::Connection&)> undo;
    // Runs under the store lock after the group committed, in commit order.
    std::function<void()> committed;
  };
  // Commits `write` in one transaction with the writes of other callers waiting at the same time
  // (one commit, one flush of the log for all of them), and returns once the commit is durable
  // (as durable() says), or the write's own error, or the error of the group's commit or flush:
  // success is only ever answered for a write that is committed and flushed. The functions own
  // what they use: a caller that goes away leaves them to run on their own.
  boost::asio::awaitable<StoreResult<void>> write_together(BatchedWrite write);

 private:
  class Counter;
  class LogSyncer;
  class Batcher;
  static std::shared_ptr<Batcher> make_batcher();  // in batched_writes.cpp
  // durable() in two steps: a ticket for a flush that begins after the call, then its outcome.
  std::uint64_t request_flush();
  bool flush_answered(std::uint64_t ticket);
  void on_flush_answered(std::uint64_t ticket, std::function<void(const StoreResult<void>&)> done);
  boost::asio::awaitable<StoreResult<void>> flushed(std::uint64_t ticket);
  async::AsyncMutex mutex_;
  async::AsyncMutex bulk_turns_;              // taken by bulk work before mutex_
  std::atomic<std::size_t> bulk_waiting_{0};  // of the waiters of mutex_
  TovrelStore store_;
  std::unique_ptr<LogCheckpointer> checkpointer_;  // stopped before the store closes
  std::shared_ptr<Counter> counter_;
  std::unique_ptr<LogSyncer> syncer_;
  std::shared_ptr<Batcher> batcher_;
  SnapshotReaders snapshots_;  // after the checkpointer, which restarts the log for them
  SnapshotReaders listings_;
};

// Events of the vault for the event WebSocket; each carries its timestamp as RFC 3339 text
// with the offset "+00:00".
struct CaptureEvent {
  nlohmann::json memory;  // the memory's JSON form
  std::string timestamp;  // the memory's created_at
};
struct DecayEvent {
  std::uint64_t strengthened = 0;
  std::uint64_t decayed = 0;
  std::string timestamp;
};
struct ConsolidationEvent {
  std::uint64_t promoted = 0;
  std::uint64_t pruned = 0;
  std::string timestamp;
};
using VaultEvent = std::variant<CaptureEvent, DecayEvent, ConsolidationEvent>;
using EventChannel = async::Broadcast<VaultEvent>;
// The channel keeps the last 256 events for sessions that are behind, and of those no more than
// 16 MiB (the newest event is kept whatever its size): a burst of large captures cannot pin
// hundreds of megabytes. A session that falls out of the kept events is dropped either way.
inline constexpr std::size_t kEventChannelCapacity = 256;
inline constexpr std::size_t kEventChannelBytes = 16 * 1024 * 1024;
// About the memory an event holds (its texts and the nodes of its JSON).
std::size_t vault_event_bytes(const VaultEvent& event);
// The daemon's event channel, bounded in events and bytes as above.
std::shared_ptr<EventChannel> make_event_channel();

// Marked changed by POST /sync/now to cut the sync task's wait short; carries no value.
using SyncTrigger = async::Watch<std::monostate>;

// AutoLinkSettings (max links and least similarity of automatic links) is the store's own type.

// The sync identity: the relay vault id with the two 32-byte keys the sync task uses.
struct SyncKeys {
  std::string vault_id;
  std::array<std::uint8_t, 32> enc_key{};
  std::array<std::uint8_t, 32> hmac_key{};
};

// A value behind an asynchronous mutex, shared by every copy of the state.
template <class T>
struct Guarded {
  async::AsyncMutex mutex;
  T value;
};

// One-time key hand-off token -> the time it was minted.
using HandoffTokens = std::map<std::string, UtcTime>;
// Event WebSocket tickets: the SHA-256 digest (hex) of each ticket -> the instant it was
// issued. Keying by the digest keeps the lookup's timing independent of the ticket's bytes: a
// caller who probes with guesses learns nothing about a live ticket.
using WsTickets = std::map<std::string, std::chrono::steady_clock::time_point>;
inline constexpr std::chrono::seconds kWsTicketLifetime{60};

struct AppState {
  std::shared_ptr<SharedStore> store;
  std::shared_ptr<QemFilter> qem;
  // The vault directory as the daemon reaches it: the directory it claimed, whatever that is
  // called now (daemon/vault_claim.hpp). Messages name it through fs::shown_paths.
  std::filesystem::path vault_dir;
  UtcTime started_at{};
  std::shared_ptr<EventChannel> events;
  std::string device_id;
  std::shared_ptr<EmbeddingProvider> embedder;
  std::shared_ptr<const quelm::InferenceProvider> llm;
  std::vector<std::string> noise_ignored_sources;
  std::shared_ptr<SyncTrigger> sync_trigger;
  std::optional<AutoLinkSettings> auto_link;
  std::shared_ptr<const SyncKeys> sync_keys;
  bool sync_enabled = false;
  bool passphrase_set = false;
  std::shared_ptr<Guarded<HandoffTokens>> handoff_tokens;
  std::optional<std::string> handoff_credential;
  std::shared_ptr<const std::vector<std::string>> allowed_origins;
  std::shared_ptr<Guarded<WsTickets>> ws_tickets;
  // Stopped when the daemon begins to shut down (every copy shares it): work that runs long
  // under the store lock (an import, an export, a decay pass) checks it between steps and ends
  // early, so the drain is not held up by it.
  std::stop_source shutdown;
};

// A new single-use ticket (64 lowercase hexadecimal characters from 32 random bytes), stored
// with the current monotonic instant; tickets 60 seconds old or older are pruned first.
boost::asio::awaitable<std::string> issue_ws_ticket(const AppState& state);
// Consumes the ticket whatever its age; true only when it was present and under 60 seconds old.
boost::asio::awaitable<bool> redeem_ws_ticket(const AppState& state, std::string_view ticket);

// The same on a bare map with an explicit instant (for tests of the lifetime).
std::string issue_ws_ticket_at(WsTickets& tickets, std::chrono::steady_clock::time_point now);
// Removes the ticket's entry; the instant it was issued, or nothing when it was not there.
std::optional<std::chrono::steady_clock::time_point> take_ws_ticket(WsTickets& tickets, std::string_view ticket);
// Whether a taken ticket lets the socket open at `now`: it was there and is under 60 seconds old.
bool ws_ticket_accepted(std::optional<std::chrono::steady_clock::time_point> issued,
                        std::chrono::steady_clock::time_point now);

}  // namespace tovrel
