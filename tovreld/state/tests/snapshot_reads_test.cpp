// Reads of the vault as it stood when they began: what the store commits meanwhile stays out of
// them, at most so many connections exist and further reads wait for one in turn, a read that
// cannot begin (the daemon stopping, a connection that cannot be opened) says why and gives its
// place back, and while the vault's log is past its bound new reads wait for the open ones to end
// and for the log to start over; and reads that hold no snapshot, which see each commit and keep
// nothing of the log between their statements.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "state/snapshot_reads.hpp"
#include "support/run_awaitable.hpp"
#include "support/store_test_support.hpp"

namespace tovrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

std::string insert_memory(int n) {
  return "INSERT INTO tovrels (id, layer, content, context, created_at) VALUES ('m" + std::to_string(n) +
         "', 'episodic', 'note " + std::to_string(n) + "', '{}', '2026-01-01T00:00:00Z')";
}

// A read begun on an io_context of its own.
StoreResult<SnapshotRead> begin_read(SnapshotReaders& readers, std::stop_token stop = {}) {
  using Begun = std::optional<StoreResult<SnapshotRead>>;
  auto read = testing::run_awaitable([](SnapshotReaders& r, std::stop_token s) -> asio::awaitable<Begun> {
    co_return co_await r.begin(std::move(s));
  }(readers, std::move(stop)));
  return std::move(*read);
}

std::int64_t memories(sql::Connection& conn) { return conn.query_int64("SELECT count(*) FROM tovrels").value_or(-1); }

class SnapshotReadsTest : public test::VaultTest {
 protected:
  SnapshotReaders::Open opener() {
    return [this] {
      ++opens;
      return store().open_second_connection();
    };
  }

  // Runs the context until `done` holds (the blocking pool opens connections meanwhile).
  static bool run_until(asio::io_context& ioc, const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      ioc.run_for(5ms);
    }
    return true;
  }

  std::atomic<int> opens{0};
};

TEST_F(SnapshotReadsTest, AReadSeesTheVaultAsItWasWhenItBeganWhileTheStoreCommits) {
  ASSERT_TRUE(exec(insert_memory(1)));
  SnapshotReaders readers(opener(), 2);
  auto read = begin_read(readers);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // The store writes on while the read lasts, and its commits do not wait for it.
  ASSERT_TRUE(exec(insert_memory(2)));
  ASSERT_TRUE(exec("UPDATE tovrels SET content = 'changed' WHERE id = 'm1'"));
  EXPECT_EQ(memories(read->connection()), 1);
  EXPECT_EQ(read->connection().query_int64("SELECT count(*) FROM tovrels WHERE content = 'note 1'").value_or(-1), 1);
  read->end();
  // The connection is used again, and a new read sees the vault as it is now.
  auto again = begin_read(readers);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(memories(again->connection()), 2);
  EXPECT_EQ(opens.load(), 1);
  EXPECT_EQ(readers.connections(), 1u);
}

// Readers that hold statements only: a read open between two statements sees at its next one
// what the store committed meanwhile, and keeps nothing of the log, which starts over while the
// read is open (a read that held its snapshot would keep the restart waiting, and a restart holds
// the store's writers).
TEST_F(SnapshotReadsTest, AReadOfStatementsSeesEachCommitAndLetsTheLogStartOver) {
  ASSERT_TRUE(exec(insert_memory(1)));
  SnapshotReaders readers(opener(), 1, std::nullopt, SnapshotReaders::Hold::Statements);
  auto read = begin_read(readers);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(memories(read->connection()), 1);
  ASSERT_TRUE(exec(insert_memory(2)));
  EXPECT_EQ(memories(read->connection()), 2);
  EXPECT_EQ(scalar("PRAGMA wal_checkpoint(TRUNCATE)"), 0) << "the open read kept the log from starting over";
  EXPECT_EQ(std::filesystem::file_size(store().vault_dir() / "tovrels.db-wal"), 0u);
  read->end();
}

TEST_F(SnapshotReadsTest, ReadsBeyondTheBoundWaitInTurnForAConnectionGivenBack) {
  SnapshotReaders readers(opener(), 2);
  asio::io_context ioc;
  auto keep = asio::make_work_guard(ioc);
  std::vector<std::optional<StoreResult<SnapshotRead>>> reads(5);
  std::vector<int> began;  // the order in which the reads got their connection
  const auto start = [&](std::size_t i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          auto read = co_await readers.begin({});
          began.push_back(static_cast<int>(i));
          reads[i].emplace(std::move(read));
        },
        asio::detached);
  };
  start(0);
  start(1);
  ASSERT_TRUE(run_until(ioc, [&] { return reads[0] && reads[1]; }));
  ASSERT_TRUE(*reads[0] && *reads[1]);
  for (std::size_t i = 2; i < 5; ++i) start(i);
  ioc.run_for(50ms);
  EXPECT_EQ(began.size(), 2u) << "a read began beyond the bound";
  // Each read that ends hands its connection to the read that has waited longest.
  reads[1]->value().end();
  ASSERT_TRUE(run_until(ioc, [&] { return reads[2].has_value(); }));
  reads[0]->value().end();
  ASSERT_TRUE(run_until(ioc, [&] { return reads[3].has_value(); }));
  reads[2]->value().end();
  ASSERT_TRUE(run_until(ioc, [&] { return reads[4].has_value(); }));
  // (The first two open their connections side by side and may finish either way round.)
  ASSERT_EQ(began.size(), 5u);
  EXPECT_EQ(std::vector<int>(began.begin() + 2, began.end()), (std::vector<int>{2, 3, 4}));
  for (std::size_t i = 2; i < 5; ++i) ASSERT_TRUE(*reads[i]) << reads[i]->error().to_string();
  EXPECT_EQ(opens.load(), 2);
  EXPECT_EQ(readers.connections(), 2u);
}

TEST_F(SnapshotReadsTest, AReadThatCannotBeginSaysWhyAndGivesItsPlaceBack) {
  bool fail_next_open = true;
  SnapshotReaders readers(
      [&]() -> StoreResult<sql::Connection> {
        if (std::exchange(fail_next_open, false)) {
          return std::unexpected(StoreError::database("unable to open database file"));
        }
        return store().open_second_connection();
      },
      1);
  auto failed = begin_read(readers);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().to_string(), "Database error: unable to open database file");
  EXPECT_EQ(readers.connections(), 0u);

  // The only connection is in use; a read that waits for it stops with the daemon.
  auto held = begin_read(readers);
  ASSERT_TRUE(held.has_value()) << held.error().to_string();
  asio::io_context ioc;
  std::stop_source stopping;
  std::optional<StoreResult<SnapshotRead>> waiting;
  asio::co_spawn(
      ioc, [&]() -> asio::awaitable<void> { waiting.emplace(co_await readers.begin(stopping.get_token())); },
      asio::detached);
  ioc.run_for(20ms);
  EXPECT_FALSE(waiting.has_value());
  stopping.request_stop();
  ASSERT_TRUE(run_until(ioc, [&] { return waiting.has_value(); }));
  ASSERT_FALSE(waiting->has_value());
  EXPECT_NE(waiting->error().to_string().find("shutting down"), std::string::npos);
  // The stopped read left the queue: the connection given back goes to the next read.
  held->end();
  auto next = begin_read(readers);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  EXPECT_EQ(readers.connections(), 1u);
}

// The log as the readers see it: a length the test sets, and restarts the test answers.
class TestLog {
 public:
  LogBound bound(std::uint64_t limit, std::uint64_t shrink) {
    LogBound b;
    b.log_bytes = [this] { return bytes.load(); };
    b.restart = [this](std::function<void(bool)> done, std::function<bool()>) {
      std::lock_guard lock(mutex_);
      asked_.push_back(std::move(done));
    };
    b.limit = limit;
    b.shrink = shrink;
    return b;
  }
  std::size_t asked() {
    std::lock_guard lock(mutex_);
    return asked_.size() + answered_;
  }
  // Answers the restarts asked for so far; a restart that did start the log over leaves it empty.
  void answer(bool restarted) {
    std::vector<std::function<void(bool)>> due;
    {
      std::lock_guard lock(mutex_);
      due.swap(asked_);
      answered_ += due.size();
    }
    if (restarted) bytes = 0;
    for (auto& done : due) done(restarted);
  }

  std::atomic<std::uint64_t> bytes{0};

 private:
  std::mutex mutex_;
  std::vector<std::function<void(bool)>> asked_;
  std::size_t answered_ = 0;
};

constexpr std::uint64_t kBound = 1000;
constexpr std::uint64_t kShrink = 100;

// Opens `count` connections and leaves them idle, so that reads begun on an io_context of the
// test's own take one at once (an open on the blocking pool could still hold on to that context
// when the test ends).
void open_connections(SnapshotReaders& readers, int count) {
  std::vector<StoreResult<SnapshotRead>> reads;
  for (int i = 0; i < count; ++i) {
    reads.push_back(begin_read(readers));
    ASSERT_TRUE(reads.back().has_value()) << reads.back().error().to_string();
  }
}

// A read asked for on `ioc`; its outcome lands in `into`.
void spawn_read(asio::io_context& ioc, SnapshotReaders& readers, std::optional<StoreResult<SnapshotRead>>& into,
                std::stop_token stop = {}) {
  asio::co_spawn(
      ioc, [&readers, &into, stop]() -> asio::awaitable<void> { into.emplace(co_await readers.begin(stop)); },
      asio::detached);
}

TEST_F(SnapshotReadsTest, PastItsBoundTheLogGetsNoNewReadUntilTheOpenOnesEndedAndItStartedOver) {
  TestLog log;
  SnapshotReaders readers(opener(), 4, log.bound(kBound, kShrink));
  ASSERT_NO_FATAL_FAILURE(open_connections(readers, 2));
  auto first = begin_read(readers);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  EXPECT_TRUE(first->log_has_room());

  log.bytes = kBound;
  EXPECT_FALSE(first->log_has_room());
  asio::io_context ioc;
  std::optional<StoreResult<SnapshotRead>> second;
  spawn_read(ioc, readers, second);
  ioc.run_for(50ms);
  EXPECT_FALSE(second.has_value()) << "a read began with the log past its bound";
  EXPECT_EQ(readers.waiting_for_log(), 1u);
  EXPECT_EQ(log.asked(), 0u) << "a restart was asked for while a read still used the log";
  // The store writes on meanwhile: nothing of this waits for it or for the waiting read.
  ASSERT_TRUE(exec(insert_memory(1)));

  first->end();
  EXPECT_EQ(log.asked(), 1u);
  ioc.run_for(50ms);
  EXPECT_FALSE(second.has_value()) << "a read began before the log had started over";
  log.answer(true);
  ASSERT_TRUE(run_until(ioc, [&] { return second.has_value(); }));
  ASSERT_TRUE(*second) << (*second).error().to_string();
  EXPECT_EQ(memories((*second)->connection()), 1);
  EXPECT_TRUE((*second)->log_has_room());
  EXPECT_EQ(readers.waiting_for_log(), 0u);
}

// What reads write to the log because of themselves (an export's ledger rows) goes one read at a
// time, and not at all while the log is past its bound: the log passes it by one such write at most.
// A read waiting for the turn stops waiting with the stop its begin was given.
TEST_F(SnapshotReadsTest, OneReadAtATimeHasTheTurnToWriteAndNoneWhileTheLogIsPastItsBound) {
  using Turn = std::optional<async::AsyncMutex::Guard>;
  TestLog log;
  SnapshotReaders readers(opener(), 4, log.bound(kBound, kShrink));
  std::stop_source stopping;
  auto a = begin_read(readers);
  auto b = begin_read(readers);
  auto c = begin_read(readers, stopping.get_token());
  ASSERT_TRUE(a.has_value() && b.has_value() && c.has_value());
  asio::io_context ioc;
  auto keep = asio::make_work_guard(ioc);
  std::optional<Turn> first;
  std::optional<Turn> second;
  std::optional<Turn> stopped;
  const auto turn = [&ioc](SnapshotRead& read, std::optional<Turn>& into, std::stop_token stop = {}) {
    asio::co_spawn(
        ioc, [&read, &into, stop]() -> asio::awaitable<void> { into.emplace(co_await read.log_turn(stop)); },
        asio::detached);
  };
  turn(*a, first);
  ASSERT_TRUE(run_until(ioc, [&] { return first.has_value(); }));
  ASSERT_TRUE(first->has_value());
  turn(*b, second);
  turn(*c, stopped, stopping.get_token());
  ioc.run_for(20ms);
  EXPECT_FALSE(second.has_value()) << "two reads had the turn at once";
  EXPECT_FALSE(stopped.has_value());
  stopping.request_stop();
  ASSERT_TRUE(run_until(ioc, [&] { return stopped.has_value(); }));
  EXPECT_FALSE(stopped->has_value());
  EXPECT_FALSE(second.has_value());
  // The first write took the log to its bound: the next read waiting for the turn gets none.
  log.bytes = kBound;
  first->reset();
  ASSERT_TRUE(run_until(ioc, [&] { return second.has_value(); }));
  EXPECT_FALSE(second->has_value());
}

TEST_F(SnapshotReadsTest, AReadWaitingForTheLogStopsWithItsTokenAndHoldsNothing) {
  TestLog log;
  SnapshotReaders readers(opener(), 1, log.bound(kBound, kShrink));
  auto open = begin_read(readers);
  ASSERT_TRUE(open.has_value());
  log.bytes = kBound;
  asio::io_context ioc;
  std::stop_source stopping;
  std::optional<StoreResult<SnapshotRead>> waiting;
  spawn_read(ioc, readers, waiting, stopping.get_token());
  ioc.run_for(20ms);
  ASSERT_EQ(readers.waiting_for_log(), 1u);
  stopping.request_stop();
  ASSERT_TRUE(run_until(ioc, [&] { return waiting.has_value(); }));
  ASSERT_FALSE(waiting->has_value());
  EXPECT_EQ(readers.waiting_for_log(), 0u);
  EXPECT_EQ(readers.connections(), 1u);
  EXPECT_EQ(readers.reading(), 1u);
  // The open read ends: the log starts over, and the one connection serves the next read.
  open->end();
  log.answer(true);
  auto next = begin_read(readers);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
}

// The end of the last open read starts the log over when it has grown long, so that its file
// shrinks back, whether reads are held or not.
TEST_F(SnapshotReadsTest, TheLastReadToEndStartsALongLogOver) {
  struct Case {
    const char* name;
    std::uint64_t bytes;  // the log when the last read ends
    bool restart;         // a restart is asked for
  };
  for (const Case& c : {Case{"short", kShrink - 1, false}, Case{"long", kShrink, true}}) {
    SCOPED_TRACE(c.name);
    TestLog log;
    SnapshotReaders readers(opener(), 2, log.bound(kBound, kShrink));
    auto first = begin_read(readers);
    auto second = begin_read(readers);
    ASSERT_TRUE(first.has_value() && second.has_value());
    log.bytes = c.bytes;
    first->end();
    EXPECT_EQ(log.asked(), 0u) << "a read still uses the log";
    second->end();
    EXPECT_EQ(log.asked(), c.restart ? 1u : 0u);
  }
}

// A writer that left the log long with no read open (an import) has it started over and waits
// for that, so that the reads that follow begin with the whole bound; a short log, or one that an
// open read uses, is left as it is and the writer goes on at once.
TEST_F(SnapshotReadsTest, AWriterThatLeftTheLogLongWithNoReadOpenHasItStartedOver) {
  struct Case {
    const char* name;
    std::uint64_t bytes;
    bool read_open;
    bool restart;  // a restart is asked for, and the writer waits for its answer
  };
  for (const Case& c : {Case{"short", kShrink - 1, false, false}, Case{"long", kShrink, false, true},
                        Case{"long, a read open", kShrink, true, false}}) {
    SCOPED_TRACE(c.name);
    TestLog log;
    SnapshotReaders readers(opener(), 2, log.bound(kBound, kShrink));
    std::optional<StoreResult<SnapshotRead>> open;
    if (c.read_open) {
      open.emplace(begin_read(readers));
      ASSERT_TRUE(open->has_value());
    }
    log.bytes = c.bytes;
    asio::io_context ioc;
    bool returned = false;
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          co_await readers.shorten_idle_log();
          returned = true;
        },
        asio::detached);
    if (c.restart) {
      ASSERT_TRUE(run_until(ioc, [&] { return log.asked() == 1; }));
      ioc.run_for(20ms);
      EXPECT_FALSE(returned) << "the writer went on before the restart answered";
      log.answer(true);
    }
    ASSERT_TRUE(run_until(ioc, [&] { return returned; }));
    EXPECT_EQ(log.asked(), c.restart ? 1u : 0u);
    EXPECT_EQ(log.bytes.load(), c.restart ? 0u : c.bytes);
  }
}

// A log that cannot be started over (another process keeps reading the vault) does not hold reads
// for ever: after a few tries they begin, and the log gets another bound's worth of room.
TEST_F(SnapshotReadsTest, HeldReadsBeginWhenTheLogCannotStartOver) {
  TestLog log;
  SnapshotReaders readers(opener(), 2, log.bound(kBound, kShrink));
  ASSERT_NO_FATAL_FAILURE(open_connections(readers, 1));
  log.bytes = kBound + 5;
  asio::io_context ioc;
  std::optional<StoreResult<SnapshotRead>> read;
  spawn_read(ioc, readers, read);
  ASSERT_TRUE(run_until(ioc, [&] { return read.has_value() || readers.waiting_for_log() == 1; }));
  EXPECT_FALSE(read.has_value());
  EXPECT_EQ(log.asked(), 1u) << "no read is open: the restart is asked for at once";
  log.answer(false);
  EXPECT_EQ(log.asked(), 2u) << "a restart that failed with no read open is tried again";
  // Held reads are let go as the restart's answer comes, not later.
  EXPECT_EQ(readers.waiting_for_log(), 1u) << "the reads went on after one failed restart";
  EXPECT_FALSE(read.has_value()) << "the reads went on after one failed restart";
  ASSERT_TRUE(run_until(ioc, [&] {
    if (log.asked() < 10) log.answer(false);
    return read.has_value();
  }));
  ASSERT_TRUE(*read) << (*read).error().to_string();
  log.bytes = 2 * kBound + 4;
  EXPECT_TRUE((*read)->log_has_room());

  // Once the log has started over after all (here as the last read ends), it has its bound again.
  const std::size_t asked = log.asked();
  log.bytes = kBound + 10;
  (*read)->end();
  ASSERT_EQ(log.asked(), asked + 1);
  log.answer(true);
  auto next = begin_read(readers);
  ASSERT_TRUE(next.has_value()) << next.error().to_string();
  log.bytes = kBound;
  EXPECT_FALSE(next->log_has_room());
}

// The last read ends while a restart asked for earlier (the log grown long, no read open then)
// is still trying, so its end asks for none; that restart then fails, since a read was open while
// it tried. With reads held and none open, it is tried again rather than given up on: the log
// keeps its bound, and the held reads begin once it has started over.
TEST_F(SnapshotReadsTest, ARestartThatFailedWhileAReadWasOpenIsTriedAgainOnceNoneIs) {
  TestLog log;
  SnapshotReaders readers(opener(), 2, log.bound(kBound, kShrink));
  {
    auto before = begin_read(readers);
    ASSERT_TRUE(before.has_value()) << before.error().to_string();
    log.bytes = kShrink;
  }
  ASSERT_EQ(log.asked(), 1u) << "the last read ended with a long log";
  auto read = begin_read(readers);  // begins while that restart tries
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_FALSE(read->log_has_room(kBound)) << "the write does not fit: reads are held";
  asio::io_context ioc;
  std::optional<StoreResult<SnapshotRead>> next;
  spawn_read(ioc, readers, next);
  read->end();
  EXPECT_EQ(log.asked(), 1u);
  log.answer(false);
  EXPECT_EQ(log.asked(), 2u) << "the restart was not tried again";
  ASSERT_TRUE(run_until(ioc, [&] { return next.has_value() || readers.waiting_for_log() == 1; }));
  EXPECT_FALSE(next.has_value()) << "a read began with the log not started over";
  log.answer(true);
  ASSERT_TRUE(run_until(ioc, [&] { return next.has_value(); }));
  ASSERT_TRUE(*next) << (*next).error().to_string();
  log.bytes = kBound - 1;
  EXPECT_TRUE((*next)->log_has_room());
  log.bytes = kBound;
  EXPECT_FALSE((*next)->log_has_room()) << "the bound moved";
}

// A read's own write goes only when it fits within the bound, except into a log shorter than the
// shrink size, which takes a write of any size (or one larger than the bound would never go). A
// write that does not fit holds new reads until the open ones have ended and the log started over.
TEST_F(SnapshotReadsTest, AReadsOwnWriteGoesOnlyWhenItFitsWithinTheBound) {
  struct Case {
    const char* name;
    std::uint64_t log;
    std::uint64_t write;
    bool fits;
  };
  const std::vector<Case> cases = {
      {"up to the bound", 200, kBound - 200, true},
      {"a byte past it", 200, kBound - 199, false},
      {"nothing, the log short of its bound", kBound - 1, 0, true},
      {"larger than the bound, the log short", kShrink - 1, 5 * kBound, true},
      {"larger than the bound, the log at the shrink size", kShrink, 5 * kBound, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestLog log;
    SnapshotReaders readers(opener(), 2, log.bound(kBound, kShrink));
    ASSERT_NO_FATAL_FAILURE(open_connections(readers, 2));
    auto read = begin_read(readers);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    log.bytes = c.log;
    EXPECT_EQ(read->log_has_room(c.write), c.fits);

    asio::io_context ioc;
    std::optional<StoreResult<SnapshotRead>> next;
    spawn_read(ioc, readers, next);
    ASSERT_TRUE(run_until(ioc, [&] { return next.has_value() || readers.waiting_for_log() == 1; }));
    EXPECT_EQ(next.has_value(), c.fits) << "a new read began or waited as it should not";
    if (c.fits) continue;
    read->end();
    EXPECT_EQ(log.asked(), 1u) << "the last open read ended: the log should start over";
    log.answer(true);
    ASSERT_TRUE(run_until(ioc, [&] { return next.has_value(); }));
    ASSERT_TRUE(*next) << (*next).error().to_string();
  }
}

}  // namespace
}  // namespace tovrel
