#pragma once
// POST /consolidate/narratives: the episodic memories of a recent window, grouped by working
// session (or project), each group distilled into one semantic "narrative" memory of up to
// five titled sections, written by the daemon's language model when it has one and by the
// keyword heuristic otherwise (or when the model fails, answers nothing or runs out of time).
// The run is recorded in consolidation_runs ("narr_..."); no vault event is published.
//
// The store lock is held only to read the episodes and, later, to save the narratives and the
// run: never while a model is asked. Each model call is bounded by a time-out and all calls
// of one run by a budget (summarization.timeout_secs / budget_secs, or their environment
// variables); a call cut short falls back to the heuristic for its group.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/api_error.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-format/narratives.hpp"

namespace tovrel {

inline constexpr std::uint32_t kNarrativeDefaultDays = 7;
inline constexpr std::uint32_t kNarrativeMaxDays = 30;
inline constexpr std::size_t kNarrativeMaxGroups = 10;
inline constexpr std::size_t kNarrativeWriterTexts = 30;
inline constexpr std::size_t kNarrativeWriterChars = 400;
inline constexpr std::uint64_t kNarrativeMaxTokens = 800;
inline constexpr float kNarrativeTemperature = 0.3f;

struct NarrativesBody {
  std::uint32_t days = kNarrativeDefaultDays;
};

// The body as a declared record: an object (or array) whose "days" is an unsigned 32-bit
// integer when present; other members are ignored.
std::expected<NarrativesBody, json::ParseError> read_narratives_body(const json::Value& value);

// 7 without a body; 1 for 0; days below 30 as they are; 30 otherwise.
std::uint32_t narrative_window_days(const std::optional<NarrativesBody>& body);

struct EpisodeGroup {
  std::string key;
  std::vector<std::string> ids;       // oldest first
  std::vector<std::string> contents;  // same order
  bool operator==(const EpisodeGroup&) const = default;
};

// Groups in the order of their first episode. The key is the context's "session_id" when the
// context is a JSON object holding it as a string (also an empty one), else the project when
// the row has one (also an empty one), else "misc".
std::vector<EpisodeGroup> group_episodes(const std::vector<EpisodeRow>& rows);

// The group's last 30 contents, oldest first, each cut to its first 400 characters.
std::vector<std::string> narrative_writer_input(const EpisodeGroup& group);

// The language model's prompt for one group.
std::string narrative_prompt(std::string_view group_key, const std::vector<std::string>& writer_input);

// The whole run: the report object, or the error to answer.
boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> build_narratives(
    AppState state, std::optional<NarrativesBody> body);

// Reads the optional body (only when the request has a Content-Type) and runs build_narratives.
boost::asio::awaitable<http::Response> build_narratives_route(AppState state, const http::Request& request);

// POST /consolidate/narratives.
std::vector<http::Route> narrative_routes(const AppState& state);

}  // namespace tovrel
