#include "tovrel-format/hygiene.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "row_helpers.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/tombstones.hpp"

namespace tovrel {

namespace {

// The pass reads every memory once, in rowid order, and sorts it by the 24-hour cut-off itself:
// the recently retrieved ones are strengthened, the others are decay candidates. It compares
// last_retrieved with the cut-off text exactly as "last_retrieved >= ?1" and
// "last_retrieved IS NULL OR last_retrieved < ?1" would (binary text order; NULL is a
// candidate; a blob sorts after every text), and writes by rowid in the same order. On a vault
// of 100 000 memories one scan and one ordered write pass take less than half the time of a
// strengthening UPDATE, a candidate SELECT and one UPDATE by id per memory (page reads and
// index lookups, not the arithmetic, are the cost).
constexpr std::string_view kDecayScanSql =
    "SELECT rowid, last_retrieved, id, strength, retrievals, created_at FROM tovrels";
constexpr std::string_view kStrengthenOneSql =
    "UPDATE tovrels SET strength = MIN(2.0, strength + 0.15) WHERE rowid = ?1";
constexpr std::string_view kDecayWriteSql = "UPDATE tovrels SET strength = ?1 WHERE rowid = ?2";

// The weekly run changes a quarter of a freshly imported vault at once, so it is written for
// page traffic. A statement that changes many rows of `tovrels` keeps a statement journal: a
// copy of every page it touches, taken so that it can undo itself alone, because its index on
// the session key calls functions and its constraints or cascades may fail half-way. The run's
// transaction undoes everything on any failure anyway, so the memories are changed one row at a
// time by rowid, in rowid order (an UPDATE of one row keeps no statement journal, a DELETE of one
// row only the few pages of that row), and the rows that reference a pruned memory are deleted
// before the memory itself, table by table through their indexes (deleting a referencing row
// keeps none either), leaving the foreign-key cascades nothing to find. The end state is that
// of the plain statements:
//   UPDATE tovrels SET layer = 'semantic', source = 'consolidation'
//     WHERE layer = 'episodic' AND retrievals >= 5;
//   DELETE FROM tovrels WHERE strength < 0.05 AND imagined = 1;  -- cascading to its rows
constexpr std::string_view kPromoteRowidsSql =
    "SELECT rowid FROM tovrels WHERE layer = 'episodic' AND retrievals >= 5 ORDER BY rowid";
constexpr std::string_view kPromoteOneSql =
    "UPDATE tovrels SET layer = 'semantic', source = 'consolidation' WHERE rowid = ?1";
#define TOVREL_PRUNED_WHERE "strength < 0.05 AND imagined = 1"
#define TOVREL_PRUNED_IDS "(SELECT id FROM tovrels WHERE " TOVREL_PRUNED_WHERE ")"
constexpr std::string_view kPruneRowsSql = "SELECT rowid, id FROM tovrels WHERE " TOVREL_PRUNED_WHERE " ORDER BY rowid";
// Up to this many pruned memories, their full-text rows are found one by one through the
// full-text index; beyond it one scan of the full-text table is cheaper.
constexpr std::size_t kPruneFtsLookupMax = 256;
constexpr std::string_view kPruneFtsSql = "DELETE FROM tovrels_fts WHERE id IN " TOVREL_PRUNED_IDS;
// One tombstone per id: a memory deleted before, brought back by an import or a sync pull and
// now pruned keeps its row with the newer date (a plain INSERT would fail the whole run).
constexpr std::string_view kPruneTombstonesSql =
    "INSERT INTO tombstones (id, deleted_at) SELECT id, ?1 FROM tovrels WHERE " TOVREL_PRUNED_WHERE " "
    "ON CONFLICT(id) DO UPDATE SET deleted_at = MAX(tombstones.deleted_at, excluded.deleted_at)";
// The rows of every table that references a memory (ON DELETE CASCADE in the schema), each
// through an index on the referencing column.
constexpr std::string_view kPruneReferencesSql[] = {
    "DELETE FROM tovrel_links WHERE source_id = ?1",     "DELETE FROM tovrel_links WHERE target_id = ?1",
    "DELETE FROM tovrel_embeddings WHERE tovrel_id = ?1", "DELETE FROM memory_evidence WHERE memory_id = ?1",
    "DELETE FROM memory_evidence WHERE evidence_id = ?1", "DELETE FROM annotations WHERE memory_id = ?1",
};
#undef TOVREL_PRUNED_IDS
#undef TOVREL_PRUNED_WHERE
constexpr std::string_view kPruneOneSql = "DELETE FROM tovrels WHERE rowid = ?1";

constexpr std::string_view kInsertRunSql =
    "INSERT INTO consolidation_runs (id, run_at, episodes_processed, semantics_created, tovrels_decayed, notes) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6)";

struct DecayRow {
  std::int64_t rowid = 0;
  bool recent = false;  // retrieved at or after the cut-off: strengthened, not a candidate
  // Candidates only:
  double strength = 0.0;
  std::int64_t retrievals = 0;
  std::string created_at;
  std::optional<std::string> last_retrieved;
};

std::uint32_t changes_u32(const sql::Connection& conn) {
  const int n = conn.changes();
  return n < 0 ? 0U : static_cast<std::uint32_t>(n);
}

std::int32_t saturate_i32(std::uint64_t v) {
  constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max());
  return static_cast<std::int32_t>(v > max ? max : v);
}

// Every row, classified; a candidate whose columns cannot be read as id text, strength number,
// retrievals integer, created_at text and last_retrieved text or NULL fails the whole read.
StoreResult<std::vector<DecayRow>> read_decay_rows(sql::Connection& conn, const std::string& cutoff) {
  auto st = conn.prepare(kDecayScanSql);
  if (!st) return std::unexpected(std::move(st).error());
  return detail::collect_rows(*st, [&](const sql::Statement& r) -> StoreResult<DecayRow> {
    DecayRow row;
    TOVREL_TRY(detail::column_into(r, 0, row.rowid));
    auto type = r.column_type(1);
    if (!type) return std::unexpected(std::move(type).error());
    if (*type == sql::ColumnType::Blob) {
      row.recent = true;
    } else if (*type == sql::ColumnType::Text) {
      auto text = r.column_text(1);
      if (!text) return std::unexpected(std::move(text).error());
      if (*text >= cutoff) {
        row.recent = true;
      } else {
        row.last_retrieved = std::move(*text);
      }
    } else if (*type != sql::ColumnType::Null) {
      // A number sorts before every text, so it is a candidate, and not a readable one.
      auto text = r.column_text_opt(1);
      if (!text) return std::unexpected(std::move(text).error());
    }
    if (!row.recent) {
      std::string id;  // read only to check it is text
      TOVREL_TRY(detail::column_into(r, 2, id));
      TOVREL_TRY(detail::column_into(r, 3, row.strength));
      TOVREL_TRY(detail::column_into(r, 4, row.retrievals));
      TOVREL_TRY(detail::column_into(r, 5, row.created_at));
    }
    return row;
  });
}

StoreResult<std::vector<std::int64_t>> read_rowids(sql::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  std::vector<std::int64_t> out;
  TOVREL_TRY(detail::for_each_row(*st, [&](const sql::Statement& r) -> StoreResult<void> {
    TOVREL_TRY(detail::column_into(r, 0, out.emplace_back()));
    return {};
  }));
  return out;
}

// Runs `sql` (one row by rowid ?1) for each rowid: the number of rows it changed.
StoreResult<std::uint32_t> change_each(sql::Connection& conn, std::string_view sql,
                                       const std::vector<std::int64_t>& rowids) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  std::uint32_t changed = 0;
  for (const std::int64_t rowid : rowids) {
    st->reset();
    TOVREL_TRY(st->bind_int64(1, rowid));
    TOVREL_TRY(st->run());
    changed += changes_u32(conn);
  }
  return changed;
}

// Deletes every row that references one of `ids`, table by table, the ids in index order.
StoreResult<void> delete_references(sql::Connection& conn, std::vector<std::string> ids) {
  std::sort(ids.begin(), ids.end());
  for (std::string_view sql : kPruneReferencesSql) {
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(std::move(st).error());
    for (const std::string& id : ids) {
      st->reset();
      TOVREL_TRY(st->bind_text(1, id));
      TOVREL_TRY(st->run());
    }
  }
  return {};
}

// Keeps the embedding index in step with deleted memories; the deletion itself is committed,
// so an index that cannot be refreshed is reloaded at its next use instead.
void forget_embeddings(sql::Connection& conn, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  if (!embedding_index_refresh(conn, ids)) embedding_index_invalidate(conn);
}

ConsolidationRun new_run(std::string_view prefix) {
  ConsolidationRun run;
  run.id = fmt::format("{}{}", prefix, unix_millis(clock_now()));
  run.run_at = clock_now();
  return run;
}

}  // namespace

double decay_factor(UtcTime reference, UtcTime now, std::int64_t retrievals) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - reference).count();
  std::int64_t days = seconds / kDecayWindowSeconds;
  if (days < 1) days = 0;
  return std::exp(static_cast<double>(days) / ((static_cast<double>(retrievals) + 1.0) * -3.0));
}

StoreResult<DecayCounts> apply_decay(sql::Connection& conn, std::stop_token stop) {
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());

  const UtcTime now = clock_now();
  const std::string cutoff = format_store_time(now - std::chrono::seconds{kDecayWindowSeconds});
  DecayCounts counts;

  // Every row is read before the first write.
  auto rows = read_decay_rows(conn, cutoff);
  if (!rows) return std::unexpected(std::move(rows).error());

  auto strengthen = conn.prepare(kStrengthenOneSql);
  if (!strengthen) return std::unexpected(std::move(strengthen).error());
  auto write = conn.prepare(kDecayWriteSql);
  if (!write) return std::unexpected(std::move(write).error());
  constexpr std::size_t kRowsPerStopCheck = 1024;
  std::size_t done = 0;
  for (const DecayRow& row : *rows) {
    if (done++ % kRowsPerStopCheck == 0 && stop.stop_requested()) {
      return std::unexpected(StoreError::database(std::string(kDecayStopped)));
    }
    if (row.recent) {
      // Counted as changed also when it already stands at 2.0.
      strengthen->reset();
      TOVREL_TRY(strengthen->bind_int64(1, row.rowid));
      TOVREL_TRY(strengthen->run());
      counts.strengthened += changes_u32(conn);
      continue;
    }
    std::optional<UtcTime> reference;
    if (row.last_retrieved) reference = parse_rfc3339(*row.last_retrieved);
    if (!reference) reference = parse_rfc3339(row.created_at);
    if (!reference) reference = now;

    // fmax, not std::max: a NaN product gives the floor rather than NaN.
    const double updated = std::fmax(row.strength * decay_factor(*reference, now, row.retrievals), kStrengthFloor);
    if (std::fabs(updated - row.strength) > kDecayWriteThreshold) {
      write->reset();
      TOVREL_TRY(write->bind_double(1, updated));
      TOVREL_TRY(write->bind_int64(2, row.rowid));
      TOVREL_TRY(write->run());
      ++counts.decayed;
    }
  }
  TOVREL_TRY(tx->commit());
  return counts;
}

StoreResult<WeeklyCounts> consolidate_weekly(sql::Connection& conn) {
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  WeeklyCounts counts;

  // Both sets are read before the first write; neither step changes the columns that select
  // the other.
  auto promotable = read_rowids(conn, kPromoteRowidsSql);
  if (!promotable) return std::unexpected(std::move(promotable).error());
  // The memories about to go (their ids also for the embedding index once the run is committed).
  std::vector<std::int64_t> pruned_rowids;
  std::vector<std::string> pruned_ids;
  {
    auto st = conn.prepare(kPruneRowsSql);
    if (!st) return std::unexpected(std::move(st).error());
    TOVREL_TRY(detail::for_each_row(*st, [&](const sql::Statement& r) -> StoreResult<void> {
      TOVREL_TRY(detail::column_into(r, 0, pruned_rowids.emplace_back()));
      TOVREL_TRY(detail::column_into(r, 1, pruned_ids.emplace_back()));
      return {};
    }));
  }

  // The pruning goes first: its pages are written once and not needed again, and the
  // promotion's (a large part of the table) stay in the page cache as far as it holds them
  // (the other way round the pruning pushed them out to be read and written again). An
  // episode that is both promoted and pruned counts in both, as when the promotion ran first;
  // its end state (gone, with a tombstone) is the same.
  // With nothing to prune the statements below would change nothing; the full-text one alone
  // scans the whole full-text table.
  if (!pruned_ids.empty()) {
    if (pruned_ids.size() <= kPruneFtsLookupMax) {
      for (const std::string& id : pruned_ids) TOVREL_TRY(delete_fulltext_rows(conn, id));
    } else {
      TOVREL_TRY(conn.exec(kPruneFtsSql));
    }
    auto st = conn.prepare(kPruneTombstonesSql);
    if (!st) return std::unexpected(std::move(st).error());
    TOVREL_TRY(st->bind_text(1, format_store_time(clock_now())));
    TOVREL_TRY(st->run());
    TOVREL_TRY(delete_references(conn, pruned_ids));
    auto pruned = change_each(conn, kPruneOneSql, pruned_rowids);
    if (!pruned) return std::unexpected(std::move(pruned).error());
    counts.pruned = *pruned;
  }

  auto promoted = change_each(conn, kPromoteOneSql, *promotable);
  if (!promoted) return std::unexpected(std::move(promoted).error());
  counts.promoted = static_cast<std::uint32_t>(promotable->size());

  TOVREL_TRY(tx->commit());
  forget_embeddings(conn, pruned_ids);
  return counts;
}

StoreResult<void> record_consolidation_run(sql::Connection& conn, const ConsolidationRun& run) {
  auto st = conn.prepare(kInsertRunSql);
  if (!st) return std::unexpected(std::move(st).error());
  auto as_i64 = [](const std::optional<std::int32_t>& v) -> std::optional<std::int64_t> {
    if (!v) return std::nullopt;
    return std::int64_t{*v};
  };
  TOVREL_TRY(st->bind_text(1, run.id));
  TOVREL_TRY(st->bind_text(2, format_store_time(run.run_at)));
  TOVREL_TRY(st->bind_int64_opt(3, as_i64(run.episodes_processed)));
  TOVREL_TRY(st->bind_int64_opt(4, as_i64(run.semantics_created)));
  TOVREL_TRY(st->bind_int64_opt(5, as_i64(run.tovrels_decayed)));
  TOVREL_TRY(st->bind_text_opt(6, run.notes));
  return st->run();
}

ConsolidationRun decay_consolidation_run(const DecayCounts& counts) {
  ConsolidationRun run = new_run("decay_");
  run.episodes_processed = saturate_i32(std::uint64_t{counts.strengthened} + counts.decayed);
  run.semantics_created = saturate_i32(counts.strengthened);
  run.tovrels_decayed = saturate_i32(counts.decayed);
  run.notes = fmt::format("Daily hygiene: strengthened {}, decayed {}", counts.strengthened, counts.decayed);
  return run;
}

ConsolidationRun weekly_consolidation_run(const WeeklyCounts& counts, bool scheduled) {
  ConsolidationRun run = new_run("weekly_");
  run.episodes_processed = saturate_i32(std::uint64_t{counts.promoted} + counts.pruned);
  run.semantics_created = saturate_i32(counts.promoted);
  run.notes = fmt::format("{}: promoted {}, pruned {}",
                          scheduled ? "Weekly consolidation (scheduled)" : "Weekly consolidation", counts.promoted,
                          counts.pruned);
  return run;
}

ConsolidationRun narrative_consolidation_run(std::uint32_t window_days, std::uint64_t groups, std::uint64_t episodes,
                                             std::uint64_t created, std::uint64_t duplicates, std::uint64_t failed) {
  ConsolidationRun run = new_run("narr_");
  run.episodes_processed = saturate_i32(episodes);
  run.semantics_created = saturate_i32(created);
  run.notes = fmt::format("Narrative distillation ({}d window): {} groups, {} created, {} duplicates, {} failed",
                          window_days, groups, created, duplicates, failed);
  return run;
}

}  // namespace tovrel
