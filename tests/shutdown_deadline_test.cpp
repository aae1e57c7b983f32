// A shutdown ends the process within its drain deadline (10 seconds after the signal), whatever is
// under way: exports whose clients take nothing hold their connections, and the disk under the
// vault is slow to flush what the exports wrote, as a disk with much to write back is. The time
// the daemon needs after its last connection (ending the reads, copying the log back, closing)
// comes out of the deadline, not on top of it, and ending at the deadline loses nothing written.
// A process ended at the deadline says so in its exit status (3), which a clean stop (0) never is.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/raw_export.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovrel::test::DaemonOptions;
using tovrel::test::RawExport;
using tovrel::test::TestDaemon;

// Sixteen exports, as many as read at once, all with their heads out (their ledger rows written,
// their reads held): eight clients take nothing, eight read slowly. Flushing the vault's database
// then takes 6 seconds, so a daemon that closes the vault after a drain that used the whole
// deadline ends 16 seconds or more after the signal; one that keeps the deadline ends by 10.
TEST(ShutdownDeadline, SigtermUnderSixteenExportsEndsTheProcessWithinTheDrainDeadline) {
  constexpr int kMemories = 500;
  tovrel::testing::TempDir markers;
  const std::filesystem::path slow_disk = markers.path() / "slow";
  DaemonOptions options;
  options.env["LD_PRELOAD"] = SLOW_VAULT_SYNC_PRELOAD;
  options.env["TOVREL_TEST_SLOW_SYNC_MARKER"] = slow_disk.string();
  options.env["TOVREL_TEST_SLOW_SYNC_SECONDS"] = "6";
  TestDaemon daemon(options);
  // Documents of 8 MB: more than the connections' buffers take while a client takes nothing.
  ASSERT_TRUE(tovrel::test::import_memories(daemon, kMemories, 16 * 1024));

  std::vector<std::unique_ptr<RawExport>> exports;
  for (int i = 0; i < 16; ++i) exports.push_back(std::make_unique<RawExport>(daemon.port(), json::object()));
  std::atomic<int> heads{0};
  std::atomic<bool> ended{false};
  std::vector<std::thread> readers;
  for (int i = 0; i < 16; ++i) {
    readers.emplace_back([&e = *exports[static_cast<std::size_t>(i)], &heads, &ended, slow = i % 2 == 0] {
      // The head comes once the export's ledger rows are in.
      e.read(tovrel::test::kFullSpeed, 120s, [&] { return e.has_head(); });
      ++heads;
      // Until the daemon has ended; then whatever it sent is taken.
      e.read(slow ? 64 * 1024 : 0, 120s, [&] { return ended.load(); });
      e.read_to_end(tovrel::test::kFullSpeed, 10s);
    });
  }
  ASSERT_TRUE(tovrel::test::eventually([&] { return heads.load() == 16; }, 120s)) << heads.load() << " heads";

  std::ofstream(slow_disk).put('\n');
  const auto asked = std::chrono::steady_clock::now();
  const std::optional<int> status = daemon.stop(60s);
  const auto took = std::chrono::steady_clock::now() - asked;
  ended = true;
  for (std::thread& t : readers) t.join();
  std::filesystem::remove(slow_disk);
  ASSERT_EQ(status, 3) << "a process ended at its drain deadline must not look like a clean stop";
  // The deadline, with room for a loaded machine to be late with it.
  EXPECT_LT(took, 13s) << "the daemon ended " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                       << " ms after the signal";
  // Ended at the deadline, and said so.
  EXPECT_NE(daemon.process().out().find("did not end within its drain deadline"), std::string::npos)
      << daemon.process().out().substr(0, 4000);
  for (std::size_t i = 0; i < exports.size(); ++i) {
    const RawExport& e = *exports[i];
    EXPECT_EQ(e.status(), 200) << "export " << i;
    if (e.whole()) {
      EXPECT_EQ(e.document().value("count", 0), kMemories) << "export " << i;
    }
  }

  // Nothing written is lost: every memory, and the ledger rows of the sixteen exports.
  ASSERT_TRUE(daemon.start());
  EXPECT_EQ(tovrel::test::memories_total(daemon), kMemories);
  ASSERT_EQ(daemon.stop(), 0);
  EXPECT_EQ(tovrel::test::ledger_rows(daemon.vault(), "export"), 16 * kMemories);
}

}  // namespace
