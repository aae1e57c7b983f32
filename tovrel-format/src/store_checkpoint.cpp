#include "tovrel-format/store_checkpoint.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tovrel-core/log.hpp"

namespace tovrel {

namespace {
constexpr std::string_view kLogTarget = "quelm_tovrel::store";
constexpr const char* kClientDataName = "tovrel.log_checkpointer";
constexpr int kInlineFactor = 4;
// How long a restart of the log keeps trying while a writer or a reader is in its way, and how
// long it waits between tries.
constexpr std::chrono::seconds kRestartPatience{2};
constexpr std::chrono::milliseconds kRestartRetry{20};
// A frame of the log: a page and its 24-byte header.
constexpr std::uint64_t kFrameHeaderBytes = 24;
}  // namespace

struct LogCheckpointer::State {
  State(OpenConnection open_connection, int threshold, std::uint64_t frame, HoldWriters hold)
      : open(std::move(open_connection)),
        hold_writers(std::move(hold)),
        pages(threshold),
        frame_bytes(frame),
        next_at(threshold) {}

  OpenConnection open;  // used once by the thread; cleared when it is done with it
  HoldWriters hold_writers;  // used by the thread only; cleared when it ends
  const int pages;
  const std::uint64_t frame_bytes;
  std::atomic<std::uint64_t> done{0};

  std::mutex mutex;
  std::condition_variable wake;
  // Guarded by mutex.
  bool started = false;   // the thread was started
  bool ready = false;     // its connection is open: commits leave the checkpoints to it
  bool due = false;       // a commit left the log at `pages` or more since the last checkpoint
  bool running = false;   // the thread is checkpointing
  int last_pages = 0;     // the log's size after the previous commit
  int next_at = 0;        // the log's size at which the next checkpoint is asked for
  bool stopping = false;  // no more checkpoints on the thread; commits checkpoint inline
  bool no_connection = false;  // the thread could not open its connection
  // Restarts asked for and not yet tried: each gets the outcome of the next one.
  struct Restart {
    std::function<void(bool)> done;
    std::function<bool()> wanted;  // empty: wanted until it is done
  };
  std::vector<Restart> restarts;
  std::thread thread;

  // Requires mutex.
  void start_thread() {
    if (started) return;
    started = true;
    thread = std::thread([this] { run(); });
  }

  // Requires mutex. The restarts asked for so far, taken out of the queue.
  std::vector<Restart> take_restarts() {
    std::vector<Restart> waiting = std::move(restarts);
    restarts.clear();
    return waiting;
  }

  // Calls what waits for a restart with `restarted`, without the lock.
  static void answer(std::vector<Restart> waiting, bool restarted) {
    for (Restart& r : waiting) r.done(restarted);
  }
  // Whether any of them still wants the restart (asked without the lock: `wanted` may take locks
  // of its own).
  static bool wanted(const std::vector<Restart>& waiting) {
    return std::any_of(waiting.begin(), waiting.end(), [](const Restart& r) { return !r.wanted || r.wanted(); });
  }

  // Copies the whole log back and starts it over. The passive pass copies what it can without a
  // lock; then, with this process's writers held, the truncating pass takes the writer's lock
  // without waiting for it, copies only what was committed in between, and truncates the log,
  // provided no reader still uses it.
  bool start_over(sql::Connection& conn, const std::vector<Restart>& waiting) {
    // A connection finds the log at its first read; until then a checkpoint does nothing and
    // says it did.
    (void)conn.query_int64("SELECT count(*) FROM sqlite_master");
    const auto until = std::chrono::steady_clock::now() + kRestartPatience;
    for (;;) {
      int rc = sqlite3_wal_checkpoint_v2(conn.handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (rc == SQLITE_OK) {
        const std::shared_ptr<void> held = hold_writers ? hold_writers() : nullptr;
        int left = -1;  // frames in the log afterwards; -1 when the connection knows of no log
        rc = sqlite3_wal_checkpoint_v2(conn.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, &left, nullptr);
        if (rc == SQLITE_OK) return left == 0;
      }
      if (rc != SQLITE_BUSY) {
        log::warn(kLogTarget, std::string("The vault's log could not be started over: ") + sqlite3_errstr(rc));
        return false;
      }
      {
        std::unique_lock lock(mutex);
        const auto next = std::min(until, std::chrono::steady_clock::now() + kRestartRetry);
        if (wake.wait_until(lock, next, [this] { return stopping; })) return false;
      }
      if (std::chrono::steady_clock::now() >= until || !wanted(waiting)) return false;
    }
  }

  void run() {
    std::optional<sql::Connection> conn = open();
    open = nullptr;  // it may hold the writer's store, which holds this state
    std::unique_lock lock(mutex);
    if (!conn) {
      log::warn(kLogTarget, "The log is checkpointed by the writing connection: no second vault connection");
      no_connection = true;
      auto waiting = take_restarts();
      lock.unlock();
      answer(std::move(waiting), false);
      return;
    }
    // Its checkpoints never wait for a lock: a passive one needs none, and a restart tries again
    // on its own time rather than hold the writer's lock while it waits for a reader.
    sqlite3_busy_timeout(conn->handle(), 0);
    ready = true;
    for (;;) {
      wake.wait(lock, [this] { return stopping || due || !restarts.empty(); });
      if (stopping) break;
      if (!restarts.empty()) {
        auto waiting = take_restarts();
        due = false;
        running = true;
        lock.unlock();
        const bool restarted = start_over(*conn, waiting);
        done.fetch_add(1, std::memory_order_relaxed);
        lock.lock();
        running = false;
        if (restarted) {
          last_pages = 0;
          next_at = pages;
        }
        lock.unlock();
        answer(std::move(waiting), restarted);
        lock.lock();
        continue;
      }
      due = false;
      running = true;
      lock.unlock();
      // Passive: copies back what no reader still needs and never waits for a lock; what is
      // left is copied by a later round.
      int rc = sqlite3_wal_checkpoint_v2(conn->handle(), "main", SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
      if (rc != SQLITE_OK && rc != SQLITE_BUSY) {
        log::warn(kLogTarget, std::string("A checkpoint of the vault's log failed: ") + sqlite3_errstr(rc));
      }
      done.fetch_add(1, std::memory_order_relaxed);
      lock.lock();
      running = false;
    }
    auto waiting = take_restarts();
    lock.unlock();
    answer(std::move(waiting), false);
    conn.reset();  // closed on this thread, as it was used
    hold_writers = nullptr;
  }

  // SQLite's wal hook: runs after each commit of the writer, with the log's page count.
  static int on_commit(void* arg, sqlite3* db, const char* schema, int log_pages) {
    auto* self = static_cast<State*>(arg);
    {
      std::lock_guard lock(self->mutex);
      const int before = std::exchange(self->last_pages, log_pages);
      if (log_pages < self->pages) {
        self->next_at = self->pages;  // the log started over
        return SQLITE_OK;
      }
      if (!self->stopping) {
        self->start_thread();
        // A log the thread does not catch up with (writers that never pause long enough for a
        // checkpoint to reach the log's end, so it cannot start over) is checkpointed by the
        // writer itself, as without the thread, which bounds its size. One large transaction
        // that takes the log past that limit by itself while the thread is idle (a weekly
        // consolidation, a group of imported memories) is still the thread's: its checkpoint is
        // the longest, and the writer's next commits take over only if the log stays that large.
        const int inline_limit = kInlineFactor * self->pages;
        const bool idle = !self->due && !self->running;
        if (self->ready && (log_pages < inline_limit || (idle && before < inline_limit))) {
          // The log starts over only when a checkpoint reached its end before the next write;
          // while writers keep it from that, another checkpoint is asked for only once the log
          // grew by the limit again, so there are no more checkpoints (each syncs the log and
          // the database file) than when the writer took them itself.
          if (log_pages >= self->next_at) {
            self->next_at = log_pages + self->pages;
            self->due = true;
            self->wake.notify_one();
          }
          return SQLITE_OK;
        }
      }
    }
    // What SQLite's automatic checkpoint does.
    (void)sqlite3_wal_checkpoint(db, schema);
    return SQLITE_OK;
  }
};

namespace {
std::uint64_t frame_bytes(sql::Connection& writer) {
  const std::int64_t page = writer.is_open() ? writer.query_int64("PRAGMA page_size").value_or(4096) : 4096;
  return static_cast<std::uint64_t>(page > 0 ? page : 4096) + kFrameHeaderBytes;
}
}  // namespace

LogCheckpointer::LogCheckpointer(sql::Connection& writer, OpenConnection open, int pages, HoldWriters hold_writers)
    : state_(std::make_shared<State>(std::move(open), pages, frame_bytes(writer), std::move(hold_writers))) {
  sqlite3* db = writer.handle();
  if (db == nullptr) return;
  // The connection keeps the state alive for as long as its hook may run, even past this
  // object (the hook then checkpoints inline).
  auto* keep = new std::shared_ptr<State>(state_);
  if (sqlite3_set_clientdata(db, kClientDataName, keep,
                             [](void* p) { delete static_cast<std::shared_ptr<State>*>(p); }) != SQLITE_OK) {
    return;  // the destructor was called on `keep`; the default checkpoints stay
  }
  sqlite3_wal_hook(db, &State::on_commit, state_.get());
}

LogCheckpointer::~LogCheckpointer() {
  std::thread thread;
  {
    std::lock_guard lock(state_->mutex);
    state_->stopping = true;
    state_->ready = false;
    thread = std::move(state_->thread);
  }
  state_->wake.notify_all();
  if (thread.joinable()) thread.join();
  // Whatever `open` holds (the writer's store, which keeps this state through its connection)
  // is let go: nothing calls it from now on.
  state_->open = nullptr;
  state_->hold_writers = nullptr;
}

std::uint64_t LogCheckpointer::background_checkpoints() const {
  return state_->done.load(std::memory_order_relaxed);
}

bool LogCheckpointer::idle() const {
  std::lock_guard lock(state_->mutex);
  return !state_->due && !state_->running && state_->restarts.empty();
}

std::uint64_t LogCheckpointer::LogControl::log_bytes() const {
  std::lock_guard lock(state_->mutex);
  return static_cast<std::uint64_t>(state_->last_pages) * state_->frame_bytes;
}

void LogCheckpointer::LogControl::restart(std::function<void(bool restarted)> done,
                                          std::function<bool()> wanted) const {
  {
    std::lock_guard lock(state_->mutex);
    if (!state_->stopping && !state_->no_connection) {
      state_->start_thread();
      state_->restarts.push_back(State::Restart{std::move(done), std::move(wanted)});
      state_->wake.notify_one();
      return;
    }
  }
  done(false);
}

}  // namespace tovrel
