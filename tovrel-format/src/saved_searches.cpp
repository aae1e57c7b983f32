/*
 * Stores, lists, reads, changes and deletes the rows of saved_searches. Both reads share one
 * column list, which read_row decodes by position, and each write runs in its own transaction, so
 * an error returned before the commit leaves the table unchanged. Nothing here writes
 * last_checked_at; it is only read back.
 */
#include "tovrel-format/saved_searches.hpp"

#include <utility>

#include "row_helpers.hpp"
#include "tovrel-core/crypto.hpp"

namespace tovrel {

namespace {

// read_row takes these columns by index, 0 to 6, so a change of their order or number must be made
// in both places.
constexpr std::string_view kColumns = "SELECT id, query, layer, tags, notify, created_at, last_checked_at FROM saved_searches";

// One row of kColumns. id and created_at must be text, the optional texts text or NULL; a
// query that is not text reads as empty and a notify that is not a 32-bit integer as false.
StoreResult<SavedSearch> read_row(const sql::Statement& row) {
  SavedSearch s;
  auto id = row.column_text(0);
  if (!id) return std::unexpected(std::move(id).error());
  s.id = std::move(*id);
  s.query = row.column_text(1).value_or(std::string());
  auto layer = row.column_text_opt(2);
  if (!layer) return std::unexpected(std::move(layer).error());
  s.layer = std::move(*layer);
  auto tags = row.column_text_opt(3);
  if (!tags) return std::unexpected(std::move(tags).error());
  s.tags = std::move(*tags);
  const auto notify = row.column_int32(4);
  s.notify = notify && *notify != 0;
  auto created_at = row.column_text(5);
  if (!created_at) return std::unexpected(std::move(created_at).error());
  s.created_at = std::move(*created_at);
  auto checked = row.column_text_opt(6);
  if (!checked) return std::unexpected(std::move(checked).error());
  s.last_checked_at = std::move(*checked);
  return s;
}

}  // namespace

// Uses the first 20 characters of the UUID text. A clash is not looked for here: id is the table's
// primary key, so inserting a duplicate fails.
std::string new_saved_search_id() { return "ss_" + new_uuid_v4_simple().substr(0, 20); }

// The last_checked_at of the given search is not stored; a new row starts with NULL there.
StoreResult<void> insert_saved_search(sql::Connection& conn, const SavedSearch& search) {
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  auto st = conn.prepare(
      "INSERT INTO saved_searches (id, query, layer, tags, notify, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!st) return std::unexpected(std::move(st).error());
  TOVREL_TRY(st->bind_text(1, search.id));
  TOVREL_TRY(st->bind_text(2, search.query));
  TOVREL_TRY(st->bind_text_opt(3, search.layer));
  TOVREL_TRY(st->bind_text_opt(4, search.tags));
  TOVREL_TRY(st->bind_int64(5, search.notify ? 1 : 0));
  TOVREL_TRY(st->bind_text(6, search.created_at));
  TOVREL_TRY(st->run());
  return tx->commit();
}

StoreResult<std::vector<SavedSearch>> list_saved_searches(sql::Connection& conn) {
  // The row id breaks ties of equal creation times, so the order never changes between reads.
  auto st = conn.prepare(std::string(kColumns) + " ORDER BY created_at DESC, rowid DESC");
  if (!st) return std::unexpected(std::move(st).error());
  // created_at is text and sorts as text, so newest first depends on all rows using one sortable
  // time format. One unreadable row fails the whole list.
  return detail::collect_rows(*st, read_row);
}

// An unknown id is an error here, not an empty result. One step is enough, as the primary key
// allows at most one row.
StoreResult<SavedSearch> get_saved_search(sql::Connection& conn, std::string_view id) {
  auto st = conn.prepare(std::string(kColumns) + " WHERE id = ?1");
  if (!st) return std::unexpected(std::move(st).error());
  TOVREL_TRY(st->bind_text(1, id));
  auto more = st->step();
  if (!more) return std::unexpected(std::move(more).error());
  if (!*more) return std::unexpected(StoreError::database("Query returned no rows"));
  auto row = read_row(*st);
  return row;
}

// A value not given leaves its column alone, so this cannot set layer or tags back to NULL. An id
// that matches no row still returns success.
StoreResult<void> update_saved_search(sql::Connection& conn, std::string_view id, const SavedSearchChanges& changes) {
  // Assignments in a fixed order, each only when its value is given; notify always.
  std::string sql = "UPDATE saved_searches SET ";
  std::vector<std::string_view> values;
  if (changes.query) {
    sql += "query = ?, ";
    values.push_back(*changes.query);
  }
  if (changes.layer) {
    sql += "layer = ?, ";
    values.push_back(*changes.layer);
  }
  if (changes.tags) {
    sql += "tags = ?, ";
    values.push_back(*changes.tags);
  }
  // Always assigning notify ends the list after the last comma and keeps the statement valid when
  // nothing else is given. With query and tags it reads "SET query = ?, tags = ?, notify = ? WHERE
  // id = ?", parameters 1 to 4.
  sql += "notify = ? WHERE id = ?";

  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  int index = 1;
  // Plain placeholders are numbered from left to right, so the values must be bound in the order
  // their assignments were appended.
  for (std::string_view value : values) TOVREL_TRY(st->bind_text(index++, value));
  TOVREL_TRY(st->bind_int64(index++, changes.notify ? 1 : 0));
  TOVREL_TRY(st->bind_text(index, id));
  TOVREL_TRY(st->run());
  return tx->commit();
}

// Gives false, not an error, when no row has this id.
StoreResult<bool> delete_saved_search(sql::Connection& conn, std::string_view id) {
  return detail::delete_by_id(conn, "DELETE FROM saved_searches WHERE id = ?1", id);
}

}  // namespace tovrel
