#include "tovrel-format/tombstones.hpp"

#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/store_test_support.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/sync_store.hpp"

namespace tovrel {
namespace {

using test::StoreTest;
using Rows = std::vector<std::vector<std::string>>;

class Tombstones : public StoreTest {
 protected:
  // Two linked memories with embeddings, evidence and an annotation between them.
  void SetUp() override {
    StoreTest::SetUp();
    a_ = memory("alpha memory about the build cache");
    b_ = memory("beta memory about the release notes");
    put(a_, std::vector<double>{1.0, 0.0, 0.0});
    put(b_, std::vector<double>{0.0, 1.0, 0.0});
    ASSERT_TRUE(exec("INSERT OR REPLACE INTO tovrel_links (source_id, target_id, weight, link_type) VALUES ('" + a_.id +
                     "', '" + b_.id + "', 0.5, 'causal'), ('" + b_.id + "', '" + a_.id + "', 0.5, 'associative')"));
    ASSERT_TRUE(exec("INSERT INTO memory_evidence (memory_id, evidence_id) VALUES ('" + a_.id + "', '" + b_.id +
                     "'), ('" + b_.id + "', '" + a_.id + "')"));
    ASSERT_TRUE(exec("INSERT INTO annotations (id, memory_id, content, created_at) VALUES ('n1', '" + a_.id +
                     "', 'note', '2024-05-01T10:00:00+00:00')"));
  }

  // Rows anywhere that still name `id`.
  std::int64_t traces_of(const std::string& id) {
    const std::string q = "'" + id + "'";
    return scalar("SELECT (SELECT count(*) FROM tovrels WHERE id = " + q + ") + (SELECT count(*) FROM tovrels_fts WHERE id = " +
                  q + ") + (SELECT count(*) FROM tovrel_links WHERE source_id = " + q + " OR target_id = " + q +
                  ") + (SELECT count(*) FROM tovrel_embeddings WHERE tovrel_id = " + q +
                  ") + (SELECT count(*) FROM memory_evidence WHERE memory_id = " + q + " OR evidence_id = " + q +
                  ") + (SELECT count(*) FROM annotations WHERE memory_id = " + q + ")");
  }

  Rows tombstones() { return rows("SELECT id, deleted_at FROM tombstones ORDER BY id"); }

  Tovrel a_, b_;
};

TEST_F(Tombstones, DeleteWithTombstoneRemovesEverythingAndDatesTheTombstone) {
  ASSERT_GT(traces_of(a_.id), 5);
  set_now(test::test_epoch() + std::chrono::hours{5});
  auto deleted = delete_tovrel(store(), a_.id, true);
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(traces_of(a_.id), 0);
  EXPECT_EQ(tombstones(), (Rows{{a_.id, "2024-05-01T15:00:00.001+00:00"}}));
  // The other memory keeps its own rows.
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels_fts WHERE id = '" + b_.id + "'"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrel_embeddings WHERE tovrel_id = '" + b_.id + "'"), 1);
}

TEST_F(Tombstones, DeleteWithoutTombstoneLeavesTheTableAlone) {
  ASSERT_TRUE(exec("INSERT INTO tombstones (id, deleted_at) VALUES ('older', '2024-01-01T00:00:00+00:00')"));
  ASSERT_TRUE(delete_tovrel(store(), a_.id, false).has_value());
  EXPECT_EQ(traces_of(a_.id), 0);
  EXPECT_EQ(tombstones(), (Rows{{"older", "2024-01-01T00:00:00+00:00"}}));
}

TEST_F(Tombstones, UnknownIdIsNotFoundAndChangesNothing) {
  for (bool flag : {true, false}) {
    auto deleted = delete_tovrel(store(), "tvl_missing", flag);
    ASSERT_FALSE(deleted.has_value());
    EXPECT_EQ(deleted.error().kind(), StoreError::Kind::NotFound);
    EXPECT_EQ(deleted.error().to_string(), "Not found: tvl_missing");
  }
  EXPECT_TRUE(tombstones().empty());
}

// A memory deleted, brought back (an import or a sync pull before the tombstone was pushed) and
// deleted again: the second deletion must not fail on the tombstone's primary key.
TEST_F(Tombstones, DeletingAgainAfterTheMemoryCameBackUpdatesTheTombstone) {
  set_now(test::test_epoch() + std::chrono::hours{1});
  ASSERT_TRUE(delete_tovrel(store(), a_.id, true).has_value());
  put(a_);
  set_now(test::test_epoch() + std::chrono::hours{2});
  auto again = delete_tovrel(store(), a_.id, true);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels WHERE id = '" + a_.id + "'"), 0);
  EXPECT_EQ(tombstones(), (Rows{{a_.id, "2024-05-01T12:00:00.001+00:00"}}));

  // A tombstone dated later than this deletion (another device's clock) keeps its date.
  ASSERT_TRUE(exec("UPDATE tombstones SET deleted_at = '2030-01-01T00:00:00+00:00'"));
  put(a_);
  ASSERT_TRUE(delete_tovrel(store(), a_.id, true).has_value());
  EXPECT_EQ(tombstones(), (Rows{{a_.id, "2030-01-01T00:00:00+00:00"}}));
}

TEST_F(Tombstones, AFailedTombstoneWriteKeepsTheMemory) {
  ASSERT_TRUE(exec(
      "CREATE TEMP TRIGGER refuse_tombstones BEFORE INSERT ON tombstones BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  const auto before = traces_of(a_.id);
  auto deleted = delete_tovrel(store(), a_.id, true);
  ASSERT_FALSE(deleted.has_value());
  EXPECT_EQ(deleted.error().kind(), StoreError::Kind::Database);
  EXPECT_NE(deleted.error().to_string().find("refused"), std::string::npos);
  EXPECT_EQ(traces_of(a_.id), before);
  EXPECT_TRUE(tombstones().empty());
}

TEST_F(Tombstones, DeleteKeepsTheEmbeddingIndexInStep) {
  store().with_connection([](sql::Connection& c) { ASSERT_TRUE(warm_embedding_index(c).has_value()); });
  ASSERT_TRUE(store().with_connection([&](sql::Connection& c) { return embedding_index(c).contains(a_.id); }));
  ASSERT_TRUE(delete_tovrel(store(), a_.id, true).has_value());
  EXPECT_FALSE(store().with_connection([&](sql::Connection& c) { return embedding_index(c).contains(a_.id); }));
  auto hits = vector_search(store(), {1.0, 0.0, 0.0}, 10);
  ASSERT_TRUE(hits.has_value());
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].first.id, b_.id);
}

TEST_F(Tombstones, ListTombstonesSkipsRowsThatAreNotText) {
  ASSERT_TRUE(
      exec("INSERT INTO tombstones (id, deleted_at) VALUES ('x', '2024-05-01T10:00:00+00:00'), "
           "(X'0102', '2024-05-01T10:00:00+00:00'), ('y', X'03')"));
  auto listed = list_tombstones(store());
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_EQ(*listed, (std::vector<Tombstone>{{"x", "2024-05-01T10:00:00+00:00"}}));
}

TEST_F(Tombstones, MarkSyncedTakesAMemoryOffTheUnsyncedListUntilItChanges) {
  auto unsynced_ids = [&] { return test::ids_of(list_unsynced(store(), 100).value()); };
  ASSERT_EQ(unsynced_ids().size(), 2u);
  const std::string stamp = text("SELECT modified_at FROM tovrels WHERE id = '" + a_.id + "'");
  const std::vector<std::pair<std::string, std::string>> marks = {{a_.id, stamp}, {"tvl_nobody", stamp}};
  ASSERT_TRUE(mark_synced(store(), marks).has_value());
  EXPECT_EQ(unsynced_ids(), std::vector<std::string>{b_.id});
  EXPECT_EQ(text("SELECT synced_at FROM tovrels WHERE id = '" + a_.id + "'"), stamp);

  Tovrel edited = a_;
  edited.modified_at = now() + std::chrono::hours{1};
  put(edited);
  EXPECT_EQ(unsynced_ids().size(), 2u);
}

// A push lists what waits, then reads it a bounded step at a time: a memory stamped in between
// (a pull wrote another device's copy) is passed over, not pushed back as a change made here; a
// step holds at least one memory and stops once the bound is crossed.
TEST_F(Tombstones, APushStepReadsWhatStillWaitsWithinItsBytes) {
  auto ids = store().with_connection([](sql::Connection& c) { return list_unsynced_ids(c, 100); });
  ASSERT_TRUE(ids.has_value());
  ASSERT_EQ(ids->size(), 2u);
  auto step = [&](std::size_t max_bytes) {
    return store().with_connection([&](sql::Connection& c) { return read_unsynced_page(c, *ids, max_bytes); }).value();
  };
  const UnsyncedPage first = step(1);
  EXPECT_EQ(first.taken, 1u);
  ASSERT_EQ(first.memories.size(), 1u);
  EXPECT_EQ(first.memories[0].memory.id, (*ids)[0]);

  const std::string stamp = text("SELECT modified_at FROM tovrels WHERE id = '" + (*ids)[0] + "'");
  ASSERT_TRUE(mark_synced(store(), std::vector<std::pair<std::string, std::string>>{{(*ids)[0], stamp}}));
  const UnsyncedPage after = step(1);
  EXPECT_EQ(after.taken, 2u);
  ASSERT_EQ(after.memories.size(), 1u);
  const UnsyncedMemory& waiting = after.memories[0];
  EXPECT_EQ(waiting.memory.id, (*ids)[1]);
  EXPECT_FALSE(waiting.memory.links.empty());
  ASSERT_TRUE(waiting.embedding.has_value());
  EXPECT_EQ(waiting.embedding->values.size(), 3u);
}

// What waits for a push, as the push and the sync status see it: exactly the memories whose mark
// is missing or older than their last change, the oldest change first, through saves, copies
// pulled from another device (stamped as they are written), marks (one older than an edit made
// since leaves the memory waiting) and a reset of the marks. The listing and the count read none
// of the memories' rows: three of the memories are large, and the two together must read from the
// vault file fewer pages than a look at one large memory's change time in its row, whatever waits.
class UnsyncedListing : public test::StoreTest {};

TEST_F(UnsyncedListing, ListsAndCountsWhatChangedHereWithoutReadingTheMemories) {
  constexpr std::size_t kBigBytes = 256 * 1024;
  std::map<std::string, Tovrel> named;
  std::map<std::string, std::string> name_of;
  const auto changed_at = [](int minute) { return test::test_epoch() + std::chrono::minutes{minute}; };
  // A memory of about `bytes` of words (none repeated often enough to read as noise) changed last
  // at `minute`.
  const auto make = [&](const std::string& name, std::size_t bytes, int minute) {
    std::string content = name + " notes";
    for (std::size_t i = 0; content.size() < bytes; ++i) content += " w" + std::to_string(i * 7919 % 100003);
    Tovrel made = memory(std::move(content));
    made.modified_at = changed_at(minute);
    named[name] = made;
    name_of[made.id] = name;
    return made;
  };
  const auto edit = [&](const std::string& name, int minute) {
    Tovrel& memory = named.at(name);
    memory.modified_at = changed_at(minute);
    put(memory);
  };
  const auto pull = [&](const Tovrel& memory) {
    auto applied = store().with_connection([&](sql::Connection& c) {
      return write_pulled_tovrel(c, memory, std::nullopt, std::nullopt);
    });
    ASSERT_TRUE(applied.has_value()) << applied.error().to_string();
    ASSERT_TRUE(applied->stored());
  };
  const auto mark = [&](const std::string& name, int minute) {
    const std::vector<std::pair<std::string, std::string>> marks = {
        {named.at(name).id, format_store_time(changed_at(minute))}};
    ASSERT_TRUE(mark_synced(store(), marks).has_value());
  };

  struct Step {
    std::string what;
    std::function<void()> act;
    std::vector<std::string> waiting;
  };
  const std::vector<Step> steps = {
      {"saves",
       [&] {
         put(make("big1", kBigBytes, 10));
         put(make("big2", kBigBytes, 20));
         put(make("small", 100, 5));
       },
       {"big1", "big2", "small"}},
      {"the pushed stamps",
       [&] {
         mark("big1", 10);
         mark("big2", 20);
         mark("small", 5);
       },
       {}},
      {"an edit here", [&] { edit("big2", 30); }, {"big2"}},
      {"a memory pulled from another device", [&] { pull(make("big3", kBigBytes, 15)); }, {"big2"}},
      {"a pulled copy with a newer change",
       [&] {
         named.at("big1").modified_at = changed_at(40);
         pull(named.at("big1"));
       },
       {"big2"}},
      {"a stamp older than the edit since", [&] { mark("big2", 20); }, {"big2"}},
      {"an edit of an older memory", [&] { edit("small", 25); }, {"big2", "small"}},
      {"the stamp of the last change", [&] { mark("big2", 30); }, {"small"}},
      {"a reset of the marks",
       [&] {
         ASSERT_TRUE(store().with_connection([](sql::Connection& c) { return reset_sync_marks(c); }));
       },
       {"small", "big3", "big2", "big1"}},
  };

  // The pages `read` takes from the vault file, not from what came before left in the page cache.
  const auto pages_read = [](sql::Connection& c, const std::function<void()>& read) {
    sqlite3_db_release_memory(c.handle());
    int pages = 0, highest = 0;
    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_MISS, &pages, &highest, 1);
    read();
    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_MISS, &pages, &highest, 0);
    return pages;
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    ASSERT_NO_FATAL_FAILURE(step.act());
    std::vector<std::string> listed, first_two, whole;
    std::uint64_t counted = 0, counted_to_two = 0;
    int pages = 0, one_change = 0;
    store().with_connection([&](sql::Connection& c) {
      StoreResult<std::vector<std::string>> ids, two;
      StoreResult<std::uint64_t> count, count_to_two;
      pages = pages_read(c, [&] {
        ids = list_unsynced_ids(c, 100);
        two = list_unsynced_ids(c, 2);
        count = count_unsynced(c, 100);
        count_to_two = count_unsynced(c, 2);
      });
      // What a look at one large memory's change time in its row reads: it comes after the content.
      one_change = pages_read(c, [&] {
        test::query_rows(c, "SELECT modified_at FROM tovrels WHERE id = '" + named.at("big1").id + "'");
      });
      ASSERT_TRUE(ids && two && count && count_to_two);
      for (const auto& id : *ids) listed.push_back(name_of[id]);
      for (const auto& id : *two) first_two.push_back(name_of[id]);
      counted = *count;
      counted_to_two = *count_to_two;
      auto memories = list_unsynced(c, 100);
      ASSERT_TRUE(memories.has_value()) << memories.error().to_string();
      for (const auto& memory : *memories) whole.push_back(name_of[memory.id]);
    });
    EXPECT_EQ(listed, step.waiting);
    EXPECT_EQ(whole, step.waiting);
    EXPECT_EQ(first_two, std::vector<std::string>(step.waiting.begin(),
                                                  step.waiting.begin() + std::min<std::size_t>(2, step.waiting.size())));
    EXPECT_EQ(counted, step.waiting.size());
    EXPECT_EQ(counted_to_two, std::min<std::size_t>(2, step.waiting.size()));
    EXPECT_LT(pages, one_change) << "pages read to list and count";
  }
}

// A deletion the relay lacks goes again as the version the vault holds, with when it was made, until
// the relay takes it or a later version of the memory is recorded; a memory deleted here again goes
// by its tombstone. A vault whose versions an earlier version recorded (without those columns)
// gains them at its open and keeps every version.
TEST_F(Tombstones, ADeletionTheRelayLacksGoesAgainAsTheVersionItIs) {
  ASSERT_TRUE(exec("DROP TABLE known_versions; CREATE TABLE known_versions (id TEXT PRIMARY KEY, clock INTEGER NOT NULL, "
                   "device TEXT NOT NULL, deleted INTEGER NOT NULL) WITHOUT ROWID; INSERT INTO known_versions VALUES "
                   "('tvl_old', 7, 'dev-b', 1), ('tvl_kept', 3, 'dev-a', 0)"));
  store_.reset();
  auto reopened = open_with_passphrase(dir_.path(), std::nullopt);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().to_string();
  store_.emplace(std::move(*reopened));

  const auto listed = [&] {
    return store().with_connection([](sql::Connection& c) { return list_deletions_for_relay(c, std::nullopt, 10); });
  };
  const auto run = [&](const auto& step) { ASSERT_TRUE(store().with_connection(step)); };
  const KnownVersion made{"tvl_new", 9, "dev-a", true, "2026-12-17T09:00:00.500+00:00"};
  run([&](sql::Connection& c) { return record_known_versions(c, std::span<const KnownVersion>(&made, 1)); });
  const std::vector<std::string> lacking = {"tvl_old", "tvl_new", "tvl_kept"};
  run([&](sql::Connection& c) { return mark_deletions_for_relay(c, lacking); });

  auto first = listed();
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  const std::vector<KnownVersion> expected = {made, KnownVersion{"tvl_old", 7, "dev-b", true, std::nullopt}};
  EXPECT_EQ(*first, expected) << "deletions only, as they are, by id";
  EXPECT_EQ(scalar("SELECT count(*) FROM known_versions"), 3);
  EXPECT_EQ(*store().with_connection([](sql::Connection& c) { return count_tombstones(c); }), 2u);

  // Deleted here again: its tombstone goes, not the version held.
  run([](sql::Connection& c) {
    return add_missing_tombstones(c, std::vector<Tombstone>{{"tvl_old", "2026-12-17T10:00:00+00:00"}});
  });
  EXPECT_EQ(listed()->size(), 1u);
  ASSERT_TRUE(exec("DELETE FROM tombstones"));
  // The relay took tvl_new as sent; a later version of tvl_old came meanwhile.
  const PushedDeletion taken{"tvl_new", 9, "dev-a", made.deleted_at, true};
  run([&](sql::Connection& c) { return mark_deletions_pushed(c, std::span<const PushedDeletion>(&taken, 1)); });
  const KnownVersion later{"tvl_old", 8, "dev-c", false, std::nullopt};
  run([&](sql::Connection& c) { return record_known_versions(c, std::span<const KnownVersion>(&later, 1)); });
  EXPECT_TRUE(listed()->empty());
  EXPECT_EQ(*store().with_connection([](sql::Connection& c) { return count_tombstones(c); }), 0u);
  EXPECT_EQ(text("SELECT deleted_at FROM known_versions WHERE id = 'tvl_new'"), "2026-12-17T09:00:00.500+00:00");
}

TEST_F(Tombstones, MarkSyncedIsAllOrNothing) {
  ASSERT_TRUE(exec("CREATE TEMP TRIGGER refuse_mark BEFORE UPDATE OF synced_at ON tovrels WHEN NEW.id = '" + b_.id +
                   "' BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  const std::vector<std::pair<std::string, std::string>> marks = {{a_.id, "s1"}, {b_.id, "s2"}};
  auto marked = mark_synced(store(), marks);
  ASSERT_FALSE(marked.has_value());
  EXPECT_EQ(marked.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels WHERE synced_at IS NOT NULL"), 0);
  // An empty list commits its empty transaction.
  EXPECT_TRUE(mark_synced(store(), std::vector<std::pair<std::string, std::string>>{}).has_value());
}

TEST_F(Tombstones, AccessEventsShareOneTimeAndKeepListOrder) {
  set_now(test::test_epoch() + std::chrono::minutes{30});
  const std::vector<AccessEvent> events = {
      {"m3", "claude-code", AccessOp::SearchHit, std::nullopt},
      {"m1", "http", AccessOp::Export, std::nullopt},
      {a_.id, "cursor", AccessOp::Get, std::string("abc123")},
  };
  ASSERT_TRUE(record_access_events(store(), events).has_value());
  EXPECT_EQ(rows("SELECT memory_id, op, client, content_hash, at FROM access_events ORDER BY id"),
            (Rows{{"m3", "search_hit", "claude-code", "NULL", "2024-05-01T10:30:00.001+00:00"},
                  {"m1", "export", "http", "NULL", "2024-05-01T10:30:00.001+00:00"},
                  {a_.id, "get", "cursor", "abc123", "2024-05-01T10:30:00.001+00:00"}}));

  // The ledger keeps its rows when the memory goes.
  ASSERT_TRUE(delete_tovrel(store(), a_.id, true).has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM access_events"), 3);
}

TEST_F(Tombstones, AccessEventsFailingHalfwayWriteNoRow) {
  ASSERT_TRUE(
      exec("CREATE TEMP TRIGGER refuse_ledger BEFORE INSERT ON access_events WHEN NEW.memory_id = 'bad' "
           "BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  const std::vector<AccessEvent> events = {{"good", "http", AccessOp::Export, std::nullopt},
                                           {"bad", "http", AccessOp::Export, std::nullopt}};
  auto recorded = record_access_events(store(), events);
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM access_events"), 0);
}

TEST_F(Tombstones, AnEmptyLedgerCallDoesNotWaitForTheLock) {
  ConnectionGuard held = store().lock_blocking();
  auto call = std::async(std::launch::async, [&] { return record_access_events(store(), {}); });
  const bool finished = call.wait_for(std::chrono::seconds{10}) == std::future_status::ready;
  held.unlock();  // lets a waiting call finish either way
  EXPECT_TRUE(finished);
  EXPECT_TRUE(call.get().has_value());
  EXPECT_EQ(scalar("SELECT count(*) FROM access_events"), 0);
}

}  // namespace
}  // namespace tovrel
