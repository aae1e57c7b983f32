#include "http/websocket.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/pace.hpp"
#include "http/websocket_io.hpp"
#include "tovrel-core/log.hpp"

namespace tovrel::http {

namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
using Clock = std::chrono::steady_clock;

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

// Follows the frames a client sends, byte by byte as they arrive, to tell when one of its
// messages is under way. Beast completes a read only with a whole message and passes over empty
// continuation frames without a word, so a message that never ends would go unseen otherwise.
class FrameTracker {
 public:
  // A frame is partly received, or a fragmented message has not had its final frame.
  bool busy() const { return header_len_ > 0 || payload_left_ > 0 || in_message_; }

  void consume(const unsigned char* bytes, std::size_t n) {
    while (n > 0) {
      if (payload_left_ > 0) {
        const std::size_t skipped = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, n));
        payload_left_ -= skipped;
        bytes += skipped;
        n -= skipped;
        continue;
      }
      header_[header_len_++] = *bytes++;
      --n;
      if (header_len_ < header_size()) continue;
      const bool fin = (header_[0] & 0x80) != 0;
      const unsigned opcode = header_[0] & 0x0f;
      if (opcode < 8) in_message_ = !fin;  // a data or continuation frame; control frames interleave
      payload_left_ = payload_length();
      header_len_ = 0;
    }
  }

 private:
  // The size of the frame header being read, as far as its first two bytes tell.
  std::size_t header_size() const {
    if (header_len_ < 2) return 2;
    const unsigned length7 = header_[1] & 0x7f;
    const std::size_t extended = length7 == 126 ? 2 : length7 == 127 ? 8 : 0;
    const std::size_t mask = (header_[1] & 0x80) != 0 ? 4 : 0;
    return 2 + extended + mask;
  }
  std::uint64_t payload_length() const {
    const unsigned length7 = header_[1] & 0x7f;
    if (length7 < 126) return length7;
    const std::size_t digits = length7 == 126 ? 2 : 8;
    std::uint64_t length = 0;
    for (std::size_t i = 0; i < digits; ++i) length = (length << 8) | header_[2 + i];
    return length;
  }

  std::array<unsigned char, 14> header_{};
  std::size_t header_len_ = 0;
  std::uint64_t payload_left_ = 0;
  bool in_message_ = false;
};

// The transport under the WebSocket: passes everything through to `Next`, shows what is read
// to a FrameTracker, telling `on_busy` each time a message starts or ends, and tells
// `on_written` how many bytes each write moved.
template <class Next>
class TrackedStream {
 public:
  using executor_type = typename Next::executor_type;

  TrackedStream(Next next, std::function<void(bool)> on_busy, std::function<void(std::size_t)> on_written)
      : next_(std::move(next)), on_busy_(std::move(on_busy)), on_written_(std::move(on_written)) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }

  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [](auto handler, TrackedStream* self, const Buffers& b) {
          ReadOp<std::decay_t<decltype(handler)>, Buffers>(std::move(handler), *self, b);
        },
        token, this, buffers);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return asio::async_initiate<Token, void(beast::error_code, std::size_t)>(
        [](auto handler, TrackedStream* self, const Buffers& b) {
          WriteOp<std::decay_t<decltype(handler)>>(std::move(handler), *self, b);
        },
        token, this, buffers);
  }

 private:
  template <class Handler, class Buffers>
  class ReadOp : public beast::async_base<Handler, executor_type> {
   public:
    ReadOp(Handler&& handler, TrackedStream& stream, const Buffers& buffers)
        : beast::async_base<Handler, executor_type>(std::move(handler), stream.get_executor()),
          stream_(stream),
          buffers_(buffers) {
      stream_.next_.async_read_some(buffers_, std::move(*this));
    }
    void operator()(beast::error_code ec, std::size_t n) {
      stream_.observe(buffers_, n);
      this->complete_now(ec, n);
    }

   private:
    TrackedStream& stream_;
    Buffers buffers_;
  };

  template <class Handler>
  class WriteOp : public beast::async_base<Handler, executor_type> {
   public:
    template <class Buffers>
    WriteOp(Handler&& handler, TrackedStream& stream, const Buffers& buffers)
        : beast::async_base<Handler, executor_type>(std::move(handler), stream.get_executor()), stream_(stream) {
      stream_.next_.async_write_some(buffers, std::move(*this));
    }
    void operator()(beast::error_code ec, std::size_t n) {
      if (n > 0) stream_.on_written_(n);
      this->complete_now(ec, n);
    }

   private:
    TrackedStream& stream_;
  };

  template <class Buffers>
  void observe(const Buffers& buffers, std::size_t n) {
    const bool was_busy = tracker_.busy();
    for (auto it = asio::buffer_sequence_begin(buffers); n > 0 && it != asio::buffer_sequence_end(buffers); ++it) {
      const asio::const_buffer piece(*it);
      const std::size_t taken = std::min(n, piece.size());
      tracker_.consume(static_cast<const unsigned char*>(piece.data()), taken);
      n -= taken;
    }
    if (tracker_.busy() != was_busy) on_busy_(tracker_.busy());
  }

  Next next_;
  std::function<void(bool)> on_busy_;
  std::function<void(std::size_t)> on_written_;
  FrameTracker tracker_;
};

template <class Next>
void teardown(beast::role_type role, TrackedStream<Next>& stream, beast::error_code& ec) {
  using websocket::teardown;
  teardown(role, stream.next_layer(), ec);
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, TrackedStream<Next>& stream, Handler&& handler) {
  using websocket::async_teardown;
  async_teardown(role, stream.next_layer(), std::forward<Handler>(handler));
}

// Close codes a peer may send: RFC 6455 defines none from 5000 on, and Beast lets them through.
constexpr std::uint16_t kFirstUndefinedCloseCode = 5000;

// A Beast WebSocket over a tracked TCP stream, on the connection's strand. Past the deadline a
// client's message must be complete (from its first byte), and the closing handshake done.
// What the daemon writes, from the 101 to the last message, is one reply at the minimum rate:
// its pace runs while a write is under way, and the connection is dropped once it is due.
class BeastWebSocket final : public WebSocket, public std::enable_shared_from_this<BeastWebSocket> {
 public:
  BeastWebSocket(beast::tcp_stream stream, std::chrono::milliseconds timeout, std::size_t min_rate)
      : ws_(TrackedStream<beast::tcp_stream>(
            std::move(stream), [this](bool busy) { on_message(busy); },
            [this](std::size_t n) { pace_.moved(n, Clock::now()); })),
        message_deadline_(ws_.get_executor()),
        pace_deadline_(ws_.get_executor()),
        timeout_(timeout),
        pace_(min_rate, timeout) {
    const auto now = Clock::now();
    pace_.restart(now);
    pace_.pause(now);
    ws_.read_message_max(kWebSocketReadLimit);
    ws_.auto_fragment(false);
    ws_.text(true);
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) on_close_frame();
    });
  }

  websocket::stream<TrackedStream<beast::tcp_stream>>& ws() { return ws_; }

  // Runs `op`, a write of the daemon's, at the socket's pace: should the client take the bytes
  // too slowly, the connection is dropped and `op` fails.
  template <class Op>
  asio::awaitable<beast::error_code> paced(Op op) {
    pace_.resume(Clock::now());
    watch_pace();
    beast::error_code ec = co_await op();
    pace_.pause(Clock::now());
    pace_deadline_.cancel();
    co_return ec;
  }

  asio::awaitable<bool> send_text(std::string message) override {
    if (dropped_) co_return false;
    auto ec = co_await paced([&]() -> asio::awaitable<beast::error_code> {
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
    message_deadline_.cancel();
    pace_deadline_.cancel();
    close_transport(beast::get_lowest_layer(ws_));
  }

 private:
  // Sleeps until the pace is due; drops the connection if it still is by then (bytes moved
  // meanwhile put it further off), and ends once no write is under way.
  void watch_pace() {
    pace_deadline_.expires_at(pace_.due());
    pace_deadline_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      auto self = weak.lock();
      if (!self || ec || self->dropped_) return;
      const auto due = self->pace_.due();
      if (due == Clock::time_point::max()) return;
      if (due <= Clock::now()) {
        self->drop();
      } else {
        self->watch_pace();
      }
    });
  }

  // A message started (its deadline runs) or ended (the deadline is off).
  void on_message(bool started) {
    if (!started) {
      message_deadline_.cancel();
      return;
    }
    message_deadline_.expires_after(timeout_);
    message_deadline_.async_wait([weak = weak_from_this()](beast::error_code ec) {
      if (auto self = weak.lock(); self && !ec) self->drop();
    });
  }

  // Beast answers a close frame with its own, echoing the code, then waits for the client to end
  // the connection: that wait gets the deadline. A code Beast accepts but RFC 6455 leaves
  // undefined (5000 and above) is refused as a protocol error instead: this close frame goes out
  // first, and Beast then sends no echo.
  void on_close_frame() {
    auto self = shared_from_this();
    auto deadline = std::make_shared<asio::steady_timer>(ws_.get_executor(), timeout_);
    deadline->async_wait([self, deadline](beast::error_code) { self->drop(); });
    if (ws_.reason().code >= kFirstUndefinedCloseCode) {
      ws_.async_close(websocket::close_code::protocol_error, [self](beast::error_code) { self->drop(); });
    }
  }

  websocket::stream<TrackedStream<beast::tcp_stream>> ws_;
  asio::steady_timer message_deadline_;
  asio::steady_timer pace_deadline_;
  std::chrono::milliseconds timeout_;
  Pace pace_;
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
                                       WebSocketSession session, std::chrono::milliseconds timeout,
                                       std::size_t min_rate) {
  stream.expires_never();
  auto socket = std::make_shared<BeastWebSocket>(std::move(stream), timeout, min_rate);
  socket->ws().set_option(websocket::stream_base::decorator([extra = std::move(extra)](websocket::response_type& res) {
    for (const auto& [name, value] : extra.entries()) {
      if (iequals(name, "content-length") || iequals(name, "content-type")) continue;
      res.insert(name, value);
    }
  }));
  auto ec = co_await socket->paced([&]() -> asio::awaitable<beast::error_code> {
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
