// The HTTP frame of the running daemon: health without a key, the API key's refusals and
// request budget, CORS preflights, the browser guard, 404 and 405, and the web UI's files.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>

#include "support/process.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/json.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::EnvChanges;
using tovrel::test::free_port;
using tovrel::test::Process;
using tovrel::test::ProcessOptions;

const std::string kDaemon = TOVRELD_EXE;

struct Reply {
  long status = 0;
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

size_t on_body(char* data, size_t size, size_t n, void* out) {
  static_cast<Reply*>(out)->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* out) {
  std::string line(data, size * n);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    static_cast<Reply*>(out)->headers.emplace(name, value);
  }
  return size * n;
}

Reply request(const std::string& method, const std::string& url, std::vector<std::string> headers = {},
              const std::string* body = nullptr) {
  Reply r;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &r);
  if (method == "HEAD") {
    curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
  } else if (method != "GET") {
    curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  }
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  if (list) curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return r;
}

class HttpFrame : public ::testing::Test {
 protected:
  std::filesystem::path root = std::filesystem::temp_directory_path() /
                               ("tovrel-frame-test-" + tovrel::new_uuid_v4_simple().substr(0, 12));
  std::uint16_t port = free_port();
  std::string base = "http://127.0.0.1:" + std::to_string(port);
  std::unique_ptr<Process> daemon;

  void TearDown() override {
    daemon.reset();
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }

  void start(EnvChanges extra = {}, std::vector<std::string> more_args = {}) {
    std::filesystem::create_directories(root / "home");
    ProcessOptions o;
    o.args = {"--vault", (root / "vault").string(), "--bind", "127.0.0.1:" + std::to_string(port)};
    for (auto& a : more_args) o.args.push_back(a);
    o.env = {{"HOME", (root / "home").string()},    {"NO_COLOR", "1"},
             {"TOVREL_LOG", std::nullopt},          {"TOVREL_VAULT", std::nullopt},
             {"TOVREL_BIND", std::nullopt},         {"TOVREL_PASSPHRASE", std::nullopt},
             {"TOVREL_ENV_FILE", std::nullopt},     {"TOVREL_UI_DIR", std::nullopt},
             {"TOVRELD_API_KEY", std::nullopt},     {"TOVREL_CORS_ORIGINS", std::nullopt},
             {"TOVRELD_URL", std::nullopt},         {"USERPROFILE", std::nullopt},
             {"TOVREL_MACHINE_FALLBACK_ID", "frame-test-machine"}};
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = root;
    daemon = std::make_unique<Process>(kDaemon, o);
    ASSERT_TRUE(daemon->started());
    for (int i = 0; i < 1000; ++i) {
      if (request("GET", base + "/health").status == 200) return;
      std::this_thread::sleep_for(10ms);
    }
    FAIL() << "daemon did not answer /health\n" << daemon->out() << daemon->err();
  }

  void expect_security_headers(const Reply& r, bool present) {
    EXPECT_EQ(r.has("content-security-policy"), present);
    EXPECT_EQ(r.has("x-content-type-options"), present);
    EXPECT_EQ(r.has("x-frame-options"), present);
  }
};

TEST_F(HttpFrame, WithoutKey) {
  start();
  const Reply health = request("GET", base + "/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.header("content-type"), "application/json");
  auto report = tovrel::json::parse_strict(health.body);
  ASSERT_TRUE(report.has_value()) << health.body;
  std::vector<std::string> keys;
  for (const auto& [k, v] : report->members) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"db_size_bytes", "device_id", "memories_total", "qem_cache_entries",
                                             "qem_hit_rate", "qem_hits", "qem_misses", "status", "sync",
                                             "uptime_secs", "vault", "vault_id", "version"}));
  EXPECT_NE(health.body.find("\"status\":\"ok\""), std::string::npos);
  EXPECT_NE(health.body.find("\"qem_hit_rate\":0.0"), std::string::npos);
  expect_security_headers(health, true);

  const Reply head = request("HEAD", base + "/health");
  EXPECT_EQ(head.status, 200);
  EXPECT_TRUE(head.body.empty());

  const Reply unknown = request("GET", base + "/nothing-here");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_TRUE(unknown.body.empty());
  expect_security_headers(unknown, true);

  const Reply wrong_method = request("POST", base + "/health");
  EXPECT_EQ(wrong_method.status, 405);
  EXPECT_EQ(wrong_method.body,
            "{\"error\":{\"code\":\"bad_request\",\"message\":\"Invalid request body \u2014 expected valid JSON with "
            "correct Content-Type.\"}}");

  const Reply rebinding = request("GET", base + "/health", {"Host: attacker.example:" + std::to_string(port)});
  EXPECT_EQ(rebinding.status, 403);
  EXPECT_EQ(rebinding.body, R"({"code":"forbidden","error":"host not allowed"})");

  const Reply cross = request("POST", base + "/health", {"Origin: https://evil.example"});
  EXPECT_EQ(cross.status, 403);
  EXPECT_EQ(cross.body, R"({"code":"forbidden","error":"origin not allowed"})");
}

TEST_F(HttpFrame, WithKey) {
  start({{"TOVRELD_API_KEY", "  frame-key  "}});
  EXPECT_EQ(request("GET", base + "/health").status, 200);
  EXPECT_EQ(request("GET", base + "/health", {"Authorization: Bearer wrong"}).status, 200);

  struct Case {
    std::vector<std::string> headers;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{{{}, "missing Authorization header"},
                                         {{"Authorization: Basic abc"}, "expected Bearer token"},
                                         {{"Authorization: Bearer nope"}, "invalid API key"}}) {
    const Reply r = request("GET", base + "/nothing-here", c.headers);
    EXPECT_EQ(r.status, 401);
    EXPECT_EQ(r.body, R"({"code":"unauthorized","error":")" + c.error + "\"}");
    expect_security_headers(r, true);
  }

  const std::string origin = "http://127.0.0.1:" + std::to_string(port);
  const Reply preflight = request("OPTIONS", base + "/memories",
                                  {"Origin: " + origin, "Access-Control-Request-Method: POST"});
  EXPECT_EQ(preflight.status, 200);
  EXPECT_EQ(preflight.header("access-control-allow-origin"), origin);
  EXPECT_EQ(preflight.header("access-control-allow-private-network"), "true");
  const Reply foreign = request("OPTIONS", base + "/memories",
                                {"Origin: https://evil.example", "Access-Control-Request-Method: POST"});
  EXPECT_EQ(foreign.status, 200);
  EXPECT_FALSE(foreign.has("access-control-allow-origin"));
  EXPECT_FALSE(foreign.has("access-control-allow-private-network"));

  // The budget: 100 requests at once pass, then 429 until it refills.
  int passed = 0, limited = 0;
  for (int i = 0; i < 150; ++i) {
    const Reply r = request("GET", base + "/nothing-here", {"Authorization: Bearer frame-key"});
    if (r.status == 404) ++passed;
    if (r.status == 429) {
      ++limited;
      EXPECT_EQ(r.body, R"({"code":"rate_limited","error":"rate limit exceeded"})");
    }
  }
  EXPECT_GE(passed, 100);
  EXPECT_GT(limited, 0);
  EXPECT_EQ(passed + limited, 150);
}

TEST_F(HttpFrame, StaticUi) {
  const auto ui = root / "ui";
  std::filesystem::create_directories(ui / "assets");
  std::ofstream(ui / "index.html") << "<html>app</html>";
  std::ofstream(ui / "assets" / "app.js") << "console.log(1)";
  start({{"TOVRELD_API_KEY", "frame-key"}}, {"--ui-dir", ui.string()});
  const Reply page = request("GET", base + "/some/client/route");
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "<html>app</html>");
  expect_security_headers(page, false);
  const Reply js = request("GET", base + "/assets/app.js");
  EXPECT_EQ(js.body, "console.log(1)");
  EXPECT_EQ(js.header("content-type"), "text/javascript");
  EXPECT_EQ(request("GET", base + "/%2e%2e/%2e%2e/etc/passwd").body, "<html>app</html>");
  const Reply ui_refusal = request("POST", base + "/some/client/route");
  EXPECT_EQ(ui_refusal.status, 405);
  EXPECT_TRUE(ui_refusal.body.empty());
  expect_security_headers(ui_refusal, false);
  // A routed path stays inside the layers.
  const Reply routed = request("POST", base + "/health");
  EXPECT_EQ(routed.status, 405);
  EXPECT_NE(routed.body.find("\"bad_request\""), std::string::npos);
  expect_security_headers(routed, true);
}

}  // namespace
