#include "state/snapshot_reads.hpp"

#include <algorithm>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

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

}  // namespace

struct SnapshotRead::Shared {
  SnapshotReaders::Open open;
  std::size_t max = 1;
  std::mutex mutex;
  // Guarded by mutex.
  std::vector<std::unique_ptr<sql::Connection>> idle;
  std::size_t connections = 0;  // open (idle or in use) or being opened
  std::deque<std::shared_ptr<Waiter>> waiters;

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
    return;
  }
  log::warn(kTarget, "a snapshot read met a damaged page or could not end its transaction; its connection is closed",
            {{"error", conn->last_error()}});
  conn.reset();
  readers->place_freed();
}

SnapshotReaders::SnapshotReaders(Open open, std::size_t max) : shared_(std::make_shared<SnapshotRead::Shared>()) {
  shared_->open = std::move(open);
  shared_->max = std::max<std::size_t>(max, 1);
}

std::size_t SnapshotReaders::connections() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->connections;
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

asio::awaitable<StoreResult<SnapshotRead>> SnapshotReaders::begin(std::stop_token stop) {
  std::shared_ptr<SnapshotRead::Shared> readers = shared_;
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
  // The read begins with its first statement; from then on it sees the vault as it is now.
  SnapshotRead read(readers, std::move(conn));
  StoreResult<void> begun = read.connection().exec("BEGIN");
  if (begun) {
    auto schema = read.connection().query_int64("SELECT count(*) FROM sqlite_master");
    if (!schema) begun = std::unexpected(std::move(schema.error()));
  }
  if (!begun) co_return std::unexpected(std::move(begun.error()));
  co_return read;
}

}  // namespace tovrel
