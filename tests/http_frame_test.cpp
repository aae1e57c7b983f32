// The HTTP frame of the running daemon: health without a key, the API key's refusals and
// request budget, CORS preflights, the browser guard, 404 and 405, and the web UI's files.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon.hpp"
#include "support/temp_env.hpp"
#include "tovrel-core/json.hpp"

namespace {

using tovrel::test::DaemonOptions;
using tovrel::test::HttpReply;
using tovrel::test::TestDaemon;
using Reply = HttpReply;

// Starts a daemon of its own for each test and checks the outer handling of its replies: which
// check answers first, with what status, body and headers. A test calls start() once with its
// environment and arguments, which fills the daemon and port that the other helpers use, then
// sends requests through request(). The tests differ in setup: no key, a key, and a key with a UI
// directory. Replies are mostly compared as whole strings, so a change of wording or key order in
// the daemon shows up here.
class HttpFrame : public ::testing::Test {
 protected:
  std::unique_ptr<TestDaemon> daemon;
  std::uint16_t port = 0;

  // A failed ASSERT leaves only this function, not the test that called it. Callers therefore wrap
  // the call in ASSERT_NO_FATAL_FAILURE, or they would go on against a daemon that does not
  // answer.
  void start(tovrel::test::EnvChanges extra = {}, std::vector<std::string> more_args = {}) {
    DaemonOptions options;
    options.env = std::move(extra);
    options.args = std::move(more_args);
    daemon = std::make_unique<TestDaemon>(std::move(options));
    port = daemon->port();
    ASSERT_EQ(request("GET", "/health").status, 200) << daemon->process().out() << daemon->process().err();
  }

  Reply request(const std::string& method, const std::string& path, std::vector<std::string> headers = {}) {
    return daemon->client()->send(method, path, {}, headers);
  }

  // The three headers stand or fall together: `present` false demands that none of them is sent.
  void expect_security_headers(const Reply& r, bool present) {
    EXPECT_EQ(r.has("content-security-policy"), present);
    EXPECT_EQ(r.has("x-content-type-options"), present);
    EXPECT_EQ(r.has("x-frame-options"), present);
  }
};

TEST_F(HttpFrame, WithoutKey) {
  ASSERT_NO_FATAL_FAILURE(start());
  const Reply health = request("GET", "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  auto report = tovrel::json::parse_strict(health.body);
  ASSERT_TRUE(report.has_value()) << health.body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : report->members) keys.push_back(k);
  // An exact comparison: a health field added, dropped or renamed fails here until this list
  // follows.
  EXPECT_EQ(keys, (std::vector<std::string>{"db_size_bytes", "device_id", "memories_total", "qem_cache_entries",
                                             "qem_hit_rate", "qem_hits", "qem_misses", "status", "sync",
                                             "uptime_secs", "vault", "vault_id", "version"}));
  EXPECT_NE(health.body.find("\"status\":\"ok\""), std::string::npos);
  // Searched in the raw text because the spelling matters: a rate of zero must be written 0.0, and
  // a parsed number could hide a plain 0.
  EXPECT_NE(health.body.find("\"qem_hit_rate\":0.0"), std::string::npos);
  expect_security_headers(health, true);

  const Reply head = request("HEAD", "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  const Reply unknown = request("GET", "/nothing-here");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.body.empty());
  expect_security_headers(unknown, true);

  const Reply wrong_method = request("POST", "/health");
  EXPECT_EQ(wrong_method.status, 405);
  // The status is 405 but the code in the body is bad_request. An unknown path, by contrast, gets
  // an empty body.
  EXPECT_EQ(wrong_method.body,
            "{\"error\":{\"code\":\"bad_request\",\"message\":\"Invalid request body \u2014 expected valid JSON with "
            "correct Content-Type.\"}}");

  // The port is the daemon's own, so the host name alone causes the refusal.
  const Reply rebinding = request("GET", "/health", {"Host: attacker.example:" + std::to_string(port)});
  EXPECT_EQ(rebinding.status, 403);
  EXPECT_EQ(rebinding.body, R"({"code":"forbidden","error":"host not allowed"})");

  // POST on this path alone would give 405, so the 403 shows that the origin is checked before the
  // method.
  const Reply cross = request("POST", "/health", {"Origin: https://evil.example"});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, R"({"code":"forbidden","error":"origin not allowed"})");
}

TEST_F(HttpFrame, WithKey) {
  // The spaces around the key are deliberate: the budget loop below sends it without them and is
  // let in, so the daemon must trim the value.
  ASSERT_NO_FATAL_FAILURE(start({{"TOVRELD_API_KEY", "  frame-key  "}}));
  EXPECT_EQ(request("GET", "/health").status, 200);
  EXPECT_EQ(request("GET", "/health", {"Authorization: Bearer wrong"}).status, 200);

  struct Case {
    std::vector<std::string> headers;
    std::string error;
  };
  // The path has no route, yet the answer is 401 and not 404: the key is checked before the route
  // lookup.
  for (const auto& c : std::vector<Case>{{{}, "missing Authorization header"},
                                         {{"Authorization: Basic abc"}, "expected Bearer token"},
                                         {{"Authorization: Bearer nope"}, "invalid API key"}}) {
    const Reply r = request("GET", "/nothing-here", c.headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"code":"unauthorized","error":")" + c.error + "\"}");
    expect_security_headers(r, true);
  }

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  // Sent without an Authorization header, as browsers send preflights, so it has to be answered
  // ahead of the key check.
  const Reply preflight = request("OPTIONS", "/memories",
                                  {"Origin: " + origin, "Access-Control-Request-Method: POST"});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), origin);
  EXPECT_EQ(preflight.header("access-control-allow-private-network"), "true");
  // A foreign origin also gets 200. The refusal lies in the missing allow headers, without which a
  // browser blocks the real request.
  const Reply foreign = request("OPTIONS", "/memories",
                                {"Origin: https://evil.example", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_FALSE(foreign.has("access-control-allow-origin"));
  EXPECT_FALSE(foreign.has("access-control-allow-private-network"));

  // The budget: 100 requests at once pass, then 429 until it refills.
  int passed = 0, limited = 0;
  // With the right key the unknown path gives 404, which counts as passed.
  for (int i = 0; i < 150; ++i) {
    const Reply r = request("GET", "/nothing-here", {"Authorization: Bearer frame-key"});
    if (r.status == 404) ++passed;
    if (r.status == 429) {
      ++limited;
      EXPECT_EQ(r.body, R"({"code":"rate_limited","error":"rate limit exceeded"})");
    }
  }
  // At least 100, not exactly, since the budget may refill during the loop: with 5 refilled, 105
  // pass and 45 are limited. The sum of 150 rules out any third status.
  EXPECT_GE(passed, 100);
  EXPECT_GT(limited, 0);
  EXPECT_EQ(passed + limited, 150);
}

TEST_F(HttpFrame, StaticUi) {
  tovrel::testing::TempDir ui_root;
  const auto ui = ui_root / "ui";
  std::filesystem::create_directories(ui / "assets");
  // Each stream is a temporary that closes at the end of its statement, so both files are fully
  // written before the daemon starts.
  std::ofstream(ui / "index.html") << "<html>app</html>";
  std::ofstream(ui / "assets" / "app.js") << "console.log(1)";
  ASSERT_NO_FATAL_FAILURE(start({{"TOVRELD_API_KEY", "frame-key"}}, {"--ui-dir", ui.string()}));
  // No such file exists, so the index page is served for the client-side route. The request
  // carries no key although one is set: UI files are served without it.
  const Reply page = request("GET", "/some/client/route");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>app</html>");
  expect_security_headers(page, false);
  const Reply js = request("GET", "/assets/app.js");
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.header("content-type"), "text/javascript");
  // %2e%2e decodes to "..", so the path would climb out of the UI directory. It must get the index
  // page like any other unknown path.
  EXPECT_EQ(request("GET", "/%2e%2e/%2e%2e/etc/passwd").body, "<html>app</html>");
  const Reply ui_refusal = request("POST", "/some/client/route");
  EXPECT_EQ(ui_refusal.status, 405);
  EXPECT_TRUE(ui_refusal.body.empty());
  expect_security_headers(ui_refusal, false);
  // A routed path stays inside the layers.
  const Reply routed = request("POST", "/health");
  // The same 405 as for the UI path above, but here with a JSON body and the security headers.
  EXPECT_EQ(routed.status, 405);
  EXPECT_NE(routed.body.find("\"bad_request\""), std::string::npos);
  expect_security_headers(routed, true);
}

}  // namespace
