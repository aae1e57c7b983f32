// Checkpoints of the log taken over from the writing connection, the log started over on request
// once no reader uses it, and the page cache under b-tree splits that are rolled back.
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/vault_test_support.hpp"
#include "support/wait.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store_checkpoint.hpp"

namespace tovrel {
namespace {

using test::TempDir;

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
constexpr int kPages = 16;
constexpr int kCommits = 600;

std::uintmax_t log_size(const std::filesystem::path& db) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(db.string() + "-wal", ec);
  return ec ? 0 : size;
}

std::string row(int i) {
  return "INSERT INTO t (k, v) VALUES ('" + std::to_string(i * 7919 % 100003) + "-" + std::to_string(i) + "', '" +
         std::string(300, static_cast<char>('a' + i % 26)) + "')";
}

// A writer on a new vault file in WAL mode, with the table `t` the tests below write.
sql::Connection wal_writer(const std::filesystem::path& db) {
  auto writer = test::keyed_connection(db, kKey);
  EXPECT_TRUE(test::exec_ok(
      writer, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)"));
  return writer;
}

// The checkpointer's own connection to `db`.
LogCheckpointer::OpenConnection second_connection(const std::filesystem::path& db) {
  return [db]() -> std::optional<sql::Connection> { return test::keyed_connection(db, kKey); };
}

struct Case {
  const char* name;
  bool second_connection;  // the checkpointer's own connection opens
  bool keep;               // the checkpointer is still alive while the writer commits
};

class LogCheckpoints : public ::testing::TestWithParam<Case> {};

// Whoever checkpoints, the log keeps starting over (it stays near the limit instead of holding
// every commit) and every committed row is in the vault for a new connection.
TEST_P(LogCheckpoints, KeepTheLogBoundedAndLoseNothing) {
  const Case c = GetParam();
  TempDir dir;
  const auto db = dir / "c.db";
  auto writer = wal_writer(db);
  auto checkpointer = std::make_unique<LogCheckpointer>(
      writer,
      [&]() -> std::optional<sql::Connection> {
        if (!c.second_connection) return std::nullopt;
        return test::keyed_connection(db, kKey);
      },
      kPages);
  if (!c.keep) checkpointer.reset();

  std::uintmax_t largest = 0;
  for (int i = 0; i < kCommits; ++i) {
    ASSERT_TRUE(test::exec_ok(writer, row(i)));
    largest = std::max(largest, log_size(db));
    // Pauses now and then, as a daemon's writers do, so that a checkpoint on the thread can
    // reach the end of the log.
    if (i % 50 == 49) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Each commit here adds about three pages: without checkpoints the log would hold ~1 800.
  const std::uintmax_t frame = 4096 + 24;
  EXPECT_LT(largest, frame * (5 * kPages + 8)) << c.name;

  int commits = kCommits;
  if (c.keep && c.second_connection) {
    // The thread's turn comes when it is scheduled: a busy machine may not have given it one
    // yet. Commits go on (each can ask for a checkpoint) until it has taken one.
    EXPECT_TRUE(test::eventually([&] {
      const auto committed = test::exec_ok(writer, row(commits++));
      EXPECT_TRUE(committed);
      return !committed || checkpointer->background_checkpoints() > 0;
    }));
  } else if (checkpointer) {
    EXPECT_EQ(checkpointer->background_checkpoints(), 0u);
  }
  checkpointer.reset();

  auto reader = test::keyed_connection(db, kKey);
  EXPECT_EQ(test::query_int(reader, "SELECT count(*) FROM t"), commits);
  EXPECT_EQ(test::query_rows(reader, "PRAGMA integrity_check")[0][0], "ok");
}

INSTANTIATE_TEST_SUITE_P(Checkpointer, LogCheckpoints,
                         ::testing::Values(Case{"on its own connection", true, true},
                                           Case{"no second connection: the writer checkpoints", false, true},
                                           Case{"stopped: the writer checkpoints again", true, false}),
                         [](const auto& info) {
                           switch (info.index) {
                             case 0: return std::string("OwnConnection");
                             case 1: return std::string("NoSecondConnection");
                             default: return std::string("Stopped");
                           }
                         });

// One transaction that takes the log past the writer's own limit in one commit (a weekly
// consolidation, a group of imported memories) leaves its checkpoint to the thread when the
// thread is idle, instead of holding the writer for the longest checkpoint of all.
TEST(LogCheckpointer, OneLargeCommitIsCheckpointedOnTheThread) {
  TempDir dir;
  const auto db = dir / "l.db";
  auto writer = wal_writer(db);
  LogCheckpointer checkpointer(writer, second_connection(db), kPages);
  // Small commits until the thread has its connection and has taken a checkpoint.
  int next = 0;
  ASSERT_TRUE(test::eventually([&] {
    const auto committed = test::exec_ok(writer, row(next++));
    EXPECT_TRUE(committed);
    return !committed || checkpointer.background_checkpoints() > 0;
  }));
  ASSERT_GT(checkpointer.background_checkpoints(), 0u);
  // With no commit asking for more, the thread finishes what it was asked for and waits.
  ASSERT_TRUE(test::eventually([&] { return checkpointer.idle(); }));
  const std::uint64_t before = checkpointer.background_checkpoints();

  // About 3 pages a row: far beyond four times the limit in one commit.
  ASSERT_TRUE(test::exec_ok(writer, "BEGIN"));
  for (int i = 0; i < 200; ++i) {
    ASSERT_TRUE(test::exec_ok(
        writer, "INSERT INTO t (k, v) VALUES ('large-" + std::to_string(i) + "', '" + std::string(9000, 'z') + "')"));
  }
  ASSERT_TRUE(test::exec_ok(writer, "COMMIT"));
  EXPECT_TRUE(test::eventually([&] { return checkpointer.background_checkpoints() > before; }));

  auto reader = test::keyed_connection(db, kKey);
  EXPECT_EQ(test::query_int(reader, "SELECT count(*) FROM t"), next + 200);
  EXPECT_EQ(test::query_rows(reader, "PRAGMA integrity_check")[0][0], "ok");
}

// The log is started over only once no reader uses it: a reader's snapshot keeps every page it
// may still read, whatever the writer commits meanwhile. Once it has ended, the whole log is in
// the database and the log file is empty, and the writer goes on.
TEST(LogCheckpointer, StartsTheLogOverOnlyOnceNoReaderUsesIt) {
  TempDir dir;
  const auto db = dir / "r.db";
  auto writer = wal_writer(db);
  // No checkpoint of its own before the restart: the reader below begins on a log that is not
  // yet copied back, as a snapshot read does while writers are busy.
  LogCheckpointer checkpointer(writer, second_connection(db), 1 << 30);
  const LogCheckpointer::LogControl control = checkpointer.control();
  const auto restart = [&] {
    std::promise<bool> outcome;
    control.restart([&](bool restarted) { outcome.set_value(restarted); });
    return outcome.get_future().get();
  };
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(test::exec_ok(writer, row(i)));
  auto reader = test::keyed_connection(db, kKey);
  ASSERT_TRUE(test::exec_ok(reader, "BEGIN"));
  ASSERT_EQ(test::query_int(reader, "SELECT count(*) FROM t"), 100);
  for (int i = 100; i < 150; ++i) ASSERT_TRUE(test::exec_ok(writer, row(i)));
  const std::uintmax_t grown = log_size(db);
  ASSERT_GT(grown, 0u);
  EXPECT_GE(control.log_bytes() + 32, grown);  // the log's length, less the file's header

  EXPECT_FALSE(restart());
  EXPECT_EQ(log_size(db), grown);
  EXPECT_EQ(test::query_int(reader, "SELECT count(*) FROM t"), 100);
  EXPECT_EQ(test::query_int(reader, "SELECT count(*) FROM t WHERE length(v) = 300"), 100);

  ASSERT_TRUE(test::exec_ok(reader, "COMMIT"));
  EXPECT_TRUE(restart());
  EXPECT_EQ(log_size(db), 0u);
  EXPECT_EQ(control.log_bytes(), 0u);
  ASSERT_TRUE(test::exec_ok(writer, row(150)));
  auto fresh = test::keyed_connection(db, kKey);
  EXPECT_EQ(test::query_int(fresh, "SELECT count(*) FROM t"), 151);
  EXPECT_EQ(test::query_rows(fresh, "PRAGMA integrity_check")[0][0], "ok");
}

// Random keys split pages of a large cache again and again (each split that reorders its new
// pages swaps two of them through a spare page number). A rollback must drop every page the
// transaction added to the cache, and the commit after it must write every page it changed.
TEST(PageCache, SplitsRolledBackAndCommittedLeaveAnIntactVault) {
  TempDir dir;
  const auto db = dir / "p.db";
  auto conn = test::keyed_connection(db, kKey);
  ASSERT_TRUE(test::exec_ok(
      conn, "PRAGMA cache_size=-65536; PRAGMA journal_mode=WAL; CREATE TABLE t (k TEXT PRIMARY KEY, v TEXT)"));
  std::mt19937 rng(5);
  auto fill = [&](int from, int to) {
    ASSERT_TRUE(test::exec_ok(conn, "BEGIN"));
    for (int i = from; i < to; ++i) {
      ASSERT_TRUE(test::exec_ok(conn, "INSERT INTO t VALUES ('" + std::to_string(rng()) + "-" + std::to_string(i) +
                                          "', '" + std::string(200 + rng() % 400, 'x') + "')"));
    }
  };
  ASSERT_NO_FATAL_FAILURE(fill(0, 3000));
  ASSERT_TRUE(test::exec_ok(conn, "COMMIT"));
  ASSERT_NO_FATAL_FAILURE(fill(3000, 9000));
  ASSERT_TRUE(test::exec_ok(conn, "ROLLBACK"));
  EXPECT_EQ(test::query_int(conn, "SELECT count(*) FROM t"), 3000);
  ASSERT_NO_FATAL_FAILURE(fill(9000, 12000));
  ASSERT_TRUE(test::exec_ok(conn, "COMMIT"));

  auto fresh = test::keyed_connection(db, kKey);
  EXPECT_EQ(test::query_int(fresh, "SELECT count(*) FROM t"), 6000);
  EXPECT_EQ(test::query_rows(fresh, "PRAGMA integrity_check")[0][0], "ok");
  EXPECT_EQ(test::query_int(fresh, "SELECT count(*) FROM t WHERE CAST(substr(k, instr(k, '-') + 1) AS INTEGER) >= 3000 "
                                   "AND CAST(substr(k, instr(k, '-') + 1) AS INTEGER) < 9000"),
            0);
}

}  // namespace
}  // namespace tovrel
