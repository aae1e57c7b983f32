#pragma once
// HTTP/1.1 front end: one coroutine per connection, keep-alive, streamed bodies, WebSocket
// hand-over, and a graceful drain: stop accepting, let running requests finish, close idle
// connections, wait for the rest.
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/message.hpp"

namespace tovrel::http {

class Server {
 public:
  Server(asio::any_io_executor executor, Handler handler);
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
