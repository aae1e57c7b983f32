#pragma once
// Saved searches: POST /searches, GET /searches, GET and DELETE /searches/{id}, and
// POST /searches/{id}/update. The daemon only keeps the records; nothing runs them.
//
// Each handler holds the store lock only for its one statement (the update for its statement,
// then again for the read-back).
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/api_error.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-format/saved_searches.hpp"

namespace tovrel {

// The body of POST /searches and of the update: query (empty when absent), layer and tags
// (absent or null: none), notify (false when absent). null for query or notify is refused.
struct CreateSavedSearch {
  std::string query;
  std::optional<std::string> layer;
  std::optional<std::string> tags;
  bool notify = false;
};
std::expected<CreateSavedSearch, json::ParseError> read_create_saved_search(const json::Value& value);

// {"id","query","layer","tags","notify","created_at","last_checked_at"} in that order, compact.
std::string serialize_saved_search(const SavedSearch& search);

// The saved search, or 404 "not_found" "saved search not found: <database text>". Takes the
// store lock itself: the caller must not hold it.
boost::asio::awaitable<std::expected<SavedSearch, ApiError>> load_saved_search(AppState state, std::string id);

boost::asio::awaitable<http::Response> create_saved_search(AppState state, const http::Request& request);
boost::asio::awaitable<http::Response> list_saved_searches(AppState state);
boost::asio::awaitable<http::Response> get_saved_search(AppState state, std::string id);
boost::asio::awaitable<http::Response> delete_saved_search(AppState state, std::string id);
boost::asio::awaitable<http::Response> update_saved_search(AppState state, std::string id,
                                                           const http::Request& request);

std::vector<http::Route> saved_search_routes(const AppState& state);

}  // namespace tovrel
