#include "tovrel-format/audit_ledger.hpp"

#include <utility>

#include "store_internal.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

std::optional<AccessEventRow> access_event_row(sql::Statement& rows) {
  while (true) {
    auto more = rows.step();
    // A failing cursor has no further rows: the list ends here.
    if (!more || !*more) return std::nullopt;
    auto id = rows.column_int64(0);
    auto memory_id = rows.column_text(1);
    auto op = rows.column_text(2);
    auto client = rows.column_text(3);
    auto content_hash = rows.column_text_opt(4);
    auto at = rows.column_text(5);
    if (!id || !memory_id || !op || !client || !content_hash || !at) continue;
    // Text that is not UTF-8 does not read either.
    if (!json::is_valid_utf8(*memory_id) || !json::is_valid_utf8(*op) || !json::is_valid_utf8(*client) ||
        (*content_hash && !json::is_valid_utf8(**content_hash)) || !json::is_valid_utf8(*at)) {
      continue;
    }
    return AccessEventRow{*id, std::move(*memory_id), std::move(*op), std::move(*client), std::move(*content_hash),
                          std::move(*at)};
  }
}

StoreResult<std::vector<AccessEventRow>> list_access_events(sql::Connection& conn, std::string_view since,
                                                            std::int64_t limit) {
  auto st = conn.prepare(
      "SELECT id, memory_id, op, client, content_hash, at FROM access_events WHERE at > ?1 ORDER BY id DESC LIMIT ?2");
  if (!st) return std::unexpected(std::move(st).error());
  TOVREL_TRY(st->bind_text(1, since));
  TOVREL_TRY(st->bind_int64(2, limit));
  std::vector<AccessEventRow> out;
  while (auto row = access_event_row(*st)) out.push_back(std::move(*row));
  return out;
}

StoreResult<std::vector<Tombstone>> list_tombstones_since(sql::Connection& conn, std::string_view since,
                                                          std::int64_t limit) {
  auto st = conn.prepare(
      "SELECT id, deleted_at FROM tombstones WHERE deleted_at > ?1 ORDER BY deleted_at DESC LIMIT ?2");
  if (!st) return std::unexpected(std::move(st).error());
  TOVREL_TRY(st->bind_text(1, since));
  TOVREL_TRY(st->bind_int64(2, limit));
  std::vector<Tombstone> out;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
    auto id = st->column_text(0);
    if (!id) return std::unexpected(std::move(id).error());
    auto deleted_at = st->column_text(1);
    if (!deleted_at) return std::unexpected(std::move(deleted_at).error());
    out.emplace_back(std::move(*id), std::move(*deleted_at));
  }
  return out;
}

}  // namespace tovrel
