#pragma once
// Pieces shared by the store's own source files.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "tovrel-core/error.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/tovrel.hpp"

// The session a stored memory belongs to: its context's top-level "session_id" when that is a
// JSON string, folded to lower case (ASCII only, as LIKE folds). The session index is built on
// exactly this expression, and a query uses the index only when it spells it the same way.
#define TOVREL_SESSION_KEY                                                                     \
  "(CASE WHEN json_valid(context) AND json_type(context, '$.session_id') = 'text' "            \
  "THEN lower(json_extract(context, '$.session_id')) END)"

namespace tovrel::detail {

// The embedding links of a memory from scores already taken against the index (the save
// scores once for the near-duplicate check and the links).
StoreResult<std::size_t> auto_link_with_scores(sql::Connection& conn, EmbeddingIndex& index,
                                               const EmbeddingIndex::Scores& scores, std::string_view id,
                                               std::size_t max_links, double min_similarity);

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

// Reads column `index` of the current row into `out`, by out's type: a text, an integer, or
// either of them or a blob as optional (NULL gives nothing). A value of the wrong type fails.
template <class T>
StoreResult<void> column_into(const sql::Statement& row, int index, T& out) {
  auto value = [&] {
    if constexpr (std::is_same_v<T, std::string>) return row.column_text(index);
    else if constexpr (std::is_same_v<T, std::optional<std::string>>) return row.column_text_opt(index);
    else if constexpr (std::is_same_v<T, std::int64_t>) return row.column_int64(index);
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

// save_tovrel for a memory without an embedding, straight in the caller's open transaction,
// without the savepoint save_tovrel opens, and without its full-text row: the caller writes it
// with write_fulltext_row once the memory is stored (the old row is gone already). A failure
// can leave part of the memory written: the caller then undoes its whole transaction.
StoreResult<SaveOutcome> save_tovrel_in_transaction(sql::Connection& conn, const Tovrel& tovrel,
                                                    const SaveOptions& options);

// write_fulltext_row (store_save.hpp) for many memories (distinct ids) in one statement, so the
// full-text index keeps their rows together until the transaction ends rather than writing a
// segment per row.
StoreResult<void> write_fulltext_rows(sql::Connection& conn, std::span<const std::string_view> ids);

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
