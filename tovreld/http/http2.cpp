#include "http/http2_io.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cstring>
#include <deque>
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
#include <boost/asio/post.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "http/api_error.hpp"
#include "http/layers.hpp"
#include "http/pace.hpp"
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
// Bytes of a streamed body (or a WebSocket's frames) queued for one stream; the producer
// waits for the client to take them before it queues more.
constexpr std::size_t kStreamOutCap = 64 * 1024;
// While a connection holds this many reply bytes that its client has not taken, no further
// handler starts on it: a client that does not read cannot make the daemon build replies for
// it without end.
constexpr std::size_t kConnectionOutCap = 1024 * 1024;
// Handlers of one connection building replies at once; further complete requests wait their
// turn (a streamed reply or a WebSocket no longer counts once its head is out).
constexpr std::size_t kHandlersPerConnection = 16;
constexpr std::size_t kWriteBatch = 64 * 1024;
// A WebSocket frame's head is at most 14 bytes (2, an 8-byte length, a 4-byte mask): the input
// a tunnel buffers before it stops giving the client window back fits its largest frame.
constexpr std::size_t kTunnelBuffered = kWebSocketReadLimit + 14;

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

class Connection;

struct Stream final : RequestLink, std::enable_shared_from_this<Stream> {
  Stream(const asio::any_io_executor& ex, std::int32_t stream_id, std::weak_ptr<Connection> connection)
      : id(stream_id), owner(std::move(connection)), space(ex), incoming(ex), turn(ex) {
    request.link = this;
  }

  // What the handler asks of its front end, from the handler's own strand.
  std::stop_token client_gone() override { return gone.get_token(); }
  void release_body() override;

  std::int32_t id;
  std::weak_ptr<Connection> owner;
  // Stopped when the stream closes, however it closes (the client's reset, our reset, the end of
  // the connection, or the reply's end, by when nobody asks any more).
  std::stop_source gone;
  Request request;
  std::string authority;
  std::size_t header_bytes = 0;
  bool headers_too_large = false;
  bool head_done = false;   // the header block has ended
  bool dispatched = false;  // complete and handed on (queued for a handler), or answered by the front end
  bool running = false;     // a handler task owns the request
  bool closed = false;
  std::size_t budget = 0;  // share of the body budget held
  // When the request's head must be in (its body has only the minimum rate).
  Clock::time_point in_deadline = Clock::time_point::max();
  // The body's minimum rate, from the end of its head.
  Pace in_pace;
  // Complete and waiting for a handler: when it is refused should the connection's replies
  // still hold it back.
  Clock::time_point start_deadline = Clock::time_point::max();

  // Outgoing body: out[out_pos..] is not yet taken by the library; out_done: nothing follows.
  std::string out;
  std::size_t out_pos = 0;
  bool out_done = false;
  bool failed = false;  // the producer gave up or the stream was reset by us
  // The reply's minimum rate, paused while the daemon has nothing queued for the client.
  Pace out_pace;
  Signal space;  // the library took bytes, or the stream ended

  // A CONNECT stream: what the client sends, for the WebSocket on it.
  bool tunnel = false;
  bool tunnel_open = false;  // accepted: the session runs
  std::string in;
  std::size_t in_owed = 0;  // bytes received whose window is not yet given back
  bool in_ended = false;
  Signal incoming;
  // A WebSocket frame is being queued: the session's messages and the reader's answers (pongs,
  // closes) take turns, whole frames each.
  bool frame_busy = false;
  Signal turn;

  std::size_t pending() const { return out.size() - out_pos; }
};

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

// The WebSocket of an extended CONNECT stream: RFC 6455 frames carried in the stream's DATA.
class TunnelSocket final : public WebSocket {
 public:
  TunnelSocket(std::shared_ptr<Connection> connection, std::shared_ptr<Stream> stream)
      : c_(std::move(connection)), s_(std::move(stream)) {}
  asio::awaitable<bool> send_text(std::string message) override;
  asio::awaitable<void> read_until_closed() override;
  void drop() override;

 private:
  asio::awaitable<bool> take_turn();
  void give_turn();
  // Queues one frame; the caller has the turn. The payload is not copied into a frame of its
  // own: the stream's queue takes it piece by piece.
  asio::awaitable<bool> write_frame(std::uint8_t opcode, std::string_view payload);
  asio::awaitable<bool> send_frame(std::uint8_t opcode, std::string_view payload);
  // Answers a frame that breaks the protocol (1002) or a message over the limit (1009) with a
  // close frame, then resets the stream once the close is out, so the client stops sending.
  asio::awaitable<void> fail(std::uint16_t code);
  std::shared_ptr<Connection> c_;
  std::shared_ptr<Stream> s_;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket& sock, const asio::any_io_executor& ex, const Handler& h, Http2Limits l)
      : socket(sock), executor(ex), handler(h), limits(std::move(l)), writable(ex) {
    boost::system::error_code ec;
    remote = socket.remote_endpoint(ec);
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
  // Complete requests waiting for a handler, in arrival order.
  std::deque<std::shared_ptr<Stream>> ready;
  std::size_t in_flight = 0;         // stream tasks running, whether or not their stream is still open
  std::size_t handlers_running = 0;  // of those, the ones whose handler has not answered yet
  std::size_t out_bytes = 0;         // reply bytes queued and not taken by the client
  std::size_t body_held = 0;         // this connection's part of the body budget
  Clock::time_point idle_since = Clock::now();
  std::uint64_t write_serial = 0;  // counts socket writes; the deadline of one ends with it
  bool writing = false;
  bool going_away = false;
  bool reader_done = false;
  bool failed = false;
  Signal writable;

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

  // The connection did something for its client: the idle period starts again.
  void touch() { idle_since = Clock::now(); }

  // Drops what the stream still had to send; its memory goes at once.
  void drop_out(Stream& s) {
    out_bytes -= s.pending();
    std::string().swap(s.out);
    s.out_pos = 0;
  }

  void reset(Stream& s, std::uint32_t code) {
    if (s.closed) return;
    s.failed = true;
    drop_out(s);
    nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, s.id, code);
    s.space.notify();
    s.incoming.notify();
    s.turn.notify();
    writable.notify();
  }

  // Takes `bytes` more of the body budget for the stream's request body.
  bool take_body(Stream& s, std::size_t bytes) {
    if (bytes > limits.connection_body_share - body_held) return false;
    if (!limits.take_body_budget(bytes)) return false;
    body_held += bytes;
    s.budget += bytes;
    return true;
  }

  // The request body is no longer needed: its budget goes back. Never while a handler has it.
  void release_body(Stream& s) {
    give_back_body_budget(s);
    std::string().swap(s.request.body);
  }
  // The body's share of the budget goes back; its text is the handler's (see Stream::release_body).
  void give_back_body_budget(Stream& s) {
    if (s.budget > 0) {
      limits.give_body_budget(s.budget);
      body_held -= s.budget;
      s.budget = 0;
    }
  }

  // Queues bytes of a streamed body or tunnel, at most kStreamOutCap of them at a time; false
  // when the stream ended, or was reset because the client did not take its bytes fast enough.
  asio::awaitable<bool> push_out(std::shared_ptr<Stream> s, std::string_view bytes) {
    for (;;) {
      if (s->closed || s->failed || s->out_done) co_return false;
      if (s->pending() < kStreamOutCap && !bytes.empty()) {
        if (s->out_pos > 0) {
          s->out.erase(0, s->out_pos);
          s->out_pos = 0;
        }
        // The stream had nothing queued: that wait was the daemon's, not the client's.
        if (s->out.empty()) s->out_pace.resume(Clock::now());
        const std::size_t n = std::min(kStreamOutCap - s->out.size(), bytes.size());
        s->out.append(bytes.substr(0, n));
        out_bytes += n;
        bytes.remove_prefix(n);
        nghttp2_session_resume_data(session, s->id);
        writable.notify();
      }
      if (bytes.empty()) co_return true;
      co_await s->space.wait();
    }
  }

  void end_out(Stream& s) {
    if (s.closed) return;
    s.out_done = true;
    nghttp2_session_resume_data(session, s.id);
    writable.notify();
  }

  static ssize_t read_out(nghttp2_session*, std::int32_t, std::uint8_t* buf, std::size_t length, std::uint32_t* flags,
                          nghttp2_data_source* source, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto* s = static_cast<Stream*>(source->ptr);
    const std::size_t n = std::min(length, s->pending());
    if (n > 0) {
      std::memcpy(buf, s->out.data() + s->out_pos, n);
      s->out_pos += n;
      c->out_bytes -= n;
      if (s->out_pos == s->out.size()) {
        s->out.clear();
        s->out_pos = 0;
      }
      const auto now = Clock::now();
      s->out_pace.moved(n, now);
      if (s->pending() == 0) s->out_pace.pause(now);
      c->idle_since = now;
      s->space.notify();
    }
    if (s->pending() == 0 && s->out_done) {
      *flags |= NGHTTP2_DATA_FLAG_EOF;
      return static_cast<ssize_t>(n);
    }
    if (n == 0) return NGHTTP2_ERR_DEFERRED;
    return static_cast<ssize_t>(n);
  }

  // The response head; a body that is not streamed is in s.out (empty for HEAD) and `length`
  // is the length the head announces. A tunnel's head announces no length.
  void submit(Stream& s, const Response& response, bool with_body, std::size_t length = 0) {
    std::vector<std::pair<std::string, std::string>> fields;
    fields.emplace_back(":status", std::to_string(response.status));
    bool has_length = false;
    for (const auto& [name, value] : response.headers.entries()) {
      if (connection_specific(name)) continue;
      if (iequals(name, "content-length")) has_length = true;
      fields.emplace_back(lower(name), value);
    }
    if (!response.stream && !s.tunnel_open && !has_length && response.status != 204 && response.status != 304) {
      fields.emplace_back("content-length", std::to_string(length));
    }
    std::vector<nghttp2_nv> nva;
    nva.reserve(fields.size());
    for (auto& [name, value] : fields) {
      nva.push_back({reinterpret_cast<std::uint8_t*>(name.data()), reinterpret_cast<std::uint8_t*>(value.data()),
                     name.size(), value.size(), NGHTTP2_NV_FLAG_NONE});
    }
    out_bytes += s.pending();
    const auto now = Clock::now();
    s.out_pace = Pace(limits.min_rate, limits.write_timeout);
    s.out_pace.restart(now);
    if (s.pending() == 0) s.out_pace.pause(now);
    nghttp2_data_provider provider{};
    provider.source.ptr = &s;
    provider.read_callback = &Connection::read_out;
    nghttp2_submit_response(session, s.id, nva.data(), nva.size(), with_body ? &provider : nullptr);
    writable.notify();
  }

  // An answer of the front end itself (the request never reaches the handler).
  void refuse(Stream& s, const Response& response) {
    s.dispatched = true;
    release_body(s);
    s.out = response.body;
    s.out_done = true;
    submit(s, response, !s.out.empty(), s.out.size());
  }

  // The request is complete: it waits for a handler. Called from the library's callbacks,
  // which never run a handler: the read that delivered the request ends first.
  void complete(const std::shared_ptr<Stream>& s) {
    s->dispatched = true;
    s->in_deadline = Clock::time_point::max();
    s->in_pace = Pace();
    s->start_deadline = Clock::now() + limits.write_timeout;
    if (in_flight + ready.size() >= limits.max_concurrent_streams) {
      // Streams reset by the client leave their handlers running; they count until done.
      reset(*s, NGHTTP2_REFUSED_STREAM);
      return;
    }
    ready.push_back(s);
  }

  // Starts the handlers of waiting requests while the connection has room for their replies.
  void start_ready() {
    while (!ready.empty() && handlers_running < kHandlersPerConnection && out_bytes < kConnectionOutCap) {
      auto s = std::move(ready.front());
      ready.pop_front();
      if (s->closed || s->failed) continue;
      s->running = true;
      ++in_flight;
      ++handlers_running;
      touch();
      asio::co_spawn(executor, run_stream(shared_from_this(), std::move(s)), asio::detached);
    }
  }

  // Runs on the handler's own strand, never inline where it was started: whatever the handler
  // does before its first wait happens on another turn, not inside the connection's.
  static asio::awaitable<Response> run_handler(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) {
    co_await asio::post(asio::use_awaitable);
    co_return co_await c->handler(s->request);
  }

  static asio::awaitable<void> run_stream(std::shared_ptr<Connection> c, std::shared_ptr<Stream> s) {
    struct Done {
      Connection& c;
      Stream& s;
      ~Done() {
        --c.in_flight;
        c.release_body(s);
        c.touch();
        c.writable.notify();
      }
    } done{*c, *s};
    Response response;
    try {
      response = co_await asio::co_spawn(new_strand(c->limits.handler_executor), run_handler(c, s),
                                         asio::use_awaitable);
    } catch (const std::exception& e) {
      log::error(kTarget, "request handler failed", {{"error", e.what()}});
      response = Response::empty(500);
    }
    --c->handlers_running;
    // The handler has taken what it needs of the body: a reply that streams for a long while
    // (or a WebSocket) holds none of it, nor of the budget.
    c->release_body(*s);
    c->start_ready();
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
    try {
      co_await response.stream(writer);
    } catch (const std::exception& e) {
      log::error(kTarget, "a streamed reply failed; it is cut off", {{"error", e.what()}});
      writer.abort();
    }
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

  // Gives the client window back for the tunnel input received, as long as what is buffered
  // fits one frame of the largest size: the session reads as the bytes come, and a client
  // cannot push more than a window ahead of it.
  void ack_tunnel_input(Stream& s) {
    if (s.in_owed == 0 || s.in.size() > kTunnelBuffered) return;
    nghttp2_session_consume(session, s.id, s.in_owed);
    s.in_owed = 0;
    writable.notify();
  }

  void finish_head(const std::shared_ptr<Stream>& s, bool end_stream) {
    s->head_done = true;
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
      complete(s);
      return;
    }
    if (end_stream) {
      complete(s);
      return;
    }
    // The body has no deadline of its own, only the minimum rate: a large upload that keeps it
    // is never cut for its length.
    s->in_deadline = Clock::time_point::max();
    s->in_pace = Pace(limits.min_rate, limits.rate_grace);
    s->in_pace.restart(Clock::now());
    // The body takes its share of the budget as it arrives, never for what it declares; a
    // declared length over the limit is refused before anything of it is sent.
    if (auto length = req.headers.get("content-length")) {
      std::uint64_t declared = 0;
      auto [p, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
      if (ec == std::errc() && p == length->data() + length->size() && declared > kBodyLimit) {
        refuse(*s, front_end_refusal(413, "content_too_large", kTooLargeMessage));
      }
    }
  }

  void refuse_busy(Stream& s) {
    refuse(s, front_end_refusal(503, "unavailable", "Too many request bodies in transfer; try again shortly."));
  }

  // ---- nghttp2 callbacks ----

  static int on_begin_headers(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* c = static_cast<Connection*>(user);
    if (frame->hd.type != NGHTTP2_HEADERS || frame->headers.cat != NGHTTP2_HCAT_REQUEST) return 0;
    auto s = std::make_shared<Stream>(c->executor, frame->hd.stream_id, c->weak_from_this());
    s->request.http2 = true;
    s->request.remote = c->remote;
    s->in_deadline = Clock::now() + c->limits.head_timeout;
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
      } else if (!s->dispatched) {
        c->complete(s);
      }
    }
    return 0;
  }

  static int on_data_chunk(nghttp2_session* session, std::uint8_t, std::int32_t id, const std::uint8_t* data,
                           std::size_t len, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto s = c->find(id);
    if (s && s->tunnel && !s->closed) {
      s->in.append(reinterpret_cast<const char*>(data), len);
      s->in_owed += len;
      c->ack_tunnel_input(*s);
      s->incoming.notify();
      return 0;
    }
    nghttp2_session_consume(session, id, len);
    if (!s || s->dispatched) return 0;
    std::string& body = s->request.body;
    if (body.size() + len > kBodyLimit) {
      c->refuse(*s, front_end_refusal(413, "content_too_large", kTooLargeMessage));
      return 0;
    }
    if (body.size() + len > s->budget && !c->take_body(*s, body.size() + len - s->budget)) {
      c->refuse_busy(*s);
      return 0;
    }
    body.append(reinterpret_cast<const char*>(data), len);
    s->in_pace.moved(len, Clock::now());
    return 0;
  }

  static int on_stream_close(nghttp2_session* session, std::int32_t id, std::uint32_t, void* user) {
    auto* c = static_cast<Connection*>(user);
    auto s = c->find(id);
    if (!s) return 0;
    c->close_stream(*s);
    if (s->in_owed > 0) nghttp2_session_consume_connection(session, s->in_owed);
    s->in_owed = 0;
    c->streams.erase(id);
    c->writable.notify();
    return 0;
  }

  // The stream is gone: what it held goes, except a request a handler still reads.
  void close_stream(Stream& s) {
    s.closed = true;
    s.gone.request_stop();
    drop_out(s);
    if (!s.running) release_body(s);
    s.in.clear();
    s.space.notify();
    s.incoming.notify();
    s.turn.notify();
  }

  // ---- the loops ----

  bool feed(const char* data, std::size_t n) {
    const ssize_t rv = nghttp2_session_mem_recv(session, reinterpret_cast<const std::uint8_t*>(data), n);
    writable.notify();
    return rv >= 0;
  }

  asio::awaitable<void> read_loop(std::string received) {
    if (feed(received.data(), received.size())) {
      std::array<char, 16 * 1024> buf{};
      for (;;) {
        start_ready();
        auto [ec, n] = co_await socket.async_read_some(asio::buffer(buf), kTuple);
        if (ec || !feed(buf.data(), n)) break;
      }
    }
    reader_done = true;
    writable.notify();
  }

  asio::awaitable<void> write_loop() {
    std::string batch;
    asio::steady_timer deadline(executor);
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
      // The client took bytes: handlers waiting for room may start.
      start_ready();
      if (!batch.empty()) {
        // The write deadline: a client that stops reading loses the connection. The timer
        // acts only on the write it was set for, and only while that write is pending.
        const std::uint64_t serial = ++write_serial;
        writing = true;
        deadline.expires_after(limits.write_timeout);
        deadline.async_wait([this, self = shared_from_this(), serial](boost::system::error_code ec) {
          if (!ec && writing && write_serial == serial) close_socket();
        });
        auto [ec, n] = co_await asio::async_write(socket, asio::buffer(batch), kTuple);
        (void)n;
        writing = false;
        deadline.cancel();
        if (ec) failed = true;
        continue;
      }
      if (failed || reader_done) break;
      if (!nghttp2_session_want_read(session) && !nghttp2_session_want_write(session)) break;
      // Shutting down: done once nothing is under way and no request is coming in (a stream
      // answered in full whose client keeps its side open holds nothing).
      if (going_away && !busy() && !receiving()) break;
      co_await writable.wait();
    }
    close_socket();
  }

  // Something is under way for the client: a handler, a request waiting for one, reply bytes
  // it has yet to take. Streams that wait for the client's own request are not.
  bool busy() const { return in_flight > 0 || !ready.empty() || out_bytes > 0; }

  // A request is still coming in (within its deadline).
  bool receiving() const {
    return std::any_of(streams.begin(), streams.end(),
                       [](const auto& entry) { return !entry.second->dispatched && !entry.second->failed; });
  }

  // Enforces the deadlines of requests coming in, of replies going out and of the idle
  // connection. It sleeps until the earliest of them, and never longer than the shortest
  // time-out: a deadline set meanwhile is at least that far away.
  asio::awaitable<void> watch_loop() {
    const auto shortest = std::min(
        {limits.head_timeout, limits.write_timeout, limits.idle_timeout, limits.rate_grace});
    asio::steady_timer timer(executor);
    for (;;) {
      const auto now = Clock::now();
      auto next = now + shortest;
      // Work ended here (a reply reset) starts the idle period now, not at the last look.
      const bool was_busy = busy();
      // Requests that wait for a handler only because this connection's replies wait for its
      // client: past their deadline they are refused (not processed, so safe to retry) and their
      // bodies freed.
      const bool held_back = out_bytes >= kConnectionOutCap;
      bool refused_waiting = false;
      for (auto& [id, s] : streams) {
        if (s->dispatched && !s->running && !s->closed && !s->failed && held_back) {
          if (now < s->start_deadline) {
            next = std::min(next, s->start_deadline);
          } else {
            reset(*s, NGHTTP2_REFUSED_STREAM);
            release_body(*s);
            refused_waiting = true;
          }
        }
        if (!s->dispatched && !s->failed) {
          // The head by its deadline, then the body at the minimum rate.
          const auto due = std::min(s->in_deadline, s->in_pace.due());
          if (now < due) {
            next = std::min(next, due);
          } else if (!s->head_done) {
            // An unfinished header block holds the whole connection: nothing else can be read.
            nghttp2_session_terminate_session(session, NGHTTP2_NO_ERROR);
            writable.notify();
          } else {
            reset(*s, NGHTTP2_CANCEL);
            release_body(*s);
          }
        }
        if (s->pending() > 0 && !s->closed) {
          const auto due = s->out_pace.due();
          if (now < due) {
            next = std::min(next, due);
          } else {
            reset(*s, NGHTTP2_CANCEL);
          }
        }
      }
      if (refused_waiting) {
        std::erase_if(ready, [](const auto& s) { return s->failed || s->closed; });
      }
      if (was_busy || busy()) {
        idle_since = now;
      } else if (now >= idle_since + limits.idle_timeout) {
        shutdown();
      } else {
        next = std::min(next, idle_since + limits.idle_timeout);
      }
      start_ready();
      timer.expires_at(next);
      auto [ec] = co_await timer.async_wait(kTuple);
      if (ec) co_return;
    }
  }

  void close_socket() {
    boost::system::error_code ec;
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
};

// The handler let the body go (it cleared the text itself): the budget goes back on the
// connection's strand, where the connection's count of it lives.
void Stream::release_body() {
  auto connection = owner.lock();
  if (!connection) return;
  asio::post(connection->executor, [connection, self = shared_from_this()] { connection->give_back_body_budget(*self); });
}

asio::awaitable<bool> TunnelSocket::take_turn() {
  while (s_->frame_busy && !s_->closed && !s_->failed) co_await s_->turn.wait();
  if (s_->closed || s_->failed) co_return false;
  s_->frame_busy = true;
  co_return true;
}

void TunnelSocket::give_turn() {
  s_->frame_busy = false;
  s_->turn.notify();
}

asio::awaitable<bool> TunnelSocket::write_frame(std::uint8_t opcode, std::string_view payload) {
  std::string head;
  head.push_back(static_cast<char>(0x80 | opcode));
  const std::size_t n = payload.size();
  if (n < 126) {
    head.push_back(static_cast<char>(n));
  } else if (n <= 0xffff) {
    head.push_back(static_cast<char>(126));
    head.push_back(static_cast<char>(n >> 8));
    head.push_back(static_cast<char>(n & 0xff));
  } else {
    head.push_back(static_cast<char>(127));
    for (int shift = 56; shift >= 0; shift -= 8) head.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  const bool head_out = co_await c_->push_out(s_, head);
  if (!head_out) co_return false;
  if (payload.empty()) co_return true;
  co_return co_await c_->push_out(s_, payload);
}

asio::awaitable<bool> TunnelSocket::send_frame(std::uint8_t opcode, std::string_view payload) {
  const bool turn = co_await take_turn();
  if (!turn) co_return false;
  const bool sent = co_await write_frame(opcode, payload);
  give_turn();
  co_return sent;
}

asio::awaitable<bool> TunnelSocket::send_text(std::string message) { co_return co_await send_frame(0x1, message); }

asio::awaitable<void> TunnelSocket::fail(std::uint16_t code) {
  // The turn is kept to the end: nothing follows the close frame.
  const bool turn = co_await take_turn();
  if (!turn) co_return;
  const char status[2] = {static_cast<char>(code >> 8), static_cast<char>(code & 0xff)};
  const bool close_sent = co_await write_frame(0x8, std::string_view(status, 2));
  if (close_sent) {
    c_->end_out(*s_);
    // The stream's minimum rate ends this wait should the client not take the close.
    while (s_->pending() > 0 && !s_->closed && !s_->failed) co_await s_->space.wait();
  }
  c_->reset(*s_, NGHTTP2_CANCEL);
  give_turn();
}

// The status codes a close frame may carry (RFC 6455 section 7.4): those defined for use on
// the wire and the range left to libraries and applications; 1005, 1006 and 1015 never travel.
bool valid_close_code(unsigned code) {
  return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1013) || (code >= 3000 && code <= 4999);
}

asio::awaitable<void> TunnelSocket::read_until_closed() {
  std::size_t message_bytes = 0;
  bool in_message = false;  // a fragmented message has begun and not ended
  // From the first byte of a frame, or of a fragmented message, until its end: a frame or a
  // message that never ends holds its socket no longer than the write deadline, as over
  // HTTP/1.1.
  auto deadline = Clock::time_point::max();
  for (;;) {
    Stream& s = *s_;
    if (s.closed || s.failed) co_return;
    if (s.in.empty() && !in_message) {
      deadline = Clock::time_point::max();
    } else if (deadline == Clock::time_point::max()) {
      deadline = Clock::now() + c_->limits.write_timeout;
    } else if (Clock::now() >= deadline) {
      drop();
      co_return;
    }
    // One whole frame, or wait for more.
    std::optional<std::size_t> frame_end;
    std::size_t header = 2;
    std::uint64_t length = 0;
    if (s.in.size() >= 2) {
      const auto b0 = static_cast<std::uint8_t>(s.in[0]);
      const std::uint8_t opcode = b0 & 0x0f;
      const bool fin = (b0 & 0x80) != 0;
      const bool control = (opcode & 0x8) != 0;
      length = static_cast<std::uint8_t>(s.in[1]) & 0x7f;
      // No extension is agreed, so no RSV bit may be set; opcodes 3-7 and 11-15 are reserved;
      // a control frame is whole and short; continuations belong to a message begun.
      const bool known = opcode <= 0x2 || (opcode >= 0x8 && opcode <= 0xA);
      if ((b0 & 0x70) != 0 || !known || (control && (!fin || length > 125)) || (opcode == 0 && !in_message) ||
          ((opcode == 1 || opcode == 2) && in_message)) {
        co_await fail(1002);
        co_return;
      }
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
        if (!masked) {
          co_await fail(1002);
          co_return;
        }
        if (length > kWebSocketReadLimit || message_bytes + length > kWebSocketReadLimit) {
          co_await fail(1009);
          co_return;
        }
        if (s.in.size() >= header + 4 + length) frame_end = header + 4 + length;
      }
    }
    if (!frame_end) {
      if (s.in_ended) co_return;
      co_await s.incoming.wait(deadline);
      continue;
    }
    const auto b0 = static_cast<std::uint8_t>(s.in[0]);
    const std::uint8_t opcode = b0 & 0x0f;
    const bool fin = (b0 & 0x80) != 0;
    std::string payload = s.in.substr(header + 4, static_cast<std::size_t>(length));
    for (std::size_t i = 0; i < payload.size(); ++i) payload[i] ^= s.in[header + i % 4];
    s.in.erase(0, *frame_end);
    c_->ack_tunnel_input(s);
    if (opcode == 0x8) {
      // A close is answered with a close carrying the client's status code, and the stream
      // ends; a close that is itself malformed is a protocol error.
      if (payload.size() == 1 ||
          (payload.size() >= 2 &&
           (!valid_close_code((static_cast<std::uint8_t>(payload[0]) << 8) | static_cast<std::uint8_t>(payload[1])) ||
            !json::is_valid_utf8(std::string_view(payload).substr(2))))) {
        co_await fail(1002);
        co_return;
      }
      co_await send_frame(0x8, payload.substr(0, std::min<std::size_t>(payload.size(), 2)));
      c_->end_out(s);
      co_return;
    }
    if (opcode == 0x9) {
      const bool pong_sent = co_await send_frame(0xA, payload);
      if (!pong_sent) co_return;
    } else if (opcode != 0xA) {
      in_message = !fin;
      message_bytes = fin ? 0 : message_bytes + payload.size();
    }
    // The next frame's deadline starts with its first byte, unless a message is under way.
    if (!in_message) deadline = Clock::time_point::max();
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
  co_await ((connection->read_loop(std::move(received)) && connection->write_loop()) || connection->watch_loop());
  control.shutdown = nullptr;
  // Handlers still running keep the connection object; their streams are gone with the socket.
  for (auto& [id, s] : connection->streams) connection->close_stream(*s);
  connection->streams.clear();
  connection->ready.clear();
}

}  // namespace tovrel::http
