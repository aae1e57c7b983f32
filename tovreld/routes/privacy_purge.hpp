#pragma once
// POST /privacy/purge: deletes every memory that matches all the criteria given (source, layer,
// project, created before a time), writing a tombstone for each so the deletions reach the
// user's other devices.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

// Each member absent or null is not given; any text, the empty one included, is a criterion.
struct PurgeRequest {
  std::optional<std::string> source;
  std::optional<std::string> layer;
  std::optional<std::string> project;
  std::optional<std::string> before_date;
};
std::expected<PurgeRequest, json::ParseError> read_purge_request(const json::Value& value);

// The creation-time bound of `before_date` in the store's own time form, so that comparing it
// with stored times as text compares instants: any RFC 3339 offset is converted to UTC, and
// fraction digits finer than the store keeps round the bound up (a memory stored at
// .123456789 lies before .1234567891); a time beyond the years the clock holds becomes a text that
// sorts after (or before) every stored time. No value when the text is not RFC 3339.
std::optional<std::string> purge_time_bound(std::string_view before_date);

boost::asio::awaitable<http::Response> purge_memories(AppState state, const http::Request& request);

// POST /privacy/purge.
std::vector<http::Route> privacy_purge_routes(const AppState& state);

}  // namespace tovrel
