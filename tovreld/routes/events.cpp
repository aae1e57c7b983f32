#include "routes/events.hpp"

#include <atomic>
#include <utility>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <nlohmann/json.hpp>

#include "http/api_error.hpp"
#include "http/layers.hpp"
#include "http/query.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr std::string_view kTicketRefused = "missing, used, or expired ws ticket";
constexpr std::string_view kOriginRefused = "origin not allowed";

std::string json_text(std::string_view text) { return json::dump_compact(nlohmann::json(text)); }

bool member_equals(const nlohmann::json& memory, std::string_view name, const std::string& wanted) {
  const nlohmann::json* value = json::member(&memory, name);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == wanted;
}

// The open sockets, counted from the accepted upgrade until the session ends (or the
// handshake fails and the session is dropped unrun).
struct SocketCount {
  std::atomic<std::size_t> open{0};
};

class SocketSlot {
 public:
  explicit SocketSlot(std::shared_ptr<SocketCount> count) : count_(std::move(count)) {}
  SocketSlot(const SocketSlot&) = delete;
  SocketSlot& operator=(const SocketSlot&) = delete;
  ~SocketSlot() { count_->open.fetch_sub(1); }

 private:
  std::shared_ptr<SocketCount> count_;
};

asio::awaitable<void> forward_events(EventChannel::Receiver& receiver, http::WebSocket& socket,
                                     const std::optional<std::string>& layer, const std::optional<std::string>& source) {
  for (;;) {
    std::string frame;
    {
      auto received = co_await receiver.recv();
      auto* event = std::get_if<VaultEvent>(&received);
      if (event == nullptr) {
        // Fell out of the channel's window (the events in between are gone) or the channel
        // closed: the client has to reconnect, and sees the connection end without a close frame.
        socket.drop();
        co_return;
      }
      if (!event_passes(*event, layer, source)) continue;
      frame = event_frame(*event);
    }
    // Only the frame is held while a slow client takes it, not the session's copy of the event.
    const bool sent = co_await socket.send_text(std::move(frame));
    if (!sent) co_return;
  }
}

asio::awaitable<void> read_client(http::WebSocket& socket) {
  co_await socket.read_until_closed();
  // Whatever the forward loop is waiting on ends with the connection.
  socket.drop();
}

asio::awaitable<http::Response> events_websocket(AppState state, std::shared_ptr<SocketCount> count,
                                                 EventSocketSettings settings, http::Request& request) {
  // 1. The ticket goes first and is used up whatever a later check decides.
  const bool redeemed = co_await redeem_ws_ticket(state, query_ticket(request.query));
  if (!redeemed) {
    co_return flat_error_response(403, "forbidden", kTicketRefused);
  }
  // 2. The filters.
  auto query = Query::parse(request.query, {"layer", "source"});
  if (!query) co_return to_response(query.error());
  // 3. The upgrade itself.
  if (auto refusal = http::check_websocket_upgrade(request)) co_return std::move(*refusal);
  // 4. The browser origin.
  const auto origin = request.headers.get("origin");
  if (!origin || !state.allowed_origins || !http::cors_origin_allowed(*origin, *state.allowed_origins)) {
    co_return flat_error_response(403, "forbidden", kOriginRefused);
  }
  // 5. Accept, within the cap on open sockets.
  if (count->open.fetch_add(1) >= settings.max_sockets) {
    count->open.fetch_sub(1);
    co_return to_response(new_api_error("unavailable", "Too many event sockets open; try again shortly.", 503));
  }
  auto slot = std::make_shared<SocketSlot>(count);
  // Subscribed before the handshake's answer is written: a client that captures as soon as its
  // socket is open must see that capture, so the subscription cannot wait for the session to
  // start. Nothing published before this request is replayed.
  auto receiver = std::make_shared<EventChannel::Receiver>(state.events->subscribe());
  co_return http::accept_websocket(
      [slot, receiver, layer = query->get("layer"),
       source = query->get("source")](std::shared_ptr<http::WebSocket> socket) -> asio::awaitable<void> {
        co_await events_socket_task(std::move(socket), *receiver, layer, source);
      });
}

}  // namespace

std::string event_frame(const VaultEvent& event) {
  return std::visit(
      [](const auto& e) -> std::string {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, CaptureEvent>) {
          return R"({"type":"capture","memory":)" + json::dump_compact(e.memory) +
                 R"(,"timestamp":)" + json_text(e.timestamp) + "}";
        } else if constexpr (std::is_same_v<E, DecayEvent>) {
          return R"({"type":"decay","strengthened":)" + std::to_string(e.strengthened) +
                 R"(,"decayed":)" + std::to_string(e.decayed) + R"(,"timestamp":)" + json_text(e.timestamp) + "}";
        } else {
          return R"({"type":"consolidation","promoted":)" + std::to_string(e.promoted) +
                 R"(,"pruned":)" + std::to_string(e.pruned) + R"(,"timestamp":)" + json_text(e.timestamp) + "}";
        }
      },
      event);
}

bool event_passes(const VaultEvent& event, const std::optional<std::string>& layer,
                  const std::optional<std::string>& source) {
  const auto* capture = std::get_if<CaptureEvent>(&event);
  if (capture == nullptr) return true;
  if (layer && !member_equals(capture->memory, "layer", *layer)) return false;
  if (source && !member_equals(capture->memory, "source", *source)) return false;
  return true;
}

std::string_view query_ticket(std::string_view query) {
  constexpr std::string_view kName = "ticket=";
  while (true) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (piece.starts_with(kName)) return piece.substr(kName.size());
    if (amp == std::string_view::npos) return {};
    query.remove_prefix(amp + 1);
  }
}

asio::awaitable<void> events_socket_task(std::shared_ptr<http::WebSocket> socket, EventChannel::Receiver& receiver,
                                         std::optional<std::string> layer, std::optional<std::string> source) {
  co_await (forward_events(receiver, *socket, layer, source) || read_client(*socket));
}

std::vector<http::Route> events_routes(const AppState& state, EventSocketSettings settings) {
  auto count = std::make_shared<SocketCount>();
  auto socket_handler = [state, count, settings](http::Request& request) {
    return events_websocket(state, count, settings, request);
  };
  return {
      {"POST", "/ws/ticket",
       [state](http::Request&) -> asio::awaitable<http::Response> {
         std::string ticket = co_await issue_ws_ticket(state);
         co_return json_reply(nlohmann::json{{"ticket", std::move(ticket)}});
       }},
      {"GET", "/ws/events", socket_handler},
      {"CONNECT", "/ws/events", socket_handler},
  };
}

}  // namespace tovrel
