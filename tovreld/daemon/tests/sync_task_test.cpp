// The sync task's cycle between two vaults of one user ("devices" A and B, each with its own
// store and device id, the same keys and relay vault) through the stand-in relay, run in this
// process one cycle at a time.
#include "daemon/sync_task.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <limits>
#include <set>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/stand_in_relay.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"
#include "sync/envelope.hpp"
#include "sync/sealing.hpp"
#include "sync/state_files.hpp"
#include "sync/wire.hpp"
#include "tovrel-format/links.hpp"
#include "tovrel-format/memory_checks.hpp"
#include "tovrel-format/store_fetch.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/sync_store.hpp"
#include "tovrel-format/tombstones.hpp"
#include "tovrel-core/text.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tovrel;
using namespace tovrel::sync;
using tovrel::test::RelayReply;
using tovrel::test::RelayRequest;
using tovrel::test::RelayFault;
using tovrel::test::StandInRelay;
using tovrel::testing::LogCapture;

namespace asio = boost::asio;

constexpr std::string_view kVault = "vault-of-one-user";

// A blob as the relay holds it: one element of the push body the client sends.
nlohmann::json blob_json(const SyncBlob& blob) {
  return nlohmann::json::parse(write_push_request(std::span(&blob, 1)))["blobs"][0];
}

SyncKey key_of(std::uint8_t seed) {
  SyncKey key{};
  key.fill(seed);
  return key;
}

// The process's clock, held where a test puts it (the stand-in relay's Date follows it too).
class HeldClock {
 public:
  explicit HeldClock(UtcTime at) : ns_(at.time_since_epoch().count()) {}
  void set(UtcTime at) { ns_.store(at.time_since_epoch().count()); }
  UtcTime now() const { return UtcTime{std::chrono::nanoseconds{ns_.load()}}; }

 private:
  std::atomic<std::int64_t> ns_;
  tovrel::ScopedClock installed_{[this] { return now(); }};
};

template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, std::move(work), asio::use_future);
  ioc.run();
  return done.get();
}

// One device: a vault of its own, a sync client and the task's state.
struct Device {
  tovrel::testing::TempDir dir;
  std::optional<TovrelStore> store;
  SyncContext context;
  LoopState state;
  std::shared_ptr<std::vector<std::string>> published = std::make_shared<std::vector<std::string>>();

  Device(const StandInRelay& relay, std::string device_id, std::string vault = std::string(kVault)) {
    auto opened = open_with_passphrase(dir.path(), std::nullopt);
    // Thrown from the fixture's constructor, this ends the test before it starts.
    if (!opened) throw std::runtime_error("cannot open the device's vault: " + opened.error().to_string());
    store.emplace(std::move(*opened));
    context.client = std::make_shared<const SyncClient>(build_sync_client(
        relay.url(), std::move(vault), key_of(1), key_of(2), std::move(device_id), std::nullopt, 0));
    context.store = std::make_shared<SharedStore>(*store);
    context.vault_dir = dir.path();
    context.events = std::make_shared<EventChannel>(kEventChannelCapacity);
    context.memory_json = [published = published](const Tovrel& memory) {
      published->push_back(memory.id);
      return nlohmann::json{{"id", memory.id}};
    };
  }

  void cycle() { run(run_sync_cycle(context, state)); }
  void start() { state = run(load_loop_state(context)); }

  Tovrel save(Tovrel memory, std::optional<std::vector<double>> embedding = std::nullopt, bool checks = false) {
    SaveOptions options;
    options.apply_capture_checks = checks;
    options.embedding = std::move(embedding);
    options.embedding_model = "test-model";
    auto saved = save_tovrel(*store, memory, options);
    EXPECT_TRUE(saved && saved->stored());
    return memory;
  }
  Tovrel capture(std::string content) { return save(Tovrel::make(std::move(content), SourceKind::Chat, {})); }
  // A local edit: the memory as stored, changed by `edit`, saved with a new modified_at.
  template <class F>
  void edit(const std::string& id, F edit) {
    auto current = store->with_connection([&](sql::Connection& c) { return peek_tovrel(c, id); });
    ASSERT_TRUE(current);
    edit(*current);
    current->modified_at = clock_now();
    save(*current);
  }
  std::optional<Tovrel> find(const std::string& id) {
    auto found = store->with_connection([&](sql::Connection& c) { return peek_tovrel(c, id); });
    if (!found) return std::nullopt;
    return std::move(*found);
  }
  std::size_t unsynced() { return list_unsynced(*store, 1000)->size(); }
  std::size_t tombstones() { return list_tombstones(*store)->size(); }
  std::uint64_t clock() const { return context.client->local_clock->value(); }
  // The clock of every memory's known version, as the task knows them.
  std::map<std::string, std::uint64_t> known_clocks() const {
    std::map<std::string, std::uint64_t> clocks;
    state.known.for_each([&](const std::string& id, Version version, bool) { clocks.emplace(id, version.clock); });
    return clocks;
  }
  // The same as the vault keeps them.
  std::map<std::string, std::uint64_t> vault_clocks() const {
    std::map<std::string, std::uint64_t> clocks;
    auto held = store->with_connection([&](sql::Connection& c) { return read_known_versions(c); });
    EXPECT_TRUE(held);
    if (held) {
      for (const KnownVersion& version : *held) clocks.emplace(version.id, version.clock);
    }
    return clocks;
  }
};

// The memory ids of the blobs `device_id` pushed in the push requests from the `from`th on.
// The memory ids of the blobs pushed from the `from`th push request on that carry `device_id`
// (any, when it is empty).
std::multiset<std::string> pushed_ids(const StandInRelay& relay, const std::string& device_id, std::size_t from) {
  std::multiset<std::string> ids;
  const auto pushes = relay.requests_to("push");
  for (std::size_t i = from; i < pushes.size(); ++i) {
    const auto body = nlohmann::json::parse(pushes[i].body);
    for (const auto& blob : body["blobs"]) {
      if (device_id.empty() || blob["device_id"] == device_id) ids.insert(blob["memory_id"].get<std::string>());
    }
  }
  return ids;
}

class SyncCycle : public ::testing::Test {
 protected:
  StandInRelay relay;
  Device a{relay, "device-a"};
  Device b{relay, "device-b"};

  // A blob that a third device of this vault seals at `clock` (with the vault's keys), dated
  // `created_at` when given, put on the relay as if it had pushed it.
  SyncBlob put_sealed(const std::string& memory_id, const std::string& plaintext, std::uint64_t clock,
                      bool deleted = false, std::optional<std::string> created_at = std::nullopt) {
    auto sealer = std::make_shared<SyncClient>(*a.context.client);
    sealer->device_id = "device-c";
    sealer->local_clock = std::make_shared<DeviceClock>(clock - 1);
    SyncBlob blob = *seal_blob(*sealer, memory_id, plaintext, deleted);
    if (created_at) {
      blob.created_at = *created_at;
      blob.hmac = blob_hmac(key_of(2), blob.vault_id, blob.memory_id, blob.device_id, blob.vector_clock,
                            blob.ciphertext, blob.deleted, blob.created_at);
    }
    relay.put_blob(std::string(kVault), blob_json(blob));
    return blob;
  }
  // A memory that `device` seals at the clock after `after` (with the keys of `d`'s vault), dated
  // `dated` as its own clock tells it, put on the relay's `vault` as if that device had pushed it;
  // its id.
  std::string put_dated(const Device& d, const std::string& vault, const std::string& device, std::uint64_t after,
                        const std::string& content, UtcTime dated) {
    auto sealer = std::make_shared<SyncClient>(*d.context.client);
    sealer->device_id = device;
    sealer->local_clock = std::make_shared<DeviceClock>(after);
    const Tovrel memory = Tovrel::make(content, SourceKind::Chat, {});
    SyncBlob blob = *seal_blob(*sealer, memory.id, build_blob_envelope(memory, {}, std::nullopt), false);
    blob.created_at = format_store_time(dated);
    blob.hmac = blob_hmac(key_of(2), blob.vault_id, blob.memory_id, blob.device_id, blob.vector_clock,
                          blob.ciphertext, blob.deleted, blob.created_at);
    relay.put_blob(vault, blob_json(blob));
    return memory.id;
  }
  // A memory of that device, dated `created_at`.
  SyncBlob put_memory(const std::string& content, std::uint64_t clock, const std::string& created_at) {
    const Tovrel memory = Tovrel::make(content, SourceKind::Chat, {});
    return put_sealed(memory.id, build_blob_envelope(memory, {}, std::nullopt), clock, false, created_at);
  }

  // A memory captured on A and pulled by B, each cycle a little later on `held`.
  Tovrel held_by_both(HeldClock& held, const std::string& content) {
    const Tovrel memory = a.capture(content);
    held.set(clock_now() + 10s);
    a.cycle();
    held.set(clock_now() + 10s);
    b.cycle();
    return memory;
  }
  // A deletes the memory, or edits it (tagged "from-a").
  void change_on_a(const std::string& id, bool deletes) {
    if (deletes) {
      ASSERT_TRUE(delete_tovrel(*a.store, id, true));
    } else {
      ASSERT_NO_FATAL_FAILURE(a.edit(id, [](Tovrel& m) { m.tags = {"from-a"}; }));
    }
  }

  std::size_t pushes_from(const std::string& device_id) {
    std::size_t n = 0;
    for (const auto& request : relay.requests_to("push")) {
      auto body = nlohmann::json::parse(request.body);
      for (const auto& blob : body["blobs"]) n += blob["device_id"] == device_id;
    }
    return n;
  }
};

TEST_F(SyncCycle, ACaptureCrossesWholeAndIsNeitherPushedBackNorAppliedTwice) {
  const Tovrel target = a.capture("the target of the link");
  Tovrel memory = Tovrel::make("release notes for the sync engine", SourceKind::AiSession, {{"cwd", "/src/app"}});
  memory.layer = Layer::Semantic;
  memory.tags = {"sync", "engine"};
  memory.strength = 1.5;
  memory.project = "app";
  memory.links = {{target.id, 0.75, LinkType::Causal}};
  a.save(memory, std::vector<double>{0.25, -0.5, 1.0});
  a.start();
  b.start();

  a.cycle();
  EXPECT_EQ(a.unsynced(), 0u) << "both memories are stamped once the relay accepted them";
  EXPECT_EQ(a.state.known.size(), 2u);
  b.cycle();

  auto copy = b.find(memory.id);
  ASSERT_TRUE(copy);
  EXPECT_EQ(copy->content, memory.content);
  EXPECT_EQ(copy->layer, Layer::Semantic);
  EXPECT_EQ(copy->source, SourceKind::AiSession);
  EXPECT_EQ(copy->tags, memory.tags);
  EXPECT_EQ(copy->strength, 1.5);
  EXPECT_EQ(copy->project, "app");
  EXPECT_EQ(format_store_time(copy->modified_at), format_store_time(memory.modified_at));
  auto links = links_from(*b.store, memory.id);
  ASSERT_TRUE(links);
  EXPECT_EQ(*links, memory.links);
  auto embedding = b.store->with_connection([&](sql::Connection& c) { return read_stored_embedding(c, memory.id); });
  ASSERT_TRUE(embedding && *embedding);
  EXPECT_EQ(**embedding, (StoredEmbedding{"test-model", {0.25, -0.5, 1.0}}));
  EXPECT_EQ(*b.published, (std::vector<std::string>{target.id, memory.id}));
  EXPECT_EQ(b.unsynced(), 0u) << "a pulled memory does not count as changed here";
  EXPECT_GE(b.clock(), a.clock()) << "the pull raises the clock to the largest one received";

  // Later cycles neither push the copies back nor apply them again.
  b.cycle();
  a.cycle();
  b.cycle();
  EXPECT_EQ(pushes_from("device-b"), 0u);
  EXPECT_EQ(b.published->size(), 2u);

  // The vault and the state file keep what outlives the task.
  EXPECT_EQ(b.vault_clocks(), b.known_clocks());
  EXPECT_EQ(b.known_clocks().size(), 2u);
  const SyncStateFile saved = read_sync_state(b.dir.path());
  EXPECT_EQ(saved.vector_clock, b.clock());
  EXPECT_TRUE(saved.updated_at.has_value());
  EXPECT_EQ(read_sync_state(a.dir.path()).last_push, format_store_time(memory.modified_at));
  EXPECT_EQ(load_vector_clock(a.dir.path()), a.clock());
}

TEST_F(SyncCycle, ARemoteEditIsAppliedToTheSameMemoryWhateverTheCaptureChecksWouldSay) {
  struct Case {
    std::string name;
    std::string content;
    Layer layer;
    bool twin_on_b;  // B also holds another memory with the same text
    std::function<void(Tovrel&)> edit;
    std::function<void(const Tovrel&)> check;
  };
  const std::vector<Case> cases = {
      // A capture of the edited copy would be a duplicate of the other memory and strengthen it.
      {"tags of a memory whose text another memory shares", "the same words twice", Layer::Episodic, true,
       [](Tovrel& m) {
         m.tags = {"Edited Tag"};
         m.strength = 0.4;
       },
       [](const Tovrel& m) {
         EXPECT_EQ(m.tags, std::vector<std::string>{"Edited Tag"});
         EXPECT_EQ(m.strength, 0.4);
       }},
      // One word is noise for an episodic capture: the layer edit would be dropped as noise.
      {"layer of a one-word memory", "kubernetes", Layer::Semantic, false,
       [](Tovrel& m) { m.layer = Layer::Episodic; }, [](const Tovrel& m) { EXPECT_EQ(m.layer, Layer::Episodic); }},
  };
  a.start();
  b.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tovrel memory = Tovrel::make(c.content, SourceKind::Interaction, {});
    memory.layer = c.layer;
    a.save(memory);
    a.cycle();
    b.cycle();
    ASSERT_TRUE(b.find(memory.id));

    ASSERT_NO_FATAL_FAILURE(a.edit(memory.id, c.edit));
    a.cycle();
    std::optional<Tovrel> twin;
    if (c.twin_on_b) twin = b.save(Tovrel::make(c.content, SourceKind::Interaction, {}));  // as an import writes it
    b.cycle();
    auto copy = b.find(memory.id);
    ASSERT_TRUE(copy);
    c.check(*copy);
    if (twin) {
      EXPECT_EQ(b.find(twin->id)->strength, twin->strength) << "the other memory is left alone";
    }
  }
}

TEST_F(SyncCycle, ADeletionRemovesTheCopyAndClearsTheTombstoneOnceAccepted) {
  const Tovrel memory = a.capture("a memory that will be deleted");
  a.start();
  b.start();
  a.cycle();
  b.cycle();
  ASSERT_TRUE(b.find(memory.id));

  ASSERT_TRUE(delete_tovrel(*a.store, memory.id, true));
  EXPECT_EQ(a.tombstones(), 1u);
  a.cycle();
  EXPECT_EQ(a.tombstones(), 0u);
  EXPECT_GT(a.state.known.clock_of(memory.id), 1u);
  b.cycle();
  EXPECT_FALSE(b.find(memory.id));
  EXPECT_EQ(b.tombstones(), 0u) << "a remote deletion is not pushed back";

  // An older copy of the memory pulled again later (a new pull run from the start) stays deleted.
  b.state.pull = {};
  b.state.seen_blobs.clear();
  b.cycle();
  EXPECT_FALSE(b.find(memory.id));
}

// Two changes of one memory made on two devices within one interval: whichever device cycles
// first, the later change stands on both, and the device whose change lost names the memory in a
// WARN (never its content). A deletion is a change like an edit, and counts from when it was made
// (its blob carries that time), not from when it left its device.
TEST_F(SyncCycle, OfTwoChangesInOneIntervalTheLaterStandsOnBothDevicesAndTheOtherIsTold) {
  struct Case {
    std::string name;
    bool a_deletes;        // A's change is a deletion, else an edit; B's is an edit
    bool a_cycles_first;   // A's cycle runs before B's
    bool deleted;          // the memory is gone from both in the end, else it holds B's edit
    Device* lost_on;       // the device whose change lost
    std::string warning;   // what its WARN says
    bool b_edits_first = false;  // B's edit is made before A's change, else after it
  };
  const std::vector<Case> cases = {
      {"an edit, then a later edit; the earlier's device cycles first", false, true, false, &a,
       "the version sent from here was replaced by one made on another device before it arrived there"},
      {"an edit, then a later edit; the later's device cycles first", false, false, false, &a,
       "its change here, not sent yet, was replaced by a later one made on another device"},
      {"a deletion, then a later edit; the edit's device cycles first", true, false, false, &a,
       "its deletion here, not sent yet, was undone by a later change made on another device"},
      {"a deletion, then a later edit; the deletion leaves its device first", true, true, false, &a,
       "the version sent from here was replaced by one made on another device before it arrived there"},
      {"an edit, then a later deletion; the deletion leaves its device first", true, true, true, &b,
       "its change here, not sent yet, was replaced by its later deletion on another device", true},
  };
  HeldClock held(clock_now());
  a.start();
  b.start();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tovrel memory = held_by_both(held, "a memory both devices change, case " + std::to_string(++n));
    ASSERT_TRUE(b.find(memory.id));

    held.set(clock_now() + 10s);
    if (c.b_edits_first) {
      ASSERT_NO_FATAL_FAILURE(b.edit(memory.id, [](Tovrel& m) { m.tags = {"from-b"}; }));
      held.set(clock_now() + 1s);
      ASSERT_NO_FATAL_FAILURE(change_on_a(memory.id, c.a_deletes));
    } else {
      ASSERT_NO_FATAL_FAILURE(change_on_a(memory.id, c.a_deletes));
      held.set(clock_now() + 1s);
      ASSERT_NO_FATAL_FAILURE(b.edit(memory.id, [](Tovrel& m) { m.tags = {"from-b"}; }));
    }
    // The warnings naming the memory, by the device whose cycle told them.
    std::map<const Device*, std::vector<std::string>> told;
    const auto cycle = [&](Device& device) {
      LogCapture log("warn");
      held.set(clock_now() + 10s);
      device.cycle();
      for (auto& line : log.warnings("sync: memory " + memory.id + ": ")) told[&device].push_back(std::move(line));
    };
    for (int round = 0; round < 2; ++round) {
      cycle(c.a_cycles_first ? a : b);
      cycle(c.a_cycles_first ? b : a);
    }
    for (Device* device : {&a, &b}) {
      SCOPED_TRACE(device->context.client->device_id);
      auto held_there = device->find(memory.id);
      EXPECT_EQ(held_there.has_value(), !c.deleted);
      if (held_there) {
        EXPECT_EQ(held_there->tags, std::vector<std::string>{"from-b"});
      }
      EXPECT_EQ(device->unsynced(), 0u);
      EXPECT_EQ(device->tombstones(), 0u);
    }
    const Device* stood_on = c.lost_on == &a ? &b : &a;
    EXPECT_TRUE(told[stood_on].empty()) << "the device whose change stands tells nothing: " << told[stood_on].front();
    ASSERT_EQ(told[c.lost_on].size(), 1u);
    EXPECT_NE(told[c.lost_on][0].find(c.warning), std::string::npos) << told[c.lost_on][0];
    EXPECT_EQ(told[c.lost_on][0].find("a memory both devices change"), std::string::npos) << "never the content";
  }
}

// Two devices in step (each has pulled the other's last blob) seal one memory before either pulls
// the other's copy: both copies carry the same clock. Every device settles on the copy of the
// greater device id, a third one joining later too, and the device whose copy lost is told.
TEST_F(SyncCycle, TwoCopiesSealedAtTheSameClockSettleOnOneEverywhere) {
  struct Case {
    std::string name;
    bool a_deletes;  // A deletes the memory, else edits it; B always edits
  };
  const std::vector<Case> cases = {{"two edits", false}, {"a deletion and an edit", true}};
  HeldClock held(clock_now());
  a.start();
  b.start();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tovrel memory = held_by_both(held, "a memory sealed twice at one clock, case " + std::to_string(++n));
    held.set(clock_now() + 10s);
    a.cycle();
    ASSERT_EQ(a.clock(), b.clock()) << "in step";

    ASSERT_NO_FATAL_FAILURE(change_on_a(memory.id, c.a_deletes));
    ASSERT_NO_FATAL_FAILURE(b.edit(memory.id, [](Tovrel& m) { m.tags = {"from-b"}; }));
    // Neither pull is served: each pushes before it has seen the other's copy.
    relay.set_fault("pull", RelayFault::status(503, R"({"error":"busy"})"));
    held.set(clock_now() + 10s);
    a.cycle();
    b.cycle();
    relay.clear_faults();
    ASSERT_EQ(a.state.known.clock_of(memory.id), b.state.known.clock_of(memory.id)) << "sealed at one clock";

    std::map<const Device*, std::vector<std::string>> told;
    const auto cycle = [&](Device& device) {
      LogCapture log("warn");
      device.cycle();
      for (auto& line : log.warnings("sync: memory " + memory.id + ": ")) told[&device].push_back(std::move(line));
    };
    for (int round = 0; round < 2; ++round) {
      held.set(clock_now() + 10s);
      cycle(b);
      cycle(a);
    }
    // device-b is the greater id: its edit stands, over an edit and over a deletion alike.
    Device joining(relay, "device-0");
    joining.start();
    joining.cycle();
    for (Device* device : {&a, &b, &joining}) {
      auto held_there = device->find(memory.id);
      ASSERT_TRUE(held_there) << device->context.client->device_id;
      EXPECT_EQ(held_there->tags, std::vector<std::string>{"from-b"}) << device->context.client->device_id;
    }
    EXPECT_TRUE(told[&b].empty()) << told[&b].front();
    ASSERT_EQ(told[&a].size(), 1u) << "A's copy lost, and A tells";
    EXPECT_NE(told[&a][0].find("the version sent from here was replaced"), std::string::npos) << told[&a][0];
  }
}

// A state file of an earlier version kept each memory's clock (the vault did not) and not who
// sealed it. The vault takes the clocks over at the first start on such a file; met again, a
// version another device sealed (here one of a greater id than this device's) is recognised as the
// one held: nothing is written again, and no version "sent from here" is told lost.
TEST_F(SyncCycle, AVersionKnownFromAnEarlierStateFileIsNeitherWrittenAgainNorToldLost) {
  HeldClock held(clock_now());
  a.start();
  b.start();
  const Tovrel memory = b.capture("sealed by the device of the greater id");
  b.cycle();
  held.set(clock_now() + 10s);
  a.cycle();
  ASSERT_TRUE(a.find(memory.id));
  const std::vector<std::string> published_before = *a.published;

  nlohmann::json earlier = nlohmann::json::parse(tovrel::testing::read_text(a.dir.path() / "sync_state.json"));
  earlier["known_clocks"] = a.known_clocks();
  tovrel::testing::write_text(a.dir.path() / "sync_state.json", earlier.dump(2));
  ASSERT_TRUE(a.store->with_connection([](sql::Connection& c) { return c.exec("DELETE FROM known_versions"); }));
  LogCapture log("warn");
  a.start();
  EXPECT_EQ(a.vault_clocks(), a.known_clocks()) << "taken over by the vault";
  EXPECT_FALSE(read_sync_state(a.dir.path()).known_clocks.empty()) << "kept in the file until the cycle's save";
  held.set(clock_now() + 10s);
  a.cycle();
  EXPECT_TRUE(log.warnings("sync: memory " + memory.id).empty()) << log.warnings().front();
  EXPECT_EQ(*a.published, published_before) << "written once";
  EXPECT_EQ(a.state.known.find(memory.id), (Version{b.state.known.clock_of(memory.id), "device-b"}));
  EXPECT_TRUE(read_sync_state(a.dir.path()).known_clocks.empty()) << "the vault holds them";
}

// A memory marked for a push because the relay lacked the version held here (as the end of a
// first pull after a set-up marks it) was not changed here: a later version made elsewhere
// replaces it, with no word of a change lost, and it is not pushed over that version.
TEST_F(SyncCycle, AMemoryMarkedForTheRelayGivesWayToALaterVersionWithoutAWarning) {
  HeldClock held(clock_now());
  a.start();
  b.start();
  const Tovrel memory = held_by_both(held, "a note B marks for the relay again");
  const std::vector<std::string> marked = {memory.id};
  ASSERT_TRUE(b.store->with_connection([&](sql::Connection& c) { return mark_unsynced_for_relay(c, marked); }));
  ASSERT_EQ(b.unsynced(), 1u);
  held.set(clock_now() + 10s);
  ASSERT_NO_FATAL_FAILURE(a.edit(memory.id, [](Tovrel& m) { m.tags = {"edited-on-a"}; }));
  a.cycle();

  LogCapture log("warn");
  const std::size_t from = relay.requests_to("push").size();
  held.set(clock_now() + 10s);
  b.cycle();
  EXPECT_EQ(b.find(memory.id)->tags, std::vector<std::string>{"edited-on-a"});
  EXPECT_TRUE(log.warnings("sync: memory " + memory.id).empty()) << log.warnings().front();
  EXPECT_TRUE(pushed_ids(relay, "device-b", from).empty());
  EXPECT_EQ(b.unsynced(), 0u);
}

// A deletion sent from here, and replaced after a restart by an edit made elsewhere before it left
// (the other device sealed its edit above the deletion's clock before it pulled it): the memory is
// back, and this device says that its deletion was replaced. When the deletion left is kept across
// the restart: nothing else tells.
TEST_F(SyncCycle, ADeletionSentBeforeARestartAndReplacedByAnEarlierEditIsTold) {
  HeldClock held(clock_now());
  a.start();
  b.start();
  const Tovrel memory = held_by_both(held, "deleted on A while B edits it");
  const Tovrel other = b.capture("sealed on B before its edit, so the edit seals above A's deletion");
  held.set(clock_now() + 1s);
  ASSERT_NO_FATAL_FAILURE(b.edit(memory.id, [](Tovrel& m) { m.tags = {"edited-on-b"}; }));
  held.set(clock_now() + 10s);
  ASSERT_TRUE(delete_tovrel(*a.store, memory.id, true));
  a.cycle();
  ASSERT_EQ(a.tombstones(), 0u) << "the deletion left";

  a.start();  // a restart: the state as the file keeps it
  relay.set_fault("pull", RelayFault::status(503, R"({"error":"busy"})"));
  held.set(clock_now() + 10s);
  b.cycle();
  relay.clear_faults();
  ASSERT_GT(b.state.known.clock_of(memory.id), a.state.known.clock_of(memory.id));

  LogCapture log("warn");
  held.set(clock_now() + 10s);
  a.cycle();
  auto back = a.find(memory.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->tags, std::vector<std::string>{"edited-on-b"});
  const auto told = log.warnings("sync: memory " + memory.id + ": the version sent from here was replaced");
  EXPECT_EQ(told.size(), 1u);
  EXPECT_TRUE(a.find(other.id));
}

// A deletion made here and not sent yet, undone by a later edit made elsewhere whose text this
// vault holds under another id: the memory is back under its own id beside the other, as the
// warning says, and its tombstone is gone.
TEST_F(SyncCycle, ADeletionUndoneByACopyWhoseTextIsHeldUnderAnotherIdBringsTheMemoryBack) {
  HeldClock held(clock_now());
  a.start();
  b.start();
  const Tovrel memory = held_by_both(held, "a note that ends up with another note's words");
  const Tovrel twin = b.capture("the words both notes end with");
  ASSERT_TRUE(delete_tovrel(*b.store, memory.id, true));
  held.set(clock_now() + 10s);
  ASSERT_NO_FATAL_FAILURE(a.edit(memory.id, [](Tovrel& m) { m.content = "the words both notes end with"; }));
  a.cycle();

  LogCapture log("warn");
  held.set(clock_now() + 10s);
  b.cycle();
  EXPECT_EQ(log.warnings("sync: memory " + memory.id + ": its deletion here, not sent yet, was undone").size(), 1u);
  auto back = b.find(memory.id);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->content, "the words both notes end with");
  EXPECT_TRUE(b.find(twin.id));
  EXPECT_EQ(b.tombstones(), 0u);
}

TEST_F(SyncCycle, RelayFaultsLoseNothingAndTheNextCyclesRetry) {
  struct Case {
    std::string name;
    std::string route;
    RelayFault fault;
    bool push_error;  // the failure is recorded as last_push_error
  };
  // Far beyond the second after which a request that moves nothing ends here.
  auto slow = RelayFault::slow(4s);
  const std::vector<Case> cases = {
      {"push answered 500", "push", RelayFault::status(500, R"({"error":"down"})"), true},
      {"push over quota", "push", RelayFault::quota("storage", 2, 1), true},
      {"push too slow", "push", slow, true},
      {"pull answered 503", "pull", RelayFault::status(503, "busy", "text/plain"), false},
      {"pull page that is not a page", "pull", RelayFault::raw_body(R"({"blobs":[{"oops":1}],"has_more":false})"),
       false},
      {"pull page with forged blobs", "pull", RelayFault::forged_hmac(), false},
      {"pull page announcing more but holding none", "pull", RelayFault::raw_body(R"({"blobs":[],"has_more":true})"),
       false},
      {"everything refused", "*", RelayFault::status(401, R"({"error":"unauthorized"})"), true},
  };
  auto shorter = [](Device& d) {
    SyncClient client = *d.context.client;
    client.limits.stall_timeout = 1s;
    d.context.client = std::make_shared<const SyncClient>(std::move(client));
  };
  shorter(a);
  shorter(b);
  a.start();
  b.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tovrel memory = a.capture("written while the relay misbehaves: " + c.name);
    const std::uint64_t b_clock = b.clock();
    relay.set_fault(c.route, c.fault);
    a.cycle();
    b.cycle();
    b.cycle();
    EXPECT_FALSE(b.find(memory.id));
    EXPECT_EQ(b.clock(), b_clock) << "nothing unverified moves the clock";
    EXPECT_EQ(read_sync_state(a.dir.path()).last_push_error.has_value(), c.push_error)
        << "a failed push is recorded and survives the end-of-cycle save";

    relay.clear_faults();
    // A slow reply still pending lands first.
    ASSERT_TRUE(tovrel::test::eventually([&] { return relay.requests_in_progress() == 0; }));
    a.cycle();
    b.cycle();
    EXPECT_TRUE(b.find(memory.id)) << "retried once the relay answers";
    EXPECT_EQ(a.unsynced(), 0u);
    EXPECT_FALSE(read_sync_state(a.dir.path()).last_push_error) << "a successful push clears it";
  }
}

TEST_F(SyncCycle, WhatARelaySendsIsLoggedAndKeptWithinOneBound) {
  // Control characters: the log shows each as four characters, the most any byte costs there.
  // 100 KB of them: written "\u0001", a refusal's body stays below the 1 MiB that is read of it.
  const std::string controls(100'000, '\x01');
  const std::string control_id(4096, '\x01');
  std::string forged_page = R"({"blobs":[)";
  for (std::uint64_t i = 0; i < 100; ++i) {
    const SyncBlob blob{std::string(kVault), control_id + std::to_string(i), "device-z", i + 1, "AAAA",
                        std::string(43, 'A') + "=", "2024-01-01T00:00:00+00:00", false};
    if (i > 0) forged_page += ",";
    append_sync_blob(forged_page, blob);
  }
  forged_page += R"(],"has_more":false})";
  nlohmann::json revoked = nlohmann::json::array();
  for (int i = 0; i < 50'000; ++i) revoked.push_back("device-" + std::to_string(i));
  const std::string refused = "push rejected: HTTP 500 Internal Server Error: ";
  struct Case {
    std::string name;
    std::string route;
    RelayFault fault;
    std::string push_error;  // the start of last_push_error in sync_state.json; empty: none
  };
  const std::vector<Case> cases = {
      {"a push refused with a body of 1 MiB", "push", RelayFault::status(500, std::string(1 << 20, 'x'), "text/plain"),
       refused + std::string(kOutsideTextBytes, 'x') + "\u2026 (1048576 bytes)"},
      {"a push refused with an error text of 100 KB", "push",
       RelayFault::status(500, nlohmann::json{{"error", controls}}.dump()), refused + controls.substr(0, kOutsideTextBytes)},
      {"a push refused with an error code of 100 KB", "push",
       RelayFault::status(500, nlohmann::json{{"error", {{"code", controls}}}}.dump()), refused + controls.substr(0, kOutsideTextBytes)},
      {"a push answer naming 50,000 revoked devices", "push",
       RelayFault::raw_body(nlohmann::json{{"accepted", 1}, {"rejected", nlohmann::json::array()},
                                           {"revoked_devices", revoked}}.dump()),
       ""},
      // More than a refusal is ever read: only its status is told.
      {"a pull refused with a body of 8 MiB", "pull", RelayFault::status(500, std::string(8 << 20, 'x'), "text/plain"),
       ""},
      {"a page of forged blobs whose ids hold 4 KiB", "pull", RelayFault::raw_body(forged_page), ""},
  };
  LogCapture log("debug");
  a.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    a.capture("a memory to push: " + c.name);
    relay.set_fault(c.route, c.fault);
    log.clear();
    a.cycle();
    relay.clear_faults();

    const auto lines = log.lines();
    ASSERT_FALSE(lines.empty());
    for (const std::string& line : lines) {
      EXPECT_LE(line.size(), std::size_t{2048}) << line.substr(0, 200);
    }
    const std::string state = tovrel::testing::read_text(a.dir.path() / "sync_state.json");
    EXPECT_LE(state.size(), std::size_t{4096});
    const std::optional<std::string> push_error = read_sync_state(a.dir.path()).last_push_error;
    if (c.push_error.empty()) {
      EXPECT_FALSE(push_error) << *push_error;
    } else {
      ASSERT_TRUE(push_error);
      EXPECT_TRUE(push_error->starts_with(c.push_error)) << push_error->substr(0, 400);
      EXPECT_LE(push_error->size(), refused.size() + kOutsideTextBytes + 32);
    }
    a.cycle();  // the push goes through, which clears a recorded error
  }
}

TEST_F(SyncCycle, MemoriesThatCannotBeSealedAreNamedOnceAndKeptWhileTheOthersGo) {
  // Kept by an older version, which let a memory grow past what one blob carries.
  const auto keep_unsealable = [&](Tovrel memory) {
    SaveOptions as_kept;
    as_kept.apply_capture_checks = false;
    as_kept.refuse_unsendable = false;
    auto saved = save_tovrel(*a.store, memory, as_kept);
    EXPECT_TRUE(saved && saved->stored());
    return memory;
  };
  // Control characters: 2 MB kept, written \u0001 in an envelope six times as large.
  std::vector<Tovrel> large;
  for (int i = 0; i < 3; ++i) {
    large.push_back(keep_unsealable(Tovrel::make(std::to_string(i) + std::string(kMaxEnvelopeBytes / 6, '\x01'),
                                                 SourceKind::Chat, {})));
  }
  a.capture("an ordinary memory beside them");
  LogCapture log("debug");
  a.start();
  for (int cycle = 0; cycle < 3; ++cycle) a.cycle();

  const auto named = log.warnings("sync: failed to encrypt memory ");
  ASSERT_EQ(named.size(), 1u) << "one line, in the first cycle only";
  EXPECT_NE(named[0].find(": encryption failed: the envelope holds "), std::string::npos) << named[0];
  EXPECT_NE(named[0].find(" (2 more memories could not be encrypted either)"), std::string::npos) << named[0];
  EXPECT_EQ(pushes_from("device-a"), 1u) << "the ordinary memory went, once";
  EXPECT_EQ(a.unsynced(), 3u) << "the large ones stay, waiting";
  for (const Tovrel& memory : large) EXPECT_TRUE(a.find(memory.id));

  // A large one changed again is named again, once.
  Tovrel changed = large[1];
  changed.modified_at = clock_now();
  keep_unsealable(changed);
  log.clear();
  a.cycle();
  a.cycle();
  const auto renamed = log.warnings("sync: failed to encrypt memory ");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_NE(renamed[0].find(changed.id + ": "), std::string::npos) << renamed[0];
  EXPECT_EQ(renamed[0].find(" more memories"), std::string::npos) << renamed[0];
}

// A relay that takes less than the push sends: once it refused a request for its size, the
// next ones stay at half of it, and a memory whose blob it refuses even alone stays here
// (recorded as the push's error) while every other memory goes.
TEST_F(SyncCycle, WhatARelayRefusesForItsSizeGoesInSmallerRequestsAndStopsNoOtherMemory) {
  StandInRelay::Options takes_little;
  takes_little.max_request_body = 256 * 1024;
  StandInRelay small(takes_little);
  Device c(small, "device-c");
  HeldClock held(clock_now());
  // The oldest change: its blob alone is larger than the relay takes.
  const Tovrel big = c.capture("a long transcript " + std::string(300 * 1024, 't'));
  std::vector<std::string> notes;
  for (int i = 0; i < 24; ++i) {
    notes.push_back(c.capture("note " + std::to_string(i) + " of a busy day " + std::string(20 * 1024, 'n')).id);
  }
  c.start();
  for (int cycle = 0; cycle < 4; ++cycle) c.cycle();

  std::set<std::string> arrived;
  for (const auto& blob : small.blobs(std::string(kVault))) arrived.insert(blob["memory_id"].get<std::string>());
  EXPECT_EQ(arrived, std::set<std::string>(notes.begin(), notes.end()));
  EXPECT_EQ(c.unsynced(), 1u) << "the big one waits";
  const auto error = read_sync_state(c.dir.path()).last_push_error;
  ASSERT_TRUE(error);
  EXPECT_TRUE(error->starts_with("push rejected: HTTP 413 Payload Too Large")) << *error;
  // Once the bound is below what the relay takes, only the big one alone is refused (when it is
  // tried again).
  small.clear_requests();
  held.set(held.now() + kSizeRefusedMaxWait);
  c.cycle();
  const auto pushes = small.requests_to("push");
  ASSERT_EQ(pushes.size(), 1u);
  EXPECT_EQ(pushes[0].status, 413);
}

// A request that runs out of time (a slow link) is followed by requests of at most half its
// size, and the memories it carried go with them.
TEST_F(SyncCycle, APushThatRunsOutOfTimeGoesOnInSmallerRequests) {
  SyncClient impatient = *a.context.client;
  impatient.limits.stall_timeout = 1s;
  a.context.client = std::make_shared<const SyncClient>(std::move(impatient));
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(a.capture("a long note " + std::to_string(i) + std::string(100'000, 'x')).id);
  a.start();
  // The request's 800 KB leave at once; the rate is averaged over the last five seconds, so it
  // falls below the floor five seconds and the stall time after they left.
  relay.set_fault("push", [] {
    auto fault = RelayFault::slow(12s);
    fault.times = 1;
    return fault;
  }());
  a.cycle();
  relay.clear_faults();
  ASSERT_TRUE(tovrel::test::eventually([&] { return relay.requests_in_progress() == 0; }));
  const std::uint64_t timed_out = relay.requests_to("push").front().body_length;
  relay.clear_requests();
  a.cycle();

  EXPECT_EQ(a.unsynced(), 0u);
  const auto pushes = relay.requests_to("push");
  EXPECT_GE(pushes.size(), 2u);
  for (const auto& request : pushes) EXPECT_LE(request.body_length, timed_out / 2);
}

// Memories whose blobs cannot go even alone (the relay lets every request that carries one of
// them run out of time) hold none of the others back: those go with the next cycle, and the
// stuck ones are tried after them, each alone. A cycle spends at most kMaxFailedPushRequests
// requests on failures, and a memory that goes is stamped at once.
TEST_F(SyncCycle, MemoriesWhoseBlobsCannotGoAloneAreTriedLastAndHoldNoOtherBack) {
  SyncClient impatient = *a.context.client;
  // Each request of A ends after this: a stuck one (below) times out far sooner than a stall is
  // noticed, and an ordinary one has time to spare on a loaded machine.
  impatient.limits.timeout = 2s;
  a.context.client = std::make_shared<const SyncClient>(std::move(impatient));
  std::set<std::string> stuck;
  for (int i = 0; i < 3; ++i) {
    stuck.insert(a.capture("a transcript that cannot go " + std::to_string(i) + std::string(300'000, 't')).id);
  }
  std::set<std::string> notes;
  for (int i = 0; i < 4; ++i) notes.insert(a.capture("a note taken afterwards " + std::to_string(i)).id);
  const auto stuck_in = [stuck](const RelayRequest& request) {
    return std::any_of(stuck.begin(), stuck.end(),
                       [&](const std::string& id) { return request.body.find(id) != std::string::npos; });
  };
  RelayFault stall = RelayFault::status(503, R"({"error":"too late"})");  // stores nothing when it comes
  stall.delay = 5s;  // past A's time for a request: it times out
  stall.only_if = stuck_in;
  relay.set_fault("push", stall);
  a.start();

  const auto arrived = [&] {
    std::set<std::string> ids;
    for (const auto& blob : relay.blobs(std::string(kVault))) ids.insert(blob["memory_id"].get<std::string>());
    return ids;
  };
  int cycles = 0;
  for (; cycles < 6 && arrived() != notes; ++cycles) {
    relay.clear_requests();
    a.cycle();
    const auto pushes = relay.requests_to("push");
    EXPECT_LE(std::count_if(pushes.begin(), pushes.end(), stuck_in), static_cast<long>(kMaxFailedPushRequests))
        << "cycle " << cycles;
  }
  EXPECT_EQ(arrived(), notes) << "after " << cycles << " cycles";
  // The first cycle's one request of everything fails; the stuck ones are then found out, two
  // failures a cycle at most, and the others go once none is left in line before them.
  EXPECT_LE(cycles, 4);
  EXPECT_EQ(a.unsynced(), stuck.size());
  const auto error = read_sync_state(a.dir.path()).last_push_error;
  ASSERT_TRUE(error) << "told while they stay";

  // From now on each goes alone, after everything else; the error stays while any is held.
  const Tovrel later = a.capture("a note taken while they wait");
  relay.clear_requests();
  a.cycle();
  const auto pushes = relay.requests_to("push");
  ASSERT_FALSE(pushes.empty());
  EXPECT_FALSE(stuck_in(pushes.front())) << "what is in line goes first";
  EXPECT_NE(pushes.front().body.find(later.id), std::string::npos);
  for (const auto& request : pushes) {
    if (stuck_in(request)) {
      EXPECT_EQ(nlohmann::json::parse(request.body)["blobs"].size(), 1u);
    }
  }
  EXPECT_TRUE(read_sync_state(a.dir.path()).last_push_error);

  relay.clear_faults();
  a.cycle();
  EXPECT_EQ(a.unsynced(), 0u);
  EXPECT_FALSE(read_sync_state(a.dir.path()).last_push_error) << "cleared once every one went";
}

// Held-back memories take turns, the least recently tried first: two that the relay always
// refuses cannot keep a third from going, though a cycle still spends at most
// kMaxFailedPushRequests requests on failures.
TEST_F(SyncCycle, EachHeldBackMemoryGetsItsTurnWhateverTwoOthersAlwaysMeet) {
  struct Case {
    std::string name;
    RelayFault refusal;  // what a request that carries one of them meets
  };
  RelayFault stall = RelayFault::status(503, R"({"error":"too late"})");  // stores nothing when it comes
  stall.delay = 3s;  // past the device's time for a request: it times out
  const std::vector<Case> cases = {
      {"a stall", stall},
      {"a refusal for its size", RelayFault::status(413, R"({"error":"request body too large"})")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInRelay relay;
    Device d(relay, "device-d");
    SyncClient impatient = *d.context.client;
    // Each request ends after this: a stalled one times out far sooner than a stall is noticed,
    // and an ordinary one has time to spare on a loaded machine.
    impatient.limits.timeout = 2s;
    d.context.client = std::make_shared<const SyncClient>(std::move(impatient));
    // The clock moves on by more than any wait between cycles: what is tried is the turns' doing.
    HeldClock held(clock_now());
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      ids.push_back(d.capture("a transcript " + std::to_string(i) + std::string(600'000, 't')).id);
    }
    // The two that always fail are those first by id.
    std::sort(ids.begin(), ids.end());
    const std::set<std::string> failing(ids.begin(), ids.begin() + 2);
    const std::string third = ids[2];
    const auto carries = [](const std::set<std::string>& these) {
      return [these](const RelayRequest& request) {
        return std::any_of(these.begin(), these.end(),
                           [&](const std::string& id) { return request.body.find(id) != std::string::npos; });
      };
    };
    const auto alone = [](const RelayRequest& request) -> std::optional<std::string> {
      const auto blobs = nlohmann::json::parse(request.body)["blobs"];
      if (blobs.size() != 1) return std::nullopt;
      return blobs[0]["memory_id"].get<std::string>();
    };
    const auto cycle = [&] {
      held.set(held.now() + kSizeRefusedMaxWait);
      d.cycle();
      // A stalled request's late answer stores nothing, but let none carry into the next cycle.
      ASSERT_TRUE(tovrel::test::eventually([&] { return relay.requests_in_progress() == 0; }));
    };
    // At first the relay takes none of the three: each fails in a request of its own.
    RelayFault all = c.refusal;
    all.only_if = carries({ids.begin(), ids.end()});
    relay.set_fault("push", all);
    d.start();
    std::set<std::string> failed_alone;
    for (int cycles = 0; cycles < 6 && failed_alone.size() < 3; ++cycles) {
      ASSERT_NO_FATAL_FAILURE(cycle());
      for (const auto& request : relay.requests_to("push")) {
        if (auto id = alone(request)) failed_alone.insert(*id);
      }
    }
    ASSERT_EQ(failed_alone.size(), 3u);
    ASSERT_TRUE(relay.blobs(std::string(kVault)).empty());

    // Then it would take the third.
    RelayFault two = c.refusal;
    two.only_if = carries(failing);
    relay.set_fault("push", two);
    int cycles = 0;
    for (; cycles < 5 && relay.blobs(std::string(kVault)).empty(); ++cycles) {
      relay.clear_requests();
      ASSERT_NO_FATAL_FAILURE(cycle());
      const auto pushes = relay.requests_to("push");
      EXPECT_LE(std::count_if(pushes.begin(), pushes.end(), carries(failing)),
                static_cast<long>(kMaxFailedPushRequests))
          << "cycle " << cycles;
    }
    const auto arrived = relay.blobs(std::string(kVault));
    ASSERT_EQ(arrived.size(), 1u) << "after " << cycles << " cycles";
    EXPECT_EQ(arrived[0]["memory_id"], third);
    EXPECT_EQ(d.unsynced(), 2u);
    const auto error = read_sync_state(d.dir.path()).last_push_error;
    ASSERT_TRUE(error) << "told while two wait";
    EXPECT_TRUE(error->find(*failing.begin()) != std::string::npos ||
                error->find(*failing.rbegin()) != std::string::npos)
        << *error;
  }
}

// A memory that the relay refuses for its size even in a request of its own is not uploaded
// whole every cycle: it is sent again at growing intervals (the relay's limit may have been
// raised), never given up, and told as waiting meanwhile; changed here, it goes at once.
TEST_F(SyncCycle, AMemoryRefusedForItsSizeIsSentAgainAtGrowingIntervalsAndAtOnceWhenChanged) {
  StandInRelay::Options takes_little;
  takes_little.max_request_body = 256 * 1024;
  StandInRelay small(takes_little);
  Device c(small, "device-c");
  HeldClock held(clock_now());
  const Tovrel big = c.capture("a long transcript " + std::string(300 * 1024, 't'));
  std::set<std::string> notes;
  for (int i = 0; i < 3; ++i) notes.insert(c.capture("note " + std::to_string(i) + " of a busy day").id);
  c.start();

  // Twelve hours of cycles five minutes apart. Every request the relay refuses carries it: the
  // notes alone fit.
  constexpr auto kStep = 5min;
  std::vector<UtcTime> sent_alone;  // when it went in a request of its own
  std::uint64_t refused_bytes = 0;
  int cycles = 0;
  const UtcTime start = held.now();
  for (; held.now() - start < 12h; ++cycles) {
    small.clear_requests();
    c.cycle();
    for (const auto& request : small.requests_to("push")) {
      if (request.status != 413) continue;
      refused_bytes += request.body_length;
      // The first cycle sends it beside the notes; from then on the requests are smaller than
      // the relay's limit, and it goes alone.
      if (cycles > 0) sent_alone.push_back(held.now());
    }
    held.set(held.now() + kStep);
  }
  std::set<std::string> arrived;
  for (const auto& blob : small.blobs(std::string(kVault))) arrived.insert(blob["memory_id"].get<std::string>());
  EXPECT_EQ(arrived, notes);
  ASSERT_GE(sent_alone.size(), 3u) << "it is still tried";
  EXPECT_LE(sent_alone.size(), static_cast<std::size_t>(cycles / 10))
      << "of " << cycles << " cycles; " << refused_bytes << " bytes refused";
  for (std::size_t i = 2; i < sent_alone.size(); ++i) {
    EXPECT_GE(sent_alone[i] - sent_alone[i - 1], sent_alone[i - 1] - sent_alone[i - 2]) << "try " << i;
  }
  EXPECT_LE(held.now() - sent_alone.back(), kSizeRefusedMaxWait + kStep) << "never given up";
  // Told as waiting, all the while.
  EXPECT_EQ(c.unsynced(), 1u);
  const auto error = read_sync_state(c.dir.path()).last_push_error;
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("413"), std::string::npos) << *error;
  EXPECT_NE(error->find(big.id), std::string::npos) << *error;

  // Cut short here, it is a new blob: it goes with the next cycle, whatever its wait.
  for (int more = 0; small.requests_to("push").empty(); ++more) {
    ASSERT_LT(more, 100);
    held.set(held.now() + kStep);
    c.cycle();
  }
  ASSERT_NO_FATAL_FAILURE(c.edit(big.id, [](Tovrel& m) { m.content = "the transcript's three decisions"; }));
  held.set(held.now() + 1s);
  c.cycle();
  EXPECT_EQ(small.blobs(std::string(kVault)).size(), notes.size() + 1);
  EXPECT_EQ(c.unsynced(), 0u);
  EXPECT_FALSE(read_sync_state(c.dir.path()).last_push_error) << "cleared once it went";
}

// A memory refused for its size in a request of its own waits (10 minutes at first), but not once
// the relay has taken a request at least as large: whatever refused it (a proxy for a while, a
// limit since raised) refuses that size no more. A smaller request taken meanwhile ends no wait.
TEST_F(SyncCycle, AMemoryRefusedForItsSizeGoesOnceTheRelayTookARequestAsLarge) {
  HeldClock held(clock_now());
  const Tovrel big = a.capture("a long transcript " + std::string(300 * 1024, 't'));
  a.start();
  RelayFault refuse = RelayFault::status(413, R"({"error":"request body too large"})");
  refuse.only_if = [id = big.id](const RelayRequest& request) { return request.body.find(id) != std::string::npos; };
  relay.set_fault("push", refuse);
  a.cycle();
  relay.clear_faults();
  ASSERT_EQ(a.unsynced(), 1u);
  const auto sent = [&](const std::string& id) {
    const auto blobs = relay.blobs(std::string(kVault));
    return std::any_of(blobs.begin(), blobs.end(), [&](const auto& blob) { return blob["memory_id"] == id; });
  };

  held.set(held.now() + 1min);
  const Tovrel note = a.capture("a short note taken meanwhile");
  a.cycle();
  ASSERT_TRUE(sent(note.id));
  EXPECT_FALSE(sent(big.id)) << "a smaller request ends no wait";

  held.set(held.now() + 1min);
  const Tovrel larger = a.capture("a longer transcript " + std::string(350 * 1024, 'u'));
  a.cycle();
  EXPECT_TRUE(sent(larger.id));
  EXPECT_TRUE(sent(big.id)) << "in the same push, after the memory whose request ended its wait";
  EXPECT_EQ(a.unsynced(), 0u);
  EXPECT_FALSE(read_sync_state(a.dir.path()).last_push_error);
}

// A held-back memory deleted here no longer waits: its deletion goes, and the status stops
// telling it as the push's error, though no memory push answers.
TEST_F(SyncCycle, AHeldBackMemoryDeletedHereIsNoLongerToldAsWaiting) {
  StandInRelay::Options takes_little;
  takes_little.max_request_body = 256 * 1024;
  StandInRelay small(takes_little);
  Device c(small, "device-c");
  const Tovrel big = c.capture("a long transcript " + std::string(300 * 1024, 't'));
  c.start();
  c.cycle();
  const auto error = read_sync_state(c.dir.path()).last_push_error;
  ASSERT_TRUE(error);
  ASSERT_NE(error->find(big.id), std::string::npos) << *error;

  ASSERT_TRUE(delete_tovrel(*c.store, big.id, true));
  c.cycle();
  EXPECT_EQ(c.tombstones(), 0u) << "the deletion went";
  EXPECT_EQ(c.unsynced(), 0u);
  EXPECT_FALSE(read_sync_state(c.dir.path()).last_push_error);
}

TEST_F(SyncCycle, AnEditMadeAfterAPushWhoseAnswerWasLostIsKept) {
  SyncClient impatient = *a.context.client;
  impatient.limits.stall_timeout = 1s;
  a.context.client = std::make_shared<const SyncClient>(std::move(impatient));
  const Tovrel memory = a.capture("pushed, but the answer never came");
  a.start();
  b.start();
  relay.set_fault("push", RelayFault::slow(4s));
  a.cycle();  // the relay stores the blob after A has given up on the answer
  relay.clear_faults();
  ASSERT_TRUE(tovrel::test::eventually([&] { return relay.blobs(std::string(kVault)).size() == 1; }));

  ASSERT_NO_FATAL_FAILURE(a.edit(memory.id, [](Tovrel& m) { m.tags = {"edited-meanwhile"}; }));
  a.cycle();  // pulls its own older copy back first
  EXPECT_EQ(a.find(memory.id)->tags, std::vector<std::string>{"edited-meanwhile"});
  EXPECT_EQ(a.unsynced(), 0u);
  b.cycle();
  EXPECT_EQ(b.find(memory.id)->tags, std::vector<std::string>{"edited-meanwhile"});
}

TEST_F(SyncCycle, ABlobStoredAfterALaterDatedOneWasPulledArrivesWithinTheOverlap) {
  // A slow upload, or a device whose clock runs behind: the relay gets a blob after B has pulled
  // one dated later. Within the overlap it comes with the next look back; beyond it, at the next start.
  struct Case {
    std::string name;
    std::chrono::nanoseconds before;  // its date before the newest one B pulled
    bool arrives;                     // within two cycles, without a restart
  };
  const std::vector<Case> cases = {
      {"a millisecond", 1ms, true},
      {"a minute", 1min, true},
      {"nine minutes", 9min, true},
      {"just inside the overlap", kPullOverlap - 1s, true},
      {"just beyond the overlap", kPullOverlap + 1s, false},
      {"an hour", 1h, false},
  };
  b.start();
  std::uint64_t clock = 100;
  // The newest memory is sealed as B's run begins: how late the other one is counts from both.
  HeldClock held(clock_now());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    held.set(held.now() + 1h);
    const UtcTime now = held.now();
    const SyncBlob newest = put_memory("the newest memory: " + c.name, ++clock, format_store_time(now));
    b.cycle();
    ASSERT_TRUE(b.find(newest.memory_id));

    const SyncBlob late = put_memory("sealed before it, stored after: " + c.name, ++clock,
                                     format_store_time(now - c.before));
    b.cycle();
    EXPECT_FALSE(b.find(late.memory_id)) << "the forward run looks at no date it has passed";
    held.set(now + kLookBackPeriod);
    b.cycle();
    EXPECT_EQ(b.find(late.memory_id).has_value(), c.arrives) << "the look back finds it";
    if (!c.arrives) {
      b.start();  // a new task walks the relay's whole vault
      b.cycle();
      EXPECT_TRUE(b.find(late.memory_id));
    }
  }
}

TEST_F(SyncCycle, ABlobPulledAgainIsNeitherAppliedNorLoggedAgain) {
  const Tovrel memory = a.capture("pulled in one run and served again in the next ones");
  a.start();
  b.start();
  a.cycle();
  LogCapture log("debug");
  b.cycle();
  ASSERT_TRUE(b.find(memory.id));
  ASSERT_EQ(log.matching(memory.id).size(), 1u);  // the import line
  const std::size_t pulls = relay.requests_to("pull").size();

  b.context.look_back_period = 0s;  // every cycle looks back
  b.cycle();
  b.state.seen_blobs.clear();  // as when the seen set has forgotten it: its clock is known
  b.cycle();
  const auto asked = relay.requests_to("pull");
  std::size_t served_again = 0;
  for (std::size_t i = pulls; i < asked.size(); ++i) served_again += asked[i].blobs;
  EXPECT_EQ(served_again, 2u) << "each look back served it again";
  EXPECT_EQ(log.matching(memory.id).size(), 1u);
  EXPECT_EQ(log.matching("sync: pulled").size(), 1u) << "a page of blobs taken before is not told";
  EXPECT_EQ(*b.published, std::vector<std::string>{memory.id}) << "applied once";
}

TEST_F(SyncCycle, AnOverlapHoldingMoreThanAPageOfKnownBlobsStillMovesOn) {
  // 600 memories of a busy minute: the overlap that starts each run holds more than one page.
  const UtcTime start = clock_now() - 5min;
  constexpr std::size_t kBusy = kPullPageLimit + 100;
  for (std::size_t i = 0; i < kBusy; ++i) {
    put_memory("one of a busy minute, number " + std::to_string(i), i + 1,
               format_store_time(start + std::chrono::milliseconds(i)));
  }
  b.start();
  b.cycle();
  b.cycle();
  ASSERT_EQ(b.published->size(), kBusy);
  b.context.look_back_period = 0s;  // every cycle looks back over the busy minute

  struct Case {
    std::string name;
    bool forget_seen;  // the seen set has forgotten them: only their clocks are known
  };
  std::uint64_t clock = kBusy;
  for (const Case& c : {Case{"remembered as seen", false}, Case{"known by their clocks", true}}) {
    SCOPED_TRACE(c.name);
    if (c.forget_seen) b.state.seen_blobs.clear();
    const SyncBlob fresh = put_memory("written after the busy minute: " + c.name, ++clock, format_store_time(clock_now()));
    LogCapture log("debug");
    b.cycle();
    b.cycle();
    EXPECT_TRUE(b.find(fresh.memory_id)) << "a look back gets through the overlap";
    EXPECT_EQ(log.matching("sync: imported memory").size(), 1u) << "only the new one is applied";
    EXPECT_TRUE(log.matching("sync: skipping").empty());
    EXPECT_LE(b.state.seen_blobs.size(), kSeenBlobsCap);
  }
}

TEST_F(SyncCycle, AfterABurstQuietCyclesDownloadItAgainOnlyAFewTimes) {
  // A member seals a burst within a second (an import), B pulls it all; then nothing changes and
  // B runs a cycle every 5 s for 20 minutes. What B downloads again is counted in every minute.
  struct Case {
    std::string name;
    std::size_t memories;
    std::size_t content_bytes;
  };
  const std::vector<Case> cases = {
      {"1 200 memories of 4 KB", 1200, 4000},
      {"60 memories of 1 MB: more than a page reads, and more than a cycle walks", 60, 990'000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vault = "burst vault " + std::to_string(n++);
    Device d(relay, "device-d", vault);
    std::uint64_t clock = 0;
    const auto put = [&](const std::string& content, UtcTime at) {
      return put_dated(d, vault, "device-c", clock++, content, at);
    };
    const UtcTime burst = clock_now();
    for (std::size_t i = 0; i < c.memories; ++i) {
      std::string content = "number " + std::to_string(i) + " of the burst:";
      while (content.size() < c.content_bytes) content += " word" + std::to_string(content.size() % 97);
      put(content, burst + std::chrono::microseconds(i));
    }
    std::size_t burst_bytes = 0;
    for (const auto& blob : relay.blobs(vault)) burst_bytes += blob.dump().size();

    HeldClock held(burst + 10s);
    d.start();
    for (int i = 0; i < 10 && d.published->size() < c.memories; ++i) d.cycle();
    ASSERT_EQ(d.published->size(), c.memories);
    EXPECT_EQ(d.state.look_back_pages.limit.blobs, c.content_bytes > 100'000 ? 31u : kPullPageLimit) << "as many as fit";
    EXPECT_EQ(d.state.forward_pages.limit.blobs, kPullPageLimit) << "the start's walk of the whole vault is a look back's";

    // 20 minutes of cycles 5 s apart; a memory sealed every 5 minutes, a second before a cycle.
    LogCapture log("info");
    std::vector<std::size_t> bytes;  // downloaded by each cycle
    std::size_t sealed_now = 0;
    for (int cycle = 1; cycle <= 240; ++cycle) {
      held.set(burst + 10s + cycle * 5s);
      std::optional<std::string> fresh;
      if (cycle % 60 == 30) fresh = put("sealed now, cycle " + std::to_string(cycle), held.now() - 1s);
      const std::size_t asked = relay.requests_to("pull").size();
      d.cycle();
      const auto requests = relay.requests_to("pull");
      std::size_t got = 0;
      for (std::size_t i = asked; i < requests.size(); ++i) got += requests[i].reply_bytes;
      bytes.push_back(got);
      EXPECT_LE(got, kMaxPullBytesPerCycle + kMaxPullPageBytes) << "cycle " << cycle;
      if (fresh) {
        EXPECT_TRUE(d.find(*fresh)) << "arrives with the next cycle: " << cycle;
        ++sealed_now;
      }
    }
    std::size_t total = 0;
    std::size_t worst_minute = 0;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
      total += bytes[i];
      std::size_t minute = 0;
      for (std::size_t j = i; j < std::min(bytes.size(), i + 12); ++j) minute += bytes[j];
      worst_minute = std::max(worst_minute, minute);
    }
    EXPECT_LE(worst_minute, 2 * burst_bytes) << "in any minute";
    EXPECT_LE(total, 4 * burst_bytes) << "in 20 minutes: the start's walk took it, and the look backs at 5, 10 and 15 minutes walk it again";
    std::size_t last_minute = 0;
    for (std::size_t i = bytes.size() - 12; i < bytes.size(); ++i) last_minute += bytes[i];
    EXPECT_LT(last_minute, burst_bytes / 100) << "past the overlap, a cycle brings next to nothing";
    EXPECT_EQ(d.published->size(), c.memories + sealed_now) << "nothing applied again";
    EXPECT_EQ(log.matching("sync: pulled").size(), sealed_now);
    EXPECT_TRUE(log.warnings().empty()) << log.warnings().front();
  }
}

TEST_F(SyncCycle, AMemberWhoseClockRunsBehindHasABurstDownloadedAgainOnceMoreAndItsNextNoteWithinTwoCycles) {
  // Member S seals a note every 30 s, dated by its clock, which runs `behind` B's; member A, whose
  // clock is right, too; B captures a note each minute and runs a cycle every 5 s. Three minutes
  // on, S is quiet and A seals a burst within a millisecond; then ten minutes of B's cycles, S
  // sealing one note in the seventh. What B downloads in those ten minutes is counted.
  struct Case {
    std::string name;
    std::chrono::seconds behind;
  };
  const std::vector<Case> cases = {
      {"S's clock right", 0s},
      {"S's clock 4 minutes behind", 4min},
      {"S's clock 14 minutes behind: within the overlap", 14min},
  };
  constexpr std::size_t kBurst = 600;
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vault = "vault with a member behind " + std::to_string(n++);
    Device d(relay, "device-d", vault);
    std::map<std::string, std::uint64_t> clocks;
    const auto put = [&](const std::string& device, const std::string& content, UtcTime dated) {
      return put_dated(d, vault, device, clocks[device]++, content, dated);
    };
    const auto burst_text = [](std::size_t i) {
      std::string content = "number " + std::to_string(i) + " of a burst:";
      while (content.size() < 4000) content += " word" + std::to_string(content.size() % 97);
      return content;
    };
    const UtcTime start = clock_now();
    HeldClock held(start);
    d.start();
    std::optional<std::string> s_note;
    std::size_t burst_bytes = 0;
    std::size_t bytes = 0;
    int since_note = 0;  // B's cycles since S sealed its note
    std::optional<int> arrived_after;
    for (int second = 5; second <= 13 * 60; second += 5) {
      held.set(start + std::chrono::seconds(second));
      const UtcTime now = held.now();
      if (second % 60 == 0) d.capture("a note of B at " + std::to_string(second));
      if (second < 3 * 60 && second % 30 == 15) {
        put("device-s", "a note of S at " + std::to_string(second), now - c.behind);
        put("device-a", "a note of A at " + std::to_string(second), now);
      }
      if (second == 3 * 60) {
        const std::size_t before = relay.blobs(vault).size();
        for (std::size_t i = 0; i < kBurst; ++i) {
          put("device-a", burst_text(i), now - 1s + std::chrono::microseconds(i));
        }
        const auto held_blobs = relay.blobs(vault);
        for (std::size_t i = before; i < held_blobs.size(); ++i) burst_bytes += held_blobs[i].dump().size();
      }
      if (second == 9 * 60 + 15) s_note = put("device-s", "a note S seals later", now - c.behind);
      const std::size_t asked = relay.requests_to("pull").size();
      d.cycle();
      if (second >= 3 * 60) {
        const auto requests = relay.requests_to("pull");
        for (std::size_t i = asked; i < requests.size(); ++i) bytes += requests[i].reply_bytes;
      }
      if (s_note && !arrived_after) {
        ++since_note;
        if (d.find(*s_note)) arrived_after = since_note;
      }
    }
    ASSERT_GT(burst_bytes, 0u);
    // Taken once, walked again by the look backs about 2 and 7 minutes after it, and once by S's
    // stretch 4 minutes after it (14: after these ten); the notes around it beside.
    EXPECT_LE(bytes, 5 * burst_bytes) << "downloaded " << static_cast<double>(bytes) / static_cast<double>(burst_bytes)
                                      << " times the burst";
    EXPECT_GE(bytes, 3 * burst_bytes) << "the look backs walk it again, whatever the clocks";
    ASSERT_TRUE(arrived_after);
    EXPECT_LE(*arrived_after, 2) << "S's note arrives with the next cycle or the one after, not with a look back";
    EXPECT_EQ(d.published->size(), 6 + 6 + kBurst + 1) << "each applied once";
  }
}

TEST_F(SyncCycle, AStartThatLostTheLeadsKnowsAMemberBehindFromItsFirstPages) {
  // Member S seals a note every 30 s, dated by its clock, which runs `behind` B's; B captures a
  // note each minute and runs a cycle every 30 s, 10 s after S's note. B stops for a minute (S
  // seals meanwhile) and starts again with a state file that keeps no leads (an earlier version's,
  // or one kept past the week a lead is kept). Each note S seals after B's first cycle arrives with
  // the next cycle or the one after, not with the look back 5 minutes on.
  struct Case {
    std::string name;
    std::chrono::seconds behind;
  };
  const std::vector<Case> cases = {
      {"S's clock 4 minutes behind", 4min},
      {"S's clock 14 minutes behind: within the overlap", 14min},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vault = "vault restarted beside a member behind " + std::to_string(n++);
    Device d(relay, "device-d", vault);
    std::uint64_t clock = 0;
    const auto put = [&](const std::string& content, UtcTime dated) {
      return put_dated(d, vault, "device-s", clock++, content, dated);
    };
    const UtcTime start = clock_now();
    HeldClock held(start);
    d.start();
    const auto half_minute = [&](int k) {
      held.set(start + k * 30s - 10s);
      const std::string id = put("a note of S, number " + std::to_string(k), held.now() - c.behind);
      held.set(start + k * 30s);
      if (k % 2 == 0) d.capture("a note of B, number " + std::to_string(k));
      return id;
    };
    for (int k = 1; k <= 6; ++k) {
      half_minute(k);
      d.cycle();
    }
    ASSERT_TRUE(d.state.pull.leads.contains("device-s")) << "known before the stop";
    half_minute(7);
    half_minute(8);
    const auto state_file = d.dir.path() / "sync_state.json";
    nlohmann::json saved = nlohmann::json::parse(tovrel::testing::read_text(state_file));
    ASSERT_TRUE(saved.contains("device_leads"));
    saved.erase("device_leads");
    tovrel::testing::write_text(state_file, saved.dump(2));
    d.start();
    d.cycle();
    for (int k = 9; k <= 16; ++k) {
      SCOPED_TRACE("note " + std::to_string(k));
      const std::string id = half_minute(k);
      d.cycle();
      if (!d.find(id)) d.cycle();
      EXPECT_TRUE(d.find(id)) << "within two cycles";
    }
  }
}

TEST_F(SyncCycle, ARelayReplayingCopiesOfAKnownBlobMakesNoCycleWalkOn) {
  // B took a memory; then the relay answers every pull with 500 copies of its blob, more
  // announced behind them.
  const Tovrel memory = a.capture("the memory whose blob the relay copies");
  a.start();
  b.start();
  a.cycle();
  b.cycle();
  ASSERT_TRUE(b.find(memory.id));
  const nlohmann::json original = relay.blobs(std::string(kVault)).at(0);
  b.context.look_back_period = 0s;  // every cycle looks back too
  struct Case {
    std::string name;
    bool fresh_dates;  // each copy dated afresh, a date no authenticator covers
    std::size_t warnings_per_page;
  };
  const std::vector<Case> cases = {
      {"copies dated afresh: forged", true, 1},
      {"copies under the date it was taken with: known", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RelayFault copies;
    copies.answer = [&](const RelayRequest&) {
      nlohmann::json blobs = nlohmann::json::array();
      const UtcTime now = clock_now();
      for (int i = 0; i < 500; ++i) {
        nlohmann::json copy = original;
        if (c.fresh_dates) copy["created_at"] = format_store_time(now - 1s + std::chrono::microseconds(i));
        blobs.push_back(std::move(copy));
      }
      RelayReply reply = RelayReply::json(200, {{"blobs", blobs}, {"has_more", true}});
      reply.blobs = 500;
      return reply;
    };
    relay.set_fault("pull", copies);
    LogCapture log("info");
    for (int cycle = 0; cycle < 3; ++cycle) {
      const std::size_t asked = relay.requests_to("pull").size();
      b.cycle();
      const std::size_t pages = relay.requests_to("pull").size() - asked;
      EXPECT_GE(pages, 1u);
      EXPECT_LE(pages, 3u) << "cycle " << cycle;
      const auto told = log.warnings();
      EXPECT_EQ(told.size(), c.warnings_per_page * pages) << "cycle " << cycle;
      for (const std::string& line : told) {
        EXPECT_NE(line.find("sync: 500 blobs of one pulled page not applied (500 failed to decrypt)"), std::string::npos)
            << line;
      }
      log.clear();
    }
    relay.clear_faults();
    EXPECT_EQ(*b.published, std::vector<std::string>{memory.id}) << "applied once";
  }
}

TEST_F(SyncCycle, AMemoryWhoseWriteFailsLongerThanTheOverlapArrivesOnceWritesSucceed) {
  // B's writes of one memory fail for a while (as on a full disk), then succeed again.
  struct Case {
    std::string name;
    std::chrono::minutes failing;
  };
  const std::vector<Case> cases = {{"for a minute", 1min}, {"for an hour", 60min}};
  HeldClock held(clock_now());
  b.start();
  b.cycle();
  std::uint64_t clock = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = "refused by the disk " + std::to_string(clock);
    const auto fail = [&](bool on) {
      const std::string sql = on ? "CREATE TEMP TRIGGER refuse BEFORE INSERT ON tovrels WHEN NEW.content LIKE '%" +
                                       marker + "%' BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END"
                                 : "DROP TRIGGER temp.refuse";
      ASSERT_TRUE(b.store->with_connection([&](sql::Connection& conn) { return conn.exec(sql); }));
    };
    ASSERT_NO_FATAL_FAILURE(fail(true));
    const SyncBlob blob = put_memory("a memory " + marker, ++clock, format_store_time(held.now()));
    const SyncBlob other = put_memory("a memory written at once, " + c.name, ++clock, format_store_time(held.now()));
    LogCapture log("info");
    const UtcTime failed_at = held.now();
    for (UtcTime at = failed_at; at < failed_at + c.failing; at += 30s) {
      held.set(at);
      b.cycle();
    }
    EXPECT_TRUE(b.find(other.memory_id));
    EXPECT_FALSE(b.find(blob.memory_id));
    EXPECT_FALSE(log.warnings("failed to write pulled memory " + blob.memory_id).empty());

    ASSERT_NO_FATAL_FAILURE(fail(false));
    for (UtcTime at = failed_at + c.failing; at <= failed_at + c.failing + kLookBackPeriod; at += 30s) {
      held.set(at);
      b.cycle();
    }
    EXPECT_TRUE(b.find(blob.memory_id)) << "within a look-back period of the disk taking writes again";
    EXPECT_TRUE(b.state.pull.unwritten.empty());
  }
}

TEST_F(SyncCycle, AClockThatDiffersFromTheRelaysIsToldOnceAnHour) {
  struct Case {
    std::string name;
    std::chrono::seconds relay_ahead;  // of this device
    std::string told;                  // empty: nothing
  };
  const std::vector<Case> cases = {
      {"within a minute", 50s, ""},
      {"five minutes behind", 5min,
       "sync: this device's clock is 5 min behind the relay's (by the Date of its replies); sync allows 15 min "
       "between the clocks of the vault's devices, uploads included, so a memory whose upload takes more than 10 min "
       "may be missed by a device until its daemon restarts"},
      {"twenty minutes ahead", -20min,
       "sync: this device's clock is 20 min ahead of the relay's (by the Date of its replies), more than the 15 min "
       "sync allows between the clocks of the vault's devices: memories sealed here may be missed by the other "
       "devices, and theirs by this one, until the daemons restart"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Device d(relay, "device-d");
    HeldClock held(clock_now() + 1h);
    const UtcTime start = held.now();
    relay.set_date_offset(c.relay_ahead);
    LogCapture log("warn");
    d.start();
    // Cycles a quarter of an hour apart for two hours and a half: told at 0, 1 h and 2 h.
    for (int quarter = 0; quarter <= 10; ++quarter) {
      held.set(start + quarter * 15min);
      d.cycle();
    }
    const auto told = log.warnings("sync: this device's clock");
    if (c.told.empty()) {
      EXPECT_TRUE(told.empty()) << told.front();
    } else {
      ASSERT_EQ(told.size(), 3u);
      EXPECT_NE(told[0].find(c.told), std::string::npos) << told[0];
    }
    EXPECT_EQ(log.warnings().size(), told.size()) << "nothing else is told";
  }
}

TEST_F(SyncCycle, NoBlobDatedAheadMakesTheDeviceSkipNewerMemories) {
  const std::string far_ahead = "9999-12-31T23:59:59+00:00";
  const std::string minute_ahead = format_store_time(clock_now() + std::chrono::minutes{1});
  // A blob that a member with the keys seals and dates `created_at`, pushed to the relay.
  auto authentic = [&](const std::string& created_at) { put_memory("dated ahead by its sender", 1001, created_at); };
  // A full page of blobs that a relay without the keys made up, more announced behind it.
  auto forged = [&](const std::string& created_at) {
    std::string page = R"({"blobs":[)";
    for (std::size_t i = 0; i < kPullPageLimit; ++i) {
      const SyncBlob blob{std::string(kVault), "tvl_forged_" + std::to_string(i), "device-z", i + 1, "AAAA",
                          std::string(43, 'A') + "=", created_at, false};
      if (i > 0) page += ",";
      append_sync_blob(page, blob);
    }
    RelayFault fault = RelayFault::raw_body(page + R"(],"has_more":true})");
    fault.times = 1;
    relay.set_fault("pull", fault);
  };
  struct Case {
    std::string name;
    std::function<void()> hostile;  // what B's next pull gets
  };
  const std::vector<Case> cases = {
      {"an authentic blob dated 9999-12-31", [&] { authentic(far_ahead); }},
      {"an authentic blob dated a minute ahead", [&] { authentic(minute_ahead); }},
      {"a full page of forged blobs dated 9999-12-31", [&] { forged(far_ahead); }},
      {"a full page of forged blobs dated a minute ahead", [&] { forged(minute_ahead); }},
  };
  a.start();
  b.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tovrel before = a.capture("written before the blob dated ahead: " + c.name);
    a.cycle();
    b.cycle();
    ASSERT_TRUE(b.find(before.id));
    // Already at the relay when B meets the blob dated ahead, not yet pulled.
    const Tovrel waiting = a.capture("waiting at the relay: " + c.name);
    a.cycle();

    c.hostile();
    b.cycle();
    const std::string present = format_store_time(clock_now());
    ASSERT_TRUE(b.state.pull.newest_pulled);
    EXPECT_LE(*b.state.pull.newest_pulled, present) << "the newest date pulled never passes the present";
    if (b.state.pull.forward.since) {
      EXPECT_LE(*b.state.pull.forward.since, present);
    }

    // Newer memories of another device still arrive, in the next cycles and without a restart,
    // and so does the one that was waiting.
    const Tovrel after = a.capture("written after the blob dated ahead: " + c.name);
    a.cycle();
    b.cycle();
    EXPECT_TRUE(b.find(after.id));
    b.cycle();
    EXPECT_TRUE(b.find(waiting.id));
  }
}

TEST_F(SyncCycle, ABlobOfAnotherVaultUnderTheSameKeysIsNotApplied) {
  // A's copy sealed for another relay vault of the same keys, served by the relay in this one.
  const Tovrel memory = a.capture("belongs to the other vault");
  auto other = std::make_shared<SyncClient>(*a.context.client);
  other->vault_id = "the other vault of this passphrase";
  other->local_clock = std::make_shared<DeviceClock>(40);
  const SyncBlob stray = *seal_blob(*other, memory.id, build_blob_envelope(memory, {}, std::nullopt), false);
  relay.put_blob(std::string(kVault), blob_json(stray));
  b.start();
  b.cycle();
  EXPECT_FALSE(b.find(memory.id));
  EXPECT_EQ(b.clock(), 0u) << "only blobs of this vault move the device clock";
}

// Sync set up anew (the setup commands delete sync_state.json): nothing is sent before the first
// pull has reached the relay's present, then only what the relay does not hold.
TEST_F(SyncCycle, AStartWithoutAStateFileSendsWhatTheRelayDoesNotHoldOnceItsFirstPullHasEnded) {
  const Tovrel memory = a.capture("already pushed by an earlier setup");
  const std::pair<std::string, std::string> stamp[] = {{memory.id, format_store_time(memory.modified_at)}};
  ASSERT_TRUE(mark_synced(*a.store, stamp));
  a.start();
  EXPECT_TRUE(a.state.awaiting_first_pull);
  EXPECT_TRUE(read_sync_state(a.dir.path()).awaiting_first_pull_since) << "written at once, for a start before the pull";
  EXPECT_EQ(a.unsynced(), 0u) << "nothing is marked before the relay's vault is known";
  a.cycle();
  EXPECT_FALSE(a.state.awaiting_first_pull);
  EXPECT_EQ(pushes_from("device-a"), 1u) << "the relay's vault was empty";
  EXPECT_EQ(a.unsynced(), 0u);

  SyncStateFile known;
  known.last_push = "2024-01-01T00:00:00+00:00";
  ASSERT_TRUE(save_sync_state(b.dir.path(), known));
  const Tovrel kept = b.capture("stamped on a device that knows its last push");
  const std::pair<std::string, std::string> kept_stamp[] = {{kept.id, format_store_time(kept.modified_at)}};
  ASSERT_TRUE(mark_synced(*b.store, kept_stamp));
  b.start();
  EXPECT_FALSE(b.state.awaiting_first_pull);
  b.cycle();
  EXPECT_EQ(pushes_from("device-b"), 0u);
}

// A device linked again while another edited a memory it holds: whatever fails or stops during
// its first cycles, its older copy never goes out, and the edit stands on every device.
TEST_F(SyncCycle, ARelinkedDeviceLosesNoEditMadeElsewhereWhateverStopsItsFirstPull) {
  struct Case {
    std::string name;
    std::function<void()> first_cycles;  // A's, after its start without a state file
  };
  const std::vector<Case> cases = {
      {"its first pull answered 503",
       [&] {
         relay.set_fault("pull", RelayFault::status(503, R"({"error":"busy"})"));
         a.cycle();
         relay.clear_faults();
       }},
      {"stopped during its first pull, started again, that pull answered 503",
       [&] {
         run(pull_changes(a.context, a.state));
         a.start();
         relay.set_fault("pull", RelayFault::status(503, R"({"error":"busy"})"));
         a.cycle();
         relay.clear_faults();
       }},
  };
  std::vector<Tovrel> notes;
  for (int i = 0; i < 3; ++i) notes.push_back(a.capture("a note both devices hold, number " + std::to_string(i)));
  a.start();
  b.start();
  a.cycle();
  b.cycle();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string edited = notes[n].id;
    const std::string text = "edited on B while A was set up again, case " + std::to_string(++n);
    ASSERT_NO_FATAL_FAILURE(b.edit(edited, [&](Tovrel& m) { m.content = text; }));
    b.cycle();
    const Tovrel unsent = a.capture("written on A before it was linked again, case " + std::to_string(n));
    ASSERT_TRUE(remove_sync_state(a.dir.path()));
    const std::size_t from = relay.requests_to("push").size();
    a.start();
    const Tovrel fresh = a.capture("written on A since it was linked again, case " + std::to_string(n));
    c.first_cycles();
    EXPECT_EQ(pushed_ids(relay, "device-a", from), std::multiset<std::string>{fresh.id})
        << "before the first pull has ended, only what was created since the set-up goes";
    a.cycle();
    a.cycle();
    b.cycle();
    EXPECT_EQ(pushed_ids(relay, "device-a", from), (std::multiset<std::string>{fresh.id, unsent.id}))
        << "only what the relay lacks";
    Device joining(relay, "device-c");
    joining.start();
    joining.cycle();
    for (Device* device : {&a, &b, &joining}) {
      EXPECT_EQ(device->find(edited)->content, text) << device->context.client->device_id;
      EXPECT_TRUE(device->find(unsent.id)) << device->context.client->device_id;
    }
  }
}

// A device that only reads (it never pushed) restarts before it has pulled an edit made on
// another device: sent back under its own, newer clock, its copy of the note would win over the
// edit on every device, the editor's included.
TEST_F(SyncCycle, AReaderRestartedBeforeItPulledAnEditSendsNothingBackAndTheEditStands) {
  std::vector<Tovrel> notes;
  for (int i = 0; i < 3; ++i) notes.push_back(a.capture("a note the reader only reads, number " + std::to_string(i)));
  a.start();
  b.start();
  a.cycle();
  b.cycle();
  ASSERT_EQ(b.published->size(), 3u);

  const std::string edited = notes.back().id;
  ASSERT_NO_FATAL_FAILURE(a.edit(edited, [](Tovrel& m) { m.content = "the note as its writer edited it"; }));
  a.cycle();
  // The reader restarts, and the relay does not serve its first pull.
  b.start();
  relay.set_fault("pull", RelayFault::status(503, R"({"error":"busy"})"));
  b.cycle();
  relay.clear_faults();
  b.cycle();
  a.cycle();

  EXPECT_EQ(pushes_from("device-b"), 0u);
  EXPECT_EQ(a.find(edited)->content, "the note as its writer edited it");
  EXPECT_EQ(b.find(edited)->content, "the note as its writer edited it");
}

// What a start sends again follows sync_state.json: the whole vault only when the file is gone,
// as the setup commands leave it when they configure sync anew; otherwise what changed here, on a
// device that never pushed too, and with a damaged file, which is told. A change made here before
// the start is never replaced by a copy pulled again.
TEST_F(SyncCycle, AStartSendsAgainOnlyWhatChangedHereUnlessSyncWasConfiguredAnew) {
  for (int i = 0; i < 3; ++i) a.capture("a note of the writer, number " + std::to_string(i));
  a.start();
  b.start();
  a.cycle();
  b.cycle();
  ASSERT_EQ(b.published->size(), 3u);
  const std::string pulled = b.published->front();  // edited on the reader before each start
  std::set<std::string> held(b.published->begin(), b.published->end());

  const auto file = b.dir / "sync_state.json";
  const auto replace = [&](std::string content) { return [&, content] { tovrel::testing::write_text(file, content); }; };
  const auto configured_anew = [&](std::string vault) {
    return [&, vault] {
      ASSERT_TRUE(remove_sync_state(b.dir.path()));
      b.context.client = std::make_shared<const SyncClient>(
          build_sync_client(relay.url(), vault, key_of(1), key_of(2), "device-b", std::nullopt, b.clock()));
    };
  };
  enum class Sends { Changed, WholeVault };
  struct Case {
    std::string name;
    std::function<void()> before_start;  // done to the file the last cycle saved
    Sends sends;
    std::optional<std::string> damage;  // as the warning tells it
  };
  const std::vector<Case> cases = {
      {"saved by a device that never pushed", [&] { ASSERT_FALSE(read_sync_state(b.dir.path()).last_push); },
       Sends::Changed, std::nullopt},
      {"saved by a device that pushed", [&] { ASSERT_TRUE(read_sync_state(b.dir.path()).last_push); }, Sends::Changed,
       std::nullopt},
      {"empty", replace(""), Sends::Changed, "empty"},
      {"cut off", replace(R"({"known_clocks": {"tvl_0123456789abcdef": 1)"), Sends::Changed, "not JSON"},
      {"an array", replace("[]"), Sends::Changed, "a JSON array"},
      {"JSON null", replace("null"), Sends::Changed, "JSON null"},
      // A link set up again with the same relay vault: what the relay holds at the same version stays.
      {"deleted by the setup commands, same relay vault", configured_anew(std::string(kVault)), Sends::Changed,
       std::nullopt},
      {"deleted by the setup commands, a new relay vault", configured_anew("a vault new to the relay"),
       Sends::WholeVault, std::nullopt},
  };
  int start = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> tags = {"edited before start " + std::to_string(++start)};
    ASSERT_NO_FATAL_FAILURE(b.edit(pulled, [&](Tovrel& m) { m.tags = tags; }));
    const Tovrel note = b.capture("a note of the reader before start " + std::to_string(start));
    held.insert(note.id);
    ASSERT_NO_FATAL_FAILURE(c.before_start());
    LogCapture log("warn");
    const std::size_t from = relay.requests_to("push").size();
    b.start();
    b.cycle();

    const std::multiset<std::string> pushed = pushed_ids(relay, "device-b", from);
    const std::multiset<std::string> changed = {pulled, note.id};
    switch (c.sends) {
      case Sends::Changed: EXPECT_EQ(pushed, changed); break;
      case Sends::WholeVault: {
        // The memories the reader pulled and never changed go again as the versions they are, the
        // writer's; what it changed or wrote goes as its own.
        EXPECT_EQ(pushed_ids(relay, {}, from), std::multiset<std::string>(held.begin(), held.end()));
        std::multiset<std::string> own = {pulled};
        for (const std::string& id : held) {
          if (std::find(b.published->begin(), b.published->end(), id) == b.published->end()) {
            own.insert(id);
          }
        }
        EXPECT_EQ(pushed, own);
        break;
      }
    }
    EXPECT_EQ(b.find(pulled)->tags, tags);
    if (c.sends != Sends::WholeVault) {
      a.cycle();
      EXPECT_EQ(a.find(pulled)->tags, tags);
      EXPECT_TRUE(a.find(note.id));
    }

    const auto told = log.matching("sync_state.json is damaged");
    if (c.damage) {
      ASSERT_EQ(told.size(), 1u);
      EXPECT_NE(told[0].find(file.string() + " is damaged (" + *c.damage + ")"), std::string::npos) << told[0];
    } else {
      EXPECT_TRUE(told.empty());
    }
    EXPECT_TRUE(read_sync_state(b.dir.path()).updated_at) << "the cycle's save wrote the file anew";
  }
}

// After sync was set up anew, nothing is pushed while the memories the relay does not hold cannot
// be marked for the push; they go once they can be.
TEST_F(SyncCycle, WhileAFirstPullsMarksCannotBeMadeNothingIsPushedAndTheyGoOnceTheyCanBe) {
  const Tovrel kept = b.capture("a note pushed to the relay of the earlier set-up");
  const std::pair<std::string, std::string> stamp[] = {{kept.id, format_store_time(kept.modified_at)}};
  ASSERT_TRUE(mark_synced(*b.store, stamp));
  const Tovrel remote = a.capture("a note on the relay of the new set-up");
  a.start();
  a.cycle();

  const auto marks = [&](const char* sql) {
    ASSERT_TRUE(b.store->with_connection([&](sql::Connection& c) { return c.exec(sql); }));
  };
  ASSERT_NO_FATAL_FAILURE(marks(
      "CREATE TEMP TRIGGER marks_kept BEFORE INSERT ON unsynced BEGIN SELECT RAISE(ABORT, 'the vault cannot be "
      "written'); END"));
  LogCapture log("warn");
  b.start();
  b.cycle();
  b.cycle();
  EXPECT_EQ(log.matching("sync: cannot mark the memories the relay does not hold").size(), 2u);
  EXPECT_TRUE(b.find(remote.id)) << "the pull goes on";
  EXPECT_TRUE(pushed_ids(relay, "device-b", 0).empty());
  EXPECT_TRUE(read_sync_state(b.dir.path()).awaiting_first_pull_since) << "a restart awaits it still";

  ASSERT_NO_FATAL_FAILURE(marks("DROP TRIGGER marks_kept"));
  b.cycle();
  EXPECT_EQ(pushed_ids(relay, "device-b", 0), std::multiset<std::string>{kept.id});
  EXPECT_EQ(b.unsynced(), 0u);
  EXPECT_FALSE(read_sync_state(b.dir.path()).awaiting_first_pull_since);
}

TEST_F(SyncCycle, APulledMemoryPastABoundOfEveryMemoryIsSkippedAndRecordsNoClock) {
  struct Case {
    std::string name;
    std::string id;
    std::string content;
    std::optional<std::string> project;
    bool deleted;  // sealed as the deletion of that id
    std::string reason;
    std::function<void(Tovrel&)> set = [](Tovrel&) {};  // its other fields
  };
  const std::string words = "a memory from a device that does not check what it sends";
  const std::vector<Case> cases = {
      {"id holding NUL", std::string("tvl_a\0b", 7), words, std::nullopt, false, "invalid id: tvl_a\\x00b"},
      {"id climbing out of a folder", "../../etc/passwd", words, std::nullopt, false, "invalid id: ../../etc/passwd"},
      {"id of 10 KB", std::string(10 * 1024, 'q'), words, std::nullopt, false, "invalid id: " + std::string(24, 'q')},
      {"empty id", "", words, std::nullopt, false, "invalid id: "},
      {"content of 1.5 MB", "tvl_big_content", words + std::string(1'500'000, '.'), std::nullopt, false,
       "content exceeds 1 MiB"},
      {"project of 513 bytes", "tvl_long_project", words, std::string(513, 'p'), false, "project exceeds 512 chars"},
      {"deletion whose id climbs out of a folder", "../../etc/hosts", "", std::nullopt, true,
       "invalid id: ../../etc/hosts"},
      {"100 000 tags", "tvl_many_tags", words, std::nullopt, false, "more than 64 tags",
       [](Tovrel& m) { m.tags.assign(100'000, "t"); }},
      {"a tag of 1 MB", "tvl_long_tag", words, std::nullopt, false, "a tag exceeds 128 bytes",
       [](Tovrel& m) { m.tags = {"short", std::string(1'000'000, 't')}; }},
      {"scope of 1 MB", "tvl_long_scope", words, std::nullopt, false, "scope exceeds 512 bytes",
       [](Tovrel& m) { m.scope = std::string(1'000'000, 's'); }},
      {"content type of 1 MB", "tvl_long_type", words, std::nullopt, false, "content type exceeds 512 bytes",
       [](Tovrel& m) { m.content_type = std::string(1'000'000, 'c'); }},
  };
  LogCapture log("warn");
  b.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tovrel memory = Tovrel::make(c.content, SourceKind::Chat, {});
    memory.id = c.id;
    memory.project = c.project;
    c.set(memory);
    const std::string plaintext = c.deleted ? tombstone_envelope(c.id) : build_blob_envelope(memory, {}, std::nullopt);
    const std::uint64_t clock_before = b.clock();
    const std::int64_t memories_before = *count_tovrels(*b.store);
    const SyncBlob blob = put_sealed(c.id, plaintext, clock_before + 10, c.deleted);

    b.cycle();
    EXPECT_EQ(*count_tovrels(*b.store), memories_before);
    EXPECT_FALSE(b.state.known.contains(c.id));
    EXPECT_EQ(b.clock(), clock_before) << "a skipped blob raises no clock";
    EXPECT_EQ(log.warnings("sync: skipping pulled blob ").size(), 1u);
    EXPECT_EQ(log.warnings(fmt::format("(clock={}): {}", blob.vector_clock, c.reason)).size(), 1u);
    EXPECT_EQ(b.state.pull.newest_pulled, blob.created_at) << "it counts as pulled";

    b.cycle();
    EXPECT_EQ(log.warnings("sync: skipping pulled blob ").size(), 1u) << "served again, it is not told again";
    EXPECT_EQ(b.clock(), clock_before);
    EXPECT_EQ(b.vault_clocks(), b.known_clocks());
    log.clear();
  }
}

// A copy at every bound of what a memory holds is written as it came (its tags as they were set
// there, not as a capture would cut them); only an embedding longer than any device makes is left
// out, and the memory kept without it.
TEST_F(SyncCycle, APulledCopyAtTheBoundsIsWrittenAsItCameButForAnOverlongEmbedding) {
  struct Case {
    std::string name;
    std::size_t values;  // of its embedding
    bool embedding_kept;
  };
  const std::vector<Case> cases = {
      {"an embedding of the local model's size", 384, true},
      {"an embedding of the most values kept", kMaxEmbeddingValues, true},
      {"an embedding of one value more", kMaxEmbeddingValues + 1, false},
  };
  b.start();
  std::uint64_t clock = b.clock();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tovrel memory = Tovrel::make("a copy at every bound: " + c.name, SourceKind::Chat, {});
    memory.tags.clear();
    for (std::size_t i = 0; i < kMaxTags; ++i) {
      memory.tags.push_back(fmt::format("{:03} Note", i) + std::string(kMaxTagBytes - 8, 'T'));
    }
    memory.scope = std::string(kMaxScopeBytes, 's');
    memory.content_type = std::string(kMaxContentTypeBytes, 'c');
    const StoredEmbedding embedding{"another-model", std::vector<double>(c.values, 0.5)};
    put_sealed(memory.id, build_blob_envelope(memory, {}, embedding), clock += 10);

    b.cycle();
    const std::optional<Tovrel> copy = b.find(memory.id);
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->tags, memory.tags);
    EXPECT_EQ(copy->scope, memory.scope);
    EXPECT_EQ(copy->content_type, memory.content_type);
    auto stored =
        b.store->with_connection([&](sql::Connection& conn) { return read_stored_embedding(conn, memory.id); });
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->has_value(), c.embedding_kept);
    if (*stored) {
      EXPECT_EQ(**stored, embedding);
    }
  }
}

TEST_F(SyncCycle, ABlobWhoseClockIsFarAheadIsRefusedAndPushesGoOn) {
  constexpr std::uint64_t kLead = std::uint64_t{1} << 32;
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::string name;
    std::function<std::uint64_t(std::uint64_t known)> clock;  // from the largest clock B knows
    bool deletion;  // of a memory B holds; else a new memory
    bool refused;
  };
  const std::vector<Case> cases = {
      {"memory at the clock's largest value", [](std::uint64_t) { return kLargest; }, false, true},
      {"deletion at the clock's largest value", [](std::uint64_t) { return kLargest; }, true, true},
      {"memory one past 2^32 ahead", [](std::uint64_t known) { return known + kLead + 1; }, false, true},
      {"memory exactly 2^32 ahead", [](std::uint64_t known) { return known + kLead; }, false, false},
  };
  LogCapture log("warn");
  a.start();
  b.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Tovrel held = a.capture("a memory both devices hold: " + c.name);
    a.cycle();
    b.cycle();
    ASSERT_TRUE(b.find(held.id));

    const std::uint64_t known = std::max(b.clock(), b.state.known.largest_clock());
    const Tovrel sent = Tovrel::make("sealed at a clock far ahead: " + c.name, SourceKind::Chat, {});
    const std::string id = c.deletion ? held.id : sent.id;
    const SyncBlob blob = put_sealed(
        id, c.deletion ? tombstone_envelope(id) : build_blob_envelope(sent, {}, std::nullopt), c.clock(known), c.deletion);
    const auto known_for_id = [&]() -> std::optional<std::uint64_t> {
      if (!b.state.known.contains(id)) return std::nullopt;
      return b.state.known.clock_of(id);
    };
    const std::optional<std::uint64_t> known_before = known_for_id();
    const std::uint64_t clock_before = b.clock();
    b.cycle();

    const auto warned = log.warnings(fmt::format("sync: skipping pulled blob {} (clock={})", id, blob.vector_clock));
    if (c.refused) {
      EXPECT_EQ(warned.size(), 1u);
      EXPECT_EQ(b.clock(), clock_before);
      EXPECT_EQ(known_for_id(), known_before);
      EXPECT_EQ(b.find(id).has_value(), c.deletion) << "neither saved nor deleted";
    } else {
      EXPECT_TRUE(warned.empty());
      EXPECT_EQ(b.clock(), blob.vector_clock);
      EXPECT_TRUE(b.find(id));
    }

    // B's own changes still go out, with clocks that follow on from the ones it kept.
    const Tovrel later = b.capture("written on B after the far-ahead blob: " + c.name);
    b.cycle();
    EXPECT_EQ(b.unsynced(), 0u);
    ASSERT_TRUE(b.state.known.contains(later.id));
    EXPECT_EQ(b.state.known.clock_of(later.id), b.clock());
    a.cycle();
    EXPECT_TRUE(a.find(later.id));
    log.clear();
  }
}


// The page limits a pull asked for, in order, from the `from`th pull on.
std::vector<std::string> asked_limits(const StandInRelay& relay, std::size_t from = 0) {
  std::vector<std::string> limits;
  const auto asked = relay.requests_to("pull");
  for (std::size_t i = from; i < asked.size(); ++i) limits.push_back(asked[i].query.at("limit"));
  return limits;
}

// A page cut while it arrived is asked again at once with half the blobs, as a page refused for
// its size is; a failure that is about neither (no reply head in time, a refusal) ends the cycle's
// pull and leaves the limit. Either failure shows as "last_pull_error" until a page arrives.
TEST_F(SyncCycle, APageThatRunsOutOfTimeIsAskedAgainSmallerAtOnce) {
  struct Case {
    std::string name;
    RelayFault fault;
    std::size_t start_limit;
    std::vector<std::string> asked;  // limits of the first cycle's pulls
    std::string error;               // "last_pull_error" after it begins so; empty: none
  };
  const auto first = [](RelayFault fault, int times) {
    fault.times = times;
    return fault;
  };
  const std::vector<Case> cases = {
      {"no head within the stall time", first(RelayFault::slow(10s), 1), 500, {"500"}, "pull failed: "},
      {"a body that stalls after its head", first(RelayFault::stalled(), 2), 500, {"500", "250", "125"}, ""},
      {"a page of one blob that still stalls", RelayFault::stalled(), 1, {"1"}, "pull parse: reading the reply body failed: "},
      {"a relay that is down", RelayFault::status(503, "busy", "text/plain"), 500, {"500"},
       "pull rejected: HTTP 503 Service Unavailable: busy"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.clear_faults();
    const std::string vault = "timed vault " + std::to_string(n++);
    Device d(relay, "device-d", vault);
    SyncClient client = *d.context.client;
    // A stall shows within a few seconds here: a page moves a few KB at once, far below this
    // rate. A page that arrives must arrive within the stall time, which leaves it room on a
    // loaded machine.
    client.limits.stall_timeout = 2s;
    client.limits.stall_rate = 1 << 20;
    d.context.client = std::make_shared<const SyncClient>(std::move(client));
    auto sealer = std::make_shared<SyncClient>(*d.context.client);
    sealer->device_id = "device-c";
    std::vector<std::string> ids;
    for (std::uint64_t i = 0; i < 40; ++i) {
      sealer->local_clock = std::make_shared<DeviceClock>(i);
      const Tovrel memory = Tovrel::make("a note of the slow day, number " + std::to_string(i), SourceKind::Chat, {});
      relay.put_blob(vault, blob_json(*seal_blob(*sealer, memory.id, build_blob_envelope(memory, {}, std::nullopt), false)));
      ids.push_back(memory.id);
    }
    d.start();
    d.state.look_back_pages.limit.blobs = c.start_limit;  // a new device's first walk is of the whole vault
    const std::size_t from = relay.requests_to("pull").size();
    relay.set_fault("pull", c.fault);
    LogCapture log("info");
    d.cycle();
    EXPECT_EQ(asked_limits(relay, from), c.asked);
    const auto saved = read_sync_state(d.dir.path()).last_pull_error;
    if (c.error.empty()) {
      EXPECT_EQ(d.published->size(), ids.size()) << "within the cycle";
      EXPECT_FALSE(saved) << "removed once a page arrived: " << *saved;
      EXPECT_TRUE(log.matching("sync pull error").empty());
      EXPECT_EQ(log.warnings("ran out of time").size(), c.asked.size() - 1);
      continue;
    }
    EXPECT_TRUE(d.published->empty());
    ASSERT_TRUE(saved) << "recorded for the status routes";
    EXPECT_TRUE(saved->starts_with(c.error)) << *saved;
    EXPECT_EQ(log.matching("sync pull error: " + c.error).size(), 1u);

    relay.clear_faults();
    relay.release_slow_replies();
    ASSERT_TRUE(tovrel::test::eventually([&] { return relay.requests_in_progress() == 0; }));
    const std::size_t again = relay.requests_to("pull").size();
    d.cycle();
    EXPECT_FALSE(d.published->empty()) << "a page arrives with the next cycle";
    EXPECT_EQ(asked_limits(relay, again).front(), std::to_string(c.start_limit)) << "asked for as many as before";
    EXPECT_FALSE(read_sync_state(d.dir.path()).last_pull_error);
  }
}

// What a bad spell taught of the page limit does not hold back a burst after it: a stall before
// the reply's head teaches nothing, and a page cut while it arrived teaches half as many only
// until pages come whole well within their time again, full or not. A burst of 1 000 memories
// then arrives in as many cycles as on a device that never had a bad spell: 500, then 500.
TEST_F(SyncCycle, ABurstAfterABadSpellArrivesInAsManyCyclesAsWithoutOne) {
  struct Case {
    std::string name;
    std::optional<RelayFault> fault;  // during the bad spell's cycle
    int quiet_cycles;                 // between it and the burst
  };
  const auto first = [](RelayFault fault, int times) {
    fault.times = times;
    return fault;
  };
  const std::vector<Case> cases = {
      {"never a bad spell", std::nullopt, 0},
      {"no reply head within the stall time", RelayFault::slow(30s), 0},
      // Three pages cut (500, 250, 125), the fourth arrives: a few quick pages bring it back.
      {"pages cut while they arrived", first(RelayFault::stalled(), 3), 3},
      // Every page of the spell cut (500 down to 1): the first quick page brings back 500.
      {"pages cut down to one", first(RelayFault::stalled(), 9), 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    relay.clear_faults();
    const std::string vault = "spell vault " + std::to_string(n++);
    Device d(relay, "device-d", vault);
    SyncClient client = *d.context.client;
    client.limits.stall_timeout = 2s;  // a stall shows within seconds here
    d.context.client = std::make_shared<const SyncClient>(std::move(client));
    auto sealer = std::make_shared<SyncClient>(*d.context.client);
    sealer->device_id = "device-c";
    std::uint64_t clock = 0;
    const auto put = [&](const std::string& content) {
      sealer->local_clock = std::make_shared<DeviceClock>(clock++);
      const Tovrel memory = Tovrel::make(content, SourceKind::Chat, {});
      relay.put_blob(vault, blob_json(*seal_blob(*sealer, memory.id, build_blob_envelope(memory, {}, std::nullopt), false)));
    };
    for (int i = 0; i < 40; ++i) put("before the bad spell, number " + std::to_string(i));
    d.start();
    d.cycle();
    ASSERT_EQ(d.published->size(), 40u);

    if (c.fault) {
      relay.set_fault("pull", *c.fault);
      d.cycle();
      relay.clear_faults();
      relay.release_slow_replies();
      ASSERT_TRUE(tovrel::test::eventually([&] { return relay.requests_in_progress() == 0; }));
    }
    for (int i = 0; i < c.quiet_cycles; ++i) d.cycle();

    for (int i = 0; i < 1000; ++i) put("the burst, number " + std::to_string(i));
    int cycles = 0;
    while (d.published->size() < 1040 && cycles < 12) {
      d.cycle();
      ++cycles;
    }
    EXPECT_EQ(d.published->size(), 1040u);
    EXPECT_EQ(cycles, 2) << "pages asked for: " << fmt::format("{}", fmt::join(asked_limits(relay), " "));
  }
}

// What a page refused for its size brought counts toward what a cycle walks; and each run keeps
// its own page limit.
TEST_F(SyncCycle, APageRefusedForItsSizeCountsTowardTheCycleAndTeachesOnlyItsOwnRun) {
  const UtcTime start = clock_now() - 10min;
  constexpr std::size_t kKnown = 2 * kPullPageLimit + 200;
  for (std::size_t i = 0; i < kKnown; ++i) {
    put_memory("known before the restart, number " + std::to_string(i), i + 1,
               format_store_time(start + std::chrono::milliseconds(i)));
  }
  b.start();
  for (int i = 0; i < 4 && b.published->size() < kKnown; ++i) b.cycle();
  ASSERT_EQ(b.published->size(), kKnown);
  b.capture("B's own note: its push is known to its state file");
  b.cycle();
  b.cycle();

  // Restarted, B walks forward from the newest date it pulled and looks back over the whole vault,
  // whose pages hold only blobs it knows. The forward run's first page streams more than a
  // device reads, without announcing its length, before it is refused.
  b.start();
  const std::size_t from = relay.requests_to("pull").size();
  RelayFault streamed = RelayFault::raw_body(std::string(kMaxPullPageBytes + 1, ' '));
  streamed.reply->chunked = true;
  streamed.times = 1;
  relay.set_fault("pull", streamed);
  b.cycle();
  const auto asked = relay.requests_to("pull");
  ASSERT_EQ(asked.size() - from, 3u) << "the refused page, the one after it, and one page of the look back";
  EXPECT_TRUE(asked[from].query.contains("since"));
  EXPECT_EQ(asked[from + 1].query.at("limit"), "250");
  EXPECT_FALSE(asked[from + 2].query.contains("since")) << "the look back walks from the beginning";
  EXPECT_EQ(asked[from + 2].query.at("limit"), "500") << "the forward run's refusal does not shrink the look back";

  // Without the refused page, the look back walks on through the pages it knows within a cycle.
  b.cycle();
  EXPECT_EQ(asked_limits(relay, from + 3), (std::vector<std::string>{"250", "500", "500"}));
}

// A page that crawls in just above the stall rate is cut at the page time, so the cycle's push
// still goes: a memory captured before the cycle leaves with it. While the page is under way the
// state file says so; once it is cut, why it failed, and the next page asks for half as many.
TEST_F(SyncCycle, APageStillArrivingAtThePageTimeIsCutAndThePushBehindItGoes) {
  for (int i = 0; i < 300; ++i) {
    put_memory("a note that crawls in, number " + std::to_string(i), i + 1, format_store_time(clock_now() - 1min));
  }
  b.context.page_time = 8s;
  ASSERT_TRUE(save_sync_state(b.dir.path(), SyncStateFile{}));  // linked before: its first pull is not awaited
  b.start();
  const Tovrel captured = b.capture("captured here while the relay crawls");
  // About 200 KB at 1.2 KB/s: nearly three minutes, just above the floor of 1 KiB/s.
  relay.set_rate("pull", tovrel::test::RelayRate{1200, std::nullopt});
  auto cycle = std::async(std::launch::async, [&] { b.cycle(); });
  const auto pushed = [&] {
    for (const auto& blob : relay.blobs(std::string(kVault))) {
      if (blob["memory_id"] == captured.id) return true;
    }
    return false;
  };
  EXPECT_TRUE(tovrel::test::eventually([&] { return read_sync_state(b.dir.path()).pull_under_way.has_value(); }))
      << "told while under way";
  const auto told = read_sync_state(b.dir.path()).pull_under_way;
  if (told) {
    EXPECT_TRUE(told->starts_with("a page of 500 blobs under way for ")) << *told;
  }
  const bool went = tovrel::test::eventually(pushed, 90s);
  relay.clear_rates();  // whatever happened, the cycle ends now
  cycle.get();
  EXPECT_TRUE(went) << "pushed in the cycle whose pull crawled";
  const SyncStateFile state = read_sync_state(b.dir.path());
  EXPECT_FALSE(state.pull_under_way) << *state.pull_under_way;
  ASSERT_TRUE(state.last_pull_error);
  EXPECT_TRUE(state.last_pull_error->starts_with("pull failed: a page of 500 blobs did not arrive within 8 s"))
      << *state.last_pull_error;
  EXPECT_EQ(relay.requests_to("pull").size(), 1u) << "the cycle's pull ended with the cut page";

  b.cycle();
  EXPECT_EQ(relay.requests_to("pull").at(1).query.at("limit"), "250");
}

// A page of one blob cannot be asked smaller: cut at its time, the next try is given the time the
// rate seen needs for it, so a blob larger than the link carries in the page time still arrives;
// meanwhile the push goes before the pull, so that it never waits behind such a page.
TEST_F(SyncCycle, APageOfOneBlobCutAtItsTimeIsGivenTheTimeItNeedsNextAndThePushGoesBeforeIt) {
  std::string content = "a long document:";
  while (content.size() < 6000) content += " paragraph " + std::to_string(content.size());
  const SyncBlob big = put_memory(content, 1, format_store_time(clock_now() - 1min));
  b.context.page_time = 2s;
  ASSERT_TRUE(save_sync_state(b.dir.path(), SyncStateFile{}));  // linked before: its first pull is not awaited
  b.start();
  b.state.look_back_pages.limit = PageLimit{1, 1};  // a new device's first walk is of the whole vault
  // About 8 KB at 2.5 KB/s: some 3 s, more than the page time.
  relay.set_rate("pull", tovrel::test::RelayRate{2500, std::nullopt});
  b.cycle();
  EXPECT_FALSE(b.find(big.memory_id));
  const auto error = read_sync_state(b.dir.path()).last_pull_error;
  ASSERT_TRUE(error);
  const std::string told = "; the next try of this blob may take ";
  const std::size_t at = error->find(told);
  ASSERT_NE(at, std::string::npos) << *error;
  // About 8 KB at 2.5 KB/s, and half as long again: more than the 3 s the blob needs.
  EXPECT_GE(std::stoi(error->substr(at + told.size())), 4) << *error;
  // While the blob may take longer than the page time, a note captured here goes before it.
  const Tovrel captured = b.capture("captured while a long blob waits for its turn");
  const std::size_t before = relay.requests().size();
  b.cycle();
  EXPECT_TRUE(b.find(big.memory_id)) << "arrives within twice the page time";
  EXPECT_FALSE(read_sync_state(b.dir.path()).last_pull_error);
  EXPECT_EQ(relay.requests_to("pull").size(), 2u);
  std::vector<std::string> order;
  const auto requests = relay.requests();
  for (std::size_t i = before; i < requests.size(); ++i) {
    if (requests[i].route == "push" || requests[i].route == "pull") order.push_back(requests[i].route);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"push", "pull"}));
  const auto pushed = relay.blobs(std::string(kVault));
  EXPECT_TRUE(std::any_of(pushed.begin(), pushed.end(), [&](const auto& blob) { return blob["memory_id"] == captured.id; }));
}

// A page cut at its time before its first blob arrived whole is no smaller with fewer blobs: the
// next page, at once, asks for that blob alone, given the time the rate seen needs for it. Once
// it arrived, a look back that walks over it asks for its page with that time, and does not learn
// it again by a page cut.
TEST_F(SyncCycle, ABlobThatAPageTimeCannotCarryIsAskedForAloneAtOnceAndTheLookBackKnowsItsTime) {
  std::string content = "a long document:";
  while (content.size() < 8000) content += " paragraph " + std::to_string(content.size());
  const SyncBlob big = put_memory(content, 1, format_store_time(clock_now() - 1min));
  const std::size_t page = blob_json(big).dump().size();
  b.context.page_time = 2s;
  b.start();
  // About 11 KB at 2.5 KB/s: some 4.4 s, more than twice the page time.
  relay.set_rate("pull", tovrel::test::RelayRate{2500, std::nullopt});
  LogCapture log("info");
  b.cycle();
  EXPECT_TRUE(b.find(big.memory_id)) << "in the cycle that found it too large for the page time";
  EXPECT_EQ(asked_limits(relay), (std::vector<std::string>{"500", "1"}));
  EXPECT_LE(relay.bytes_written("pull"), 2 * (page + 1024)) << "the cut page and the whole one";
  EXPECT_FALSE(read_sync_state(b.dir.path()).last_pull_error);
  EXPECT_EQ(log.warnings("its first blob alone does not arrive within that time").size(), 1u);

  // Every cycle looks back from here on: the look back walks over the blob again.
  b.context.look_back_period = 0s;
  const std::size_t from = relay.requests_to("pull").size();
  log.clear();
  b.cycle();
  const auto asked = relay.requests_to("pull");
  ASSERT_EQ(asked.size() - from, 2u) << "the forward run's page and the look back's";
  EXPECT_EQ(asked[from + 1].blobs, 1u) << "the look back's page holds the blob";
  EXPECT_TRUE(log.matching("did not arrive within").empty());
  EXPECT_FALSE(read_sync_state(b.dir.path()).last_pull_error);
}

// A relay (or a proxy before it) that builds the whole page before it answers lets the head of a
// large page come too late: one such page says nothing of its size, the second in a row at the
// same place halves the limit, and the pages that then arrive in time do not bring that size back.
TEST_F(SyncCycle, TwoPagesInARowWhoseHeadComesTooLateHalveTheLimitAndItGrowsBackShortOfThatSize) {
  SyncClient client = *b.context.client;
  client.limits.stall_timeout = 2s;  // a head that does not come shows within seconds here
  b.context.client = std::make_shared<const SyncClient>(std::move(client));
  for (int i = 0; i < 300; ++i) {
    put_memory("a note of a busy relay, number " + std::to_string(i), i + 1, format_store_time(clock_now() - 1min));
  }
  b.start();
  RelayFault late = RelayFault::slow(10s);
  late.only_if = [](const RelayRequest& request) {
    const auto limit = request.query.find("limit");
    return limit != request.query.end() && std::stoul(limit->second) > 400;
  };
  relay.set_fault("pull", late);
  const auto cycle = [&] {
    b.cycle();
    relay.release_slow_replies();
    EXPECT_TRUE(tovrel::test::eventually([&] { return relay.requests_in_progress() == 0; }));
  };
  cycle();
  cycle();
  const auto error = read_sync_state(b.dir.path()).last_pull_error;
  ASSERT_TRUE(error);
  EXPECT_NE(error->find("; the second in a row: the next asks for 250"), std::string::npos) << *error;
  // The first pull walks on within the cycle: a full page of 250 in time, then one halfway to 500.
  cycle();
  EXPECT_EQ(asked_limits(relay), (std::vector<std::string>{"500", "500", "250", "375"}));
  EXPECT_EQ(b.published->size(), 300u);
  EXPECT_FALSE(read_sync_state(b.dir.path()).last_pull_error);
}

// At a start the forward run goes on from the newest date pulled before, when sync_state.json
// holds one that reads as a time not ahead of now, beside a look back over the whole vault.
TEST_F(SyncCycle, AStartGoesOnFromTheNewestDatePulledAndLooksBackFromTheBeginning) {
  std::uint64_t clock = 0;
  for (int i = 0; i < 3; ++i) put_memory("pulled before the restart " + std::to_string(i), ++clock, format_store_time(clock_now() - 1min));
  b.start();
  b.cycle();
  ASSERT_EQ(b.published->size(), 3u);
  const auto saved = nlohmann::json::parse(tovrel::testing::read_text(b.dir / "sync_state.json"));
  ASSERT_TRUE(saved.contains("newest_pulled"));
  const std::string newest = saved["newest_pulled"];
  EXPECT_EQ(newest, *b.state.pull.newest_pulled);

  struct Case {
    std::string name;
    std::optional<nlohmann::json> saved;  // "newest_pulled" as the file holds it; none: no member
    std::optional<std::string> since;     // of the first pull after the start
  };
  const std::vector<Case> cases = {
      {"the date saved", newest, newest},
      {"a date ahead of now", "2999-01-01T00:00:00+00:00", std::nullopt},
      {"a text that is no date", "yesterday", std::nullopt},
      {"a number", 17, std::nullopt},
      {"a file of an earlier version, without it", std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    nlohmann::json file = saved;
    file.erase("newest_pulled");
    if (c.saved) file["newest_pulled"] = *c.saved;
    tovrel::testing::write_text(b.dir / "sync_state.json", file.dump(2));
    b.start();
    const SyncBlob fresh = put_memory("sealed after the restart: " + c.name, ++clock, format_store_time(clock_now()));
    const std::size_t from = relay.requests_to("pull").size();
    b.cycle();
    EXPECT_TRUE(b.find(fresh.memory_id));
    const auto asked = relay.requests_to("pull");
    ASSERT_GT(asked.size(), from);
    const auto& first = asked[from].query;
    EXPECT_EQ(first.contains("since") ? std::optional(first.at("since")) : std::nullopt, c.since);
    const bool looked_back =
        std::any_of(asked.begin() + std::ptrdiff_t(from), asked.end(), [](const auto& r) { return !r.query.contains("since"); });
    EXPECT_TRUE(looked_back) << "the whole vault is walked, by the look back or by the forward run itself";
  }
}

}  // namespace
