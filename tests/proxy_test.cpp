// A proxy named in the environment (as a company's /etc/environment names one) never sees what
// the programs send to this machine: the daemon's relay and language models on 127.0.0.1 and
// `localhost`, the command line's and the bridge's requests to the daemon. A host elsewhere is
// still asked through it, and the proxy's own failure is not taken for the relay's answer. The
// proxy is a recording stand-in on loopback, the only one that knows "relay.invalid": nothing
// leaves the machine.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/process.hpp"
#include "support/stand_in.hpp"
#include "support/stand_in_relay.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovrel::test::CannedReply;
using tovrel::test::DaemonOptions;
using tovrel::test::EnvChanges;
using tovrel::test::eventually;
using tovrel::test::HttpReply;
using tovrel::test::RunResult;
using tovrel::test::StandInRelay;
using tovrel::test::StandInServer;
using tovrel::test::TestDaemon;

// Both dialects of language-model server: Ollama's native chat (narratives) and chat
// completions (the digest's prose).
standin::Reply model_answer(const standin::Request& r) {
  if (r.target.ends_with("/api/chat")) {
    const json reply = {{"model", "llama3:test"},
                        {"message", {{"role", "assistant"}, {"content", "## What was accomplished\n- Moved it\n"}}},
                        {"done", true}};
    return standin::Reply::json(200, "OK", reply.dump());
  }
  const json reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "Prose of the week."}}}}}}};
  return standin::Reply::json(200, "OK", reply.dump());
}

class ThroughAProxy : public ::testing::Test {
 protected:
  StandInServer proxy;  // answers what it is asked with "502", as one that cannot connect
  StandInRelay relay{StandInRelay::Options{.api_key = "relay-key"}};
  std::unique_ptr<standin::Server> model = standin::Server::start("127.0.0.1", 0, model_answer);
  tovrel::testing::TempDir dir;

  void SetUp() override {
    ASSERT_TRUE(model);
    CannedReply failed;
    failed.status = 502;
    failed.content_type = "text/html";
    failed.body = "<html>Bad Gateway: cannot connect</html>";
    proxy.set_reply(failed);
  }

  // Every variable through which libcurl finds a proxy, naming the recording one.
  EnvChanges proxied() const {
    EnvChanges env;
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
      env[name] = proxy.url();
    env["no_proxy"] = std::nullopt;
    env["NO_PROXY"] = std::nullopt;
    return env;
  }

  std::string model_url(const std::string& host) const { return "http://" + host + ":" + std::to_string(model->port()); }

  RunResult tool(std::vector<std::string> args, const TestDaemon& daemon) const {
    tovrel::test::ProcessOptions options;
    options.args = std::move(args);
    options.env = tovrel::test::isolated_env(daemon.home());
    for (const auto& [name, value] : proxied()) options.env[name] = value;
    return tovrel::test::run_program(TOVREL_EXE, options);
  }
};

TEST_F(ThroughAProxy, ThisMachineIsNeverAskedThroughIt) {
  const std::filesystem::path vault = dir.path() / "vault";
  std::filesystem::create_directories(vault);
  std::filesystem::permissions(vault, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  const json config = {
      {"summarization", {{"llm", "ollama:llama3:test"}}},
      {"digest", {{"llm", {{"base_url", model_url("LOCALHOST") + "/v1"}, {"model", "gpt-x"}, {"api_key", "sk-model"}}}}},
      {"sync", relay.team_sync_config("relay-key")},
  };
  tovrel::testing::write_text(vault / "config.json", config.dump());
  DaemonOptions options;
  options.vault = vault;
  options.env = proxied();
  options.env["TOVRELD_NARRATIVE_OLLAMA_URL"] = model_url("localhost");
  TestDaemon daemon(std::move(options));
  auto client = daemon.client();

  const HttpReply captured =
      client->post("/memories", {{"content", "Moved the release to Thursday"}, {"context", {{"session_id", "s"}}}});
  ASSERT_EQ(captured.status, 200) << captured.body;
  EXPECT_TRUE(eventually([&] { return !relay.blobs("team").empty(); })) << daemon.process().out();

  const HttpReply narratives = client->send("POST", "/consolidate/narratives", {}, {"Content-Type:"});
  ASSERT_EQ(narratives.status, 200) << narratives.body;
  EXPECT_EQ(narratives.json()["model"], "llama3:test") << daemon.process().out();
  const HttpReply digest = client->get("/digest/weekly?prose=1");
  ASSERT_EQ(digest.status, 200) << digest.body;
  EXPECT_EQ(digest.json()["prose"], "Prose of the week.");
  const json status = client->get("/sync/status").json();
  EXPECT_EQ(status["remote_reachable"], true);
  EXPECT_EQ(status["remote_version"], "0.0.0-stand-in");
  EXPECT_EQ(client->get("/teams/status").json()["remote_reachable"], true);

  // The command line and the bridge, for the daemon under its names.
  const std::string port = std::to_string(daemon.port());
  const RunResult weekly = tool({"digest", "--url", "http://localhost:" + port}, daemon);
  EXPECT_EQ(weekly.status, 0) << weekly.err;
  const RunResult mcp = tool({"mcp", "status", "--url", "http://LOCALHOST:" + port}, daemon);
  EXPECT_NE(mcp.out.find("  Daemon:   http://LOCALHOST:" + port + " \u2705\n"), std::string::npos) << mcp.out;
  tovrel::test::ProcessOptions bridge;
  bridge.args = {"--tovreld-url", "http://localhost:" + port};
  bridge.env = proxied();
  bridge.stdin_text = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"tovrel_health\"}}\n";
  const RunResult health = tovrel::test::run_program(TOVRELD_MCP_EXE, bridge);
  EXPECT_EQ(health.status, 0) << health.err;
  EXPECT_NE(health.out.find("memories_total"), std::string::npos) << health.out;

  EXPECT_TRUE(proxy.requests().empty()) << proxy.requests().front().target;
  EXPECT_GE(model->request_count(), 2u);

  // A relay elsewhere is asked through the proxy, which alone can reach it. Its failure to
  // connect is not the relay answering; the relay's reply, passed on, is.
  tovrel::testing::write_text(vault / "config.json", [&] {
    json elsewhere = config;
    elsewhere["sync"]["server_url"] = "http://relay.invalid";
    return elsewhere.dump();
  }());
  const json unreached = client->get("/sync/status").json();
  EXPECT_EQ(unreached["remote_reachable"], false) << unreached.dump();
  const auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].target, "http://relay.invalid/health");
  EXPECT_EQ(asked[0].headers.at("authorization"), "Bearer relay-key");

  proxy.set_route("GET", "http://relay.invalid/health", 200, R"({"version":"9.9.9","vaults":2})");
  EXPECT_TRUE(eventually([&] { return client->get("/sync/status").json()["remote_version"] == "9.9.9"; }));
  EXPECT_EQ(client->get("/sync/status").json()["remote_reachable"], true);
}

}  // namespace
