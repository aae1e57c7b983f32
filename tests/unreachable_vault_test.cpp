// A vault directory deleted under its running daemon, or moved to another file system (which
// copies it there and deletes it here), can no longer be written: the daemon holds the deleted
// directory. Every write is refused and none is answered as stored; GET /health still answers (the
// daemon runs) and says that the vault cannot be reached, and why; the failure is logged once
// however many writes meet it. A daemon started on the vault's new place finds what was stored
// before the move, and nothing written after it. Likewise a vault whose database file alone is
// removed: what is written afterwards would go into a file no program opens again, so it is refused
// too, never answered as stored.
#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <sstream>
#include <string>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::test::DaemonOptions;
using tovrel::test::TestDaemon;

// The lines of `log` that hold `text`.
std::size_t lines_with(const std::string& log, std::string_view text) {
  std::istringstream in(log);
  std::size_t n = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.find(text) != std::string::npos) ++n;
  }
  return n;
}

TEST(UnreachableVault, WritesAreRefusedHealthSaysSoAndTheFailureIsLoggedOnce) {
  struct Case {
    const char* name;
    bool moved;            // copied to another place first
    bool database_only;    // only the database file is removed
  };
  for (const Case c : {Case{"deleted", false, false}, Case{"moved to another file system", true, false},
                       Case{"its database file removed", false, true}}) {
    SCOPED_TRACE(c.name);
    tovrel::testing::TempDir dirs;
    const fs::path vault = dirs / "vault";
    const fs::path moved = dirs / "moved";
    DaemonOptions options;
    options.vault = vault;
    // The trace of each request, to know when the daemon has logged everything up to one of them.
    options.env["TOVREL_LOG"] = "info,tovreld::http=debug";
    TestDaemon daemon(options);
    auto first = daemon.client();
    auto second = daemon.client();
    const auto stored = first->post("/memories", {{"content", "stored before the vault went away"}});
    ASSERT_EQ(stored.status, 200) << stored.body;
    const auto healthy = first->get("/health");
    EXPECT_EQ(healthy.json()["status"], "ok") << healthy.body;
    EXPECT_FALSE(healthy.json().contains("vault_error")) << healthy.body;

    if (c.moved) fs::copy(vault, moved, fs::copy_options::recursive);
    if (c.database_only) {
      fs::remove(vault / "tovrels.db");
    } else {
      fs::remove_all(vault);
    }

    // Two clients write in turns.
    for (int i = 0; i < 20; ++i) {
      for (tovrel::test::HttpClient* client : {first.get(), second.get()}) {
        const std::string content = "written after the vault went away, number " + std::to_string(i) +
                                    (client == first.get() ? " of the first client" : " of the second client");
        const auto refused = client->post("/memories", {{"content", content}});
        EXPECT_EQ(refused.status, 500) << refused.body;
        EXPECT_EQ(refused.json()["error"]["code"], "database_error") << refused.body;
        if (c.database_only) {
          EXPECT_NE(refused.body.find("was removed or replaced"), std::string::npos) << refused.body;
        }
      }
    }

    const auto health = first->get("/health?after-the-writes");
    EXPECT_EQ(health.status, 200);
    const nlohmann::json report = health.json();
    EXPECT_EQ(report["status"], "vault_unreachable") << health.body;

    // Whatever the writes logged came before the trace of that request: the refusal, once. (No
    // write reaches the disk: each is refused at its commit, before its log would be flushed.)
    ASSERT_TRUE(daemon.process().wait_for_stdout("uri=/health?after-the-writes", 60s)) << daemon.process().out();
    const std::string log = daemon.process().out();
    EXPECT_EQ(lines_with(log, "response failed"), 1u) << log;
    EXPECT_EQ(lines_with(log, " ERROR "), 1u) << log;

    if (c.database_only) {
      EXPECT_NE(report["vault_error"].get<std::string>().find("was removed or replaced while the daemon ran"),
                std::string::npos)
          << health.body;
      // Nothing written after the removal stands anywhere: the daemon, stopped, leaves no file
      // behind that holds it.
      EXPECT_EQ(daemon.stop(), 0);
      EXPECT_FALSE(fs::exists(vault / "tovrels.db"));
      continue;
    }
    EXPECT_EQ(report["vault_error"], "the vault directory " + vault.string() +
                                         " was deleted, or moved to another file system, while the daemon ran: "
                                         "nothing can be stored in it any more. Start the daemon again on the vault "
                                         "where it is now")
        << health.body;
    EXPECT_EQ(report["db_size_bytes"], nullptr) << health.body;


    if (c.moved) {
      EXPECT_EQ(daemon.stop(), 0);
      DaemonOptions again;
      again.vault = moved;
      TestDaemon restarted(again);
      EXPECT_EQ(tovrel::test::memories_total(restarted), 1);
    }
  }
}

}  // namespace
