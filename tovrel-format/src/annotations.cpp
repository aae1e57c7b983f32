/*
 * Stores, lists and deletes the notes attached to a memory. Adding one checks inside a transaction
 * that the memory exists, while listing and deleting are single statements that need no such
 * check. The caller supplies the whole annotation, id and creation time included.
 */
#include "tovrel-format/annotations.hpp"

#include <utility>

#include "row_helpers.hpp"
#include "tovrel-core/crypto.hpp"

namespace tovrel {

namespace {

// The memory exists; any failure of the test counts as "no".
bool memory_exists(sql::Connection& conn, std::string_view memory_id) {
  auto found = detail::row_exists(conn, "SELECT 1 FROM tovrels WHERE id = ?1", memory_id);
  return found && *found;
}

}  // namespace

// The prefix and the first 20 characters of the UUID text make an id of 24 characters.
std::string new_annotation_id() { return "ann_" + new_uuid_v4_simple().substr(0, 20); }

StoreResult<void> add_annotation(sql::Connection& conn, const Annotation& annotation) {
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  // The test and the insert share one transaction, so the memory cannot vanish between them. A
  // test that fails is reported as not found too, since memory_exists turns errors into false.
  if (!memory_exists(conn, annotation.memory_id)) return std::unexpected(StoreError::not_found(annotation.memory_id));
  auto st = conn.prepare("INSERT INTO annotations (id, memory_id, content, created_at) VALUES (?1, ?2, ?3, ?4)");
  if (!st) return std::unexpected(std::move(st).error());
  TOVREL_TRY(st->bind_text(1, annotation.id));
  TOVREL_TRY(st->bind_text(2, annotation.memory_id));
  TOVREL_TRY(st->bind_text(3, annotation.content));
  TOVREL_TRY(st->bind_text(4, annotation.created_at));
  TOVREL_TRY(st->run());
  return tx->commit();
}

StoreResult<std::vector<Annotation>> list_annotations(sql::Connection& conn, std::string_view memory_id) {
  // The row id breaks ties of equal creation times, so the order never changes between reads.
  auto st = conn.prepare(
      "SELECT id, memory_id, content, created_at FROM annotations WHERE memory_id = ?1 "
      "ORDER BY created_at DESC, rowid DESC");
  if (!st) return std::unexpected(std::move(st).error());
  TOVREL_TRY(st->bind_text(1, memory_id));
  // One column that does not read fails the whole list, so the caller never gets a shortened list
  // as if it were complete.
  return detail::collect_rows(*st, [](const sql::Statement& row) -> StoreResult<Annotation> {
    Annotation a;
    TOVREL_TRY(detail::column_into(row, 0, a.id));
    TOVREL_TRY(detail::column_into(row, 1, a.memory_id));
    TOVREL_TRY(detail::column_into(row, 2, a.content));
    TOVREL_TRY(detail::column_into(row, 3, a.created_at));
    return a;
  });
}

StoreResult<bool> delete_annotation(sql::Connection& conn, std::string_view id) {
  return detail::delete_by_id(conn, "DELETE FROM annotations WHERE id = ?1", id);
}

}  // namespace tovrel
