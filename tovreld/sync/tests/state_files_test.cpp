// device.json and sync_state.json: exact bytes, what each writer keeps, what a damaged or
// planted file does, and whole files after a kill in the middle of writing.
#include "sync/state_files.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_env.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::sync;
using tovrel::testing::LogCapture;
using tovrel::testing::read_text;
using tovrel::testing::ScopedEnv;
using tovrel::testing::TempDir;
using tovrel::testing::write_text;

TEST(DeviceFile, PersistingTheClockKeepsEveryOtherMemberAndTheLayout) {
  TempDir dir;
  const auto path = dir / "device.json";
  // No file: one holding only the clock.
  EXPECT_TRUE(persist_vector_clock(dir.path(), 0));
  EXPECT_EQ(read_text(path), "{\n  \"vector_clock\": 0\n}");

  write_text(path, R"({"vector_clock":12,"label":"Desk \u00e9","device_id":"d-1","extra":1.0,)"
                   R"("created_at":"2024-05-01T10:00:00+00:00"})");
  EXPECT_TRUE(persist_vector_clock(dir.path(), 18446744073709551615u));
  EXPECT_EQ(read_text(path),
            "{\n  \"created_at\": \"2024-05-01T10:00:00+00:00\",\n  \"device_id\": \"d-1\",\n  \"extra\": 1.0,\n"
            "  \"label\": \"Desk \u00e9\",\n  \"vector_clock\": 18446744073709551615\n}");
  EXPECT_EQ(load_vector_clock(dir.path()), 18446744073709551615u);
  // Nothing but device.json in the directory: no temporary file stays behind.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
  // JSON null and text that is not JSON count as an empty object.
  for (const char* content : {"null", "{\"device_id\":", ""}) {
    write_text(path, content);
    EXPECT_TRUE(persist_vector_clock(dir.path(), 3)) << content;
    EXPECT_EQ(read_text(path), "{\n  \"vector_clock\": 3\n}") << content;
  }
}

TEST(DeviceFile, ClockReaderTakesOnlyANonNegativeInteger) {
  TempDir dir;
  struct Case {
    std::optional<std::string> content;
    std::uint64_t clock;
  };
  const Case cases[] = {
      {R"({"vector_clock":12})", 12},
      {R"({"vector_clock":18446744073709551615})", 18446744073709551615u},
      {R"({"vector_clock":12.0})", 0},
      {R"({"vector_clock":-3})", 0},
      {R"({"vector_clock":"12"})", 0},
      {R"({"vector_clock":18446744073709551616})", 0},
      {R"({"device_id":"d"})", 0},
      {R"([{"vector_clock":12}])", 0},
      {"not json", 0},
      {std::nullopt, 0},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "device.json");
    if (c.content) write_text(dir / "device.json", *c.content);
    EXPECT_EQ(load_vector_clock(dir.path()), c.clock) << c.content.value_or("(no file)");
  }
}

TEST(DeviceFile, AFileThatCannotTakeTheClockIsLeftUntouched) {
  TempDir dir;
  const auto path = dir / "device.json";
  LogCapture logs;
  // Valid JSON that is not an object.
  write_text(path, R"(["device-id"])");
  EXPECT_FALSE(persist_vector_clock(dir.path(), 5));
  EXPECT_EQ(read_text(path), R"(["device-id"])");
  // A file that exists but cannot be read (here a directory; the same for any read error): its
  // identity may still be in it, so nothing is written over it.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  EXPECT_FALSE(persist_vector_clock(dir.path(), 5));
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(logs.matching("WARN tovreld::sync: Failed to serialize vector clock \u2014 device.json untouched error=")
                .size(),
            2u);
}

TEST(DeviceFile, APlantedLinkIsRefusedNotWrittenThrough) {
  TempDir dir;
  TempDir elsewhere;
  write_text(elsewhere / "victim", R"({"keep":"me"})");
  std::filesystem::create_symlink(elsewhere / "victim", dir / "device.json");
  std::filesystem::create_symlink(elsewhere / "victim", dir / "sync_state.json");
  EXPECT_FALSE(persist_vector_clock(dir.path(), 9));
  EXPECT_FALSE(save_sync_state(dir.path(), SyncStateFile{}));
  EXPECT_EQ(read_text(elsewhere / "victim"), R"({"keep":"me"})");
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "device.json"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "sync_state.json"));
}

TEST(DeviceFile, IdentityAtStartUp) {
  TempDir dir;
  const auto path = dir / "device.json";
  write_text(path, R"({"device_id":"kept-id","vector_clock":4})");
  EXPECT_EQ(read_or_create_device_id(dir.path()), "kept-id");
  EXPECT_EQ(read_text(path), R"({"device_id":"kept-id","vector_clock":4})");

  // A clock without an id: replaced by a new identity, without the clock.
  write_text(path, R"({"vector_clock":4})");
  ScopedEnv host("HOSTNAME", "desk-7");
  LogCapture logs;
  const std::string id = read_or_create_device_id(dir.path());
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(id[14], '4');
  const std::string text = read_text(path);
  EXPECT_TRUE(text.starts_with("{\n  \"created_at\": \"")) << text;
  EXPECT_TRUE(text.ends_with("+00:00\",\n  \"device_id\": \"" + id + "\",\n  \"label\": \"desk-7\"\n}")) << text;
  EXPECT_EQ(logs.matching("INFO tovreld: Created persistent device identity device_id=" + id).size(), 1u);
  EXPECT_EQ(read_or_create_device_id(dir.path()), id);
  EXPECT_EQ(read_device_file(dir.path()).label, "desk-7");

  // An existing file that cannot be read keeps whatever it holds; the new id serves this run.
  std::filesystem::remove(path);
  std::filesystem::create_directory(path);
  const std::string for_now = read_or_create_device_id(dir.path());
  EXPECT_EQ(for_now.size(), 36u);
  EXPECT_NE(for_now, id);
  EXPECT_TRUE(std::filesystem::is_directory(path));
  EXPECT_EQ(logs.matching("WARN tovreld: Failed to persist device identity error=").size(), 1u);

  // A directory where no file can be created, whoever runs the test: the id serves this run.
  EXPECT_EQ(read_or_create_device_id("/proc").size(), 36u);
  EXPECT_EQ(logs.matching("WARN tovreld: Failed to persist device identity error=").size(), 2u);
  EXPECT_FALSE(std::filesystem::exists("/proc/device.json"));
}

TEST(DeviceFile, LabelForRegistrationAndChangesBySetup) {
  TempDir dir;
  struct Case {
    std::optional<std::string> content;
    std::string label;
  };
  const Case cases[] = {
      {R"({"label":"  Lab PC \u3000"})", "Lab PC"},
      {R"({"label":"   "})", "unknown"},
      {R"({"label":7})", "unknown"},
      {"{", "unknown"},
      {std::nullopt, "unknown"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove(dir / "device.json");
    if (c.content) write_text(dir / "device.json", *c.content);
    EXPECT_EQ(registration_label(read_device_file(dir.path())), c.label) << c.content.value_or("(no file)");
  }

  // The setup commands' read-modify-write: an id only when there is none, other members kept.
  write_text(dir / "device.json", R"({"label":"unknown","vector_clock":8})");
  ASSERT_TRUE(update_device_file(dir.path(), [](nlohmann::json& device) {
    ensure_device_identity(device);
    device["label"] = "Laptop";
    return true;
  }));
  const auto device = nlohmann::json::parse(read_text(dir / "device.json"));
  EXPECT_EQ(device["label"], "Laptop");
  EXPECT_EQ(device["vector_clock"], 8);
  EXPECT_EQ(device["device_id"].get<std::string>().size(), 36u);
  EXPECT_TRUE(device.contains("created_at"));
  const std::string before = read_text(dir / "device.json");
  ASSERT_TRUE(update_device_file(dir.path(), [](nlohmann::json& d) {
    ensure_device_identity(d);  // keeps the id and its created_at
    return true;
  }));
  EXPECT_EQ(read_text(dir / "device.json"), before);
  // A file that cannot be read back is never replaced.
  for (const char* content : {"{not json", "[1]"}) {
    write_text(dir / "device.json", content);
    auto refused = update_device_file(dir.path(), [](nlohmann::json&) { return true; });
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().find("device.json"), std::string::npos);
    EXPECT_EQ(read_text(dir / "device.json"), content);
  }
}

TEST(SyncStateFile, SavedWholeInItsExactFormAndReadBack) {
  TempDir dir;
  SyncStateFile state;
  state.last_push = "2024-05-01T10:00:00.120+00:00";
  state.updated_at = "2024-05-01T11:00:00+00:00";
  state.vector_clock = 12;
  ASSERT_TRUE(save_sync_state(dir.path(), state));
  EXPECT_EQ(read_text(dir / "sync_state.json"),
            "{\n  \"last_push\": \"2024-05-01T10:00:00.120+00:00\",\n  \"updated_at\": \"2024-05-01T11:00:00+00:00\",\n"
            "  \"vector_clock\": 12\n}");
  EXPECT_EQ(read_sync_state(dir.path()), state);

  // When this device sent its deletions, and a first pull awaited.
  state.sent_deletions = {{"tvl_b", "2024-05-01T08:00:00+00:00"}};
  state.awaiting_first_pull_since = "2024-05-01T09:00:00+00:00";
  state.last_push.reset();
  state.updated_at.reset();
  state.vector_clock.reset();
  ASSERT_TRUE(save_sync_state(dir.path(), state));
  EXPECT_EQ(read_text(dir / "sync_state.json"),
            "{\n  \"awaiting_first_pull_since\": \"2024-05-01T09:00:00+00:00\",\n"
            "  \"sent_deletions\": {\n    \"tvl_b\": \"2024-05-01T08:00:00+00:00\"\n  }\n}");
  EXPECT_EQ(read_sync_state(dir.path()), state);

  // The known versions an earlier version kept here are read, for the vault to take over, and
  // never written again: the vault holds them.
  write_text(dir / "sync_state.json",
             R"({"known_clocks": {"tvl_a": 18446744073709551615, "tvl_b": 7}, "known_devices": {"device-b": ["tvl_a"]},)"
             R"( "newer_here_than_relay": ["tvl_c"]})");
  SyncStateFile earlier = read_sync_state(dir.path());
  EXPECT_EQ(earlier.known_clocks, (std::map<std::string, std::uint64_t>{{"tvl_a", 18446744073709551615u}, {"tvl_b", 7}}));
  EXPECT_EQ(earlier.known_devices, (std::map<std::string, std::string>{{"tvl_a", "device-b"}}));
  EXPECT_TRUE(earlier.sealers_recorded);
  ASSERT_TRUE(persist_pushed_state(dir.path(), SyncStateFile{}));
  EXPECT_EQ(read_text(dir / "sync_state.json"), "{}");
  // A file of a still earlier version: clocks without "known_devices" name no sealer.
  write_text(dir / "sync_state.json", R"({"known_clocks": {"tvl_a": 3}})");
  EXPECT_FALSE(read_sync_state(dir.path()).sealers_recorded);
  write_text(dir / "sync_state.json", R"({"known_clocks": {"tvl_a": 3}, "known_devices": {}})");
  EXPECT_TRUE(read_sync_state(dir.path()).sealers_recorded);

  state.sent_deletions.clear();
  state.awaiting_first_pull_since.reset();
  state.updated_at = "2024-05-01T11:00:00+00:00";
  state.vector_clock = 12;
  state.last_push_error = "push failed: relay down";
  state.last_pull_error = "pull failed: Operation too slow";
  state.newest_pulled = "2024-05-01T10:59:00.5+00:00";
  state.device_leads = {{"device-b", {-60'500, "2024-05-01T10:59:01+00:00"}}};
  ASSERT_TRUE(save_sync_state(dir.path(), state));
  EXPECT_EQ(read_text(dir / "sync_state.json"),
            "{\n  \"device_leads\": {\n    \"device-b\": {\n      \"lead_ms\": -60500,\n"
            "      \"learned_at\": \"2024-05-01T10:59:01+00:00\"\n    }\n  },\n"
            "  \"last_pull_error\": \"pull failed: Operation too slow\",\n"
            "  \"last_push_error\": \"push failed: relay down\",\n"
            "  \"newest_pulled\": \"2024-05-01T10:59:00.5+00:00\",\n"
            "  \"updated_at\": \"2024-05-01T11:00:00+00:00\",\n  \"vector_clock\": 12\n}");
  EXPECT_EQ(read_sync_state(dir.path()), state);

  ASSERT_TRUE(remove_sync_state(dir.path()));
  EXPECT_FALSE(std::filesystem::exists(dir / "sync_state.json"));
  EXPECT_TRUE(remove_sync_state(dir.path()));  // nothing to delete is no error
}

TEST(SyncStateFile, ReaderTakesEachMemberOnlyWithItsType) {
  TempDir dir;
  write_text(dir / "sync_state.json",
             R"({"known_clocks":{"a":-3,"b":2.5,"c":"7","d":0,"e":42,"f":null},"last_push":5,)"
             R"("last_push_error":"e","updated_at":"u","vector_clock":12.0,"last_pull":"ignored",)"
             R"("last_pull_error":["e"],"newest_pulled":"n","pull_under_way":"a page",)"
             R"("known_devices":{"x":["d","gone",7],"y":"e","z":["e"]},"awaiting_first_pull_since":true,)"
             R"("device_leads":{"p":{"lead_ms":-5,"learned_at":"t"},"q":{"lead_ms":"-5","learned_at":"t"},)"
             R"("r":{"lead_ms":-5},"s":[-5,"t"],"u":{"lead_ms":1.5,"learned_at":"t"}}})");
  const SyncStateFile state = read_sync_state(dir.path());
  EXPECT_EQ(state.known_clocks, (std::map<std::string, std::uint64_t>{{"d", 0}, {"e", 42}}));
  EXPECT_EQ(state.known_devices, (std::map<std::string, std::string>{{"d", "x"}, {"e", "z"}}))
      << "only ids with a known clock, from lists of texts";
  EXPECT_EQ(state.device_leads, (std::map<std::string, tovrel::sync::SavedLead>{{"p", {-5, "t"}}}))
      << "an integer lead with a text time";
  EXPECT_FALSE(state.awaiting_first_pull_since);
  EXPECT_FALSE(state.last_push.has_value());
  EXPECT_EQ(state.last_push_error, "e");
  EXPECT_FALSE(state.last_pull_error.has_value());
  EXPECT_EQ(state.newest_pulled, "n") << "taken as a text; the sync task judges it as a date";
  EXPECT_EQ(state.pull_under_way, "a page");
  EXPECT_EQ(state.updated_at, "u");
  EXPECT_FALSE(state.vector_clock.has_value());
  for (const char* content : {"[]", "null", "{\"known_clocks\":", "\"text\""}) {
    write_text(dir / "sync_state.json", content);
    EXPECT_EQ(read_sync_state(dir.path()), SyncStateFile{}) << content;
  }
}

TEST(SyncStateFile, AnErrorIsSetAndClearedKeepingTheRest) {
  TempDir dir;
  const auto path = dir / "sync_state.json";
  struct Case {
    std::optional<std::string> before;  // no file when absent; "E" stands for the member's name
    std::optional<std::string> message;
    std::string after;
  };
  const Case cases[] = {
      {std::nullopt, "failed: x", "{\n  \"E\": \"failed: x\"\n}"},
      {std::nullopt, std::nullopt, "{}"},
      {R"({"vector_clock":3,"E":"old","known_clocks":{"m":1}})", "new",
       "{\n  \"E\": \"new\",\n  \"known_clocks\": {\n    \"m\": 1\n  },\n  \"vector_clock\": 3\n}"},
      {R"({"vector_clock":3,"E":"old"})", std::nullopt, "{\n  \"vector_clock\": 3\n}"},
      {"null", "e", "{\n  \"E\": \"e\"\n}"},
      {"null", std::nullopt, "null"},
      {"{\"half", "e", "{\n  \"E\": \"e\"\n}"},
      {"[1]", std::nullopt, "[\n  1\n]"},
  };
  using Persist = bool (*)(const std::filesystem::path&, const std::optional<std::string>&);
  const std::pair<std::string, Persist> members[] = {{"last_push_error", &persist_last_push_error},
                                                     {"last_pull_error", &persist_last_pull_error},
                                                     {"pull_under_way", &persist_pull_under_way}};
  // The member's name in place of "E". The file is compared with the expected value written
  // with its members in name order, as the writer must write it.
  const auto named = [](std::string text, const std::string& name) {
    for (std::size_t at = text.find("\"E\""); at != std::string::npos; at = text.find("\"E\"", at)) {
      text.replace(at + 1, 1, name);
    }
    return text;
  };
  for (const auto& [name, persist] : members) {
    for (const auto& c : cases) {
      SCOPED_TRACE(name + ": " + c.before.value_or("(no file)"));
      std::filesystem::remove(path);
      if (c.before) write_text(path, named(*c.before, name));
      EXPECT_TRUE(persist(dir.path(), c.message));
      EXPECT_EQ(read_text(path), nlohmann::json::parse(named(c.after, name)).dump(2));
    }
    // JSON that cannot take the member is left as it is.
    write_text(path, "[1]");
    LogCapture logs;
    EXPECT_FALSE(persist(dir.path(), "e"));
    EXPECT_EQ(read_text(path), "[1]");
    EXPECT_EQ(logs.matching("WARN tovreld::sync: Failed to persist " + name + " error=").size(), 1u);
  }
  // Each sets only its own.
  std::filesystem::remove(path);
  ASSERT_TRUE(persist_last_push_error(dir.path(), "push"));
  ASSERT_TRUE(persist_last_pull_error(dir.path(), "pull"));
  ASSERT_TRUE(persist_last_push_error(dir.path(), std::nullopt));
  EXPECT_EQ(read_text(path), "{\n  \"last_pull_error\": \"pull\"\n}");
}

// A writer killed at any moment leaves each file whole: the old version or the new one.
TEST(StateFilesAfterAKill, EveryVersionOnDiskIsWhole) {
  TempDir dir;
  write_text(dir / "device.json", R"({"device_id":"d-1","label":"desk"})");
  for (int round = 0; round < 5; ++round) {
    // The writer tells when its first pair of files is whole: before that there is nothing to
    // tear, and a busy machine may take any time to get there.
    int first_written[2];
    ASSERT_EQ(::pipe(first_written), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      ::close(first_written[0]);
      for (std::uint64_t i = 1;; ++i) {
        SyncStateFile state;
        // Versions differ in size, so a torn write could not pass for a whole one.
        for (std::uint64_t m = 0; m <= i % 97; ++m) state.sent_deletions["tvl_" + std::to_string(m)] = std::to_string(i);
        state.vector_clock = i;
        state.updated_at = "2024-05-01T10:00:00+00:00";
        save_sync_state(dir.path(), state);
        persist_vector_clock(dir.path(), i);
        if (i == 1) {
          (void)!::write(first_written[1], "w", 1);
          ::close(first_written[1]);
        }
      }
    }
    ::close(first_written[1]);
    pollfd ready{first_written[0], POLLIN, 0};
    char byte = 0;
    const bool wrote = ::poll(&ready, 1, 60'000) == 1 && ::read(first_written[0], &byte, 1) == 1;
    ::close(first_written[0]);
    // From there the kill lands at a different point of the writing in each round.
    if (wrote) std::this_thread::sleep_for(std::chrono::milliseconds(20 + 37 * round));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(wrote) << "round " << round << ": the writer never finished its first write";

    const SyncStateFile state = read_sync_state(dir.path());
    ASSERT_TRUE(state.vector_clock.has_value()) << "round " << round << ": " << read_text(dir / "sync_state.json");
    const std::uint64_t version = *state.vector_clock;
    EXPECT_EQ(state.sent_deletions.size(), version % 97 + 1) << round;
    for (const auto& [id, at] : state.sent_deletions) EXPECT_EQ(at, std::to_string(version)) << id;
    const DeviceFile device = read_device_file(dir.path());
    EXPECT_EQ(device.device_id, "d-1") << round;
    EXPECT_EQ(device.label, "desk") << round;
    const std::uint64_t clock = load_vector_clock(dir.path());
    EXPECT_TRUE(clock == version || clock + 1 == version) << clock << " vs " << version;
  }
}

}  // namespace
