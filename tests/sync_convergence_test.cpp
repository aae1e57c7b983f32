// Every device ends with the same version of every memory: two or three daemons of one passphrase
// on one stand-in relay vault, their cycles run when the test asks; and one daemon a vault.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/embed_test_support.hpp"
#include "support/process.hpp"
#include "support/stand_in_relay.hpp"
#include "support/sync_cycles.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::DaemonOptions;
using tovrel::test::eventually;
using tovrel::test::RelayFault;
using tovrel::test::StandInRelay;
using tovrel::test::sync_warnings;
using tovrel::test::TestDaemon;

constexpr char kPassphrase[] = "one passphrase for every device";

nlohmann::json read_json(const std::filesystem::path& path) {
  return nlohmann::json::parse(tovrel::testing::read_text(path), nullptr, false);
}

class Convergence : public ::testing::Test {
 protected:
  StandInRelay relay;
  tovrel::testing::TempDir vaults;

  // A daemon of the passphrase's relay vault whose cycles run only when asked (an interval of an
  // hour), its first cycle over; `env`: more of its environment; `device_id`: its id, when the test
  // needs to know which of two devices wins a tie of clocks; `config`: more of its config.json.
  std::unique_ptr<TestDaemon> device(const std::string& name, const tovrel::test::EnvChanges& env = {},
                                     const std::optional<std::string>& device_id = std::nullopt,
                                     const nlohmann::json& config = nlohmann::json::object()) {
    const auto dir = vaults / name;
    std::filesystem::create_directories(dir);
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
    nlohmann::json settings = config;
    settings["sync"] = {{"enabled", true}, {"server_url", relay.url()}, {"interval_secs", 3600}};
    tovrel::testing::write_text(dir / "config.json", settings.dump(2));
    if (device_id) {
      tovrel::testing::write_text(dir / "device.json", nlohmann::json{{"device_id", *device_id}}.dump(2));
    }
    DaemonOptions options;
    options.vault = dir;
    options.args = {"--passphrase", kPassphrase};
    options.env = {{"TOVREL_LOG", tovrel::test::kSyncDebugLog}};
    for (const auto& [key, value] : env) options.env[key] = value;
    auto started = std::make_unique<TestDaemon>(std::move(options));
    EXPECT_NE(started->process().out().find("daemon ready"), std::string::npos) << started->process().err();
    first_cycle(*started);
    return started;
  }

  static void first_cycle(const TestDaemon& d) { ASSERT_TRUE(tovrel::test::first_cycle_ended(d)); }
  // One more cycle of a daemon, begun after the call, to its end.
  static void cycle(const TestDaemon& d) { ASSERT_TRUE(tovrel::test::one_more_cycle(d)); }
  // The cycles of several daemons, asked for at once, to their ends.
  static void cycles_at_once(const std::vector<const TestDaemon*>& devices) {
    ASSERT_TRUE(tovrel::test::one_more_cycle_each(devices));
  }
  // Cycles of `d` until `done` holds after one; false once `deadline` has passed (or a cycle
  // did not end).
  static bool cycles_until(const TestDaemon& d, const std::function<bool()>& done, std::chrono::milliseconds deadline) {
    bool failed = false;
    const bool held = eventually(
        [&] {
          const auto ran = tovrel::test::one_more_cycle(d);
          EXPECT_TRUE(ran);
          failed = !ran;
          return failed || done();
        },
        deadline);
    return held && !failed;
  }

  // The memory as a daemon holds it; null when it holds none.
  static nlohmann::json memory(const TestDaemon& d, const std::string& id) {
    const auto reply = d.client()->get("/memories/" + id);
    if (reply.status == 404) return nullptr;
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }
  // The memory ids of the blobs the relay took from pushes after the `from`th request; of one
  // device's pushes only, when one is named.
  std::vector<std::string> pushed_since(std::size_t from, const std::string& device_id = {}) const {
    std::vector<std::string> ids;
    const auto pushes = relay.requests_to("push");
    for (std::size_t i = from; i < pushes.size(); ++i) {
      const auto body = nlohmann::json::parse(pushes[i].body, nullptr, false);
      if (!body.is_object()) continue;
      for (const auto& blob : body["blobs"]) {
        if (device_id.empty() || blob["device_id"] == device_id) ids.push_back(blob["memory_id"]);
      }
    }
    return ids;
  }
  static std::string device_id(const TestDaemon& d) {
    return read_json(d.vault() / "device.json")["device_id"].get<std::string>();
  }
  // A memory captured on `origin` and held by every one of `others` (the cycles between run).
  static std::string shared_memory(TestDaemon& origin, const std::vector<TestDaemon*>& others, const std::string& text) {
    const auto captured = origin.client()->post("/memories", {{"content", text}});
    EXPECT_EQ(captured.status, 200) << captured.body;
    const std::string id = captured.json().value("id", "");
    cycle(origin);
    for (TestDaemon* d : others) {
      cycle(*d);
      EXPECT_FALSE(memory(*d, id).is_null()) << d->vault();
    }
    return id;
  }
};

// Two devices in step seal one memory before either pulls the other's copy (here: neither pull is
// served), so both copies carry one clock. Every device ends with the same one, a device that joins
// later too, and the device whose copy lost says so.
TEST_F(Convergence, CopiesSealedAtOneClockSettleOnOneVersionEverywhere) {
  auto a = device("a");
  auto b = device("b");
  struct Case {
    std::string name;
    bool a_deletes;  // else A edits; B edits
  };
  const std::vector<Case> cases = {{"two edits", false}, {"an edit and a deletion", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto captured = a->client()->post("/memories", {{"content", "the harbour gate code, case " + std::to_string(++n)}});
    ASSERT_EQ(captured.status, 200) << captured.body;
    const std::string id = captured.json()["id"];
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    ASSERT_NO_FATAL_FAILURE(cycle(*b));
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    ASSERT_FALSE(memory(*b, id).is_null());

    if (c.a_deletes) {
      ASSERT_EQ(a->client()->del("/memories/" + id).status, 200);
    } else {
      ASSERT_EQ(a->client()->patch("/memories/" + id, {{"tags", {"edited-on-a"}}}).status, 200);
    }
    ASSERT_EQ(b->client()->patch("/memories/" + id, {{"tags", {"edited-on-b"}}}).status, 200);
    const std::size_t pushes = relay.requests_to("push").size();
    relay.set_fault("pull", RelayFault::status(503, R"({"error":"busy"})"));
    ASSERT_NO_FATAL_FAILURE(cycles_at_once({a.get(), b.get()}));
    relay.clear_faults();
    ASSERT_EQ(pushed_since(pushes).size(), 2u) << "both sealed it";
    const auto sealed = relay.requests_to("push");
    ASSERT_EQ(nlohmann::json::parse(sealed[pushes].body)["blobs"][0]["vector_clock"],
              nlohmann::json::parse(sealed[pushes + 1].body)["blobs"][0]["vector_clock"])
        << "at one clock";

    for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(cycles_at_once({a.get(), b.get()}));
    auto joining = device("joining-" + std::to_string(n));
    // The copy of the greater device id stands; the other device says its own lost.
    const bool a_stands = read_json(a->vault() / "device.json")["device_id"].get<std::string>() >
                          read_json(b->vault() / "device.json")["device_id"].get<std::string>();
    const nlohmann::json standing = a_stands ? (c.a_deletes ? nlohmann::json() : nlohmann::json{"edited-on-a"})
                                             : nlohmann::json{"edited-on-b"};
    for (const TestDaemon* d : {a.get(), b.get(), joining.get()}) {
      const nlohmann::json held = memory(*d, id);
      EXPECT_EQ(held.is_null() ? held : held["tags"], standing) << d->vault();
    }
    TestDaemon& lost = a_stands ? *b : *a;
    TestDaemon& stood = a_stands ? *a : *b;
    const auto told = sync_warnings(lost, "sync: memory " + id + ": the version sent from here was replaced");
    EXPECT_EQ(told.size(), 1u) << lost.process().out();
    EXPECT_TRUE(sync_warnings(stood, id).empty()) << stood.process().out();
  }
}

// A edits a memory, B edits it a moment later, A's cycle runs first, then B's: B's edit, the
// later, stands on both, and A, whose edit was sent and lost, names the memory in a WARN.
TEST_F(Convergence, OfTwoEditsInOneIntervalTheLaterStandsAndTheOtherDeviceIsTold) {
  auto a = device("a");
  auto b = device("b");
  const auto captured = a->client()->post("/memories", {{"content", "where the spare key to the boathouse is"}});
  ASSERT_EQ(captured.status, 200);
  const std::string id = captured.json()["id"];
  ASSERT_NO_FATAL_FAILURE(cycle(*a));
  ASSERT_NO_FATAL_FAILURE(cycle(*b));
  ASSERT_FALSE(memory(*b, id).is_null());

  ASSERT_EQ(a->client()->patch("/memories/" + id, {{"tags", {"edited-first"}}}).status, 200);
  std::this_thread::sleep_for(10ms);  // two edits, one after the other, by the devices' clocks
  ASSERT_EQ(b->client()->patch("/memories/" + id, {{"tags", {"edited-later"}}}).status, 200);
  ASSERT_NO_FATAL_FAILURE(cycle(*a));
  ASSERT_NO_FATAL_FAILURE(cycle(*b));
  ASSERT_NO_FATAL_FAILURE(cycle(*a));
  ASSERT_NO_FATAL_FAILURE(cycle(*b));

  EXPECT_EQ(memory(*a, id)["tags"], nlohmann::json{"edited-later"});
  EXPECT_EQ(memory(*b, id)["tags"], nlohmann::json{"edited-later"});
  const auto told = sync_warnings(*a, "sync: memory " + id + ": ");
  ASSERT_EQ(told.size(), 1u) << a->process().out();
  EXPECT_EQ(told[0].find("boathouse"), std::string::npos) << "the memory is named, never its content";
  EXPECT_TRUE(sync_warnings(*b, id).empty()) << b->process().out();
}

// A device linked again (the setup commands delete sync_state.json) while another device edited a
// memory it holds sends nothing before its first pull has reached the relay's present, whatever
// the vault's size and whether that pull fails first; then only what the relay lacks. The edit
// made elsewhere stands on every device, a device that joins later too.
TEST_F(Convergence, ARelinkedDeviceOverwritesNoEditMadeElsewhere) {
  constexpr std::size_t kMemories = 600;  // more than a page, and more than a push
  auto a = device("a");
  ASSERT_TRUE(tovrel::test::import_memories(*a, kMemories, 200));
  ASSERT_TRUE(cycles_until(
      *a, [&] { return a->client()->get("/sync/status").json().value("pending_push_count", -1) == 0; }, 300s));
  auto b = device("b");
  ASSERT_NO_FATAL_FAILURE(cycle(*b));
  ASSERT_EQ(tovrel::test::memories_total(*b), std::int64_t(kMemories));

  // The oldest changes, which a push of the whole vault sends first: those of A's first push.
  const std::vector<std::string> oldest = pushed_since(0);
  ASSERT_EQ(oldest.size(), kMemories);

  struct Case {
    std::string name;
    bool first_pull_fails;
  };
  const std::vector<Case> cases = {{"its first pull served", false}, {"its first pull answered 503", true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string edited = oldest[n];
    const std::string text = "edited on B while A was linked again, case " + std::to_string(++n);
    ASSERT_EQ(b->client()->patch("/memories/" + edited, {{"content", text}}).status, 200);
    ASSERT_NO_FATAL_FAILURE(cycle(*b));

    ASSERT_EQ(a->stop(), 0);
    std::filesystem::remove(a->vault() / "sync_state.json");
    const std::size_t pushes = relay.requests_to("push").size();
    if (c.first_pull_fails) {
      RelayFault refused = RelayFault::status(503, R"({"error":"busy"})");
      refused.times = 1;
      relay.set_fault("pull", refused);
    }
    ASSERT_TRUE(a->start());
    ASSERT_NO_FATAL_FAILURE(first_cycle(*a));
    for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(cycle(*a));
    ASSERT_NO_FATAL_FAILURE(cycle(*b));
    EXPECT_TRUE(pushed_since(pushes).empty()) << "the relay holds every memory of A at its version or newer";
    EXPECT_FALSE(read_json(a->vault() / "sync_state.json").contains("awaiting_first_pull_since"));

    auto joining = device("joining-" + std::to_string(n));
    for (TestDaemon* d : {a.get(), b.get(), joining.get()}) {
      EXPECT_EQ(memory(*d, edited)["content"], text) << d->vault();
    }
  }
}

// One daemon a vault: a second one, on another port or the same, refuses before it opens the vault
// (here it has a passphrase that would not open it), naming the first; the first serves on.
TEST_F(Convergence, ASecondDaemonOnAServedVaultIsRefused) {
  auto first = device("served");
  struct Case {
    std::string name;
    bool same_port;
  };
  for (const Case& c : std::vector<Case>{{"another port", false}, {"the same port", true}}) {
    SCOPED_TRACE(c.name);
    DaemonOptions options;
    options.vault = first->vault();
    options.args = {"--passphrase", "a passphrase that opens nothing here"};
    if (c.same_port) options.port = first->port();
    options.wait_ready = false;
    TestDaemon second(std::move(options));
    EXPECT_EQ(second.process().wait(30s), 1);
    const std::string err = second.process().err();
    EXPECT_NE(err.find("another tovreld (pid " + std::to_string(first->process().pid()) + ", serving http://127.0.0.1:" +
                       std::to_string(first->port()) + ") already serves the vault"),
              std::string::npos)
        << err;
    EXPECT_EQ(second.process().out().find("daemon ready"), std::string::npos);
  }
  EXPECT_EQ(first->client()->get("/health").status, 200);
  ASSERT_EQ(first->stop(), 0);
  ASSERT_TRUE(first->start()) << "the vault is free once its daemon has stopped";
}

// A device whose clock runs a minute ahead stamps its edits a minute later than the other's clock
// says. Both edit one note in turns, their cycles at once: every edit leaves its device with the
// cycle after it, or is replaced there by the other device's later edit and told; and both end
// holding the same text. (Each device looks back with every cycle: to the device ahead, the other's
// blobs come a minute late. Cycles at once seal both edits of a round at one clock, and the device
// ahead has the greater id, so its copy wins such a tie and reaches the other device.)
TEST_F(Convergence, EveryEditLeavesItsDeviceOrIsToldWhenOneClockIsAMinuteAhead) {
  auto a = device("a", {{"TOVRELD_SYNC_LOOK_BACK_SECS", "0"}}, "10000000-0000-4000-8000-000000000000");
  auto b = device("b",
                  {{"TOVRELD_SYNC_LOOK_BACK_SECS", "0"},
                   {"LD_PRELOAD", WRONG_CLOCK_PRELOAD},
                   {"TOVREL_TEST_CLOCK_OFFSET_MS", "60000"}},
                  "f0000000-0000-4000-8000-000000000000");
  const std::string id = shared_memory(*a, {b.get()}, "the note both devices keep editing");
  const std::vector<const TestDaemon*> devices = {a.get(), b.get()};
  for (int round = 1; round <= 6; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    const std::size_t pushes = relay.requests_to("push").size();
    std::vector<std::size_t> told_before;
    for (TestDaemon* d : {a.get(), b.get()}) told_before.push_back(sync_warnings(*d, id).size());
    for (TestDaemon* d : {a.get(), b.get()}) {
      const std::string text = "edit " + std::to_string(round) + " made on " + d->vault().filename().string();
      ASSERT_EQ(d->client()->patch("/memories/" + id, {{"content", text}}).status, 200);
    }
    ASSERT_NO_FATAL_FAILURE(cycles_at_once(devices));
    for (std::size_t i = 0; i < devices.size(); ++i) {
      TestDaemon& d = i == 0 ? *a : *b;
      const bool pushed = !pushed_since(pushes, device_id(d)).empty();
      const bool told = sync_warnings(d, id).size() > told_before[i];
      EXPECT_TRUE(pushed || told) << d.vault().filename() << " " << d.process().out();
    }
  }
  for (int round = 0; round < 2; ++round) ASSERT_NO_FATAL_FAILURE(cycles_at_once(devices));
  EXPECT_EQ(memory(*a, id)["content"], memory(*b, id)["content"]);
  EXPECT_EQ(a->client()->get("/sync/status").json()["pending_push_count"], 0);
}

// Two devices whose clocks lie two minutes apart (one a minute ahead of the relay, the other a
// minute behind) and that look back only once an hour. An edit made on one after the other's last
// pull reaches the other with its next cycle, whichever runs ahead: the device ahead has just
// pulled its own note, dated by its clock later than anything the device behind seals within two
// minutes.
TEST_F(Convergence, AnEditMadeAfterTheOtherDevicesLastPullArrivesWithItsNextCycleWhateverTheClocksSay) {
  const auto clock = [](const char* offset_ms) {
    return tovrel::test::EnvChanges{{"TOVRELD_SYNC_LOOK_BACK_SECS", "3600"},
                                    {"LD_PRELOAD", WRONG_CLOCK_PRELOAD},
                                    {"TOVREL_TEST_CLOCK_OFFSET_MS", offset_ms}};
  };
  auto ahead = device("ahead", clock("60000"));
  auto behind = device("behind", clock("-60000"));
  // Each has pulled the other's blobs before: what they tell of the other's clock is known.
  const std::string id = shared_memory(*behind, {ahead.get()}, "the note both devices edit");
  ASSERT_NO_FATAL_FAILURE(cycle(*behind));
  struct Case {
    std::string name;
    TestDaemon* editor;
    TestDaemon* reader;
  };
  const std::vector<Case> cases = {{"the device behind edits", behind.get(), ahead.get()},
                                   {"the device ahead edits", ahead.get(), behind.get()}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // The reader's last pull brings its own note: its cursor moves to that note's date.
    const auto own = c.reader->client()->post("/memories", {{"content", "a note of the reader, case " + std::to_string(n)}});
    ASSERT_EQ(own.status, 200) << own.body;
    ASSERT_NO_FATAL_FAILURE(cycle(*c.reader));
    ASSERT_NO_FATAL_FAILURE(cycle(*c.reader));

    const std::string text = "edited after the other's last pull, case " + std::to_string(n);
    ASSERT_EQ(c.editor->client()->patch("/memories/" + id, {{"content", text}}).status, 200);
    ASSERT_NO_FATAL_FAILURE(cycle(*c.editor));
    ASSERT_NO_FATAL_FAILURE(cycle(*c.reader));
    EXPECT_EQ(memory(*c.reader, id)["content"], text) << c.reader->process().out();
  }
}

// Two devices that capture the same texts (or import one note each) hold one memory per id, each
// written as it came, and once both hold both, cycles push nothing: no copy is taken for a
// duplicate of a memory here, strengthened or re-dated, and sent back. A copy whose text the noise
// filter would refuse in a capture is held too: another device made it.
TEST_F(Convergence, OneTextUnderTwoIdsIsHeldUnderBothAndPushedNoMore) {
  auto a = device("a");
  auto b = device("b");
  const std::vector<std::string> texts = {"the boiler is serviced every October",
                                          "the spare key is under the third flower pot",
                                          "the wifi password is on the fridge door"};
  std::vector<std::string> ids;
  for (TestDaemon* d : {a.get(), b.get()}) {
    for (const std::string& text : texts) {
      const auto captured = d->client()->post("/memories", {{"content", text}});
      ASSERT_EQ(captured.status, 200) << captured.body;
      ids.push_back(captured.json()["id"]);
    }
  }
  const auto shortened = a->client()->post("/memories", {{"content", "a note that is shortened to one word"}});
  ASSERT_EQ(shortened.status, 200);
  ids.push_back(shortened.json()["id"]);
  ASSERT_EQ(a->client()->patch("/memories/" + ids.back(), {{"content", "shortened"}}).status, 200);

  for (int round = 0; round < 2; ++round) {
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    ASSERT_NO_FATAL_FAILURE(cycle(*b));
  }
  for (TestDaemon* d : {a.get(), b.get()}) {
    for (const std::string& id : ids) EXPECT_FALSE(memory(*d, id).is_null()) << id << " on " << d->vault();
  }
  const std::size_t pushes = relay.requests_to("push").size();
  for (int round = 0; round < 3; ++round) ASSERT_NO_FATAL_FAILURE(cycles_at_once({a.get(), b.get()}));
  EXPECT_TRUE(pushed_since(pushes).empty());
}

// The authenticator joins a blob's memory id and device id with nothing between them, so a relay
// can move a character from one into the other and the blob still verifies. Such a blob is
// refused, with a WARN; the copy as it was sealed is taken.
TEST_F(Convergence, ABlobWhoseMemoryIdIsNotItsEnvelopesIsRefused) {
  auto a = device("a");
  const auto captured = a->client()->post("/memories", {{"content", "a memory a relay tampers with"}});
  ASSERT_EQ(captured.status, 200);
  const std::string id = captured.json()["id"];
  ASSERT_NO_FATAL_FAILURE(cycle(*a));
  const std::string vault_id = read_json(a->vault() / "config.json")["sync"]["vault_id"];
  nlohmann::json sealed;
  for (const auto& blob : relay.blobs(vault_id)) {
    if (blob["memory_id"] == id) sealed = blob;
  }
  ASSERT_TRUE(sealed.is_object());
  nlohmann::json shifted = sealed;
  const std::string sealer = sealed["device_id"];
  shifted["memory_id"] = id + sealer.substr(0, 1);
  shifted["device_id"] = sealer.substr(1);
  RelayFault tampering;
  tampering.answer = [shifted](const tovrel::test::RelayRequest&) {
    return tovrel::test::RelayReply::json(200, {{"blobs", {shifted}}, {"has_more", false}});
  };
  relay.set_fault("pull", tampering);

  auto b = device("b", {{"TOVRELD_SYNC_LOOK_BACK_SECS", "0"}});  // the look back brings the copy as sealed
  EXPECT_TRUE(memory(*b, id).is_null());
  const auto refused = sync_warnings(*b, "its envelope is of memory " + id);
  EXPECT_EQ(refused.size(), 1u) << b->process().out();
  relay.clear_faults();
  ASSERT_NO_FATAL_FAILURE(cycle(*b));
  EXPECT_FALSE(memory(*b, id).is_null());
}

// A device linked again walks every version of its memories at the relay, oldest first, and
// judges by the latest of each: what it holds as the relay's latest is not pushed again, and no
// change is told lost where none was made. Here A captured two memories and edited the first, B
// edited the second, and A, holding both latest versions, is linked again.
TEST_F(Convergence, ARelinkWalkingEveryVersionPushesNothingUnchangedAndTellsNoLoss) {
  auto a = device("a");
  auto b = device("b");
  const std::string first = shared_memory(*a, {b.get()}, "the first note, edited on A");
  const std::string second = shared_memory(*a, {b.get()}, "the second note, edited on B");
  ASSERT_EQ(a->client()->patch("/memories/" + first, {{"tags", {"edited-on-a"}}}).status, 200);
  ASSERT_NO_FATAL_FAILURE(cycle(*a));
  ASSERT_EQ(b->client()->patch("/memories/" + second, {{"tags", {"edited-on-b"}}}).status, 200);
  ASSERT_NO_FATAL_FAILURE(cycle(*b));
  ASSERT_NO_FATAL_FAILURE(cycle(*a));
  ASSERT_EQ(memory(*a, second)["tags"], nlohmann::json{"edited-on-b"});

  ASSERT_EQ(a->stop(), 0);
  std::filesystem::remove(a->vault() / "sync_state.json");
  const std::size_t pushes = relay.requests_to("push").size();
  ASSERT_TRUE(a->start());
  ASSERT_NO_FATAL_FAILURE(first_cycle(*a));
  for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(cycle(*a));
  EXPECT_FALSE(read_json(a->vault() / "sync_state.json").contains("awaiting_first_pull_since"));
  EXPECT_TRUE(pushed_since(pushes).empty());
  EXPECT_TRUE(sync_warnings(*a, "sync: ").empty()) << a->process().out();
  EXPECT_EQ(memory(*a, first)["tags"], nlohmann::json{"edited-on-a"});
  EXPECT_EQ(memory(*a, second)["tags"], nlohmann::json{"edited-on-b"});
}

// A device linked again holds back what it held before until its first pull has reached the
// relay's present: while that lasts, GET /sync/status says since when, and once it has lasted an
// hour (a relay that fails every pull) a WARN says what is held back.
TEST_F(Convergence, AFirstPullAwaitedForAnHourIsToldInTheStatusAndTheLog) {
  const std::string since = "2026-01-01T00:00:00+00:00";
  const auto dir = vaults / "a";
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, std::filesystem::perm_options::replace);
  tovrel::testing::write_text(dir / "sync_state.json",
                              nlohmann::json{{"awaiting_first_pull_since", since}, {"known_clocks", {}}}.dump(2));
  relay.set_fault("pull", RelayFault::status(503, R"({"error":"busy"})"));
  auto a = device("a");
  const auto status = a->client()->get("/sync/status").json();
  EXPECT_EQ(status["awaiting_first_pull_since"], since) << status.dump();
  const auto told = sync_warnings(*a, "the first pull after sync was set up has not reached the relay's present since " + since);
  EXPECT_EQ(told.size(), 1u) << a->process().out();
  ASSERT_NO_FATAL_FAILURE(cycle(*a));
  EXPECT_EQ(sync_warnings(*a, "has not reached the relay's present").size(), 1u) << "once a process";

  relay.clear_faults();
  ASSERT_NO_FATAL_FAILURE(cycle(*a));
  EXPECT_TRUE(a->client()->get("/sync/status").json()["awaiting_first_pull_since"].is_null());
}

// A device linked again (its sync_state.json gone) weighs what the relay holds against the version
// of each memory its vault holds, by the order every device shares, whatever the two devices'
// clocks say of when each change was made. Here A captured two notes, B edited one and deleted the
// other a few seconds later, and A, whose clock is a minute ahead of B's, was linked again: the
// relay's pages (by the sealing devices' dates) bring B's versions before A's own. B's edit and
// deletion stand on every device, a device that joins afterwards too, and A pushes neither note.
TEST_F(Convergence, ARelinkedDeviceWeighsVersionsByTheirOrderWhateverTheTwoClocksSay) {
  struct Case {
    std::string name;
    std::string a_offset_ms;  // A's clock against the true one
    std::string b_offset_ms;
  };
  const std::vector<Case> cases = {{"A's clock a minute ahead", "60000", "0"},
                                   {"B's clock a minute behind", "0", "-60000"}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(++n);
    const auto clock = [](const std::string& offset) {
      return tovrel::test::EnvChanges{{"LD_PRELOAD", WRONG_CLOCK_PRELOAD}, {"TOVREL_TEST_CLOCK_OFFSET_MS", offset}};
    };
    auto a = device("a" + suffix, clock(c.a_offset_ms));
    auto b = device("b" + suffix, clock(c.b_offset_ms));
    const std::string edited = shared_memory(*a, {b.get()}, "the gate code of the allotment, case " + suffix);
    const std::string deleted = shared_memory(*a, {b.get()}, "the old alarm code, case " + suffix);
    const std::string text = "the gate code changed on B, case " + suffix;
    ASSERT_EQ(b->client()->patch("/memories/" + edited, {{"content", text}}).status, 200);
    ASSERT_EQ(b->client()->del("/memories/" + deleted).status, 200);
    ASSERT_NO_FATAL_FAILURE(cycle(*b));

    ASSERT_EQ(a->stop(), 0);
    std::filesystem::remove(a->vault() / "sync_state.json");
    const std::size_t pushes = relay.requests_to("push").size();
    ASSERT_TRUE(a->start());
    ASSERT_NO_FATAL_FAILURE(first_cycle(*a));
    for (int i = 0; i < 2; ++i) ASSERT_NO_FATAL_FAILURE(cycle(*a));
    EXPECT_FALSE(read_json(a->vault() / "sync_state.json").contains("awaiting_first_pull_since"));
    ASSERT_NO_FATAL_FAILURE(cycle(*b));
    const std::vector<std::string> pushed = pushed_since(pushes, device_id(*a));
    EXPECT_EQ(std::count(pushed.begin(), pushed.end(), edited), 0);
    EXPECT_EQ(std::count(pushed.begin(), pushed.end(), deleted), 0);

    auto joining = device("joining-" + suffix);
    for (const TestDaemon* d : {a.get(), b.get(), joining.get()}) {
      const nlohmann::json held = memory(*d, edited);
      EXPECT_EQ(held.is_null() ? held : held["content"], text) << d->vault();
      EXPECT_TRUE(memory(*d, deleted).is_null()) << d->vault();
    }
  }
}

// A device linked again whose latest push the relay lost (a relay restored from an older backup)
// pushes that version again once its first pull has reached the relay's present, however its
// start is stopped on the way: here by kill -9, or by an ordinary stop, right after a push that
// went beside a long page of that pull (which saves what the push made known).
TEST_F(Convergence, ARelinkStoppedAfterAPushBesideALongPagePushesWhatTheRelayLost) {
  struct Case {
    std::string name;
    int signal;
  };
  const std::vector<Case> cases = {{"kill -9", SIGKILL}, {"SIGTERM", SIGTERM}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(++n);
    auto a = device("a" + suffix, {{"TOVRELD_SYNC_PAGE_SECS", "3"}});
    auto b = device("b" + suffix);
    const std::string note = shared_memory(*a, {b.get()}, "where the boat is moored, case " + suffix);
    // A memory of B, dated after the note, whose page the relay will trickle in.
    const auto big = b->client()->post("/memories", {{"content", std::string(60'000, 'w') + " case " + suffix}});
    ASSERT_EQ(big.status, 200) << big.body;
    ASSERT_NO_FATAL_FAILURE(cycle(*b));
    const std::string text = "moored at the north jetty now, case " + suffix;
    ASSERT_EQ(a->client()->patch("/memories/" + note, {{"content", text}}).status, 200);
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    const std::string vault_id = read_json(a->vault() / "config.json")["sync"]["vault_id"];
    const std::string a_id = device_id(*a);
    std::uint64_t last_clock = 0;
    for (const auto& blob : relay.blobs(vault_id)) {
      if (blob["memory_id"] == note && blob["device_id"] == a_id) last_clock = std::max<std::uint64_t>(last_clock, blob["vector_clock"]);
    }
    ASSERT_EQ(relay.drop_blobs(vault_id, [&](const nlohmann::json& blob) {
      return blob["memory_id"] == note && blob["vector_clock"] == last_clock;
    }), 1u) << "the relay lost A's last push";

    // A linked again. Its first pull takes the note from a page of its own, then the big memory
    // at 2 000 bytes a second, longer than a page time: a memory captured meanwhile goes beside it.
    ASSERT_EQ(a->stop(), 0);
    std::filesystem::remove(a->vault() / "sync_state.json");
    std::vector<nlohmann::json> first_page;
    for (const auto& blob : relay.blobs(vault_id)) {
      if (blob["memory_id"] == note) first_page.push_back(blob);
    }
    RelayFault note_alone;
    note_alone.times = 1;
    note_alone.answer = [first_page](const tovrel::test::RelayRequest&) {
      return tovrel::test::RelayReply::json(200, {{"blobs", first_page}, {"has_more", true}});
    };
    relay.set_fault("pull", note_alone);
    relay.set_rate("pull", tovrel::test::RelayRate{2000, std::nullopt});
    ASSERT_TRUE(a->start());
    const auto captured = a->client()->post("/memories", {{"content", "captured while the long page arrives " + suffix}});
    ASSERT_EQ(captured.status, 200) << captured.body;
    const std::string fresh = captured.json()["id"];
    const auto at_relay = [&](const std::string& id) {
      for (const auto& blob : relay.blobs(vault_id)) {
        if (blob["memory_id"] == id) return true;
      }
      return false;
    };
    ASSERT_TRUE(eventually([&] { return at_relay(fresh); }, 120s)) << a->process().out();
    ASSERT_TRUE(eventually([&] { return read_json(a->vault() / "sync_state.json").contains("vector_clock"); }, 60s))
        << "the push's save";
    a->process().signal(c.signal);
    ASSERT_TRUE(a->process().wait(30s));

    relay.clear_faults();
    relay.clear_rates();
    ASSERT_TRUE(a->start());
    ASSERT_NO_FATAL_FAILURE(first_cycle(*a));
    ASSERT_TRUE(cycles_until(
        *a, [&] { return !read_json(a->vault() / "sync_state.json").contains("awaiting_first_pull_since"); }, 300s));
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    ASSERT_NO_FATAL_FAILURE(cycle(*b));
    EXPECT_EQ(memory(*b, note)["content"], text);
    EXPECT_EQ(memory(*a, note)["content"], text);
  }
}

// Every write here that changes what a memory's blob carries is pushed: the way back that an
// automatic link gives an older memory, and the links `tovrel backfill-links` writes beside the
// daemon (here on a vault whose captures make no links of their own). The other device ends with
// every memory's links as this one has them, even where copies that link to each other arrive
// together.
TEST_F(Convergence, LinksMadeHereByTheCaptureAndTheBackfillReachTheOtherDevice) {
  struct Case {
    std::string name;
    bool backfill;
    std::vector<std::string> texts;  // semantic captures of more than 100 bytes: embedded, linked by their vectors
  };
  const std::vector<Case> cases = {
      {"automatic links, both ways",
       false,
       {"the boiler service is due in October and the engineer wants the garage cleared beforehand, so leave the side "
        "gate unlocked that morning",
        "the spare bicycle key hangs in the hall cupboard behind the blue raincoat, next to the torch and the spare "
        "fuses for the fuse box",
        "grandmother's birthday falls on a Sunday this year so the family lunch moves to the Saturday at the usual "
        "place by the river",
        "the allotment shed roof leaks at the back corner; buy felt and tacks before the winter rains set in properly "
        "this year"}},
      {"backfill-links beside the daemon",
       true,
       {"passport renewal forms are in the top drawer of the desk in the study, with two photographs clipped to the "
        "front page",
        "the neighbours at number twelve feed the cat whenever we travel; their spare key is on the red fob by the "
        "front door",
        "the car insurance renews on the third of March and the broker prefers a phone call to an email about any "
        "changes at all",
        "dentist appointments are every six months at the practice on Mill Road; the last one was in early June with "
        "doctor Hale"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string suffix = std::to_string(++n);
    const auto dir = vaults / ("a" + suffix);
    const auto model = dir / ".tovrel" / "models" / "sentence-transformers" / "all-MiniLM-L6-v2";
    ASSERT_NO_FATAL_FAILURE(tovrel::embed_test::make_model(model));
    const nlohmann::json config = c.backfill ? nlohmann::json{{"links", {{"auto_infer", false}}}} : nlohmann::json::object();
    auto a = device("a" + suffix, {}, std::nullopt, config);
    auto b = device("b" + suffix);
    std::vector<std::string> ids;
    for (const std::string& text : c.texts) {
      const auto captured = a->client()->post("/memories", {{"content", text}, {"layer", "semantic"}});
      ASSERT_EQ(captured.status, 200) << captured.body;
      ASSERT_EQ(captured.json()["skipped"], false) << captured.body;
      ids.push_back(captured.json()["id"]);
      // The first goes alone: the links the others make give it a way back after it was pushed.
      // The others go together, each linking to the others.
      if (ids.size() == 1) {
        ASSERT_NO_FATAL_FAILURE(cycle(*a));
      }
    }
    // Each memory's links as `d` holds them (equal weights come in either order).
    const auto links_of = [&](const TestDaemon& d) {
      std::map<std::string, nlohmann::json> links;
      for (const std::string& id : ids) {
        const nlohmann::json held = memory(d, id);
        nlohmann::json made = held.is_null() ? held : held["links"];
        if (made.is_array()) std::sort(made.begin(), made.end());
        links[id] = made;
      }
      return links;
    };
    const auto associative = [&](const TestDaemon& d) {
      std::size_t count = 0;
      for (const auto& [id, links] : links_of(d)) {
        for (const auto& link : links) count += link.value("link_type", "") == "associative";
      }
      return count;
    };
    ASSERT_NO_FATAL_FAILURE(cycle(*a));
    if (c.backfill) {
      ASSERT_EQ(associative(*a), 0u) << "the captures made no links by their vectors";
      ASSERT_NO_FATAL_FAILURE(cycle(*b));
      tovrel::test::ProcessOptions backfill;
      backfill.args = {"backfill-links", "--vault", dir.string(), "--min-similarity", "0"};
      std::filesystem::create_directories(vaults / "home");
      backfill.env = tovrel::test::isolated_env(vaults / "home");
      backfill.env["TOVREL_PASSPHRASE"] = kPassphrase;
      const auto ran = tovrel::test::run_program(TOVREL_EXE, backfill, 60s);
      ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
      ASSERT_NO_FATAL_FAILURE(cycle(*a));
    }
    const std::size_t made = associative(*a);
    ASSERT_GE(made, ids.size()) << "links made by the memories' vectors";
    ASSERT_NO_FATAL_FAILURE(cycle(*b));
    EXPECT_EQ(links_of(*b), links_of(*a));
    EXPECT_EQ(associative(*b), made);
  }
}

}  // namespace
