#pragma once
// The save path's pieces that its own source files share (saving, batches, links).
#include <cstddef>
#include <span>
#include <string_view>

#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/links.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel::detail {

// The embedding links of a memory from scores already taken against the index (the save
// scores once for the near-duplicate check and the links). A pair is linked only when both
// directions fit: the memory's own in `room`, the way back in the other memory's envelope.
StoreResult<std::size_t> auto_link_with_scores(sql::Connection& conn, EmbeddingIndex& index,
                                               const EmbeddingIndex::Scores& scores, std::string_view id,
                                               std::size_t max_links, double min_similarity, const LinkRoom& room);

// save_tovrel for a memory without an embedding, straight in the caller's open transaction,
// without the savepoint save_tovrel opens, and without its full-text row: the caller writes it
// with write_fulltext_row once the memory is stored (the old row is gone already). A failure
// can leave part of the memory written: the caller then undoes its whole transaction.
StoreResult<SaveOutcome> save_tovrel_in_transaction(sql::Connection& conn, const Tovrel& tovrel,
                                                    const SaveOptions& options);

// write_fulltext_row (store_save.hpp) for many memories (distinct ids) in one statement, so the
// full-text index keeps their rows together until the transaction ends rather than writing a
// segment per row.
// Writes the links a memory carries (as another device sealed it) whose targets the vault holds;
// the others are left out: a link's target must be a memory held here.
StoreResult<void> write_carried_links(sql::Connection& conn, const Tovrel& t);

StoreResult<void> write_fulltext_rows(sql::Connection& conn, std::span<const std::string_view> ids);

}  // namespace tovrel::detail
