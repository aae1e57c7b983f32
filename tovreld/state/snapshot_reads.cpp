#include "state/snapshot_reads.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/experimental/awaitable_operators.hpp>

#include "tovrel-core/async.hpp"
#include "tovrel-core/blocking.hpp"
#include "tovrel-core/log.hpp"

namespace tovrel {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "tovreld::state::snapshots";

// A read goes through the rows it wants once: a small page cache serves it as well as the
// store's 64 MiB one, and an idle connection gives even that back.
constexpr const char* kReaderPageCache = "PRAGMA cache_size=-2048;";

// How long the opening of a connection may take (a key derivation, and up to the busy timeout
// when another process holds the vault locked).
constexpr std::chrono::seconds kOpenLimit{60};

// A read waiting for a connection: woken when one is handed to it, when it may open one of its
// own (another was closed), or when its stop is requested.
struct Waiter {
  async::Notify woken;
  std::unique_ptr<sql::Connection> handed;  // guarded by the readers' mutex
  bool may_open = false;                    // guarded by the readers' mutex
};

// Restarts tried in a row, with reads held and none of them open, before the log is given up on
// and the reads that wait for it begin anyway: each tries for about two seconds.
constexpr int kRestartTries = 3;

// A read waiting for the log to start over: woken once it has, or when its stop is requested.
struct LogWaiter {
  async::Notify woken;
  bool released = false;  // guarded by the readers' mutex
};

}  // namespace

struct SnapshotRead::Shared {
  SnapshotReaders::Open open;
  std::size_t max = 1;
  std::optional<LogBound> bound;
  SnapshotReaders::Hold hold = SnapshotReaders::Hold::Snapshot;
  std::mutex mutex;
  // Guarded by mutex.
  std::vector<std::unique_ptr<sql::Connection>> idle;
  std::size_t connections = 0;  // open (idle or in use) or being opened
  std::deque<std::shared_ptr<Waiter>> waiters;
  std::size_t reading = 0;     // reads begun and not yet ended
  bool held = false;           // the log reached its bound: no read begins until it started over
  bool restarting = false;     // a restart of the log was asked for and has not answered yet
  std::uint64_t bound_at = 0;  // the log's length at which reads are held
  std::deque<std::shared_ptr<LogWaiter>> log_waiters;
  int failed_restarts = 0;     // restarts in a row that failed with reads held and none open
  async::AsyncMutex log_turn;  // see SnapshotRead::log_turn

  // A connection given back, to the first waiter or to the idle ones.
  void give_back(std::unique_ptr<sql::Connection> conn) {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      if (waiters.empty()) {
        idle.push_back(std::move(conn));
        return;
      }
      next = std::move(waiters.front());
      waiters.pop_front();
      next->handed = std::move(conn);
    }
    next->woken.notify_one();
  }

  // A connection closed or never opened: its place goes to the first waiter, which opens one.
  void place_freed() {
    std::shared_ptr<Waiter> next;
    {
      std::lock_guard lock(mutex);
      --connections;
      if (waiters.empty()) return;
      ++connections;
      next = std::move(waiters.front());
      waiters.pop_front();
      next->may_open = true;
    }
    next->woken.notify_one();
  }

  // Requires mutex. Whether a read may begin now; from the moment the log reaches its bound, reads
  // are held. `restart` is set when the caller must ask for the log's restart (once unlocked).
  bool log_open_locked(bool& restart) {
    if (!bound) return true;
    if (!held && bound->log_bytes() >= bound_at) {
      held = true;
      restart = restart_due_locked();
    }
    return !held;
  }

  // Requires mutex, and a read open (the writer's own), so that no restart is ever due here: the
  // last read to end asks for it. Whether `bytes` more of the log fit within its bound now. A log
  // shorter than the shrink size takes any write, however large, or a write larger than the room
  // a log that has just started over leaves would never go. A write that does not fit holds the
  // reads, as the bound reached does, so that the log starts over once the open ones end.
  bool write_fits_locked(std::uint64_t bytes) {
    bool restart = false;
    if (!log_open_locked(restart)) return false;
    if (!bound) return true;
    const std::uint64_t now = bound->log_bytes();
    if (now < bound->shrink || bytes <= bound_at - std::min(now, bound_at)) return true;
    held = true;
    return false;
  }

  // Requires mutex. True (and a restart counted as asked for) when no read is open and either reads
  // are held or the log is longer than it needs to be.
  bool restart_due_locked() {
    if (!bound || restarting || reading > 0) return false;
    if (!held && bound->log_bytes() < bound->shrink) return false;
    restarting = true;
    return true;
  }

  // A restart that does not get through at once is worth trying again while reads are held, or
  // while none has begun since: a read that has begun keeps the log anyway.
  // `then` is called once the restart was tried (not its tries again), with no lock held.
  static void restart_log(const std::shared_ptr<Shared>& self, std::function<void()> then = {}) {
    self->bound->restart(
        [self, then = std::move(then)](bool restarted) {
          log_restarted(self, restarted);
          if (then) then();
        },
        [self] {
          std::lock_guard lock(self->mutex);
          return self->held || self->reading == 0;
        });
  }

  static void log_restarted(const std::shared_ptr<Shared>& self, bool restarted) {
    std::vector<std::shared_ptr<LogWaiter>> released;
    bool again = false;
    {
      std::lock_guard lock(self->mutex);
      self->restarting = false;
      if (restarted) {
        // A log started over has its whole bound again, whatever room a restart that failed gave it.
        self->bound_at = self->bound->limit;
        self->failed_restarts = 0;
      }
      if (!self->held) return;
      if (!restarted && self->reading > 0) return;  // the last of them to end asks again
      if (!restarted && ++self->failed_restarts < kRestartTries) {
        // No read is open now, though one may have been while this restart tried (one begun
        // before the reads were held, which has ended since: its end found this restart under
        // way and asked for none). Another try finds the log free, unless something outside
        // the daemon's reads keeps it.
        self->restarting = true;
        again = true;
      } else {
        // A log that could not be started over (another process keeps reading the vault, say)
        // is given another bound's worth of room, so that the reads are not held for ever.
        if (!restarted) {
          self->bound_at = self->bound->log_bytes() + self->bound->limit;
          self->failed_restarts = 0;
        }
        self->held = false;
        for (std::shared_ptr<LogWaiter>& waiter : self->log_waiters) {
          waiter->released = true;
          released.push_back(std::move(waiter));
        }
        self->log_waiters.clear();
      }
    }
    if (again) {
      restart_log(self);
      return;
    }
    if (!restarted) {
      log::warn(kTarget, "the vault's log could not be started over; reads that waited for it begin anyway");
    }
    for (const std::shared_ptr<LogWaiter>& waiter : released) waiter->woken.notify_one();
  }

  static void read_ended(const std::shared_ptr<Shared>& self) {
    bool restart = false;
    {
      std::lock_guard lock(self->mutex);
      --self->reading;
      restart = self->restart_due_locked();
    }
    if (restart) restart_log(self);
  }
};

SnapshotRead::SnapshotRead(std::shared_ptr<Shared> readers, std::unique_ptr<sql::Connection> conn)
    : readers_(std::move(readers)), conn_(std::move(conn)) {}

SnapshotRead::SnapshotRead(SnapshotRead&& other) noexcept
    : readers_(std::move(other.readers_)), conn_(std::move(other.conn_)) {}

SnapshotRead& SnapshotRead::operator=(SnapshotRead&& other) noexcept {
  if (this != &other) {
    end();
    readers_ = std::move(other.readers_);
    conn_ = std::move(other.conn_);
  }
  return *this;
}

SnapshotRead::~SnapshotRead() { end(); }

void SnapshotRead::end() {
  if (!conn_) return;
  std::unique_ptr<sql::Connection> conn = std::move(conn_);
  std::shared_ptr<Shared> readers = std::move(readers_);
  conn->end_statements();
  bool reusable = !conn->saw_damaged_page();
  if (reusable && conn->in_transaction()) reusable = conn->exec("ROLLBACK").has_value();
  if (reusable) reusable = conn->exec("PRAGMA shrink_memory;").has_value();
  if (reusable) {
    readers->give_back(std::move(conn));
  } else {
    log::warn(kTarget,
              "a snapshot read met a damaged page or could not end its transaction; its connection is closed",
              {{"error", conn->last_error()}});
    conn.reset();
    readers->place_freed();
  }
  Shared::read_ended(readers);
}

asio::awaitable<std::optional<async::AsyncMutex::Guard>> SnapshotRead::log_turn(std::stop_token stop,
                                                                               std::uint64_t bytes) {
  return log_turn(std::move(stop), [bytes] { return bytes; });
}

asio::awaitable<std::optional<async::AsyncMutex::Guard>> SnapshotRead::log_turn(std::stop_token stop,
                                                                               std::function<std::uint64_t()> bytes) {
  using namespace asio::experimental::awaitable_operators;
  std::shared_ptr<Shared> readers = readers_;
  if (!readers || stop.stop_requested()) co_return std::nullopt;
  auto stopped = std::make_shared<async::Notify>();
  std::stop_callback on_stop(stop, [stopped] { stopped->notify_one(); });
  auto first = co_await (readers->log_turn.lock() || stopped->notified());
  if (first.index() != 0) co_return std::nullopt;
  async::AsyncMutex::Guard turn = std::move(std::get<0>(first));
  if (!log_has_room(bytes ? bytes() : 0)) co_return std::nullopt;
  co_return turn;
}

std::optional<std::uint64_t> SnapshotRead::log_bytes() const {
  if (!readers_ || !readers_->bound) return std::nullopt;
  return readers_->bound->log_bytes();
}

bool SnapshotRead::log_has_room(std::uint64_t bytes) const {
  if (!readers_) return true;
  std::lock_guard lock(readers_->mutex);
  return readers_->write_fits_locked(bytes);
}

SnapshotReaders::SnapshotReaders(Open open, std::size_t max, std::optional<LogBound> bound, Hold hold)
    : shared_(std::make_shared<SnapshotRead::Shared>()) {
  shared_->open = std::move(open);
  shared_->hold = hold;
  shared_->max = std::max<std::size_t>(max, 1);
  if (bound && bound->log_bytes && bound->restart) {
    shared_->bound_at = bound->limit;
    shared_->bound = std::move(bound);
  }
}

asio::awaitable<void> SnapshotReaders::shorten_idle_log() {
  const std::shared_ptr<SnapshotRead::Shared> readers = shared_;
  bool restart = false;
  {
    std::lock_guard lock(readers->mutex);
    restart = readers->restart_due_locked();
  }
  if (!restart) co_return;
  struct Tried {
    async::Notify woken;
    std::atomic<bool> done = false;
  };
  auto tried = std::make_shared<Tried>();
  SnapshotRead::Shared::restart_log(readers, [tried] {
    tried->done = true;
    tried->woken.notify_one();
  });
  while (!tried->done) {
    co_await tried->woken.notified();
  }
}

std::size_t SnapshotReaders::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections;
}

std::size_t SnapshotReaders::reading() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->reading;
}

std::size_t SnapshotReaders::waiting_for_log() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->log_waiters.size();
}

namespace {

// Takes the waiter out of the queue when the read stops waiting without what it waited for (its
// stop, or its coroutine destroyed): a connection handed to it meanwhile goes back, a place given
// to it goes to the next waiter.
class WaitingTurn {
 public:
  WaitingTurn(std::shared_ptr<SnapshotRead::Shared> readers, std::shared_ptr<Waiter> waiter)
      : readers_(std::move(readers)), waiter_(std::move(waiter)) {}
  WaitingTurn(const WaitingTurn&) = delete;
  WaitingTurn& operator=(const WaitingTurn&) = delete;
  ~WaitingTurn() {
    if (!waiter_) return;
    std::unique_ptr<sql::Connection> handed;
    bool may_open = false;
    {
      std::lock_guard lock(readers_->mutex);
      std::erase(readers_->waiters, waiter_);
      handed = std::move(waiter_->handed);
      may_open = std::exchange(waiter_->may_open, false);
    }
    if (handed) readers_->give_back(std::move(handed));
    if (may_open) readers_->place_freed();
  }
  // What the waiter was given, if anything; the turn is over once something was.
  std::unique_ptr<sql::Connection> take_handed(bool& may_open) {
    std::lock_guard lock(readers_->mutex);
    may_open = std::exchange(waiter_->may_open, false);
    std::unique_ptr<sql::Connection> handed = std::move(waiter_->handed);
    if (handed || may_open) waiter_.reset();
    return handed;
  }

 private:
  std::shared_ptr<SnapshotRead::Shared> readers_;
  std::shared_ptr<Waiter> waiter_;
};

StoreError stopped_error() {
  return StoreError::database("the daemon is shutting down: the read did not begin");
}

}  // namespace

namespace {

// Waits until reads may begin as far as the log goes: at once while it is within its bound, else
// until it has started over. False when `stop` is requested first. A read waiting here holds no
// connection and no place among them.
asio::awaitable<bool> wait_for_log(std::shared_ptr<SnapshotRead::Shared> readers, std::stop_token stop) {
  std::shared_ptr<LogWaiter> waiter;
  bool restart = false;
  {
    std::lock_guard lock(readers->mutex);
    if (!readers->log_open_locked(restart)) {
      waiter = std::make_shared<LogWaiter>();
      readers->log_waiters.push_back(waiter);
    }
  }
  if (restart) SnapshotRead::Shared::restart_log(readers);
  if (!waiter) co_return true;
  // Out of the queue however the wait ends, its coroutine destroyed included.
  struct Leave {
    const std::shared_ptr<SnapshotRead::Shared>& readers;
    const std::shared_ptr<LogWaiter>& waiter;
    ~Leave() {
      std::lock_guard lock(readers->mutex);
      std::erase(readers->log_waiters, waiter);
    }
  } leave{readers, waiter};
  std::stop_callback on_stop(stop, [waiter] { waiter->woken.notify_one(); });
  for (;;) {
    bool released = false;
    {
      std::lock_guard lock(readers->mutex);
      released = waiter->released;
    }
    if (released) co_return true;
    if (stop.stop_requested()) co_return false;
    co_await waiter->woken.notified();
  }
}

// A connection for a read: a free one, else a new one while fewer than `max` exist, else the next
// one given back.
asio::awaitable<StoreResult<std::unique_ptr<sql::Connection>>> take_connection(
    std::shared_ptr<SnapshotRead::Shared> readers, std::stop_token stop) {
  std::unique_ptr<sql::Connection> conn;
  bool open_one = false;
  std::shared_ptr<Waiter> waiter;
  {
    std::lock_guard lock(readers->mutex);
    if (!readers->idle.empty()) {
      conn = std::move(readers->idle.back());
      readers->idle.pop_back();
    } else if (readers->connections < readers->max) {
      ++readers->connections;
      open_one = true;
    } else {
      waiter = std::make_shared<Waiter>();
      readers->waiters.push_back(waiter);
    }
  }
  if (waiter) {
    WaitingTurn turn(readers, waiter);
    std::stop_callback on_stop(stop, [waiter] { waiter->woken.notify_one(); });
    while (!conn && !open_one) {
      if (stop.stop_requested()) co_return std::unexpected(stopped_error());
      co_await waiter->woken.notified();
      conn = turn.take_handed(open_one);
    }
  }
  if (open_one) {
    // The place taken for the new connection goes back when it is not filled, whatever ends the
    // wait for it (the coroutine destroyed with its context included).
    struct Place {
      std::shared_ptr<SnapshotRead::Shared> readers;
      bool filled = false;
      ~Place() {
        if (!filled) readers->place_freed();
      }
    } place{readers};
    auto work = [open = readers->open](std::stop_token) { return open(); };
    std::optional<StoreResult<sql::Connection>> opened = co_await async::run_blocking_for(kOpenLimit, std::move(work));
    StoreResult<void> ready;
    if (!opened) {
      ready = std::unexpected(StoreError::database("opening a connection to the vault took longer than 60 s"));
    } else if (!*opened) {
      ready = std::unexpected(std::move(opened->error()));
    } else {
      conn = std::make_unique<sql::Connection>(std::move(**opened));
      ready = conn->exec(kReaderPageCache);
    }
    if (!ready) {
      conn.reset();
      co_return std::unexpected(std::move(ready.error()));
    }
    place.filled = true;
  }
  co_return conn;
}

}  // namespace

asio::awaitable<StoreResult<SnapshotRead>> SnapshotReaders::begin(std::stop_token stop) {
  std::shared_ptr<SnapshotRead::Shared> readers = shared_;
  for (;;) {
    const bool may_begin = co_await wait_for_log(readers, stop);
    if (!may_begin) co_return std::unexpected(stopped_error());
    auto conn = co_await take_connection(readers, stop);
    if (!conn) co_return std::unexpected(std::move(conn.error()));
    // The log may have reached its bound while this read waited for a connection: then it waits
    // for the log again, and the connection goes to the next read.
    bool admitted = false;
    bool restart = false;
    {
      std::lock_guard lock(readers->mutex);
      admitted = readers->log_open_locked(restart);
      if (admitted) ++readers->reading;
    }
    if (restart) SnapshotRead::Shared::restart_log(readers);
    if (!admitted) {
      readers->give_back(std::move(*conn));
      continue;
    }
    SnapshotRead read(readers, std::move(*conn));
    if (readers->hold == Hold::Statements) co_return read;
    // The read begins with its first statement; from then on it sees the vault as it is now.
    StoreResult<void> begun = read.connection().exec("BEGIN");
    if (begun) {
      auto schema = read.connection().query_int64("SELECT count(*) FROM sqlite_master");
      if (!schema) begun = std::unexpected(std::move(schema.error()));
    }
    if (!begun) co_return std::unexpected(std::move(begun.error()));
    co_return read;
  }
}

}  // namespace tovrel
