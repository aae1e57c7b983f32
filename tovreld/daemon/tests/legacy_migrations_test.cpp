// Moving tombstones.jsonl into the vault and checkpoint memories into the boundary sidecar.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "cli/hooks.hpp"
#include "support/http_drive.hpp"
#include "support/temp_env.hpp"
#include "daemon/legacy_migrations.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/vault_keys.hpp"

namespace {

using namespace tovrel;
using tovrel::testing::LogCapture;
using tovrel::testing::read_text;
using tovrel::testing::TempDir;
using tovrel::testing::write_text;

// One line stands for each way a line can be unusable or partial: a CRLF ending, a blank line,
// text that is not JSON, a JSON array, a numeric id, a missing time and a time that is not text.
// The last line has no newline and must still be read.
TEST(ParseLegacyTombstones, KeepsLinesWithATextId) {
  const std::string text =
      "{\"id\":\"a\",\"deleted_at\":\"2024-01-01T00:00:00Z\"}\r\n"
      "\n"
      "not json\n"
      "[\"id\"]\n"
      "{\"id\":7}\n"
      "{\"id\":\"b\"}\n"
      "{\"id\":\"c\",\"deleted_at\":5,\"other\":1}";
  // Only the id decides whether a line is kept. "b" has no deleted_at and "c" has the number 5
  // there, and both come out with an empty time instead of being dropped. The order is that of the
  // file.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a", "2024-01-01T00:00:00Z"}, {"b", ""}, {"c", ""}};
  EXPECT_EQ(parse_legacy_tombstones(text), expected);
  EXPECT_TRUE(parse_legacy_tombstones("\n\n{broken\n").empty());
}

// The machine identity is a fixture member, so it is in place before a test body opens its store
// and lasts until that store is gone.
class TombstoneImport : public ::testing::Test {
 protected:
  ScopedMachineGuid machine{"legacy-migration-test-machine"};
  TempDir dir;

  TovrelStore open() {
    auto store = open_with_passphrase(dir.path(), std::nullopt);
    // error() may be read only when there is no value, so the message is picked by the same test.
    EXPECT_TRUE(store.has_value()) << (store ? "" : store.error().to_string());
    return std::move(*store);
  }
  std::vector<std::pair<std::string, std::string>> rows(const TovrelStore& store) {
    return store.with_connection([](sql::Connection& conn) {
      std::vector<std::pair<std::string, std::string>> out;
      // Sorted by id, so the expected lists do not depend on the order of insertion.
      auto stmt = conn.prepare("SELECT id, deleted_at FROM tombstones ORDER BY id");
      while (stmt && *stmt->step()) out.emplace_back(*stmt->column_text(0), *stmt->column_text(1));
      return out;
    });
  }
};

TEST_F(TombstoneImport, InsertsNewIdsKeepsExistingRowsAndDeletesTheFile) {
  TovrelStore store = open();
  // The seeded time differs from the one the file gives for the same id, so the row shows
  // afterwards which of the two won.
  store.with_connection([](sql::Connection& conn) {
    return conn.exec("INSERT INTO tombstones (id, deleted_at) VALUES ('a', 'kept')");
  });
  write_text(dir / "tombstones.jsonl", "{\"id\":\"a\",\"deleted_at\":\"new\"}\n{\"id\":\"b\"}\n");
  LogCapture logs;
  tovrel::testing::run_awaitable(import_legacy_tombstones(dir.path(), store));
  // "a" keeps its stored time over the file's "new"; "b", which has no time in the file, is stored
  // with an empty string.
  EXPECT_EQ(rows(store), (std::vector<std::pair<std::string, std::string>>{{"a", "kept"}, {"b", ""}}));
  EXPECT_FALSE(std::filesystem::exists(dir / "tombstones.jsonl"));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(TombstoneImport, NoFileOrNothingUsableIsQuiet) {
  TovrelStore store = open();
  LogCapture logs;
  tovrel::testing::run_awaitable(import_legacy_tombstones(dir.path(), store));
  write_text(dir / "tombstones.jsonl", "\n\nnot json\n");
  tovrel::testing::run_awaitable(import_legacy_tombstones(dir.path(), store));
  EXPECT_TRUE(rows(store).empty());
  // A file without one usable line is deleted as well, since another start could import nothing
  // more from it.
  EXPECT_FALSE(std::filesystem::exists(dir / "tombstones.jsonl"));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(TombstoneImport, AFailedInsertKeepsTheFileForTheNextStart) {
  TovrelStore store = open();
  // Without the table the insert fails although the line itself is valid, which tells this case
  // apart from an unusable file.
  store.with_connection([](sql::Connection& conn) { return conn.exec("DROP TABLE tombstones"); });
  write_text(dir / "tombstones.jsonl", "{\"id\":\"a\"}\n");
  LogCapture logs;
  tovrel::testing::run_awaitable(import_legacy_tombstones(dir.path(), store));
  // Until the rows are stored the file is the only record of these deletions, so it may go only
  // after a successful insert.
  EXPECT_TRUE(std::filesystem::exists(dir / "tombstones.jsonl"));
  EXPECT_EQ(logs.matching("WARN tovreld: Legacy tombstone import failed (continuing) error=").size(), 1u);
}

// The creation time is in seconds since the epoch. It sets the order in which the migration moves
// memories, and it is the boundary's time when the content gives none.
Tovrel checkpoint(std::string id, std::string content, std::int64_t created_secs,
                  std::vector<std::string> tags = {"checkpoint"}) {
  Tovrel m;
  m.id = std::move(id);
  m.content = std::move(content);
  m.tags = std::move(tags);
  m.created_at = UtcTime(std::chrono::seconds(created_secs));
  return m;
}

TEST(CheckpointBoundary, UsualFormAndFallback) {
  // Created at 0, so the expected time can only have come from the content, which is taken over as
  // written, with its "Z".
  const auto usual =
      checkpoint_boundary(checkpoint("m", "Session checkpoint: /work/x \u2014 compacted at 2024-05-01T10:00:00Z", 0));
  EXPECT_EQ(usual, (SessionBoundary{"2024-05-01T10:00:00Z", "/work/x", std::nullopt, std::nullopt}));
  // With no path and time to split out, the directory becomes "unknown" and the time is the
  // memory's own: 1714557600 is 2024-05-01 10:00 UTC, written with "+00:00".
  const auto odd = checkpoint_boundary(checkpoint("m", "Session checkpoint:word", 1714557600));
  EXPECT_EQ(odd, (SessionBoundary{"2024-05-01T10:00:00+00:00", "unknown", std::nullopt, std::nullopt}));
  // Both the exact-case prefix and the "checkpoint" tag are required; each of these two memories
  // lacks one of them.
  EXPECT_FALSE(is_legacy_checkpoint(checkpoint("m", "session checkpoint: lower", 0)));
  EXPECT_FALSE(is_legacy_checkpoint(checkpoint("m", "Session checkpoint: untagged", 0, {"other"})));
}

TEST(CheckpointMigration, MovesOldestFirstSkipsKnownTsAndDeletes) {
  TempDir dir;
  ASSERT_TRUE(append_session_boundary(dir.path(), SessionBoundary{"T-known", "/k", std::nullopt, std::nullopt}));
  // Listed newest first, as the store lists them.
  std::vector<Tovrel> listed = {
      checkpoint("n3", "Session checkpoint: /c \u2014 compacted at T-same", 30),
      checkpoint("other", "Session checkpoint: /x \u2014 compacted at T-x", 25, {"misc"}),
      checkpoint("n2", "Session checkpoint: /b \u2014 compacted at T-same", 20),
      checkpoint("n1", "Session checkpoint: /a \u2014 compacted at T-known", 10),
  };
  std::vector<std::string> deleted;
  // Listing and deletion are passed in as callbacks, so the test needs no store and can record the
  // order of the deletions.
  auto result = run_checkpoint_migration(
      dir.path(), [&] { return StoreResult<std::vector<Tovrel>>(listed); },
      [&](const std::string& id) {
        deleted.push_back(id);
        return StoreResult<void>();
      });
  // n1 counts as migrated although its time was already in the file: nothing is appended for it,
  // but its memory is still deleted. "other" has the prefix but not the tag, so it is left alone.
  EXPECT_EQ(result.migrated, 3u);
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(deleted, (std::vector<std::string>{"n1", "n2", "n3"}));
  const auto boundaries = read_session_boundaries(dir.path());
  ASSERT_EQ(boundaries.size(), 3u);  // T-known was already there; both T-same are appended
  EXPECT_EQ(boundaries[1].cwd, "/b");
  EXPECT_EQ(boundaries[2].cwd, "/c");
}

TEST(CheckpointMigration, StopsAtTheFirstFailedDeletion) {
  TempDir dir;
  std::vector<Tovrel> listed = {checkpoint("b", "Session checkpoint: /b \u2014 compacted at T2", 2),
                                checkpoint("a", "Session checkpoint: /a \u2014 compacted at T1", 1)};
  int calls = 0;
  auto result = run_checkpoint_migration(
      dir.path(), [&] { return StoreResult<std::vector<Tovrel>>(listed); },
      [&](const std::string&) -> StoreResult<void> {
        ++calls;
        return std::unexpected(StoreError::database("disk I/O error"));
      });
  // The oldest, "a", is tried first and its failure ends the run, so "b" is never reached. The
  // count covers only memories whose deletion succeeded, hence 0.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result.migrated, 0u);
  EXPECT_EQ(result.error, "Database error: disk I/O error");
}

// A start-up that moves old checkpoints while the compaction hook fires: the hook trims the full
// file by rewriting it, and a boundary the migration appended in the meantime must not go with
// the old file, since its memory is deleted right after.
TEST(CheckpointMigration, KeepsWhatItMovesWhileTheHookTrimsTheFile) {
  TempDir dir;
  const auto vault = dir.path();
  std::filesystem::permissions(vault, std::filesystem::perms::owner_all);
  write_text(vault / "tovrels.db", "");
  std::filesystem::permissions(vault / "tovrels.db",
                               std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // The file starts with its full 500 records, so whatever the hook adds forces a trim from its
  // first run on. At most 200 moved and 100 hook records follow; these 300 fit, so only "/old"
  // records need to be dropped.
  std::string full;
  for (int i = 0; i < 500; ++i) {
    full += serialize_session_boundary(SessionBoundary{"T-old", fmt::format("/old/{}", i), std::nullopt, std::nullopt});
    full += '\n';
  }
  write_text(vault / "session_boundaries.jsonl", full);

  constexpr int kMoved = 200;
  std::vector<Tovrel> listed;
  for (int i = kMoved - 1; i >= 0; --i) {
    listed.push_back(
        checkpoint(fmt::format("m{}", i), fmt::format("Session checkpoint: /moved/{} \u2014 compacted at T{}", i, i), i));
  }

  // The hook runs first and keeps running until the migration is over (at most 100 times, so
  // that all it records stays within the file's 500 records).
  constexpr int kHookRuns = 100;
  std::atomic<int> hooks{0};
  std::atomic<bool> migrated{false};
  // Filled by the hook thread without a lock, so it may be read only after the join.
  std::vector<std::string> hook_errors;
  std::thread hook([&] {
    // The first run does not depend on the flag; later ones stop once the migration is over or the
    // cap is reached.
    while (hooks < kHookRuns && (hooks == 0 || !migrated)) {
      auto recorded = record_checkpoint(vault, {{"cwd", "/hook"}, {"session_id", fmt::format("hook-{}", hooks.load())}});
      if (!recorded) hook_errors.push_back(recorded.error());
      ++hooks;
    }
  });
  while (hooks == 0) std::this_thread::yield();
  int removed = 0;
  const auto result = run_checkpoint_migration(
      vault, [&] { return StoreResult<std::vector<Tovrel>>(listed); },
      [&](const std::string&) {
        // Every tenth memory waits for another hook run, so that the two go on side by side
        // however the threads are scheduled.
        if (++removed % 10 == 0) {
          // 200 deletions make 20 such waits. The hook thread ends at kHookRuns, so without the
          // second condition a wait begun after its last run would never finish.
          const int seen = hooks;
          while (hooks == seen && hooks < kHookRuns) std::this_thread::yield();
        }
        return StoreResult<void>();
      });
  // Set before the join; otherwise the hook would go on to its full 100 runs.
  migrated = true;
  hook.join();
  EXPECT_EQ(hook_errors, std::vector<std::string>{});
  EXPECT_EQ(result.error, std::nullopt);
  EXPECT_EQ(result.migrated, static_cast<std::size_t>(kMoved));

  // Starts with everything that must have survived and strikes out what the file holds. Moved
  // records are known by their directory; hook records share "/hook", so they are known by session
  // id, numbered from 0 up to the runs made. Erasing an "/old" path changes nothing.
  std::set<std::string> missing;
  for (int i = 0; i < kMoved; ++i) missing.insert(fmt::format("/moved/{}", i));
  for (int i = 0; i < hooks; ++i) missing.insert(fmt::format("hook-{}", i));
  for (const auto& b : read_session_boundaries(vault)) {
    missing.erase(b.cwd);
    if (b.session_id) missing.erase(*b.session_id);
  }
  // Comparing whole sets makes a failure print which records were lost.
  EXPECT_EQ(missing, std::set<std::string>{}) << hooks << " hook runs";
}

}  // namespace
