#pragma once
// The store's save as the memory routes call it, in a form that does not need the store's save
// header. The daemon's application state and the store's save header each declare a type named
// AutoLinkSettings, so no translation unit can include both; the routes include the state and
// reach the save through this file.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel::memory_save {

struct SaveRequest {
  std::optional<std::vector<double>> embedding;
  std::optional<std::string> embedding_model;
  // Automatic links by embedding: (max links, min similarity).
  std::optional<std::pair<std::size_t, double>> auto_link;
  bool apply_capture_checks = true;
};

struct SaveResult {
  enum class Kind { Stored, Duplicate, Similar, Noise };
  Kind kind = Kind::Stored;
  std::string matched_id;   // Duplicate, Similar
  double similarity = 0.0;  // Similar
  std::string reason;       // Noise
};

// save_tovrel on a connection whose lock the caller holds.
StoreResult<SaveResult> save_memory(sql::Connection& conn, const Tovrel& memory, const SaveRequest& request);

}  // namespace tovrel::memory_save
