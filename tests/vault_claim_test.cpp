// One daemon a vault: a second daemon on a served vault is refused before it opens it, whatever
// became of the file that names the first daemon, and for as long as the first daemon's process
// still has the vault, not only while it serves. A vault folder the daemon may not write in is
// refused too, saying so.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/daemon.hpp"
#include "support/process.hpp"
#include "support/socket_io.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using tovrel::test::DaemonOptions;
using tovrel::test::eventually;
using tovrel::test::TestDaemon;

constexpr char kLockFile[] = "tovreld.lock";

// The options of a daemon on `vault`.
DaemonOptions options_on(const fs::path& vault) {
  DaemonOptions options;
  options.vault = vault;
  return options;
}

// A daemon on `vault` that is not waited for: a refused one ends at once.
std::unique_ptr<TestDaemon> start_on(const fs::path& vault, DaemonOptions options = {}) {
  options.vault = vault;
  options.wait_ready = false;
  return std::make_unique<TestDaemon>(std::move(options));
}

// A second daemon on `vault`, once it has ended or, refused by nothing, is about to serve.
std::unique_ptr<TestDaemon> second_daemon(const fs::path& vault) {
  auto second = start_on(vault);
  EXPECT_TRUE(eventually([&] {
    return second->process().wait(0ms).has_value() || second->process().out().find("daemon ready") != std::string::npos;
  }));
  return second;
}

// How the refusal names the first daemon: " (pid N, serving http://127.0.0.1:P)".
std::string holder(const TestDaemon& first) {
  return " (pid " + std::to_string(first.process().pid()) + ", serving http://127.0.0.1:" +
         std::to_string(first.port()) + ")";
}

void expect_refused(TestDaemon& second, const fs::path& vault, const std::string& named) {
  EXPECT_EQ(second.process().wait(0ms), 1);
  const std::string err = second.process().err();
  const std::string refusal = "another tovreld" + named + " already serves the vault " + vault.string() + ";";
  EXPECT_NE(err.find(refusal), std::string::npos) << err;
  EXPECT_EQ(second.process().out().find("daemon ready"), std::string::npos);
}

// The claim rests on the vault directory, not on the file in it that names the daemon: whatever is
// done to that file while the daemon runs, a second daemon is refused. Renamed, the directory keeps
// its claim (and the file, which then still names the first daemon).
TEST(VaultClaim, ASecondDaemonIsRefusedWhateverBecameOfTheLockFile) {
  struct Case {
    const char* name;
    // Changes the served vault; where it is now.
    std::function<fs::path(const fs::path&)> change;
    bool named;  // the refusal can still name the first daemon
  };
  const std::vector<Case> cases = {
      {"the lock file renamed",
       [](const fs::path& vault) {
         fs::rename(vault / kLockFile, vault / "tovreld.lock.old");
         return vault;
       },
       false},
      {"the lock file deleted",
       [](const fs::path& vault) {
         fs::remove(vault / kLockFile);
         return vault;
       },
       false},
      {"the lock file replaced by a new one",
       [](const fs::path& vault) {
         fs::remove(vault / kLockFile);
         tovrel::testing::write_text(vault / kLockFile, "");
         return vault;
       },
       false},
      {"the vault directory renamed",
       [](const fs::path& vault) {
         const fs::path moved = vault.parent_path() / "moved-vault";
         fs::rename(vault, moved);
         return moved;
       },
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestDaemon first;
    ASSERT_TRUE(fs::exists(first.vault() / kLockFile));
    const fs::path vault = c.change(first.vault());
    auto second = second_daemon(vault);
    expect_refused(*second, vault, c.named ? holder(first) : "");
    EXPECT_EQ(first.client()->get("/health").status, 200);
  }
}

// The claim lasts until the daemon's process ends, not only while it serves. Here the daemon gives
// up serving (its port is taken) and its process goes on to close the vault, which the test holds
// (a preload stops the close of the database until a marker is gone): a second daemon started then
// is refused, naming the first. Once the first has ended, the vault is free.
TEST(VaultClaim, TheClaimLastsUntilTheDaemonsProcessHasClosedTheVault) {
  tovrel::testing::TempDir dirs;
  const fs::path vault = dirs / "vault";
  { TestDaemon maker(options_on(vault)); }  // the vault is made (its database created, then closed)

  const tovrel::test::Listening taken = tovrel::test::listen_loopback();
  ASSERT_GE(taken.fd, 0);
  const fs::path hold = dirs / "hold";
  const fs::path held = dirs / "held";
  tovrel::testing::write_text(hold, "");
  DaemonOptions options;
  options.port = taken.port;
  options.env["LD_PRELOAD"] = HOLD_VAULT_CLOSE_PRELOAD;
  options.env["TOVREL_TEST_HOLD_CLOSE_MARKER"] = hold.string();
  options.env["TOVREL_TEST_HOLD_CLOSE_HELD"] = held.string();
  auto first = start_on(vault, options);
  // However the test ends, the close goes on and the port is let go.
  struct Release {
    const fs::path& hold;
    int fd;
    ~Release() {
      std::error_code ec;
      fs::remove(hold, ec);
      ::close(fd);
    }
  } release{hold, taken.fd};

  ASSERT_TRUE(eventually([&] { return fs::exists(held); }))
      << first->process().out() << first->process().err();
  EXPECT_NE(first->process().err().find("in use"), std::string::npos)
      << "the daemon's error comes before it closes the vault: " << first->process().err();
  auto second = second_daemon(vault);
  EXPECT_FALSE(first->process().wait(0ms).has_value()) << "the first daemon is still closing the vault";
  expect_refused(*second, vault, holder(*first));

  fs::remove(hold);
  EXPECT_EQ(first->process().wait(60s), 1);
  TestDaemon third(options_on(vault));
  EXPECT_EQ(third.client()->get("/health").status, 200) << "the vault is free once its daemon has ended";
}

// A daemon cannot serve a vault folder it may not write in (SQLite makes the vault's log and its
// index beside the database, the sync state is written there): it refuses, and says that is why,
// whether or not an earlier daemon left its lock file there. Run by root (as CI does), the daemon
// runs without the capabilities that let root write whatever a folder's mode says.
TEST(VaultClaim, AVaultFolderTheDaemonCannotWriteInIsRefusedForThatReason) {
  const bool root = ::geteuid() == 0;
  if (root && !tovrel::test::can_drop_permission_overrides()) {
    GTEST_SKIP() << "root without CAP_SETPCAP cannot start a daemon that obeys a folder's mode";
  }
  for (const bool lock_file_left : {true, false}) {
    SCOPED_TRACE(lock_file_left ? "the lock file left" : "no lock file");
    tovrel::testing::TempDir dirs;
    const fs::path vault = dirs / "vault";
    { TestDaemon maker(options_on(vault)); }
    if (!lock_file_left) fs::remove(vault / kLockFile);
    fs::permissions(vault, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
    struct Writable {
      const fs::path& vault;
      ~Writable() {
        std::error_code ec;
        fs::permissions(vault, fs::perms::owner_all, fs::perm_options::replace, ec);
      }
    } writable{vault};

    DaemonOptions options;
    options.without_permission_overrides = root;
    auto daemon = start_on(vault, options);
    EXPECT_EQ(daemon->process().wait(60s), 1);
    const std::string err = daemon->process().err();
    EXPECT_NE(err.find("the vault directory " + vault.string() + " is not writable (Permission denied)"),
              std::string::npos)
        << err;
    EXPECT_EQ(err.find("key mismatch"), std::string::npos) << err;
  }
}

}  // namespace
