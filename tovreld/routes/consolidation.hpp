#pragma once
// The hygiene routes: POST /consolidate/decay (decay pass with a report on near-duplicate
// memories and stale working state), POST /consolidate/weekly (promotion and pruning) and
// GET /consolidate/history (the newest consolidation runs of every kind).
//
// Each handler holds the store lock (AppState.store) from before it reads the schedule flags
// until it has read what its reply needs, and builds the reply after letting it go, so a big
// report holds up no other client's reads or captures; the store reads take the connection
// lock inside it.
// Neither POST route reads its body: whatever a client sends is dropped.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "state/app_state.hpp"
#include "http/api_error.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "tovrel-format/hygiene.hpp"
#include "tovrel-format/hygiene_reports.hpp"

namespace tovrel {

// Entries of each report list, and characters of an excerpt.
inline constexpr std::size_t kReportListLimit = 10;
inline constexpr std::size_t kExcerptChars = 120;
inline constexpr std::int64_t kHistoryLimit = 50;

// ---- the passes (hygiene/passes.hpp) and their replies ----

// "decay", "narratives" or "weekly" from the run id's prefix.
std::string consolidation_run_type(std::string_view id);

// The decay pass of POST /consolidate/decay: the report object, or the error to answer.
boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> run_decay_pass(AppState state);
// The weekly consolidation of POST /consolidate/weekly.
boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> run_weekly_consolidation(AppState state);
// The reply of GET /consolidate/history: {"runs":[...]} newest first.
boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> read_consolidation_history(AppState state);

boost::asio::awaitable<http::Response> consolidate_decay_route(AppState state);
boost::asio::awaitable<http::Response> consolidate_weekly_route(AppState state);
boost::asio::awaitable<http::Response> consolidation_history(AppState state);

// The log target of the consolidation routes (the warning about a run row that cannot be written).
inline constexpr std::string_view kConsolidationLogTarget = "tovreld::routes::consolidation";

// The group's routes, each handler with its own copy of the state: POST /consolidate/decay,
// POST /consolidate/weekly, GET /consolidate/history.
std::vector<http::Route> consolidation_routes(const AppState& state);

}  // namespace tovrel
