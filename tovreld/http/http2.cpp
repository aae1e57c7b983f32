#include "http/http2_io.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <exception>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nghttp2/nghttp2.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/api_error.hpp"
#include "http/layers.hpp"
#include "http/strand.hpp"
#include "http/websocket.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/log.hpp"

namespace tovrel::http {

namespace {

using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace asio::experimental::awaitable_operators;

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kTarget = "tovreld::http";
// Bytes of a response body queued ahead of the client before a streamed producer waits.
constexpr std::size_t kOutHighWater = 64 * 1024;
constexpr std::size_t kWriteBatch = 64 * 1024;

// Wakes coroutines of one connection (all on its strand) that wait for a condition; a waiter
// checks its condition before waiting, so no wake-up can fall between check and wait.
class Signal {
 public:
  explicit Signal(const asio::any_io_executor& ex) : timer_(ex) {}
  // True when woken, false when `deadline` passed first.
  asio::awaitable<bool> wait(Clock::time_point deadline) {
    timer_.expires_at(deadline);
    auto [ec] = co_await timer_.async_wait(kTuple);
    co_return ec == asio::error::operation_aborted;
  }
  asio::awaitable<void> wait() { co_await wait(Clock::time_point::max()); }
  void notify() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
};

struct Stream {
  Stream(const asio::any_io_executor& ex, std::int32_t stream_id, std::function<void(std::size_t)> give)
      : id(stream_id), space(ex), incoming(ex), give_budget(std::move(give)) {}
  ~Stream() {
    if (budget > 0 && give_budget) give_budget(budget);
  }

  std::int32_t id;
  Request request;
  std::string authority;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool dispatched = false;  // handed to the handler, or answered by the front end
  bool body_refused = false;
  bool closed = false;
  std::size_t budget = 0;  // share of the body budget held

  // Outgoing body: out[out_pos..] is not yet taken by the library; out_done: nothing follows.
  std::string out;
  std::size_t out_pos = 0;
  bool out_done = false;
  bool failed = false;  // the producer gave up or the stream was reset by us
  Signal space;         // the library took bytes, or the stream ended

  // A CONNECT stream: what the client sends, for the WebSocket on it.
  bool tunnel = false;
  bool tunnel_open = false;  // accepted: the session runs
  std::string in;
  bool in_ended = false;
  Signal incoming;

  std::function<void(std::size_t)> give_budget;

  std::size_t pending() const { return out.size() - out_pos; }
};

ssize_t read_out(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                 nghttp2_data_source* source, void*) {
  auto* s = static_cast<Stream*>(source->ptr);
  const std::size_t n = std::min(length, s->pending());
  if (n > 0) {
    std::memcpy(buf, s->out.data() + s->out_pos, n);
    s->out_pos += n;
    if (s->out_pos == s->out.size()) {
      s->out.clear();
      s->out_pos = 0;
    }
    s->space.notify();
  }
  if (s->pending() == 0 && s->out_done) {
    *flags |= NGHTTP2_DATA_FLAG_EOF;
    return static_cast<ssize_t>(n);
  }
  if (n == 0) return NGHTTP2_ERR_DEFERRED;
  return static_cast<ssize_t>(n);
}

bool connection_specific(std::string_view name) {
  return iequals(name, "connection") || iequals(name, "keep-alive") || iequals(name, "proxy-connection") ||
         iequals(name, "transfer-encoding") || iequals(name, "upgrade");
}

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

Response front_end_refusal(unsigned status, std::string_view code, std::string_view message) {
  Response response = Response::json(status, json::dump_compact(nested_error_body(code, std::string(message))));
  add_security_headers(response.headers);
  if (status == 503) response.headers.set("retry-after", "1");
  return response;
}

class Connection;

// The WebSocket of an extended CONNECT stream: RFC 6455 frames carried in the stream's DATA.
class TunnelSocket final : public WebSocket {
 public:
  TunnelSocket(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream)
      : c_(std::move(connection)), s_(std::move(stream)) {}
  asio::awaitable<bool> send_text(std::string message) override;
  asio::awaitable<void> read_until_closed() override;
  void drop() override;

 private:
  asio::awaitable<bool> send_frame(std::uint8_t opcode, std::string_view payload);
  std::shared_ptr<Connection> c_;
  std::shared_ptr<Stream> s_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket& sock, const asio::any_io_executor& ex, const Handler& h, Http2Limits l)
      : socket(sock), executor(ex), handler(h), limits(std::move(l)), writable(ex) {
    beast_remote();
  }
  ~Connection() {
    if (session != nullptr) nghttp2_session_del(session);
  }

  tcp::socket& socket;
  asio::any_io_executor executor;
  const Handler handler;  // a copy: handler tasks may outlive the server's own
  const Http2Limits limits;
  tcp::endpoint remote;
  nghttp2_session* session = nullptr;
  std::map<std::int32_t, std::shared_ptr<Stream>> streams;
  std::size_t in_flight = 0;  // handler tasks running, whether or not their stream is still open
  bool going_away = false;
  bool reader_done = false;
  bool failed = false;
  Signal writable;

  void beast_remote() {
    boost::system::error_code ec;
    remote = socket.remote_endpoint(ec);
  }

  std::shared_ptr<Stream> find(std::int32_t id) {
    auto it = streams.find(id);
    return it == streams.end() ? nullptr : it->second;
  }

  bool start() {
    nghttp2_session_callbacks* callbacks = nullptr;
    nghttp2_session_callbacks_new(&callbacks);
    nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, &Connection::on_begin_headers);
    nghttp2_session_callbacks_set_on_header_callback(callbacks, &Connection::on_header);
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, &Connection::on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, &Connection::on_data_chunk);
    nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, &Connection::on_stream_close);
    nghttp2_option* option = nullptr;
    nghttp2_option_new(&option);
    // Window updates follow what the daemon has taken in, so a WebSocket client cannot push
    // more than the window ahead of its session.
    nghttp2_option_set_no_auto_window_update(option, 1);
    const int rv = nghttp2_session_server_new2(&session, callbacks, this, option);
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
    if (rv != 0) return false;
    const std::array<nghttp2_settings_entry, 3> settings{{
        {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, static_cast<std::uint32_t>(limits.max_concurrent_streams)},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, static_cast<std::uint32_t>(limits.max_header_list)},
        {NGHTTP2_SETTINGS_ENABLE_CONNECT_PROTOCOL, 1},
    }};
    return nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, settings.data(), settings.size()) == 0;
  }

  void shutdown() {
    if (going_away || session == nullptr) return;
    going_away = true;
    nghttp2_submit_goaway(session, NGHTTP2_FLAG_NONE, nghttp2_session_get_last_proc_stream_id(session),
                          NGHTTP2_NO_ERROR, nullptr, 0);
    // WebSockets are not waited for, as on HTTP/1.1.
    for (auto& [id, s] : streams) {
      if (s->tunnel_open) reset(*s, NGHTTP2_CANCEL);
    }
    writable.notify();
  }

  void reset(Stream& s, std::uint32_t code) {
    if (s.closed) return;
    s.failed = true;
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, code);
    s.space.notify();
    s.incoming.notify();
    writable.notify();
  }

  // Queues bytes of a streamed body or tunnel and waits until the client has taken enough of
  // them; false when the stream ended or the client did not read within the write deadline.
  asio::awaitable<bool> push_out(std::shared_ptr<Stream> s, std::string_view bytes) {
    if (s->closed || s->failed) co_return false;
    s->out.append(bytes);
    nghttp2_session_resume_data(session, s->id);
    writable.notify();
    const auto deadline = Clock::now() + limits.write_timeout;
    while (s->pending() > kOutHighWater && !s->closed && !s->failed) {
      if (!co_await s->space.wait(deadline)) {
        reset(*s, NGHTTP2_CANCEL);
        co_return false;
      }
    }
    co_return !s->closed && !s->failed;
  }

  void end_out(Stream& s) {
    if (s.closed) return;
    s.out_done = true;
    nghttp2_session_resume_data(session, s.id);
    writable.notify();
  }

  // The response head; a body that is not streamed is in s.out (empty for HEAD) and
  // `length` is the length the head announces.
  void submit(Stream& s, const Response& response, bool with_body, std::size_t length = 0) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(response.status));
    bool has_length = false;
    for (const auto& [name, value] : response.headers.entries()) {
      if (connection_specific(name)) continue;
      if (iequals(name, "content-length")) has_length = true;
      fields.emplace_back(lower(name), value);
    }
    if (!response.stream && !has_length && response.status != 204 && response.status != 304) {
      fields.emplace_back("content-length", std::to_string(length));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &read_out;
    nghttp2_submit_response(session, s.id, nva.data(), nva.size(), with_body ? &provider : nullptr);
    writable.notify();
  }

  // An answer of the front end itself (the request never reaches the handler).
  void refuse(Stream& s, const Response& response) {
    s.dispatched = true;
    s.out = response.body;
    s.out_done = true;
    submit(s, response, !s.out.empty(), s.out.size());
  }

  void dispatch(const std::shared_ptr<Stream>& s) {
    s->dispatched = true;
    if (in_flight >= limits.max_concurrent_streams) {
      // Streams reset by the client leave their handlers running; they count until done.
      reset(*s, NGHTTP2_REFUSED_STREAM);
      return;
    }
    ++in_flight;
    asio::co_spawn(executor, run_stream(shared_from_this(), s), asio::detached);
  }

  static asio::awaitable<void> run_stream(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) {
    struct Done {
      Connection& c;
      ~Done() {
        --c.in_flight;
        c.writable.notify();
      }
    } done{*c};
    Response response;
    try {
      if (c->limits.handler_executor) {
        // The handler runs on its own strand; this coroutine resumes on the connection's.
        response = co_await asio::co_spawn(new_strand(c->limits.handler_executor),
                                           c->handler(s->request), asio::use_awaitable);
      } else {
        response = co_await c->handler(s->request);
      }
    } catch (const std::exception& e) {
      log::error(kTarget, "request handler failed", {{"error", e.what()}});
      response = Response::empty(500);
    }
    if (s->closed) co_return;
    if (response.websocket) {
      co_await run_tunnel(c, s, std::move(response));
      co_return;
    }
    const bool head = s->request.method == "HEAD";
    if (!response.stream) {
      const std::size_t length = response.body.size();
      s->out = head ? std::string() : std::move(response.body);
      s->out_done = true;
      c->submit(*s, response, !s->out.empty(), length);
      co_return;
    }
    c->submit(*s, response, !head);
    if (head) co_return;
    class Writer final : public BodyWriter {
     public:
      Writer(Connection& conn, std::shared_ptr<Stream> stream) : c_(conn), s_(std::move(stream)) {}
      asio::awaitable<bool> write(std::string_view chunk) override {
        if (aborted_) co_return false;
        if (chunk.empty()) co_return !s_->closed;
        co_return co_await c_.push_out(s_, chunk);
      }
      void abort() override { aborted_ = true; }
      bool aborted() const { return aborted_; }

     private:
      Connection& c_;
      std::shared_ptr<Stream> s_;
      bool aborted_ = false;
    } writer(*c, s);
    co_await response.stream(writer);
    // A body that cannot be completed is reset, never ended as if whole.
    if (writer.aborted() || s->failed) {
      c->reset(*s, NGHTTP2_INTERNAL_ERROR);
    } else {
      c->end_out(*s);
    }
  }

  static asio::awaitable<void> run_tunnel(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s,
                                          Response response) {
    response.status = 200;
    s->tunnel_open = true;
    c->submit(*s, response, true);
    auto socket = std::make_shared<TunnelSocket>(c, s);
    try {
      co_await response.websocket(socket);
    } catch (const std::exception& e) {
      log::error(kTarget, "websocket session failed", {{"error", e.what()}});
    }
    socket->drop();
  }

  void finish_head(const std::shared_ptr<Stream>& s, bool end_stream) {
    Request& req = s->request;
    if (!s->authority.empty() && !req.headers.contains("host")) req.headers.add("host", s->authority);
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    if (s->headers_too_large) {
      refuse(*s, front_end_refusal(431, "bad_request", "Request header fields too large."));
      return;
    }
    if (going_away) {
      reset(*s, NGHTTP2_REFUSED_STREAM);
      return;
    }
    if (req.method == "CONNECT") {
      // Extended CONNECT: the stream stays open both ways once accepted.
      req.upgradable = req.connect_protocol.has_value();
      s->tunnel = true;
      dispatch(s);
      return;
    }
    if (end_stream) {
      dispatch(s);
      return;
    }
    std::size_t need = kBodyLimit;
    if (auto length = req.headers.get("content-length")) {
      std::uint64_t declared = 0;
      auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (ec == std::errc() && p == length->data() + length->size()) {
        if (declared > kBodyLimit) {
          s->body_refused = true;
          refuse(*s, front_end_refusal(413, "content_too_large", kTooLargeMessage));
          return;
        }
        need = static_cast<std::size_t>(declared);
      }
    }
    if (!limits.take_body_budget || !limits.take_body_budget(need)) {
      s->body_refused = true;
      refuse(*s, front_end_refusal(503, "unavailable", "Too many request bodies in transfer; try again shortly."));
      return;
    }
    s->budget = need;
  }

  // ---- nghttp2 callbacks ----

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<Stream>(c->executor, frame->hd.stream_id, c->limits.give_body_budget);
    s->request.http2 = true;
    s->request.remote = c->remote;
    c->streams[frame->hd.stream_id] = std::move(s);
    return 0;
  }

  static int on_header(nghttp2_session*, const nghttp2_frame* frame, const std::uint8_t* name, std::size_t namelen,
                       const std::uint8_t* value, std::size_t valuelen, std::uint8_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = c->find(frame->hd.stream_id);
    if (!s) return 0;
    // The library refuses a stream whose list passes the size announced in SETTINGS; this
    // count keeps the limit should a peer's list get past it all the same.
    s->header_bytes += namelen + valuelen + 32;
    if (s->header_bytes > c->limits.max_header_list) {
      s->headers_too_large = true;
      return 0;
    }
    const std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string v(reinterpret_cast<const char*>(value), valuelen);
    Request& req = s->request;
    if (n == ":method") {
      req.method = std::move(v);
    } else if (n == ":path") {
      req.target = std::move(v);
    } else if (n == ":authority") {
      s->authority = std::move(v);
    } else if (n == ":protocol") {
      req.connect_protocol = std::move(v);
    } else if (!n.starts_with(':')) {
      req.headers.add(std::string(n), std::move(v));
    }
    return 0;
  }

  static int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto s = c->find(frame->hd.stream_id);
    if (!s) return 0;
    const bool end_stream = (frame->hd.flags & NGHTTP2_FLAG_END_STREAM) != 0;
    if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      c->finish_head(s, end_stream);
      return 0;
    }
    if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) && end_stream) {
      if (s->tunnel) {
        s->in_ended = true;
        s->incoming.notify();
      } else if (!s->dispatched && !s->body_refused) {
        c->dispatch(s);
      }
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto s = c->find(id);
    if (s && s->tunnel && !s->closed) {
      // Taken from the window only as the session reads it.
      s->in.append(reinterpret_cast<const char*>(data), len);
      s->incoming.notify();
      return 0;
    }
    nghttp2_session_consume(session, id, len);
    if (!s || s->dispatched || s->body_refused) return 0;
    std::string& body = s->request.body;
    if (body.size() + len > std::min(kBodyLimit, s->budget)) {
      s->body_refused = true;
      c->refuse(*s, front_end_refusal(413, "content_too_large", kTooLargeMessage));
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto s = c->find(id);
    if (!s) return 0;
    s->closed = true;
    if (!s->in.empty()) nghttp2_session_consume_connection(session, s->in.size());
    s->in.clear();
    s->space.notify();
    s->incoming.notify();
    c->streams.erase(id);
    c->writable.notify();
    return 0;
  }

  // ---- the two loops ----

  bool feed(const char* data, std::size_t n) {
    const ssize_t rv = nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(data), n);
    writable.notify();
    return rv >= 0;
  }

  asio::awaitable<void> read_loop(std::string received) {
    if (feed(received.data(), received.size())) {
      std::array<char, 16 * 1024> buf{};
      for (;;) {
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
        if (ec || !feed(buf.data(), n)) break;
      }
    }
    reader_done = true;
    writable.notify();
  }

  bool idle() const { return streams.empty() && in_flight == 0; }

  asio::awaitable<void> write_loop() {
    std::string batch;
    asio::steady_timer deadline(executor);
    auto idle_since = Clock::now();
    while (!failed) {
      batch.clear();
      for (;;) {
        const std::uint8_t* data = nullptr;
        const ssize_t n = nghttp2_session_mem_send(session, &data);
        if (n < 0) {
          failed = true;
          break;
        }
        if (n == 0) break;
        batch.append(reinterpret_cast<const char*>(data), static_cast<std::size_t>(n));
        if (batch.size() >= kWriteBatch) break;
      }
      if (!batch.empty()) {
        // The write deadline: a client that stops reading loses the connection.
        deadline.expires_after(limits.write_timeout);
        deadline.async_wait([this, self = shared_from_this()](boost::system::error_code ec) {
          if (!ec) close_socket();
        });
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), kTuple);
        (void)n;
        deadline.cancel();
        if (ec) failed = true;
        continue;
      }
      if (failed || reader_done) break;
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
      if (going_away && idle()) break;
      if (!idle()) {
        co_await writable.wait();
        idle_since = Clock::now();
        continue;
      }
      if (!co_await writable.wait(idle_since + limits.idle_timeout) && idle()) shutdown();
    }
    close_socket();
  }

  void close_socket() {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

asio::awaitable<bool> TunnelSocket::send_frame(std::uint8_t opcode, std::string_view payload) {
  std::string frame;
  frame.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    frame.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    frame.push_back(static_cast<char>(126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xff));
  } else {
    frame.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  frame.append(payload);
  co_return co_await c_->push_out(s_, frame);
}

asio::awaitable<bool> TunnelSocket::send_text(std::string message) { co_return co_await send_frame(0x1, message); }

asio::awaitable<void> TunnelSocket::read_until_closed() {
  std::size_t message_bytes = 0;
  for (;;) {
    Stream& s = *s_;
    if (s.closed || s.failed) co_return;
    // One whole frame, or wait for more.
    std::optional<std::size_t> frame_end;
    std::size_t header = 2;
    std::uint64_t length = 0;
    if (s.in.size() >= 2) {
      length = static_cast<std::uint8_t>(s.in[1]) & 0x7f;
      if (length == 126) {
        header = 4;
      } else if (length == 127) {
        header = 10;
      }
      if (s.in.size() >= header) {
        if (header == 4) length = (static_cast<std::uint8_t>(s.in[2]) << 8) | static_cast<std::uint8_t>(s.in[3]);
        if (header == 10) {
          length = 0;
          for (int i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(s.in[i]);
        }
        const bool masked = (static_cast<std::uint8_t>(s.in[1]) & 0x80) != 0;
        // Clients must mask; anything past the read limit is never buffered.
        if (!masked || length > kWebSocketReadLimit || message_bytes + length > kWebSocketReadLimit) {
          drop();
          co_return;
        }
        if (s.in.size() >= header + 4 + length) frame_end = header + 4 + length;
      }
    }
    if (!frame_end) {
      if (s.in_ended) co_return;
      co_await s.incoming.wait();
      continue;
    }
    const auto b0 = static_cast<std::uint8_t>(s.in[0]);
    const std::uint8_t opcode = b0 & 0x0f;
    const bool fin = (b0 & 0x80) != 0;
    std::string payload = s.in.substr(header + 4, static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= s.in[header + i % 4];
    s.in.erase(0, *frame_end);
    nghttp2_session_consume(c_->session, s.id, *frame_end);
    c_->writable.notify();
    if (opcode == 0x8) {
      // A close is answered with a close carrying the client's status code, and the stream ends.
      co_await send_frame(0x8, payload.substr(0, std::min<std::size_t>(payload.size(), 2)));
      c_->end_out(s);
      co_return;
    }
    if (opcode == 0x9) {
      if (!co_await send_frame(0xA, payload)) co_return;
      continue;
    }
    if (opcode == 0xA) continue;
    message_bytes = fin ? 0 : message_bytes + payload.size();
  }
}

void TunnelSocket::drop() {
  if (!s_->closed && !s_->out_done) c_->reset(*s_, NGHTTP2_CANCEL);
  s_->failed = true;
  s_->incoming.notify();
  s_->space.notify();
}

}  // namespace

asio::awaitable<void> serve_http2(tcp::socket& socket, std::string received, const Handler& handler,
                                  const Http2Limits& limits, Http2Control& control) {
  const auto executor = co_await asio::this_coro::executor;
  auto connection = std::make_shared<Connection>(socket, executor, handler, limits);
  if (!connection->start()) co_return;
  control.shutdown = [weak = std::weak_ptr<Connection>(connection)] {
    if (auto c = weak.lock()) c->shutdown();
  };
  co_await (connection->read_loop(std::move(received)) && connection->write_loop());
  control.shutdown = nullptr;
  // Handlers still running keep the connection object; their streams are gone with the socket.
  for (auto& [id, s] : connection->streams) {
    s->closed = true;
    s->space.notify();
    s->incoming.notify();
  }
  connection->streams.clear();
}

}  // namespace tovrel::http
