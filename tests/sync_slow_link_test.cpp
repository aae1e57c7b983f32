// Sync over slow links, end to end: a daemon of a team vault whose relay (the stand-in) moves its
// bytes at the rate of a weak mobile or an ordinary link. What makes progress arrives, however
// long a page takes, and the status routes say so; a link too slow to be of use is told there;
// the daemon's end does not wait for a transfer under way.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/stand_in_relay.hpp"
#include "support/temp_env.hpp"
#include "support/vault_device.hpp"
#include "support/wait.hpp"
#include "tovrel-core/time.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::DaemonOptions;
using tovrel::test::eventually;
using tovrel::test::memories_total;
using tovrel::test::RelayFault;
using tovrel::test::RelayRate;
using tovrel::test::StandInRelay;
using tovrel::test::TestDaemon;

constexpr const char* kTeamVault = StandInRelay::kTeamVault;

class SlowLink : public ::testing::Test {
 protected:
  StandInRelay relay;
  tovrel::testing::TempDir vaults;
  // Another member of the team vault, whose memories the test puts on the relay itself.
  tovrel::test::VaultDevice member{kTeamVault, StandInRelay::kTeamEncKey, StandInRelay::kTeamHmacKey, "device-c"};

  // A daemon of the team vault, syncing every 5 s (with `env` set).
  std::unique_ptr<TestDaemon> daemon(const std::string& name, tovrel::test::EnvChanges env = {}) {
    const auto dir = vaults / name;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    tovrel::testing::write_text(dir / "config.json", nlohmann::json{{"sync", relay.team_sync_config()}}.dump(2));
    DaemonOptions options;
    options.vault = dir;
    options.env = std::move(env);
    auto started = std::make_unique<TestDaemon>(std::move(options));
    EXPECT_NE(started->process().out().find("daemon ready"), std::string::npos) << started->process().err();
    return started;
  }

  // `count` memories of the member of about `bytes` each, sealed a millisecond apart.
  void put_memories(const std::string& prefix, std::size_t count, std::size_t bytes) {
    const tovrel::UtcTime sealed = tovrel::clock_now() - 1min;
    for (std::size_t i = 0; i < count; ++i) {
      std::string content = prefix + " number " + std::to_string(i) + ":";
      while (content.size() < bytes) content += " line" + std::to_string(content.size() % 1009);
      relay.put_blob(kTeamVault, member.memory("tvl_" + prefix + "_" + std::to_string(i), content, i + 1,
                                               tovrel::format_store_time(sealed + std::chrono::milliseconds(i))));
    }
  }

  // What one pull page of all the blobs on the relay weighs on the wire.
  std::size_t vault_bytes() const {
    std::size_t bytes = 0;
    for (const auto& blob : relay.blobs(kTeamVault)) bytes += blob.dump().size();
    return bytes;
  }

  // "last_pull_error" as both status routes show it: the same text or null in each, asked while
  // the sync task left the state file as it was (it may rewrite it between the two requests).
  static nlohmann::json pull_error(const TestDaemon& d) {
    nlohmann::json status;
    nlohmann::json teams;
    for (int attempt = 0; attempt < 20; ++attempt) {
      status = d.client()->get("/sync/status").json();
      teams = d.client()->get("/teams/status").json();
      if (status["last_pull_error"] == teams["last_pull_error"]) break;
    }
    EXPECT_EQ(status["last_pull_error"], teams["last_pull_error"]);
    return status["last_pull_error"];
  }
};

// Pages that take longer than half a minute over a link that keeps moving arrive whole: sync is
// bounded by progress, not by one time for any size. Each case's page takes 35 to 45 s, and stays
// one page (below 64 MiB): what is tried here is the time, not the size.
struct LinkCase {
  const char* name;
  const char* prefix;
  std::size_t count;
  std::size_t bytes;
  std::size_t page_at_least;
  std::size_t rate;  // bytes a second of the pull's reply
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class SlowLinkPage : public SlowLink, public ::testing::WithParamInterface<LinkCase> {};

TEST_P(SlowLinkPage, ArrivesWhole) {
  const LinkCase& c = GetParam();
  put_memories(c.prefix, c.count, c.bytes);
  const std::size_t page = vault_bytes();
  ASSERT_GT(page, c.page_at_least);
  ASSERT_LT(page, std::size_t{64} << 20) << "one page: what is tried here is the time, not the size";
  relay.set_rate("pull", RelayRate{c.rate, std::nullopt});
  auto d = daemon(c.prefix);
  const auto count = static_cast<std::int64_t>(c.count);
  EXPECT_TRUE(eventually([&] { return memories_total(*d) == count; }, 300s))
      << memories_total(*d) << " of " << count;
  EXPECT_EQ(d->process().out().find("sync pull error"), std::string::npos) << d->process().out();
  EXPECT_TRUE(pull_error(*d).is_null()) << pull_error(*d);
}

INSTANTIATE_TEST_SUITE_P(
    Links, SlowLinkPage,
    ::testing::Values(
        // Many small notes over a weak mobile link, 80 KB/s: the page takes about 37 s.
        LinkCase{"FiveHundredNotesOverAWeakMobileLink", "note", 500, 4000, 2'800'000, 80'000},
        // A page near the size bound over an ordinary link, 1.2 MB/s: it takes about 40 s.
        LinkCase{"SixtyDocumentsOverAnOrdinaryLink", "document", 60, 600'000, 45'000'000, 1'200'000}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return std::string(info.param.name); });

// Over a link far below what sync takes (here 200 bytes a second) nothing can arrive, and the
// status routes say why while it lasts; once the link recovers, everything arrives and they say
// nothing more.
TEST_F(SlowLink, WhileNothingCanArriveTheStatusSaysWhy) {
  put_memories("memo", 100, 2000);
  relay.set_rate("pull", RelayRate{200, std::nullopt});
  auto d = daemon("crawling");
  ASSERT_TRUE(eventually([&] { return pull_error(*d).is_string(); }, 120s)) << "told within a stall time";
  const std::string told = pull_error(*d).get<std::string>();
  EXPECT_NE(told.find("too slow"), std::string::npos) << told;
  EXPECT_EQ(memories_total(*d), 0);

  relay.clear_rates();
  EXPECT_TRUE(eventually([&] { return memories_total(*d) == 100; }, 120s)) << memories_total(*d) << " of 100";
  EXPECT_TRUE(eventually([&] { return pull_error(*d).is_null(); })) << pull_error(*d);
}

// A page crawling in just above the stall rate (here it would take minutes) holds the push for
// the page time at most (shortened here to 20 s): a memory captured meanwhile still leaves with
// that cycle, and while the page is under way both status routes say so.
TEST_F(SlowLink, APageThatCrawlsInHoldsThePushForThePageTimeAtMost) {
  put_memories("essay", 100, 2000);
  relay.set_rate("pull", RelayRate{1500, std::nullopt});
  auto d = daemon("crawling in", {{"TOVRELD_SYNC_PAGE_SECS", "20"}});
  const auto captured = d->client()->post("/memories", {{"content", "captured while a page crawls in"}});
  ASSERT_EQ(captured.status, 200) << captured.body;
  const std::string id = captured.json()["id"];
  nlohmann::json status;
  nlohmann::json teams;
  ASSERT_TRUE(eventually([&] {
    status = d->client()->get("/sync/status").json();
    teams = d->client()->get("/teams/status").json();
    return status["pull_under_way"].is_string() && teams["pull_under_way"].is_string();
  })) << status.dump() << teams.dump();
  EXPECT_NE(status["pull_under_way"].get<std::string>().find("under way"), std::string::npos) << status.dump();
  const auto pushed = [&] {
    for (const auto& blob : relay.blobs(kTeamVault)) {
      if (blob["memory_id"] == id) return true;
    }
    return false;
  };
  EXPECT_TRUE(eventually(pushed, 90s)) << "the page would take about two minutes more";
  EXPECT_NE(pull_error(*d).get<std::string>().find("did not arrive within 20 s"), std::string::npos) << pull_error(*d);

  relay.clear_rates();
  EXPECT_TRUE(eventually([&] { return memories_total(*d) == 101; }, 120s)) << memories_total(*d) << " of 101";
  EXPECT_TRUE(eventually([&] { return pull_error(*d).is_null(); })) << pull_error(*d);
  EXPECT_TRUE(d->client()->get("/sync/status").json()["pull_under_way"].is_null());
}

// A member's memory larger than the link carries in one page time (here a page of about 270 KB at
// 4 000 B/s, some 67 s, with a page time of 20 s) arrives with the second try: the first page is
// cut at its time before that one blob arrived, so fewer blobs would be no smaller, and the next
// try asks for it alone with the time the rate seen needs. The relay writes the page twice at most
// (the cut try and the whole one), which is what the test reads: no clock.
TEST_F(SlowLink, AMemoryLargerThanAPageTimeCarriesArrivesInAboutItsTransferTime) {
  put_memories("report", 1, 200'000);
  const std::size_t page = vault_bytes();
  ASSERT_GT(page, std::size_t{250'000});
  constexpr std::size_t kRate = 4000;
  constexpr auto kPageTime = 20s;
  const auto transfer = std::chrono::seconds(page / kRate);
  relay.set_rate("pull", RelayRate{kRate, std::nullopt});
  auto d = daemon("report", {{"TOVRELD_SYNC_PAGE_SECS", "20"}});
  // Before, it arrived after the page limit had halved its way down from 500 to 1 and the page of
  // one blob had doubled its time: some six minutes, the page downloaded almost four times. (The
  // deadline is for a hung daemon only.)
  ASSERT_TRUE(eventually([&] { return memories_total(*d) == 1; }, 4 * (transfer + kPageTime) + 120s))
      << d->process().out();
  const std::size_t written = relay.bytes_written("pull");
  EXPECT_LE(written, 2 * (page + 1024)) << "of a page of " << page << " bytes";
}

// A page of one blob given longer than the page time (here the blob needs more than a minute and
// the page time is 8 s) holds no push: a memory captured while it is under way is at the relay
// while the page is still under way (a push goes beside it each page time), not after it ends.
TEST_F(SlowLink, ACaptureDuringALongPageOfOneBlobGoesWithinAboutAPageTime) {
  put_memories("manual", 1, 120'000);
  relay.set_rate("pull", RelayRate{2000, std::nullopt});
  auto d = daemon("long page", {{"TOVRELD_SYNC_PAGE_SECS", "8"}});
  // Under way for longer than a page time: a page given a time of its own.
  const auto long_page_under_way = [&] {
    const nlohmann::json told = d->client()->get("/sync/status").json()["pull_under_way"];
    if (!told.is_string()) return false;
    const std::string text = told.get<std::string>();
    const std::string lead = "a page of 1 blobs under way for ";
    if (!text.starts_with(lead)) return false;
    const std::string span = text.substr(lead.size(), text.find(',') - lead.size());
    return span.find("min") != std::string::npos || std::stoi(span) > 8;
  };
  ASSERT_TRUE(eventually(long_page_under_way, 120s)) << d->process().out();
  const auto captured = d->client()->post("/memories", {{"content", "captured while one long blob arrives"}});
  ASSERT_EQ(captured.status, 200) << captured.body;
  const std::string id = captured.json()["id"];
  const auto pushed = [&] {
    for (const auto& blob : relay.blobs(kTeamVault)) {
      if (blob["memory_id"] == id) return true;
    }
    return false;
  };
  ASSERT_TRUE(eventually(pushed, 120s)) << d->process().out();
  EXPECT_TRUE(d->client()->get("/sync/status").json()["pull_under_way"].is_string()) << "the page goes on";
  EXPECT_EQ(memories_total(*d), 1) << "the long page's memory is not in yet";
}

// A daemon stopped during a page leaves "pull_under_way" in sync_state.json. A start without the
// sync task shows no page under way in either status route, and the sync task removes it as it
// starts.
TEST_F(SlowLink, APageUnderWayWhenTheDaemonStoppedIsNotToldAfterwards) {
  put_memories("letter", 50, 4000);
  relay.set_rate("pull", RelayRate{2000, std::nullopt});
  auto d = daemon("stopped");
  ASSERT_TRUE(eventually([&] { return d->client()->get("/sync/status").json()["pull_under_way"].is_string(); }, 60s));
  ASSERT_EQ(d->stop(), 0);
  const auto state_file = d->vault() / "sync_state.json";
  const auto under_way_in_file = [&] {
    return nlohmann::json::parse(tovrel::testing::read_text(state_file), nullptr, false).contains("pull_under_way");
  };
  ASSERT_TRUE(under_way_in_file()) << "left as the daemon stopped";

  // Sync on in config.json, but no passphrase and no team keys: no sync task.
  nlohmann::json config = nlohmann::json::parse(tovrel::testing::read_text(d->vault() / "config.json"));
  const nlohmann::json with_keys = config;
  config["sync"].erase("enc_key_b64");
  config["sync"].erase("hmac_key_b64");
  tovrel::testing::write_text(d->vault() / "config.json", config.dump(2));
  ASSERT_TRUE(d->start());
  EXPECT_TRUE(d->client()->get("/sync/status").json()["pull_under_way"].is_null());
  const auto teams = d->client()->get("/teams/status");
  ASSERT_EQ(teams.status, 200) << teams.body;
  EXPECT_TRUE(teams.json()["pull_under_way"].is_null()) << teams.body;
  ASSERT_EQ(d->stop(), 0);

  // With sync again, the file no longer tells of the page once the task's first pull is under way
  // (held here until the test has looked), long before that cycle's end writes the file anew.
  relay.clear_rates();
  relay.clear_requests();
  relay.set_fault("pull", RelayFault::slow(60s));
  tovrel::testing::write_text(d->vault() / "config.json", with_keys.dump(2));
  ASSERT_TRUE(d->start());
  ASSERT_TRUE(eventually([&] { return !relay.requests_to("pull").empty(); }, 60s));
  EXPECT_FALSE(under_way_in_file()) << tovrel::testing::read_text(state_file);
  relay.clear_faults();
  relay.release_slow_replies();
}

// A page crawling in (here it would take minutes) does not hold the daemon's end: the relay work
// under way stops with the process.
TEST_F(SlowLink, ADaemonEndsWithoutWaitingForAPageUnderWay) {
  put_memories("letter", 50, 4000);
  relay.set_rate("pull", RelayRate{2'000, std::nullopt});
  auto d = daemon("ending");
  ASSERT_TRUE(eventually([&] { return !relay.requests_to("pull").empty(); }, 60s));
  d->process().signal(SIGTERM);
  const auto status = d->process().wait(20s);
  ASSERT_TRUE(status.has_value()) << "still running long after its drain";
  EXPECT_EQ(*status, 0);
  EXPECT_NE(d->process().out().find("Shutdown complete. Goodbye."), std::string::npos) << d->process().out();
}

}  // namespace
