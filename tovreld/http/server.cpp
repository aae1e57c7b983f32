#include "http/server.hpp"

#include <atomic>
#include <mutex>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include "http/api_error.hpp"
#include "http/layers.hpp"
#include "http/http2_io.hpp"
#include "http/websocket_io.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel::http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool busy = false;      // a request is being read past its head, handled or answered
  bool draining = false;  // the server is shutting down: no further request
  bool closed = false;
  // Set while the connection speaks HTTP/2: a shutdown goes through its GOAWAY instead.
  std::function<void()> on_drain;

  void close() {
    if (closed) return;
    closed = true;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

// Each chunk is written under the write deadline: a reader that stops reading is dropped
// instead of holding the stream's producer (and what it buffers) forever.
class ChunkWriter final : public BodyWriter {
 public:
  ChunkWriter(beast::tcp_stream& stream, std::chrono::milliseconds timeout) : stream_(stream), timeout_(timeout) {}
  asio::awaitable<bool> write(std::string_view chunk) override {
    if (failed_) co_return false;
    if (chunk.empty()) co_return true;
    stream_.expires_after(timeout_);
    auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(chunk.data(), chunk.size())),
                                              kTuple);
    (void)n;
    stream_.expires_never();
    if (ec) failed_ = true;
    co_return !failed_;
  }
  void abort() override { failed_ = true; }
  // The client has gone or the producer gave up: the body must not be ended.
  bool failed() const { return failed_; }

 private:
  beast::tcp_stream& stream_;
  std::chrono::milliseconds timeout_;
  bool failed_ = false;
};

// Bytes of request bodies held at once, shared by every connection.
class BodyBudget {
 public:
  explicit BodyBudget(std::size_t capacity) : capacity_(capacity) {}
  bool try_take(std::size_t bytes) {
    std::size_t used = used_.load(std::memory_order_relaxed);
    do {
      if (bytes > capacity_ - used) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
  }
  void give(std::size_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

 private:
  const std::size_t capacity_;
  std::atomic<std::size_t> used_{0};
};

// A share of the budget, given back when the request is done.
class BudgetShare {
 public:
  BudgetShare() = default;
  BudgetShare(BodyBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}
  BudgetShare(BudgetShare&& other) noexcept : budget_(std::exchange(other.budget_, nullptr)), bytes_(other.bytes_) {}
  BudgetShare& operator=(BudgetShare&& other) noexcept {
    if (this != &other) {
      release();
      budget_ = std::exchange(other.budget_, nullptr);
      bytes_ = other.bytes_;
    }
    return *this;
  }
  ~BudgetShare() { release(); }

 private:
  void release() {
    if (budget_ != nullptr) budget_->give(bytes_);
    budget_ = nullptr;
  }
  BodyBudget* budget_ = nullptr;
  std::size_t bytes_ = 0;
};

// What the front end answers by itself when a request cannot reach the router.
struct Refusal {
  unsigned status;
  std::string_view code;
  std::string_view message;
};

constexpr Refusal kMalformed{400, "bad_request", "Malformed HTTP request."};
constexpr Refusal kTargetTooLong{414, "bad_request", "Request target too long."};
constexpr Refusal kHeadTooLarge{431, "bad_request", "Request header fields too large."};
constexpr Refusal kBodyTooLarge{413, "content_too_large", kTooLargeMessage};
constexpr Refusal kTooManyConnections{503, "unavailable", "Too many open connections; try again shortly."};
constexpr Refusal kTooManyBodies{503, "unavailable", "Too many request bodies in transfer; try again shortly."};

bool is_parser_error(const beast::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category();
}

// The answer to a request head that could not be read, or nothing when the client went away or
// ran out of time (the connection just closes).
std::optional<Refusal> head_refusal(const beast::error_code& ec, const beast::flat_buffer& buffer) {
  if (ec == bhttp::error::header_limit) {
    // Nothing of the head ended a line: the request line alone overran the limit.
    const auto data = buffer.data();
    const std::string_view seen(static_cast<const char*>(data.data()), data.size());
    return seen.find('\n') == std::string_view::npos ? kTargetTooLong : kHeadTooLarge;
  }
  if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message) return std::nullopt;
  if (is_parser_error(ec)) return kMalformed;
  return std::nullopt;
}

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, Handler h, ServerLimits l)
      : executor(std::move(ex)), acceptor(executor), handler(std::move(h)), limits(l), budget(l.body_budget) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  Handler handler;
  const ServerLimits limits;
  BodyBudget budget;
  mutable std::mutex mutex;
  std::set<std::shared_ptr<Connection>> connections;
  std::set<std::shared_ptr<Connection>> draining_set;
  bool draining = false;

  void forget(const std::shared_ptr<Connection>& c) {
    std::lock_guard lock(mutex);
    connections.erase(c);
  }

  asio::awaitable<void> accept_loop() {
    for (;;) {
      auto strand = asio::make_strand(executor);
      tcp::socket socket(strand);
      auto [ec] = co_await acceptor.async_accept(socket, kTuple);
      if (ec) {
        if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
        // Transient accept failures (too many open files, a reset before accept) must not end
        // the server: pause briefly and go on.
        asio::steady_timer t(executor, std::chrono::milliseconds(50));
        co_await t.async_wait(kTuple);
        continue;
      }
      auto conn = std::make_shared<Connection>(std::move(socket));
      bool admitted = false;
      {
        std::lock_guard lock(mutex);
        if (connections.size() < limits.max_connections) {
          connections.insert(conn);
          admitted = true;
        }
      }
      if (admitted) {
        asio::co_spawn(strand, run_connection(shared_from_this(), conn), asio::detached);
      } else {
        asio::co_spawn(strand, refuse_connection(shared_from_this(), conn), asio::detached);
      }
    }
  }

  // After refusing an oversized body, keep reading (and dropping) what the client still sends
  // for a bounded time, so it can finish sending and read our answer instead of a reset.
  static asio::awaitable<void> linger(beast::tcp_stream& stream) {
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::vector<char> sink(64 * 1024);
    std::size_t total = 0;
    stream.expires_after(std::chrono::seconds(5));
    while (total < 256u * 1024 * 1024) {
      auto [rec, n] = co_await stream.async_read_some(asio::buffer(sink), kTuple);
      if (rec) break;
      total += n;
    }
    stream.expires_never();
  }

  // Writes the front end's own answer (JSON error body, connection closed) under the write
  // deadline, then lingers so the client reads it instead of a reset.
  static asio::awaitable<void> refuse(const Impl& self, Connection& conn, const Refusal& refusal, unsigned version) {
    bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(refusal.status), version};
    Headers headers;
    headers.set("content-type", "application/json");
    add_security_headers(headers);
    if (refusal.status == 503) headers.set("retry-after", "1");
    for (const auto& [name, value] : headers.entries()) out.insert(name, value);
    out.body() = json::dump_compact(nested_error_body(refusal.code, std::string(refusal.message)));
    out.keep_alive(false);
    out.prepare_payload();
    conn.stream.expires_after(self.limits.write_timeout);
    auto [ec, n] = co_await bhttp::async_write(conn.stream, out, kTuple);
    (void)n;
    conn.stream.expires_never();
    if (!ec) co_await linger(conn.stream);
  }

  static asio::awaitable<void> refuse_connection(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn) {
    co_await refuse(*self, *conn, kTooManyConnections, 11);
    conn->close();
  }

  static Request make_request(const bhttp::request<bhttp::string_body>& msg, const tcp::endpoint& remote) {
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    auto q = req.target.find('?');
    if (q == std::string::npos) {
      req.path = req.target;
    } else {
      req.path = req.target.substr(0, q);
      req.query = req.target.substr(q + 1);
    }
    for (const auto& field : msg) {
      req.headers.add(std::string(field.name_string()), std::string(field.value()));
    }
    req.body = msg.body();
    req.remote = remote;
    return req;
  }

  enum class Protocol { Http1, Http2, Gone };

  // Prior-knowledge HTTP/2 opens with a fixed preface; the first byte that differs from it
  // makes the connection HTTP/1. What was read stays in `buffer` for either parser.
  static asio::awaitable<Protocol> detect_http2(const Impl& self, Connection& conn, beast::flat_buffer& buffer) {
    conn.stream.expires_after(self.limits.head_timeout);
    Protocol protocol = Protocol::Http1;
    for (;;) {
      const auto data = buffer.data();
      const std::string_view seen(static_cast<const char*>(data.data()), data.size());
      const std::size_t n = std::min(seen.size(), kHttp2Preface.size());
      if (seen.substr(0, n) != kHttp2Preface.substr(0, n)) break;
      if (n == kHttp2Preface.size()) {
        protocol = Protocol::Http2;
        break;
      }
      auto [ec, got] = co_await conn.stream.async_read_some(buffer.prepare(4096), kTuple);
      if (ec) {
        // Nothing readable came: the HTTP/1 reader answers a partial head as it would anyway.
        protocol = buffer.size() == 0 ? Protocol::Gone : Protocol::Http1;
        break;
      }
      buffer.commit(got);
    }
    conn.stream.expires_never();
    co_return protocol;
  }

  Http2Limits http2_limits() {
    Http2Limits l;
    l.handler_executor = executor;
    l.write_timeout = limits.write_timeout;
    l.idle_timeout = limits.head_timeout;
    l.take_body_budget = [self = shared_from_this()](std::size_t bytes) { return self->budget.try_take(bytes); };
    l.give_body_budget = [self = shared_from_this()](std::size_t bytes) { self->budget.give(bytes); };
    return l;
  }

  static asio::awaitable<void> run_connection(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn) {
    beast::flat_buffer buffer;
    tcp::endpoint remote;
    {
      beast::error_code ec;
      remote = conn->stream.socket().remote_endpoint(ec);
    }
    switch (co_await detect_http2(*self, *conn, buffer)) {
      case Protocol::Http2: {
        conn->busy = true;
        Http2Control control;
        conn->on_drain = [&control] {
          if (control.shutdown) control.shutdown();
        };
        const auto seen = buffer.data();
        std::string received(static_cast<const char*>(seen.data()), seen.size());
        buffer.consume(buffer.size());
        co_await serve_http2(conn->stream.socket(), std::move(received), self->handler, self->http2_limits(),
                             control);
        conn->on_drain = nullptr;
        conn->close();
        self->forget(conn);
        co_return;
      }
      case Protocol::Gone:
        conn->close();
        self->forget(conn);
        co_return;
      case Protocol::Http1:
        break;
    }
    for (;;) {
      conn->busy = false;
      if (conn->draining || conn->closed) break;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(kBodyLimit);
      conn->stream.expires_after(self->limits.head_timeout);
      auto [hec, hn] = co_await bhttp::async_read_header(conn->stream, buffer, parser, kTuple);
      (void)hn;
      conn->stream.expires_never();
      if (hec == bhttp::error::body_limit) {
        // A declared length beyond the limit is refused before the handler runs, and before the
        // client has sent it: no route can answer at length while the client is still sending.
        conn->busy = true;
        co_await refuse(*self, *conn, kBodyTooLarge, parser.get().version());
        break;
      }
      if (hec) {
        if (auto refusal = head_refusal(hec, buffer)) {
          conn->busy = true;
          co_await refuse(*self, *conn, *refusal, 11);
        }
        break;
      }
      conn->busy = true;
      auto& head = parser.get();
      BudgetShare body_share;
      if (!parser.is_done()) {
        const std::size_t need = parser.content_length() ? static_cast<std::size_t>(*parser.content_length()) : kBodyLimit;
        if (!self->budget.try_take(need)) {
          co_await refuse(*self, *conn, kTooManyBodies, head.version());
          break;
        }
        body_share = BudgetShare(self->budget, need);
      }
      if (auto expect = head[bhttp::field::expect]; iequals(expect, "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
        conn->stream.expires_after(self->limits.write_timeout);
        auto [cec, cn] = co_await bhttp::async_write(conn->stream, cont, kTuple);
        (void)cn;
        conn->stream.expires_never();
        if (cec) break;
      }
      if (!parser.is_done()) {
        conn->stream.expires_after(self->limits.body_timeout);
        auto [bec, bn] = co_await bhttp::async_read(conn->stream, buffer, parser, kTuple);
        (void)bn;
        conn->stream.expires_never();
        if (bec == bhttp::error::body_limit) {
          co_await refuse(*self, *conn, kBodyTooLarge, head.version());
          break;
        }
        if (bec) {
          if (is_parser_error(bec) && bec != bhttp::error::partial_message) {
            co_await refuse(*self, *conn, kMalformed, head.version());
          }
          break;
        }
      }
      auto msg = parser.release();
      bool keep_alive = msg.keep_alive();
      const bool is_head = msg.method() == bhttp::verb::head;
      Request req = make_request(msg, remote);
      req.upgradable = msg.version() >= 11;
      const unsigned version = msg.version();
      Response res = co_await self->handler(req);
      if (res.websocket) {
        // The connection now belongs to the WebSocket session: it leaves the served set (a
        // shutdown does not wait for it) and the stream here keeps only a closed socket.
        tcp::socket socket = conn->stream.release_socket();
        conn->closed = true;
        self->forget(conn);
        co_await run_websocket_h1(beast::tcp_stream(std::move(socket)), std::move(msg), std::move(res.headers),
                                  std::move(res.websocket), self->limits.write_timeout);
        co_return;
      }
      if (conn->draining) keep_alive = false;

      bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
      for (const auto& [name, value] : res.headers.entries()) out.insert(name, value);
      out.keep_alive(keep_alive);
      const auto write_timeout = self->limits.write_timeout;
      if (res.stream) {
        out.chunked(true);
        bhttp::response_serializer<bhttp::string_body> sr{out};
        conn->stream.expires_after(write_timeout);
        auto [wec, wn] = co_await bhttp::async_write_header(conn->stream, sr, kTuple);
        (void)wn;
        conn->stream.expires_never();
        if (wec) break;
        // A HEAD request gets the head of the stream and nothing of its body.
        if (!is_head) {
          ChunkWriter writer(conn->stream, write_timeout);
          co_await res.stream(writer);
          if (writer.failed()) break;
          conn->stream.expires_after(write_timeout);
          auto [lec, ln] = co_await asio::async_write(conn->stream, bhttp::make_chunk_last(), kTuple);
          (void)ln;
          conn->stream.expires_never();
          if (lec) break;
        }
      } else {
        const auto length = res.body.size();
        if (!res.headers.contains("content-length")) out.content_length(length);
        conn->stream.expires_after(write_timeout);
        beast::error_code wec;
        if (is_head) {
          bhttp::response_serializer<bhttp::string_body> sr{out};
          auto [ec, wn] = co_await bhttp::async_write_header(conn->stream, sr, kTuple);
          (void)wn;
          wec = ec;
        } else {
          out.body() = std::move(res.body);
          auto [ec, wn] = co_await bhttp::async_write(conn->stream, out, kTuple);
          (void)wn;
          wec = ec;
        }
        conn->stream.expires_never();
        if (wec) break;
      }
      if (!keep_alive) break;
    }
    conn->close();
    self->forget(conn);
  }
};

Server::Server(asio::any_io_executor executor, Handler handler, ServerLimits limits)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(handler), limits)) {}

Server::~Server() = default;

std::expected<void, std::string> Server::listen(const asio::ip::tcp::endpoint& endpoint) {
  beast::error_code ec;
  impl_->acceptor.open(endpoint.protocol(), ec);
  if (!ec) impl_->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) impl_->acceptor.bind(endpoint, ec);
  if (!ec) impl_->acceptor.listen(128, ec);
  if (ec) {
    beast::error_code ignored;
    impl_->acceptor.close(ignored);
    return std::unexpected(ec.message());
  }
  return {};
}

asio::ip::tcp::endpoint Server::local_endpoint() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec);
}

std::size_t Server::connection_count() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections.size();
}

asio::awaitable<std::expected<void, std::string>> Server::serve(asio::awaitable<void> shutdown) {
  auto impl = impl_;
  co_await (impl->accept_loop() || std::move(shutdown));
  {
    beast::error_code ec;
    impl->acceptor.close(ec);
  }
  // Drain: mark every connection; the idle ones (waiting for a request head) close now, the
  // busy ones close after their response.
  std::vector<std::shared_ptr<Connection>> snapshot;
  {
    std::lock_guard lock(impl->mutex);
    impl->draining = true;
    snapshot.assign(impl->connections.begin(), impl->connections.end());
  }
  for (auto& c : snapshot) {
    asio::post(c->stream.get_executor(), [c] {
      c->draining = true;
      if (c->on_drain) {
        c->on_drain();
      } else if (!c->busy) {
        c->close();
      }
    });
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto deadline = std::chrono::steady_clock::now() + impl->limits.drain_timeout;
  while (true) {
    {
      std::lock_guard lock(impl->mutex);
      if (impl->connections.empty()) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        // Past the drain deadline: whatever still runs (a slow upload, a stream nobody reads)
        // is cut so the process can end.
        snapshot.assign(impl->connections.begin(), impl->connections.end());
        impl->connections.clear();
        for (auto& c : snapshot) asio::post(c->stream.get_executor(), [c] { c->close(); });
        break;
      }
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(kTuple);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace tovrel::http
