// The request layers one by one: the API key with a stub route behind it, the others step by step.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "http/layers.hpp"
#include "support/http_drive.hpp"
#include "support/temp_env.hpp"

namespace tovrel::http {
namespace {

using testing::make_request;
using testing::header_values;
using testing::run;

// Answers 200 "ok" and counts the requests that got through.
struct Stub {
  // Held by pointer, so every handler made from this stub adds to one counter, and the const
  // handler() can still change it.
  std::shared_ptr<std::atomic<int>> calls = std::make_shared<std::atomic<int>>(0);
  Handler handler() const {
    // The closure takes its own share of the counter and does not refer to the stub. The coroutine
    // reads `c` from the closure, so the handler must stay alive until its awaitable has finished.
    auto c = calls;
    return [c](Request&) -> asio::awaitable<Response> {
      ++*c;
      co_return Response::json(200, "\"ok\"");
    };
  }
};

// A clock that moves only through advance(), which makes the refill sums in the tests exact.
// Copies share one time point, and it starts an hour after the epoch, leaving room for earlier
// times.
struct FakeClock {
  std::shared_ptr<MonotonicClock::time_point> now =
      std::make_shared<MonotonicClock::time_point>(MonotonicClock::time_point{} + std::chrono::hours(1));
  // The returned function holds the shared time point, so a limiter built from it sees each later
  // advance().
  std::function<MonotonicClock::time_point()> fn() const {
    auto n = now;
    return [n] { return *n; };
  }
  void advance(std::chrono::nanoseconds d) const { *now += d; }
};

// Each call builds a fresh limiter on the given clock, so no test spends the budget of another.
std::shared_ptr<AuthState> keyed(std::string key, const FakeClock& clock) {
  auto a = std::make_shared<AuthState>();
  a->api_key = std::move(key);
  a->rate_limiter = std::make_shared<RateLimiter>(clock.fn());
  return a;
}

// The layer holds `auth` and `next` by reference. That is enough because run() hands back a
// finished Response before either can go out of scope.
Response through_key(const AuthState& auth, const Handler& next, Request req) {
  Handler layer = [&auth, &next](Request& r) { return require_api_key(auth, r, next); };
  return run(layer, std::move(req));
}

// All cases share one key and one standing clock. Only four of them are admitted, far below the
// budget of 100, so a 429 can't get mixed into the expected answers.
TEST(RequireApiKey, RefusalsInOrder) {
  FakeClock clock;
  auto auth = keyed("s3cret-key", clock);
  Stub stub;
  struct Case {
    std::optional<std::string> authorization;
    std::string_view error;  // empty: admitted
  };
  // The rows follow the order of the checks: a header that is absent or holds control or non-ASCII
  // bytes, then the scheme, then an empty token, then the key. Exactly one space ends the scheme:
  // "Bearer" without it fails as a scheme, "Bearer " has an empty token, and in "Bearer
  // s3cret-key" the second space belongs to the token, which then doesn't match. Trailing spaces
  // aren't trimmed either.
  const std::vector<Case> cases = {
      {std::nullopt, "missing Authorization header"},
      {"", "expected Bearer token"},
      {"Bearer s3cret-key\x01", "missing Authorization header"},
      {"Bearer caf\xc3\xa9", "missing Authorization header"},
      {"Bearer", "expected Bearer token"},
      {"Bearers3cret-key", "expected Bearer token"},
      {"bearer\ts3cret-key", "expected Bearer token"},
      {"Basic czNjcmV0", "expected Bearer token"},
      {"Bearer ", "empty token"},
      {"bEARER ", "empty token"},
      // The scheme name is case-insensitive; the token is not.
      {"bearer s3cret-key", ""},
      {"BEARER s3cret-key", ""},
      {"bEaReR s3cret-key", ""},
      {"Bearer S3CRET-KEY", "invalid API key"},
      {"Bearer  s3cret-key", "invalid API key"},
      {"Bearer s3cret-key ", "invalid API key"},
      {"Bearer s3cret-kez", "invalid API key"},
      {"Bearer s3cret", "invalid API key"},
      {"Bearer s3cret-key", ""},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    // nullopt sends no header at all, while "" sends an empty one; the two get different errors.
    if (c.authorization) headers.emplace_back("Authorization", *c.authorization);
    const Response r = through_key(*auth, stub.handler(), make_request("GET", "/memories/x", headers));
    if (c.error.empty()) {
      EXPECT_EQ(r.status, 200u);
      continue;
    }
    EXPECT_EQ(r.status, 401u) << c.authorization.value_or("(none)");
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
    // The whole body is compared, so the order of the fields counts too: `code` comes before
    // `error`.
    EXPECT_EQ(r.body, R"({"code":"unauthorized","error":")" + std::string(c.error) + "\"}")
        << c.authorization.value_or("(none)");
  }
  // A refused request must never reach the route: of the 19 cases only the 4 admitted ones may
  // have raised the counter.
  EXPECT_EQ(*stub.calls, std::count_if(cases.begin(), cases.end(), [](const Case& c) { return c.error.empty(); }));
}

TEST(RequireApiKey, HealthIsExemptOnlyOnItsExactPath) {
  FakeClock clock;
  auto auth = keyed("k", clock);
  Stub stub;
  EXPECT_EQ(through_key(*auth, stub.handler(), make_request("GET", "/health")).status, 200u);
  // The query is not part of the path that is compared, so it doesn't end the exemption.
  EXPECT_EQ(through_key(*auth, stub.handler(), make_request("GET", "/health?verbose=1")).status, 200u);
  // On the exempt path the key isn't looked at, so even a wrong one is answered 200.
  EXPECT_EQ(through_key(*auth, stub.handler(), make_request("GET", "/health", {{"authorization", "Bearer nope"}})).status,
            200u);
  // A trailing slash makes it another path, and without a key that is a 401.
  EXPECT_EQ(through_key(*auth, stub.handler(), make_request("GET", "/health/")).status, 401u);
  // Health takes nothing from the budget.
  for (int i = 0; i < 150; ++i) through_key(*auth, stub.handler(), make_request("GET", "/health"));
  // 150 requests would have emptied a bucket of 100. The clock stands still, so no refill could
  // hide a token that was taken.
  EXPECT_EQ(auth->rate_limiter->bucket.tokens, 100.0);
}

TEST(RequireApiKey, BudgetOf100ThenRefillAt100PerSecond) {
  FakeClock clock;
  auto auth = keyed("k", clock);
  Stub stub;
  auto request = [] { return make_request("GET", "/analytics/stats", {{"authorization", "Bearer k"}}); };
  // Wrong keys take no token.
  for (int i = 0; i < 200; ++i) {
    // 200 wrong keys are twice the capacity; if they were charged, the first request with the
    // right key below would already get 429.
    EXPECT_EQ(through_key(*auth, stub.handler(), make_request("GET", "/x", {{"authorization", "Bearer no"}})).status,
              401u);
  }
  // The clock doesn't move during the loop, so exactly the 100 tokens of the full bucket are
  // spent.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(through_key(*auth, stub.handler(), request()).status, 200u) << i;
  const Response refused = through_key(*auth, stub.handler(), request());
  EXPECT_EQ(refused.status, 429u);
  EXPECT_EQ(refused.body, R"({"code":"rate_limited","error":"rate limit exceeded"})");
  // 10 ms at 100 tokens per second is one token: the next request passes and the one after it is
  // refused.
  clock.advance(std::chrono::milliseconds(10));
  EXPECT_EQ(through_key(*auth, stub.handler(), request()).status, 200u);
  EXPECT_EQ(through_key(*auth, stub.handler(), request()).status, 429u);
  // A long idle time refills to the capacity and no further.
  clock.advance(std::chrono::hours(5));
  // Five hours at that rate would be 1,800,000 tokens, yet only 100 requests pass before the next
  // refusal.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(through_key(*auth, stub.handler(), request()).status, 200u) << i;
  EXPECT_EQ(through_key(*auth, stub.handler(), request()).status, 429u);
  // 100 from the full bucket, 1 after the 10 ms and 100 after the long idle time; neither the 401s
  // nor the 429s reached the stub.
  EXPECT_EQ(*stub.calls, 201);
}

TEST(RequireApiKey, WithoutKeyNothingIsCounted) {
  auto auth = make_auth_state(std::nullopt, true);
  Stub stub;
  // Ten times the budget goes through without a refusal, and without an Authorization header.
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(through_key(*auth, stub.handler(), make_request("GET", "/x")).status, 200u);
}

TEST(TokenBucket, ClockGoingBackRefillsNothing) {
  const auto t0 = MonotonicClock::time_point{} + std::chrono::hours(1);
  TokenBucket b(t0);
  // Half a token is too little to take, and it shows any change. Counting the second backwards at
  // 100 per second would leave -99.5 instead of 0.5.
  b.tokens = 0.5;
  EXPECT_FALSE(b.refill_and_take(t0 - std::chrono::seconds(1)));
  EXPECT_EQ(b.tokens, 0.5);
}

TEST(CorsOrigin, ExactByteEquality) {
  const AllowedOrigins allowed = {"https://app.tovrel.example", "http://127.0.0.1:8787"};
  EXPECT_TRUE(cors_origin_allowed("https://app.tovrel.example", allowed));
  EXPECT_TRUE(cors_origin_allowed("http://127.0.0.1:8787", allowed));
  // Each entry is a near miss: other case, a trailing slash, a missing port, a longer host, an
  // empty value, the literal "null" and one extra byte at the end. None of them is normalised
  // before the comparison.
  for (std::string_view no : {"https://APP.tovrel.example", "https://app.tovrel.example/", "http://127.0.0.1",
                              "https://app.tovrel.example.evil", "", "null", "http://127.0.0.1:8787\x7f"}) {
    EXPECT_FALSE(cors_origin_allowed(no, allowed)) << no;
  }
}

TEST(Cors, PreflightAnswersItselfWithOrWithoutAllowedOrigin) {
  const AllowedOrigins allowed = {"https://app.tovrel.example"};
  const Request asked = make_request("OPTIONS", "/memories",
                                     {{"Origin", "https://app.tovrel.example"}, {"Access-Control-Request-Method", "POST"}});
  // preflight() returns a response when it answers the request itself, and nothing when the
  // request has to go on to the route.
  const auto ok = Cors(allowed, asked).preflight(asked);
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->status, 200u);
  EXPECT_TRUE(ok->body.empty());
  EXPECT_EQ(ok->headers.get("access-control-allow-origin"), "https://app.tovrel.example");
  EXPECT_EQ(ok->headers.get("access-control-allow-methods"), "*");
  EXPECT_EQ(ok->headers.get("access-control-allow-headers"), "*");
  EXPECT_EQ(ok->headers.get("vary"), "origin, access-control-request-method, access-control-request-headers");
  EXPECT_FALSE(ok->headers.contains("access-control-allow-credentials"));
  EXPECT_FALSE(ok->headers.contains("access-control-max-age"));

  // This one has no Access-Control-Request-Method and is still answered, so the OPTIONS method
  // alone is enough. A foreign origin also gets 200; the refusal lies in the missing allow-origin
  // header, which the browser acts on.
  const Request foreign_ask = make_request("OPTIONS", "/memories", {{"Origin", "https://evil.example"}});
  const auto foreign = Cors(allowed, foreign_ask).preflight(foreign_ask);
  ASSERT_TRUE(foreign.has_value());
  EXPECT_EQ(foreign->status, 200u);
  EXPECT_FALSE(foreign->headers.contains("access-control-allow-origin"));

  // Any other method goes on to the route.
  const Request get = make_request("GET", "/memories", {{"Origin", "https://app.tovrel.example"}});
  EXPECT_FALSE(Cors(allowed, get).preflight(get).has_value());
}

TEST(Cors, ActualRequestKeepsItsVaryAndGetsAllowOrigin) {
  const AllowedOrigins allowed = {"https://app.tovrel.example"};
  const auto routed = [] {
    Response r = Response::json(200, "{}");
    r.headers.add("vary", "accept-encoding");
    return r;
  };
  Response r = routed();
  Cors(allowed, make_request("GET", "/config", {{"Origin", "https://app.tovrel.example"}})).finish(r);
  EXPECT_EQ(r.headers.get("access-control-allow-origin"), "https://app.tovrel.example");
  const auto vary = header_values(r.headers, "vary");
  // finish() adds its own vary as a second header behind the route's. Replacing it would lose
  // accept-encoding, and caches could then mix up encodings.
  ASSERT_EQ(vary.size(), 2u);
  EXPECT_EQ(vary[0], "accept-encoding");
  // Without an Origin header there is nothing to allow, so finish() leaves allow-origin out.
  Response none = routed();
  Cors(allowed, make_request("GET", "/config")).finish(none);
  EXPECT_FALSE(none.headers.contains("access-control-allow-origin"));
}

TEST(PrivateNetwork, OnlyForAnAllowedOrigin) {
  const AllowedOrigins allowed = {"https://app.tovrel.example"};
  struct Case {
    std::optional<std::string> origin;
    bool header;
  };
  for (const auto& c : std::vector<Case>{{"https://app.tovrel.example", true},
                                         {"https://App.tovrel.example", false},
                                         {"https://app.tovrel.example/", false},
                                         {std::nullopt, false}}) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.origin) headers.emplace_back("origin", *c.origin);
    Response r = Response::json(200, "\"ok\"");
    add_private_network_header(r, Cors(allowed, make_request("GET", "/health", headers)).origin_allowed());
    // get() gives an optional, so comparing with nullopt demands that the header is absent, not
    // just that it is something other than "true".
    EXPECT_EQ(r.headers.get("access-control-allow-private-network"),
              c.header ? std::optional<std::string_view>("true") : std::nullopt)
        << c.origin.value_or("(none)");
  }
}

TEST(SecurityHeaders, ExactValuesReplaceTheHandlers) {
  Response r = Response::json(404, "{}");
  // Stands for a route that set a weaker value itself. The layer has to replace it: the checks
  // below want one x-frame-options header, and that one DENY.
  r.headers.set("x-frame-options", "SAMEORIGIN");
  add_security_headers(r.headers);
  EXPECT_EQ(r.headers.get("content-security-policy"),
            "default-src 'self'; script-src 'self' 'wasm-unsafe-eval'; style-src 'self' 'unsafe-inline'; "
            "img-src 'self' data:; connect-src 'self' https://relay.tovrel.example http://127.0.0.1:* "
            "http://localhost:* ws://127.0.0.1:* ws://localhost:*; font-src 'self'; form-action 'self'; "
            "frame-ancestors 'none'; base-uri 'self'");
  EXPECT_EQ(r.headers.get("x-content-type-options"), "nosniff");
  EXPECT_EQ(header_values(r.headers, "x-frame-options").size(), 1u);
  EXPECT_EQ(r.headers.get("x-frame-options"), "DENY");
}

TEST(BrowserGuard, LoopbackHostNames) {
  // The whole 127.x.x.x range counts, localhost in any case, and IPv6 only in brackets; a port is
  // optional.
  for (std::string_view yes : {"127.0.0.1", "127.0.0.1:8787", "127.1.2.3:1", "localhost", "LocalHost:8787", "[::1]",
                               "[::1]:8787"}) {
    EXPECT_TRUE(is_loopback_host(yes)) << yes;
  }
  // The whole host must match, so a loopback name in front of another domain fails. An address
  // needs four parts up to 255, and a port, once its colon is there, must be a number no higher
  // than 65535.
  for (std::string_view no : {"evil.example", "evil.example:8787", "128.0.0.1", "127.0.0.1.evil.example",
                              "localhost.evil.example", "127.0.0.256", "127.0.0", "[::2]:8787", "::1",
                              "127.0.0.1:port", "127.0.0.1:99999", "", "localhost:"}) {
    EXPECT_FALSE(is_loopback_host(no)) << no;
  }
}

TEST(BrowserGuard, HostCheckedOnlyWithoutKeyAndForeignOriginRefusedOnWrites) {
  const AllowedOrigins allowed = {"https://app.tovrel.example"};
  auto open = make_auth_state(std::nullopt, true);
  auto with_key = make_auth_state(std::string("k"), true);
  struct Case {
    // A plain pointer: `open` and `with_key` own the states and must outlive the table.
    const AuthState* auth;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string_view refusal;  // empty: passes
  };
  // Two separate rules: the Host check applies only to the state without a key, the Origin check
  // to both states but not to GET and HEAD. An Origin of "null" counts as foreign, while a missing
  // one passes.
  const std::vector<Case> cases = {
      {open.get(), "GET", {{"Host", "attacker.example"}}, "host not allowed"},
      {open.get(), "GET", {{"Host", "127.0.0.1:8787"}}, ""},
      {open.get(), "GET", {}, ""},  // no Host: not a browser
      {with_key.get(), "GET", {{"Host", "attacker.example"}}, ""},
      {open.get(), "POST", {{"Host", "localhost:8787"}, {"Origin", "https://evil.example"}}, "origin not allowed"},
      {with_key.get(), "DELETE", {{"Origin", "null"}}, "origin not allowed"},
      {open.get(), "POST", {{"Origin", "https://app.tovrel.example"}}, ""},
      {open.get(), "POST", {}, ""},  // command line, bridge, curl
      {open.get(), "GET", {{"Origin", "https://evil.example"}}, ""},
      {open.get(), "HEAD", {{"Origin", "https://evil.example"}}, ""},
  };
  for (const auto& c : cases) {
    const Request req = make_request(c.method, "/memories", c.headers);
    const auto refusal = browser_guard(*c.auth, allowed, req);
    if (c.refusal.empty()) {
      EXPECT_FALSE(refusal.has_value()) << c.method;
      continue;
    }
    ASSERT_TRUE(refusal.has_value()) << c.method;
    EXPECT_EQ(refusal->status, 403u);
    EXPECT_EQ(refusal->body, R"({"code":"forbidden","error":")" + std::string(c.refusal) + "\"}");
  }
}

// One request through the trace, answered `response`.
void traced(Request request, const Response& response) {
  // The trace is built before finish() is called with the same request. It lives only for this
  // call, so anything remembered from one request to the next is kept outside it.
  const RequestTrace trace(request);
  trace.finish(request, response);
}

TEST(Trace, SecretsStayOutOfTheLog) {
  struct Case {
    std::string_view path, query, logged;
  };
  // The last segment of a handoff path is hidden unless it is `start`. In a query the name is
  // compared after percent-decoding, so t%69cket is a ticket as well, but it is logged as it was
  // written. A ticket without a value is also marked redacted.
  for (const auto& c : std::vector<Case>{
           {"/sync/key-handoff/0f8e2c1a-secret", "", "/sync/key-handoff/[redacted]"},
           {"/sync/key-handoff/start", "", "/sync/key-handoff/start"},
           {"/ws/events", "ticket=abc123", "/ws/events?ticket=[redacted]"},
           {"/ws/events", "x=1&t%69cket=abc123&ticket", "/ws/events?x=1&t%69cket=[redacted]&ticket=[redacted]"},
           {"/memories/tvl_1", "a=b", "/memories/tvl_1?a=b"},
       }) {
    EXPECT_EQ(redacted_target(c.path, c.query), c.logged);
  }

  testing::LogCapture capture;
  traced(make_request("POST", "/sync/key-handoff/0f8e2c1a-secret"), Response::json(200, "\"ok\""));
  traced(make_request("GET", "/ws/events?ticket=tk-secret"), Response::json(200, "\"ok\""));
  const auto lines = capture.lines();
  // These counts make sure that the lines were really captured; with an empty log the search for
  // "secret" below would pass without proving anything.
  ASSERT_EQ(capture.matching("started processing request").size(), 2u);
  ASSERT_EQ(capture.matching("finished processing request").size(), 2u);
  EXPECT_EQ(capture.matching("status=200").size(), 2u);
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("secret"), std::string::npos) << line;
  }
}

TEST(Trace, ServerErrorIsLoggedAsFailure) {
  testing::LogCapture capture;
  traced(make_request("GET", "/x"), Response::empty(503));
  const auto failed = capture.matching("response failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_NE(failed[0].find("ERROR"), std::string::npos);
  EXPECT_NE(failed[0].find("Status code: 503 Service Unavailable"), std::string::npos);
  EXPECT_NE(failed[0].find("request=GET /x"), std::string::npos) << failed[0];
}

// A route that fails every request alike (a vault gone from under the daemon fails every write)
// fills no log: its first failure is logged, the same failure again to the same request is
// counted, and the count is told once it is answered otherwise. Other requests, failing or not,
// change nothing of that.
TEST(Trace, TheSameServerErrorAgainIsCountedNotLogged) {
  // Capturing at error level keeps the started and finished lines out, so the order and number of
  // the lines left can be checked exactly.
  testing::LogCapture capture("error");
  for (int i = 0; i < 50; ++i) {
    // The first of the 50 is logged and 49 are counted. The /repeats paths are used by no other
    // test here, so no earlier failure can disturb the count.
    traced(make_request("POST", "/repeats/memories"), Response::empty(500));
    traced(make_request("GET", "/repeats/health"), Response::json(200, "{}"));
    // Runs for i = 0, 10, 20, 30 and 40, each time with a new path, so each of the five is a first
    // failure and gets its own line.
    if (i % 10 == 0) traced(make_request("PATCH", "/repeats/memories/tvl_" + std::to_string(i)), Response::empty(500));
  }
  // Another status is another failure: it first tells the 49 repeats of the 500, then is logged
  // itself. The second 503 is only counted, the 200 tells that count, and the 500 after it is
  // logged as new.
  traced(make_request("POST", "/repeats/memories"), Response::empty(503));
  traced(make_request("POST", "/repeats/memories"), Response::empty(503));
  traced(make_request("POST", "/repeats/memories"), Response::json(200, "{}"));
  traced(make_request("POST", "/repeats/memories"), Response::empty(500));
  std::vector<std::string> told;
  for (std::string line : capture.lines()) {
    if (line.ends_with('\n')) line.pop_back();
    // Cuts off whatever stands before the level. If " ERROR " isn't found, npos + 1 wraps to 0 and
    // the whole line is kept for the failure message.
    told.push_back(line.substr(line.find(" ERROR ") + 1));
  }
  const std::string failed_500 = "ERROR tovreld::http: response failed classification=Status code: 500 Internal Server Error";
  // One first 500, five PATCH failures, the count of 49, the 503, the count of 1 and the last 500
  // make ten. This must be an ASSERT, since the checks below index up to told[9].
  ASSERT_EQ(told.size(), 10u) << ::testing::PrintToString(told);
  EXPECT_TRUE(told[0].starts_with(failed_500)) << told[0];
  EXPECT_TRUE(told[0].ends_with("request=POST /repeats/memories")) << told[0];
  for (int k = 0; k < 5; ++k) {
    EXPECT_TRUE(told[1 + k].ends_with("request=PATCH /repeats/memories/tvl_" + std::to_string(10 * k))) << told[1 + k];
  }
  EXPECT_EQ(told[6],
            "ERROR tovreld::http: the failure of POST /repeats/memories repeated 49 more times before it failed "
            "otherwise: response failed classification=Status code: 500 Internal Server Error");
  EXPECT_NE(told[7].find("Status code: 503 Service Unavailable"), std::string::npos) << told[7];
  EXPECT_EQ(told[8],
            "ERROR tovreld::http: the failure of POST /repeats/memories repeated 1 more time before it succeeded "
            "again: response failed classification=Status code: 503 Service Unavailable");
  EXPECT_TRUE(told[9].starts_with(failed_500)) << told[9];
}

}  // namespace
}  // namespace tovrel::http
