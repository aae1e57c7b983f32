#pragma once
// The routes of links between memories: hand-made links (POST /memories/link), the listing of
// one memory's links (GET /memories/{id}/links) and its related memories
// (GET /memories/{id}/related).
//
// Every handler takes the store lock (AppState.store) before any work on the vault and holds it
// until it has what its reply needs; the reply is built after the lock is let go. Store
// operations take the connection lock inside it.
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

// The body of POST /memories/link.
struct LinkBody {
  std::string source_id;
  std::string target_id;
  std::optional<double> weight;
  std::optional<std::string> link_type;
};
std::expected<LinkBody, json::ParseError> read_link_body(const json::Value& value);

// The similarity a stored embedding needs to join the related memories of another.
inline constexpr double kRelatedMinSimilarity = 0.35;

boost::asio::awaitable<http::Response> link_memories(AppState state, const http::Request& request);
boost::asio::awaitable<http::Response> list_memory_links(AppState state, std::string id);
boost::asio::awaitable<http::Response> related_memories(AppState state, std::string id, const http::Request& request);

// The group's routes, each handler with its own copy of the state: POST /memories/link,
// GET /memories/{id}/links, GET /memories/{id}/related.
std::vector<http::Route> memory_link_routes(const AppState& state);

}  // namespace tovrel
