// Credentials that a header line cannot carry, from every place a user writes one: the relay's
// API key and the digest model's key in the vault's config.json, the model hub's token file, the
// key-handoff credential file. A CR, LF or NUL would end the Authorization line and start a
// header of the file's choosing; a tab has no place in a credential. Each is refused by the one
// rule, in a text that names the setting or file it came from, and nothing reaches the stand-ins.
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
using tovrel::test::DaemonOptions;
using tovrel::test::HttpReply;
using tovrel::test::StandInRelay;
using tovrel::test::StandInServer;
using tovrel::test::TestDaemon;

const std::string kRefusal = " holds a character that an HTTP header cannot carry";

standin::Reply anything(const standin::Request&) { return standin::Reply::json(200, "OK", "{}"); }

TEST(HeaderValues, EveryCallerRefusesACredentialThatWouldBreakItsLine) {
  struct Value {
    std::string name;
    std::string text;
  };
  const std::vector<Value> values = {
      {"CR LF", "k\r\nX-Injected: 1"},
      {"LF", "k\nX-Injected: 1"},
      {"NUL", std::string("k\0X-Injected: 1", 15)},
      {"tab", "k\tX-Injected: 1"},
  };
  StandInRelay relay;
  auto model = standin::Server::start("127.0.0.1", 0, anything);
  auto hub = standin::Server::start("127.0.0.1", 0, anything);
  StandInServer handoff_target;
  ASSERT_TRUE(model && hub);

  // One daemon per value, all at once: each syncs, writes prose and downloads its model with it.
  struct Device {
    tovrel::testing::TempDir dir;
    std::unique_ptr<TestDaemon> daemon;
  };
  std::vector<std::unique_ptr<Device>> devices;
  for (const Value& v : values) {
    auto device = std::make_unique<Device>();
    const std::filesystem::path vault = device->dir.path() / "vault";
    std::filesystem::create_directories(vault);
    std::filesystem::permissions(vault, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    const json config = {
        {"digest", {{"llm", {{"base_url", model->base_url() + "/v1"}, {"model", "gpt-x"}, {"api_key", v.text}}}}},
        {"sync", relay.team_sync_config(v.text)},
    };
    tovrel::testing::write_text(vault / "config.json", config.dump());
    DaemonOptions options;
    options.vault = vault;
    options.env["HF_ENDPOINT"] = hub->base_url();
    device->daemon = std::make_unique<TestDaemon>(std::move(options));
    const std::filesystem::path token = device->daemon->home() / ".cache" / "huggingface" / "token";
    std::filesystem::create_directories(token.parent_path());
    tovrel::testing::write_text(token, v.text);
    std::filesystem::permissions(token, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace);
    devices.push_back(std::move(device));
  }

  for (std::size_t i = 0; i < values.size(); ++i) {
    const Value& v = values[i];
    TestDaemon& daemon = *devices[i]->daemon;
    auto client = daemon.client();

    const HttpReply prose = client->get("/digest/weekly?prose=1");
    EXPECT_EQ(prose.status, 502) << v.name << ": " << prose.body;
    EXPECT_TRUE(prose.json()["error"]["message"].get<std::string>().starts_with(
        "LLM request failed: digest.llm.api_key in config.json" + kRefusal))
        << v.name << ": " << prose.body;

    const HttpReply captured =
        client->post("/memories", {{"content", "Hub tokens stay on their line " + std::string(200, 'q')},
                                   {"layer", "semantic"}});
    EXPECT_EQ(captured.status, 200) << v.name << ": " << captured.body;
    const std::filesystem::path token = daemon.home() / ".cache" / "huggingface" / "token";
    EXPECT_TRUE(daemon.process().wait_for_stdout(
        "Failed to download config.json: the model hub token in " + token.string() + kRefusal, 60s))
        << v.name << "\n" << daemon.process().out();

    // Said once, at the start, where the sync task would have failed every request.
    EXPECT_TRUE(tovrel::test::eventually([&] {
      return daemon.process().err().find("ERROR: sync.api_key in config.json" + kRefusal) != std::string::npos;
    })) << v.name << "\n" << daemon.process().err();

    tovrel::testing::write_text(daemon.vault() / ".handoff-token", v.text);
    tovrel::test::ProcessOptions options;
    options.args = {"handoff", "--vault", daemon.vault().string(), "--bind",
                    "127.0.0.1:" + std::to_string(handoff_target.port())};
    options.env = tovrel::test::isolated_env(daemon.home());
    const auto handoff = tovrel::test::run_program(TOVREL_EXE, options);
    EXPECT_EQ(handoff.status, 1) << v.name;
    // The fault is the credential file's, not the daemon's.
    EXPECT_NE(handoff.err.find("the key-handoff credential in " + (daemon.vault() / ".handoff-token").string() +
                               kRefusal),
              std::string::npos)
        << v.name << ": " << handoff.err;
    EXPECT_EQ(handoff.err.find("cannot reach"), std::string::npos) << v.name << ": " << handoff.err;
  }

  EXPECT_TRUE(relay.requests().empty());
  EXPECT_EQ(model->request_count(), 0u);
  EXPECT_EQ(hub->request_count(), 0u);
  EXPECT_TRUE(handoff_target.requests().empty());
}

}  // namespace
