/*
 * Reads, lists, tests for and deletes the rows of tovrel_embeddings. The lookups by id run on
 * statements the connection caches and hands out again, so each copies what it needs and resets
 * the statement before it returns a result. A delete goes on to refresh the embedding index, which
 * would otherwise still hold the removed vector.
 */
#include "tovrel-format/stored_embeddings.hpp"

#include <cstdint>

#include "row_helpers.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

StoreResult<std::optional<std::vector<double>>> stored_embedding(sql::Connection& conn, std::string_view id) {
  auto st = conn.prepare_cached("SELECT embedding FROM tovrel_embeddings WHERE tovrel_id = ?1");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  TOVREL_TRY(s.bind_text(1, id));
  auto row = s.step();
  std::optional<std::vector<double>> out;
  if (row && *row) {
    auto blob = s.column_blob_opt(0);
    if (!blob) {
      s.reset();
      return std::unexpected(std::move(blob).error());
    }
    // A NULL embedding counts as an empty blob, so the result is present though built from no
    // bytes; a missing row gives nullopt instead.
    out = blob_to_embedding(blob->value_or(std::vector<std::uint8_t>{}));
  }
  // The step's outcome is already held in `row`, so the reset comes first and covers the error
  // path too.
  s.reset();
  if (!row) return std::unexpected(std::move(row).error());
  return out;
}

StoreResult<std::vector<StoredEmbedding>> list_stored_embeddings(sql::Connection& conn) {
  // The inner join also leaves out an embedding whose memory is not in tovrels.
  auto st = conn.prepare(
      "SELECT ee.tovrel_id, ee.embedding FROM tovrel_embeddings ee JOIN tovrels e ON e.id = ee.tovrel_id WHERE NOT "
      "(e.imagined = 1 AND e.grounded = 0)");
  if (!st) return std::unexpected(std::move(st).error());
  std::vector<StoredEmbedding> rows;
  TOVREL_TRY(detail::for_each_row(*st, [&](const sql::Statement& r) -> StoreResult<void> {
    StoredEmbedding row;
    TOVREL_TRY(detail::column_into(r, 0, row.id));
    std::optional<std::vector<std::uint8_t>> blob;  // an empty blob can read as NULL
    TOVREL_TRY(detail::column_into(r, 1, blob));
    if (blob) row.vector = blob_to_embedding(*blob);
    rows.push_back(std::move(row));
    return {};
  }));
  return rows;
}

StoreResult<bool> has_stored_embedding(sql::Connection& conn, std::string_view id) {
  auto st = conn.prepare_cached("SELECT 1 FROM tovrel_embeddings WHERE tovrel_id = ?1");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  TOVREL_TRY(s.bind_text(1, id));
  auto row = s.step();
  s.reset();
  if (!row) return std::unexpected(std::move(row).error());
  return *row;
}

StoreResult<void> delete_stored_embedding(sql::Connection& conn, const std::string& id) {
  auto st = conn.prepare_cached("DELETE FROM tovrel_embeddings WHERE tovrel_id = ?1");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  TOVREL_TRY(s.bind_text(1, id));
  auto ran = s.run();
  s.reset();
  if (!ran) return std::unexpected(std::move(ran).error());
  // Runs after the delete, so a refresh that reads the table finds the row gone.
  const std::string ids[] = {id};
  return embedding_index_refresh(conn, ids);
}

}  // namespace tovrel
