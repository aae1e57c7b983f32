// The programs on a machine without libcurl (a preloaded library refuses to open it): each
// request that needed it fails with the loader's reason, and nothing else stops. The daemon
// starts with a narrative model, a digest model and sync configured and keeps serving; the
// command line and the bridge say why a request could not be made.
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
#include "support/tool_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovrel::test::DaemonOptions;
using tovrel::test::HttpReply;
using tovrel::test::RunResult;
using tovrel::test::StandInRelay;
using tovrel::test::StandInServer;
using tovrel::test::TestDaemon;

const std::string kPreload = REFUSE_LIBCURL_PRELOAD;
// load()'s text, as every caller passes it on.
const std::string kNoLibcurl =
    "cannot load libcurl: /nonexistent/libcurl.so.4: cannot open shared object file: No such file or directory";

// One daemon goes through four outgoing requests in turn: the embedding model's download, the
// digest's prose, the narrative and the sync pull. Each has its own way to fail, seen in the
// reply, in the daemon's log or in both, and the daemon must outlive them all.
TEST(WithoutLibcurl, TheDaemonServesAndEachOutgoingRequestFailsWithTheReason) {
  // Port 0 lets the system pick a free port, which base_url() then gives to the configuration. The
  // server is really listening, so a request that did get out would be counted below.
  auto model = standin::Server::start("127.0.0.1", 0, [](const standin::Request&) {
    return standin::Reply::json(200, "OK", "{}");
  });
  ASSERT_TRUE(model);
  StandInRelay relay;
  tovrel::testing::TempDir dir;
  const std::filesystem::path vault = dir.path() / "vault";
  std::filesystem::create_directories(vault);
  // Sets exactly 0700 whatever the umask left, because the daemon refuses a vault directory that
  // others can write.
  std::filesystem::permissions(vault, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  const json config = {
      {"summarization", {{"llm", "ollama:llama3:test"}}},
      {"digest", {{"llm", {{"base_url", model->base_url() + "/v1"}, {"model", "gpt-x"}, {"api_key", "sk-x"}}}}},
      {"sync", relay.team_sync_config()},
  };
  // Must be on disk before the TestDaemon below is constructed, since that starts the daemon on
  // this vault.
  tovrel::testing::write_text(vault / "config.json", config.dump());
  DaemonOptions options;
  options.vault = vault;
  options.env["LD_PRELOAD"] = kPreload;
  options.env["TOVRELD_NARRATIVE_OLLAMA_URL"] = model->base_url();
  TestDaemon daemon(std::move(options));
  auto client = daemon.client();
  // Fatal on failure, with the daemon's output: nothing after this means anything if the
  // configured models and sync kept it from starting.
  ASSERT_EQ(client->get("/health").status, 200) << daemon.process().out() << daemon.process().err();

  // The embedding model's download from the hub fails with the reason, and the memory is
  // stored all the same.
  const HttpReply semantic = client->post(
      "/memories", {{"content", "Release trains leave on Thursdays, " + std::string(200, 'q')}, {"layer", "semantic"}});
  EXPECT_EQ(semantic.status, 200) << semantic.body;
  // The log is waited for, not just searched, as the line may come after the reply to the post.
  // The closing newline in the pattern means the loader's reason ends the line.
  EXPECT_TRUE(daemon.process().wait_for_stdout(": " + kNoLibcurl + "\n", 60s)) << daemon.process().out();
  EXPECT_NE(daemon.process().out().find("Failed to download model; embeddings disabled error=Failed to download "),
            std::string::npos)
      << daemon.process().out();

  const HttpReply prose = client->get("/digest/weekly?prose=1");
  EXPECT_EQ(prose.status, 502) << prose.body;
  // The whole error object is compared, so a missing reason or an additional field fails the test.
  EXPECT_EQ(prose.json()["error"], (json{{"code", "llm_error"}, {"message", "LLM request failed: " + kNoLibcurl}}));

  // The narrative model fails with the reason, and the heuristic writes instead.
  const HttpReply episode =
      client->post("/memories", {{"content", "Moved the release to Thursday"}, {"context", {{"session_id", "s"}}}});
  EXPECT_EQ(episode.status, 200) << episode.body;
  const HttpReply narratives = client->send("POST", "/consolidate/narratives", {}, {"Content-Type:"});
  ASSERT_EQ(narratives.status, 200) << narratives.body;
  // The status alone would not show the fallback; the model's name does, and the log line below
  // shows that the configured provider was tried first.
  EXPECT_EQ(narratives.json()["model"], "heuristic");
  EXPECT_TRUE(daemon.process().wait_for_stdout("error=Provider error: " + kNoLibcurl, 60s)) << daemon.process().out();

  const HttpReply status = client->get("/sync/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(status.json()["remote_reachable"], false);
  EXPECT_TRUE(daemon.process().wait_for_stdout("pull failed: " + kNoLibcurl, 60s)) << daemon.process().out();

  EXPECT_EQ(client->get("/health").status, 200);
  EXPECT_EQ(daemon.stop(), 0) << daemon.process().err();
  // Counted after the daemon has stopped, so no late background request can be missed. The
  // narrative and digest URLs both lead to this server, so one zero covers both.
  EXPECT_EQ(model->request_count(), 0u);
  EXPECT_TRUE(relay.requests().empty());
}

// Both servers listen for the length of a test, so a command that fails does so for want of
// libcurl and not for want of a peer.
class WithoutLibcurlTool : public tovrel::test::ToolTest {
 protected:
  StandInServer daemon;  // never reached
  StandInRelay relay;    // never reached

  RunResult refused(std::vector<std::string> args) const { return tool(std::move(args), {{"LD_PRELOAD", kPreload}}); }
};

TEST_F(WithoutLibcurlTool, EachCommandSaysWhyItCouldNotAsk) {
  const std::filesystem::path vault = root / "vault";
  std::filesystem::create_directories(vault);
  std::filesystem::permissions(vault, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  // Without a sync key `devices` would stop at its own "no sync key configured" message and never
  // try a request.
  tovrel::testing::write_text(vault / "config.json",
                              json{{"sync", {{"server_url", relay.url()}, {"vault_id", "team"}, {"api_key", "k"}}}}.dump());
  tovrel::testing::write_text(vault / "device.json", R"({"device_id": "d-mine", "label": "here"})");

  struct Case {
    std::vector<std::string> args;
    int status;
  };
  // The number is the expected exit status: `mcp status` reports the reason and still ends with 0,
  // while the other three fail with 1.
  const std::vector<Case> cases = {
      {{"digest", "--url", daemon.url()}, 1},
      {{"update-check", "--url", daemon.url() + "/version.json"}, 1},
      {{"devices", "--vault", vault.string()}, 1},
      {{"mcp", "status", "--url", daemon.url()}, 0},
  };
  for (const Case& c : cases) {
    const RunResult r = refused(c.args);
    EXPECT_EQ(r.status, c.status) << c.args[0] << "\n" << r.out << r.err;
    // Both streams are joined, so the reason counts whichever one a command prints it to.
    EXPECT_NE((r.out + r.err).find(kNoLibcurl), std::string::npos) << c.args[0] << "\n" << r.out << r.err;
  }
  // A hook never fails: it only says less.
  const RunResult line = refused({"statusline", "--url", daemon.url()});
  EXPECT_EQ(line.status, 0) << line.err;
  EXPECT_TRUE(daemon.requests().empty());
  EXPECT_TRUE(relay.requests().empty());
}

TEST(WithoutLibcurl, TheBridgeAnswersEachToolCallWithTheReason) {
  StandInServer daemon;  // never reached
  tovrel::test::ProcessOptions options;
  options.args = {"--tovreld-url", daemon.url()};
  options.env["LD_PRELOAD"] = kPreload;
  // One JSON-RPC message per line. The first needs no daemon and must get a result; the second
  // needs one, and its answer must carry the reason. The input then ends, and the bridge must exit
  // with 0 despite the failed call.
  options.stdin_text =
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"initialize\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"tovrel_health\"}}\n";
  const RunResult r = tovrel::test::run_program(TOVRELD_MCP_EXE, options);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"id\":1,\"result\":{"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("tovreld unreachable: " + kNoLibcurl), std::string::npos) << r.out;
  EXPECT_TRUE(daemon.requests().empty());
}

}  // namespace
