#pragma once
// The reads behind the vault's reports: statistics, activity per day, creation times for the
// pattern analysis, the token counters of the CO2 estimate, and the privacy audit's figures.
//
// Everything runs on a connection whose lock the caller holds. Read-only but for the one
// back-fill of the capture-token counter.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// ---- statistics ----

// How many memories have exactly this layer text, counting no further than `cap`.
StoreResult<std::uint64_t> count_layer(sql::Connection& conn, Layer layer, std::uint64_t cap);

struct VaultStatsFigures {
  std::int64_t total_links = 0;
  std::int64_t total_embeddings = 0;
  double avg_strength = 0.0;
  double avg_valence = 0.0;
  std::optional<std::string> last_consolidation;  // run_at of the newest "weekly_" run
  std::optional<std::string> last_decay;          // run_at of the newest "decay_" run
};
// Each figure read on its own: one that cannot be read is 0 or absent, and the rest are still read.
VaultStatsFigures read_vault_stats_figures(sql::Connection& conn);

// ---- activity and patterns ----

struct DayCount {
  std::string day;  // "YYYY-MM-DD", UTC
  std::int64_t count = 0;
  bool operator==(const DayCount&) const = default;
};
// Memories created per UTC day from the start of the day `days` days before today (by text
// comparison of created_at, no upper end), oldest day first; days without memories have no
// entry. A row that does not read (a created_at that is no date gives a NULL day) fails.
StoreResult<std::vector<DayCount>> count_memories_per_day(sql::Connection& conn, std::uint32_t days);

// The created_at texts of the newest memories (by text, at most `limit`) whose content holds
// `query` under LIKE: "%" and "_" in it act as wildcards and ASCII letters match in any case.
// The pattern is bound as a parameter, never spliced into the statement. Rows that do not read
// are skipped; a failing step ends the list early without an error.
StoreResult<std::vector<std::string>> matching_creation_times(sql::Connection& conn, std::string_view query,
                                                              std::int64_t limit);

// ---- CO2 estimate ----

// The app_metrics counter, 0 when there is no row or anything fails.
std::int64_t read_app_metric(sql::Connection& conn, std::string_view key);

struct Co2Counters {
  std::int64_t capture_tokens = 0;  // after the back-fill
  std::int64_t context_tokens = 0;
  std::int64_t dedup_tokens = 0;
  std::int64_t dedup_saves = 0;
  std::int64_t noise_skips = 0;
  std::int64_t total_captures = 0;    // memories now in the vault
  std::int64_t total_retrievals = 0;  // sum of their retrieval counts
};
// The counters; a capture counter of 0 is estimated from the stored content (characters / 4)
// and, when no row exists yet, stored once. Never fails: what cannot be read counts 0.
Co2Counters read_co2_counters(sql::Connection& conn);

struct TokenCounters {
  std::int64_t capture = 0;
  std::int64_t context = 0;
  std::int64_t dedup = 0;
};
// The capture, context and dedup token counters as stored (a missing row counts 0). A row whose
// key or value does not read is skipped with a warning; a failing statement fails the read.
StoreResult<TokenCounters> read_token_counters(sql::Connection& conn);

// Stores `value` as the capture-token counter unless a row for it exists already (that row is
// kept as it is), in one transaction.
StoreResult<void> keep_capture_token_estimate(sql::Connection& conn, std::int64_t value);

// ---- privacy audit ----

struct GroupCount {
  std::string name;
  std::int64_t count = 0;
  bool operator==(const GroupCount&) const = default;
};

// The current row of a (text, count) grouping, or the error of a column that does not read.
StoreResult<GroupCount> layer_count_row(const sql::Statement& row);

struct MemoryExcerpt {
  std::string id;
  std::string snippet;  // the first 200 characters of the content, no ellipsis
  std::string created_at;
  bool operator==(const MemoryExcerpt&) const = default;
};
inline constexpr std::size_t kExcerptSnippetChars = 200;

struct PrivacyFigures {
  std::int64_t total_memories = 0;
  std::vector<GroupCount> by_layer;    // largest first
  std::vector<GroupCount> by_source;   // largest first
  std::vector<GroupCount> by_project;  // largest first; no project is "(none)"
  std::optional<MemoryExcerpt> oldest_memory;
  std::optional<MemoryExcerpt> newest_memory;
  std::optional<double> avg_age_days;
  std::optional<std::string> oldest_date;
  std::optional<std::string> newest_date;
  std::int64_t total_links = 0;
  std::int64_t total_embeddings = 0;
};
// The figures of the privacy audit. The memory count, the three groupings, the preparation of
// the two excerpt statements and the first and last dates fail the read; an excerpt row that
// does not read is absent, a failing average absent, failing link and embedding counts 0.
StoreResult<PrivacyFigures> read_privacy_figures(sql::Connection& conn);

}  // namespace tovrel
