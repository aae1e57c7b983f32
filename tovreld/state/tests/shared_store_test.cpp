// The daemon's shared store: the memory count that never waits for the store lock, the shared
// flush after commits that did not wait for the disk, and bulk work in the store lock's queue.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include "state/app_state.hpp"
#include "support/shared_vault.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/store_sync.hpp"

namespace tovrel {
namespace {

namespace asio = boost::asio;

template <class T>
T run_awaitable(asio::awaitable<T> work) {
  asio::io_context ioc;
  auto result = asio::co_spawn(ioc, std::move(work), asio::use_future);
  ioc.run();
  return result.get();
}

std::string insert_memory(int n) {
  return "INSERT INTO tovrels (id, layer, content, context, created_at) VALUES ('m" + std::to_string(n) +
         "', 'episodic', 'note " + std::to_string(n) + "', '{}', '2026-01-01T00:00:00Z')";
}

class SharedStoreTest : public test::SharedVaultTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::SharedVaultTest::SetUp());
    // Another connection to the vault stands for another process writing into it.
    auto other_conn = store_->open_reader_connection();
    ASSERT_TRUE(other_conn.has_value());
    other.emplace(std::move(*other_conn));
  }

  std::int64_t count() {
    auto counted = run_awaitable(state_.store->memory_count());
    EXPECT_TRUE(counted.has_value());
    return counted.value_or(-1);
  }

  std::optional<sql::Connection> other;
};

TEST_F(SharedStoreTest, MemoryCountIsExactAfterEveryCommitWithOrWithoutItsOwnConnection) {
  struct Step {
    const char* what;
    std::function<void()> write;
    std::int64_t expected;
  };
  int next = 0;
  const std::vector<Step> steps = {
      {"nothing yet", [] {}, 0},
      {"the store's connection",
       [&] {
         ASSERT_TRUE(
             store_->with_connection([&](sql::Connection& c) { return test::exec_ok(c, insert_memory(++next)); }));
       },
       1},
      {"another connection", [&] { ASSERT_TRUE(test::exec_ok(*other, insert_memory(++next))); }, 2},
      {"two in one transaction elsewhere",
       [&] {
         ASSERT_TRUE(test::exec_ok(*other, "BEGIN"));
         ASSERT_TRUE(test::exec_ok(*other, insert_memory(++next)));
         ASSERT_TRUE(test::exec_ok(*other, insert_memory(++next)));
         ASSERT_TRUE(test::exec_ok(*other, "COMMIT"));
       },
       4},
      {"a delete elsewhere", [&] { ASSERT_TRUE(test::exec_ok(*other, "DELETE FROM tovrels WHERE id = 'm1'")); }, 3},
      {"a rolled-back insert",
       [&] {
         ASSERT_TRUE(test::exec_ok(*other, "BEGIN"));
         ASSERT_TRUE(test::exec_ok(*other, insert_memory(++next)));
         ASSERT_TRUE(test::exec_ok(*other, "ROLLBACK"));
       },
       3},
  };
  for (bool own_connection : {false, true}) {
    SCOPED_TRACE(own_connection ? "counting connection" : "under the store lock");
    ASSERT_TRUE(test::exec_ok(*other, "DELETE FROM tovrels"));
    next = 0;
    if (own_connection) {
      ASSERT_TRUE(state_.store->open_count_reader());
    }
    for (const Step& step : steps) {
      SCOPED_TRACE(step.what);
      ASSERT_NO_FATAL_FAILURE(step.write());
      EXPECT_EQ(count(), step.expected);
      EXPECT_EQ(count(), step.expected);  // the second read comes from the kept count
    }
  }
}

TEST_F(SharedStoreTest, MemoryCountDoesNotWaitForTheStoreLock) {
  ASSERT_TRUE(state_.store->open_count_reader());
  ASSERT_TRUE(test::exec_ok(*other, insert_memory(1)));
  SharedStore::Guard held = state_.store->lock_blocking();
  EXPECT_EQ(count(), 1);
}

// Bulk work (an import's groups) waits in the store lock's queue one at a time, and the holder can
// tell another request waiting from bulk work waiting: a request that comes behind two imports
// waits for the group of the first only, the second queueing behind it.
TEST_F(SharedStoreTest, BulkWorkQueuesForTheStoreOneAtATimeAndSeesOthersWaiting) {
  SharedStore& store = *state_.store;
  asio::io_context ioc;
  std::vector<std::string> served;
  const auto take = [&](std::string name, bool bulk) {
    asio::co_spawn(
        ioc,
        [&store, &served, name, bulk]() -> asio::awaitable<void> {
          if (bulk) {
            SharedStore::Guard guard = co_await store.lock_for_bulk();
            served.push_back(name);
          } else {
            SharedStore::Guard guard = co_await store.lock();
            served.push_back(name);
          }
        },
        asio::detached);
    ioc.restart();  // a poll that ran out of work leaves the context stopped
    ioc.poll();
  };
  std::optional<SharedStore::Guard> holder;
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        SharedStore::Guard guard = co_await store.lock();
        holder.emplace(std::move(guard));
      },
      asio::detached);
  ioc.poll();
  ASSERT_TRUE(holder.has_value());
  take("import 1", true);
  take("import 2", true);
  EXPECT_FALSE(store.others_waiting());
  take("capture", false);
  EXPECT_TRUE(store.others_waiting());
  holder.reset();
  ioc.restart();
  ioc.run();
  EXPECT_EQ(served, (std::vector<std::string>{"import 1", "capture", "import 2"}));
  EXPECT_FALSE(store.others_waiting());
}

TEST_F(SharedStoreTest, ConcurrentWritersAllBecomeDurable) {
  constexpr int kWriters = 32;
  asio::io_context ioc;
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
  for (int i = 0; i < kWriters; ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          {
            SharedStore::Guard guard = co_await state_.store->lock();
            ConnectionGuard conn = co_await guard->lock_async();
            auto unsynced = UnsyncedCommits::begin(*conn);
            EXPECT_TRUE(unsynced.has_value());
            EXPECT_TRUE(conn->exec(insert_memory(i)).has_value());
          }
          auto flushed = co_await state_.store->durable();
          (flushed ? ok : failed)++;
        },
        asio::detached);
  }
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) threads.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), kWriters);
  EXPECT_EQ(failed.load(), 0);
  // The connection is back to waiting for the disk at each commit.
  EXPECT_EQ(store_->with_connection([](sql::Connection& c) { return c.query_int64("PRAGMA synchronous"); }).value_or(-1), 2);
}

TEST_F(SharedStoreTest, AFailedFlushIsReportedToEveryWriterItCovered) {
  ASSERT_TRUE(store_->with_connection([](sql::Connection& c) { return test::exec_ok(c, insert_memory(1)); }));
  ASSERT_TRUE(run_awaitable(state_.store->durable()).has_value());
  // The vault's log is gone from under the open connections: a commit goes into the log they hold
  // open, which cannot be flushed. (With the database file gone too, the commit itself is refused.)
  std::filesystem::remove(dir_.path() / "tovrels.db-wal");
  ASSERT_TRUE(store_->with_connection([](sql::Connection& c) { return test::exec_ok(c, insert_memory(2)); }));
  auto flushed = run_awaitable(state_.store->durable());
  ASSERT_FALSE(flushed.has_value());
  EXPECT_NE(flushed.error().to_string().find("cannot flush"), std::string::npos) << flushed.error().to_string();
}

// Writes queued together run as one group; each write's finishing step runs after every write
// of the group, outside their savepoints. A failing finishing step fails the whole group and
// leaves nothing of it in the vault.
TEST_F(SharedStoreTest, FinishingStepsRunAfterTheGroupsWritesAndTheirFailureFailsTheGroup) {
  struct Case {
    const char* name;
    int failing_finish;  // index of the write whose finishing step fails; -1 for none
  };
  const Case cases[] = {{"every step succeeds", -1}, {"the second step fails", 1}};
  int base = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    constexpr int kWrites = 3;
    ASSERT_TRUE(store_->with_connection([](sql::Connection& conn) {
      return test::exec_ok(conn,
                           "CREATE TABLE IF NOT EXISTS finish_log (n INTEGER, memories INTEGER); "
                           "DELETE FROM finish_log");
    }));
    const std::int64_t before = count();
    asio::io_context ioc;
    std::vector<std::optional<StoreResult<void>>> results(kWrites);
    // The store lock is held while the writes queue, so the first one to lead takes them all.
    SharedStore::Guard held = state_.store->lock_blocking();
    for (int i = 0; i < kWrites; ++i) {
      SharedStore::BatchedWrite write;
      const int n = base + i;
      write.write = [n](sql::Connection& conn) { return conn.exec(insert_memory(n)); };
      write.finish = [n, i, &c](sql::Connection& conn) -> StoreResult<void> {
        if (i == c.failing_finish) return std::unexpected(StoreError::database("finishing step failed"));
        return conn.exec("INSERT INTO finish_log VALUES (" + std::to_string(n) +
                         ", (SELECT count(*) FROM tovrels))");
      };
      asio::co_spawn(ioc, state_.store->write_together(std::move(write)),
                     [&results, i](std::exception_ptr, StoreResult<void> r) { results[i] = std::move(r); });
    }
    ioc.poll();
    held.unlock();
    ioc.run();
    base += kWrites;

    auto rows = store_->with_connection([](sql::Connection& conn) {
      std::vector<std::pair<std::int64_t, std::int64_t>> out;
      auto st = conn.prepare("SELECT n, memories FROM finish_log ORDER BY rowid");
      while (st && st->step().value_or(false)) out.emplace_back(st->column_int64(0).value(), st->column_int64(1).value());
      return out;
    });
    for (int i = 0; i < kWrites; ++i) {
      ASSERT_TRUE(results[i].has_value());
      EXPECT_EQ(results[i]->has_value(), c.failing_finish < 0) << "write " << i;
    }
    if (c.failing_finish < 0) {
      EXPECT_EQ(count(), before + kWrites);
      ASSERT_EQ(rows.size(), static_cast<std::size_t>(kWrites));
      for (int i = 0; i < kWrites; ++i) {
        EXPECT_EQ(rows[i].first, base - kWrites + i);      // in the group's order
        EXPECT_EQ(rows[i].second, before + kWrites);       // after every write of the group
      }
    } else {
      EXPECT_EQ(count(), before);
      EXPECT_TRUE(rows.empty());
    }
  }
}

}  // namespace
}  // namespace tovrel
