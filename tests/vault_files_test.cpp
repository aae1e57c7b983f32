// What other users of the machine can reach of a vault and of ~/.tovrel: the directories and
// files are private, a directory others can change is refused by the daemon and by every command
// that opens or creates a vault, and no file there is opened through a link someone planted.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/daemon.hpp"
#include "support/temp_env.hpp"
#include "support/tool_test_support.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::DaemonOptions;
using tovrel::test::RunResult;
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

// A scratch root of the black-box tool tests, recorded whole: every path under it with its
// kind and, for files, its content and for links their target.
std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = std::filesystem::recursive_directory_iterator(root); it != std::filesystem::recursive_directory_iterator();
       ++it) {
    const auto relative = std::filesystem::relative(it->path(), root).string();
    if (it->is_symlink()) {
      out[relative] = "link to " + std::filesystem::read_symlink(it->path()).string();
    } else if (it->is_directory()) {
      out[relative] = "directory";
    } else {
      out[relative] = tovrel::testing::read_text(it->path());
    }
  }
  return out;
}

// Lines another user of the machine would like the daemon to obey.
const std::string kPlanted = "TOVREL_CORS_ORIGINS=https://evil.example\n";

class OtherUsers : public tovrel::test::ToolTest {
 protected:
  std::filesystem::path vault = root / "vault";
  std::filesystem::path user_dir = home / ".tovrel";
  std::filesystem::path vault_file = root / "vault-file";

  // The vault directory, ~/.tovrel and `others` afresh and private, as the tool leaves them; a
  // regular file where a daemon case's vault is named, so that a daemon that got past its env
  // file ends at once instead of serving.
  void fresh_directories(const std::vector<std::filesystem::path>& others = {}) const {
    std::vector<std::filesystem::path> dirs = {vault, user_dir};
    dirs.insert(dirs.end(), others.begin(), others.end());
    for (const auto& dir : dirs) {
      std::filesystem::remove_all(dir);
      std::filesystem::create_directories(dir);
      ::chmod(dir.c_str(), 0700);
    }
    tovrel::testing::write_text(vault_file, "");
  }

  RunResult run(std::vector<std::string> args, const std::string& input) const {
    auto o = options(std::move(args), {{"PATH", std::nullopt}});
    o.stdin_text = input;
    return tovrel::test::run_program(TOVREL_EXE, o, 60s);
  }
};

// Every command that opens or creates a vault, and everything that uses ~/.tovrel, refuses a
// directory other users can change (the daemon's own check) before it writes anything anywhere.
TEST_F(OtherUsers, ADirectoryOthersCanChangeIsRefusedAndNothingIsWritten) {
  enum class Open { Vault, UserDir };
  struct Case {
    std::string name;
    Open open;
    std::vector<std::string> args;
    std::string input;
    bool existing_vault = false;
  };
  const std::string v = vault.string();
  const std::string nowhere = "http://127.0.0.1:9";  // refused before anything is sent
  const std::vector<Case> cases = {
      {"capture", Open::Vault, {"capture", "a note", "--vault", v}, ""},
      {"search", Open::Vault, {"search", "note", "--vault", v}, "", true},
      {"pair on a new vault", Open::Vault, {"pair", "TVL-AAAA-BBBB-CCCC", "--vault", v, "--server-url", nowhere},
       "correct horse battery\n"},
      {"pair on an existing vault", Open::Vault,
       {"pair", "TVL-AAAA-BBBB-CCCC", "--vault", v, "--server-url", nowhere}, "", true},
      {"join", Open::Vault, {"join", "--vault", v}, "correct horse battery\n"},
      {"team-handoff", Open::Vault,
       {"team-handoff", "--team-id", "t", "--vault-id", "shared", "--api-key", "k", "--server", nowhere, "--vault", v},
       ""},
      {"init", Open::Vault, {"init"}, v + "\ncorrect horse battery\nn\n"},
      {"init with the default vault", Open::UserDir, {"init"}, "\ncorrect horse battery\nn\n"},
      {"join with the default vault", Open::UserDir, {"join"}, "correct horse battery\n"},
      {"pair with the default vault", Open::UserDir, {"pair", "TVL-AAAA-BBBB-CCCC", "--server-url", nowhere},
       "correct horse battery\n"},
      // The daemon would obey the env file's lines.
      {"the daemon's env file", Open::UserDir, {"daemon", "--vault", vault_file.string()}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_directories();
    tovrel::testing::write_text(user_dir / "env", kPlanted);
    if (c.existing_vault) tovrel::testing::write_text(vault / "tovrels.db", "");
    const std::filesystem::path open = c.open == Open::Vault ? vault : user_dir;
    ASSERT_EQ(::chmod(open.c_str(), 0777), 0);
    const auto before = tree(root);

    const RunResult r = run(c.args, c.input);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(open.string() + ": the directory can be changed by other users (mode 0777"),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(tree(root), before);
    EXPECT_EQ(tovrel::testing::file_mode(open), 0777u);
  }
}

// Files of the vault directory and of ~/.tovrel are never read or written through a link that
// someone else planted there: the command says so, and the file the link names is untouched.
TEST_F(OtherUsers, APlantedLinkIsNeverFollowed) {
  struct Case {
    std::string name;
    std::filesystem::path link;
    std::vector<std::string> args;
    std::string input;
    std::string said;  // in standard output or error
    bool existing_vault = false;
  };
  const std::string v = vault.string();
  const std::string refused = "is a symbolic link, which is not followed here";
  const std::vector<Case> cases = {
      {"init keeps the passphrase out of another user's file", user_dir / "env", {"init"},
       "\ncorrect horse battery\nn\n", "Could not write env file: cannot write " + (user_dir / "env").string() +
                                           ": " + refused},
      {"init's global configuration", user_dir / "config.json", {"init"}, "\n\nn\n",
       "cannot write " + (user_dir / "config.json").string() + ": " + refused},
      {"the daemon's env file", user_dir / "env", {"daemon", "--vault", vault_file.string()}, "",
       "cannot read env file " + (user_dir / "env").string() + ": " + refused},
      {"the log-on service's daemon, which names the env file", user_dir / "env",
       {"daemon", "--vault", vault_file.string(), "--env-file", (user_dir / "env").string()}, "",
       "cannot read env file " + (user_dir / "env").string() + ": " + refused},
      {"show-passphrase", user_dir / "env", {"show-passphrase"}, "", refused},
      {"join's vault config.json", vault / "config.json", {"join", "--vault", v}, "correct horse battery\n", refused},
      {"capture through a linked database", vault / "tovrels.db", {"capture", "a note", "--vault", v}, "",
       (vault / "tovrels.db").string() + " " + refused},
      {"capture through a linked salt file", vault / "salt", {"capture", "a note", "--vault", v}, "",
       (vault / "salt").string() + " " + refused},
      {"handoff's credential", vault / ".handoff-token", {"handoff", "--vault", v, "--bind", "127.0.0.1:9"}, "",
       "no key-handoff credential found", true},
  };
  const std::filesystem::path outside = root / "someone-else";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_directories({outside});
    tovrel::testing::write_text(outside / "target", kPlanted);
    if (c.existing_vault) tovrel::testing::write_text(vault / "tovrels.db", "");
    std::filesystem::create_symlink(outside / "target", c.link);

    const RunResult r = run(c.args, c.input);
    EXPECT_NE((r.out + r.err).find(c.said), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(std::filesystem::is_symlink(c.link));
    EXPECT_EQ(tree(outside), (std::map<std::string, std::string>{{"target", kPlanted}}));
  }
}

}  // namespace
