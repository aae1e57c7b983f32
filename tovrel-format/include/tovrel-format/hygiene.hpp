#pragma once
// The store's hygiene: the decay pass (recently retrieved memories grow stronger, the others
// fade along a forgetting curve that flattens with each retrieval), the weekly consolidation
// (often-retrieved episodes become semantic, weak imagined memories are pruned with a
// tombstone each), and the rows of `consolidation_runs` that document the runs.
//
// Every "now" comes from clock_now().
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "tovrel-core/time.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// Memories retrieved within this window are strengthened; the others decay.
inline constexpr std::int64_t kDecayWindowSeconds = 86400;
inline constexpr double kStrengthenStep = 0.15;
inline constexpr double kStrengthCeiling = 2.0;
inline constexpr double kStrengthFloor = 0.01;
// A decayed strength is written back only when it moved by more than this.
inline constexpr double kDecayWriteThreshold = 0.001;
inline constexpr std::int64_t kPromotionRetrievals = 5;
inline constexpr double kPruneStrengthBelow = 0.05;

struct DecayCounts {
  std::uint32_t strengthened = 0;  // rows the strengthening statement changed (those at 2.0 too)
  std::uint32_t decayed = 0;       // rows whose strength the decay loop rewrote
  bool operator==(const DecayCounts&) const = default;
};

struct WeeklyCounts {
  std::uint32_t promoted = 0;  // episodic memories turned semantic
  std::uint32_t pruned = 0;    // imagined memories deleted
  bool operator==(const WeeklyCounts&) const = default;
};

// e^(−d / (3 × (retrievals + 1))) with d the whole days from `reference` to `now` (truncated
// toward zero; less than one day, or a reference in the future, counts as 0).
double decay_factor(UtcTime reference, UtcTime now, std::int64_t retrievals);

// In one transaction: every memory with last_retrieved at or after now − 24 h gains 0.15 up to
// 2.0; every other memory gets max(strength × decay_factor, 0.01), written only when that
// differs from the stored strength by more than 0.001. The reference time of the decay is
// last_retrieved, else created_at, else now (for texts that do not parse). Neither
// modified_at nor synced_at is touched. A failure rolls everything back; so does a stop
// requested through `stop` while the rows are written (the error then is kDecayStopped).
inline constexpr std::string_view kDecayStopped = "the decay pass was stopped before it finished; nothing changed";
StoreResult<DecayCounts> apply_decay(sql::Connection& conn, std::stop_token stop = {});
inline StoreResult<DecayCounts> apply_decay(const TovrelStore& store) {
  return store.with_connection([](sql::Connection& c) { return apply_decay(c); });
}

// In one transaction: episodic memories with 5 retrievals or more become semantic with source
// consolidation; memories with the imagined flag and a strength below 0.05 lose their full-text
// row, get a tombstone dated now (an existing tombstone of the id keeps the newer date) and are
// deleted with their links, embedding, evidence and annotations. Neither modified_at nor
// synced_at is touched. A failure rolls everything back. Keeps the in-memory embedding index
// in step.
StoreResult<WeeklyCounts> consolidate_weekly(sql::Connection& conn);
inline StoreResult<WeeklyCounts> consolidate_weekly(const TovrelStore& store) {
  return store.with_connection([](sql::Connection& c) { return consolidate_weekly(c); });
}

// One row of `consolidation_runs`.
struct ConsolidationRun {
  std::string id;
  UtcTime run_at{};
  std::optional<std::int32_t> episodes_processed;
  std::optional<std::int32_t> semantics_created;
  std::optional<std::int32_t> tovrels_decayed;
  std::optional<std::string> notes;
  bool operator==(const ConsolidationRun&) const = default;
};

// Inserts the row (a statement of its own). A row with the same id fails with SQLite's
// constraint error and writes nothing.
StoreResult<void> record_consolidation_run(sql::Connection& conn, const ConsolidationRun& run);
inline StoreResult<void> record_consolidation_run(const TovrelStore& store, const ConsolidationRun& run) {
  return store.with_connection([&](sql::Connection& c) { return record_consolidation_run(c, run); });
}

// The rows the system writes. Each id is its prefix and the current Unix time in milliseconds;
// run_at is the time read right after.
//   "decay_…": strengthened + decayed, strengthened, decayed, "Daily hygiene: strengthened {}, decayed {}"
ConsolidationRun decay_consolidation_run(const DecayCounts& counts);
//   "weekly_…": promoted + pruned, promoted, NULL, "Weekly consolidation: promoted {}, pruned {}"
//   or, from the background task, "Weekly consolidation (scheduled): promoted {}, pruned {}"
ConsolidationRun weekly_consolidation_run(const WeeklyCounts& counts, bool scheduled);
//   "narr_…": episodes, created, NULL,
//   "Narrative distillation ({}d window): {} groups, {} created, {} duplicates, {} failed"
ConsolidationRun narrative_consolidation_run(std::uint32_t window_days, std::uint64_t groups, std::uint64_t episodes,
                                             std::uint64_t created, std::uint64_t duplicates, std::uint64_t failed);

}  // namespace tovrel
