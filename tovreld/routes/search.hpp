#pragma once
// POST /memories/search: one search over the vault. It picks one set of candidates (a layer, a
// full-text search, a tag filter or the newest memories), adds semantic hits for the query's
// embedding and the memories the novelty cache names for "qem:0x..." tags, merges them into one
// scored hit per memory, orders and cuts them, and writes one "search_hit" ledger row per
// memory returned.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "http/api_error.hpp"
#include "http/query.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "routes/memory_json.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

// The body of POST /memories/search; null reads as absent, `limit` and `offset` must be
// unsigned integers when given.
struct SearchQuery {
  std::optional<std::string> query;
  std::optional<std::string> layer;
  std::optional<std::vector<std::string>> tags;
  std::uint64_t limit = 20;
  std::uint64_t offset = 0;
  std::optional<std::string> sort_by;
  std::optional<double> min_strength;
  std::optional<std::string> vector_query;
  std::optional<std::string> search_mode;
  std::optional<bool> quarantined;
};
std::expected<SearchQuery, json::ParseError> read_search_query(const json::Value& value);

struct SearchResponse {
  std::vector<MemoryView> results;  // each with its score
  std::uint64_t total = 0;          // hits after the cut, before the min_strength filter
  std::uint64_t vault_total = 0;
  std::optional<std::string> vault_id;  // left out of the JSON when absent
  std::string search_type;
  std::uint64_t took_ms = 0;
};
// Compact JSON, members in declared order.
std::string serialize_search_response(const SearchResponse& response);

// Most results one search returns.
inline constexpr std::uint64_t kSearchMaxLimit = 100;

// How a search lists a layer; the defaults serve the daemon.
struct SearchSettings {
  // Rows of the layer a step of its listing reads at most (IdListing::step).
  std::size_t listing_rows = 1024;
  // Called on the listing thread after each step of a layer's listing (for tests, to hold a
  // listing under way).
  std::function<void()> after_listing_step;
  // How long a search by layer may take to list its layer (waiting for a listing read and for
  // turns on the listing threads included), counted from its arrival: the daemon's request
  // deadline, TOVRELD_HTTP_TIMEOUT_SECS. Then it answers 503 with Retry-After, as an export does.
  std::chrono::milliseconds deadline{std::chrono::seconds(30)};
};

// A layer's candidates are ranked and read on a connection of the listing reads, before the store
// lock is taken (SharedStore::listing_read): that listing reads every memory of the layer up to
// its strength, and nothing else waits for it. It stops when the daemon shuts down, when the
// token `client_gone` gives stops (asked for only then; it must outlive the call), or at
// `deadline`. The store lock is held from then to the end, the embedding included. The error is
// the whole answer.
boost::asio::awaitable<std::expected<SearchResponse, http::Response>> search_memories(
    AppState state, http::Headers headers, SearchQuery query, SearchSettings settings,
    std::function<std::stop_token()> client_gone, std::chrono::steady_clock::time_point deadline);

boost::asio::awaitable<http::Response> search_memories_route(AppState state, const http::Request& request,
                                                             SearchSettings settings = {});

// POST /memories/search. Mount beside memory_routes: the literal path wins over
// "/memories/{id}" whatever the order.
std::vector<http::Route> search_routes(const AppState& state, SearchSettings settings = {});

}  // namespace tovrel
