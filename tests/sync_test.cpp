// Sync end to end: two daemons on two vaults of one passphrase, kept in step through the
// stand-in relay; a daemon killed in the middle of a cycle; how start-up reports a sync section
// it cannot use; blobs that reach the relay late, pages a relay forges, and the status routes.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <regex>
#include <string>
#include <utility>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/stand_in_relay.hpp"
#include "support/sync_cycles.hpp"
#include "support/temp_env.hpp"
#include "support/vault_device.hpp"
#include "support/wait.hpp"
#include "support/store_test_support.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/tovrel.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::DaemonOptions;
using tovrel::test::eventually;
using tovrel::test::HttpClient;
using tovrel::test::memories_total;
using tovrel::test::RelayFault;
using tovrel::test::StandInRelay;
using tovrel::test::TestDaemon;

constexpr char kPassphrase[] = "one passphrase for both devices";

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

  std::unique_ptr<TestDaemon> daemon(const std::filesystem::path& vault_dir, bool passphrase = true,
                                     tovrel::test::EnvChanges env = {}) {
    DaemonOptions options;
    options.vault = vault_dir;
    options.env = std::move(env);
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
  lone_key["enc_key_b64"] = StandInRelay::kTeamEncKey;
  nlohmann::json keys_without_vault = lone_key;
  keys_without_vault["hmac_key_b64"] = StandInRelay::kTeamHmacKey;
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
    // Standard error is read apart from the ready line's output: give it a moment to arrive.
    EXPECT_TRUE(eventually([&] { return d->process().err().find(c.stderr_line) != std::string::npos; }, 10s))
        << d->process().err();
    EXPECT_NE(d->process().out().find(c.ready), std::string::npos);
    EXPECT_EQ(d->client()->get("/health").status, 200);
  }
}

TEST_F(SyncEndToEnd, TeamKeysSyncTheirPinnedVaultWithoutAPassphrase) {
  nlohmann::json team = sync_on();
  team["enc_key_b64"] = StandInRelay::kTeamEncKey;
  team["hmac_key_b64"] = StandInRelay::kTeamHmacKey;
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

TEST_F(SyncEndToEnd, ARelayCannotAimThePushAtTheDaemonsOwnApi) {
  auto a = daemon(vault("a", sync_on()));
  auto on_a = a->client();
  const auto captured = on_a->post("/memories", {{"content", "the relay must not get to judge this note"}});
  ASSERT_EQ(captured.status, 200) << captured.body;
  const std::string id = captured.json()["id"];
  relay.set_fault("push", RelayFault::redirect(307, a->base_url() + "/memories/" + id + "/mark-noise"));
  ASSERT_EQ(on_a->post("/sync/now", nlohmann::json::object()).status, 202);

  const std::string refused = "push failed: refused a redirect to another origin (" + a->base_url() + ")";
  EXPECT_TRUE(eventually([&] {
    const nlohmann::json state = read_json(a->vault() / "sync_state.json");
    return state.is_object() && state.value("last_push_error", "") == refused;
  })) << tovrel::testing::read_text(a->vault() / "sync_state.json");
  const nlohmann::json memory = on_a->get("/memories/" + id).json();
  EXPECT_EQ(memory["layer"], "episodic");
  EXPECT_EQ(memory["imagined"], false);
  EXPECT_EQ(memory["tags"], nlohmann::json::array());
}

// What one blob carries, and a context of numbers a client sends as 1e15 that the vault keeps
// written out (1000000000000000.0, 19 bytes with its comma): about `bytes` once stored.
constexpr std::size_t kBlobBytes = std::size_t{12} << 20;
nlohmann::json numbers_stored_in(std::size_t bytes) { return nlohmann::json(std::vector<double>(bytes / 19, 1e15)); }

TEST_F(SyncEndToEnd, WhatOneDeviceKeepsEveryDeviceReceives) {
  auto a = daemon(vault("a", sync_on()));
  auto b = daemon(vault("b", sync_on()));
  auto on_a = a->client();
  auto on_b = b->client();

  // Just under what a blob carries once stored: kept, pushed and received.
  const auto kept = on_a->post("/memories", {{"content", "the weather station's readings, one a minute"},
                                             {"context", numbers_stored_in(kBlobBytes - 16 * 1024)}});
  ASSERT_EQ(kept.status, 200) << kept.body.substr(0, 300);
  const std::string id = kept.json()["id"];
  const auto synced = [&] {
    ASSERT_EQ(on_a->post("/sync/now", nlohmann::json::object()).status, 202);
    ASSERT_TRUE(eventually([&] { return on_a->get("/sync/status").json()["pending_push_count"] == 0; }));
    ASSERT_EQ(on_b->post("/sync/now", nlohmann::json::object()).status, 202);
  };
  synced();
  ASSERT_TRUE(eventually([&] { return on_b->get("/memories/" + id).status == 200; }));

  // Within every limit as sent (about 4 MB), over what a blob carries as stored.
  const nlohmann::json over = numbers_stored_in(kBlobBytes + 1024);
  const std::string too_large = "memory too large to sync: as stored";
  const auto line = [](const nlohmann::json& memory) { return memory.dump() + "\n"; };
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    std::string body;
    long status;
    std::string code;     // of the error; empty for an import's 200
    std::string refusal;  // the start of the error's message, or of the import's one rejection
  };
  const std::vector<Case> cases = {
      {"a capture", "POST", "/memories", nlohmann::json{{"content", "every reading since 2019"}, {"context", over}}.dump(),
       413, "content_too_large", too_large},
      {"a capture whose context names a long project", "POST", "/memories",
       nlohmann::json{{"content", "a note from a long repository"}, {"context", {{"repo", std::string(513, 'r')}}}}.dump(),
       400, "bad_request", "project exceeds 512 chars (taken from the context)"},
      {"an edit that grows a memory", "PATCH", "/memories/" + id,
       nlohmann::json{{"content", "the weather station's readings, one a minute" + std::string(20'000, '!')}}.dump(),
       413, "content_too_large", too_large},
      {"an import", "POST", "/import",
       nlohmann::json{{"memories", {{{"id", "small-import-1"}, {"content", "the first small memory imported beside it"}},
                                    {{"content", "every reading since 2019, imported"}, {"context", over}}}}}
           .dump(),
       200, "", too_large},
      {"an import of JSON Lines", "POST", "/import",
       line({{"id", "small-import-2"}, {"content", "the second small memory imported beside it"}}) +
           line({{"content", "every reading since 2019, imported as a line"}, {"context", over}}),
       200, "", too_large},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = on_a->send(c.method, c.path, c.body);
    ASSERT_EQ(reply.status, c.status) << reply.body.substr(0, 300);
    const nlohmann::json body = reply.json();
    if (c.code.empty()) {
      EXPECT_EQ(body["imported"], 1);
      EXPECT_EQ(body["skipped"], 1);
      ASSERT_EQ(body["rejected"].size(), 1u) << reply.body;
      EXPECT_TRUE(body["rejected"][0].get<std::string>().starts_with(c.refusal)) << reply.body;
    } else {
      EXPECT_EQ(body["error"]["code"], c.code);
      EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with(c.refusal)) << reply.body;
    }
  }

  // Nothing refused was stored or sent; nothing kept was lost or changed.
  EXPECT_EQ(on_a->get("/health").json()["memories_total"], 3);
  EXPECT_EQ(on_a->get("/memories/" + id).json()["content"], "the weather station's readings, one a minute");
  synced();
  for (const std::string small : {"small-import-1", "small-import-2"}) {
    EXPECT_TRUE(eventually([&] { return on_b->get("/memories/" + small).status == 200; })) << small;
  }
  EXPECT_EQ(on_b->get("/health").json()["memories_total"], 3);
  const std::string vault_id = read_json(a->vault() / "config.json")["sync"]["vault_id"];
  EXPECT_EQ(relay.blobs(vault_id).size(), 3u);
}

TEST_F(SyncEndToEnd, LinksTakeAMemoryUpToWhatABlobCarriesAndNoFurther) {
  auto a = daemon(vault("a", sync_on()));
  auto b = daemon(vault("b", sync_on()));
  auto on_a = a->client();
  auto on_b = b->client();

  // A memory with room for three or four links under what a blob carries once stored: a context
  // of numbers the vault writes out (sent as 1e+15, kept as 1000000000000000.0), the rest a text.
  // Alone of its source, so that no device links it to another memory by itself.
  tovrel::Tovrel near = tovrel::Tovrel::make("the weather station's readings, one a minute",
                                             tovrel::SourceKind::Research, nlohmann::json::object());
  near.privacy_level = tovrel::PrivacyLevel::StrictLocal;
  near.context["n"] = nlohmann::json(std::vector<double>((kBlobBytes - 64 * 1024) / 19, 1e15));
  tovrel::test::pad_to_the_bound(near, 3 * 75 + 40);
  const auto kept =
      on_a->post("/memories", {{"content", near.content}, {"source", "research"}, {"context", near.context}});
  ASSERT_EQ(kept.status, 200) << kept.body.substr(0, 300);
  const std::string id = kept.json()["id"];

  std::vector<std::string> targets;
  for (int i = 0; i < 12; ++i) {
    targets.push_back(on_a->post("/memories", {{"content", "reading " + std::to_string(i) + " worth a link"}})
                          .json()["id"]
                          .get<std::string>());
  }
  const auto links_of = [&](HttpClient& on) { return on.get("/memories/" + id + "/links").json()["outgoing"]; };
  std::size_t taken = 0;
  tovrel::test::HttpReply refused;
  for (const std::string& target : targets) {
    const auto before = links_of(*on_a);
    const std::string modified = on_a->get("/memories/" + id).json()["modified_at"];
    const auto reply = on_a->post("/memories/link", {{"source_id", id}, {"target_id", target}, {"weight", 0.75}});
    if (reply.status == 200) {
      ++taken;
      continue;
    }
    refused = reply;
    // Nothing of the refused link was written.
    EXPECT_EQ(links_of(*on_a), before);
    EXPECT_EQ(on_a->get("/memories/" + id).json()["modified_at"], modified);
    break;
  }
  ASSERT_GE(taken, 3u);
  ASSERT_EQ(refused.status, 413) << refused.body;
  EXPECT_EQ(refused.json()["error"]["code"], "content_too_large");
  EXPECT_TRUE(refused.json()["error"]["message"].get<std::string>().starts_with("memory too large to sync: as stored"))
      << refused.body;

  // Every link taken travels: the other device receives the memory with all of them.
  ASSERT_EQ(on_a->post("/sync/now", nlohmann::json::object()).status, 202);
  ASSERT_TRUE(eventually([&] { return on_a->get("/sync/status").json()["pending_push_count"] == 0; }));
  ASSERT_EQ(on_b->post("/sync/now", nlohmann::json::object()).status, 202);
  ASSERT_TRUE(eventually([&] { return links_of(*on_b).size() == taken; })) << links_of(*on_b).dump();
  EXPECT_EQ(links_of(*on_b), links_of(*on_a));
  EXPECT_EQ(a->process().out().find("failed to encrypt memory"), std::string::npos);
}

// ---- pushes of memories of document size -----------------------------------------------------

// About `bytes` of text that no other memory shares: words of random letters.
std::string document_text(std::mt19937& rng, std::size_t bytes) {
  std::string text;
  text.reserve(bytes + 16);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::uniform_int_distribution<int> length(2, 11);
  while (text.size() < bytes) {
    for (int n = length(rng); n > 0; --n) text.push_back(static_cast<char>(letter(rng)));
    text.push_back(' ');
  }
  text.resize(bytes);
  return text;
}

// The memories of a vault on the relay, by id.
std::set<std::string> memories_on(const StandInRelay& relay, const std::string& vault_id) {
  std::set<std::string> ids;
  for (const auto& blob : relay.blobs(vault_id)) ids.insert(blob["memory_id"].get<std::string>());
  return ids;
}

// Sixty memories of 1 MB (transcripts, long notes) captured within a minute, pushed to relays
// that refuse a request body longer than they take, as most relays do: no request is longer
// than what another device reads of a pull page, a relay that takes less is sent less once it
// has refused a request, and every memory reaches the relay without a restart.
TEST_F(SyncEndToEnd, MemoriesOfDocumentSizeGoInRequestsTheRelayTakesAndAllArrive) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  constexpr std::size_t kLargestRequest = 64 * kMiB;  // what a device reads of a pull page
  struct Case {
    std::string name;
    std::size_t relay_takes;
    std::size_t refusals;  // at most
  };
  const std::vector<Case> cases = {
      {"a relay that takes what a device reads of a page", kLargestRequest, 0},
      // Refused at about 64 MiB and then 32 MiB; half of that stays below what it takes.
      {"a relay that takes 20 MiB", 20 * kMiB, 2},
  };
  std::mt19937 rng(60);
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInRelay::Options options;
    options.max_request_body = c.relay_takes;
    StandInRelay limited(options);
    auto d = daemon(vault("big" + std::to_string(n++),
                          {{"enabled", true}, {"server_url", limited.url()}, {"interval_secs", 5}}));
    auto on = d->client();
    std::set<std::string> ids;
    for (int i = 0; i < 60; ++i) {
      const auto captured = on->post("/memories", {{"content", document_text(rng, 1'000'000)}});
      ASSERT_EQ(captured.status, 200) << captured.body.substr(0, 300);
      ids.insert(captured.json()["id"].get<std::string>());
    }
    ASSERT_TRUE(eventually([&] { return on->get("/sync/status").json()["pending_push_count"] == 0; }, 300s))
        << d->process().out().substr(0, 4000);

    const std::string vault_id = read_json(d->vault() / "config.json")["sync"]["vault_id"];
    EXPECT_EQ(memories_on(limited, vault_id), ids);
    std::size_t refused = 0;
    for (const auto& request : limited.requests_to("push")) {
      EXPECT_LE(request.body_length, kLargestRequest);
      if (request.status == 413) ++refused;
    }
    EXPECT_LE(refused, c.refusals);
  }
}

// A memory of a few MB (a transcript) and notes captured after it, pushed over a slow link: the
// request that carries them takes longer than half a minute, and goes through since it keeps
// moving.
TEST_F(SyncEndToEnd, ALargeMemoryAndTheNotesAfterItArriveOverASlowLink) {
  // 80 KB/s, a weak mobile link: the request of about 3.3 MB takes some 42 s.
  relay.set_rate("push", tovrel::test::RelayRate{std::nullopt, 80'000});
  auto d = daemon(vault("slow", relay.team_sync_config()), false);
  auto on = d->client();
  std::mt19937 rng(80);
  std::set<std::string> ids;
  const auto capture = [&](const nlohmann::json& memory) {
    const auto captured = on->post("/memories", memory);
    EXPECT_EQ(captured.status, 200) << captured.body.substr(0, 300);
    const std::string id = captured.status == 200 ? captured.json()["id"].get<std::string>() : "";
    ids.insert(id);
    return id;
  };
  // About 2.5 MB as stored: a transcript and the readings it discusses.
  const std::string transcript =
      capture({{"content", document_text(rng, 900'000)}, {"context", numbers_stored_in(1'600'000)}});
  for (int i = 0; i < 5; ++i) capture({{"content", "note " + std::to_string(i) + " taken after the transcript"}});
  ASSERT_FALSE(ids.contains(""));

  ASSERT_TRUE(eventually([&] { return memories_on(relay, StandInRelay::kTeamVault) == ids; }, std::chrono::minutes(3)))
      << d->process().out().substr(0, 4000);
  // And the daemon knows: a request cut short here may still reach the relay whole.
  EXPECT_TRUE(eventually([&] { return on->get("/sync/status").json()["pending_push_count"] == 0; }));
  std::size_t sent = 0;
  for (const auto& request : relay.requests_to("push")) sent += request.body.find(transcript) != std::string::npos;
  EXPECT_EQ(sent, 1u) << "one request took it, however long it took";
  EXPECT_EQ(d->process().out().find("sync push error"), std::string::npos) << d->process().out().substr(0, 4000);
}

// A memory whose push cannot finish (here the relay stalls every request that carries it, as a
// link that drops large uploads does) stays here and is told as the push's error, while the
// memories captured after it go; once it can go, it goes.
TEST_F(SyncEndToEnd, AMemoryWhosePushCannotFinishHoldsNoOtherBack) {
  const std::string stuck = "the-transcript-that-cannot-go";
  RelayFault stall = RelayFault::slow(std::chrono::minutes(10));
  stall.only_if = [stuck](const tovrel::test::RelayRequest& request) {
    return request.body.find("\"" + stuck + "\"") != std::string::npos;
  };
  relay.set_fault("push", stall);
  auto d = daemon(vault("stalled", relay.team_sync_config()), false);
  auto on = d->client();
  std::mt19937 rng(70);
  const auto imported = on->post("/import", {{"memories", {{{"id", stuck}, {"content", document_text(rng, 300'000)}}}}});
  ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 300);
  const auto its_pushes = [&] {
    std::size_t n = 0;
    for (const auto& request : relay.requests_to("push")) n += request.body.find(stuck) != std::string::npos;
    return n;
  };
  // Captured once its push is under way: they come after it in line.
  ASSERT_TRUE(eventually([&] { return its_pushes() > 0; }));
  std::set<std::string> notes;
  for (int i = 0; i < 5; ++i) {
    const auto captured = on->post("/memories", {{"content", "note " + std::to_string(i) + " of the afternoon"}});
    ASSERT_EQ(captured.status, 200) << captured.body;
    notes.insert(captured.json()["id"].get<std::string>());
  }

  ASSERT_TRUE(
      eventually([&] { return memories_on(relay, StandInRelay::kTeamVault) == notes; }, std::chrono::minutes(3)))
      << d->process().out().substr(0, 4000);
  // Told as a failed push, naming the memory, for as long as it stays.
  ASSERT_TRUE(eventually([&] { return on->get("/teams/status").json()["last_push_error"].is_string(); }));
  const std::string error = on->get("/teams/status").json()["last_push_error"];
  EXPECT_NE(error.find(stuck), std::string::npos) << error;
  EXPECT_EQ(read_json(d->vault() / "sync_state.json")["last_push_error"], error);
  // Stamped once the relay's answer is in.
  EXPECT_TRUE(eventually([&] { return on->get("/sync/status").json()["pending_push_count"] == 1; }));
  EXPECT_NE(d->process().out().find("WARN tovreld::sync: sync push error: push failed: "), std::string::npos);

  // Tried again after the others; the link recovers while it is under way.
  ASSERT_TRUE(eventually([&] { return its_pushes() > 1; }, std::chrono::minutes(2)));
  relay.clear_faults();
  relay.release_slow_replies();
  EXPECT_TRUE(eventually(
      [&] {
        return memories_on(relay, StandInRelay::kTeamVault).contains(stuck) &&
               on->get("/teams/status").json()["last_push_error"].is_null() &&
               on->get("/sync/status").json()["pending_push_count"] == 0;
      },
      std::chrono::minutes(2)));
}

// No blob leaves before the device clock that it carries is in device.json: after a crash the
// device would seal other changes under clock values another device has already seen. While
// device.json cannot be written (a full disk), nothing is pushed and the push is told as failed;
// once it can, the push goes.
TEST_F(SyncEndToEnd, NothingIsPushedWhileTheDeviceClockCannotBeSaved) {
  const auto full = vaults / "disk-full";  // while it exists, device.json finds no room
  auto d = daemon(vault("full", relay.team_sync_config()), false,
                  {{"LD_PRELOAD", FULL_DISK_PRELOAD},
                   {"TOVREL_FULL_DISK_WHILE", full.string()},
                   {"TOVREL_FULL_DISK_NAME", "device.json"},
                   {"TOVREL_LOG", tovrel::test::kSyncDebugLog}});
  auto on = d->client();
  // The first cycle's end: the clock it saved.
  ASSERT_TRUE(tovrel::test::first_cycle_ended(*d));
  const nlohmann::json device = read_json(d->vault() / "device.json");
  tovrel::testing::write_text(full, "");

  const auto captured = on->post("/memories", {{"content", "written while the disk is full"}});
  ASSERT_EQ(captured.status, 200) << captured.body;
  const std::string id = captured.json()["id"];
  ASSERT_EQ(on->post("/sync/now", nlohmann::json::object()).status, 202);
  const auto push_error = [&] { return on->get("/teams/status").json()["last_push_error"]; };
  ASSERT_TRUE(eventually([&] { return push_error().is_string(); })) << d->process().out().substr(0, 4000);
  const std::string error = push_error();
  EXPECT_TRUE(error.starts_with("push failed: the device clock could not be saved to device.json (")) << error;
  EXPECT_TRUE(relay.requests_to("push").empty()) << "no blob left";
  EXPECT_EQ(on->get("/sync/status").json()["pending_push_count"], 1);
  EXPECT_EQ(read_json(d->vault() / "device.json"), device);
  EXPECT_NE(d->process().out().find("Failed to atomically persist vector clock"), std::string::npos);

  std::filesystem::remove(full);
  ASSERT_EQ(on->post("/sync/now", nlohmann::json::object()).status, 202);
  ASSERT_TRUE(
      eventually([&] { return memories_on(relay, StandInRelay::kTeamVault).contains(id) && push_error().is_null(); }));
  const auto blobs = relay.blobs(StandInRelay::kTeamVault);
  ASSERT_EQ(blobs.size(), 1u);
  EXPECT_GE(read_json(d->vault() / "device.json")["vector_clock"].get<std::uint64_t>(),
            blobs[0]["vector_clock"].get<std::uint64_t>());
}

// ---- the sync and team routes --------------------------------------------------------------

class SyncRoutes : public SyncEndToEnd {
 protected:
  nlohmann::json team_sync() const {
    nlohmann::json team = sync_on();
    team["enc_key_b64"] = StandInRelay::kTeamEncKey;
    team["hmac_key_b64"] = StandInRelay::kTeamHmacKey;
    team["vault_id"] = "team vault/7";
    team["name"] = "Release crew";
    return team;
  }
  static std::string device_id_of(const TestDaemon& d) {
    return read_json(d.vault() / "device.json")["device_id"].get<std::string>();
  }
};

TEST_F(SyncRoutes, WithoutSyncTheRoutesRefuseAndTheStatusShowsTheDefaults) {
  auto d = daemon(vault("off", {{"enabled", false}, {"server_url", relay.url()}}), false);
  auto on = d->client();
  const std::string disabled = R"({"error":{"code":"sync_disabled","message":"Sync is not enabled in config.json"}})";
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/sync/now"}, {"GET", "/teams/status"}}) {
    const auto reply = on->send(method, path);
    EXPECT_EQ(reply.status, 409) << path;
    EXPECT_EQ(reply.body, disabled) << path;
  }
  const std::string id = device_id_of(*d);
  EXPECT_EQ(on->get("/sync/status").body,
            R"({"configured":false,"server_url":")" + relay.url() +
                R"(","running":false,"last_pull":null,"last_push":null,"local_clock":0,"pending_deletions":0,)"
                R"("device_id":")" + id + R"(","device_name":"unknown","remote_device_count":0,)"
                R"("remote_reachable":false,"remote_version":null,"interval_secs":60,"pending_push_count":0,)"
                R"("last_pull_error":null,"pull_under_way":null,"awaiting_first_pull_since":null})");

  // No sync task: no keys to hand off, even to the right credential.
  const std::string credential = tovrel::testing::read_text(d->vault() / ".handoff-token");
  const std::string no_keys =
      R"({"error":{"code":"internal_error","message":"sync is not enabled on this server — no keys to hand off"}})";
  for (const std::string& path : {std::string("/sync/key-handoff/start"), std::string("/sync/key-handoff/0123")}) {
    const auto reply = on->send("POST", path, "", {"Authorization: Bearer " + credential});
    EXPECT_EQ(reply.status, 409) << path;
    EXPECT_EQ(nlohmann::json::parse(reply.body), nlohmann::json::parse(no_keys)) << path;
  }
  EXPECT_TRUE(relay.requests().empty()) << "nothing asks the relay while sync is off";
}

TEST_F(SyncRoutes, StatusAndTeamsFollowTheLastPushWhetherItSucceededOrFailed) {
  auto d = daemon(vault("team", team_sync()), false);
  auto on = d->client();
  const std::string self = device_id_of(*d);
  relay.set_devices("team vault/7", nlohmann::json::array({{{"label", "laptop"}, {"device_id", "other"}},
                                                           {{"device_id", self}, {"is_self", "yes"}},
                                                           "bare entry"}));
  ASSERT_EQ(on->post("/memories", {{"content", "the first note of the shared vault"}}).status, 200);
  ASSERT_EQ(on->post("/sync/now", nlohmann::json::object()).status, 202);
  ASSERT_TRUE(eventually([&] { return read_json(d->vault() / "sync_state.json").contains("last_push"); }));

  // The periodic pull (every 5 s here) rewrites the state at any moment: compare a status and a
  // team reply read while the state file stayed the same.
  nlohmann::json state;
  nlohmann::json status;
  tovrel::test::HttpReply teams;
  for (int attempt = 0; attempt < 20; ++attempt) {
    state = read_json(d->vault() / "sync_state.json");
    status = on->get("/sync/status").json();
    teams = on->get("/teams/status");
    if (read_json(d->vault() / "sync_state.json") == state) break;
  }
  EXPECT_EQ(status["configured"], true);
  EXPECT_EQ(status["running"], true);
  EXPECT_EQ(status["last_push"], state["last_push"]);
  EXPECT_EQ(status["last_pull"], state["updated_at"]);
  EXPECT_EQ(status["local_clock"], state["vector_clock"]);
  EXPECT_EQ(status["pending_push_count"], 0);
  EXPECT_EQ(status["remote_reachable"], true);
  EXPECT_EQ(status["remote_version"], "0.0.0-stand-in");
  EXPECT_EQ(status["interval_secs"], 5);

  ASSERT_EQ(teams.status, 200);
  nlohmann::ordered_json expected;
  expected["vault_id"] = "team vault/7";
  expected["name"] = "Release crew";
  expected["server_url"] = relay.url();
  expected["remote_reachable"] = true;
  expected["devices"] = nlohmann::ordered_json::array(
      {{{"device_id", "other"}, {"is_self", false}, {"label", "laptop"}}, {{"device_id", self}, {"is_self", true}, {"label", "unknown"}}, "bare entry"});
  expected["last_push"] = state["last_push"];
  expected["last_pull"] = state["updated_at"];
  expected["last_push_error"] = nullptr;
  expected["last_pull_error"] = nullptr;
  expected["pull_under_way"] = nullptr;
  EXPECT_EQ(teams.body, expected.dump());
  EXPECT_TRUE(status["last_pull_error"].is_null());
  const auto& asked = relay.requests_to("devices");
  ASSERT_FALSE(asked.empty());
  EXPECT_EQ(asked.back().path, "/v1/vaults/team%20vault%2F7/devices") << "the vault id is one encoded segment";

  // A push the relay refuses shows as the last push error, and the next good push clears it.
  relay.set_fault("push", RelayFault::status(503, R"({"error":"maintenance"})"));
  ASSERT_EQ(on->post("/memories", {{"content", "a second note while the relay is down"}}).status, 200);
  ASSERT_EQ(on->post("/sync/now", nlohmann::json::object()).status, 202);
  ASSERT_TRUE(eventually([&] { return on->get("/teams/status").json()["last_push_error"].is_string(); }));
  EXPECT_NE(on->get("/teams/status").json()["last_push_error"].get<std::string>().find("503"), std::string::npos);
  EXPECT_EQ(on->get("/sync/status").json()["pending_push_count"], 1);

  // The error is cleared as soon as the relay accepts, the memory stamped synced just after:
  // wait for both.
  relay.clear_faults();
  ASSERT_EQ(on->post("/sync/now", nlohmann::json::object()).status, 202);
  EXPECT_TRUE(eventually([&] {
    return on->get("/teams/status").json()["last_push_error"].is_null() &&
           on->get("/sync/status").json()["pending_push_count"] == 0;
  }));
}

TEST_F(SyncRoutes, BehindARelayThatTricklesTheStatusRoutesStillAnswerWithinSeconds) {
  auto d = daemon(vault("team", team_sync()), false);
  // Every reply of the relay, the sync task's included, comes a byte every half second.
  relay.set_fault("*", RelayFault::trickled(500ms));
  ASSERT_TRUE(eventually([&] { return !relay.requests().empty(); }, 20s)) << "the sync task asks the relay";

  // Several at once, as a web page and a status line ask: none waits for another's probe.
  const std::vector<std::string> paths = {"/sync/status", "/teams/status", "/sync/status",
                                          "/teams/status", "/sync/status", "/teams/status"};
  std::vector<tovrel::test::HttpReply> replies(paths.size());
  std::vector<std::chrono::steady_clock::duration> took(paths.size());
  std::vector<std::thread> askers;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    askers.emplace_back([&, i] {
      const auto start = std::chrono::steady_clock::now();
      replies[i] = d->client()->get(paths[i]);
      took[i] = std::chrono::steady_clock::now() - start;
    });
  }
  for (auto& asker : askers) asker.join();
  for (std::size_t i = 0; i < paths.size(); ++i) {
    EXPECT_EQ(replies[i].status, 200) << paths[i];
    EXPECT_EQ(replies[i].json()["remote_reachable"], false) << paths[i];
    EXPECT_LT(took[i], 10s) << paths[i];
  }
  // The sync task may still be inside its exchange with the relay: end the daemon without waiting for it.
  d->process().signal(SIGKILL);
  ASSERT_TRUE(d->process().wait(10s));
}

TEST_F(SyncRoutes, ARelayWhoseReplyNeverCompletesCountsAsUnreachable) {
  // Sync is on in config.json, but without keys no sync task runs: every relay request below is
  // a status route's.
  nlohmann::json sync = sync_on();
  sync["vault_id"] = "team vault/7";
  auto d = daemon(vault("team", sync), false);
  auto on = d->client();
  struct Case {
    std::string path;
    std::string route;  // the relay request behind it
  };
  for (const Case& c : {Case{"/sync/status", "health"}, Case{"/teams/status", "devices"}}) {
    SCOPED_TRACE(c.path);
    // The head and half the body, then nothing: the relay started an answer it never ends.
    relay.set_fault(c.route, RelayFault::stalled());
    const auto stalled = on->get(c.path);
    ASSERT_EQ(stalled.status, 200);
    EXPECT_EQ(stalled.json()["remote_reachable"], false);
    relay.clear_faults();
    // Once a probe's result is no longer shared, the relay's whole answer counts again.
    EXPECT_TRUE(eventually([&] { return on->get(c.path).json()["remote_reachable"] == true; }));
  }
}

TEST_F(SyncRoutes, ConcurrentStatusRequestsShareOneRelayProbeAndAnswerWithinBounds) {
  // Sync is on in config.json, but without keys no sync task runs: every relay request below is
  // a status route's.
  nlohmann::json sync = sync_on();
  sync["vault_id"] = "team vault/7";
  auto d = daemon(vault("team", sync), false);
  const std::string self = device_id_of(*d);

  // A device list of about 1 MiB, this device last; a health body of 1 MiB. Both answer after a
  // second, so that every request below arrives while the first probe runs.
  nlohmann::json devices = nlohmann::json::array();
  for (int i = 0; i < 13'000; ++i) {
    devices.push_back({{"device_id", "device-" + std::to_string(i)}, {"label", "a laptop of the team " + std::to_string(i)}});
  }
  devices.push_back({{"device_id", self}, {"label", std::string(50'000, 'L')}});
  const std::size_t list_bytes = nlohmann::json{{"devices", devices}}.dump().size();
  ASSERT_LT(list_bytes, std::size_t{1} << 20) << "as much as the relay may send";
  relay.set_devices("team vault/7", devices);
  RelayFault slow_devices = RelayFault::slow(1s);
  relay.set_fault("devices", slow_devices);
  RelayFault big_health = RelayFault::raw_body(
      R"({"version":"9.9.9","vaults":3,"padding":")" + std::string(std::size_t{1} << 20, 'p') + R"("})");
  big_health.delay = 1s;
  relay.set_fault("health", big_health);

  constexpr int kEach = 16;
  std::vector<std::string> paths;
  for (int i = 0; i < kEach; ++i) {
    paths.push_back("/sync/status");
    paths.push_back("/teams/status");
  }
  std::vector<tovrel::test::HttpReply> replies(paths.size());
  std::vector<std::thread> askers;
  for (std::size_t i = 0; i < paths.size(); ++i) {
    askers.emplace_back([&, i] { replies[i] = d->client()->get(paths[i]); });
  }
  for (auto& asker : askers) asker.join();

  EXPECT_EQ(relay.requests_to("health").size(), 1u) << "one probe for all the status requests";
  EXPECT_EQ(relay.requests_to("devices").size(), 1u) << "one probe for all the team requests";
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    ASSERT_EQ(replies[i].status, 200);
    const nlohmann::json reply = replies[i].json();
    EXPECT_EQ(reply["remote_reachable"], true);
    if (paths[i] == "/sync/status") {
      // A health reply that long is not read: the relay answered, and said nothing usable.
      EXPECT_EQ(reply["remote_version"], nullptr);
      EXPECT_EQ(reply["remote_device_count"], 0);
      continue;
    }
    EXPECT_LE(replies[i].body.size(), std::size_t{80} << 10);
    ASSERT_EQ(reply["devices"].size(), 256u) << "the first entries, as many as the reply shows";
    EXPECT_EQ(reply["devices"][0], (nlohmann::json{{"device_id", "device-0"}, {"is_self", false},
                                                   {"label", "a laptop of the team 0"}}));
  }
}

TEST_F(SyncRoutes, AHandOffTokenGivesTheKeysOnceToTheRightCaller) {
  auto d = daemon(vault("team", team_sync()), false, {{"TOVREL_LOG", "trace"}});
  auto on = d->client();
  const std::string credential = tovrel::testing::read_text(d->vault() / ".handoff-token");
  EXPECT_EQ(std::filesystem::status(d->vault() / ".handoff-token").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  auto mint = [&](const std::vector<std::string>& headers) {
    return on->send("POST", "/sync/key-handoff/start", "", headers);
  };
  auto unauthorized = [](const std::string& message) {
    return nlohmann::json{{"error", {{"code", "unauthorized"}, {"message", message}}}};
  };

  struct Refused {
    std::vector<std::string> headers;
    std::string message;
  };
  const std::vector<Refused> refused = {
      {{}, "missing Authorization header"},
      {{"Authorization: Basic " + credential}, "expected Bearer token"},
      {{"Authorization: Bearer" + credential}, "expected Bearer token"},
      {{"Authorization: Bearer " + credential + "x"}, "invalid API key"},
      {{"Authorization: Bearer Ã©" + credential}, "missing Authorization header"},
  };
  for (const Refused& r : refused) {
    const auto reply = mint(r.headers);
    EXPECT_EQ(reply.status, 401) << r.message;
    EXPECT_EQ(reply.json(), unauthorized(r.message));
  }

  const auto minted = mint({"Authorization: Bearer " + credential});
  ASSERT_EQ(minted.status, 200) << minted.body;
  const std::string token = minted.json()["token"];
  EXPECT_EQ(minted.body, R"({"expires_in":900,"token":")" + token + R"("})");
  EXPECT_EQ(token.size(), 32u);
  EXPECT_EQ(token.find_first_not_of("0123456789abcdef"), std::string::npos);
  const std::string second = mint({"Authorization: Bearer " + credential}).json()["token"];
  EXPECT_NE(second, token);

  // A page of another origin cannot redeem, and the refusal does not use the token up.
  EXPECT_EQ(on->send("POST", "/sync/key-handoff/" + token, "", {"Origin: https://evil.example"}).status, 403);
  std::string upper = token;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (upper != token) {
    EXPECT_EQ(on->send("POST", "/sync/key-handoff/" + upper).status, 401);
  }

  const auto redeemed = on->send("POST", "/sync/key-handoff/" + token);
  ASSERT_EQ(redeemed.status, 200);
  EXPECT_EQ(redeemed.body, std::string(R"({"enc_key_b64":")") + StandInRelay::kTeamEncKey + R"(","hmac_key_b64":")" +
                               StandInRelay::kTeamHmacKey + R"(","vault_id":"team vault/7"})");
  const nlohmann::json used = unauthorized("unknown, expired, or already-used handoff token");
  for (const std::string& t : {token, std::string("00000000000000000000000000000000")}) {
    const auto again = on->send("POST", "/sync/key-handoff/" + t);
    EXPECT_EQ(again.status, 401);
    EXPECT_EQ(again.json(), used);
  }
  EXPECT_EQ(on->send("POST", "/sync/key-handoff/" + second).status, 200);

  d->stop();
  const std::string logs = d->process().out() + d->process().err();
  EXPECT_NE(logs.find("handoff token minted"), std::string::npos);
  EXPECT_NE(logs.find("handoff token redeem refused (unknown, expired, or already used)"), std::string::npos);
  EXPECT_NE(logs.find("/sync/key-handoff/[redacted]"), std::string::npos);
  for (const std::string& secret :
       {token, second, credential, std::string(StandInRelay::kTeamEncKey), std::string(StandInRelay::kTeamHmacKey)}) {
    EXPECT_EQ(logs.find(secret), std::string::npos) << "a secret reached the log";
  }
}

// ---- pulls: blobs that reach the relay late, blobs served again, forged pages -----------------

class SyncPulls : public SyncRoutes {
 protected:
  // Another member of the team vault, whose blobs the test puts on the relay itself.
  tovrel::test::VaultDevice member{kTeamVault, StandInRelay::kTeamEncKey, StandInRelay::kTeamHmacKey, "device-c"};
  static constexpr char kTeamVault[] = "team vault/7";

  // The look back, every 5 minutes by default, runs with every cycle here.
  static constexpr char kLookBackOften[] = "0";

  std::unique_ptr<TestDaemon> team_daemon() {
    return daemon(vault("team", team_sync()), false,
                  {{"TOVREL_LOG", tovrel::test::kSyncDebugLog}, {"TOVRELD_SYNC_LOOK_BACK_SECS", kLookBackOften}});
  }
  std::size_t pulls() const { return relay.requests_to("pull").size(); }
  // Runs the sync task until it has asked for `n` more pages, a finished cycle each but the
  // last; POST /sync/now spares the interval.
  void cycles(TestDaemon& d, std::size_t n) {
    const std::size_t target = pulls() + n;
    auto on = d.client();
    ASSERT_TRUE(eventually([&] {
      on->post("/sync/now", nlohmann::json::object());
      return pulls() >= target;
    }));
  }
  // The sync task's log lines that hold `needle`, but for the lines that mark its cycles.
  static std::vector<std::string> sync_lines(TestDaemon& d, std::string_view needle) {
    std::vector<std::string> found;
    const std::string out = d.process().out();
    std::size_t start = 0;
    while (start < out.size()) {
      const std::size_t end = std::min(out.find('\n', start), out.size());
      const std::string_view line(out.data() + start, end - start);
      const bool cycle_mark = line.find("tovreld::sync: sync: cycle ") != std::string_view::npos;
      if (line.find("tovreld::sync") != std::string_view::npos && !cycle_mark &&
          line.find(needle) != std::string_view::npos) {
        found.emplace_back(line);
      }
      start = end + 1;
    }
    return found;
  }
  static std::string dated(tovrel::UtcTime at) { return tovrel::format_store_time(at); }

  // A daemon of the team vault `vault_id` that runs a cycle only when asked (its interval is an
  // hour), with the sync task's lines at debug; it looks back with every cycle when `look_back`.
  std::unique_ptr<TestDaemon> asked_daemon(const std::string& name, const std::string& vault_id,
                                           bool look_back = false) {
    nlohmann::json sync = team_sync();
    sync["vault_id"] = vault_id;
    sync["interval_secs"] = 3600;
    tovrel::test::EnvChanges env = {{"TOVREL_LOG", tovrel::test::kSyncDebugLog}};
    if (look_back) env["TOVRELD_SYNC_LOOK_BACK_SECS"] = kLookBackOften;
    return daemon(vault(name, sync), false, std::move(env));
  }
  // Waits for the cycle that follows the start delay.
  static void first_cycle(const TestDaemon& d) { ASSERT_TRUE(tovrel::test::first_cycle_ended(d)); }
  // One more cycle of the daemon, begun after the call, to its end.
  static void one_cycle(const TestDaemon& d) { ASSERT_TRUE(tovrel::test::one_more_cycle(d)); }
  // The pulls asked for since the `from`th, and the blobs they were served.
  std::pair<std::size_t, std::size_t> pulls_since(std::size_t from) const {
    const auto asked = relay.requests_to("pull");
    std::size_t blobs = 0;
    for (std::size_t i = from; i < asked.size(); ++i) blobs += asked[i].blobs;
    return {asked.size() - from, blobs};
  }
};

TEST_F(SyncPulls, AMemoryStoredAfterALaterDatedOneWasPulledArrivesWithoutARestart) {
  auto d = team_daemon();
  auto on = d->client();
  struct Case {
    std::string name;
    std::chrono::seconds before;  // sealed this long before the newest memory pulled
  };
  const std::vector<Case> cases = {{"a minute", std::chrono::minutes(1)}, {"nine minutes", std::chrono::minutes(9)}};
  std::uint64_t clock = 0;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string newest = "tvl_newest_" + std::to_string(n);
    const tovrel::UtcTime newest_at = tovrel::clock_now();
    relay.put_blob(kTeamVault, member.memory(newest, "the newest memory of the other device: " + c.name, ++clock,
                                             dated(newest_at)));
    ASSERT_TRUE(eventually([&] {
      on->post("/sync/now", nlohmann::json::object());
      return on->get("/memories/" + newest).status == 200;
    }));

    // Sealed before the newest one, it reaches the relay only now: a slow upload, or a device
    // whose clock runs behind.
    const std::string late = "tvl_late_" + std::to_string(n++);
    const std::string late_at = dated(newest_at - c.before);
    relay.put_blob(kTeamVault, member.memory(late, "sealed earlier, stored later: " + c.name, ++clock, late_at));
    // Two more pages at most: the pulls after them are refused.
    RelayFault refused = RelayFault::status(503, R"({"error":"no more pages for this test"})");
    refused.after = 2;
    relay.set_fault("pull", refused);
    EXPECT_TRUE(eventually(
        [&] {
          on->post("/sync/now", nlohmann::json::object());
          return on->get("/memories/" + late).status == 200;
        },
        std::chrono::seconds(30)))
        << "within a cycle or two";
    relay.clear_faults();

    // The look backs after serve it again: known, it is not applied again.
    const std::size_t pulls_after = pulls();
    cycles(*d, 3);
    const auto asked = relay.requests_to("pull");
    EXPECT_TRUE(std::any_of(asked.begin() + std::ptrdiff_t(pulls_after), asked.end(),
                            [&](const auto& r) { return r.query.contains("since") && r.query.at("since") < late_at; }))
        << "served again";
    const auto told = sync_lines(*d, late);
    ASSERT_EQ(told.size(), 1u);
    EXPECT_NE(told[0].find("sync: imported memory " + late + " from remote"), std::string::npos) << told[0];
  }
}

TEST_F(SyncPulls, APageThatCannotBeUsedServedEveryCycleWritesABoundedLineAndHidesNoMemory) {
  // 500 blobs dated now, more announced: what a relay can serve in place of every page.
  const auto page_of = [&](const std::function<nlohmann::json(std::size_t i, const std::string& now)>& blob) {
    const std::string now = dated(tovrel::clock_now());
    nlohmann::json blobs = nlohmann::json::array();
    for (std::size_t i = 0; i < 500; ++i) blobs.push_back(blob(i, now));
    return nlohmann::json{{"blobs", blobs}, {"has_more", true}}.dump();
  };
  struct Case {
    std::string name;
    std::function<std::string()> page;
    std::string told;  // what the line says of the page
  };
  const std::vector<Case> cases = {
      {"authenticators forged by a relay without the keys",
       [&] {
         return page_of([](std::size_t i, const std::string& now) {
           return nlohmann::json{{"vault_id", kTeamVault},        {"memory_id", "tvl_forged_" + std::to_string(i)},
                                 {"device_id", "device-z"},        {"vector_clock", i + 1},
                                 {"ciphertext", "AAAA"},           {"hmac", std::string(43, 'A') + "="},
                                 {"created_at", now},              {"deleted", false}};
         });
       },
       "sync: 500 blobs of one pulled page not applied (500 failed to decrypt); the first: failed to decrypt blob "
       "tvl_forged_0: HMAC verification failed"},
      {"ids no vault can keep, from a device with the keys",
       [&] {
         return page_of([&](std::size_t i, const std::string& now) {
           return member.memory("../bad id " + std::to_string(i), "a memory under an id nobody can store", i + 1, now);
         });
       },
       "sync: 500 blobs of one pulled page not applied (500 skipped); the first: skipping pulled blob ../bad id 0 "
       "(clock=1): invalid id: ../bad id 0"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    // The waiting memory is dated before what the bad page shows: a look back finds it.
    auto d = daemon(vault("team" + tag, team_sync()), false, {{"TOVRELD_SYNC_LOOK_BACK_SECS", kLookBackOften}});
    auto on = d->client();
    const std::string first = "tvl_first_" + tag;
    relay.put_blob(kTeamVault, member.memory(first, "pulled before the bad pages: " + c.name, 1,
                                             dated(tovrel::clock_now() - std::chrono::minutes(2))));
    ASSERT_TRUE(eventually([&] {
      on->post("/sync/now", nlohmann::json::object());
      return on->get("/memories/" + first).status == 200;
    }));

    const std::size_t pulled_lines = sync_lines(*d, "sync: pulled").size();
    relay.set_fault("pull", RelayFault::raw_body(c.page()));
    // Stored at the relay while it serves only the bad page: an honest memory waiting there.
    const std::string waiting = "tvl_waiting_" + tag;
    relay.put_blob(kTeamVault, member.memory(waiting, "waiting behind the bad pages: " + c.name, 2,
                                             dated(tovrel::clock_now() - std::chrono::minutes(1))));
    const std::size_t pulls_before = pulls();
    cycles(*d, 4);
    const auto warnings = sync_lines(*d, "WARN");  // before the count: each follows its page
    const std::size_t served = pulls() - pulls_before;
    ASSERT_FALSE(warnings.empty());
    EXPECT_NE(warnings.front().find(c.told), std::string::npos) << warnings.front();
    EXPECT_LE(warnings.size(), served) << "at most one line a page";
    for (const std::string& line : warnings) EXPECT_LE(line.size(), std::size_t{2048}) << line.substr(0, 200);
    EXPECT_EQ(sync_lines(*d, "sync: pulled").size(), pulled_lines) << "no blob of those pages counts as pulled";

    relay.clear_faults();
    EXPECT_TRUE(eventually([&] {
      on->post("/sync/now", nlohmann::json::object());
      return on->get("/memories/" + waiting).status == 200;
    })) << "the bad pages made the pull skip nothing";
  }
}

TEST_F(SyncPulls, KnownBlobsAreNotWalkedAgainEveryCycleAndAMemorySealedNowComesNext) {
  struct Case {
    std::string name;
    std::size_t known;           // memories of another device, sealed within a second
    std::chrono::minutes age;    // that long ago
    std::size_t pages;           // each later cycle asks for (the start's walk was its look back)
    std::size_t blobs;           // and is served
  };
  const std::vector<Case> cases = {
      {"1 200 sealed 20 minutes ago: past the overlap", 1200, std::chrono::minutes(20), 1, 0},
      {"1 200 sealed 5 minutes ago: within it", 1200, std::chrono::minutes(5), 1, 0},
      {"5 000 sealed 2 minutes ago", 5000, std::chrono::minutes(2), 1, 0},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string tag = std::to_string(n++);
    const std::string vault_id = "burst vault " + tag;
    const tovrel::test::VaultDevice other{vault_id, StandInRelay::kTeamEncKey, StandInRelay::kTeamHmacKey, "device-c"};
    const tovrel::UtcTime sealed = tovrel::clock_now() - c.age;
    for (std::size_t i = 0; i < c.known; ++i) {
      const std::string number = std::to_string(i);
      relay.put_blob(vault_id, other.memory("tvl_burst_" + tag + "_" + number, "number " + number + " of burst " + tag,
                                            i + 1, dated(sealed + std::chrono::microseconds(i))));
    }
    auto d = asked_daemon("burst" + tag, vault_id);
    ASSERT_NO_FATAL_FAILURE(first_cycle(*d));
    for (std::size_t cycle = 0; cycle < c.known / 500 + 1 && memories_total(*d) < std::int64_t(c.known); ++cycle) {
      ASSERT_NO_FATAL_FAILURE(one_cycle(*d));
    }
    ASSERT_EQ(memories_total(*d), std::int64_t(c.known)) << "a page of new ones a cycle";

    const std::size_t told = sync_lines(*d, "sync: pulled").size();
    for (int quiet = 0; quiet < 2; ++quiet) {
      const std::size_t from = pulls();
      ASSERT_NO_FATAL_FAILURE(one_cycle(*d));
      EXPECT_EQ(pulls_since(from), std::make_pair(c.pages, c.blobs)) << "quiet cycle " << quiet;
    }
    EXPECT_EQ(sync_lines(*d, "sync: pulled").size(), told) << "nothing known is told again";

    const std::string fresh = "tvl_fresh_" + tag;
    relay.put_blob(vault_id, other.memory(fresh, "sealed now, behind the known ones", c.known + 1,
                                          dated(tovrel::clock_now())));
    ASSERT_NO_FATAL_FAILURE(one_cycle(*d));
    if (d->client()->get("/memories/" + fresh).status != 200) {
      ASSERT_NO_FATAL_FAILURE(one_cycle(*d));
    }
    EXPECT_EQ(d->client()->get("/memories/" + fresh).status, 200) << "within two cycles";
  }
}

TEST_F(SyncPulls, SixtyMemoriesOfAMegabyteSealedTogetherAllArriveWithoutARestart) {
  // Transcripts and long notes a member sealed within a minute: together more than the 64 MiB a
  // device reads in a page.
  const std::string vault_id = "big vault";
  const tovrel::test::VaultDevice other{vault_id, StandInRelay::kTeamEncKey, StandInRelay::kTeamHmacKey, "device-c"};
  auto d = asked_daemon("big", vault_id);
  ASSERT_NO_FATAL_FAILURE(first_cycle(*d));
  const tovrel::UtcTime sealed = tovrel::clock_now();
  constexpr std::size_t kBig = 60;
  for (std::size_t i = 0; i < kBig; ++i) {
    std::string content = "transcript " + std::to_string(i) + ":";
    while (content.size() < 990'000) content += " line" + std::to_string(content.size() % 1009);
    relay.put_blob(vault_id, other.memory("tvl_big_" + std::to_string(i), content, i + 1,
                                          dated(sealed + std::chrono::milliseconds(i))));
  }
  relay.put_blob(vault_id, other.memory("tvl_small", "a small note sealed after the transcripts", kBig + 1,
                                        dated(sealed + std::chrono::seconds(1))));
  const std::size_t from = pulls();
  for (std::size_t cycle = 0; cycle < 4 && memories_total(*d) < std::int64_t(kBig + 1); ++cycle) {
    ASSERT_NO_FATAL_FAILURE(one_cycle(*d));
  }
  EXPECT_EQ(memories_total(*d), std::int64_t(kBig + 1));
  EXPECT_EQ(d->client()->get("/memories/tvl_small").status, 200);
  EXPECT_EQ(d->client()->get("/memories/tvl_big_59").status, 200);
  EXPECT_TRUE(sync_lines(*d, "sync pull error").empty()) << sync_lines(*d, "sync pull error").front();

  // A page refused for its size is asked again at once with half the blobs, until one fits.
  const auto limits = [&](std::size_t start) {
    std::vector<std::string> asked;
    const auto requests = relay.requests_to("pull");
    for (std::size_t i = start; i < requests.size(); ++i) asked.push_back(requests[i].query.at("limit"));
    return asked;
  };
  const std::vector<std::string> first_pages = limits(from);
  ASSERT_GE(first_pages.size(), 5u);
  EXPECT_EQ(std::vector<std::string>(first_pages.begin(), first_pages.begin() + 5),
            (std::vector<std::string>{"500", "250", "125", "62", "31"}));

  // A burst of ordinary memories sealed after them comes in full pages: what the walk over the
  // transcripts learned of its pages holds for the walks over them again, not for what is new.
  const std::size_t ordinary = pulls();
  const tovrel::UtcTime noted = tovrel::clock_now();
  for (std::size_t i = 0; i < 1000; ++i) {
    relay.put_blob(vault_id, other.memory("tvl_note_" + std::to_string(i), "an ordinary note, number " + std::to_string(i),
                                          kBig + 2 + i, dated(noted + std::chrono::microseconds(i))));
  }
  for (std::size_t cycle = 0; cycle < 8 && memories_total(*d) < std::int64_t(kBig + 1 + 1000); ++cycle) {
    ASSERT_NO_FATAL_FAILURE(one_cycle(*d));
  }
  EXPECT_EQ(memories_total(*d), std::int64_t(kBig + 1 + 1000));
  EXPECT_EQ(limits(ordinary), (std::vector<std::string>{"500", "500"}));
}

// A restarted device goes on from the newest date it pulled: a memory sealed elsewhere after the
// restart arrives with the next cycle or two at the ordinary interval, however much the relay's
// vault holds, while the start's walk of the whole vault goes on beside it as a look back.
TEST_F(SyncPulls, AfterARestartAMemorySealedNowArrivesWithTheNextCyclesWhateverTheVaultHolds) {
  // 200 memories of 1 MB: a walk of the whole vault takes four cycles (64 MiB and a page a cycle).
  const std::string vault_id = "restart vault";
  const tovrel::test::VaultDevice other{vault_id, StandInRelay::kTeamEncKey, StandInRelay::kTeamHmacKey, "device-c"};
  constexpr std::size_t kHeld = 200;
  const tovrel::UtcTime sealed = tovrel::clock_now() - std::chrono::hours(1);
  for (std::size_t i = 0; i < kHeld; ++i) {
    // One long word: what the test is about is the bytes on the relay, and the vault indexes it
    // in a moment.
    std::string content = "a document held before the restart, number " + std::to_string(i) + ": ";
    content += std::string(990'000 - content.size(), 'x');
    relay.put_blob(vault_id, other.memory("tvl_held_" + std::to_string(i), content, i + 1,
                                          dated(sealed + std::chrono::milliseconds(i))));
  }
  nlohmann::json sync = team_sync();
  sync["vault_id"] = vault_id;
  auto d = daemon(vault("restart", sync), false, {{"TOVREL_LOG", tovrel::test::kSyncDebugLog}});
  auto on = d->client();
  ASSERT_TRUE(eventually(
      [&] {
        on->post("/sync/now", nlohmann::json::object());
        return memories_total(*d) == std::int64_t(kHeld);
      },
      300s))
      << memories_total(*d) << " of " << kHeld;
  // A note of its own, pushed: the restart below is that of a device that writes.
  ASSERT_EQ(on->post("/memories", {{"content", "a note of this device"}}).status, 200);
  ASSERT_TRUE(eventually([&] {
    on->post("/sync/now", nlohmann::json::object());
    return on->get("/sync/status").json()["last_push"].is_string();
  }));

  ASSERT_EQ(d->stop(), 0);
  const std::size_t before = pulls();
  ASSERT_TRUE(d->start());
  on = d->client();
  ASSERT_TRUE(eventually([&] { return pulls() > before; })) << "the first cycle after the start";
  relay.put_blob(vault_id, other.memory("tvl_after_restart", "sealed elsewhere a moment after the restart", kHeld + 1,
                                        dated(tovrel::clock_now())));
  // The cycle under way as it was stored, at the latest: the next or the one after brings it.
  const std::uint64_t under_way = tovrel::test::cycle_marks(*d).begun;
  const std::string imported = "sync: imported memory tvl_after_restart ";
  ASSERT_TRUE(d->process().wait_for_stdout(imported, 180s)) << d->process().out().substr(0, 4000);
  const auto brought_by = tovrel::test::cycle_of_line(d->process().out(), imported);
  ASSERT_TRUE(brought_by.has_value());
  EXPECT_LE(*brought_by, under_way + 2) << "the cycle that brought it; " << under_way << " had begun before";
  EXPECT_EQ(on->get("/memories/tvl_after_restart").status, 200);
  EXPECT_EQ(memories_total(*d), std::int64_t(kHeld + 2));
}

// A device that only reads the team vault sends none of what it pulled back at a restart (each
// copy would go out under its own device id and a newer clock, and come down to every other
// device as a new version); a note of its own still goes.
TEST_F(SyncPulls, AReaderRestartedSendsBackNothingItPulledAndItsOwnNoteStillGoes) {
  const tovrel::UtcTime sealed = tovrel::clock_now() - std::chrono::minutes(1);
  for (int i = 0; i < 5; ++i) {
    relay.put_blob(kTeamVault, member.memory("tvl_read_" + std::to_string(i), "a note the reader only reads " +
                                                 std::to_string(i), i + 1, dated(sealed + std::chrono::seconds(i))));
  }
  auto d = asked_daemon("reader", kTeamVault);
  ASSERT_NO_FATAL_FAILURE(first_cycle(*d));
  ASSERT_EQ(memories_total(*d), 5);

  ASSERT_EQ(d->stop(), 0);
  ASSERT_TRUE(d->start());
  ASSERT_TRUE(tovrel::test::first_cycle_ended(*d)) << "the first cycle after the restart";
  EXPECT_TRUE(relay.requests_to("push").empty());

  auto on = d->client();
  const auto note = on->post("/memories", {{"content", "a note the reader wrote itself"}});
  ASSERT_EQ(note.status, 200);
  ASSERT_NO_FATAL_FAILURE(one_cycle(*d));
  std::vector<std::string> pushed;
  for (const auto& request : relay.requests_to("push")) {
    const auto body = nlohmann::json::parse(request.body);
    for (const auto& blob : body["blobs"]) pushed.push_back(blob["memory_id"]);
  }
  EXPECT_EQ(pushed, std::vector<std::string>{note.json()["id"].get<std::string>()});
}

TEST_F(SyncPulls, APageOfKnownBlobsDatedAheadHoldsNoRunOpen) {
  // A member whose clock stood in the year 9999 sealed more than a page of memories.
  const std::string vault_id = "ahead vault";
  const tovrel::test::VaultDevice other{vault_id, StandInRelay::kTeamEncKey, StandInRelay::kTeamHmacKey, "device-c"};
  constexpr std::size_t kAhead = 501;
  for (std::size_t i = 0; i < kAhead; ++i) {
    const std::string number = std::to_string(i);
    relay.put_blob(vault_id, other.memory("tvl_ahead_" + number, "dated far ahead, number " + number, i + 1,
                                          "9999-12-31T23:59:59+00:00"));
  }
  auto d = asked_daemon("ahead", vault_id, true);
  ASSERT_NO_FATAL_FAILURE(first_cycle(*d));
  ASSERT_NO_FATAL_FAILURE(one_cycle(*d));
  ASSERT_EQ(memories_total(*d), 500) << "a page of them";

  const tovrel::UtcTime newest_at = tovrel::clock_now();
  relay.put_blob(vault_id, other.memory("tvl_newest", "the newest memory", kAhead + 1, dated(newest_at)));
  ASSERT_NO_FATAL_FAILURE(one_cycle(*d));
  ASSERT_EQ(d->client()->get("/memories/tvl_newest").status, 200);
  ASSERT_NO_FATAL_FAILURE(one_cycle(*d));  // reaches the page dated ahead: the run ends there

  // Sealed 20 s before the newest one, stored after it was pulled.
  relay.put_blob(vault_id, other.memory("tvl_late", "sealed earlier, stored later", kAhead + 2,
                                        dated(newest_at - std::chrono::seconds(20))));
  const std::size_t told = sync_lines(*d, "sync: ").size();
  ASSERT_NO_FATAL_FAILURE(one_cycle(*d));
  if (d->client()->get("/memories/tvl_late").status != 200) {
    ASSERT_NO_FATAL_FAILURE(one_cycle(*d));
  }
  EXPECT_EQ(d->client()->get("/memories/tvl_late").status, 200) << "within two cycles, without a restart";

  // What they cost a cycle: a page of the forward run, and the last two pages of a look back,
  // passed over without a line.
  const std::size_t lines = sync_lines(*d, "sync: ").size();
  for (int quiet = 0; quiet < 3; ++quiet) {
    const std::size_t from = pulls();
    ASSERT_NO_FATAL_FAILURE(one_cycle(*d));
    const auto [pages, blobs] = pulls_since(from);
    EXPECT_LE(pages, 3u);
    EXPECT_LE(blobs, 3 * std::size_t{500});
  }
  EXPECT_LE(lines - told, 2u) << "the late memory's import and count";
  EXPECT_EQ(sync_lines(*d, "sync: ").size(), lines);
}

TEST_F(SyncPulls, ADeviceClockOffTheRelaysDateIsToldOnce) {
  struct Case {
    std::string name;
    std::chrono::seconds relay_ahead;  // of this device
    std::string told;                  // what the line says beside the difference; empty: no line
    std::chrono::seconds difference;   // as told, this device's clock ahead (negative: behind)
  };
  const std::vector<Case> cases = {
      {"half a minute", std::chrono::seconds(30), "", {}},
      {"five minutes slow", std::chrono::minutes(5), "so a memory whose upload takes more than",
       -std::chrono::seconds(std::chrono::minutes(5))},
      {"twenty minutes fast", -std::chrono::minutes(20), ", more than the 15 min sync allows",
       std::chrono::seconds(std::chrono::minutes(20))},
  };
  const std::regex difference(R"(clock is (?:(\d+) min ?)?(?:(\d+) s )?(behind|ahead of) the relay's)");
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.set_date_offset(c.relay_ahead);
    auto d = asked_daemon("clock" + std::to_string(n++), kTeamVault);
    ASSERT_NO_FATAL_FAILURE(first_cycle(*d));
    for (int cycle = 0; cycle < 3; ++cycle) ASSERT_NO_FATAL_FAILURE(one_cycle(*d));
    const auto lines = sync_lines(*d, "this device's clock");
    if (c.told.empty()) {
      EXPECT_TRUE(lines.empty()) << lines.front();
      continue;
    }
    ASSERT_EQ(lines.size(), 1u) << "once in four cycles";
    EXPECT_NE(lines[0].find(" WARN "), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(c.told), std::string::npos) << lines[0];
    std::smatch found;
    ASSERT_TRUE(std::regex_search(lines[0], found, difference)) << lines[0];
    const long long told_seconds = (found[1].matched ? std::stoll(found[1]) * 60 : 0) +
                                   (found[2].matched ? std::stoll(found[2]) : 0);
    const long long ahead = found[3] == "behind" ? -told_seconds : told_seconds;
    EXPECT_LE(std::llabs(ahead - c.difference.count()), 2) << lines[0];
  }
}

}  // namespace
