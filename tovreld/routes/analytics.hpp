#pragma once
// The insight routes: GET /analytics/stats (a snapshot of the vault), GET /analytics/activity
// (memories created per day), POST /analytics/patterns (when matching memories tend to be
// made) and GET /analytics/co2 (the token counters and their CO2 estimate).
//
// Each handler holds the store lock until it has read what its reply needs and builds the reply
// after letting it go; the reads take the connection lock inside it. Only the CO2 estimate writes, once: the back-fill of the capture
// counter of an older vault.
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel {

// Layer counts of the statistics stop at this many memories a layer.
inline constexpr std::uint64_t kStatsLayerCap = 100000;
// The pattern analysis looks at no more than this many of the newest matching memories.
inline constexpr std::int64_t kPatternSampleLimit = 200;

// The body of POST /analytics/patterns: query (absent or null: the empty text, which matches
// every memory) and min_tovrels (absent: 5; null is refused).
struct PatternsQuery {
  std::string query;
  std::uint64_t min_tovrels = 5;
};
std::expected<PatternsQuery, json::ParseError> read_patterns_query(const json::Value& value);

// The reply of the pattern analysis for these creation times (UTC): {"pattern": {...}} in its
// found form when a weekday or a part of the day stands out (strength at least 1.8 over an even
// spread and at least 3 memories), else the empty form. Fewer than `min_tovrels` times give
// the empty form.
nlohmann::json analyze_creation_times(const std::vector<UtcTime>& times, std::uint64_t min_tovrels);

inline constexpr std::string_view kCo2Disclaimer =
    "Estimates, not measurements: these counters measure vault activity \u2014 tokens written, served, and avoided "
    "by dedupe, counted at ~4 chars per token \u2014 not net savings (retrieval itself costs tokens). CO2 uses a "
    "public-estimate factor of 0.4 g CO2e per 1K tokens. Actual savings vary by model and workload.";
inline constexpr double kCo2GramsPer1kTokens = 0.4;

boost::asio::awaitable<http::Response> get_vault_stats(AppState state);
boost::asio::awaitable<http::Response> get_activity(AppState state, const http::Request& request);
boost::asio::awaitable<http::Response> analyze_patterns(AppState state, const http::Request& request);
boost::asio::awaitable<http::Response> get_co2_estimate(AppState state);

std::vector<http::Route> analytics_routes(const AppState& state);

}  // namespace tovrel
