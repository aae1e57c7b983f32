// A relay that lost what it held (reset to empty, restored from an older backup, a vault moved to
// another relay) costs no edit and no deletion: each device set up again sends what the relay
// lacks as the version it is, and every device ends with the later version of every memory,
// whichever device is set up first, whatever the clocks say and wherever a start is stopped.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/process.hpp"
#include "support/stand_in_relay.hpp"
#include "support/sync_cycles.hpp"
#include "support/temp_env.hpp"
#include "support/vault_device.hpp"
#include "support/wait.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::DaemonOptions;
using tovrel::test::eventually;
using tovrel::test::StandInRelay;
using tovrel::test::sync_warnings;
using tovrel::test::TestDaemon;

nlohmann::json read_json(const std::filesystem::path& path) {
  return nlohmann::json::parse(tovrel::testing::read_text(path), nullptr, false);
}

// The environment of a daemon whose clock runs `offset_ms` away from the true one. It looks back
// with every cycle: a device set up again knows nothing yet of how far the other's clock is behind
// its own, and what the other sealed meanwhile, dated before this device's last pull, comes with
// a look back (by default within five minutes). What these tests ask is where the versions end,
// not how soon.
tovrel::test::EnvChanges clock_off(std::int64_t offset_ms) {
  tovrel::test::EnvChanges env = {{"TOVRELD_SYNC_LOOK_BACK_SECS", "0"}};
  if (offset_ms == 0) return env;
  env["LD_PRELOAD"] = WRONG_CLOCK_PRELOAD;
  env["TOVREL_TEST_CLOCK_OFFSET_MS"] = std::to_string(offset_ms);
  return env;
}

// Where the first start after a set-up is stopped, and how.
struct Stop {
  int signal = 0;  // none when 0
  // True: once the push of what the relay lacks has reached the relay, before it is answered;
  // false: as soon as the first pull has reached the relay's present (the marks made, the push next).
  bool during_push = false;
};

class RelayLost : public ::testing::Test {
 protected:
  StandInRelay relay;
  tovrel::testing::TempDir vaults;

  // A daemon of `passphrase`'s relay vault (or of `sync`, when given: a team vault's section) whose
  // cycles run only when asked, its first cycle over.
  std::unique_ptr<TestDaemon> device(const std::string& name, const std::string& passphrase,
                                     const tovrel::test::EnvChanges& env = {},
                                     const std::optional<nlohmann::json>& sync = std::nullopt) {
    const auto dir = vaults / name;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    nlohmann::json section = sync.value_or(nlohmann::json{{"enabled", true}, {"server_url", relay.url()}});
    section["interval_secs"] = 3600;
    tovrel::testing::write_text(dir / "config.json", nlohmann::json{{"sync", section}}.dump(2));
    DaemonOptions options;
    options.vault = dir;
    options.args = {"--passphrase", passphrase};
    options.env = {{"TOVREL_LOG", tovrel::test::kSyncDebugLog}};
    for (const auto& [key, value] : env) options.env[key] = value;
    auto started = std::make_unique<TestDaemon>(std::move(options));
    EXPECT_TRUE(tovrel::test::first_cycle_ended(*started));
    return started;
  }

  static void cycle(const TestDaemon& d) { ASSERT_TRUE(tovrel::test::one_more_cycle(d)); }

  // The memory as a daemon holds it; null when it holds none.
  static nlohmann::json memory(const TestDaemon& d, const std::string& id) {
    const auto reply = d.client()->get("/memories/" + id);
    if (reply.status == 404) return nullptr;
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  static std::string content(const TestDaemon& d, const std::string& id) {
    const nlohmann::json held = memory(d, id);
    return held.is_object() ? held.value("content", "") : std::string("(none)");
  }

  static std::string vault_id(const TestDaemon& d) {
    return read_json(d.vault() / "config.json")["sync"]["vault_id"].get<std::string>();
  }

  std::string capture(const TestDaemon& d, const std::string& text) {
    const auto captured = d.client()->post("/memories", {{"content", text}});
    EXPECT_EQ(captured.status, 200) << captured.body;
    return captured.json().value("id", "");
  }

  // The memory's blobs at the relay sealed by `device` (any when empty), newest clock first.
  std::vector<nlohmann::json> blobs_of(const std::string& vault, const std::string& id, const std::string& device = {}) {
    std::vector<nlohmann::json> found;
    for (auto& blob : relay.blobs(vault)) {
      if (blob["memory_id"] == id && (device.empty() || blob["device_id"] == device)) found.push_back(std::move(blob));
    }
    std::sort(found.begin(), found.end(), [](const nlohmann::json& x, const nlohmann::json& y) {
      return x["vector_clock"].get<std::uint64_t>() > y["vector_clock"].get<std::uint64_t>();
    });
    return found;
  }

  // The device set up for sync again (the setup commands remove sync_state.json), its start
  // stopped as `stop` says and started again; its first cycle of the last start over.
  void set_up_again(TestDaemon& d, const Stop& stop = {}) {
    ASSERT_EQ(d.stop(), 0);
    std::filesystem::remove(d.vault() / "sync_state.json");
    if (stop.during_push) relay.set_fault("push", tovrel::test::RelayFault::slow(600s));
    const std::size_t pushes = relay.requests_to("push").size();
    ASSERT_TRUE(d.start());
    if (stop.signal != 0) {
      if (stop.during_push) {
        // Logged as it arrives; its answer waits.
        ASSERT_TRUE(eventually([&] { return relay.requests_to("push").size() > pushes; }, 120s)) << d.process().out();
      } else {
        ASSERT_TRUE(d.process().wait_for_stdout("sync: the first pull reached the relay's present", 120s))
            << d.process().out();
      }
      d.process().signal(stop.signal);
      ASSERT_TRUE(d.process().wait(30s));
      // The relay takes what the push carried, as one that answers late would.
      relay.clear_faults();
      relay.release_slow_replies();
      ASSERT_TRUE(d.start());
    }
    relay.clear_faults();
    ASSERT_TRUE(tovrel::test::first_cycle_ended(d));
  }
};

// A captures eight notes and both devices take them; B edits X and deletes Y and pushes both,
// while A (a laptop that was off) pulls neither; the relay then loses everything. Each device is
// set up again, the first one stopped on its way as the case says, with clocks a minute off:
// at the end B's edit of X stands and Y is gone on A, B and a device that joins afterwards, and,
// with the clocks right, no device tells a change lost (none was).
struct LostVaultCase {
  std::string name;
  std::int64_t a_offset_ms;
  std::int64_t b_offset_ms;
  Stop stop;  // of the device set up first
};

class RelayLostVault : public RelayLost {
 protected:
  void run(const std::vector<LostVaultCase>& cases, bool a_first) {
    int n = 0;
    for (const LostVaultCase& c : cases) {
      SCOPED_TRACE(c.name);
      ASSERT_NO_FATAL_FAILURE(run_case(c, a_first, std::to_string(++n)));
    }
  }

 private:
  void run_case(const LostVaultCase& c, bool a_first, const std::string& suffix) {
    const std::string passphrase = "the passphrase of every device, case " + suffix;
    auto a = device("a" + suffix, passphrase, clock_off(c.a_offset_ms));
    auto b = device("b" + suffix, passphrase, clock_off(c.b_offset_ms));
    std::vector<std::string> notes;
    for (int i = 0; i < 8; ++i) {
      notes.push_back(capture(*a, "note " + std::to_string(i) + " of the allotment society, case " + suffix));
    }
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    ASSERT_NO_FATAL_FAILURE(cycle(*b));
    ASSERT_EQ(tovrel::test::memories_total(*b), 8);
    const std::string& edited = notes[2];
    const std::string& deleted = notes[5];
    const std::string text = "the gate code changed on B, case " + suffix;
    ASSERT_EQ(b->client()->patch("/memories/" + edited, {{"content", text}}).status, 200);
    ASSERT_EQ(b->client()->del("/memories/" + deleted).status, 200);
    ASSERT_NO_FATAL_FAILURE(cycle(*b));
    const std::string vault = vault_id(*a);
    ASSERT_GT(relay.drop_blobs(vault, [](const nlohmann::json&) { return true; }), 0u) << "the relay lost the vault";

    TestDaemon& first = a_first ? *a : *b;
    TestDaemon& second = a_first ? *b : *a;
    ASSERT_NO_FATAL_FAILURE(set_up_again(first, c.stop));
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(cycle(first));
    ASSERT_NO_FATAL_FAILURE(set_up_again(second));
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(cycle(second));
    ASSERT_NO_FATAL_FAILURE(cycle(first));
    auto joining = device("c" + suffix, passphrase, clock_off(0));

    for (const TestDaemon* d : {a.get(), b.get(), joining.get()}) {
      EXPECT_EQ(content(*d, edited), text) << d->vault();
      EXPECT_TRUE(memory(*d, deleted).is_null()) << d->vault();
      EXPECT_EQ(tovrel::test::memories_total(*d), 7) << d->vault();
      // No change was lost. (A device whose clock runs ahead can still tell a version it sent as
      // replaced by one made after it: which was made first is read from the times the two clocks
      // stamped.)
      if (c.a_offset_ms == 0 && c.b_offset_ms == 0) {
        EXPECT_TRUE(sync_warnings(*d, edited).empty()) << d->process().out();
        EXPECT_TRUE(sync_warnings(*d, deleted).empty()) << d->process().out();
      }
    }
    // What went again went as the version it was: the relay's latest of the edited note is B's.
    const auto latest = blobs_of(vault, edited);
    ASSERT_FALSE(latest.empty());
    EXPECT_EQ(latest.front()["device_id"], read_json(b->vault() / "device.json")["device_id"]);
  }
};

TEST_F(RelayLostVault, TheDeviceThatMissedTheChangesSetUpFirstPushesNoOlderCopyOverThem) {
  run({{"clocks right", 0, 0, {}},
       {"A's clock a minute ahead, A killed once its first pull has ended", 60'000, 0, {SIGKILL, false}},
       {"B's clock a minute ahead, A killed while its push is under way", 0, 60'000, {SIGKILL, true}}},
      true);
}

TEST_F(RelayLostVault, TheDeviceThatMadeTheChangesSetUpFirstSendsTheDeletionAgainToo) {
  run({{"clocks right", 0, 0, {}},
       {"A's clock a minute behind, B stopped once its first pull has ended", -60'000, 0, {SIGTERM, false}},
       {"B's clock a minute behind, B killed while its push is under way", 0, -60'000, {SIGKILL, true}}},
      false);
}

// A deletes a note and pushes the deletion, which the relay then loses; B, which never pulled it,
// edits the note afterwards and has not pushed when A is set up again and sends the deletion
// again. The deletion carries when it was made, so B's later edit stands on both devices, as it
// does when the relay kept the deletion; B is told of no loss.
TEST_F(RelayLost, ADeletionSentAgainMeetsAnEditMadeAfterItAsTheFirstSendingWould) {
  struct Case {
    std::string name;
    bool relay_loses_the_deletion;
  };
  const std::vector<Case> cases = {{"the relay lost the deletion", true}, {"the relay kept it", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(++n);
    const std::string passphrase = "a passphrase of two devices, case " + suffix;
    auto a = device("a" + suffix, passphrase);
    auto b = device("b" + suffix, passphrase);
    const std::string note = capture(*a, "the boathouse key hangs by the door, case " + suffix);
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    ASSERT_NO_FATAL_FAILURE(cycle(*b));
    ASSERT_FALSE(memory(*b, note).is_null());

    ASSERT_EQ(a->client()->del("/memories/" + note).status, 200);
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    const std::string vault = vault_id(*a);
    if (c.relay_loses_the_deletion) {
      ASSERT_EQ(relay.drop_blobs(vault, [&](const nlohmann::json& blob) {
        return blob["memory_id"] == note && blob["deleted"] == true;
      }), 1u);
    }
    const std::string text = "the boathouse key is with the harbour master now, case " + suffix;
    ASSERT_EQ(b->client()->patch("/memories/" + note, {{"content", text}}).status, 200);

    ASSERT_NO_FATAL_FAILURE(set_up_again(*a));
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    if (c.relay_loses_the_deletion) {
      const auto sent = blobs_of(vault, note);
      ASSERT_FALSE(sent.empty());
      ASSERT_TRUE(sent.front()["deleted"].get<bool>()) << "the deletion went again";
    }
    ASSERT_NO_FATAL_FAILURE(cycle(*b));
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    EXPECT_EQ(content(*a, note), text);
    EXPECT_EQ(content(*b, note), text);
    EXPECT_TRUE(sync_warnings(*b, note).empty()) << b->process().out();
  }
}

// The relay holds a version of a note that no device takes (its clock too far ahead, or more tags
// than a memory holds), above what the devices hold; then it loses A's next push of the note. A,
// set up again, counts only what it took as held by the relay: it sends its version again, and
// both devices hold the same text.
TEST_F(RelayLost, AVersionNoDeviceTakesHidesNoPushTheRelayLost) {
  struct Case {
    std::string name;
    bool far_ahead;  // else past the bounds of tags
  };
  const std::vector<Case> cases = {{"a clock 2^40", true}, {"a hundred tags", false}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(++n);
    nlohmann::json team = relay.team_sync_config();
    team["vault_id"] = "team vault, case " + suffix;
    const std::string vault = team["vault_id"];
    auto a = device("a" + suffix, "pass " + suffix, {}, team);
    auto b = device("b" + suffix, "pass " + suffix, {}, team);
    const std::string note = capture(*a, "the water meter reads 4711, case " + suffix);
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    ASSERT_NO_FATAL_FAILURE(cycle(*b));
    ASSERT_FALSE(memory(*b, note).is_null());

    const tovrel::test::VaultDevice other{vault, StandInRelay::kTeamEncKey, StandInRelay::kTeamHmacKey, "device-z"};
    nlohmann::json envelope = {{"id", note}, {"content", "a version no device takes, case " + suffix}};
    std::uint64_t clock = std::uint64_t{1} << 40;
    if (!c.far_ahead) {
      nlohmann::json tags = nlohmann::json::array();
      for (int i = 0; i < 100; ++i) tags.push_back("tag" + std::to_string(i));
      envelope["tags"] = tags;
      clock = 1000;
    }
    relay.put_blob(vault, other.blob(note, envelope.dump(), clock, tovrel::format_store_time(tovrel::clock_now())));
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    ASSERT_NO_FATAL_FAILURE(cycle(*b));

    const std::string text = "the water meter reads 4802, case " + suffix;
    ASSERT_EQ(a->client()->patch("/memories/" + note, {{"content", text}}).status, 200);
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    const std::string a_id = read_json(a->vault() / "device.json")["device_id"];
    const auto pushed = blobs_of(vault, note, a_id);
    ASSERT_FALSE(pushed.empty());
    const std::uint64_t last = pushed.front()["vector_clock"];
    ASSERT_EQ(relay.drop_blobs(vault, [&](const nlohmann::json& blob) {
      return blob["memory_id"] == note && blob["vector_clock"] == last;
    }), 1u) << "the relay lost A's last push";

    ASSERT_NO_FATAL_FAILURE(set_up_again(*a));
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    ASSERT_NO_FATAL_FAILURE(cycle(*b));
    EXPECT_EQ(content(*a, note), text);
    EXPECT_EQ(content(*b, note), text);
  }
}

// A vault an earlier version kept the versions of in its state file, that file gone too, holds no
// version of its memories; the relay lost its last push of a note, which the other device holds.
// Set up again, it meets the relay's older version with its own later copy: it keeps that copy,
// sends it to every device, and names the note in a WARN: both devices end with one text.
TEST_F(RelayLost, AVaultThatLostItsVersionsAndAPushEndsWithOneTextOnEveryDeviceAndSaysSo) {
  const std::string passphrase = "a passphrase of a vault from an earlier version";
  auto a = device("a", passphrase);
  auto b = device("b", passphrase);
  const std::string note = capture(*a, "the shed's padlock code is 3141");
  ASSERT_NO_FATAL_FAILURE(cycle(*a));
  ASSERT_NO_FATAL_FAILURE(cycle(*b));
  const std::string text = "the shed's padlock code is 2718";
  ASSERT_EQ(a->client()->patch("/memories/" + note, {{"content", text}}).status, 200);
  ASSERT_NO_FATAL_FAILURE(cycle(*a));
  ASSERT_NO_FATAL_FAILURE(cycle(*b));
  ASSERT_EQ(content(*b, note), text);
  const std::string vault = vault_id(*a);
  const std::uint64_t last = blobs_of(vault, note).front()["vector_clock"];
  ASSERT_EQ(relay.drop_blobs(vault, [&](const nlohmann::json& blob) {
    return blob["memory_id"] == note && blob["vector_clock"] == last;
  }), 1u) << "the relay lost A's last push";

  // The vault as an earlier version that kept the versions in sync_state.json leaves it, that
  // file gone: no version recorded.
  ASSERT_EQ(a->stop(), 0);
  {
    auto store = tovrel::open_with_passphrase(a->vault(), passphrase);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    ASSERT_TRUE(store->with_connection([](tovrel::sql::Connection& conn) { return conn.exec("DELETE FROM known_versions"); }));
  }
  std::filesystem::remove(a->vault() / "sync_state.json");
  ASSERT_TRUE(a->start());
  ASSERT_TRUE(tovrel::test::first_cycle_ended(*a));
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(cycle(*a));
  ASSERT_NO_FATAL_FAILURE(cycle(*b));

  EXPECT_EQ(content(*a, note), text);
  EXPECT_EQ(content(*b, note), text);
  EXPECT_EQ(sync_warnings(*a, "sync: memory " + note + ": ").size(), 1u) << a->process().out();
}

}  // namespace
