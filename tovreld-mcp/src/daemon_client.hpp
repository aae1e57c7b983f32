#pragma once
// The bridge's one way to the daemon: a base URL and one reused HTTP connection.
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::mcp {

// A reply whose status line and headers arrived. When the body broke off (or could not be
// received), `body_error` describes why and `body` holds nothing usable.
struct HttpReply {
  long status = 0;
  std::string body;
  std::optional<std::string> body_error;
};

// The request failed before any reply arrived.
struct TransportError {
  std::string description;  // the HTTP client's own description of the fault
  std::string cause;        // its detail, empty when it reports none
};

struct HttpRequest {
  std::string_view method;  // "GET" or "POST"
  std::string_view path;    // appended to the base URL as it is
  std::optional<std::string> json_body;
  bool client_header = true;  // x-tovrel-client: tovreld-mcp
};

class DaemonClient {
 public:
  // `tovreld_url` with every trailing "/" removed becomes the base URL. Fails only when the
  // HTTP client itself cannot be built.
  static std::expected<DaemonClient, std::string> create(std::string_view tovreld_url);

  DaemonClient(DaemonClient&&) noexcept;
  DaemonClient& operator=(DaemonClient&&) noexcept;
  ~DaemonClient();

  const std::string& base_url() const { return base_url_; }

  // Sends one request and waits for the whole reply, with no time-out.
  std::expected<HttpReply, TransportError> send(const HttpRequest& request);

 private:
  struct Handle;
  DaemonClient(std::string base_url, std::unique_ptr<Handle> handle);
  std::string base_url_;
  std::unique_ptr<Handle> handle_;
};

// Removes "/" from the end one at a time until the text is empty or ends otherwise.
std::string strip_trailing_slashes(std::string_view url);

}  // namespace tovrel::mcp
