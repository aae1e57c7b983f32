#pragma once
// The memory routes: capture (POST /memories), fetch, patch and delete of one memory, ground and
// mark-noise. Links between memories and related memories are routes/memory_links.hpp.
//
// Every handler takes the store lock (AppState.store) before any work on the vault and holds it
// until it has what its reply needs; the reply is built after the lock is let go. Store
// operations take the connection lock inside it. A capture is the
// exception: it writes through SharedStore::write_together, which saves it with the captures
// waiting at the same time under one hold of the lock and answers once their commit is flushed.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "state/app_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

// The body of POST /memories. Every member but `content` may be absent; null reads as absent.
// Content over the limit every device takes (tovrel-format/memory_checks.hpp) is answered 413
// "content_too_large", as is a PATCH that would put such content in place.
struct CaptureBody {
  std::string content;
  std::optional<std::string> layer;
  std::optional<std::string> source;
  std::optional<nlohmann::json> context;
  std::optional<std::vector<std::string>> tags;
  std::optional<double> valence;
  std::optional<double> strength;
  std::optional<std::string> privacy_level;
  std::optional<std::string> project;
  std::optional<std::string> agent_id;
  std::optional<bool> imagined;
  std::optional<std::string> scope;
  std::optional<std::string> content_type;
  std::optional<std::string> occurred_at;
};
std::expected<CaptureBody, json::ParseError> read_capture_body(const json::Value& value);

// The body of PATCH /memories/{id}: each member present changes that field.
struct PatchBody {
  std::optional<std::string> content;
  std::optional<std::vector<std::string>> tags;
  std::optional<double> valence;
  std::optional<double> strength;
  std::optional<std::string> layer;
  std::optional<std::string> project;
  std::optional<std::string> privacy_level;
  std::optional<std::string> scope;
  std::optional<std::string> content_type;
  std::optional<std::string> occurred_at;
};
std::expected<PatchBody, json::ParseError> read_patch_body(const json::Value& value);

boost::asio::awaitable<http::Response> capture_memory(AppState state, const http::Request& request);
boost::asio::awaitable<http::Response> get_memory(AppState state, std::string id, const http::Headers& headers);
boost::asio::awaitable<http::Response> patch_memory(AppState state, std::string id, const http::Request& request);
boost::asio::awaitable<http::Response> delete_memory(AppState state, std::string id);
boost::asio::awaitable<http::Response> ground_memory(AppState state, std::string id);
boost::asio::awaitable<http::Response> mark_memory_noise(AppState state, std::string id);

// The group's routes, each handler with its own copy of the state: POST /memories,
// GET/PATCH/DELETE /memories/{id}, POST /memories/{id}/ground, POST /memories/{id}/mark-noise.
std::vector<http::Route> memory_routes(const AppState& state);

}  // namespace tovrel
