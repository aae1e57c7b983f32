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
#include <boost/beast/websocket/rfc6455.hpp>

#include "http/upgrade.hpp"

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

  void close() {
    if (closed) return;
    closed = true;
    beast::error_code ec;
    stream.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream.socket().close(ec);
  }
};

class ChunkWriter final : public BodyWriter {
 public:
  explicit ChunkWriter(beast::tcp_stream& stream) : stream_(stream) {}
  asio::awaitable<bool> write(std::string_view chunk) override {
    if (failed_) co_return false;
    if (chunk.empty()) co_return true;
    auto [ec, n] = co_await asio::async_write(stream_, bhttp::make_chunk(asio::buffer(chunk.data(), chunk.size())),
                                              kTuple);
    (void)n;
    if (ec) failed_ = true;
    co_return !failed_;
  }
  void abort() override { failed_ = true; }
  // The client has gone or the producer gave up: the body must not be ended.
  bool failed() const { return failed_; }

 private:
  beast::tcp_stream& stream_;
  bool failed_ = false;
};

}  // namespace

struct Server::Impl : std::enable_shared_from_this<Server::Impl> {
  Impl(asio::any_io_executor ex, Handler h) : executor(std::move(ex)), acceptor(executor), handler(std::move(h)) {}

  asio::any_io_executor executor;
  tcp::acceptor acceptor;
  Handler handler;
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
      {
        std::lock_guard lock(mutex);
        connections.insert(conn);
      }
      asio::co_spawn(strand, run_connection(shared_from_this(), conn), asio::detached);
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

  static Request make_request(const bhttp::request<bhttp::string_body>& msg, bool over_limit,
                              const tcp::endpoint& remote) {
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
    if (!over_limit) req.body = msg.body();
    req.body_over_limit = over_limit;
    req.remote = remote;
    return req;
  }

  static asio::awaitable<void> run_connection(std::shared_ptr<Impl> self, std::shared_ptr<Connection> conn) {
    beast::flat_buffer buffer;
    tcp::endpoint remote;
    {
      beast::error_code ec;
      remote = conn->stream.socket().remote_endpoint(ec);
    }
    bool upgraded = false;
    for (;;) {
      conn->busy = false;
      if (conn->draining || conn->closed) break;
      bhttp::request_parser<bhttp::string_body> parser;
      parser.header_limit(64 * 1024);
      parser.body_limit(kBodyLimit);
      auto [hec, hn] = co_await bhttp::async_read_header(conn->stream, buffer, parser, kTuple);
      (void)hn;
      // A declared length beyond the limit is refused as soon as the head is read.
      bool over_limit = hec == bhttp::error::body_limit;
      if (hec && !over_limit) break;
      conn->busy = true;
      auto& head = parser.get();
      if (auto expect = head[bhttp::field::expect]; !over_limit && iequals(expect, "100-continue")) {
        bhttp::response<bhttp::empty_body> cont{bhttp::status::continue_, head.version()};
        auto [cec, cn] = co_await bhttp::async_write(conn->stream, cont, kTuple);
        (void)cn;
        if (cec) break;
      }
      if (!over_limit && !parser.is_done()) {
        auto [bec, bn] = co_await bhttp::async_read(conn->stream, buffer, parser, kTuple);
        (void)bn;
        if (bec == bhttp::error::body_limit) {
          over_limit = true;
        } else if (bec) {
          break;
        }
      }
      auto msg = parser.release();
      bool keep_alive = msg.keep_alive() && !over_limit;
      const bool is_head = msg.method() == bhttp::verb::head;
      Request req = make_request(msg, over_limit, remote);
      if (beast::websocket::is_upgrade(msg)) {
        auto ctx = std::make_shared<UpgradeContext>();
        ctx->stream = &conn->stream;
        ctx->request = std::move(msg);
        req.upgrade = ctx;
      }
      const unsigned version = req.upgrade ? req.upgrade->request.version() : msg.version();
      Response res = co_await self->handler(req);
      if (res.upgraded || (req.upgrade && req.upgrade->taken)) {
        upgraded = true;
        break;
      }
      if (conn->draining) keep_alive = false;

      bhttp::response<bhttp::string_body> out{static_cast<bhttp::status>(res.status), version};
      for (const auto& [name, value] : res.headers.entries()) out.insert(name, value);
      out.keep_alive(keep_alive);
      if (res.stream) {
        out.chunked(true);
        bhttp::response_serializer<bhttp::string_body> sr{out};
        auto [wec, wn] = co_await bhttp::async_write_header(conn->stream, sr, kTuple);
        (void)wn;
        if (wec) break;
        ChunkWriter writer(conn->stream);
        co_await res.stream(writer);
        if (writer.failed()) break;
        auto [lec, ln] = co_await asio::async_write(conn->stream, bhttp::make_chunk_last(), kTuple);
        (void)ln;
        if (lec) break;
      } else {
        const auto length = res.body.size();
        if (!res.headers.contains("content-length")) out.content_length(length);
        if (is_head) {
          bhttp::response_serializer<bhttp::string_body> sr{out};
          auto [wec, wn] = co_await bhttp::async_write_header(conn->stream, sr, kTuple);
          (void)wn;
          if (wec) break;
        } else {
          out.body() = std::move(res.body);
          auto [wec, wn] = co_await bhttp::async_write(conn->stream, out, kTuple);
          (void)wn;
          if (wec) break;
        }
      }
      if (over_limit) {
        co_await linger(conn->stream);
        break;
      }
      if (!keep_alive) break;
    }
    if (!upgraded) conn->close();
    self->forget(conn);
  }
};

Server::Server(asio::any_io_executor executor, Handler handler)
    : impl_(std::make_shared<Impl>(std::move(executor), std::move(handler))) {}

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
      if (!c->busy) c->close();
    });
  }
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    {
      std::lock_guard lock(impl->mutex);
      if (impl->connections.empty()) break;
    }
    timer.expires_after(std::chrono::milliseconds(10));
    co_await timer.async_wait(kTuple);
  }
  co_return std::expected<void, std::string>{};
}

}  // namespace tovrel::http
