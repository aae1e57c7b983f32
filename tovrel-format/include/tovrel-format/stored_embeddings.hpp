#pragma once
// The stored embedding of one memory: read, test, drop. Each runs on a connection whose lock
// the caller holds.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"

namespace tovrel {

// The memory's embedding; nothing when it has none.
StoreResult<std::optional<std::vector<double>>> stored_embedding(sql::Connection& conn, std::string_view id);

struct StoredEmbedding {
  std::string id;
  std::vector<double> vector;  // empty for an empty (or NULL) blob
};
// The embeddings of every memory outside quarantine (imagined and not grounded), in the
// table's order. A row that does not read fails the whole read.
StoreResult<std::vector<StoredEmbedding>> list_stored_embeddings(sql::Connection& conn);

// Whether the memory has an embedding row.
StoreResult<bool> has_stored_embedding(sql::Connection& conn, std::string_view id);

// Drops the memory's embedding row and keeps the in-memory embedding index in step.
StoreResult<void> delete_stored_embedding(sql::Connection& conn, const std::string& id);

}  // namespace tovrel
