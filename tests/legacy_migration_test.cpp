// A vault written by an older version, opened by the built daemon: its session-checkpoint
// memories become lines of the session-boundary file and leave the vault with a tombstone each,
// once; other memories stay.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/temp_env.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/tombstones.hpp"

namespace {

using tovrel::test::DaemonOptions;
using tovrel::test::TestDaemon;
using tovrel::testing::read_text;
using tovrel::testing::ScopedEnv;
using tovrel::testing::TempDir;

// The key the test daemon's vault is sealed with.
constexpr const char* kMachine = "daemon-test-machine";

// A memory saved as an older version saved it: as it stands, with no capture checks.
void save_as_older_version(const tovrel::TovrelStore& store, const std::string& id, const std::string& content,
                           std::vector<std::string> tags, std::int64_t created_secs) {
  tovrel::Tovrel m = tovrel::Tovrel::make(content, tovrel::SourceKind::AiSession, nlohmann::json::object());
  m.id = id;
  m.tags = std::move(tags);
  m.created_at = tovrel::UtcTime(std::chrono::seconds(created_secs));
  tovrel::SaveOptions options;
  options.apply_capture_checks = false;
  auto saved = tovrel::save_tovrel(store, m, options);
  ASSERT_TRUE(saved && saved->stored()) << id;
}

TEST(LegacyCheckpoints, MoveToTheBoundaryFileOnceWithTombstones) {
  TempDir dir;
  const auto vault = dir / "vault";
  std::filesystem::create_directories(vault);
  std::filesystem::permissions(vault, std::filesystem::perms::owner_all);
  {
    ScopedEnv machine("TOVREL_MACHINE_FALLBACK_ID", kMachine);
    auto store = tovrel::open_with_passphrase(vault, std::nullopt);
    ASSERT_TRUE(store) << store.error().to_string();
    ASSERT_NO_FATAL_FAILURE(
        save_as_older_version(*store, "cp-late", "Session checkpoint: /work/b \u2014 compacted at 2024-05-02T09:00:00Z",
                              {"checkpoint"}, 1714640400));
    ASSERT_NO_FATAL_FAILURE(
        save_as_older_version(*store, "cp-odd", "Session checkpoint:word", {"session", "checkpoint"}, 1714557600));
    ASSERT_NO_FATAL_FAILURE(save_as_older_version(
        *store, "cp-early", "Session checkpoint: /work/a \u2014 compacted at 2024-05-01T08:00:00Z", {"checkpoint"},
        1714550400));
    // Not checkpoints: the prefix is exact and the tag is needed.
    ASSERT_NO_FATAL_FAILURE(save_as_older_version(
        *store, "keep-lower", "session checkpoint: /work/c \u2014 compacted at T", {"checkpoint"}, 1714550400));
    ASSERT_NO_FATAL_FAILURE(save_as_older_version(
        *store, "keep-untagged", "Session checkpoint: /work/d \u2014 compacted at T", {"notes"}, 1714550400));
  }

  DaemonOptions options;
  options.vault = vault;
  TestDaemon daemon(options);
  auto client = daemon.client();
  ASSERT_EQ(client->get("/health").status, 200) << daemon.process().out() << daemon.process().err();
  const std::string moved = "INFO tovreld::cli: Moved legacy session-checkpoint rows to the boundary sidecar";
  EXPECT_NE(daemon.process().out().find(moved + " migrated=3\n"), std::string::npos) << daemon.process().out();

  // Oldest first; the odd form takes the memory's creation time and an unknown directory.
  const std::string boundaries =
      "{\"ts\":\"2024-05-01T08:00:00Z\",\"cwd\":\"/work/a\",\"session_id\":null,\"trigger\":null}\n"
      "{\"ts\":\"2024-05-01T10:00:00+00:00\",\"cwd\":\"unknown\",\"session_id\":null,\"trigger\":null}\n"
      "{\"ts\":\"2024-05-02T09:00:00Z\",\"cwd\":\"/work/b\",\"session_id\":null,\"trigger\":null}\n";
  EXPECT_EQ(read_text(vault / "session_boundaries.jsonl"), boundaries);
  for (const char* id : {"cp-late", "cp-odd", "cp-early"}) EXPECT_EQ(client->get(std::string("/memories/") + id).status, 404) << id;
  for (const char* id : {"keep-lower", "keep-untagged"}) EXPECT_EQ(client->get(std::string("/memories/") + id).status, 200) << id;

  // The next start finds nothing to move.
  ASSERT_TRUE(daemon.stop().has_value());
  ASSERT_TRUE(daemon.start()) << daemon.process().out() << daemon.process().err();
  EXPECT_EQ(daemon.process().out().find("legacy"), std::string::npos) << daemon.process().out();
  EXPECT_EQ(read_text(vault / "session_boundaries.jsonl"), boundaries);
  ASSERT_TRUE(daemon.stop().has_value());

  // Each moved memory left a tombstone, so the other devices delete it too.
  ScopedEnv machine("TOVREL_MACHINE_FALLBACK_ID", kMachine);
  auto store = tovrel::open_with_passphrase(vault, std::nullopt);
  ASSERT_TRUE(store) << store.error().to_string();
  auto tombstones = tovrel::list_tombstones(*store);
  ASSERT_TRUE(tombstones);
  std::vector<std::string> ids;
  for (const auto& [id, deleted_at] : *tombstones) ids.push_back(id);
  std::ranges::sort(ids);
  EXPECT_EQ(ids, (std::vector<std::string>{"cp-early", "cp-late", "cp-odd"}));
}

}  // namespace
