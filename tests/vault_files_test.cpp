// What other users of the machine can reach of a vault the daemon serves: its directory and
// files are private, and a directory others can change is refused.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/daemon.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::DaemonOptions;
using tovrel::test::TestDaemon;

mode_t mode_of(const std::filesystem::path& path) {
  struct stat st{};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(VaultFiles, APreCreatedOpenDirectoryIsMadePrivateAndTheDatabaseIsOwnerOnly) {
  tovrel::testing::TempDir parent;
  const auto vault = parent / "vault";
  std::filesystem::create_directory(vault);
  ASSERT_EQ(::chmod(vault.c_str(), 0755), 0);
  DaemonOptions options;
  options.vault = vault;
  TestDaemon daemon(options);
  EXPECT_NE(daemon.process().out().find("it is now private (0700)"), std::string::npos) << daemon.process().out();
  ASSERT_EQ(daemon.client()->post("/memories", {{"content", "a private note"}}).status, 200);
  EXPECT_EQ(mode_of(vault), 0700u);
  for (const char* name : {"tovrels.db", "tovrels.db-wal", "tovrels.db-shm"}) EXPECT_EQ(mode_of(vault / name), 0600u) << name;
}

TEST(VaultFiles, ADirectoryOthersCanWriteIsRefused) {
  tovrel::testing::TempDir parent;
  const auto vault = parent / "vault";
  std::filesystem::create_directory(vault);
  ASSERT_EQ(::chmod(vault.c_str(), 0777), 0);
  DaemonOptions options;
  options.vault = vault;
  options.wait_ready = false;
  TestDaemon daemon(options);
  EXPECT_EQ(daemon.process().wait(30s), 1);
  EXPECT_NE(daemon.process().err().find("can be changed by other users"), std::string::npos) << daemon.process().err();
  EXPECT_FALSE(std::filesystem::exists(vault / "tovrels.db"));
  EXPECT_EQ(mode_of(vault), 0777u);
}

}  // namespace
