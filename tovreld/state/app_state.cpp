#include "state/app_state.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "tovrel-core/crypto.hpp"
#include "tovrel-format/store_count.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/store_sync.hpp"

namespace tovrel {

namespace {

// A JSON value's own size, its texts and, for each member of an object, its key and the
// node that holds it.
std::size_t json_bytes(const nlohmann::json& value) {
  constexpr std::size_t kMemberNodeBytes = 64;
  std::size_t bytes = sizeof(nlohmann::json);
  if (value.is_string()) {
    bytes += value.get_ref<const std::string&>().size();
  } else if (value.is_object()) {
    for (auto it = value.begin(); it != value.end(); ++it) bytes += kMemberNodeBytes + it.key().size() + json_bytes(*it);
  } else if (value.is_array()) {
    for (const nlohmann::json& element : value) bytes += json_bytes(element);
  }
  return bytes;
}

}  // namespace

std::size_t vault_event_bytes(const VaultEvent& event) {
  return std::visit(
      [](const auto& e) -> std::size_t {
        std::size_t bytes = sizeof(VaultEvent) + e.timestamp.size();
        if constexpr (std::is_same_v<std::decay_t<decltype(e)>, CaptureEvent>) bytes += json_bytes(e.memory);
        return bytes;
      },
      event);
}

std::shared_ptr<EventChannel> make_event_channel() {
  return std::make_shared<EventChannel>(kEventChannelCapacity, kEventChannelBytes, vault_event_bytes);
}

// The counting connection and the lock of its one-at-a-time use.
class SharedStore::Counter {
 public:
  async::AsyncMutex mutex;
  std::unique_ptr<MemoryCounter> counter;  // set once, before `ready`
  std::atomic<bool> ready{false};
};

// Flushes the vault's log for every writer waiting on durable(). A writer takes a ticket after
// its commit; a flush that starts after ticket t was handed out covers t. A new flush starts as
// soon as a ticket is not covered by one already running, up to kFlushers at a time: a writer
// then waits for about one flush rather than for the end of the running one and a whole next
// one. Each flusher keeps its own descriptor of the log, so each sees every write-back error.
class SharedStore::LogSyncer {
 public:
  static constexpr int kFlushers = 2;

  LogSyncer(std::filesystem::path vault_dir, bool logged) : vault_dir_(std::move(vault_dir)), logged_(logged) {}
  ~LogSyncer() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& thread : threads_) thread.join();
  }

  // A ticket for a flush that begins after this call.
  std::uint64_t request() {
    std::call_once(threads_started_, [this] {
      for (int i = 0; i < kFlushers; ++i) threads_.emplace_back([this] { run(); });
    });
    std::uint64_t ticket = 0;
    {
      std::lock_guard lock(mutex_);
      ticket = ++requested_;
    }
    wake_.notify_one();
    return ticket;
  }

  // Calls `done` with the outcome of `ticket` once it is answered: at once on this thread when it
  // is already, otherwise on the flushing thread right after the flush that answers it.
  void on_answered(std::uint64_t ticket, std::function<void(const StoreResult<void>&)> done) {
    std::optional<StoreResult<void>> outcome;
    {
      std::lock_guard lock(mutex_);
      outcome = outcome_locked(ticket);
      if (!outcome) {
        callbacks_.emplace_back(ticket, std::move(done));
        return;
      }
    }
    done(*outcome);
  }

  // True once `ticket` is answered (flushed or failed).
  bool answered(std::uint64_t ticket) {
    std::lock_guard lock(mutex_);
    return outcome_locked(ticket).has_value();
  }

  boost::asio::awaitable<StoreResult<void>> wait(std::uint64_t ticket) {
    async::Watch<std::uint64_t>::Subscriber flushed = flushed_.subscribe();
    for (;;) {
      {
        std::lock_guard lock(mutex_);
        if (auto outcome = outcome_locked(ticket)) co_return std::move(*outcome);
      }
      co_await flushed.changed();
    }
  }

 private:
  // Requires mutex_. Empty while no finished flush covers `ticket`.
  std::optional<StoreResult<void>> outcome_locked(std::uint64_t ticket) const {
    // A failed flush fails every ticket it covered, even one a later flush covers too: that
    // flush cannot vouch for pages whose write-back already failed.
    for (const Failure& failure : failures_) {
      if (failure.first <= ticket && ticket <= failure.last) return StoreResult<void>(std::unexpected(failure.error));
    }
    if (done_ >= ticket) return StoreResult<void>{};
    return std::nullopt;
  }

  struct Failure {
    std::uint64_t first = 0;
    std::uint64_t last = 0;
    StoreError error;
  };

  void run() {
    VaultLogFlusher flusher(vault_dir_, logged_);
    std::unique_lock lock(mutex_);
    for (;;) {
      wake_.wait(lock, [this] { return stopping_ || requested_ > started_; });
      if (requested_ == started_) return;  // stopping with every ticket covered
      const std::uint64_t first = started_ + 1;
      const std::uint64_t last = requested_;
      started_ = last;
      lock.unlock();
      StoreResult<void> result = flusher.flush();
      lock.lock();
      if (result) {
        done_ = std::max(done_, last);
      } else {
        failures_.push_back(Failure{first, last, result.error()});
      }
      std::vector<std::pair<StoreResult<void>, std::function<void(const StoreResult<void>&)>>> due;
      std::erase_if(callbacks_, [&](auto& entry) {
        auto outcome = outcome_locked(entry.first);
        if (!outcome) return false;
        due.emplace_back(std::move(*outcome), std::move(entry.second));
        return true;
      });
      lock.unlock();
      for (auto& [outcome, done] : due) done(outcome);
      flushed_.modify([](std::uint64_t& rounds) { ++rounds; });
      lock.lock();
    }
  }

  const std::filesystem::path vault_dir_;
  const bool logged_;
  std::once_flag threads_started_;
  std::vector<std::thread> threads_;
  async::Watch<std::uint64_t> flushed_;  // wakes the waiters after each flush
  std::mutex mutex_;
  std::condition_variable wake_;
  // Guarded by mutex_.
  std::uint64_t requested_ = 0;  // tickets handed out
  std::uint64_t started_ = 0;    // tickets covered by a flush that has started
  std::uint64_t done_ = 0;       // every ticket up to this one is covered by a finished flush
  bool stopping_ = false;
  std::vector<Failure> failures_;  // kept: a waiter may look after later flushes finished
  // Waiting for their ticket's answer (see on_answered).
  std::vector<std::pair<std::uint64_t, std::function<void(const StoreResult<void>&)>>> callbacks_;
};

namespace {

// Checkpoints of the log run beside the writers instead of inside the commit (under the store
// lock) that crossed the log's size limit. A restart of the log holds the store lock while it
// copies the last frames back and truncates the log, so that it finds no writer in its way.
std::unique_ptr<LogCheckpointer> make_checkpointer(const TovrelStore& store, LogCheckpointer::HoldWriters hold) {
  std::unique_ptr<LogCheckpointer> checkpointer;
  store.with_connection([&](sql::Connection& conn) {
    checkpointer = std::make_unique<LogCheckpointer>(
        conn, [store] { return store.open_reader_connection(); }, LogCheckpointer::kDefaultPages, std::move(hold));
  });
  return checkpointer;
}

// Asked once: nothing in the daemon changes the vault's journal mode. When it cannot be read the
// vault is taken to have a log, whose absence then fails a flush instead of passing for one.
bool vault_runs_with_log(const TovrelStore& store) {
  auto logged = store.with_connection([](sql::Connection& conn) { return runs_with_log(conn); });
  return !logged || *logged;
}

LogBound log_bound(const LogCheckpointer& checkpointer, std::uint64_t limit) {
  LogBound bound;
  bound.log_bytes = [control = checkpointer.control()] { return control.log_bytes(); };
  bound.restart = [control = checkpointer.control()](std::function<void(bool)> done, std::function<bool()> wanted) {
    control.restart(std::move(done), std::move(wanted));
  };
  bound.limit = std::max<std::uint64_t>(limit, 1);
  bound.shrink = std::max<std::uint64_t>(bound.limit / SharedStore::kLogShrinkShare, 1);
  return bound;
}

}  // namespace

SharedStore::SharedStore(TovrelStore store, std::uint64_t log_bound_bytes)
    : store_(std::move(store)),
      checkpointer_(make_checkpointer(store_, [this] { return std::make_shared<Guard>(lock_blocking()); })),
      counter_(std::make_shared<Counter>()),
      syncer_(std::make_unique<LogSyncer>(store_.vault_dir(), vault_runs_with_log(store_))),
      batcher_(make_batcher()),
      snapshots_([store = store_] { return store.open_second_connection(); }, kSnapshotReads,
                 log_bound(*checkpointer_, log_bound_bytes)),
      listings_([store = store_] { return store.open_second_connection(); }, kListingReads, std::nullopt,
                SnapshotReaders::Hold::Statements) {}

SharedStore::~SharedStore() = default;

boost::asio::awaitable<SharedStore::Guard> SharedStore::lock() {
  async::AsyncMutex::Guard guard = co_await mutex_.lock();
  co_return Guard(std::move(guard), &store_);
}

SharedStore::Guard SharedStore::lock_blocking() { return Guard(mutex_.lock_blocking(), &store_); }

boost::asio::awaitable<SharedStore::Guard> SharedStore::lock_for_bulk() {
  async::AsyncMutex::Guard turn = co_await bulk_turns_.lock();
  bulk_waiting_.fetch_add(1);
  struct Counted {
    std::atomic<std::size_t>& waiting;
    ~Counted() { waiting.fetch_sub(1); }
  } counted{bulk_waiting_};
  async::AsyncMutex::Guard guard = co_await mutex_.lock();
  co_return Guard(std::move(turn), std::move(guard), &store_);
}

bool SharedStore::others_waiting() const { return mutex_.waiting() > bulk_waiting_.load(); }

boost::asio::awaitable<StoreResult<SnapshotRead>> SharedStore::snapshot(std::stop_token stop) {
  return snapshots_.begin(std::move(stop));
}

boost::asio::awaitable<void> SharedStore::shorten_idle_log() { return snapshots_.shorten_idle_log(); }

boost::asio::awaitable<StoreResult<SnapshotRead>> SharedStore::listing_read(std::stop_token stop) {
  return listings_.begin(std::move(stop));
}

namespace {

std::string ticket_key(std::string_view ticket) { return to_lower_hex(sha256(ticket)); }

// Whole seconds since `issued`, as the lifetime is counted.
bool expired(std::chrono::steady_clock::time_point issued, std::chrono::steady_clock::time_point now) {
  return std::chrono::duration_cast<std::chrono::seconds>(now - issued) >= kWsTicketLifetime;
}

}  // namespace

std::string issue_ws_ticket_at(WsTickets& tickets, std::chrono::steady_clock::time_point now) {
  std::array<std::uint8_t, 32> bytes{};
  fill_random(bytes);
  std::string ticket = to_lower_hex(bytes);
  std::erase_if(tickets, [now](const auto& entry) { return expired(entry.second, now); });
  tickets[ticket_key(ticket)] = now;
  return ticket;
}

std::optional<std::chrono::steady_clock::time_point> take_ws_ticket(WsTickets& tickets, std::string_view ticket) {
  auto it = tickets.find(ticket_key(ticket));
  if (it == tickets.end()) return std::nullopt;
  const auto issued = it->second;
  tickets.erase(it);
  return issued;
}

bool ws_ticket_accepted(std::optional<std::chrono::steady_clock::time_point> issued,
                        std::chrono::steady_clock::time_point now) {
  return issued && !expired(*issued, now);
}

boost::asio::awaitable<std::string> issue_ws_ticket(const AppState& state) {
  auto guard = co_await state.ws_tickets->mutex.lock();
  co_return issue_ws_ticket_at(state.ws_tickets->value, std::chrono::steady_clock::now());
}

boost::asio::awaitable<bool> redeem_ws_ticket(const AppState& state, std::string_view ticket) {
  std::optional<std::chrono::steady_clock::time_point> issued;
  {
    auto guard = co_await state.ws_tickets->mutex.lock();
    issued = take_ws_ticket(state.ws_tickets->value, ticket);
  }
  // The age is judged after the unlock; the entry is gone either way.
  co_return ws_ticket_accepted(issued, std::chrono::steady_clock::now());
}

bool SharedStore::open_count_reader() {
  if (counter_->ready.load(std::memory_order_acquire)) return true;
  std::optional<sql::Connection> reader = store_.open_reader_connection();
  if (!reader) return false;
  auto counter = std::make_unique<MemoryCounter>(std::move(*reader));
  auto guard = counter_->mutex.lock_blocking();
  if (counter_->ready.load(std::memory_order_acquire)) return true;
  counter_->counter = std::move(counter);
  counter_->ready.store(true, std::memory_order_release);
  return true;
}

boost::asio::awaitable<StoreResult<std::int64_t>> SharedStore::memory_count() {
  std::shared_ptr<Counter> counter = counter_;
  if (counter->ready.load(std::memory_order_acquire)) {
    // Nothing committed since the last count: no lock, no statement.
    if (auto kept = counter->counter->unchanged_count()) co_return *kept;
    async::AsyncMutex::Guard guard = co_await counter->mutex.lock();
    co_return counter->counter->count();
  }
  Guard guard = co_await lock();
  co_return co_await guard->with_connection_async([](sql::Connection& conn) { return count_tovrels(conn); });
}

std::uint64_t SharedStore::request_flush() { return syncer_->request(); }
bool SharedStore::flush_answered(std::uint64_t ticket) { return syncer_->answered(ticket); }
void SharedStore::on_flush_answered(std::uint64_t ticket, std::function<void(const StoreResult<void>&)> done) {
  syncer_->on_answered(ticket, std::move(done));
}
boost::asio::awaitable<StoreResult<void>> SharedStore::flushed(std::uint64_t ticket) { return syncer_->wait(ticket); }

boost::asio::awaitable<StoreResult<void>> SharedStore::durable() {
  // Subscribed (inside wait) only after the ticket is taken; a flush that ends in between is
  // seen by the first look at the outcome.
  co_return co_await syncer_->wait(syncer_->request());
}

}  // namespace tovrel
