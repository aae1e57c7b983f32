#pragma once
// A small WebSocket client for black-box tests (RFC 6455, client side, blocking): the upgrade
// request on a fresh loopback connection, masked frames out, frames in with a time limit. It
// speaks the protocol byte for byte so tests can also send what a library would refuse to.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel::test {

struct WsFrame {
  std::uint8_t opcode = 0;  // 1 text, 2 binary, 8 close, 9 ping, 10 pong
  bool fin = true;
  std::string payload;
};

// A client frame (masked with a random key) carrying `payload`.
std::string ws_client_frame(std::uint8_t opcode, std::string_view payload, bool fin = true);
// Takes the first whole frame off the front of `bytes`; nothing while it is incomplete.
std::optional<WsFrame> ws_take_frame(std::string& bytes);

class WsClient {
 public:
  // The key of RFC 6455's example and the accept value it must produce.
  static constexpr std::string_view kKey = "dGhlIHNhbXBsZSBub25jZQ==";
  static constexpr std::string_view kAccept = "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=";

  // The header lines of a well-formed upgrade, with an Origin line when one is given.
  static std::vector<std::string> upgrade_headers(const std::optional<std::string>& origin);

  // Connects to 127.0.0.1:`port`, sends "GET `target` HTTP/1.1" with Host and `headers`, and
  // reads the answer's head (and, when it is not 101, its body). A `receive_buffer` above 0
  // sets the socket's receive buffer before connecting (a small window fills up quickly).
  WsClient(std::uint16_t port, const std::string& target, const std::vector<std::string>& headers,
           int receive_buffer = 0);
  ~WsClient();
  WsClient(const WsClient&) = delete;
  WsClient& operator=(const WsClient&) = delete;

  int status() const { return status_; }
  // The answer's head as received and the body of a refusal.
  const std::string& head() const { return head_; }
  const std::string& body() const { return body_; }

  using Frame = WsFrame;
  enum class Got { Frame, Closed, Timeout };

  bool send_frame(std::uint8_t opcode, std::string_view payload, bool fin = true);
  bool send_text(std::string_view text) { return send_frame(1, text); }
  Got read_frame(Frame& out, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next text message's payload; nothing when another frame, the end or the time limit came.
  std::optional<std::string> read_text(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  bool fill(std::size_t need, std::chrono::steady_clock::time_point deadline, bool& timed_out);
  int fd_ = -1;
  int status_ = 0;
  std::string head_;
  std::string body_;
  std::string in_;  // bytes read and not yet consumed
};

}  // namespace tovrel::test
