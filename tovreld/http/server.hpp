#pragma once
// HTTP/1.1 front end: one coroutine per connection, keep-alive, streamed bodies, WebSocket
// hand-over, and a graceful drain: stop accepting, let running requests finish, close idle
// connections, wait for the rest up to a deadline.
//
// No client can hold the server: request heads and bodies are read under deadlines, uploads
// must keep a minimum rate, every write has a deadline, open connections are capped (503
// beyond), buffered request bodies share one memory budget (503 beyond), and malformed heads
// get their HTTP answer (400, 414, 431).
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/message.hpp"

namespace tovrel::http {

struct ServerLimits {
  // From the first byte awaited to the end of the request head (idle keep-alive included).
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  // For the whole request body once the head is read.
  std::chrono::milliseconds body_timeout{std::chrono::seconds(30)};
  // For each write of a response (a head, a body, one chunk of a stream).
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // How long a shutdown waits for running requests before it closes their connections.
  std::chrono::milliseconds drain_timeout{std::chrono::seconds(10)};
  // Connections served at once; one more gets 503 and is closed.
  std::size_t max_connections = 1024;
  // Bytes of request bodies buffered at once across connections. A body holds what has arrived
  // of it, not what it declares; one whose next bytes do not fit gets 503.
  std::size_t body_budget = 16 * kBodyLimit;
  // The slowest transfer served, in bytes a second. An upload must keep up with it after
  // `rate_grace` (falling behind by more than the grace resets it); an HTTP/2 reply must keep
  // up with it while its client holds bytes back, falling behind by at most the write deadline.
  std::size_t min_rate = 64 * 1024;
  std::chrono::milliseconds rate_grace{std::chrono::seconds(5)};
};

class Server {
 public:
  Server(asio::any_io_executor executor, Handler handler, ServerLimits limits = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens a socket of the address's family, binds it and listens with a backlog of 128.
  std::expected<void, std::string> listen(const asio::ip::tcp::endpoint& endpoint);
  asio::ip::tcp::endpoint local_endpoint() const;

  // Accepts connections until `shutdown` completes, then drains: the listener closes, idle
  // connections close at once, requests under way finish and their connections close. Returns
  // once no served connection is left (upgraded connections are not waited for).
  asio::awaitable<std::expected<void, std::string>> serve(asio::awaitable<void> shutdown);

  // Number of connections being served (not upgraded ones).
  std::size_t connection_count() const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tovrel::http
