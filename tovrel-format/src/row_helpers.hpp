#pragma once
// Row helpers shared by the store's own source files: walking the rows of a statement and
// reading their columns.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovrel-core/error.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel::detail {

// Steps `st` through its rows and hands each to `read` (returning StoreResult<void>); the first
// failing step or read ends the walk with its error.
template <class Read>
StoreResult<void> for_each_row(sql::Statement& st, Read&& read) {
  while (true) {
    auto more = st.step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) return {};
    TOVREL_TRY(read(static_cast<const sql::Statement&>(st)));
  }
}

// The value type of a row reader returning StoreResult<T>.
template <class Read>
using RowValue = typename std::invoke_result_t<Read&, const sql::Statement&>::value_type;

// Every row of `st` read by `read` (returning StoreResult<T>), in row order; the first failing
// step or read fails the whole list.
template <class Read>
StoreResult<std::vector<RowValue<Read>>> collect_rows(sql::Statement& st, Read&& read) {
  std::vector<RowValue<Read>> out;
  TOVREL_TRY(for_each_row(st, [&](const sql::Statement& row) -> StoreResult<void> {
    auto value = read(row);
    if (!value) return std::unexpected(std::move(value).error());
    out.push_back(std::move(*value));
    return {};
  }));
  return out;
}

// Reads column `index` of the current row into `out`, by out's type: a text, an integer, a
// number, or a text, a 32-bit integer or a blob as optional (NULL gives nothing). A value of the
// wrong type fails.
template <class T>
StoreResult<void> column_into(const sql::Statement& row, int index, T& out) {
  auto value = [&] {
    if constexpr (std::is_same_v<T, std::string>) return row.column_text(index);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return row.column_text_opt(index);
    else if constexpr (std::is_same_v<T, std::int64_t>) return row.column_int64(index);
    else if constexpr (std::is_same_v<T, double>) return row.column_double(index);
    else if constexpr (std::is_same_v<T, std::optional<std::vector<std::uint8_t>>>) return row.column_blob_opt(index);
    else if constexpr (std::is_same_v<T, std::optional<std::int32_t>>) {
      auto type = row.column_type(index);
      if (!type) return StoreResult<T>(std::unexpected(std::move(type).error()));
      if (*type == sql::ColumnType::Null) return StoreResult<T>(std::optional<std::int32_t>{});
      auto v = row.column_int32(index);
      if (!v) return StoreResult<T>(std::unexpected(std::move(v).error()));
      return StoreResult<T>(std::optional<std::int32_t>{*v});
    } else static_assert(sizeof(T) == 0, "no column reader for this type");
  }();
  if (!value) return std::unexpected(std::move(value).error());
  out = std::move(*value);
  return {};
}

// A statement for `sql`: the connection's cached one when `cache` (a text that recurs), else one
// prepared for this use alone and kept in `owned`, so that texts built for one call (a list of
// placeholders, a number of tag filters) do not crowd the cache.
inline StoreResult<sql::Statement*> prepare_statement(sql::Connection& conn, const std::string& sql, bool cache,
                                                      std::optional<sql::Statement>& owned) {
  if (cache) return conn.prepare_cached(sql);
  auto prepared = conn.prepare(sql);
  if (!prepared) return std::unexpected(std::move(prepared).error());
  return &owned.emplace(std::move(*prepared));
}

// Whether the query (cached; its one parameter ?1 is `id`) gives a row.
inline StoreResult<bool> row_exists(sql::Connection& conn, std::string_view sql, std::string_view id) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  s.reset();
  TOVREL_TRY(s.bind_text(1, id));
  auto row = s.step();
  s.reset();
  if (!row) return std::unexpected(std::move(row).error());
  return *row;
}

// Runs a DELETE whose one parameter ?1 is `id`, in its own transaction; true when it removed
// a row.
inline StoreResult<bool> delete_by_id(sql::Connection& conn, std::string_view sql, std::string_view id) {
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  TOVREL_TRY(st->bind_text(1, id));
  TOVREL_TRY(st->run());
  const bool removed = conn.changes() > 0;
  TOVREL_TRY(tx->commit());
  return removed;
}

}  // namespace tovrel::detail
