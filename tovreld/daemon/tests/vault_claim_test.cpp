// The claim on a vault: the path it hands back reaches the directory claimed whatever that is
// called later, and on a file system that cannot lock a directory (NFS) the claim is a lock on the
// vault's lock file, or a refusal that says why. Such a file system is played by a lock function
// that refuses the directory.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "daemon/vault_claim.hpp"
#include "support/temp_env.hpp"

namespace {

namespace fs = std::filesystem;
using tovrel::claim_vault;
using tovrel::testing::read_text;
using tovrel::testing::TempDir;
using tovrel::testing::write_text;

// What the played file system answers to a lock of the directory, and of a file (0: flock's own
// answer).
int g_directory_error = 0;
int g_file_error = 0;

int played_lock(int fd, bool directory) {
  const int error = directory ? g_directory_error : g_file_error;
  if (error != 0) return error;
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
}

// Whether another open of `path` finds it locked.
bool locked_elsewhere(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return locked;
}

std::string holder_note(const std::string& address) { return std::to_string(::getpid()) + " " + address + "\n"; }

TEST(VaultClaim, ThePathItHandsBackReachesTheClaimedDirectoryUnderAnyName) {
  TempDir dirs;
  const fs::path vault = dirs / "vault";
  fs::create_directory(vault);
  const auto claimed = claim_vault(vault, "127.0.0.1:1");
  ASSERT_TRUE(claimed.has_value()) << claimed.error();
  EXPECT_EQ(read_text(*claimed / "tovreld.lock"), holder_note("127.0.0.1:1"));

  fs::rename(vault, dirs / "renamed");
  fs::create_directory(vault);
  write_text(*claimed / "config.json", "{}");
  EXPECT_TRUE(fs::exists(dirs / "renamed" / "config.json"));
  EXPECT_FALSE(fs::exists(vault / "config.json"));
  EXPECT_TRUE(fs::is_empty(vault));
}

TEST(VaultClaim, WhereADirectoryCannotBeLockedTheLockFileIsTheClaim) {
  for (const int directory_error : {EBADF, ENOLCK, EOPNOTSUPP}) {
    SCOPED_TRACE(directory_error);
    g_directory_error = directory_error;
    g_file_error = 0;
    TempDir dirs;
    const fs::path vault = dirs / "vault";
    fs::create_directory(vault);

    const auto first = claim_vault(vault, "127.0.0.1:4001", played_lock);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_TRUE(locked_elsewhere(vault / "tovreld.lock"));
    EXPECT_EQ(read_text(vault / "tovreld.lock"), holder_note("127.0.0.1:4001"));

    const auto second = claim_vault(vault, "127.0.0.1:4002", played_lock);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "another tovreld (pid " + std::to_string(::getpid()) +
                                  ", serving http://127.0.0.1:4001) already serves the vault " + vault.string() +
                                  "; stop it first, or start this one with another --vault");
    EXPECT_EQ(read_text(vault / "tovreld.lock"), holder_note("127.0.0.1:4001"));
  }
}

TEST(VaultClaim, AFileSystemThatLocksNeitherIsRefusedSayingWhy) {
  g_directory_error = EBADF;
  struct Case {
    const char* name;
    int file_error;
    bool link_in_place;  // a symbolic link where the lock file goes
    std::string why;
  };
  const Case cases[] = {
      {"no lock service", ENOLCK, false, "nor its lock file"},
      {"a link in the lock file's place", 0, true, "cannot be opened for writing: is a symbolic link"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    g_file_error = c.file_error;
    TempDir dirs;
    const fs::path vault = dirs / "vault";
    fs::create_directory(vault);
    if (c.link_in_place) fs::create_symlink(dirs / "elsewhere", vault / "tovreld.lock");

    const auto claimed = claim_vault(vault, "127.0.0.1:4001", played_lock);
    ASSERT_FALSE(claimed.has_value());
    EXPECT_NE(claimed.error().find("the file system of the vault directory " + vault.string() + " cannot lock it (" +
                                   std::strerror(EBADF) + ")"),
              std::string::npos)
        << claimed.error();
    EXPECT_NE(claimed.error().find(c.why), std::string::npos) << claimed.error();
    EXPECT_FALSE(fs::exists(dirs / "elsewhere"));
  }
  g_directory_error = 0;
  g_file_error = 0;
}

}  // namespace
