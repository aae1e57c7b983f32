// The HTTP front end on arbitrary bytes from one client: each input is sent on a new loopback
// connection to a server running in this process, the sending side is closed, and whatever comes
// back must start with an HTTP/1.1 status line, or an HTTP/2 SETTINGS frame after the HTTP/2
// preface (or be nothing: the server may just close).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "http/server.hpp"

namespace {

namespace asio = boost::asio;
using tovrel::http::Request;
using tovrel::http::Response;

// Answers every request with what it understood of the head, so that the reply's length follows
// the request's parsed parts.
asio::awaitable<Response> describe(Request& request) {
  std::string text = request.method + " " + request.path + "?" + request.query + "\n";
  for (const auto& [name, value] : request.headers.entries()) text += name + ": " + value + "\n";
  text += std::to_string(request.body.size());
  Response response;
  response.body = std::move(text);
  co_return response;
}

struct RunningServer {
  asio::io_context ioc;
  std::unique_ptr<tovrel::http::Server> server;
  std::uint16_t port = 0;
  std::thread thread;

  RunningServer() {
    tovrel::http::ServerLimits limits;
    limits.head_timeout = std::chrono::seconds(2);
    limits.write_timeout = std::chrono::seconds(2);
    server = std::make_unique<tovrel::http::Server>(ioc.get_executor(), describe, limits);
    if (!server->listen({asio::ip::make_address("127.0.0.1"), 0})) std::abort();
    port = server->local_endpoint().port();
    auto never = [](asio::io_context& io) -> asio::awaitable<void> {
      asio::steady_timer timer(io, asio::steady_timer::time_point::max());
      co_await timer.async_wait(asio::use_awaitable);
    };
    asio::co_spawn(ioc, server->serve(never(ioc)), asio::detached);
    thread = std::thread([this] { ioc.run(); });
    thread.detach();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static RunningServer* running = new RunningServer();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) std::abort();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(running->port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Short of local ports (every input is a connection; the machine may hold others in TIME_WAIT)
  // is the fuzzer's own trouble: wait for some to free up. Anything else stops the run.
  int attempts = 0;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if ((errno != EADDRNOTAVAIL && errno != EAGAIN && errno != EINTR) || ++attempts == 500) {
      std::fprintf(stderr, "connect to the server failed: %s\n", std::strerror(errno));
      std::abort();
    }
    ::usleep(10000);
  }
  // Closed with a reset once the reply is read, so that no input leaves a port in TIME_WAIT.
  linger no_wait{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &no_wait, sizeof no_wait);
  timeval wait{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::size_t sent = 0;
  while (sent < size) {
    const ssize_t n = ::send(fd, data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server refused and closed early
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::string reply;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    reply.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (reply.empty()) return 0;
  // A client that opens with the HTTP/2 preface is answered in HTTP/2, whose first frame is
  // the server's SETTINGS (type 4, on stream 0).
  constexpr std::string_view preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  // A refusal before anything is read (the connection cap) is HTTP/1.1 whatever the client speaks.
  const bool settings_frame =
      reply.size() >= 9 && reply[3] == '\x04' && reply.substr(5, 4) == std::string_view("\0\0\0\0", 4);
  const bool http1 = reply.starts_with("HTTP/1.");
  if (input.starts_with(preface) ? !(settings_frame || reply.starts_with("HTTP/1.1 503")) : !http1) {
    std::fprintf(stderr, "unexpected reply of %zu bytes, starting:", reply.size());
    for (std::size_t i = 0; i < std::min<std::size_t>(reply.size(), 32); ++i)
      std::fprintf(stderr, " %02x", static_cast<unsigned char>(reply[i]));
    std::fprintf(stderr, "\n");
    std::abort();
  }
  return 0;
}
