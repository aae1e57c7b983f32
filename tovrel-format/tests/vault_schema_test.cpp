#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tovrel-core/time.hpp"
#include "tovrel-format/noise.hpp"
#include "tovrel-format/schema.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/sync_store.hpp"
#include "tovrel-format/vault_keys.hpp"
#include "support/vault_test_support.hpp"

namespace tovrel {
namespace {

using ::testing::ElementsAreArray;
using ::testing::IsEmpty;
using Rows = std::vector<std::vector<std::string>>;
using test::query_rows;
using test::TempDir;

constexpr std::string_view kMachineId = "0c9d8e7f6a5b4c3d2e1f0a9b8c7d6e5f";

const std::vector<std::string> kFinalColumns = {
    "id",        "layer",      "source",       "privacy_level", "content",     "context",     "strength", "valence",
    "retrievals", "imagined",  "grounded",     "created_at",    "last_retrieved", "project", "tags",     "content_hash",
    "scope",     "content_type", "occurred_at", "modified_at",  "synced_at",   "agent_id"};

std::vector<std::string> column_names(sql::Connection& c) {
  std::vector<std::string> names;
  for (auto& row : query_rows(c, "SELECT name FROM pragma_table_info('tovrels')")) names.push_back(row[0]);
  return names;
}

// Names of the schema objects of one type, leaving out SQLite's and FTS5's own.
std::vector<std::string> objects(sql::Connection& c, std::string_view type) {
  std::vector<std::string> names;
  for (auto& row : query_rows(c, "SELECT name FROM sqlite_master WHERE type = '" + std::string(type) +
                                     "' AND name NOT LIKE 'sqlite_%' AND name NOT LIKE 'tovrels_fts_%' ORDER BY name")) {
    names.push_back(row[0]);
  }
  return names;
}

// Every definition and every row of every table: what "nothing changed" compares.
Rows dump(sql::Connection& c) {
  Rows all = query_rows(c, "SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name");
  for (auto& t : query_rows(c, "SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%' "
                               "AND name NOT LIKE 'tovrels_fts_%' ORDER BY name")) {
    all.push_back({"table", t[0]});
    const bool keyed = test::query_int(c, "SELECT wr FROM pragma_table_list WHERE name = '" + t[0] + "'") != 0;
    const std::string rows = keyed ? "SELECT * FROM " + t[0] + " ORDER BY 1" : "SELECT rowid, * FROM " + t[0] + " ORDER BY rowid";
    for (auto& row : query_rows(c, rows)) all.push_back(row);
  }
  all.push_back({"user_version", std::to_string(test::query_int(c, "PRAGMA user_version"))});
  return all;
}

class VaultSchema : public ::testing::Test {
 protected:
  std::filesystem::path db() const { return dir_ / "tovrels.db"; }

  // A vault as an older program left it: keyed with the machine key, the given tables and rows.
  sql::Connection old_vault(std::string_view ddl, int version) {
    auto conn = test::keyed_connection(db(), derive_machine_key_for(kMachineId));
    EXPECT_TRUE(test::exec_ok(conn, ddl));
    EXPECT_TRUE(test::exec_ok(conn, "PRAGMA user_version = " + std::to_string(version)));
    return conn;
  }

  // A vault that does not open ends the test with its error (a thrown exception, which the test
  // reports) rather than run on with no store.
  TovrelStore open() {
    auto store = open_with_passphrase(dir_.path(), std::nullopt);
    if (!store) throw std::runtime_error("the vault does not open: " + store.error().to_string());
    return std::move(*store);
  }

  template <class F>
  auto with(F&& f) {
    return open().with_connection(std::forward<F>(f));
  }

  TempDir dir_;
  ScopedMachineGuid machine_{std::string(kMachineId)};
};

TEST_F(VaultSchema, NewVaultHasTheCurrentLayoutAndSeed) {
  ScopedClock clock([] { return UtcTime(std::chrono::seconds(1767225600)); });  // 2026-01-01
  with([](sql::Connection& c) {
    EXPECT_THAT(column_names(c), ElementsAreArray(kFinalColumns));
    EXPECT_THAT(objects(c, "table"),
                ElementsAreArray({"access_events", "annotations", "app_metrics", "coherence_state",
                                  "consolidation_runs", "goals", "known_versions", "memory_evidence",
                                  "saved_searches", "tombstones", "tovrel_embeddings", "tovrel_links", "tovrels",
                                  "tovrels_fts", "unsynced"}));
    EXPECT_THAT(objects(c, "index"),
                ElementsAreArray({"idx_access_events_at", "idx_access_events_memory", "idx_annotations_memory",
                                  "idx_embeddings_created", "idx_memory_evidence_evidence",
                                  "idx_memory_evidence_memory", "idx_tovrel_links_source", "idx_tovrel_links_target",
                                  "idx_tovrels_agent_id", "idx_tovrels_content_hash", "idx_tovrels_created_id_tags",
                                  "idx_tovrels_imagined", "idx_tovrels_layer", "idx_tovrels_session",
                                  "idx_tovrels_source", "idx_tovrels_source_created", "idx_tovrels_undated",
                                  "idx_unsynced_change"}));
    EXPECT_THAT(objects(c, "trigger"), IsEmpty());
    EXPECT_EQ(test::query_int(c, "PRAGMA user_version"), 10);
    EXPECT_EQ(test::query_int(c, "PRAGMA foreign_keys"), 1);
    EXPECT_EQ(query_rows(c, "PRAGMA journal_mode"), (Rows{{"wal"}}));
    EXPECT_EQ(query_rows(c, "SELECT id, baseline_valence, character_strengths, purpose_vector, last_hygiene_daily, "
                            "last_hygiene_weekly, drift_score, updated_at FROM coherence_state"),
              (Rows{{"1", "0.300000",
                     R"({"curiosity":0.9,"creativity":0.85,"wisdom":0.8,"kindness":0.85,"courage":0.75,)"
                     R"("integrity":0.9,"beauty":0.8,"hope":0.85,"perseverance":0.8})",
                     "[]", "NULL", "NULL", "0.000000", "2026-01-01T00:00:00+00:00"}}));

    // The constraints are in force: 'user' is an admitted source, a valence outside [-1, 1] is not.
    ASSERT_TRUE(test::exec_ok(c,
                              "INSERT INTO tovrels (id, layer, source, content, context, created_at) "
                              "VALUES ('tvl_u', 'episodic', 'user', 'x', '{}', '2026-01-01T00:00:00+00:00')"));
    EXPECT_FALSE(c.exec("INSERT INTO tovrels (id, layer, content, context, created_at, valence) "
                        "VALUES ('tvl_v', 'episodic', 'x', '{}', 'now', 2.0)").has_value());
    EXPECT_FALSE(c.exec("INSERT INTO tovrels (id, layer, content, context, created_at) "
                        "VALUES ('tvl_w', 'dreamt', 'x', '{}', 'now')").has_value());
    EXPECT_EQ(query_rows(c, "SELECT scope, content_type, privacy_level, strength FROM tovrels"),
              (Rows{{"moment", "text", "cloud_first", "1.000000"}}));
  });
}

TEST(CharacterStrengths, CompactJsonInDeclarationOrder) {
  CharacterStrengths s;
  s.curiosity = 1.0;
  s.hope = std::numeric_limits<double>::quiet_NaN();
  s.courage = 0.1 + 0.2;
  EXPECT_EQ(serialize_character_strengths(s),
            R"({"curiosity":1.0,"creativity":0.85,"wisdom":0.8,"kindness":0.85,"courage":0.30000000000000004,)"
            R"("integrity":0.9,"beauty":0.8,"hope":null,"perseverance":0.8})");
}

// ---- migrations from older layouts ------------------------------------------------------

#define COLUMNS_1_15                                                                                         \
  "id TEXT PRIMARY KEY, layer TEXT NOT NULL CHECK(layer IN ('episodic','semantic','imagined')), "            \
  "source TEXT NOT NULL DEFAULT 'interaction', privacy_level TEXT NOT NULL DEFAULT 'cloud_first', "          \
  "content TEXT NOT NULL, context TEXT NOT NULL, strength REAL NOT NULL DEFAULT 1.0, "                       \
  "valence REAL NOT NULL DEFAULT 0.0, retrievals INTEGER NOT NULL DEFAULT 0, "                               \
  "imagined INTEGER NOT NULL DEFAULT 0, grounded INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, "     \
  "last_retrieved TEXT, project TEXT, tags TEXT"

#define SIDE_TABLES                                                                                           \
  "CREATE TABLE tovrel_links (source_id TEXT NOT NULL REFERENCES tovrels(id) ON DELETE CASCADE, "            \
  "target_id TEXT NOT NULL REFERENCES tovrels(id) ON DELETE CASCADE, weight REAL NOT NULL DEFAULT 0.5, "     \
  "link_type TEXT NOT NULL, PRIMARY KEY (source_id, target_id));"                                            \
  "CREATE TABLE tovrel_embeddings (tovrel_id TEXT PRIMARY KEY REFERENCES tovrels(id) ON DELETE CASCADE, "    \
  "embedding BLOB NOT NULL, model TEXT NOT NULL DEFAULT 'all-MiniLM-L6-v2', "                                \
  "dimensions INTEGER NOT NULL DEFAULT 384, created_at TEXT NOT NULL);"                                      \
  "CREATE TABLE annotations (id TEXT PRIMARY KEY, memory_id TEXT NOT NULL REFERENCES tovrels(id) "           \
  "ON DELETE CASCADE, content TEXT NOT NULL, created_at TEXT NOT NULL);"                                     \
  "CREATE VIRTUAL TABLE tovrels_fts USING fts5(id, content);"

#define SIDE_ROWS                                                                                             \
  "INSERT INTO tovrel_links VALUES ('tvl_aaaa', 'tvl_bbbb', 0.7, 'associative'),"                            \
  " ('tvl_dddd', 'tvl_aaaa', 0.4, 'causal');"                                                                \
  "INSERT INTO tovrel_embeddings (tovrel_id, embedding, created_at) VALUES"                                  \
  " ('tvl_aaaa', x'000000000000f03f000000000000e0bf', '2025-01-01T10:00:00+00:00'),"                         \
  " ('tvl_bbbb', x'0000000000000040', '2025-02-01T10:00:00+00:00');"                                         \
  "INSERT INTO annotations VALUES ('note-1', 'tvl_aaaa', 'booked the hotel', '2025-01-02T00:00:00+00:00');"

// Early vault: no scope, content_type, occurred_at or content_hash; triggers kept the
// full-text rows. Memory tvl_cccc was deleted, so rowids have a gap.
constexpr const char* kVersion0 =
    "CREATE TABLE tovrels (" COLUMNS_1_15 ");" SIDE_TABLES
    "CREATE TRIGGER tovrels_ai AFTER INSERT ON tovrels BEGIN "
    "INSERT INTO tovrels_fts(rowid, id, content) VALUES (new.rowid, new.id, new.content); END;"
    "CREATE TRIGGER tovrels_ad AFTER DELETE ON tovrels BEGIN DELETE FROM tovrels_fts WHERE rowid = old.rowid; END;"
    "CREATE TRIGGER tovrels_au AFTER UPDATE ON tovrels BEGIN "
    "UPDATE tovrels_fts SET content = new.content WHERE rowid = old.rowid; END;"
    "INSERT INTO tovrels (id, layer, source, content, context, strength, created_at, tags) VALUES"
    " ('tvl_aaaa', 'episodic', 'chat', 'Paris trip planning notes', '{\"k\":1}', 0.8, '2025-01-01T10:00:00+00:00', '[\"travel\"]'),"
    " ('tvl_cccc', 'episodic', 'chat', 'to be deleted', '{}', 1.0, '2025-01-15T10:00:00+00:00', '[]'),"
    " ('tvl_bbbb', 'semantic', 'user', 'Likes green tea in the morning', '{}', 1.0, '2025-02-01T10:00:00+00:00', '[]'),"
    " ('tvl_dddd', 'imagined', 'imagined', 'Maybe a sailing holiday', '{}', 0.5, '2025-03-01T10:00:00+00:00', NULL);"
    "DELETE FROM tovrels WHERE id = 'tvl_cccc';"
    "UPDATE tovrels SET imagined = 1, retrievals = 3, last_retrieved = '2025-03-02T00:00:00+00:00' WHERE id = 'tvl_dddd';"
    SIDE_ROWS;

// Version 2: scope, content_type and occurred_at exist, no content_hash, no triggers.
constexpr const char* kVersion2 =
    "CREATE TABLE tovrels (" COLUMNS_1_15 ", scope TEXT NOT NULL DEFAULT 'moment', "
    "content_type TEXT NOT NULL DEFAULT 'text', occurred_at TEXT);" SIDE_TABLES
    "INSERT INTO tovrels (id, layer, source, content, context, strength, created_at, tags, scope, content_type,"
    " occurred_at) VALUES"
    " ('tvl_aaaa', 'episodic', 'chat', 'Paris trip planning notes', '{\"k\":1}', 0.8, '2025-01-01T10:00:00+00:00',"
    " '[\"travel\"]', 'project', 'markdown', '2024-12-24T18:00:00+00:00'),"
    " ('tvl_cccc', 'episodic', 'chat', 'to be deleted', '{}', 1.0, '2025-01-15T10:00:00+00:00', '[]', 'moment', 'text', NULL),"
    " ('tvl_bbbb', 'semantic', 'user', 'Likes green tea in the morning', '{}', 1.0, '2025-02-01T10:00:00+00:00', '[]',"
    " 'moment', 'text', NULL),"
    " ('tvl_dddd', 'imagined', 'imagined', 'Maybe a sailing holiday', '{}', 0.5, '2025-03-01T10:00:00+00:00', NULL,"
    " 'moment', 'text', NULL);"
    "DELETE FROM tovrels WHERE id = 'tvl_cccc';"
    "INSERT INTO tovrels_fts(rowid, id, content) SELECT rowid, id, content FROM tovrels;"
    SIDE_ROWS;

// Version 6: all columns up to synced_at, but a source list without the ai-session and ai-tool
// sources; hashes, modification times and sync marks already set (one never pushed).
constexpr const char* kVersion6 =
    "CREATE TABLE tovrels (id TEXT PRIMARY KEY, layer TEXT NOT NULL, "
    "source TEXT NOT NULL DEFAULT 'interaction' CHECK(source IN ('interaction','chat','user','imagined')), "
    "privacy_level TEXT NOT NULL DEFAULT 'cloud_first', content TEXT NOT NULL, context TEXT NOT NULL, "
    "strength REAL NOT NULL DEFAULT 1.0, valence REAL NOT NULL DEFAULT 0.0, retrievals INTEGER NOT NULL DEFAULT 0, "
    "imagined INTEGER NOT NULL DEFAULT 0, grounded INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, "
    "last_retrieved TEXT, project TEXT, tags TEXT, content_hash TEXT, scope TEXT NOT NULL DEFAULT 'moment', "
    "content_type TEXT NOT NULL DEFAULT 'text', occurred_at TEXT, modified_at TEXT, synced_at TEXT);" SIDE_TABLES
    "INSERT INTO tovrels (id, layer, source, content, context, strength, created_at, tags, content_hash, scope,"
    " modified_at, synced_at) VALUES"
    " ('tvl_aaaa', 'episodic', 'chat', 'Paris trip planning notes', '{\"k\":1}', 0.8, '2025-01-01T10:00:00+00:00',"
    " '[\"travel\"]', 'stored-hash-a', 'project', '2025-01-05T00:00:00+00:00', '2025-01-06T00:00:00+00:00'),"
    " ('tvl_cccc', 'episodic', 'chat', 'to be deleted', '{}', 1.0, '2025-01-15T10:00:00+00:00', '[]', 'h', 'moment',"
    " NULL, NULL),"
    " ('tvl_bbbb', 'semantic', 'user', 'Likes green tea in the morning', '{}', 1.0, '2025-02-01T10:00:00+00:00', '[]',"
    " 'stored-hash-b', 'moment', '2025-02-01T10:00:00+00:00', NULL),"
    " ('tvl_dddd', 'imagined', 'imagined', 'Maybe a sailing holiday', '{}', 0.5, '2025-03-01T10:00:00+00:00', NULL,"
    " NULL, 'moment', '2025-03-01T10:00:00+00:00', '2025-03-03T00:00:00+00:00');"
    "DELETE FROM tovrels WHERE id = 'tvl_cccc';"
    "UPDATE tovrels SET imagined = 1, retrievals = 3 WHERE id = 'tvl_dddd';"
    "INSERT INTO tovrels_fts(rowid, id, content) SELECT rowid, id, content FROM tovrels;"
    SIDE_ROWS;

#undef COLUMNS_1_15
#undef SIDE_TABLES
#undef SIDE_ROWS

struct MigrationCase {
  const char* name;
  const char* ddl;
  int version;
  // Per memory, ordered by id (aaaa, bbbb, dddd): scope, content_hash ("normalized" = computed
  // from the content), modified_at, synced_at.
  Rows expected_marks;
};
void PrintTo(const MigrationCase& c, std::ostream* os) { *os << c.name; }

const std::string kNormalized = "normalized";

class Migration : public VaultSchema, public ::testing::WithParamInterface<MigrationCase> {};

TEST_P(Migration, ReachesVersion10WithDataIntact) {
  const auto& c = GetParam();
  const char* kCore =
      "SELECT id, layer, source, privacy_level, content, context, strength, valence, retrievals, imagined, grounded, "
      "created_at, last_retrieved, project, tags FROM tovrels ORDER BY id";
  const char* kSide[] = {"SELECT * FROM tovrel_links ORDER BY source_id, target_id",
                         "SELECT * FROM tovrel_embeddings ORDER BY tovrel_id", "SELECT * FROM annotations ORDER BY id"};
  Rows core_before;
  std::vector<Rows> side_before;
  {
    auto conn = old_vault(c.ddl, c.version);
    core_before = query_rows(conn, kCore);
    for (auto q : kSide) side_before.push_back(query_rows(conn, q));
    ASSERT_EQ(core_before.size(), 3u);
  }

  TovrelStore store = open();
  store.with_connection([&](sql::Connection& conn) {
    EXPECT_EQ(test::query_int(conn, "PRAGMA user_version"), 10);
    EXPECT_THAT(column_names(conn), ElementsAreArray(kFinalColumns));
    EXPECT_THAT(objects(conn, "trigger"), IsEmpty());
    EXPECT_EQ(query_rows(conn, kCore), core_before);
    for (std::size_t i = 0; i < std::size(kSide); ++i) EXPECT_EQ(query_rows(conn, kSide[i]), side_before[i]) << kSide[i];

    auto marks = query_rows(conn, "SELECT scope, content_hash, modified_at, synced_at, content_type, agent_id, "
                                  "content FROM tovrels ORDER BY id");
    ASSERT_EQ(marks.size(), c.expected_marks.size());
    for (std::size_t i = 0; i < marks.size(); ++i) {
      auto expected = c.expected_marks[i];
      if (expected[1] == kNormalized) expected[1] = normalized_content_hash(marks[i][6]);
      EXPECT_EQ(std::vector<std::string>(marks[i].begin(), marks[i].begin() + 4), expected) << marks[i][6];
      EXPECT_EQ(marks[i][5], "NULL");  // agent_id starts empty
    }

    // The full-text rows follow the memories' new rowids.
    EXPECT_EQ(test::query_int(conn, "SELECT count(*) FROM tovrels_fts f JOIN tovrels t ON f.rowid = t.rowid "
                                    "AND f.id = t.id AND f.content = t.content"),
              3);
    EXPECT_EQ(test::query_int(conn, "SELECT count(*) FROM tovrels_fts"), 3);
    EXPECT_EQ(query_rows(conn, "SELECT id FROM tovrels_fts WHERE tovrels_fts MATCH 'sailing'"), (Rows{{"tvl_dddd"}}));

    // The current constraints apply, and the side tables' references lead to the new table.
    ASSERT_TRUE(test::exec_ok(conn, "UPDATE tovrels SET source = 'ai-tool' WHERE id = 'tvl_bbbb'"));
    EXPECT_THAT(query_rows(conn, "PRAGMA foreign_key_check"), IsEmpty());
    ASSERT_TRUE(test::exec_ok(conn, "DELETE FROM tovrels WHERE id = 'tvl_aaaa'"));
    EXPECT_EQ(test::query_int(conn, "SELECT count(*) FROM tovrel_links"), 0);
    EXPECT_EQ(test::query_int(conn, "SELECT count(*) FROM tovrel_embeddings"), 1);
    EXPECT_EQ(test::query_int(conn, "SELECT count(*) FROM annotations"), 0);
  });
}

INSTANTIATE_TEST_SUITE_P(
    Vault, Migration,
    ::testing::Values(
        MigrationCase{"FromVersion0", kVersion0, 0,
                      {{"moment", kNormalized, "2025-01-01T10:00:00+00:00", "2025-01-01T10:00:00+00:00"},
                       {"moment", kNormalized, "2025-02-01T10:00:00+00:00", "2025-02-01T10:00:00+00:00"},
                       {"moment", kNormalized, "2025-03-01T10:00:00+00:00", "2025-03-01T10:00:00+00:00"}}},
        MigrationCase{"FromVersion2", kVersion2, 2,
                      {{"project", kNormalized, "2025-01-01T10:00:00+00:00", "2025-01-01T10:00:00+00:00"},
                       {"moment", kNormalized, "2025-02-01T10:00:00+00:00", "2025-02-01T10:00:00+00:00"},
                       {"moment", kNormalized, "2025-03-01T10:00:00+00:00", "2025-03-01T10:00:00+00:00"}}},
        // Stored hashes, modification times and sync marks are kept; only a missing hash is filled.
        MigrationCase{"FromVersion6", kVersion6, 6,
                      {{"project", "stored-hash-a", "2025-01-05T00:00:00+00:00", "2025-01-06T00:00:00+00:00"},
                       {"moment", "stored-hash-b", "2025-02-01T10:00:00+00:00", "NULL"},
                       {"moment", kNormalized, "2025-03-01T10:00:00+00:00", "2025-03-03T00:00:00+00:00"}}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VaultSchema, Version2ScopeAndOccurredAtSurviveTheRebuilds) {
  { auto conn = old_vault(kVersion2, 2); }
  with([](sql::Connection& c) {
    EXPECT_EQ(query_rows(c, "SELECT content_type, occurred_at FROM tovrels WHERE id = 'tvl_aaaa'"),
              (Rows{{"markdown", "2024-12-24T18:00:00+00:00"}}));
  });
}

TEST_F(VaultSchema, ReopeningACurrentVaultChangesNothingButMissingValues) {
  {
    TovrelStore store = open();
    ASSERT_TRUE(store.with_connection([](sql::Connection& c) {
      return test::exec_ok(
          c,
          "INSERT INTO tovrels (id, layer, content, context, created_at, tags, content_hash, modified_at, "
          "synced_at) VALUES "
          "('tvl_1', 'episodic', 'first thing', '{}', '2026-01-01T00:00:00+00:00', '[]', 'h1', "
          "'2026-01-02T00:00:00+00:00', '2026-01-03T00:00:00+00:00'),"
          "('tvl_2', 'episodic', 'Second  Thing', '{}', '2026-02-01T00:00:00+00:00', '[]', NULL, NULL, NULL);"
          "UPDATE coherence_state SET drift_score = 0.5, last_hygiene_daily = '2026-01-05T00:00:00+00:00';");
    }));
  }
  Rows first;
  {
    TovrelStore store = open();
    store.with_connection([&](sql::Connection& c) {
      // Only the memory that lacked them gets a hash and a modification time; its sync mark stays NULL.
      EXPECT_EQ(query_rows(c, "SELECT id, content_hash, modified_at, synced_at FROM tovrels ORDER BY id"),
                (Rows{{"tvl_1", "h1", "2026-01-02T00:00:00+00:00", "2026-01-03T00:00:00+00:00"},
                      {"tvl_2", normalized_content_hash("Second  Thing"), "2026-02-01T00:00:00+00:00", "NULL"}}));
      EXPECT_EQ(query_rows(c, "SELECT drift_score, last_hygiene_daily FROM coherence_state"),
                (Rows{{"0.500000", "2026-01-05T00:00:00+00:00"}}));
      first = dump(c);
    });
  }
  with([&](sql::Connection& c) { EXPECT_EQ(dump(c), first); });
}

// A vault of the current version as earlier versions left it: without the index of the listings
// by time and tag, with the indexes on `created_at` and on `modified_at` alone that it and the
// unsynced index replace, and with an index of the layers by strength. The open builds the one
// and drops the others, keeps the version, and the listings, which read nothing else, find every
// memory; the listing of a layer finds its memories through the layer's index.
TEST_F(VaultSchema, AVaultOfEarlierVersionsGetsTheListingIndexAndLosesTheIndexesItReplaces) {
  {
    TovrelStore store = open();
    ASSERT_TRUE(store.with_connection([](sql::Connection& c) {
      return test::exec_ok(
          c,
          "DROP INDEX idx_tovrels_created_id_tags;"
          "CREATE INDEX idx_tovrels_created_at ON tovrels(created_at);"
          "CREATE INDEX idx_tovrels_modified_at ON tovrels(modified_at);"
          "CREATE INDEX idx_tovrels_layer_rank ON tovrels(layer, strength, created_at, id);"
          "INSERT INTO tovrels (id, layer, content, context, strength, created_at, tags) VALUES "
          "('tvl_1', 'episodic', 'first', '{}', 0.5, '2026-01-01T00:00:00+00:00', '[\"trip\"]'),"
          "('tvl_2', 'semantic', 'second', '{}', 1.0, '2026-01-02T00:00:00+00:00', '[]'),"
          "('tvl_3', 'episodic', 'third', '{}', 1.5, '2026-01-03T00:00:00+00:00', '[\"trip\",\"x\"]');");
    }));
  }
  with([](sql::Connection& c) {
    for (const char* gone : {"idx_tovrels_created_at", "idx_tovrels_modified_at", "idx_tovrels_layer_rank"}) {
      EXPECT_EQ(test::query_int(c, std::string("SELECT count(*) FROM sqlite_master WHERE name = '") + gone + "'"), 0)
          << gone;
    }
    EXPECT_EQ(test::query_int(c, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_tovrels_created_id_tags'"), 1);
    EXPECT_EQ(test::query_int(c, "PRAGMA user_version"), 10);
    const auto listed = [&](IdListing listing) {
      while (!listing.complete()) {
        auto step = listing.step(c, 2);
        if (!step) {
          ADD_FAILURE() << step.error().to_string();
          return std::vector<std::string>{};
        }
      }
      return listing.take_ids();
    };
    EXPECT_THAT(listed(IdListing::recent(10)), ElementsAreArray({"tvl_3", "tvl_2", "tvl_1"}));
    EXPECT_THAT(listed(IdListing::filtered({"trip"}, 10)), ElementsAreArray({"tvl_3", "tvl_1"}));
    EXPECT_THAT(listed(IdListing::by_layer(Layer::Episodic, 10)), ElementsAreArray({"tvl_3", "tvl_1"}));
  });
}

// The b-trees that a statement opens to write: the names of the tables and indexes whose root
// pages its program opens for writing.
std::vector<std::string> written_btrees(sql::Connection& c, const std::string& statement) {
  std::vector<std::string> names;
  for (auto& op : query_rows(c, "EXPLAIN " + statement)) {
    if (op[1] != "OpenWrite") continue;
    auto name = query_rows(c, "SELECT name FROM sqlite_master WHERE rootpage = " + op[3]);
    names.push_back(name.empty() ? "root page " + op[3] : name[0][0]);
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The decay pass rewrites the strength of nearly every memory each day, by rowid: such a write
// changes the memory's row and nothing else, in a new vault as in one to which an earlier version
// gave an index of the layers by strength (the open drops it; the vault keeps its version).
TEST_F(VaultSchema, AWriteOfAStrengthChangesTheMemorysRowAndNoIndex) {
  const std::string decay_write = "UPDATE tovrels SET strength = ?1 WHERE rowid = ?2";
  with([&](sql::Connection& c) { EXPECT_THAT(written_btrees(c, decay_write), ElementsAreArray({"tovrels"})); });
  with([](sql::Connection& c) {
    EXPECT_TRUE(test::exec_ok(c,
                              "CREATE INDEX idx_tovrels_layer_rank ON tovrels(layer, strength, created_at, id);"
                              "INSERT INTO tovrels (id, layer, content, context, strength, created_at, tags) VALUES "
                              "('tvl_1', 'episodic', 'first', '{}', 0.5, '2026-01-01T00:00:00+00:00', '[]'),"
                              "('tvl_2', 'episodic', 'second', '{}', 1.5, '2026-01-01T00:00:00+00:00', '[]');"));
  });
  with([&](sql::Connection& c) {
    EXPECT_EQ(test::query_int(c, "SELECT count(*) FROM sqlite_master WHERE name = 'idx_tovrels_layer_rank'"), 0);
    EXPECT_EQ(test::query_int(c, "PRAGMA user_version"), 10);
    EXPECT_THAT(written_btrees(c, decay_write), ElementsAreArray({"tovrels"}));
    auto listed = list_by_layer(c, Layer::Episodic, 10, QuarantineFilter::Any);
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    ASSERT_EQ(listed->size(), 2u);
    EXPECT_EQ((*listed)[0].id, "tvl_2");
  });
}

// A vault that earlier versions marked gets this version's push marks at its open, with what those
// marks left to push, and only the marks are written, never a memory's row (a trigger records each
// row an update writes):
//   - marked by time stamps (their index `idx_tovrels_unsynced`, no tables of marks): every memory
//     whose `synced_at` is not the `modified_at` it was stamped with waits, a copy stamped ahead of
//     this device's clock included, oldest change first;
//   - marked in a column of the memories (`local_change`, with its index): those marks move over
//     in the order that version pushed them, oldest modification first, and that version, opening
//     the vault again, finds none of them where it looks;
//   - either of them opened the vault again after this version: what it changed waits after what
//     this version marked, which still waits;
//   - the version marking in a column opened it again after this one took its marks over: finding
//     no column of its own, it added one and marked what its time stamps tell; those marks move
//     over too, and only the memories they mark are written.
// Another open then finds nothing more to take over.
TEST_F(VaultSchema, AVaultGetsThePushMarksOfTheMarksBeforeIt) {
  const std::string rows =
      "INSERT INTO tovrels (id, layer, content, context, created_at, modified_at, synced_at, content_hash) VALUES "
      "('tvl_pushed', 'episodic', 'a', '{}', '2026-01-01T00:00:00+00:00', '2026-01-02T00:00:00+00:00', "
      "'2026-01-02T00:00:00+00:00', 'ha'),"
      "('tvl_edited', 'episodic', 'b', '{}', '2026-01-01T00:00:00+00:00', '2026-01-05T00:00:00+00:00', "
      "'2026-01-02T00:00:00+00:00', 'hb'),"
      "('tvl_never', 'episodic', 'c', '{}', '2026-01-01T00:00:00+00:00', '2026-01-03T00:00:00+00:00', NULL, 'hc'),"
      "('tvl_behind', 'episodic', 'd', '{}', '2026-01-01T00:00:00+00:00', '2026-01-04T00:00:00+00:00', "
      "'2026-01-09T00:00:00+00:00', 'hd');";
  const std::string stamp_marks =
      "CREATE INDEX idx_tovrels_unsynced ON tovrels(modified_at, id, synced_at) WHERE "
      "(synced_at IS NULL OR modified_at > synced_at);";
  const std::string column_index =
      "CREATE INDEX idx_tovrels_changed_here ON tovrels(modified_at, id, created_at) WHERE local_change IS NOT NULL;";
  // The changes numbered apart from their modification times: the later change of the earlier one.
  const std::string column_marks =
      "ALTER TABLE tovrels ADD COLUMN local_change INTEGER;" + column_index +
      "UPDATE tovrels SET local_change = 9 WHERE id = 'tvl_never'; UPDATE tovrels SET local_change = 4 WHERE id = "
      "'tvl_edited';";
  const std::string column_marks_by_stamps =
      "ALTER TABLE tovrels ADD COLUMN local_change INTEGER;"
      "UPDATE tovrels SET local_change = 20 + rowid WHERE synced_at IS NULL OR modified_at IS NOT synced_at;" +
      column_index;
  const std::string no_tables = "DROP TABLE unsynced; DROP TABLE known_versions;";
  const std::string marked_here =
      "INSERT INTO app_metrics (key, value) VALUES ('local_changes', 2) ON CONFLICT(key) DO UPDATE SET value = 2;"
      "INSERT INTO unsynced (id, change, changed_here) VALUES ('tvl_pushed', 2, 1);";
  const std::string probe =
      "CREATE TABLE IF NOT EXISTS rewritten (id TEXT); DELETE FROM rewritten;"
      "CREATE TRIGGER IF NOT EXISTS rewrites AFTER UPDATE ON tovrels BEGIN INSERT INTO rewritten VALUES (old.id); END;";
  struct Case {
    std::string name;
    // What earlier versions made of the vault before each open by this one (after the rows).
    std::vector<std::string> before_each_open;
    std::vector<std::string> waiting;
    std::vector<std::string> rewritten;  // the memories whose rows the last open wrote, by id
  };
  const std::vector<Case> cases = {
      {"marked by time stamps", {no_tables + stamp_marks}, {"tvl_never", "tvl_behind", "tvl_edited"}, {}},
      {"marked in a column", {no_tables + column_marks}, {"tvl_never", "tvl_edited"}, {}},
      {"opened by one marking by time stamps since",
       {marked_here + stamp_marks},
       {"tvl_pushed", "tvl_never", "tvl_behind", "tvl_edited"},
       {}},
      {"opened by one marking in a column since", {marked_here + column_marks}, {"tvl_pushed", "tvl_never", "tvl_edited"}, {}},
      {"opened by one marking in a column again after its marks were taken over",
       {no_tables + column_marks, column_marks_by_stamps},
       {"tvl_never", "tvl_behind", "tvl_edited"},
       {"tvl_behind", "tvl_edited", "tvl_never"}},
  };
  // The marks the version marking in a column would find at its next open: the values of its
  // column, over which it builds its index again.
  const auto column_version_marks = [](sql::Connection& conn) {
    if (test::query_int(conn, "SELECT count(*) FROM pragma_table_info('tovrels') WHERE name = 'local_change'") == 0) {
      return Rows{};
    }
    return query_rows(conn, "SELECT id FROM tovrels WHERE local_change IS NOT NULL");
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directories(dir_.path());
    std::string before = "DELETE FROM unsynced; DELETE FROM tovrels; " + rows;
    Rows memories_before;
    for (const std::string& earlier : c.before_each_open) {
      TovrelStore store = open();
      ASSERT_TRUE(store.with_connection([&](sql::Connection& conn) { return test::exec_ok(conn, before + earlier + probe); }));
      store.with_connection([&](sql::Connection& conn) {
        memories_before = query_rows(conn, "SELECT id, modified_at, synced_at FROM tovrels ORDER BY id");
      });
      before.clear();
    }
    Rows marks;
    with([&](sql::Connection& conn) {
      EXPECT_EQ(test::query_int(conn, "SELECT count(*) FROM sqlite_master WHERE name IN ('idx_tovrels_unsynced', "
                                      "'idx_tovrels_changed_here')"),
                0);
      auto ids = list_unsynced_ids(conn, 10);
      ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
      EXPECT_THAT(*ids, ElementsAreArray(c.waiting));
      auto count = count_unsynced(conn, 10);
      ASSERT_TRUE(count.has_value()) << count.error().to_string();
      EXPECT_EQ(*count, c.waiting.size());
      EXPECT_EQ(query_rows(conn, "SELECT id, modified_at, synced_at FROM tovrels ORDER BY id"), memories_before);
      Rows rewritten;
      for (const std::string& id : c.rewritten) rewritten.push_back({id});
      EXPECT_EQ(query_rows(conn, "SELECT id FROM rewritten ORDER BY id"), rewritten);
      EXPECT_THAT(column_version_marks(conn), IsEmpty());
      // A change made now takes a number after every one above.
      EXPECT_EQ(test::query_int(conn, "SELECT value FROM app_metrics WHERE key = 'local_changes'"),
                test::query_int(conn, "SELECT max(change) FROM unsynced"));
      marks = query_rows(conn, "SELECT id, change, changed_here FROM unsynced ORDER BY id");
      EXPECT_TRUE(test::exec_ok(conn, probe));
    });
    with([&](sql::Connection& conn) {
      EXPECT_EQ(query_rows(conn, "SELECT id, change, changed_here FROM unsynced ORDER BY id"), marks);
      EXPECT_THAT(query_rows(conn, "SELECT id FROM rewritten"), IsEmpty());
    });
  }
}

TEST_F(VaultSchema, VersionAbove10IsStampedBackUnchanged) {
  Rows before;
  {
    TovrelStore store = open();
    ASSERT_NO_FATAL_FAILURE(store.with_connection([&](sql::Connection& c) {
      ASSERT_TRUE(test::exec_ok(c, "PRAGMA user_version = 12"));
      before = dump(c);
    }));
  }
  with([&](sql::Connection& c) {
    Rows after = dump(c);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(after.back(), (std::vector<std::string>{"user_version", "10"}));
    after.pop_back();
    before.pop_back();
    EXPECT_EQ(after, before);
  });
}

TEST_F(VaultSchema, FailedStepIsUndoneAndFailsTheOpen) {
  // A version-2 vault whose memory table lacks occurred_at: the version-3 rebuild cannot copy it.
  {
    auto conn = old_vault("CREATE TABLE tovrels (id TEXT PRIMARY KEY, layer TEXT NOT NULL, source TEXT NOT NULL, "
                          "privacy_level TEXT NOT NULL, content TEXT NOT NULL, context TEXT NOT NULL, "
                          "strength REAL NOT NULL, valence REAL NOT NULL, retrievals INTEGER NOT NULL, "
                          "imagined INTEGER NOT NULL, grounded INTEGER NOT NULL, created_at TEXT NOT NULL, "
                          "last_retrieved TEXT, project TEXT, tags TEXT, scope TEXT, content_type TEXT);"
                          "INSERT INTO tovrels VALUES ('tvl_x', 'episodic', 'chat', 'hybrid', 'kept', '{}', 1, 0, 0, 0, "
                          "0, '2025-01-01T00:00:00+00:00', NULL, NULL, '[]', 'moment', 'text');",
                          2);
  }
  auto store = open_with_passphrase(dir_.path(), std::nullopt);
  ASSERT_FALSE(store.has_value());
  EXPECT_EQ(store.error().kind(), StoreError::Kind::Database);
  EXPECT_THAT(store.error().detail(), ::testing::HasSubstr("occurred_at"));

  auto conn = test::keyed_connection(db(), derive_machine_key_for(kMachineId));
  EXPECT_EQ(query_rows(conn, "SELECT id, content FROM tovrels"), (Rows{{"tvl_x", "kept"}}));
  EXPECT_EQ(test::query_int(conn, "PRAGMA user_version"), 2);  // the failed step was undone
}

}  // namespace
}  // namespace tovrel
