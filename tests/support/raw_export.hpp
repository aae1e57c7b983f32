#pragma once
// POST /export on an HTTP/1.1 connection of its own whose reading the test paces, for tests of
// exports whose clients read slowly, not at all, or leave.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/socket_io.hpp"

namespace tovrel::test {

// Fast enough to count as not paced at all.
inline constexpr std::size_t kFullSpeed = std::size_t{1} << 30;

// The body of a chunked HTTP/1.1 reply, from the chunks that arrived whole.
std::string dechunk(std::string_view body);

// A small receive buffer keeps what the kernel takes ahead of the reader small, so a reader that
// stops stalls the export at once.
class RawExport {
 public:
  // Sends the request with `body` as it is (the query, possibly after white space).
  RawExport(std::uint16_t port, const std::string& body);
  RawExport(std::uint16_t port, const nlohmann::json& query) : RawExport(port, query.dump()) {}
  ~RawExport();
  RawExport(const RawExport&) = delete;
  RawExport& operator=(const RawExport&) = delete;

  // Whether the whole request went out (false: the daemon closed the connection first).
  bool sent() const { return sent_; }
  // Reads at `rate` bytes a second for at most `duration`, or until `done`.
  ReadEnd read(std::size_t rate, std::chrono::milliseconds duration, const std::function<bool()>& done);
  ReadEnd read_to_end(std::size_t rate = kFullSpeed, std::chrono::milliseconds timeout = std::chrono::seconds(120));
  // Takes what has arrived, without waiting.
  void take_arrived();
  // Closes the connection: the client leaves.
  void leave();

  int status() const;
  bool has_head() const { return head_end() != std::string::npos; }
  std::size_t received() const { return received_.size(); }
  // A header of the reply's head, in any case of its name; empty when absent.
  std::string header(std::string_view name) const;
  // The reply ended as it should: a document with its last chunk, or an error's whole body.
  bool whole() const;
  nlohmann::json document() const;

 private:
  std::size_t head_end() const { return received_.find("\r\n\r\n"); }
  int fd_ = -1;
  bool sent_ = false;
  std::string received_;
};

}  // namespace tovrel::test
