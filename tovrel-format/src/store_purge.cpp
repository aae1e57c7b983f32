#include "tovrel-format/store_purge.hpp"

#include <string_view>
#include <utility>

#include "row_helpers.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/tombstones.hpp"

namespace tovrel {

StoreResult<std::vector<std::string>> purge_tovrels(sql::Connection& conn, const PurgeCriteria& criteria) {
  if (!criteria.any()) return std::unexpected(StoreError::validation("a purge needs at least one criterion"));

  // The conditions in a fixed order, each bound to its own numbered parameter.
  std::string where;
  std::vector<const std::string*> values;
  const auto add = [&](std::string_view column, std::string_view op, const std::optional<std::string>& value) {
    if (!value) return;
    if (!values.empty()) where += " AND ";
    values.push_back(&*value);
    where += std::string(column) + ' ' + std::string(op) + " ?" + std::to_string(values.size());
  };
  add("source", "=", criteria.source);
  add("layer", "=", criteria.layer);
  add("project", "=", criteria.project);
  add("created_at", "<", criteria.created_before);

  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());

  // Selected inside the transaction, so the rows deleted are exactly the rows selected.
  std::vector<std::string> ids;
  {
    auto st = conn.prepare("SELECT id FROM tovrels WHERE " + where);
    if (!st) return std::unexpected(std::move(st).error());
    for (std::size_t i = 0; i < values.size(); ++i) TOVREL_TRY(st->bind_text(static_cast<int>(i + 1), *values[i]));
    TOVREL_TRY(detail::for_each_row(*st, [&](const sql::Statement& row) -> StoreResult<void> {
      return detail::column_into(row, 0, ids.emplace_back());
    }));
  }
  if (ids.empty()) return ids;

  const std::string deleted_at = format_store_time(clock_now());
  auto row = conn.prepare_cached("DELETE FROM tovrels WHERE id = ?1");
  if (!row) return std::unexpected(std::move(row).error());
  auto tomb = conn.prepare_cached(kUpsertTombstoneSql);
  if (!tomb) return std::unexpected(std::move(tomb).error());
  for (const std::string& id : ids) {
    TOVREL_TRY(delete_fulltext_rows(conn, id));
    (*row)->reset();
    TOVREL_TRY((*row)->bind_text(1, id));
    TOVREL_TRY((*row)->run());
    (*tomb)->reset();
    TOVREL_TRY((*tomb)->bind_text(1, id));
    TOVREL_TRY((*tomb)->bind_text(2, deleted_at));
    TOVREL_TRY((*tomb)->run());
  }
  (*row)->reset();
  (*tomb)->reset();
  TOVREL_TRY(tx->commit());

  // The embedding rows went with the memories. The purge is committed whatever happens here:
  // an index that cannot be brought in step reloads at its next use.
  if (!embedding_index_refresh(conn, ids)) embedding_index_invalidate(conn);
  return ids;
}

}  // namespace tovrel
