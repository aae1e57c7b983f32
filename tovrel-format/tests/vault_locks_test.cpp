// The record locks SQLite holds on an open vault stay whole whatever else this process does with
// the vault. They belong to the process, and closing any descriptor of a file ends all of them on
// that file: another process would then take the WAL index for unused and rebuild it, or take the
// database for unused and delete its log, under connections that still use them.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/file_locks.hpp"
#include "support/vault_test_support.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/store_count.hpp"
#include "tovrel-format/store_sync.hpp"

namespace tovrel {
namespace {

using test::database_user;
using test::index_user;

constexpr const char* kInsert =
    "INSERT INTO tovrels (id, layer, content, context, created_at) VALUES ('m1', 'episodic', 'a note', '{}', "
    "'2026-01-01T00:00:00Z')";

TEST(VaultLocks, WorkBesideAnOpenConnectionLeavesItsLocksWhole) {
  // Each step returns what it must keep open while the locks are looked at.
  struct Step {
    const char* what;
    std::function<std::shared_ptr<void>(TovrelStore&, const std::filesystem::path& dir)> run;
  };
  const std::vector<Step> steps = {
      {"a count on a connection of its own maps the WAL index",
       [](TovrelStore& store, const std::filesystem::path&) -> std::shared_ptr<void> {
         auto reader = store.open_reader_connection();
         EXPECT_TRUE(reader.has_value());
         if (!reader) return nullptr;
         auto counter = std::make_shared<MemoryCounter>(std::move(*reader));
         EXPECT_EQ(counter->count().value_or(-1), 1);
         return counter;
       }},
      {"the vault is opened again",
       [](TovrelStore&, const std::filesystem::path& dir) -> std::shared_ptr<void> {
         auto again = open_with_passphrase(dir, std::nullopt);
         EXPECT_TRUE(again.has_value()) << again.error().to_string();
         return again ? std::make_shared<TovrelStore>(std::move(*again)) : nullptr;
       }},
      {"the commits so far are flushed",
       [](TovrelStore&, const std::filesystem::path& dir) -> std::shared_ptr<void> {
         VaultLogFlusher flusher(dir, true);
         EXPECT_TRUE(flusher.flush().has_value());
         return nullptr;
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    test::TempDir dir;
    ::chmod(dir.path().c_str(), 0700);  // private, as the tool makes vault directories
    auto store = open_with_passphrase(dir.path(), std::nullopt);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    ASSERT_TRUE(store->with_connection([](sql::Connection& c) { return test::exec_ok(c, kInsert); }));
    const std::filesystem::path db = dir / kVaultDatabaseFileName;
    ASSERT_EQ(index_user(db), ::getpid());
    ASSERT_EQ(database_user(db), ::getpid());

    const std::shared_ptr<void> kept = step.run(*store, dir.path());
    EXPECT_EQ(index_user(db), ::getpid());
    EXPECT_EQ(database_user(db), ::getpid());
  }
}

// Outside WAL mode SQLite syncs every commit itself; a flush there must not touch the database,
// whose locks belong to transactions that may be running on other connections meanwhile.
TEST(VaultLocks, AFlushOfAVaultWithoutALogLeavesTheDatabaseLocksWhole) {
  test::TempDir dir;
  auto conn = sql::Connection::open(dir / kVaultDatabaseFileName);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(test::exec_ok(*conn, "PRAGMA journal_mode=DELETE"));
  ASSERT_TRUE(test::exec_ok(*conn, "CREATE TABLE notes (body TEXT); INSERT INTO notes VALUES ('a note')"));
  EXPECT_EQ(runs_with_log(*conn).value_or(true), false);
  // A read under way holds the database's shared lock.
  ASSERT_TRUE(test::exec_ok(*conn, "BEGIN"));
  ASSERT_EQ(test::query_int(*conn, "SELECT count(*) FROM notes"), 1);
  const std::filesystem::path db = dir / kVaultDatabaseFileName;
  ASSERT_EQ(database_user(db), ::getpid());

  VaultLogFlusher flusher(dir.path(), false);
  EXPECT_TRUE(flusher.flush().has_value());
  EXPECT_EQ(database_user(db), ::getpid());
  ASSERT_TRUE(test::exec_ok(*conn, "COMMIT"));
}

}  // namespace
}  // namespace tovrel
