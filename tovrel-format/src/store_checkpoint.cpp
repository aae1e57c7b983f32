#include "tovrel-format/store_checkpoint.hpp"

#include <sqlite3.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "tovrel-core/log.hpp"

namespace tovrel {

namespace {
constexpr std::string_view kLogTarget = "quelm_tovrel::store";
constexpr const char* kClientDataName = "tovrel.log_checkpointer";
constexpr int kInlineFactor = 4;
}  // namespace

struct LogCheckpointer::State {
  State(OpenConnection open_connection, int threshold)
      : open(std::move(open_connection)), pages(threshold), next_at(threshold) {}

  OpenConnection open;  // used once by the thread; cleared when it is done with it
  const int pages;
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
  std::thread thread;

  void run() {
    std::optional<sql::Connection> conn = open();
    open = nullptr;  // it may hold the writer's store, which holds this state
    std::unique_lock lock(mutex);
    if (!conn) {
      log::warn(kLogTarget, "The log is checkpointed by the writing connection: no second vault connection");
      return;
    }
    ready = true;
    for (;;) {
      wake.wait(lock, [this] { return stopping || due; });
      if (stopping) break;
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
    lock.unlock();
    conn.reset();  // closed on this thread, as it was used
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
        if (!self->started) {
          self->started = true;
          self->thread = std::thread([self] { self->run(); });
        }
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

LogCheckpointer::LogCheckpointer(sql::Connection& writer, OpenConnection open, int pages)
    : state_(std::make_shared<State>(std::move(open), pages)) {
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
}

std::uint64_t LogCheckpointer::background_checkpoints() const {
  return state_->done.load(std::memory_order_relaxed);
}

bool LogCheckpointer::idle() const {
  std::lock_guard lock(state_->mutex);
  return !state_->due && !state_->running;
}

}  // namespace tovrel
