// The assembled router: route matching, 404/405, the layer order as seen from outside, the
// body limit and the web UI fallback.
#include <gtest/gtest.h>

#include <unistd.h>

#include "http/api_error.hpp"
#include "http/request_body.hpp"
#include "http/router.hpp"
#include "http/static_ui.hpp"
#include "support/http_drive.hpp"
#include "support/temp_env.hpp"

namespace tovrel::http {
namespace {

using testing::make_request;
using testing::run;

// The 405 rows and the undecodable-parameter row share this text, and each compares the whole body
// with it, so a change of wording in the router fails all of them together.
const std::string kBadRequestBody =
    "{\"error\":{\"code\":\"bad_request\",\"message\":\"Invalid request body \u2014 expected valid JSON with correct "
    "Content-Type.\"}}";

// A handler that answers with its name and the path parameters it received.
Handler named(std::string name) {
  // This lambda is a coroutine: `name` stays in the closure and `r` stays with the caller, so the
  // handler and the request must both outlive the awaitable until it has finished.
  return [name](Request& r) -> asio::awaitable<Response> {
    std::string body = name;
    // Each parameter is appended as " key=value": GET /memories/tvl_1 reaches "get" with id tvl_1
    // and yields "get id=tvl_1", which is then quoted as JSON.
    for (const auto& [k, v] : r.params) body += " " + k + "=" + v;
    co_return Response::json(200, json::quote(body));
  };
}

// The table overlaps on purpose-built paths: "search" and "{id}" compete for the same segment, as
// do "start" and "{token}". The expected bodies and Allow values below depend on these entries,
// and the Allow value also follows their order.
std::vector<Route> sample_routes() {
  return {
      {"GET", "/health", named("health")},
      {"POST", "/memories", named("capture")},
      {"POST", "/memories/search", named("search")},
      {"GET", "/memories/{id}", named("get")},
      {"PATCH", "/memories/{id}", named("patch")},
      {"DELETE", "/memories/{id}", named("delete")},
      {"GET", "/memories/{id}/links", named("links")},
      {"POST", "/memories/{id}/annotations", named("annotate")},
      {"POST", "/sync/key-handoff/start", named("handoff-start")},
      {"POST", "/sync/key-handoff/{token}", named("handoff-redeem")},
      {"POST", "/json",
       [](Request& r) -> asio::awaitable<Response> {
         // Only the outcome of the parse matters here: an error becomes its own response, and a
         // parsed value is dropped.
         auto v = read_json_value(r);
         if (!v) co_return to_response(v.error());
         co_return Response::json(200, "{}");
       }},
      {"GET", "/boom", [](Request&) -> asio::awaitable<Response> {
         throw std::runtime_error("handler bug");
         // Never reached, but the co_return makes this lambda a coroutine. Without it the
         // exception would leave the call itself instead of surfacing when the awaitable is
         // awaited.
         co_return Response::empty(200);
       }},
  };
}

// Assembles a complete router and drives one request through it per call, returning the finished
// response. By default there is neither an API key nor a UI directory, so a test switches on just
// the layer it is about.
struct Built {
  Handler handler;
  explicit Built(std::optional<std::string> key = std::nullopt, std::optional<std::filesystem::path> ui = std::nullopt) {
    RouterParts parts;
    parts.routes = sample_routes();
    parts.auth = make_auth_state(std::move(key), true);
    parts.allowed_origins = std::make_shared<const AllowedOrigins>(AllowedOrigins{"https://app.tovrel.example"});
    parts.ui_dir = std::move(ui);
    handler = build_router(std::move(parts));
  }
  Response operator()(std::string method, std::string target,
                      std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) const {
    return run(handler, make_request(std::move(method), std::move(target), std::move(headers), std::move(body)));
  }
};

// With `present` false the three headers must be absent, which is how the tests tell a response
// served by the static UI from one that passed through the router's layers.
void expect_security_headers(const Response& r, bool present) {
  EXPECT_EQ(r.headers.contains("content-security-policy"), present);
  EXPECT_EQ(r.headers.contains("x-content-type-options"), present);
  EXPECT_EQ(r.headers.contains("x-frame-options"), present);
}

TEST(Router, PathsMethodsAndParameters) {
  const Built router;
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body;  // for 200: the quoted handler name and its parameters
  };
  // A literal segment beats a parameter even when its method does not fit: GET /memories/search is
  // 405, not "get id=search". The parameter is tried only when the literal leads to no route, as
  // with /memories/search/annotations. Paths are split before decoding, so a%20b%2Fc remains one
  // segment and becomes "a b/c". An empty segment never fills a parameter, hence the 404 for
  // /memories/ and /memories//links.
  const std::vector<Case> cases = {
      {"GET", "/health", 200, "\"health\""},
      {"GET", "/health?x=1", 200, "\"health\""},
      {"POST", "/memories", 200, "\"capture\""},
      {"POST", "/memories/search", 200, "\"search\""},
      {"GET", "/memories/tvl_1", 200, "\"get id=tvl_1\""},
      {"GET", "/memories/a%20b%2Fc", 200, "\"get id=a b/c\""},
      {"PATCH", "/memories/tvl_1", 200, "\"patch id=tvl_1\""},
      {"DELETE", "/memories/tvl_1", 200, "\"delete id=tvl_1\""},
      {"GET", "/memories/tvl_1/links", 200, "\"links id=tvl_1\""},
      {"POST", "/memories/search/annotations", 200, "\"annotate id=search\""},  // a literal that leads nowhere
      {"POST", "/sync/key-handoff/start", 200, "\"handoff-start\""},
      {"POST", "/sync/key-handoff/tok-1", 200, "\"handoff-redeem token=tok-1\""},
      // Known paths, wrong method: 405 with the JSON body about the request body.
      {"GET", "/memories", 405, kBadRequestBody},
      {"GET", "/memories/search", 405, kBadRequestBody},
      {"POST", "/memories/tvl_1", 405, kBadRequestBody},
      {"POST", "/health", 405, kBadRequestBody},
      // Unknown paths: 404 with an empty body.
      {"GET", "/nothing-here", 404, ""},
      {"GET", "/health/", 404, ""},
      {"GET", "/memories/", 404, ""},
      {"GET", "/memories//links", 404, ""},
      {"GET", "/", 404, ""},
      // A parameter that is not UTF-8 once decoded.
      {"GET", "/memories/%ff", 400, kBadRequestBody},
  };
  for (const auto& c : cases) {
    const Response r = router(c.method, c.target);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.target;
    EXPECT_EQ(r.body, c.body) << c.method << " " << c.target;
    // Checked for every row, so the 400, 404 and 405 answers must carry the headers just as the
    // handlers' answers do.
    expect_security_headers(r, true);
  }
  const Response not_found = router("GET", "/nothing-here");
  EXPECT_FALSE(not_found.headers.contains("content-type"));
  EXPECT_EQ(router("GET", "/memories").headers.get("allow"), "POST");
  // The methods come in route order, with HEAD added right after GET, and are joined by commas
  // without spaces; the comparison is exact.
  EXPECT_EQ(router("POST", "/memories/x").headers.get("allow"), "GET,HEAD,PATCH,DELETE");
}

TEST(Router, HeadIsAnsweredByGet) {
  const Built router;
  const Response head = router("HEAD", "/health");
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "\"health\"");  // the front end sends the head only
  // /memories has only a POST route, so there is no GET to answer HEAD with.
  EXPECT_EQ(router("HEAD", "/memories").status, 405u);
}

TEST(Router, HandlerExceptionIs500) {
  // Must exist before the request runs, or the line logged for the exception would not be
  // captured.
  testing::LogCapture capture;
  const Built router;
  EXPECT_EQ(router("GET", "/boom").status, 500u);
  EXPECT_EQ(capture.matching("handler bug").size(), 1u);
}

TEST(Router, ApiKeyWrapsRoutesAnd404ButNotHealthOrPreflight) {
  const Built router(std::string("k"));
  EXPECT_EQ(router("GET", "/health").status, 200u);
  // The key is checked before the path's absence is reported: without it an unknown path gives
  // 401, and the same path with the key gives 404.
  const Response unknown = router("GET", "/nothing-here");
  EXPECT_EQ(unknown.status, 401u);
  EXPECT_EQ(unknown.body, R"({"code":"unauthorized","error":"missing Authorization header"})");
  expect_security_headers(unknown, true);
  EXPECT_EQ(router("GET", "/nothing-here", {{"Authorization", "Bearer k"}}).status, 404u);

  // Browsers send a preflight without credentials, so it has to succeed with no Authorization
  // header even though this router has a key.
  const Response preflight = router("OPTIONS", "/memories",
                                    {{"Origin", "https://app.tovrel.example"}, {"Access-Control-Request-Method", "POST"}});
  EXPECT_EQ(preflight.status, 200u);
  EXPECT_EQ(preflight.headers.get("access-control-allow-origin"), "https://app.tovrel.example");
  EXPECT_EQ(preflight.headers.get("access-control-allow-private-network"), "true");
  expect_security_headers(preflight, true);

  // An unlisted origin still gets 200; what makes the browser refuse is that the allow headers are
  // missing.
  const Response foreign = router("OPTIONS", "/memories", {{"Origin", "https://evil.example"}});
  EXPECT_EQ(foreign.status, 200u);
  EXPECT_FALSE(foreign.headers.contains("access-control-allow-origin"));
  EXPECT_FALSE(foreign.headers.contains("access-control-allow-private-network"));
}

TEST(Router, BrowserGuardSitsInsideCors) {
  const Built router;
  // The refusal comes from the inner guard, yet it carries the security headers because it travels
  // back out through the outer layers.
  const Response rebinding = router("GET", "/health", {{"Host", "attacker.example:8787"}});
  EXPECT_EQ(rebinding.status, 403u);
  EXPECT_EQ(rebinding.body, R"({"code":"forbidden","error":"host not allowed"})");
  expect_security_headers(rebinding, true);
  EXPECT_EQ(router("GET", "/health", {{"Host", "127.0.0.1:8787"}}).status, 200u);

  // The host is an accepted one, so the origin alone can cause this 403.
  const Response cross = router("POST", "/memories", {{"Host", "127.0.0.1:8787"}, {"Origin", "https://evil.example"}});
  EXPECT_EQ(cross.status, 403u);
  EXPECT_EQ(cross.body, R"({"code":"forbidden","error":"origin not allowed"})");
  EXPECT_FALSE(cross.headers.contains("access-control-allow-origin"));
  EXPECT_EQ(router("POST", "/memories", {{"Origin", "https://app.tovrel.example"}}).status, 200u);
}

TEST(Router, BodyLimit) {
  const Built router;
  Request over = make_request("POST", "/json", {{"content-type", "application/json"}});
  // The flag is set by hand in place of sending more than 10 MiB. Built's call operator cannot set
  // it, so the handler is run directly.
  over.body_over_limit = true;
  const Response r = run(router.handler, over);
  EXPECT_EQ(r.status, 413u);
  EXPECT_EQ(r.body, R"({"error":{"code":"content_too_large","message":"Request body too large. Maximum is 10 MiB."}})");
  expect_security_headers(r, true);
  // The body is valid JSON, so only the content type can cause the 415; the next line reverses
  // this, with the right type and broken JSON giving 400.
  EXPECT_EQ(router("POST", "/json", {{"content-type", "text/plain"}}, "{}").status, 415u);
  EXPECT_EQ(router("POST", "/json", {{"content-type", "application/json"}}, "{").status, 400u);
  EXPECT_EQ(router("POST", "/json", {{"content-type", "application/json"}}, "{}").status, 200u);
}

class StaticUiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(ui / "assets");
    std::filesystem::create_directories(ui / "docs");
    testing::write_text(ui / "index.html", "<html>app</html>");
    testing::write_text(ui / "assets" / "app.js", "console.log(1)");
    testing::write_text(ui / "docs" / "index.html", "<html>docs</html>");
    testing::write_text(outside / "secret.txt", "top secret");
    // Both links sit inside the UI directory but resolve outside it, so looking at the request
    // path alone would not reveal where they lead.
    std::filesystem::create_symlink(outside / "secret.txt", ui / "leak.txt");
    std::filesystem::create_directory_symlink(outside, ui / "outside-dir");
  }
  // Must stay declared before `ui` and `outside`: members are initialised in declaration order,
  // and both are built from it.
  testing::TempDir dir;
  std::filesystem::path ui = dir / "ui";
  // The directory is created here because SetUp writes a file into it. Its name begins with "ui",
  // so comparing paths as plain strings would wrongly place it under `ui`.
  std::filesystem::path outside = [this] {
    std::filesystem::create_directories(dir / "ui-secrets");
    return dir / "ui-secrets";
  }();
};

TEST_F(StaticUiTest, FilesAndTheIndexFallbackOutsideTheLayers) {
  const Built router(std::string("k"), ui);
  // No key is sent although the router has one: UI files are answered outside the key check and
  // without the security headers.
  const Response js = router("GET", "/assets/app.js");
  EXPECT_EQ(js.status, 200u);
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.headers.get("content-type"), "text/javascript");
  expect_security_headers(js, false);

  const Response route = router("GET", "/some/client/route");
  EXPECT_EQ(route.status, 200u);
  EXPECT_EQ(route.body, "<html>app</html>");
  EXPECT_EQ(route.headers.get("content-type"), "text/html");
  expect_security_headers(route, false);
  EXPECT_FALSE(route.headers.contains("vary"));

  EXPECT_EQ(router("GET", "/").body, "<html>app</html>");
  EXPECT_EQ(router("GET", "/docs").body, "<html>docs</html>");
  EXPECT_EQ(router("GET", "/docs/").body, "<html>docs</html>");
  EXPECT_EQ(router("HEAD", "/assets/app.js").status, 200u);

  // The UI refuses the method with an empty body, unlike the 405 of a routed path, which carries
  // the JSON error.
  const Response post = router("POST", "/some/client/route");
  EXPECT_EQ(post.status, 405u);
  EXPECT_TRUE(post.body.empty());
  expect_security_headers(post, false);

  // Routed paths still go through the layers (and need the key).
  EXPECT_EQ(router("GET", "/memories/x").status, 401u);
  // There is no GET route for /memories, but the path is known, so the request meets the key check
  // instead of falling through to the index page.
  EXPECT_EQ(router("GET", "/memories").status, 401u);
}

TEST_F(StaticUiTest, RefusedPathsFallToTheIndex) {
  const Built router(std::nullopt, ui);
  // The targets cover dot segments, encoded separators, a NUL byte, links and invalid UTF-8. Even
  // /assets/./app.js is refused, though it would normalise to an existing file. Here %ff gives the
  // index, whereas as a route parameter it gives 400.
  for (std::string target : {"/../ui-secrets/secret.txt", "/assets/../../ui-secrets/secret.txt",
                             "/%2e%2e/ui-secrets/secret.txt", "/assets/%2E%2E/%2e%2e/ui-secrets/secret.txt",
                             "/assets%2f..%2f..%2fui-secrets%2fsecret.txt", "/assets/./app.js",
                             "/assets/app.js%00.png", "/assets%5capp.js", "/..%5c..%5cui-secrets%5csecret.txt",
                             "/leak.txt", "/outside-dir/secret.txt", "/%ff"}) {
    const Response r = router("GET", target);
    EXPECT_EQ(r.status, 200u) << target;
    // The status alone would not do, since serving the outside file would also be 200; the body
    // shows that the index was sent.
    EXPECT_EQ(r.body, "<html>app</html>") << target;
  }
}

TEST_F(StaticUiTest, MissingIndexIs404) {
  // Without an index there is nothing to fall back to, so an unknown path becomes 404 while files
  // that exist are still served.
  std::filesystem::remove(ui / "index.html");
  const StaticUi ui_files(ui);
  EXPECT_EQ(ui_files.serve(make_request("GET", "/nothing")).status, 404u);
  EXPECT_EQ(ui_files.serve(make_request("GET", "/assets/app.js")).status, 200u);
}

}  // namespace
}  // namespace tovrel::http
