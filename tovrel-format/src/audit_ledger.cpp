/*
 * Reads the access log and the records of deleted memories, newest first, from a point in time
 * onwards. The two lists treat bad rows differently: the event list leaves them out and goes on,
 * while the tombstone list fails as a whole. Both compare times as text, so the since value must
 * be written in the same format as the stored times.
 */
#include "tovrel-format/audit_ledger.hpp"

#include <utility>

#include "row_helpers.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

std::optional<AccessEventRow> access_event_row(const sql::Statement& row) {
  auto id = row.column_int64(0);
  auto memory_id = row.column_text(1);
  auto op = row.column_text(2);
  auto client = row.column_text(3);
  auto content_hash = row.column_text_opt(4);
  auto at = row.column_text(5);
  // content_hash is optional twice over: the outer level is empty when the column does not read,
  // the inner one when it is NULL. Only the first rejects the row.
  if (!id || !memory_id || !op || !client || !content_hash || !at) return std::nullopt;
  // Text that is not UTF-8 does not read either.
  if (!json::is_valid_utf8(*memory_id) || !json::is_valid_utf8(*op) || !json::is_valid_utf8(*client) ||
      (*content_hash && !json::is_valid_utf8(**content_hash)) || !json::is_valid_utf8(*at)) {
    return std::nullopt;
  }
  return AccessEventRow{*id, std::move(*memory_id), std::move(*op), std::move(*client), std::move(*content_hash),
                        std::move(*at)};
}

StoreResult<std::vector<AccessEventRow>> list_access_events(sql::Connection& conn, std::string_view since,
                                                            std::int64_t limit) {
  auto st = conn.prepare(
      "SELECT id, memory_id, op, client, content_hash, at FROM access_events WHERE at > ?1 ORDER BY id DESC LIMIT ?2");
  if (!st) return std::unexpected(std::move(st).error());
  TOVREL_TRY(st->bind_text(1, since));
  // SQLite takes a negative LIMIT as no limit at all.
  TOVREL_TRY(st->bind_int64(2, limit));
  std::vector<AccessEventRow> out;
  // Rows that do not read are skipped; a failing cursor has no further rows: the list ends there.
  (void)detail::for_each_row(*st, [&](const sql::Statement& row) -> StoreResult<void> {
    if (auto event = access_event_row(row)) out.push_back(std::move(*event));
    return {};
  });
  return out;
}

StoreResult<std::vector<Tombstone>> list_tombstones_since(sql::Connection& conn, std::string_view since,
                                                          std::int64_t limit) {
  auto st = conn.prepare(
      "SELECT id, deleted_at FROM tombstones WHERE deleted_at > ?1 ORDER BY deleted_at DESC LIMIT ?2");
  // The comparison is strict, so a tombstone stamped exactly at the since value is left out.
  if (!st) return std::unexpected(std::move(st).error());
  TOVREL_TRY(st->bind_text(1, since));
  TOVREL_TRY(st->bind_int64(2, limit));
  return detail::collect_rows(*st, [](const sql::Statement& row) -> StoreResult<Tombstone> {
    Tombstone t;
    TOVREL_TRY(detail::column_into(row, 0, t.first));
    TOVREL_TRY(detail::column_into(row, 1, t.second));
    return t;
  });
}

}  // namespace tovrel
