// Sync end to end: two daemons on two vaults of one passphrase, kept in step through the
// stand-in relay; a daemon killed in the middle of a cycle; how start-up reports a sync section
// it cannot use.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/stand_in_relay.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::DaemonOptions;
using tovrel::test::HttpClient;
using tovrel::test::RelayFault;
using tovrel::test::StandInRelay;
using tovrel::test::TestDaemon;

constexpr char kPassphrase[] = "one passphrase for both devices";
// Team keys as config.json holds them: standard base64 of 32 bytes each.
constexpr char kTeamEncKey[] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
constexpr char kTeamHmacKey[] = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 45s) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (done()) return true;
    std::this_thread::sleep_for(100ms);
  }
  return done();
}

nlohmann::json read_json(const std::filesystem::path& path) {
  return nlohmann::json::parse(tovrel::testing::read_text(path), nullptr, false);
}

class SyncEndToEnd : public ::testing::Test {
 protected:
  StandInRelay relay;
  tovrel::testing::TempDir vaults;

  nlohmann::json sync_on() const {
    return {{"enabled", true}, {"server_url", relay.url()}, {"interval_secs", 5}};
  }

  // A vault directory whose config.json holds `sync`.
  std::filesystem::path vault(const std::string& name, const nlohmann::json& sync) {
    const auto dir = vaults / name;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    tovrel::testing::write_text(dir / "config.json", nlohmann::json{{"sync", sync}}.dump(2));
    return dir;
  }

  std::unique_ptr<TestDaemon> daemon(const std::filesystem::path& vault_dir, bool passphrase = true) {
    DaemonOptions options;
    options.vault = vault_dir;
    if (passphrase) options.args = {"--passphrase", kPassphrase};
    auto started = std::make_unique<TestDaemon>(std::move(options));
    EXPECT_TRUE(started->process().out().find("daemon ready") != std::string::npos) << started->process().err();
    return started;
  }
};

TEST_F(SyncEndToEnd, CaptureEditAndDeletionCrossBetweenTwoDevicesOfOnePassphrase) {
  auto a = daemon(vault("a", sync_on()));
  auto b = daemon(vault("b", sync_on()));
  EXPECT_NE(a->process().out().find("Sync: enabled"), std::string::npos);
  auto on_a = a->client();
  auto on_b = b->client();

  const auto captured =
      on_a->post("/memories", {{"content", "the ferry to the island leaves at seven"}, {"tags", {"travel"}}});
  ASSERT_EQ(captured.status, 200) << captured.body;
  const std::string id = captured.json()["id"];
  ASSERT_TRUE(eventually([&] { return on_b->get("/memories/" + id).status == 200; }));
  EXPECT_EQ(on_b->get("/memories/" + id).json()["content"], "the ferry to the island leaves at seven");

  ASSERT_EQ(on_a->patch("/memories/" + id, {{"tags", {"travel", "ferry"}}}).status, 200);
  EXPECT_TRUE(eventually([&] {
    return on_b->get("/memories/" + id).json()["tags"] == nlohmann::json{"travel", "ferry"};
  }));

  ASSERT_EQ(on_a->del("/memories/" + id).status, 200);
  EXPECT_TRUE(eventually([&] { return on_b->get("/memories/" + id).status == 404; }));

  // Both found the same relay vault on their own, without asking the relay (no relay key is
  // configured), and pinned it.
  const auto pinned_a = read_json(a->vault() / "config.json")["sync"];
  const auto pinned_b = read_json(b->vault() / "config.json")["sync"];
  EXPECT_EQ(pinned_a["kdf_version"], "v2");
  EXPECT_EQ(pinned_a["vault_id"], pinned_b["vault_id"]);
  EXPECT_EQ(pinned_a["vault_id"].get<std::string>().size(), 64u);
  EXPECT_TRUE(relay.requests_to("stats").empty());
}

TEST_F(SyncEndToEnd, ADaemonKilledWhilePushingLosesNothingAfterItsRestart) {
  auto a = daemon(vault("a", sync_on()));
  auto on_a = a->client();
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) {
    auto captured = on_a->post("/memories", {{"content", "note number " + std::to_string(i) + " of the killed device"}});
    ASSERT_EQ(captured.status, 200);
    ids.push_back(captured.json()["id"]);
  }
  // The first push reaches the relay, which answers only after the daemon is gone.
  relay.set_fault("push", [] {
    auto fault = RelayFault::slow(3s);
    fault.times = 1;
    return fault;
  }());
  ASSERT_TRUE(eventually([&] { return !relay.requests_to("push").empty(); }, 30s));
  a->process().signal(SIGKILL);
  ASSERT_TRUE(a->process().wait(10s));

  // No blob left under a clock value that the device could hand out again after its restart.
  std::uint64_t largest_sent = 0;
  const nlohmann::json first_push = nlohmann::json::parse(relay.requests_to("push").front().body);
  for (const auto& blob : first_push["blobs"]) {
    largest_sent = std::max<std::uint64_t>(largest_sent, blob["vector_clock"]);
  }
  EXPECT_EQ(largest_sent, ids.size());
  EXPECT_GE(read_json(a->vault() / "device.json").value("vector_clock", 0u), largest_sent);

  ASSERT_TRUE(a->start());
  auto b = daemon(vault("b", sync_on()));
  auto on_b = b->client();
  for (const std::string& id : ids) {
    EXPECT_TRUE(eventually([&] { return on_b->get("/memories/" + id).status == 200; })) << id;
  }
}

TEST_F(SyncEndToEnd, AStartThatCannotSyncSaysWhyAndServesWithoutIt) {
  struct Case {
    std::string name;
    nlohmann::json sync;
    bool passphrase;
    std::string stderr_line;  // empty: none expected
    std::string ready;
  };
  nlohmann::json lone_key = sync_on();
  lone_key["enc_key_b64"] = kTeamEncKey;
  nlohmann::json keys_without_vault = lone_key;
  keys_without_vault["hmac_key_b64"] = kTeamHmacKey;
  const std::vector<Case> cases = {
      {"one team key", lone_key, true,
       "ERROR: only one of sync.enc_key_b64 / sync.hmac_key_b64 is set in config.json. Team-handoff keys come in "
       "pairs \u2014 fix config.json and restart.\n",
       "Sync: off (enable with `tovrel link` / `tovrel pair`, or the vault's config.json)"},
      {"team keys without a vault id", keys_without_vault, false,
       "ERROR: sync.enc_key_b64/hmac_key_b64 are set but sync.vault_id is missing. Team-handoff sync needs the pinned "
       "vault id \u2014 add \"sync\": {\"vault_id\": \"...\"} to config.json and restart.\n",
       "Sync: DISABLED (passphrase missing \u2014 set TOVREL_PASSPHRASE or run `tovrel link`)"},
      {"no passphrase and no team keys", sync_on(), false,
       "ERROR: Sync is enabled in config but no passphrase provided. Sync requires a passphrase for E2E encryption. "
       "Restart tovreld with --passphrase.\n",
       "Sync: DISABLED (passphrase missing \u2014 set TOVREL_PASSPHRASE or run `tovrel link`)"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = daemon(vault("v" + std::to_string(n++), c.sync), c.passphrase);
    EXPECT_NE(d->process().err().find(c.stderr_line), std::string::npos) << d->process().err();
    EXPECT_NE(d->process().out().find(c.ready), std::string::npos);
    EXPECT_EQ(d->client()->get("/health").status, 200);
  }
}

TEST_F(SyncEndToEnd, TeamKeysSyncTheirPinnedVaultWithoutAPassphrase) {
  nlohmann::json team = sync_on();
  team["enc_key_b64"] = kTeamEncKey;
  team["hmac_key_b64"] = kTeamHmacKey;
  team["vault_id"] = "team vault/7";
  auto owner = daemon(vault("owner", team), false);
  auto member = daemon(vault("member", team), false);
  EXPECT_NE(owner->process().out().find("Sync: enabled"), std::string::npos);
  EXPECT_NE(owner->process().out().find("Starting sync loop (team-handoff keys)"), std::string::npos);

  const auto captured = owner->client()->post("/memories", {{"content", "the team's release checklist lives here"}});
  ASSERT_EQ(captured.status, 200);
  const std::string id = captured.json()["id"];
  auto on_member = member->client();
  EXPECT_TRUE(eventually([&] { return on_member->get("/memories/" + id).status == 200; }));
  EXPECT_EQ(relay.blobs("team vault/7").size(), 1u) << "the vault id travels percent-encoded as one segment";
}

}  // namespace
