#pragma once
// The request layers every routed request passes, from the outside in:
//   JSON error mapping, body limit (the front end drops an oversized body and marks the
//   request), trace, security headers, private-network header, CORS, browser guard and API key,
//   then the route. Responses pass them back in the opposite order.
// Only the API key's request budget has to wait (for its lock); every other layer is a step
// before the route and a step on its response, which the router runs in one coroutine frame
// instead of a coroutine per layer.
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "tovrel-core/async.hpp"

namespace tovrel::http {

using MonotonicClock = std::chrono::steady_clock;

// The request budget: bursts of up to `capacity` requests, refilled at `capacity` per second.
struct TokenBucket {
  double tokens = 100.0;
  double capacity = 100.0;
  MonotonicClock::time_point last_refill{};

  explicit TokenBucket(MonotonicClock::time_point now) : last_refill(now) {}
  // Refills for the time since the last refill (never above capacity), then takes one token
  // when at least one is there.
  bool refill_and_take(MonotonicClock::time_point now);
};

// One budget for the whole daemon, behind an asynchronous mutex held for one refill-and-take.
struct RateLimiter {
  explicit RateLimiter(std::function<MonotonicClock::time_point()> clock = {});
  std::function<MonotonicClock::time_point()> clock;  // monotonic; tests install their own
  async::AsyncMutex mutex;
  TokenBucket bucket;
};

struct AuthState {
  std::optional<std::string> api_key;  // trimmed TOVRELD_API_KEY; absent when unset or empty
  bool bind_is_loopback = true;        // not read by the layer: start-up refuses the unsafe case
  std::shared_ptr<RateLimiter> rate_limiter = std::make_shared<RateLimiter>();
};

// An AuthState with a full bucket made now.
std::shared_ptr<const AuthState> make_auth_state(std::optional<std::string> api_key, bool bind_is_loopback);

using AllowedOrigins = std::vector<std::string>;

// True when `origin` is readable as text and equal, byte for byte, to one allowed origin.
bool cors_origin_allowed(std::string_view origin, const AllowedOrigins& allowed);

// Host names a page can reach this daemon under without DNS rebinding: localhost, an address of
// 127.0.0.0/8 or [::1], each with or without a port.
bool is_loopback_host(std::string_view host);

// Refusals for browsers, checked before the API key:
//   - no API key set and a Host header that is not a loopback name or address: 403 "host not
//     allowed" (a page reached through DNS rebinding would otherwise talk to an open daemon);
//   - a request other than GET and HEAD whose Origin is not allowed: 403 "origin not allowed"
//     (requests without an Origin, such as the command line's, pass).
// Nothing when the request may go on.
std::optional<Response> browser_guard(const AuthState& auth, const AllowedOrigins& allowed, const Request& request);

// The API key and request budget (401 / 429 with the flat body); "/health" passes untouched.
asio::awaitable<Response> require_api_key(const AuthState& auth, Request& request, const Handler& next);

// CORS: answers every OPTIONS request itself (preflight) and adds the CORS headers to the
// responses of the others. Allowed methods and headers "*", no credentials, no max age.
class Cors {
 public:
  // Looks at the request's Origin before the route runs.
  Cors(const AllowedOrigins& allowed, const Request& request);
  // The answer to an OPTIONS request, which goes no further; nothing for other methods.
  std::optional<Response> preflight(const Request& request) const;
  // Adds vary (beside any the route set) and, for an allowed Origin, access-control-allow-origin.
  void finish(Response& response);
  // Whether the request's Origin is allowed.
  bool origin_allowed() const { return allow_origin_.has_value(); }

 private:
  std::optional<std::string> allow_origin_;
};

// Sets access-control-allow-private-network: true on the response to an allowed Origin.
void add_private_network_header(Response& response, bool origin_allowed);

// The content-security-policy value (connect-src names the sync relay's origin).
const std::string& content_security_policy();
// Sets content-security-policy, x-content-type-options and x-frame-options: on every response of
// the router, and on the answers the front end gives without it.
void add_security_headers(Headers& headers);

// Why an "authorization" header does not carry `secret` as a bearer token: "missing
// Authorization header" (absent, or bytes other than tab and visible ASCII), "expected Bearer
// token", "empty token" or "invalid API key"; empty when it does.
std::string_view bearer_refusal(std::optional<std::string_view> header, std::string_view secret);

// One span "request" per request (method, uri) with the debug events "started processing
// request" and "finished processing request"; a 5xx answer is logged as an error, with its method
// and path. The same answer again to the same method and path is counted instead, and told in one
// line once that request is answered otherwise (log::Repeats). The uri is logged without the key
// hand-off token and without any "ticket" query value.
class RequestTrace {
 public:
  // Opens the span (when tracing) and starts the clock.
  explicit RequestTrace(Request& request);
  // Logs the end of the request with its response.
  void finish(const Request& request, const Response& response) const;

 private:
  MonotonicClock::time_point start_;
  bool tracing_;
};
// The request target as the trace logs it.
std::string redacted_target(std::string_view path, std::string_view query);

}  // namespace tovrel::http
