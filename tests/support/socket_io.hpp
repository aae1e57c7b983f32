#pragma once
// Plain TCP on this machine for tests and stand-ins that handle their own bytes: raw heads,
// held-open uploads, frames sent or read a piece at a time, and the listening socket of a stand-in.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace tovrel::test {

// A connected socket to 127.0.0.1:`port` (close-on-exec), or -1. A positive `receive_buffer`
// (bytes) is set before connecting, so the window the server sees is small from the start.
int connect_loopback(std::uint16_t port, int receive_buffer = 0);

// Sends all of `bytes`, blocking: false once the peer no longer takes them.
bool send_all(int fd, std::string_view bytes);

// A socket listening on `host`:`port` (close-on-exec, the address reusable at once), with the
// port it listens on; port 0 lets the system pick a free one. `host` is an IPv4 address in
// 127.0.0.0/8: tests never listen beyond loopback. fd is -1 when it cannot listen.
struct Listening {
  int fd = -1;
  std::uint16_t port = 0;
};
Listening listen_loopback(std::uint16_t port = 0, const std::string& host = "127.0.0.1");

// How a paced read ended.
enum class ReadEnd { Done, Closed, TimedOut };

// Reads from `fd` into `received` no faster than `bytes_per_second` (each turn takes what the
// rate allows since the read began, so a late turn catches up) until `done(received)` holds,
// the peer ends the connection (closed or reset), or `duration` has passed.
ReadEnd read_paced(int fd, std::string& received, std::size_t bytes_per_second, std::chrono::milliseconds duration,
                   const std::function<bool(const std::string&)>& done = {});

}  // namespace tovrel::test
