#pragma once
// The reads behind the hygiene report: near-duplicate memories and stale working state, and
// the history of consolidation runs. Each runs on a connection whose lock the caller holds.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tovrel-format/hygiene.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"

namespace tovrel {

// How many of the newest embedded, non-quarantined memories the near-duplicate scan compares.
inline constexpr std::int64_t kNearDuplicateScanRows = 400;
inline constexpr double kNearDuplicateMinSimilarity = 0.9;
// Episodic memories older than this are tested for unfinished working state.
inline constexpr std::int64_t kStaleAfterSeconds = 604800;
inline constexpr std::int64_t kStaleScanRows = 1000;

struct NearDuplicatePair {
  std::string a_id;  // the newer memory (of two equally old, the one read first)
  std::string a_content;
  std::string b_id;  // the older memory
  std::string b_content;
  double similarity = 0.0;  // the exact cosine, not rounded
};

struct StaleItem {
  std::string id;
  std::string content;
};

// Pairs of memories with cosine similarity >= 0.9 among the 400 newest embedded memories that
// are not quarantined; most similar first, equal similarities in the order found; at most
// `limit`. Vectors that are empty, all zeros or of different lengths never pair.
StoreResult<std::vector<NearDuplicatePair>> find_near_duplicates(sql::Connection& conn, std::size_t limit);

// Episodic memories created more than a week before now, newest first, whose lowercased
// content holds a working-state phrase ("in flight", "wip", "todo", "next step", ...); at most
// `limit`, taken from the 1000 newest such memories.
StoreResult<std::vector<StaleItem>> find_stale_working_state(sql::Connection& conn, std::size_t limit);

// The newest `limit` rows of consolidation_runs by run_at text. A run_at that does not read as
// RFC 3339 is given the current time; a row with a column of the wrong kind fails the read.
StoreResult<std::vector<ConsolidationRun>> list_consolidation_runs(sql::Connection& conn, std::int64_t limit);

}  // namespace tovrel
