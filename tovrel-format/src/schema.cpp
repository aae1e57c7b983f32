#include "tovrel-format/schema.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "tovrel-core/error.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/noise.hpp"
#include "row_helpers.hpp"
#include "listing_indexes.hpp"
#include "push_marks.hpp"
#include "session_key.hpp"

namespace tovrel {

namespace {

// Columns 1 to 16 of `tovrels`, shared by every layout of the table.
#define TOVRELS_COLUMNS_1_16                                                                                    \
  "id TEXT PRIMARY KEY, "                                                                                       \
  "layer TEXT NOT NULL CHECK(layer IN ('episodic','semantic','imagined')), "                                    \
  "source TEXT NOT NULL DEFAULT 'interaction' CHECK(source IN ('interaction','sensor','consolidation',"         \
  "'imagined','chat','slack','discord','telegram','window','mic','agent','research','system','user',"           \
  "'observation','ai-session','ai-tool')), "                                                                    \
  "privacy_level TEXT NOT NULL DEFAULT 'cloud_first' CHECK(privacy_level IN ('strict_local','hybrid',"          \
  "'cloud_first','enterprise')), "                                                                              \
  "content TEXT NOT NULL, "                                                                                     \
  "context TEXT NOT NULL, "                                                                                     \
  "strength REAL NOT NULL DEFAULT 1.0, "                                                                        \
  "valence REAL NOT NULL DEFAULT 0.0 CHECK(valence BETWEEN -1.0 AND 1.0), "                                     \
  "retrievals INTEGER NOT NULL DEFAULT 0, "                                                                     \
  "imagined INTEGER NOT NULL DEFAULT 0, "                                                                       \
  "grounded INTEGER NOT NULL DEFAULT 0, "                                                                       \
  "created_at TEXT NOT NULL, "                                                                                  \
  "last_retrieved TEXT, "                                                                                       \
  "project TEXT, "                                                                                              \
  "tags TEXT, "                                                                                                 \
  "content_hash TEXT"

#define TOVRELS_COLUMNS_17_19 \
  "scope TEXT NOT NULL DEFAULT 'moment', content_type TEXT NOT NULL DEFAULT 'text', occurred_at TEXT"

#define CREATE_TOVRELS_FTS "CREATE VIRTUAL TABLE tovrels_fts USING fts5(id, content);"

// Tables a later version added, written the same way in the base batch and the step that adds
// them to an older vault.
#define CREATE_TOMBSTONES "CREATE TABLE IF NOT EXISTS tombstones (id TEXT PRIMARY KEY, deleted_at TEXT NOT NULL);"
#define CREATE_ACCESS_EVENTS                                                         \
  "CREATE TABLE IF NOT EXISTS access_events ("                                       \
  "id INTEGER PRIMARY KEY AUTOINCREMENT, "                                           \
  "memory_id TEXT NOT NULL, "                                                        \
  "op TEXT NOT NULL CHECK(op IN ('get','search_hit','export')), "                    \
  "client TEXT NOT NULL DEFAULT 'http', "                                            \
  "content_hash TEXT, "                                                              \
  "at TEXT NOT NULL);"                                                               \
  "CREATE INDEX IF NOT EXISTS idx_access_events_at ON access_events(at);"            \
  "CREATE INDEX IF NOT EXISTS idx_access_events_memory ON access_events(memory_id);"

constexpr const char* kStamp = "PRAGMA user_version = 10;";
static_assert(kSchemaVersion == 10, "the stamp text spells the version");

// Every table but `tovrels` in its final form; `tovrels` in its base layout of 18 columns
// (an existing vault keeps its own table, which the steps then bring up to date).
constexpr const char* kBaseBatch =
    "CREATE TABLE IF NOT EXISTS tovrels (" TOVRELS_COLUMNS_1_16 ", modified_at TEXT, agent_id TEXT);"
    "CREATE TABLE IF NOT EXISTS tovrel_links ("
    "source_id TEXT NOT NULL REFERENCES tovrels(id) ON DELETE CASCADE, "
    "target_id TEXT NOT NULL REFERENCES tovrels(id) ON DELETE CASCADE, "
    "weight REAL NOT NULL DEFAULT 0.5, "
    "link_type TEXT NOT NULL CHECK(link_type IN ('associative','causal','analogical','temporal')), "
    "PRIMARY KEY (source_id, target_id));"
    "CREATE TABLE IF NOT EXISTS coherence_state ("
    "id INTEGER PRIMARY KEY DEFAULT 1, "
    "baseline_valence REAL NOT NULL DEFAULT 0.3, "
    "character_strengths TEXT NOT NULL, "
    "purpose_vector TEXT NOT NULL, "
    "last_hygiene_daily TEXT, "
    "last_hygiene_weekly TEXT, "
    "drift_score REAL DEFAULT 0.0, "
    "updated_at TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS goals ("
    "id TEXT PRIMARY KEY, "
    "description TEXT NOT NULL, "
    "pathways TEXT NOT NULL, "
    "agency_score REAL DEFAULT 0.5, "
    "created_at TEXT NOT NULL, "
    "status TEXT DEFAULT 'active' CHECK(status IN ('active','achieved','released')));"
    "CREATE TABLE IF NOT EXISTS consolidation_runs ("
    "id TEXT PRIMARY KEY, "
    "run_at TEXT NOT NULL, "
    "episodes_processed INTEGER, "
    "semantics_created INTEGER, "
    "tovrels_decayed INTEGER, "
    "notes TEXT);"
    "CREATE INDEX IF NOT EXISTS idx_tovrels_layer ON tovrels(layer);"
    "CREATE INDEX IF NOT EXISTS idx_tovrels_source ON tovrels(source);"
    "CREATE INDEX IF NOT EXISTS idx_tovrels_imagined ON tovrels(imagined);"
    "CREATE INDEX IF NOT EXISTS idx_tovrel_links_source ON tovrel_links(source_id);"
    "CREATE INDEX IF NOT EXISTS idx_tovrel_links_target ON tovrel_links(target_id);"
    "CREATE TABLE IF NOT EXISTS app_metrics (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tovrel_embeddings ("
    "tovrel_id TEXT PRIMARY KEY REFERENCES tovrels(id) ON DELETE CASCADE, "
    "embedding BLOB NOT NULL, "
    "model TEXT NOT NULL DEFAULT 'all-MiniLM-L6-v2', "
    "dimensions INTEGER NOT NULL DEFAULT 384, "
    "created_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_embeddings_created ON tovrel_embeddings(created_at);"
    "CREATE TABLE IF NOT EXISTS memory_evidence ("
    "memory_id TEXT NOT NULL REFERENCES tovrels(id) ON DELETE CASCADE, "
    "evidence_id TEXT NOT NULL REFERENCES tovrels(id) ON DELETE CASCADE, "
    "relationship TEXT NOT NULL DEFAULT 'supports', "
    "PRIMARY KEY (memory_id, evidence_id));"
    "CREATE INDEX IF NOT EXISTS idx_memory_evidence_memory ON memory_evidence(memory_id);"
    "CREATE INDEX IF NOT EXISTS idx_memory_evidence_evidence ON memory_evidence(evidence_id);"
    "CREATE TABLE IF NOT EXISTS annotations ("
    "id TEXT PRIMARY KEY, "
    "memory_id TEXT NOT NULL REFERENCES tovrels(id) ON DELETE CASCADE, "
    "content TEXT NOT NULL, "
    "created_at TEXT NOT NULL);"
    "CREATE INDEX IF NOT EXISTS idx_annotations_memory ON annotations(memory_id);"
    "CREATE TABLE IF NOT EXISTS saved_searches ("
    "id TEXT PRIMARY KEY, "
    "query TEXT NOT NULL DEFAULT '', "
    "layer TEXT, "
    "tags TEXT, "
    "notify INTEGER NOT NULL DEFAULT 0, "
    "created_at TEXT NOT NULL, "
    "last_checked_at TEXT);"
    CREATE_TOMBSTONES CREATE_ACCESS_EVENTS
    "CREATE VIRTUAL TABLE IF NOT EXISTS tovrels_fts USING fts5(id, content);";

constexpr const char* kRebuildFts =
    "DROP TABLE IF EXISTS tovrels_fts;" CREATE_TOVRELS_FTS
    "INSERT INTO tovrels_fts(rowid, id, content) SELECT rowid, id, content FROM tovrels;";

constexpr const char* kRebuildV3 =
    "CREATE TABLE tovrels_v3 (" TOVRELS_COLUMNS_1_16 ", " TOVRELS_COLUMNS_17_19 ");"
    "INSERT INTO tovrels_v3 (id, layer, source, privacy_level, content, context, strength, valence, retrievals, "
    "imagined, grounded, created_at, last_retrieved, project, tags, scope, content_type, occurred_at) "
    "SELECT id, layer, source, privacy_level, content, context, strength, valence, retrievals, "
    "imagined, grounded, created_at, last_retrieved, project, tags, scope, content_type, occurred_at FROM tovrels;"
    "DROP TABLE tovrels;"
    "ALTER TABLE tovrels_v3 RENAME TO tovrels;"
    "CREATE INDEX IF NOT EXISTS idx_tovrels_layer ON tovrels(layer);"
    "CREATE INDEX IF NOT EXISTS idx_tovrels_source ON tovrels(source);"
    "CREATE INDEX IF NOT EXISTS idx_tovrels_imagined ON tovrels(imagined);";

constexpr const char* kRebuildV7 =
    "CREATE TABLE tovrels_v7 (" TOVRELS_COLUMNS_1_16 ", " TOVRELS_COLUMNS_17_19
    ", modified_at TEXT, synced_at TEXT);"
    "INSERT INTO tovrels_v7 (id, layer, source, privacy_level, content, context, strength, valence, retrievals, "
    "imagined, grounded, created_at, last_retrieved, project, tags, content_hash, scope, content_type, occurred_at, "
    "modified_at, synced_at) "
    "SELECT id, layer, source, privacy_level, content, context, strength, valence, retrievals, "
    "imagined, grounded, created_at, last_retrieved, project, tags, content_hash, scope, content_type, occurred_at, "
    "modified_at, synced_at FROM tovrels;"
    "DROP TABLE tovrels;"
    "ALTER TABLE tovrels_v7 RENAME TO tovrels;"
    "CREATE INDEX IF NOT EXISTS idx_tovrels_layer ON tovrels(layer);"
    "CREATE INDEX IF NOT EXISTS idx_tovrels_source ON tovrels(source);"
    "CREATE INDEX IF NOT EXISTS idx_tovrels_imagined ON tovrels(imagined);"
    "CREATE INDEX IF NOT EXISTS idx_tovrels_content_hash ON tovrels(content_hash);";

#undef TOVRELS_COLUMNS_1_16
#undef TOVRELS_COLUMNS_17_19
#undef CREATE_TOVRELS_FTS


// One migration step: BEGIN, the body, the stamp, COMMIT. On a failure the transaction is
// left open; closing the connection undoes it.
//
// Every open runs these steps and each one writes (the stamp at least), so the write lock is
// taken at BEGIN: there the busy timeout applies, and an open beside another process that is
// writing to the vault (the daemon, while the command line opens it) waits for that writer. A
// deferred BEGIN would read first and then fail at once with "database is locked" when it
// tried to upgrade to a writer.
template <class Body>
StoreResult<void> run_step(sql::Connection& conn, Body&& body) {
  TOVREL_TRY(conn.exec("BEGIN IMMEDIATE"));
  TOVREL_TRY(body());
  TOVREL_TRY(conn.exec(kStamp));
  TOVREL_TRY(conn.exec("COMMIT"));
  return {};
}

// Foreign-key enforcement off around a rebuild, so that dropping the old table does not
// cascade into the tables that reference it. A failed read counts as "on".
template <class Rebuild>
StoreResult<void> with_foreign_keys_off(sql::Connection& conn, Rebuild&& rebuild) {
  auto fk = foreign_keys_enabled(conn);
  if (fk && *fk == 0) return rebuild();
  TOVREL_TRY(conn.exec("PRAGMA foreign_keys = OFF"));
  auto result = rebuild();
  TOVREL_TRY(conn.exec("PRAGMA foreign_keys = ON"));
  return result;
}

StoreResult<void> add_column_if_missing(sql::Connection& conn, std::string_view column, const char* alter,
                                        const char* backfill) {
  auto present = has_column(conn, column);
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  TOVREL_TRY(conn.exec(alter));
  if (backfill != nullptr) TOVREL_TRY(conn.exec(backfill));
  return {};
}

StoreResult<void> backfill_content_hashes(sql::Connection& conn) {
  std::vector<std::pair<std::string, std::string>> rows;
  {
    auto st = conn.prepare("SELECT id, content FROM tovrels WHERE content_hash IS NULL");
    if (!st) return std::unexpected(st.error());
    TOVREL_TRY(detail::for_each_row(*st, [&](const sql::Statement& row) -> StoreResult<void> {
      auto id = row.column_text(0);
      auto content = row.column_text(1);
      if (id && content) rows.emplace_back(std::move(*id), std::move(*content));
      return {};
    }));
  }
  if (rows.empty()) return {};
  auto update = conn.prepare("UPDATE tovrels SET content_hash = ?1 WHERE id = ?2");
  if (!update) return std::unexpected(update.error());
  for (const auto& [id, content] : rows) {
    update->reset();
    TOVREL_TRY(update->bind_text(1, normalized_content_hash(content)));
    TOVREL_TRY(update->bind_text(2, id));
    TOVREL_TRY(update->run());
  }
  return {};
}

StoreResult<void> seed_coherence_state(sql::Connection& conn) {
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  auto count = count_coherence_rows(conn);
  if (!count) return std::unexpected(count.error());  // the guard rolls back
  if (*count == 0) {
    auto st = conn.prepare(
        "INSERT INTO coherence_state (id, baseline_valence, character_strengths, purpose_vector, drift_score, "
        "updated_at) VALUES (1, 0.3, ?, '[]', 0.0, ?)");
    if (!st) return std::unexpected(st.error());
    TOVREL_TRY(st->bind_text(1, serialize_character_strengths(CharacterStrengths{})));
    TOVREL_TRY(st->bind_text(2, format_store_time(clock_now())));
    TOVREL_TRY(st->run());
  }
  return tx->commit();
}

// Whether the schema holds an object of `type` ("table", "index") named `name`.
StoreResult<bool> has_schema_object(sql::Connection& conn, std::string_view type, std::string_view name) {
  auto st = conn.prepare("SELECT count(*) FROM sqlite_master WHERE type = ?1 AND name = ?2");
  if (!st) return std::unexpected(st.error());
  TOVREL_TRY(st->bind_text(1, type));
  TOVREL_TRY(st->bind_text(2, name));
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  auto n = *row ? st->column_int64(0) : StoreResult<std::int64_t>(0);
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// Where the values of an earlier version's column of marks stay once they are taken over.
constexpr std::string_view kTakenMarksColumn = "local_change_taken";

// The marks of an earlier version that kept them in the column `tovrels.local_change`, found
// through its partial index `idx_tovrels_changed_here` (which it builds again whenever it opens
// the vault): every memory that index holds waits here, as a change made here, under a number
// after every one given so far, in the order that version pushed them (oldest `modified_at`
// first). A memory that waits here already takes the new number.
//
// Only what the index holds is read: the memories' rows, where `local_change` lies after the
// content, are neither read nor written. The ids go through a table in memory, in the index's
// order (its rowids number them), so that the index can go before the marks are written: the
// vault zeroes the pages it frees, and the marks then take those pages instead of new ones.
//
// The column is renamed, which rewrites the schema's text and no memory's row: its values stay
// where nothing reads them. Were they kept under their name, that version, opening the vault
// again, would build its index over them and push every memory they marked once more, each as a
// change made here, over versions made elsewhere since. Finding no column of its own, it adds one,
// empty, and marks by time stamps what changed here (add_sync_tables). When the renamed column is
// there already (that version opened the vault again since, and marked in a new column), the new
// column's marks are cleared instead, through its index: only the memories it marked are written.
StoreResult<void> take_over_column_marks(sql::Connection& conn) {
  TOVREL_TRY(conn.exec(
      "CREATE TEMP TABLE taken_marks (id TEXT);"
      "INSERT INTO taken_marks (id) SELECT id FROM tovrels INDEXED BY idx_tovrels_changed_here WHERE local_change "
      "IS NOT NULL ORDER BY modified_at, id;"));
  auto taken_before = has_column(conn, kTakenMarksColumn);
  if (!taken_before) return std::unexpected(taken_before.error());
  if (*taken_before) {
    TOVREL_TRY(conn.exec(
        "UPDATE tovrels INDEXED BY idx_tovrels_changed_here SET local_change = NULL WHERE local_change IS NOT NULL;"));
  }
  TOVREL_TRY(conn.exec("DROP INDEX idx_tovrels_changed_here;"));
  // The last number given so far, read once (within the statement below, SQLite reads it again for
  // every row).
  auto last = conn.query_int64(
      "SELECT max(ifnull((SELECT value FROM app_metrics WHERE key = 'local_changes'), 0), ifnull((SELECT max(change) "
      "FROM unsynced), 0))");
  if (!last) return std::unexpected(last.error());
  {
    auto insert = conn.prepare(
        "INSERT INTO unsynced (id, change, changed_here) SELECT id, ?1 + rowid, 1 FROM taken_marks WHERE true ORDER "
        "BY rowid ON CONFLICT(id) DO UPDATE SET change = excluded.change, changed_here = 1");
    if (!insert) return std::unexpected(insert.error());
    TOVREL_TRY(insert->bind_int64(1, *last));
    TOVREL_TRY(insert->run());
  }
  TOVREL_TRY(conn.exec("DROP TABLE temp.taken_marks;"));
  if (!*taken_before) {
    TOVREL_TRY(conn.exec(fmt::format("ALTER TABLE tovrels RENAME COLUMN local_change TO {};", kTakenMarksColumn)));
  }
  return detail::catch_up_change_counter(conn);
}

// The push marks and the known versions (push_marks.hpp), with what the marks of earlier versions
// left to push:
//   - An earlier version that marked in a column of `tovrels`: take_over_column_marks.
//   - An earlier version that marked by time stamps (no such column; its index
//     `idx_tovrels_unsynced`, built again whenever it opens the vault): every memory whose
//     `synced_at` is not the very `modified_at` it was stamped with at its last exchange, or that
//     was never stamped, waits. Its own rule counted only a `modified_at` after the stamp, and so
//     hid an edit made after a copy stamped by a device whose clock ran ahead. Done when the
//     tables are made, and again whenever that index is there. This version keeps `synced_at`
//     equal to `modified_at` on every memory it pushes or pulls, so such a version finds what
//     changed here as changed.
// One step of the upgrade, in one transaction: an open that stops midway leaves the vault as it
// found it, and the next open takes the marks over. Every mark it writes is of a memory it read in
// the same transaction, so the step runs without the foreign-key look-up of each one.
StoreResult<void> add_sync_tables(sql::Connection& conn) {
  auto had_tables = has_schema_object(conn, "table", "unsynced");
  if (!had_tables) return std::unexpected(had_tables.error());
  TOVREL_TRY(conn.exec(TOVREL_CREATE_SYNC_TABLES));
  auto column_marks = has_column(conn, "local_change");
  if (!column_marks) return std::unexpected(column_marks.error());
  if (*column_marks) {
    auto column_index = has_schema_object(conn, "index", "idx_tovrels_changed_here");
    if (!column_index) return std::unexpected(column_index.error());
    if (*column_index) TOVREL_TRY(take_over_column_marks(conn));
  }
  auto stamp_index = has_schema_object(conn, "index", "idx_tovrels_unsynced");
  if (!stamp_index) return std::unexpected(stamp_index.error());
  if ((!*had_tables && !*column_marks) || *stamp_index) {
    TOVREL_TRY(detail::mark_unsynced_by_query(
        conn, "SELECT id, modified_at FROM tovrels WHERE synced_at IS NULL OR modified_at IS NOT synced_at", true));
  }
  // The indexes of the earlier marks, and the one on `modified_at` alone before them (nothing
  // else looks memories up by their modification time).
  return conn.exec("DROP INDEX IF EXISTS idx_tovrels_unsynced; DROP INDEX IF EXISTS idx_tovrels_modified_at;");
}

// The columns a known version gained after the table was first made: when a deletion was made,
// and the mark of a deletion to be sent again (push_marks.hpp). Adding them rewrites no row.
StoreResult<void> add_known_version_columns(sql::Connection& conn) {
  auto present = has_column(conn, "resend", "known_versions");
  if (!present) return std::unexpected(present.error());
  if (*present) return {};
  return conn.exec(
      "ALTER TABLE known_versions ADD COLUMN deleted_at TEXT;"
      "ALTER TABLE known_versions ADD COLUMN resend INTEGER NOT NULL DEFAULT 0;");
}

}  // namespace

StoreResult<bool> has_column(sql::Connection& conn, std::string_view name, std::string_view table) {
  auto st = conn.prepare(fmt::format("PRAGMA table_info('{}')", table));
  if (!st) return std::unexpected(st.error());
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return false;
    auto column = st->column_text(1);
    if (column && *column == name) return true;
  }
}

StoreResult<int> foreign_keys_enabled(sql::Connection& conn) {
  auto v = conn.query_int64("PRAGMA foreign_keys");
  if (!v) return std::unexpected(v.error());
  return static_cast<int>(*v);
}

StoreResult<int> count_coherence_rows(sql::Connection& conn) {
  auto v = conn.query_int64("SELECT COUNT(*) FROM coherence_state");
  if (!v) return std::unexpected(v.error());
  return static_cast<int>(*v);
}

std::string serialize_character_strengths(const CharacterStrengths& s) {
  const std::pair<const char*, double> members[] = {
      {"curiosity", s.curiosity}, {"creativity", s.creativity}, {"wisdom", s.wisdom},
      {"kindness", s.kindness},   {"courage", s.courage},       {"integrity", s.integrity},
      {"beauty", s.beauty},       {"hope", s.hope},             {"perseverance", s.perseverance},
  };
  std::string out = "{";
  for (const auto& [name, value] : members) {
    if (out.size() > 1) out += ',';
    out += '"';
    out += name;
    out += "\":";
    json::append_double(out, value);
  }
  out += '}';
  return out;
}

StoreResult<void> rebuild_tovrels_v3(sql::Connection& conn) {
  return run_step(conn, [&]() -> StoreResult<void> {
    TOVREL_TRY(conn.exec(kRebuildV3));
    // The copy gave the memories new rowids, which key the full-text rows.
    return conn.exec(kRebuildFts);
  });
}

StoreResult<void> rebuild_tovrels_v7(sql::Connection& conn) {
  return run_step(conn, [&]() -> StoreResult<void> {
    TOVREL_TRY(conn.exec(kRebuildV7));
    return conn.exec(kRebuildFts);
  });
}

StoreResult<void> migrate_schema(sql::Connection& conn) {
  TOVREL_TRY(conn.exec("PRAGMA journal_mode=WAL;"));
  TOVREL_TRY(conn.exec("PRAGMA foreign_keys=ON;"));
  TOVREL_TRY(conn.exec(kBaseBatch));

  auto version_read = conn.query_int64("PRAGMA user_version");
  if (!version_read) return std::unexpected(version_read.error());
  const auto v = static_cast<std::int32_t>(*version_read);

  if (v <= 0) {
    TOVREL_TRY(run_step(conn, [&]() -> StoreResult<void> {
      TOVREL_TRY(add_column_if_missing(conn, "scope", "ALTER TABLE tovrels ADD COLUMN scope TEXT NOT NULL DEFAULT 'moment'",
                                "UPDATE tovrels SET scope = 'moment' WHERE scope IS NULL OR scope = ''"));
      TOVREL_TRY(add_column_if_missing(conn, "content_type",
                                "ALTER TABLE tovrels ADD COLUMN content_type TEXT NOT NULL DEFAULT 'text'",
                                "UPDATE tovrels SET content_type = 'text' WHERE content_type IS NULL OR "
                                "content_type = ''"));
      return add_column_if_missing(conn, "occurred_at", "ALTER TABLE tovrels ADD COLUMN occurred_at TEXT", nullptr);
    }));
  }
  if (v <= 1) {
    TOVREL_TRY(run_step(conn, [&]() -> StoreResult<void> {
      TOVREL_TRY(conn.exec("DROP TRIGGER IF EXISTS tovrels_ai;"
                    "DROP TRIGGER IF EXISTS tovrels_ad;"
                    "DROP TRIGGER IF EXISTS tovrels_au;"));
      return conn.exec(kRebuildFts);
    }));
  }
  if (v <= 2) {
    TOVREL_TRY(with_foreign_keys_off(conn, [&] { return rebuild_tovrels_v3(conn); }));
  }
  TOVREL_TRY(run_step(conn, [&]() -> StoreResult<void> {
    TOVREL_TRY(add_column_if_missing(conn, "content_hash", "ALTER TABLE tovrels ADD COLUMN content_hash TEXT", nullptr));
    TOVREL_TRY(conn.exec("CREATE INDEX IF NOT EXISTS idx_tovrels_content_hash ON tovrels(content_hash);"
                  "CREATE TABLE IF NOT EXISTS app_metrics (key TEXT PRIMARY KEY, value INTEGER NOT NULL);"));
    return backfill_content_hashes(conn);
  }));
  TOVREL_TRY(run_step(conn, [&]() -> StoreResult<void> {
    return add_column_if_missing(conn, "modified_at", "ALTER TABLE tovrels ADD COLUMN modified_at TEXT",
                                 "UPDATE tovrels SET modified_at = created_at WHERE modified_at IS NULL;");
  }));
  TOVREL_TRY(run_step(conn, [&]() -> StoreResult<void> {
    // Only right after adding the column: on a vault that has it, NULL marks a memory never pushed.
    return add_column_if_missing(conn, "synced_at", "ALTER TABLE tovrels ADD COLUMN synced_at TEXT",
                                 "UPDATE tovrels SET synced_at = modified_at WHERE synced_at IS NULL;");
  }));
  if (v <= 6) {
    TOVREL_TRY(with_foreign_keys_off(conn, [&] { return rebuild_tovrels_v7(conn); }));
  }
  TOVREL_TRY(run_step(conn, [&]() -> StoreResult<void> {
    // A memory that an older program wrote without a modification time gets its creation time. Such
    // memories are found through an index that holds only them (none, as every save writes the
    // time): a look without it, at every open, read every memory's row (the column lies after the
    // content), and one damaged page of the table kept the daemon from starting.
    return conn.exec("CREATE INDEX IF NOT EXISTS idx_tovrels_undated ON tovrels(id) WHERE modified_at IS NULL;"
                     "UPDATE tovrels SET modified_at = created_at WHERE modified_at IS NULL;");
  }));
  TOVREL_TRY(run_step(conn, [&]() -> StoreResult<void> { return conn.exec(CREATE_TOMBSTONES); }));
  TOVREL_TRY(run_step(conn, [&]() -> StoreResult<void> { return conn.exec(CREATE_ACCESS_EVENTS); }));
  TOVREL_TRY(run_step(conn, [&]() -> StoreResult<void> {
    TOVREL_TRY(add_column_if_missing(conn, "agent_id", "ALTER TABLE tovrels ADD COLUMN agent_id TEXT", nullptr));
    return conn.exec("CREATE INDEX IF NOT EXISTS idx_tovrels_agent_id ON tovrels(agent_id);");
  }));
  TOVREL_TRY(run_step(conn, [&]() -> StoreResult<void> {
    // A save looks up the newest earlier memory of its session; without this index a session
    // first seen in a large vault costs a walk over every memory of the source.
    return conn.exec("CREATE INDEX IF NOT EXISTS idx_tovrels_session ON tovrels(" TOVREL_SESSION_KEY
                     ", source, created_at);");
  }));
  TOVREL_TRY(run_step(conn, [&]() -> StoreResult<void> {
    // A save links the memory to the newest memories of its source: through this index that is
    // a read of those rows, not a walk down all memories by time until enough of the source
    // turn up (hundreds for a rare source).
    return conn.exec("CREATE INDEX IF NOT EXISTS idx_tovrels_source_created ON tovrels(source, created_at);");
  }));
  TOVREL_TRY(run_step(conn, [&]() -> StoreResult<void> {
    // The listings by time and tag read this instead of the memories' rows. On a vault that
    // lacks it, building it reads every row once, at this open. The indexes it replaces, and the
    // rank index of a layer that an earlier version built, go (listing_indexes.hpp).
    return conn.exec(TOVREL_CREATE_LISTING_INDEXES TOVREL_DROP_REPLACED_LISTING_INDEXES);
  }));
  TOVREL_TRY(with_foreign_keys_off(
      conn, [&] { return run_step(conn, [&]() -> StoreResult<void> { return add_sync_tables(conn); }); }));
  TOVREL_TRY(run_step(conn, [&]() -> StoreResult<void> { return add_known_version_columns(conn); }));

  return seed_coherence_state(conn);
}

StoreResult<TovrelStore> init_schema(sql::Connection conn, std::filesystem::path vault_dir) {
  TOVREL_TRY(migrate_schema(conn));
  return TovrelStore(std::move(conn), std::move(vault_dir));
}

#undef CREATE_TOMBSTONES
#undef CREATE_ACCESS_EVENTS

}  // namespace tovrel
