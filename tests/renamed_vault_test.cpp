// A vault directory renamed while its daemon serves it: the daemon goes on with the directory it
// claimed, under its new name. Captures, imports and exports are answered as before, each write
// acknowledged only once the log it went to, the renamed vault's own, is flushed; sync keeps its
// device clock and state in that vault; all of it is there after a restart on the new name. What
// is at the old name then, nothing or another vault, is never touched: no file of it is written,
// flushed or created.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/stand_in_relay.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::test::DaemonOptions;
using tovrel::test::eventually;
using tovrel::test::StandInRelay;
using tovrel::test::TestDaemon;

constexpr char kPassphrase[] = "the passphrase of the renamed vault";

// A file as a test compares it: its bytes and when it was last changed.
struct FileState {
  std::string bytes;
  std::int64_t mtime_ns = 0;
  bool operator==(const FileState&) const = default;
};

// Every file under `dir` by its path there.
std::map<std::string, FileState> files_of(const fs::path& dir) {
  std::map<std::string, FileState> out;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    if (!entry.is_regular_file() || ::stat(entry.path().c_str(), &st) != 0) continue;
    out[fs::relative(entry.path(), dir).string()] = {
        tovrel::testing::read_text(entry.path()),
        static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
  }
  return out;
}

// "<device> <inode>" of the file at `path`, as the flush record writes it; "" when there is none.
std::string file_id(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return {};
  return std::to_string(st.st_dev) + " " + std::to_string(st.st_ino);
}

// The files the daemon flushed after the first `from` bytes of its record.
std::set<std::string> flushed_since(const fs::path& record, std::size_t from) {
  std::set<std::string> out;
  const std::string text = fs::exists(record) ? tovrel::testing::read_text(record) : std::string();
  std::size_t at = std::min(from, text.size());
  while (at < text.size()) {
    const std::size_t end = text.find('\n', at);
    if (end == std::string::npos) break;
    out.insert(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// Whether the sync state of the vault at `vault` was saved by a cycle that pushed memory `id`: the
// relay holds its blob, and the device clock the file saved is at least the clock that blob carries.
bool sync_state_knows(const StandInRelay& relay, const fs::path& vault, const std::string& id) {
  std::error_code ec;
  if (!fs::exists(vault / "sync_state.json", ec) || !fs::exists(vault / "config.json", ec)) return false;
  const auto config = nlohmann::json::parse(tovrel::testing::read_text(vault / "config.json"), nullptr, false);
  const auto state = nlohmann::json::parse(tovrel::testing::read_text(vault / "sync_state.json"), nullptr, false);
  if (!config.is_object() || !config.contains("sync") || !config["sync"].contains("vault_id")) return false;
  if (!state.is_object() || !state.contains("vector_clock") || !state["vector_clock"].is_number_unsigned()) return false;
  for (const auto& blob : relay.blobs(config["sync"]["vault_id"].get<std::string>())) {
    if (blob["memory_id"] == id && blob["vector_clock"].get<std::uint64_t>() <= state["vector_clock"].get<std::uint64_t>()) {
      return true;
    }
  }
  return false;
}

// A vault directory at `dir` that syncs through `relay`.
void make_synced_vault(const fs::path& dir, const StandInRelay& relay) {
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace);
  const nlohmann::json sync = {{"enabled", true}, {"server_url", relay.url()}, {"interval_secs", 5}};
  tovrel::testing::write_text(dir / "config.json", nlohmann::json{{"sync", sync}}.dump(2));
}

std::unique_ptr<TestDaemon> daemon_on(const fs::path& vault, const std::string& passphrase,
                                      tovrel::test::EnvChanges env = {}) {
  DaemonOptions options;
  options.vault = vault;
  options.args = {"--passphrase", passphrase};
  options.env = std::move(env);
  return std::make_unique<TestDaemon>(std::move(options));
}

TEST(RenamedVault, TheDaemonServesItUnderItsNewNameAndNeverTouchesTheOldOne) {
  struct Case {
    const char* name;
    bool another_vault_at_the_old_name;
  };
  for (const Case c : {Case{"nothing at the old name", false}, Case{"another vault made at the old name", true}}) {
    SCOPED_TRACE(c.name);
    StandInRelay relay;
    tovrel::testing::TempDir dirs;
    const fs::path old_name = dirs / "vault";
    const fs::path new_name = dirs / "renamed-vault";
    const fs::path record = dirs / "flushes";
    make_synced_vault(old_name, relay);
    auto served = daemon_on(old_name, kPassphrase,
                            {{"LD_PRELOAD", RECORD_FLUSHES_PRELOAD}, {"TOVREL_TEST_FLUSH_RECORD", record.string()}});
    auto client = served->client();
    const auto first = client->post("/memories", {{"content", "captured before the vault folder was renamed"}});
    ASSERT_EQ(first.status, 200) << first.body;
    const std::string first_id = first.json()["id"];
    ASSERT_TRUE(eventually([&] { return sync_state_knows(relay, old_name, first_id); })) << served->process().out();

    fs::rename(old_name, new_name);
    const std::size_t record_at_rename = fs::exists(record) ? fs::file_size(record) : 0;
    std::map<std::string, FileState> other_files;
    if (c.another_vault_at_the_old_name) {
      // A vault of its own, synced once, its daemon then killed so that its log stays beside it.
      make_synced_vault(old_name, relay);
      auto other = daemon_on(old_name, "the other vault's own passphrase");
      const auto captured = other->client()->post("/memories", {{"content", "a note of the other vault"}});
      ASSERT_EQ(captured.status, 200) << captured.body;
      const std::string other_id = captured.json()["id"];
      ASSERT_TRUE(eventually([&] { return sync_state_knows(relay, old_name, other_id); })) << other->process().out();
      other->process().signal(SIGKILL);
      ASSERT_TRUE(other->process().wait(30s).has_value());
      other_files = files_of(old_name);
      for (const char* name : {"tovrels.db", "tovrels.db-wal", "device.json", "sync_state.json"}) {
        ASSERT_EQ(other_files.count(name), 1u) << name;
      }
    }

    // Each write is answered as stored, and only after the renamed vault's log was flushed.
    std::vector<std::pair<std::string, std::string>> stored;  // id, content
    for (int i = 0; i < 3; ++i) {
      const std::string content = "captured after the rename, number " + std::to_string(i);
      const auto captured = client->post("/memories", {{"content", content}});
      ASSERT_EQ(captured.status, 200) << captured.body;
      stored.emplace_back(captured.json()["id"], content);
    }
    const nlohmann::json imports = {
        {"memories",
         {{{"id", "imported-after-rename-1"}, {"content", "an imported note about the orchard's pruning"}},
          {{"id", "imported-after-rename-2"}, {"content", "an imported note about the boat's winter cover"}}}}};
    const auto imported = client->send("POST", "/import", imports.dump());
    ASSERT_EQ(imported.status, 200) << imported.body;
    EXPECT_EQ(imported.json()["imported"], 2) << imported.body;
    for (const auto& m : imports["memories"]) stored.emplace_back(m["id"], m["content"]);
    // The daemon still names the vault by the path it was given.
    EXPECT_EQ(client->get("/health").json()["vault"], old_name.string());
    const std::set<std::string> flushed = flushed_since(record, record_at_rename);
    EXPECT_EQ(flushed.count(file_id(new_name / "tovrels.db-wal")), 1u) << "the renamed vault's log was not flushed";

    const auto exported = client->post("/export", nlohmann::json::object());
    ASSERT_EQ(exported.status, 200) << exported.body;
    std::set<std::string> exported_ids;
    const nlohmann::json document = exported.json();
    for (const auto& m : document["memories"]) exported_ids.insert(m["id"].get<std::string>());
    for (const auto& [id, content] : stored) EXPECT_EQ(exported_ids.count(id), 1u) << id;

    // The sync cycles after the writes keep their state in the renamed vault.
    auto synced_to = [&](const fs::path& vault) {
      for (const auto& [id, content] : stored) {
        if (!sync_state_knows(relay, vault, id)) return false;
      }
      return true;
    };
    ASSERT_TRUE(eventually([&] { return synced_to(new_name) || sync_state_knows(relay, old_name, stored.front().first); }))
        << served->process().out();
    EXPECT_TRUE(synced_to(new_name));
    EXPECT_EQ(served->stop(), 0);

    if (c.another_vault_at_the_old_name) {
      EXPECT_EQ(files_of(old_name), other_files) << "a file of the other vault was written";
      for (const auto& [name, state] : other_files) {
        EXPECT_EQ(flushed_since(record, record_at_rename).count(file_id(old_name / name)), 0u)
            << "the other vault's " << name << " was flushed";
      }
    } else {
      EXPECT_FALSE(fs::exists(old_name)) << "something was made at the old name";
    }

    // All of it is in the renamed vault, read by a daemon started on its new name.
    auto restarted = daemon_on(new_name, kPassphrase);
    auto reader = restarted->client();
    stored.emplace_back(first_id, "captured before the vault folder was renamed");
    for (const auto& [id, content] : stored) {
      const auto read = reader->get("/memories/" + id);
      ASSERT_EQ(read.status, 200) << id;
      EXPECT_EQ(read.json()["content"], content);
    }
  }
}

}  // namespace
