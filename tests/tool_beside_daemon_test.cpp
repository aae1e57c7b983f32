// Commands that open the vault themselves (capture, search) run beside a daemon that serves the
// same vault: the daemon keeps its record locks on the vault's files whatever it serves, so no
// command ever takes the WAL index or the log for unused and rebuilds or deletes them under it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/file_locks.hpp"
#include "support/tool_test_support.hpp"
#include "support/wait.hpp"
#include "support/vault_test_support.hpp"
#include "tovrel-format/store.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::RunResult;

// The id in the tool's "✅ Memory captured: <id>" line, or "" when the line is not there.
std::string captured_id(const std::string& out) {
  std::smatch m;
  static const std::regex line("\u2705 Memory captured: (tvl_[0-9a-f-]{16})\n");
  return std::regex_search(out, m, line) ? m[1].str() : std::string();
}

// What the daemon's clients did while the commands ran.
struct Served {
  std::mutex mutex;
  std::vector<std::string> captured;  // ids of acknowledged captures
  std::vector<std::string> failures;  // requests answered other than 200, and how
  std::atomic<int> clients_under_way{0};
  std::atomic<bool> stop{false};

  void fail(const std::string& what, const tovrel::test::HttpReply& reply) {
    std::lock_guard lock(mutex);
    failures.push_back(fmt::format("{}: status {} {}", what, reply.status, reply.body.substr(0, 200)));
  }
  bool failed() {
    std::lock_guard lock(mutex);
    return !failures.empty();
  }
};

// Stops the clients and waits for them, on every way out of the test.
struct Clients {
  Served& served;
  std::vector<std::thread> threads;
  ~Clients() { stop(); }
  void stop() {
    served.stop = true;
    for (std::thread& t : threads) {
      if (t.joinable()) t.join();
    }
  }
};

class ToolBesideDaemon : public tovrel::test::ToolTest {};

// A daemon that has let go of its lock on the WAL index (a descriptor of "-shm" closed beside its
// connections) lets each command that opens the vault take the index for unused, truncate and
// rebuild it while the daemon reads it: the daemon dies of SIGBUS within a few commands.
TEST_F(ToolBesideDaemon, CommandsThatOpenTheVaultLeaveTheDaemonUpAndEveryCaptureThere) {
  constexpr int kCapturingClients = 3;
  constexpr int kToolRuns = 18;
  tovrel::test::TestDaemon daemon;
  ASSERT_TRUE(tovrel::test::import_memories(daemon, 300, 300));
  const std::filesystem::path db = daemon.vault() / "tovrels.db";
  const pid_t daemon_pid = daemon.process().pid();

  Served served;
  Clients clients{served, {}};
  for (int c = 0; c < kCapturingClients; ++c) {
    clients.threads.emplace_back([&, c] {
      auto client = daemon.client();
      bool counted = false;
      for (std::size_t i = 0; !served.stop; ++i) {
        const std::string content = tovrel::test::memory_text(100000 * (c + 1) + i, 300);
        const auto reply = client->post("/memories", {{"content", content}});
        const nlohmann::json view = reply.json();
        if (reply.status != 200 || !view.is_object() || view.value("skipped", false)) {
          served.fail("capture", reply);
          break;
        }
        {
          std::lock_guard lock(served.mutex);
          served.captured.push_back(view.value("id", ""));
        }
        if (!counted) ++served.clients_under_way;
        counted = true;
      }
    });
  }
  // Searches (by words and by layer) and the health, which counts on a connection of its own.
  clients.threads.emplace_back([&] {
    auto client = daemon.client();
    bool counted = false;
    while (!served.stop) {
      const auto by_words = client->post("/memories/search", {{"query", "word3"}, {"limit", 10}});
      const auto by_layer = client->post("/memories/search", {{"layer", "episodic"}, {"limit", 10}});
      const auto health = client->get("/health");
      bool ok = true;
      for (const auto* reply : {&by_words, &by_layer, &health}) {
        if (reply->status != 200) {
          served.fail("search or health", *reply);
          ok = false;
        }
      }
      if (!ok) break;
      if (!counted) ++served.clients_under_way;
      counted = true;
    }
  });
  ASSERT_TRUE(tovrel::test::eventually([&] {
    return served.clients_under_way == kCapturingClients + 1 || served.failed();
  }));

  std::vector<std::string> tool_captured;
  int runs = 0;
  for (; runs < kToolRuns && !daemon.process().wait(0ms); ++runs) {
    const int run = runs;
    SCOPED_TRACE(fmt::format("command run {}", run));
    std::vector<std::string> args;
    switch (run % 3) {
      case 0: args = {"capture", tovrel::test::memory_text(900000 + run, 200)}; break;
      case 1: args = {"search", "word5"}; break;
      default: args = {"search", "word", "--layer", "episodic"}; break;
    }
    args.push_back("--vault");
    args.push_back(daemon.vault().string());
    const RunResult r = tool(args);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    if (run % 3 == 0) {
      tool_captured.push_back(captured_id(r.out));
      EXPECT_FALSE(tool_captured.back().empty()) << r.out;
    }
  }
  clients.stop();

  const std::optional<int> ended = daemon.process().wait(0ms);
  ASSERT_FALSE(ended.has_value()) << "the daemon ended with status " << *ended << " after " << runs
                                  << " command runs\n" << daemon.process().err();
  EXPECT_TRUE(served.failures.empty()) << ::testing::PrintToString(served.failures);
  // Still the daemon's, after all it served: the index in use and the database open.
  EXPECT_EQ(tovrel::test::index_user(db), daemon_pid);
  EXPECT_EQ(tovrel::test::database_user(db), daemon_pid);
  ASSERT_EQ(daemon.stop(), 0);

  auto store = tovrel::open_with_passphrase(daemon.vault(), std::nullopt);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  std::set<std::string> stored;
  for (const auto& row : tovrel::test::query_rows(*store, "SELECT id FROM tovrels")) stored.insert(row[0]);
  EXPECT_EQ(stored.size(), 300 + served.captured.size() + tool_captured.size());
  for (const std::string& id : served.captured) EXPECT_TRUE(stored.contains(id)) << "daemon capture " << id;
  for (const std::string& id : tool_captured) EXPECT_TRUE(stored.contains(id)) << "command capture " << id;
}

}  // namespace
