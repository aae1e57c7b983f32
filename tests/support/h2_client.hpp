#pragma once
// A blocking HTTP/2 client for black-box tests (cleartext, prior knowledge) on libnghttp2: it
// keeps request bodies open at will, opens extended CONNECT streams, resets streams and reports
// what the server did (statuses, resets, GOAWAY), which an ordinary HTTP client hides.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tovrel::test {

class H2Client {
 public:
  struct StreamState {
    int status = 0;
    std::multimap<std::string, std::string> headers;
    std::string body;  // DATA received
    bool ended = false;       // the server ended its side
    bool closed = false;      // the stream is closed
    std::uint32_t reset = 0;  // the error code of a reset, 0 when none
  };

  // With `initial_window`, the client's SETTINGS announce that stream window and the client
  // gives no window back by itself (0: the server may send no DATA until window_update()).
  explicit H2Client(std::uint16_t port, std::optional<std::uint32_t> initial_window = std::nullopt);
  ~H2Client();
  H2Client(const H2Client&) = delete;
  H2Client& operator=(const H2Client&) = delete;

  bool connected() const { return fd_ >= 0; }
  // Opens a stream; with `end_stream` false the request body stays open for send(). A
  // `protocol` makes it an extended CONNECT (the method should then be CONNECT). The stream id,
  // or -1 when the library refused.
  std::int32_t request(const std::string& method, const std::string& path,
                       const std::vector<std::pair<std::string, std::string>>& headers = {}, const std::string& body = {},
                       bool end_stream = true, const std::optional<std::string>& protocol = std::nullopt);
  // Queues request body bytes on an open stream.
  void send(std::int32_t stream, const std::string& bytes, bool end_stream = false);
  void reset(std::int32_t stream);
  // Opens the window of `stream` (0: the connection) by `increment` bytes.
  void window_update(std::int32_t stream, std::int32_t increment);
  void ping();
  // PING frames the server acknowledged.
  int pings_acked() const { return pings_acked_; }
  // Exchanges frames until `done()` holds (true) or the time passes or the connection ends
  // (false; `done` is checked once more).
  bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Writes raw bytes to the socket (after the client's own preface).
  void send_raw(const std::string& bytes);

  StreamState& stream(std::int32_t id) { return streams_[id]; }
  std::optional<std::int32_t> goaway_last_stream() const { return goaway_last_; }
  std::uint32_t goaway_code() const { return goaway_code_; }
  bool peer_closed() const { return peer_closed_; }
  // SETTINGS_ENABLE_CONNECT_PROTOCOL as the server announced it.
  bool connect_protocol_enabled() const;

  // Internal: the library's callbacks.
  struct Outgoing {
    std::string bytes;
    std::size_t taken = 0;  // bytes[0..taken) went out
    bool end = false;
  };
  // Whether the request body queued for `stream` has gone out whole.
  bool body_sent(std::int32_t stream) const {
    auto it = out_.find(stream);
    return it == out_.end() || (it->second.bytes.empty() && it->second.end);
  }
  std::map<std::int32_t, Outgoing> out_;
  std::map<std::int32_t, StreamState> streams_;
  std::optional<std::int32_t> goaway_last_;
  std::uint32_t goaway_code_ = 0;
  int pings_acked_ = 0;

 private:
  bool flush();
  int fd_ = -1;
  void* session_ = nullptr;
  bool peer_closed_ = false;
};

}  // namespace tovrel::test
