#include "http/websocket.hpp"

#include <atomic>
#include <exception>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/websocket_io.hpp"
#include "tovrel-core/log.hpp"

namespace tovrel::http {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

// True when the comma-separated header value holds `token` (case ignored, spaces trimmed).
bool has_token(std::string_view value, std::string_view token) {
  while (!value.empty()) {
    const auto comma = value.find(',');
    std::string_view piece = value.substr(0, comma);
    while (!piece.empty() && (piece.front() == ' ' || piece.front() == '\t')) piece.remove_prefix(1);
    while (!piece.empty() && (piece.back() == ' ' || piece.back() == '\t')) piece.remove_suffix(1);
    if (iequals(piece, token)) return true;
    if (comma == std::string_view::npos) break;
    value.remove_prefix(comma + 1);
  }
  return false;
}

Response plain_refusal(unsigned status, std::string text) {
  Response response = Response::empty(status);
  response.headers.set("content-type", "text/plain; charset=utf-8");
  response.body = std::move(text);
  return response;
}

// Closing the lowest layer ends every pending operation on the socket.
void close_transport(beast::tcp_stream& stream) {
  beast::error_code ec;
  stream.socket().shutdown(tcp::socket::shutdown_both, ec);
  stream.socket().close(ec);
}

// A Beast WebSocket over `Next`. All its operations run on the executor of `Next` (the
// connection's strand).
template <class Next>
class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket<Next>> {
 public:
  BeastWebSocket(Next next, std::chrono::milliseconds write_timeout)
      : ws_(std::move(next)), write_timeout_(write_timeout) {
    ws_.read_message_max(kWebSocketReadLimit);
    ws_.auto_fragment(false);
    ws_.text(true);
  }

  websocket::stream<Next>& ws() { return ws_; }

  // Runs `op` with the write deadline: past it, the connection is dropped and `op` fails.
  template <class Op>
  asio::awaitable<beast::error_code> with_deadline(Op op) {
    asio::steady_timer deadline(ws_.get_executor());
    deadline.expires_after(write_timeout_);
    deadline.async_wait([self = this->shared_from_this()](beast::error_code ec) {
      if (!ec) self->drop();
    });
    beast::error_code ec = co_await op();
    deadline.cancel();
    co_return ec;
  }

  asio::awaitable<bool> send_text(std::string message) override {
    if (dropped_) co_return false;
    auto ec = co_await with_deadline([&]() -> asio::awaitable<beast::error_code> {
      auto [wec, n] = co_await ws_.async_write(asio::buffer(message), kTuple);
      (void)n;
      co_return wec;
    });
    if (ec || dropped_) {
      drop();
      co_return false;
    }
    co_return true;
  }

  asio::awaitable<void> read_until_closed() override {
    beast::flat_buffer buffer;
    while (!dropped_) {
      buffer.clear();
      auto [ec, n] = co_await ws_.async_read(buffer, kTuple);
      (void)n;
      if (ec) break;
    }
  }

  void drop() override {
    dropped_ = true;
    close_transport(beast::get_lowest_layer(ws_));
  }

 private:
  websocket::stream<Next> ws_;
  std::chrono::milliseconds write_timeout_;
  bool dropped_ = false;
};

}  // namespace

std::optional<Response> check_websocket_upgrade(const Request& request) {
  const auto& headers = request.headers;
  if (request.http2) {
    if (request.method != "CONNECT") return plain_refusal(405, "A WebSocket over HTTP/2 needs the CONNECT method");
    if (request.connect_protocol != "websocket") {
      return plain_refusal(400, "The :protocol pseudo-header must be \"websocket\"");
    }
  } else {
    if (request.method != "GET") return plain_refusal(405, "A WebSocket upgrade needs the GET method");
    if (!has_token(headers.get("connection").value_or(""), "upgrade")) {
      return plain_refusal(400, "The Connection header must name \"upgrade\"");
    }
    if (!iequals(headers.get("upgrade").value_or(""), "websocket")) {
      return plain_refusal(400, "The Upgrade header must be \"websocket\"");
    }
    if (!headers.contains("sec-websocket-key")) return plain_refusal(400, "The Sec-WebSocket-Key header is missing");
  }
  if (headers.get("sec-websocket-version").value_or("") != "13") {
    return plain_refusal(400, "The Sec-WebSocket-Version header must be \"13\"");
  }
  if (!request.upgradable) return plain_refusal(426, "This connection cannot be upgraded to a WebSocket");
  return std::nullopt;
}

Response accept_websocket(WebSocketSession session) {
  Response response = Response::empty(101);
  response.websocket = std::move(session);
  return response;
}

asio::awaitable<void> run_websocket_h1(beast::tcp_stream stream,
                                       beast::http::request<beast::http::string_body> request, Headers extra,
                                       WebSocketSession session, std::chrono::milliseconds write_timeout) {
  stream.expires_never();
  auto socket = std::make_shared<BeastWebSocket<beast::tcp_stream>>(std::move(stream), write_timeout);
  socket->ws().set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& res) {
    for (const auto& [name, value] : extra.entries()) {
      if (iequals(name, "content-length") || iequals(name, "content-type")) continue;
      res.insert(name, value);
    }
  }));
  auto ec = co_await socket->with_deadline([&]() -> asio::awaitable<beast::error_code> {
    auto [aec] = co_await socket->ws().async_accept(request, kTuple);
    co_return aec;
  });
  if (ec) {
    socket->drop();
    co_return;
  }
  try {
    co_await session(socket);
  } catch (const std::exception& e) {
    log::error("tovreld::http", "websocket session failed", {{"error", e.what()}});
  }
  socket->drop();
}

}  // namespace tovrel::http
