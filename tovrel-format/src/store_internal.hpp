#pragma once
// Pieces shared by the store's own source files.
#include <cstddef>
#include <span>
#include <string_view>
#include <utility>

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

// save_tovrel for a memory without an embedding, straight in the caller's open transaction,
// without the savepoint save_tovrel opens, and without its full-text row: the caller writes it
// with write_fulltext_row once the memory is stored (the old row is gone already). A failure
// can leave part of the memory written: the caller then undoes its whole transaction.
StoreResult<SaveOutcome> save_tovrel_in_transaction(sql::Connection& conn, const Tovrel& tovrel,
                                                    const SaveOptions& options);

// Writes the full-text row of the stored memory `id` (under the memory's rowid).
StoreResult<void> write_fulltext_row(sql::Connection& conn, std::string_view id);
// The same for many memories (distinct ids) in one statement, so the full-text index keeps
// their rows together until the transaction ends rather than writing a segment per row.
StoreResult<void> write_fulltext_rows(sql::Connection& conn, std::span<const std::string_view> ids);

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
