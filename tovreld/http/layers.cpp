/*
 * Checks and decorates HTTP requests on their way to and from a route handler. A refusal comes
 * back as a ready response, or as a text that becomes one, and a request that passes goes on to
 * the next handler. Requests served with one AuthState share its rate limiter, whose bucket is
 * changed only under its mutex. Cors and RequestTrace each span one request: they are built from
 * it before the answer exists, and their finish methods work on the finished response. The
 * remaining functions set security headers and keep secrets out of logged targets.
 */
#include "http/layers.hpp"

#include <algorithm>
#include <charconv>

#include "http/api_error.hpp"
#include "http/query.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/endpoints.hpp"
#include "tovrel-core/http_status.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/log_repeats.hpp"

namespace tovrel::http {

namespace {

constexpr std::string_view kTraceTarget = "tovreld::http";

// The answer depends on these request headers, so a cache must not reuse it for a request in which
// they differ.
constexpr std::string_view kVary = "origin, access-control-request-method, access-control-request-headers";

// An empty string fails, so callers can hand what passes straight to from_chars without checking
// its result.
bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool is_port(std::string_view s) {
  // At most five digits, so the value stays within 99999 and cannot overflow; 65536 to 99999 are
  // then refused by the range check.
  if (!all_digits(s) || s.size() > 5) return false;
  unsigned value = 0;
  std::from_chars(s.data(), s.data() + s.size(), value);
  return value <= 65535;
}

// Accepts four dotted decimal parts with 127 first. "127.1" is refused for having two parts, and
// "127.0.0.1." because the part after its last dot is empty.
bool is_loopback_ipv4(std::string_view s) {
  int parts = 0;
  std::size_t start = 0;
  while (true) {
    const auto dot = s.find('.', start);
    const std::string_view part = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!all_digits(part) || part.size() > 3) return false;
    unsigned value = 0;
    std::from_chars(part.data(), part.data() + part.size(), value);
    if (value > 255) return false;
    if (parts == 0 && value != 127) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts == 4;
}

// The scheme and host (with a port when one is written) of a URL.
std::string url_origin(std::string_view url) {
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto host_end = url.find_first_of("/?#", scheme_end + 3);
  return std::string(url.substr(0, host_end));
}

// The cast truncates, so 1.9 ms is written as "1 ms".
std::string latency_text(MonotonicClock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Methods that skip the origin check in browser_guard. OPTIONS is not among them.
bool is_safe_method(std::string_view method) { return method == "GET" || method == "HEAD"; }

}  // namespace

bool TokenBucket::refill_and_take(MonotonicClock::time_point now) {
  double elapsed = 0.0;
  if (now > last_refill) elapsed = std::chrono::duration<double>(now - last_refill).count();
  tokens = std::min(tokens + elapsed * capacity, capacity);
  last_refill = now;
  if (tokens >= 1.0) {
    tokens -= 1.0;
    return true;
  }
  return false;
}

// An empty function selects the real clock. The bucket's start time comes from the member `clock`,
// which must therefore stay declared before `bucket`.
RateLimiter::RateLimiter(std::function<MonotonicClock::time_point()> c)
    : clock(c ? std::move(c) : std::function<MonotonicClock::time_point()>([] { return MonotonicClock::now(); })),
      bucket(clock()) {}

// The limiter sits behind a pointer, so requests can spend its tokens although they see the state
// as const.
std::shared_ptr<const AuthState> make_auth_state(std::optional<std::string> api_key, bool bind_is_loopback) {
  auto state = std::make_shared<AuthState>();
  state->api_key = std::move(api_key);
  state->bind_is_loopback = bind_is_loopback;
  state->rate_limiter = std::make_shared<RateLimiter>();
  return state;
}

// An origin must equal a listed entry exactly, scheme and port included; there are no patterns,
// and an empty list allows none.
bool cors_origin_allowed(std::string_view origin, const AllowedOrigins& allowed) {
  if (!is_header_text(origin)) return false;
  for (const auto& entry : allowed) {
    if (entry == origin) return true;
  }
  return false;
}

// Takes a Host value with or without a port. "[::1]:8080" passes, but ::1 is recognised in
// brackets and in that spelling only: a bare "::1" is cut at its first colon, and ":1" is no port.
// An empty host is refused.
bool is_loopback_host(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    const auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && is_port(rest.substr(1)))) return false;
    return name.substr(1, close - 1) == "::1";
  }
  if (const auto colon = name.find(':'); colon != std::string_view::npos) {
    if (!is_port(name.substr(colon + 1))) return false;
    name = name.substr(0, colon);
  }
  return iequals(name, "localhost") || is_loopback_ipv4(name);
}

// Returns the refusal, or nullopt to let the request go on. The Host check matters when no key is
// set: a web page whose own name resolves to a loopback address reaches the daemon, but the
// browser still sends that name as Host. A request without Origin passes the second check.
std::optional<Response> browser_guard(const AuthState& auth, const AllowedOrigins& allowed, const Request& request) {
  if (!auth.api_key) {
    // A request without Host (HTTP/1.0) cannot come from a browser, which always sends one.
    if (auto host = request.headers.get("host"); host && !is_loopback_host(*host)) {
      return flat_error_response(403, "forbidden", "host not allowed");
    }
  }
  if (!is_safe_method(request.method)) {
    if (auto origin = request.headers.get("origin"); origin && !cors_origin_allowed(*origin, allowed)) {
      return flat_error_response(403, "forbidden", "origin not allowed");
    }
  }
  return std::nullopt;
}

// Returns why the header is refused, or an empty view when the token matches. "bearer abc" gives
// the token "abc"; a second space would count as part of the token and fail the comparison.
std::string_view bearer_refusal(std::optional<std::string_view> header, std::string_view secret) {
  if (!header) return "missing Authorization header";
  if (header->empty()) return "expected Bearer token";
  if (!is_header_text(*header)) return "missing Authorization header";
  // The scheme name is case-insensitive (RFC 9110, 11.1); one space separates it from the token.
  if (header->size() < 7 || !iequals(header->substr(0, 6), "Bearer") || (*header)[6] != ' ') {
    return "expected Bearer token";
  }
  // Seven characters are just the scheme and its space.
  if (header->size() == 7) return "empty token";
  // Fixed-length digests compared in constant time: neither the secret's length nor where a
  // wrong token differs shows in the time taken.
  const auto given = sha256(header->substr(7));
  const auto expected = sha256(secret);
  if (!constant_time_equal(given, expected)) return "invalid API key";
  return {};
}

// /health, and every request when no key is set, bypasses both the key check and the rate limit.
// The key is checked first, so a refused request spends no token.
asio::awaitable<Response> require_api_key(const AuthState& auth, Request& request, const Handler& next) {
  if (request.path == "/health" || !auth.api_key) {
    Response passed = co_await next(request);
    co_return passed;
  }

  const std::string_view refusal = bearer_refusal(request.headers.get("authorization"), *auth.api_key);
  if (!refusal.empty()) co_return auth_error_body(401, refusal);

  bool admitted = false;
  {
    // The block releases the mutex before `next` runs; otherwise a slow handler would hold up the
    // other requests waiting for the limiter.
    RateLimiter& limiter = *auth.rate_limiter;
    auto guard = co_await limiter.mutex.lock();
    admitted = limiter.bucket.refill_and_take(limiter.clock());
  }
  if (!admitted) co_return auth_error_body(429, "rate limit exceeded");
  Response response = co_await next(request);
  co_return response;
}

// Keeps its own copy of the origin if it is allowed; without one, the later steps leave out the
// allow-origin header.
Cors::Cors(const AllowedOrigins& allowed, const Request& request) {
  if (auto origin = request.headers.get("origin"); origin && cors_origin_allowed(*origin, allowed)) {
    allow_origin_ = std::string(*origin);
  }
}

// Answers OPTIONS itself, with 200 even for an origin that is not allowed: the missing
// allow-origin header is what makes the browser block the real request.
std::optional<Response> Cors::preflight(const Request& request) const {
  if (request.method != "OPTIONS") return std::nullopt;
  Response preflight = Response::empty(200);
  if (allow_origin_) preflight.headers.set("access-control-allow-origin", *allow_origin_);
  preflight.headers.set("vary", std::string(kVary));
  preflight.headers.set("access-control-allow-methods", "*");
  preflight.headers.set("access-control-allow-headers", "*");
  return preflight;
}

// Moves the stored origin out, so call it once, after any preflight.
void Cors::finish(Response& response) {
  // Vary may carry values of its own: add ours beside them.
  response.headers.add("vary", std::string(kVary));
  if (allow_origin_) response.headers.set("access-control-allow-origin", std::move(*allow_origin_));
}

// Browsers that guard private networks look for this header before they let a public page reach a
// local address.
void add_private_network_header(Response& response, bool origin_allowed) {
  if (origin_allowed) response.headers.set("access-control-allow-private-network", "true");
}

// Built on first use and kept until the program ends, so the reference stays valid. The relay URL
// is cut to its origin because a path in a connect-src entry would limit which paths match.
const std::string& content_security_policy() {
  static const std::string policy =
      "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
      "img-src 'self' data:; connect-src 'self' " +
      url_origin(endpoints::kDefaultRelayUrl) +
      " http://127.0.0.1:* http://localhost:* ws://127.0.0.1:* ws://localhost:*; "
      "font-src 'self'; form-action 'self'; frame-ancestors 'none'; base-uri 'self'";
  return policy;
}

void add_security_headers(Headers& headers) {
  headers.set("content-security-policy", content_security_policy());
  headers.set("x-content-type-options", "nosniff");
  // Says the same as frame-ancestors 'none', for browsers that do not know that directive.
  headers.set("x-frame-options", "DENY");
}

// Makes a request target fit for the log. Whatever follows the handoff prefix is hidden unless it
// is exactly "start", and the value of each `ticket` parameter is replaced: "a=1&ticket=x" becomes
// "a=1&ticket=[redacted]".
std::string redacted_target(std::string_view path, std::string_view query) {
  constexpr std::string_view kHandoff = "/sync/key-handoff/";
  std::string out;
  if (path.starts_with(kHandoff) && path.substr(kHandoff.size()) != "start") {
    out = std::string(kHandoff) + "[redacted]";
  } else {
    out = std::string(path);
  }
  if (query.empty()) return out;
  out += '?';
  std::size_t start = 0;
  bool first = true;
  // `<=` lets a query that ends in '&' yield its last, empty piece, so the '&' is kept in the
  // output.
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    start = end + 1;
    if (!first) out += '&';
    first = false;
    const auto eq = piece.find('=');
    // The name is compared decoded, so "%74icket" is caught too. Without '=', eq is npos and the
    // whole piece is taken as the name.
    if (form_decode(piece.substr(0, eq)) == "ticket") {
      out.append(piece.substr(0, eq));
      out += "=[redacted]";
    } else {
      out.append(piece);
    }
  }
  return out;
}

// Whether to trace is decided once here, so the start and finish lines appear together even if the
// log level changes in between.
RequestTrace::RequestTrace(Request& request)
    : start_(MonotonicClock::now()), tracing_(log::enabled(log::Level::Debug, kTraceTarget)) {
  if (!tracing_) return;
  auto span = std::make_shared<log::Span>();
  span->name = "request";
  span->fields.push_back({"method", request.method});
  span->fields.push_back({"uri", redacted_target(request.path, request.query)});
  // Extends a copy of the stack, so whoever holds the earlier one does not see this span.
  auto stack = request.spans ? std::make_shared<log::SpanStack>(*request.spans) : std::make_shared<log::SpanStack>();
  stack->push_back(std::move(span));
  request.spans = std::move(stack);
  log::write(log::Level::Debug, kTraceTarget, "started processing request", {}, request.spans.get());
}

// Needs the request given to the constructor, since its spans now include the one added there.
void RequestTrace::finish(const Request& request, const Response& response) const {
  const auto latency = MonotonicClock::now() - start_;
  if (tracing_) {
    log::write(log::Level::Debug, kTraceTarget, "finished processing request",
               {{"latency", latency_text(latency)}, {"status", std::to_string(response.status)}}, request.spans.get());
  }
  // A route that fails the same way for every request (a vault gone from under the daemon fails
  // every write) is logged once; its repeats are counted until it answers otherwise.
  static log::Repeats failures(log::Level::Error);
  if (response.status >= 500 && response.status <= 599) {
    std::string classification = "Status code: " + std::to_string(response.status) + " " +
                                 std::string(http_status::reason_phrase(response.status));
    // The query is left out, so failures of one path that differ only in their parameters count as
    // the same failure.
    std::string failed = request.method + " " + redacted_target(request.path, {});
    if (failures.failed(kTraceTarget, failed, "response failed classification=" + classification)) {
      log::write(log::Level::Error, kTraceTarget, "response failed",
                 {{"classification", std::move(classification)},
                  {"latency", latency_text(latency)},
                  {"request", std::move(failed)}},
                 request.spans.get());
    }
  } else if (failures.any()) {
    // Must build the same text as the failure branch, or the repeats would not be matched. Any
    // status outside 500 to 599 gets here, a 404 as well.
    failures.succeeded(request.method + " " + redacted_target(request.path, {}));
  }
}

}  // namespace tovrel::http
