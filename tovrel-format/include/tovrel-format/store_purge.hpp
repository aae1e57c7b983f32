#pragma once
// Deleting every memory that matches a set of criteria (the privacy purge), with a tombstone for
// each, so that the deletions reach the user's other devices.
#include <optional>
#include <string>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// Each criterion that is set must hold; each is compared exactly with the stored text.
struct PurgeCriteria {
  std::optional<std::string> source;  // the stored source text ("ai-session", not "aisession")
  std::optional<std::string> layer;
  std::optional<std::string> project;  // a memory without a project never matches
  // Created strictly before this time, written in the store's own time form (format_store_time):
  // stored times in that form sort as texts in time order.
  std::optional<std::string> created_before;

  bool any() const { return source || layer || project || created_before; }
};

// In one transaction: selects the matching memories, deletes their full-text rows and rows (their
// links in both directions, embeddings, evidence and annotations go with them) and writes one
// tombstone per memory, all with one deletion time. Returns the deleted ids in the order of
// selection; on a failure nothing has changed. Criteria without any criterion set are refused
// (Validation): this never empties the vault by accident. Keeps the in-memory embedding index in
// step. Runs on a connection whose lock the caller holds.
StoreResult<std::vector<std::string>> purge_tovrels(sql::Connection& conn, const PurgeCriteria& criteria);

}  // namespace tovrel
