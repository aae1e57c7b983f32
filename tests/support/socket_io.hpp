#pragma once
// Plain TCP on this machine for tests and stand-ins that handle their own bytes: raw heads,
// held-open uploads, frames sent a piece at a time, and the listening socket of a stand-in.
#include <cstdint>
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

}  // namespace tovrel::test
