/*
 * Speaks the client side of WebSocket over one blocking loopback socket. The constructor sends the
 * upgrade and parses the answer; after that, frames go out through ws_client_frame and come in
 * through read_frame. Everything received lands in in_, where fill() appends and the parsers take
 * from the front, so bytes that arrive early wait for the next reader. The two frame functions
 * need no socket and work on plain strings.
 */
#include "support/ws_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>

#include "support/socket_io.hpp"
#include "tovrel-core/crypto.hpp"

namespace tovrel::test {

std::vector<std::string> WsClient::upgrade_headers(const std::optional<std::string>& origin) {
  std::vector<std::string> lines{"Upgrade: websocket", "Connection: Upgrade",
                                 "Sec-WebSocket-Key: " + std::string(kKey), "Sec-WebSocket-Version: 13"};
  if (origin) lines.push_back("Origin: " + *origin);
  return lines;
}

WsClient::WsClient(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers,
                   int receive_buffer) {
  fd_ = connect_loopback(port, receive_buffer);
  // A return before the status line is parsed leaves status() at 0, which is how a test sees that
  // no answer came.
  if (fd_ < 0) return;
  std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n";
  for (const auto& line : headers) request += line + "\r\n";
  request += "\r\n";
  if (!send_all(fd_, request)) return;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool timed_out = false;
  std::size_t end = std::string::npos;
  // Asks for one byte more each pass, but a read may bring more than the head: frames sent right
  // behind it stay in in_ for read_frame.
  while ((end = in_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill(in_.size() + 1, deadline, timed_out)) return;
  }
  head_ = in_.substr(0, end + 4);
  in_.erase(0, end + 4);
  if (head_.starts_with("HTTP/1.1 ")) status_ = std::atoi(head_.c_str() + 9);
  if (status_ != 101) {
    std::size_t length = 0;
    std::string lower = head_;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    // Header names are matched in a lowercase copy of equal length, so an offset found there also
    // fits head_. The searched text is 17 characters long, which puts atol just behind the colon.
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos) {
      length = static_cast<std::size_t>(std::atol(head_.c_str() + at + 17));
    }
    // The result is not checked: if the connection ends early, body_ holds what did arrive.
    fill(length, deadline, timed_out);
    body_ = in_.substr(0, std::min(length, in_.size()));
    in_.erase(0, body_.size());
  }
}

WsClient::~WsClient() {
  if (fd_ >= 0) ::close(fd_);
}

// True once in_ holds at least `need` bytes. timed_out is only ever set, never cleared, so callers
// start it at false; a false return with it still false means the peer closed or a call failed.
bool WsClient::fill(std::size_t need, std::chrono::steady_clock::time_point deadline, bool& timed_out) {
  char buf[65536];
  while (in_.size() < need) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // This also keeps a negative wait from poll, which would take it as no limit.
    if (left.count() <= 0) {
      timed_out = true;
      return false;
    }
    pollfd p{fd_, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready == 0) {
      timed_out = true;
      return false;
    }
    if (ready < 0) return false;
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) return false;
    in_.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

std::string ws_client_frame(std::uint8_t opcode, std::string_view payload, bool fin) {
  std::string frame;
  frame.push_back(static_cast<char>((fin ? 0x80 : 0x00) | opcode));
  const std::size_t n = payload.size();
  // The shortest length form is chosen by size: 300 bytes give 0xFE, 0x01, 0x2C, the mask bit
  // being set in the first of these.
  if (n < 126) {
    frame.push_back(static_cast<char>(0x80 | n));
  } else if (n <= 0xffff) {
    frame.push_back(static_cast<char>(0x80 | 126));
    frame.push_back(static_cast<char>(n >> 8));
    frame.push_back(static_cast<char>(n & 0xff));
  } else {
    frame.push_back(static_cast<char>(0x80 | 127));
    for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  }
  std::array<std::uint8_t, 4> mask{};
  fill_random(mask);
  frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
  for (std::size_t i = 0; i < n; ++i) frame.push_back(static_cast<char>(payload[i] ^ static_cast<char>(mask[i % 4])));
  return frame;
}

// `bytes` stays untouched until a whole frame is there, so a caller can append more and try again.
std::optional<WsFrame> ws_take_frame(std::string& bytes) {
  if (bytes.size() < 2) return std::nullopt;
  const auto b0 = static_cast<std::uint8_t>(bytes[0]);
  const auto b1 = static_cast<std::uint8_t>(bytes[1]);
  std::size_t header = 2;
  std::uint64_t length = b1 & 0x7f;
  if (length == 126) {
    header = 4;
  } else if (length == 127) {
    header = 10;
  }
  if (bytes.size() < header) return std::nullopt;
  if (header == 4) length = (static_cast<std::uint8_t>(bytes[2]) << 8) | static_cast<std::uint8_t>(bytes[3]);
  if (header == 10) {
    length = 0;
    for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | static_cast<std::uint8_t>(bytes[i]);
  }
  const bool masked = (b1 & 0x80) != 0;  // a server never masks; kept readable all the same
  // The mask key is the last four bytes of the header, hence the index header - 4 below.
  if (masked) header += 4;
  if (bytes.size() < header + length) return std::nullopt;
  WsFrame frame;
  frame.opcode = b0 & 0x0f;
  frame.fin = (b0 & 0x80) != 0;
  frame.payload = bytes.substr(header, length);
  if (masked) {
    for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= bytes[header - 4 + i % 4];
  }
  bytes.erase(0, header + length);
  return frame;
}

bool WsClient::send_frame(std::uint8_t opcode, std::string_view payload, bool fin) {
  return send_all(fd_, ws_client_frame(opcode, payload, fin));
}

// Looks in in_ before the socket, so a frame already received is returned even with a zero
// timeout. One deadline spans all reads, and a partial frame survives a Timeout for the next call
// to finish.
WsClient::Got WsClient::read_frame(Frame& out, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (auto frame = ws_take_frame(in_)) {
      out = std::move(*frame);
      return Got::Frame;
    }
    bool timed_out = false;
    if (!fill(in_.size() + 1, deadline, timed_out)) return timed_out ? Got::Timeout : Got::Closed;
  }
}

std::optional<std::string> WsClient::read_text(std::chrono::milliseconds timeout) {
  Frame frame;
  // A frame of another kind is consumed here too and cannot be read again.
  if (read_frame(frame, timeout) != Got::Frame || frame.opcode != 1) return std::nullopt;
  return frame.payload;
}

}  // namespace tovrel::test
