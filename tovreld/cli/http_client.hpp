#pragma once
// The command line's HTTP client, for the subcommands that talk to the daemon or to the
// version endpoint: blocking transfers of the programs' one outgoing client
// (tovrel-outgoing/http.hpp) over http and https only, one total time-out per request, no
// proxy for this machine's hosts, and a cap on the size of a reply. Replies are read as JSON
// with the strict reader's nesting limit.
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovrel-core/redirects.hpp"

namespace tovrel {

namespace outgoing {
class Client;
}

// The largest reply body read; a longer one is a failed read.
inline constexpr std::size_t kMaxReplyBytes = 8 * 1024 * 1024;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::optional<std::string> json_body;       // sent as application/json
  std::optional<std::string> authorization;  // the whole header value
  // Origin for the daemon and everything the user pointed the command at; PublicHttps for
  // public content that a site may serve from another host (the version document).
  RedirectReach redirects = RedirectReach::Origin;
};

struct HttpResponse {
  long status = 0;
  std::string body;
  // Set when the head arrived but the body did not (cut off, too large, timed out).
  std::optional<std::string> body_error;
  bool ok() const { return status >= 200 && status <= 299; }
};

class HttpClient {
 public:
  // Fails only when the transfer machinery cannot be set up; the text says why.
  static std::expected<HttpClient, std::string> build(std::chrono::milliseconds total_timeout);

  // Sends one request. The error is the transport failure (no reply head arrived), in the
  // transfer library's words, or a refused redirect or connection: redirects are followed as
  // far as the request's reach allows (tovrel-core/redirects.hpp), all within the one time-out.
  // Safe to call from several threads.
  std::expected<HttpResponse, std::string> send(const HttpRequest& request) const;

 private:
  explicit HttpClient(std::chrono::milliseconds timeout);
  std::chrono::milliseconds timeout_;
  std::shared_ptr<const outgoing::Client> client_;  // its idle connections serve the next request
};

// A reply body as JSON: one value, nested at most 64 deep, a member given twice taking its
// last value. Nothing when it is not that.
std::optional<nlohmann::json> parse_reply_json(std::string_view body);

// The text with every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view url);

}  // namespace tovrel
