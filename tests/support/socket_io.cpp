/*
 * Opens blocking IPv4 sockets on loopback and moves bytes through them, either all at once or at a
 * set pace. The functions share no state: the caller owns each descriptor returned and closes it,
 * while a failed set-up closes its own and reports -1. Paced reading works from a budget that
 * grows with the time elapsed since the call began.
 */
#include "support/socket_io.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace tovrel::test {

int connect_loopback(std::uint16_t port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, std::string_view bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    // Without MSG_NOSIGNAL a peer that has closed could end the test process with SIGPIPE. One
    // call may take only part of the bytes, hence the loop.
    const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

Listening listen_loopback(std::uint16_t port, const std::string& host) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  if (::inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1 || (ntohl(addr.sin_addr.s_addr) >> 24) != 127) {
    return {};
  }
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {};
  const int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  socklen_t len = sizeof addr;
  // getsockname writes the bound address back into `addr`, which turns a requested port 0 into the
  // port the system chose.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return {};
  }
  return {fd, ntohs(addr.sin_port)};
}

ReadEnd read_paced(int fd, std::string& received, std::size_t bytes_per_second, std::chrono::milliseconds duration,
                   const std::function<bool(const std::string&)>& done) {
  using Clock = std::chrono::steady_clock;
  constexpr auto kTurn = std::chrono::milliseconds(10);
  const auto start = Clock::now();
  const auto end = start + duration;
  std::size_t taken = 0;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // Asked before the deadline is looked at, so a condition that already holds gives Done even
    // with a zero duration.
    if (done && done(received)) return ReadEnd::Done;
    const auto now = Clock::now();
    if (now >= end) return ReadEnd::TimedOut;
    const auto elapsed = std::chrono::duration_cast<std::chrono::microseconds>(now - start).count();
    // At 1000 bytes a second, 250 ms allow 250 bytes in total; with 100 already taken, up to 150
    // are due now.
    const auto allowed = static_cast<std::size_t>(static_cast<double>(bytes_per_second) * elapsed / 1e6);
    if (allowed <= taken) {
      std::this_thread::sleep_for(kTurn);  // the client's pace: nothing more is due yet
      continue;
    }
    pollfd p{fd, POLLIN, 0};
    // Waits one turn at most, so `done` and the deadline are looked at again even when the peer
    // sends nothing.
    if (::poll(&p, 1, static_cast<int>(kTurn.count())) <= 0) continue;
    const std::size_t want = std::min(allowed - taken, buf.size());
    const ssize_t n = ::recv(fd, buf.data(), want, 0);
    // Zero is the peer's orderly close and a negative result an error such as a reset; both count
    // as Closed.
    if (n <= 0) return ReadEnd::Closed;
    received.append(buf.data(), static_cast<std::size_t>(n));
    taken += static_cast<std::size_t>(n);
  }
}

}  // namespace tovrel::test
