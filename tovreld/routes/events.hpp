#pragma once
// The live event feed: POST /ws/ticket hands out single-use tickets, GET /ws/events turns a
// request holding one into a WebSocket on which every vault event (capture, decay,
// consolidation) is pushed as one compact JSON text message. The feed is one-way: what the
// client sends is read and dropped.
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "http/websocket.hpp"

namespace tovrel {

struct EventSocketSettings {
  // Sockets open at once; one more is refused with 503 (each holds a connection and a place in
  // the event channel).
  std::size_t max_sockets = 512;
};

// The wire text of an event: "type" first, then the kind's members in their declared order.
std::string event_frame(const VaultEvent& event);

// Decay and consolidation events always pass; a capture passes when its memory's "layer" and
// "source" texts equal the filters that are given, byte for byte.
bool event_passes(const VaultEvent& event, const std::optional<std::string>& layer,
                  const std::optional<std::string>& source);

// The raw (undecoded) text after the first "ticket=" piece of the query, empty when none.
std::string_view query_ticket(std::string_view query);

// One connection's session on a subscription taken before its handshake was answered: forwards
// the events that pass the filters while reading and dropping what the client sends. Ends when
// either side ends: the client closed or the connection failed, a send failed, or the session
// fell more than the channel's capacity behind (then the connection drops without a close frame).
boost::asio::awaitable<void> events_socket_task(std::shared_ptr<http::WebSocket> socket,
                                                EventChannel::Receiver& receiver, std::optional<std::string> layer,
                                                std::optional<std::string> source);

// POST /ws/ticket and GET /ws/events (also CONNECT, the form of HTTP/2).
std::vector<http::Route> events_routes(const AppState& state, EventSocketSettings settings = {});

}  // namespace tovrel
