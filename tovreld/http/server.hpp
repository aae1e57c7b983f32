#pragma once
// HTTP/1.1 front end: one coroutine per connection, keep-alive, streamed bodies, WebSocket
// hand-over, and a graceful drain: stop accepting, let running requests finish, close idle
// connections, wait for the rest up to a deadline.
//
// No client can hold the server: request heads are read under a deadline, uploads and replies
// (streamed ones and WebSockets included) must keep a minimum rate, open connections are capped
// (503 beyond), buffered request bodies share one memory budget (503 beyond) and are freed once
// the handler has answered, and malformed heads get their HTTP answer (400, 414, 431).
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
  // How far a reply may fall behind the minimum rate before its connection is closed (an
  // HTTP/2 stream reset): a reply of a few kilobytes must be taken within this long. Also how
  // long a WebSocket message from the client may take from its first byte.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // How long a shutdown waits for running requests before it closes their connections.
  std::chrono::milliseconds drain_timeout{std::chrono::seconds(10)};
  // Connections served at once; one more gets 503 and is closed.
  std::size_t max_connections = 1024;
  // Bytes of request bodies buffered at once across connections. A body holds what has arrived
  // of it, not what it declares; one whose next bytes do not fit gets 503.
  std::size_t body_budget = 16 * kBodyLimit;
  // The slowest transfer served, in bytes a second. An upload must keep up with it after
  // `rate_grace` (falling behind by more than the grace cuts it; a body has no deadline of its
  // own, so one that keeps the rate is never cut for its length). Every reply, streamed or not,
  // on either protocol, must keep up with it too, falling behind by at most `write_timeout`;
  // only the time the daemon has nothing to send (a stream waiting for its next event) is not
  // counted.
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
