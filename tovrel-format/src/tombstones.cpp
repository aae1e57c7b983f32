/*
 * Removes memories from the store, records their tombstones, marks synced versions and logs
 * accesses. The functions that change rows share one pattern: begin a transaction, prepare a
 * cached statement, run it for the whole batch, commit after the last row. An error on the way
 * returns before the commit, so a batch is never committed in part. Deleting has one step more:
 * the embedding index is brought in step after the commit. Tombstones read back pass through a row
 * converter that drops incomplete rows.
 */
#include "tovrel-format/tombstones.hpp"

#include <algorithm>
#include <utility>

#include "row_helpers.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/store_save.hpp"

namespace tovrel {

StoreResult<void> delete_tovrel(sql::Connection& conn, std::string_view id, bool write_tombstone) {
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());

  // The rows of "DELETE FROM tovrels_fts WHERE id = ?1", found through the full-text index.
  TOVREL_TRY(delete_fulltext_rows(conn, id));

  // This runs in the same transaction as the full-text delete above, so the memory and its search
  // rows disappear together.
  auto row = conn.prepare_cached("DELETE FROM tovrels WHERE id = ?1");
  if (!row) return std::unexpected(std::move(row).error());
  TOVREL_TRY((*row)->bind_text(1, id));
  TOVREL_TRY((*row)->run());
  // SQLite's change count belongs to the statement run last, so it has to be read here, before the
  // tombstone upsert replaces it. Zero means that no memory has this id. The rollback then undoes
  // the full-text delete too, and no tombstone is left for an unknown id.
  if (conn.changes() == 0) {
    tx->rollback();
    return std::unexpected(StoreError::not_found(std::string(id)));
  }

  // The tombstone shares the transaction with the delete, so no reader sees the memory gone while
  // the tombstone is still to come.
  if (write_tombstone) {
    auto tomb = conn.prepare_cached(kUpsertTombstoneSql);
    if (!tomb) return std::unexpected(std::move(tomb).error());
    TOVREL_TRY((*tomb)->bind_text(1, id));
    TOVREL_TRY((*tomb)->bind_text(2, format_store_time(clock_now())));
    TOVREL_TRY((*tomb)->run());
  }
  TOVREL_TRY(tx->commit());

  // The embedding row went with the memory (ON DELETE CASCADE). The deletion is committed
  // whatever happens here: when the index cannot be brought in step it reloads at its next use.
  const std::string ids[] = {std::string(id)};
  if (!embedding_index_refresh(conn, ids)) embedding_index_invalidate(conn);
  return {};
}

// Each mark is an id and the modified_at stamp of the version exchanged. synced_at takes the stamp
// in any case, but the unsynced row goes only if the memory still carries it. Say version T1 was
// exchanged and the memory was edited at T2 meanwhile: synced_at becomes T1 and the unsynced row
// stays, so the edit still waits. An id without a memory changes nothing and is no error.
StoreResult<void> mark_synced(sql::Connection& conn, std::span<const std::pair<std::string, std::string>> marks) {
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  auto st = conn.prepare_cached("UPDATE tovrels SET synced_at = ?1 WHERE id = ?2");
  if (!st) return std::unexpected(std::move(st).error());
  // The memory still is the version exchanged (its modified_at is the stamp): no change of this
  // device waits any more.
  auto unmark = conn.prepare_cached(
      "DELETE FROM unsynced WHERE id = ?2 AND EXISTS (SELECT 1 FROM tovrels WHERE tovrels.id = ?2 AND modified_at = ?1)");
  if (!unmark) return std::unexpected(std::move(unmark).error());
  for (const auto& [id, stamp] : marks) {
    // Both statements number their parameters alike, ?1 the stamp and ?2 the id, which lets one
    // loop bind them. Keep that numbering when changing either text.
    for (sql::Statement* statement : {*st, *unmark}) {
      // SQLite refuses to bind to a statement that has been stepped and not reset, so each pass
      // resets first.
      statement->reset();
      TOVREL_TRY(statement->bind_text(1, stamp));
      TOVREL_TRY(statement->bind_text(2, id));
      TOVREL_TRY(statement->run());
      statement->reset();
    }
  }
  return tx->commit();
}

// An id that already has a tombstone keeps its own deleted_at, whether the incoming time is
// earlier or later. If an id occurs twice in the batch, the first entry wins. Both rest on id
// being unique in the table.
StoreResult<void> add_missing_tombstones(sql::Connection& conn, std::span<const Tombstone> tombstones) {
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  auto st = conn.prepare_cached("INSERT OR IGNORE INTO tombstones (id, deleted_at) VALUES (?1, ?2)");
  if (!st) return std::unexpected(std::move(st).error());
  for (const auto& [id, deleted_at] : tombstones) {
    (*st)->reset();
    TOVREL_TRY((*st)->bind_text(1, id));
    TOVREL_TRY((*st)->bind_text(2, deleted_at));
    TOVREL_TRY((*st)->run());
  }
  return tx->commit();
}

// Expects id in column 0 and deleted_at in column 1, so a query passed through here must select
// them in that order. If either has no text, there is no tombstone.
std::optional<Tombstone> tombstone_row(const sql::Statement& row) {
  auto id = row.column_text(0);
  auto deleted_at = row.column_text(1);
  if (!id || !deleted_at) return std::nullopt;
  return Tombstone{std::move(*id), std::move(*deleted_at)};
}

// The query has no ORDER BY, so callers must not count on the order of the result.
StoreResult<std::vector<Tombstone>> list_tombstones(sql::Connection& conn) {
  auto st = conn.prepare_cached("SELECT id, deleted_at FROM tombstones");
  if (!st) return std::unexpected(std::move(st).error());
  std::vector<Tombstone> out;
  TOVREL_TRY(detail::for_each_row(**st, [&](const sql::Statement& row) -> StoreResult<void> {
    // An incomplete row is skipped without an error, and the rest of the list still comes back.
    if (auto t = tombstone_row(row)) out.push_back(std::move(*t));
    return {};
  }));
  return out;
}

// These words are what the op column of access_events holds, so changing one splits old rows from
// new ones.
std::string_view access_op_text(AccessOp op) {
  switch (op) {
    case AccessOp::Get: return "get";
    case AccessOp::SearchHit: return "search_hit";
    case AccessOp::Export: return "export";
  }
  // Reached only by a value outside the cases above, which is then logged as a plain get.
  return "get";
}

StoreResult<void> record_access_events(sql::Connection& conn, std::span<const AccessEvent> events) {
  if (events.empty()) return {};
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  // The clock is read once, so all the events of one call carry the same time.
  const std::string at = format_store_time(clock_now());
  auto st = conn.prepare_cached(kInsertAccessEventSql);
  if (!st) return std::unexpected(std::move(st).error());
  for (const AccessEvent& e : events) {
    (*st)->reset();
    TOVREL_TRY((*st)->bind_text(1, e.memory_id));
    TOVREL_TRY((*st)->bind_text(2, access_op_text(e.op)));
    TOVREL_TRY((*st)->bind_text(3, e.client));
    TOVREL_TRY((*st)->bind_text_opt(4, e.content_hash));
    TOVREL_TRY((*st)->bind_text(5, at));
    TOVREL_TRY((*st)->run());
  }
  return tx->commit();
}

// Unlike the overload above, this one takes the time from the caller, gives all rows one client
// and op, and stores no content hash.
StoreResult<void> record_access_events(sql::Connection& conn, std::span<const std::string> memory_ids,
                                       std::string_view client, AccessOp op, UtcTime at) {
  if (memory_ids.empty()) return {};
  // Many rows at once (an export of a whole vault): the ids go in as JSON arrays, a thousand
  // rows a statement, in their order.
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  const std::string time = format_store_time(at);
  // For an array, json_each gives the index as key. Sorting by it inserts the rows in the order of
  // memory_ids, so their event ids ascend in that order as well.
  auto st = conn.prepare_cached(
      "INSERT INTO access_events (memory_id, op, client, content_hash, at) "
      "SELECT value, ?1, ?2, NULL, ?3 FROM json_each(?4) ORDER BY key");
  if (!st) return std::unexpected(std::move(st).error());
  constexpr std::size_t kChunk = 1000;
  std::string ids;
  // With 2500 ids the loop runs three times, for 1000, 1000 and 500 rows. One transaction spans
  // all the chunks, so a failure in the third also keeps the first two from being committed.
  for (std::size_t start = 0; start < memory_ids.size(); start += kChunk) {
    ids.assign(1, '[');
    for (std::size_t i = start; i < std::min(memory_ids.size(), start + kChunk); ++i) {
      // Compared with start and not with 0, so that each chunk's array begins without a comma.
      if (i > start) ids += ',';
      json::append_quoted(ids, memory_ids[i]);
    }
    ids += ']';
    (*st)->reset();
    TOVREL_TRY((*st)->bind_text(1, access_op_text(op)));
    TOVREL_TRY((*st)->bind_text(2, client));
    TOVREL_TRY((*st)->bind_text(3, time));
    TOVREL_TRY((*st)->bind_text(4, ids));
    TOVREL_TRY((*st)->run());
  }
  (*st)->reset();
  return tx->commit();
}

// Each entry is a range with both ends included: first 5 and last 7 removes the events 5, 6 and 7,
// and equal ends remove one. Ids already gone are not an error.
StoreResult<void> erase_access_events(sql::Connection& conn, std::span<const AccessEventIds> rows) {
  if (rows.empty()) return {};
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  auto st = conn.prepare_cached("DELETE FROM access_events WHERE id BETWEEN ?1 AND ?2");
  if (!st) return std::unexpected(std::move(st).error());
  for (const AccessEventIds& ids : rows) {
    (*st)->reset();
    TOVREL_TRY((*st)->bind_int64(1, ids.first));
    TOVREL_TRY((*st)->bind_int64(2, ids.last));
    TOVREL_TRY((*st)->run());
  }
  (*st)->reset();
  return tx->commit();
}

// If events up to 7 were written and 5 to 7 erased again, the answer is still 7, and the next
// event gets a higher id. A table that never held a row has no sequence entry, hence the 0.
StoreResult<std::int64_t> last_access_event_id(sql::Connection& conn) {
  // AUTOINCREMENT keeps the highest id in sqlite_sequence, rows taken back or not.
  return conn.query_int64("SELECT coalesce((SELECT seq FROM sqlite_sequence WHERE name = 'access_events'), 0)");
}

}  // namespace tovrel
