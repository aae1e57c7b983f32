// What other users of the machine can reach of a vault and of ~/.tovrel: the directories and
// files are private, a directory others can change is refused by the daemon and by every command
// that opens or creates a vault, and no file there is opened through a link someone planted.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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

// The key hand-off credential is only the daemon's and `tovrel handoff`'s shared secret: one that
// someone else planted (and so knows) is replaced with a new one, with a WARN, and no longer
// mints a hand-off token.
TEST(VaultFiles, APlantedHandOffCredentialIsReplaced) {
  using tovrel::testing::Planted;
  const std::string theirs = "their-chosen-credential";
  for (Planted fault : {Planted::OtherOwner, Planted::HardLink, Planted::WritableByOthers}) {
    SCOPED_TRACE(tovrel::testing::planted_name(fault));
    tovrel::testing::TempDir parent;
    const auto vault = parent / "vault";
    const auto token = vault / ".handoff-token";
    std::filesystem::create_directory(vault);
    ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
    tovrel::testing::write_text(token, theirs);
    if (!tovrel::testing::plant(token, fault, parent / "elsewhere")) continue;  // giving a file away needs root
    DaemonOptions options;
    options.vault = vault;
    TestDaemon daemon(options);

    const std::string out = daemon.process().out();
    EXPECT_NE(out.find("WARN tovreld: key-handoff credential refused; a new one replaces it"), std::string::npos)
        << out;
    EXPECT_NE(out.find("path=" + token.string()), std::string::npos) << out;
    const std::string ours = tovrel::testing::read_text(token);
    EXPECT_EQ(ours.size(), 36u) << ours;
    struct stat st{};
    ASSERT_EQ(::lstat(token.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, ::geteuid());
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    auto client = daemon.client();
    EXPECT_EQ(client->send("POST", "/sync/key-handoff/start", "", {"Authorization: Bearer " + theirs}).status, 401);
    EXPECT_NE(client->send("POST", "/sync/key-handoff/start", "", {"Authorization: Bearer " + ours}).status, 401);
  }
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

// What a refusal of a file someone else could write tells the user to do.
const std::string kFreshCopy =
    "remove it, or, if you trust what it holds, replace it with a fresh copy of your own (copy it, remove the "
    "original, rename the copy to its name)";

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
      // Whoever can change the directory could have put their own passphrase line there.
      {"show-passphrase", Open::UserDir, {"show-passphrase"}, ""},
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
       (vault / "tovrels.db").string() + ": " + refused},
      {"capture through a linked salt file", vault / "salt", {"capture", "a note", "--vault", v}, "",
       (vault / "salt").string() + ": " + refused},
      {"handoff's credential", vault / ".handoff-token", {"handoff", "--vault", v, "--bind", "127.0.0.1:9"}, "",
       (vault / ".handoff-token").string() + ": " + refused, true},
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

// The checkpoint hook keeps its exit status 0 (it must never fail the assistant's compaction),
// but it writes nothing into a vault, or under a ~/.tovrel, that others can change, and says why.
TEST_F(OtherUsers, TheCheckpointHookRefusesADirectoryOthersCanChange) {
  struct Case {
    std::string name;
    std::filesystem::path open;
    std::vector<std::string> args;
  };
  const auto default_vault = user_dir / "vault";
  const std::vector<Case> cases = {
      {"the vault it is given", vault, {"checkpoint", "--vault", vault.string()}},
      {"~/.tovrel, which holds the default vault", user_dir, {"checkpoint"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_directories({default_vault});
    for (const auto& dir : {vault, default_vault}) tovrel::testing::write_text(dir / "tovrels.db", "");
    ASSERT_EQ(::chmod(c.open.c_str(), 0777), 0);
    const auto before = tree(root);

    const RunResult r = run(c.args, R"({"cwd": "/home/victim/secret-project", "session_id": "s1"})");
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find(c.open.string() + ": the directory can be changed by other users (mode 0777"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(tree(root), before);
  }
}

// A regular file that another user planted in the vault directory or in ~/.tovrel while it was
// open to them (or that they can still change, or read through a second name) is not read,
// trusted or appended to once the directory is private again: the daemon and each command
// refuse it with a message that names the file and what to do, and leave it as it is.
TEST_F(OtherUsers, APlantedFileIsRefused) {
  using tovrel::testing::Planted;
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::string content;
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string before_path;  // what the message says before the file's path
    bool existing_vault = false;
    bool writes_elsewhere = false;  // the command writes other files on its way (init)
    std::string between = ": ";     // between the path and the fault (an error's cause is set apart)
  };
  const std::string v = vault.string();
  // A daemon that got past the check ends at the API-key refusal instead of serving.
  const std::vector<std::string> daemon = {"daemon", "--vault", v, "--bind", "0.0.0.0:1"};
  const std::vector<Case> cases = {
      {"the daemon's env file", user_dir / "env", kPlanted, {"daemon", "--vault", vault_file.string()}, "", 1,
       "cannot read env file "},
      {"init keeps the passphrase out of it", user_dir / "env", kPlanted, {"init"}, "\ncorrect horse battery\nn\n", 0,
       "Could not write env file: cannot write ", false, true},
      {"show-passphrase", user_dir / "env", "TOVREL_PASSPHRASE=theirs\n", {"show-passphrase"}, "", 1,
       "reading env file ", false, false, "\n\nCaused by:\n    "},
      {"the global config naming the vault", user_dir / "config.json",
       R"({"vault_path": ")" + (root / "their-vault").string() + "\"}", {"capture", "a note"}, "", 1, ""},
      {"the daemon's vault config.json", vault / "config.json", R"({"summarization": {"llm": "ollama:theirs"}})",
       daemon, "", 1, ""},
      {"capture's vault config.json", vault / "config.json", R"({"links": {"auto_infer": false}})",
       {"capture", "a note", "--vault", v}, "", 1, ""},
      {"device.json", vault / "device.json", R"({"device_id": "theirs"})", daemon, "", 1, ""},
      {"sync_state.json", vault / "sync_state.json", R"({"last_push": "2999-01-01T00:00:00+00:00"})", daemon, "",
       1, ""},
      {"the legacy tombstones", vault / "tombstones.jsonl", "{\"id\":\"tvl_0000000000000000\"}\n", daemon, "", 1,
       ""},
      {"the checkpoint hook's boundary file", vault / "session_boundaries.jsonl", "", {"checkpoint", "--vault", v},
       "{\"cwd\": \"/home/victim/secret-project\", \"session_id\": \"s1\"}", 0, "", true},
      {"the database", vault / "tovrels.db", "", {"capture", "a note", "--vault", v}, "", 1, ""},
      {"the salt", vault / "salt", "0123456789abcdef", {"capture", "a note", "--vault", v}, "", 1, "", true},
      {"handoff's credential", vault / ".handoff-token", "their-chosen-token",
       {"handoff", "--vault", v, "--bind", "127.0.0.1:9"}, "", 1, "", true},
  };
  const std::filesystem::path elsewhere = root / "someone-else";
  for (const Case& c : cases) {
    for (Planted fault : {Planted::OtherOwner, Planted::HardLink, Planted::WritableByOthers}) {
      SCOPED_TRACE(c.name + ", " + tovrel::testing::planted_name(fault));
      fresh_directories({elsewhere});
      if (c.existing_vault) tovrel::testing::write_text(vault / "tovrels.db", "");
      tovrel::testing::write_text(c.file, c.content);
      ::chmod(c.file.c_str(), 0600);
      if (!tovrel::testing::plant(c.file, fault, elsewhere)) continue;  // giving a file away needs root
      const auto before = tree(root);

      const RunResult r = run(c.args, c.input);
      EXPECT_EQ(r.status, c.status) << r.out << r.err;
      const std::string said = c.before_path + c.file.string() + c.between +
                               (fault == Planted::OtherOwner  ? "belongs to another user"
                                : fault == Planted::HardLink ? "has other names (hard links)"
                                                             : "can be changed by other users");
      EXPECT_NE((r.out + r.err).find(said), std::string::npos) << r.out << r.err;
      // Whoever could write the file may still hold it open: a chmod or chown leaves them writing.
      EXPECT_NE((r.out + r.err).find(kFreshCopy), std::string::npos) << r.out << r.err;
      EXPECT_EQ((r.out + r.err).find("chmod 600"), std::string::npos) << r.out << r.err;
      EXPECT_EQ(tovrel::testing::read_text(c.file), c.content);
      if (!c.writes_elsewhere) {
        EXPECT_EQ(tree(root), before);
      }
    }
  }
}

// The refusal's advice, followed: another user opened the file while they could write it and
// writes through that descriptor later on, as they could after a chmod. A fresh copy made by the
// user, renamed into the file's place, is out of their reach, and the command takes it.
TEST_F(OtherUsers, AFreshCopyOfARefusedFileIsOutOfTheOtherWritersReach) {
  using tovrel::testing::Planted;
  struct Case {
    std::string name;
    std::filesystem::path file;
    std::string content;
    std::vector<std::string> args;
    int status;          // once the fresh copy is in place
    std::string passed;  // what the command then says
  };
  const std::string v = vault.string();
  const std::vector<Case> cases = {
      {"show-passphrase", user_dir / "env", "TOVREL_PASSPHRASE=mine\n", {"show-passphrase"}, 0,
       "Vault passphrase from " + (user_dir / "env").string() + ":\nmine\n"},
      {"capture's vault config.json", vault / "config.json", R"({"links": {"auto_infer": false}})",
       {"capture", "a note", "--vault", v}, 0, "Memory captured: "},
      // Past the files, the daemon ends at the API-key refusal instead of serving.
      {"the daemon's device.json", vault / "device.json", R"({"device_id": "mine"})",
       {"daemon", "--vault", v, "--bind", "0.0.0.0:1"}, 1, "Refusing to start"},
  };
  const std::filesystem::path elsewhere = root / "someone-else";
  for (const Case& c : cases) {
    for (Planted fault : {Planted::OtherOwner, Planted::HardLink, Planted::WritableByOthers}) {
      SCOPED_TRACE(c.name + ", " + tovrel::testing::planted_name(fault));
      fresh_directories({elsewhere});
      tovrel::testing::write_text(c.file, c.content);
      ::chmod(c.file.c_str(), 0600);
      if (!tovrel::testing::plant(c.file, fault, elsewhere)) continue;  // giving a file away needs root
      const int theirs = ::open(c.file.c_str(), O_WRONLY | O_CLOEXEC);
      ASSERT_GE(theirs, 0);

      const RunResult refused = run(c.args, "");
      EXPECT_NE(refused.status, 0);
      EXPECT_NE((refused.out + refused.err).find(c.file.string()), std::string::npos) << refused.out << refused.err;
      EXPECT_NE((refused.out + refused.err).find(kFreshCopy), std::string::npos) << refused.out << refused.err;

      // Copy it, remove the original, rename the copy to its name; then they write.
      const auto copy = c.file.parent_path() / (c.file.filename().string() + ".copy");
      tovrel::testing::write_text(copy, tovrel::testing::read_text(c.file));
      ASSERT_EQ(::chmod(copy.c_str(), 0600), 0);
      std::filesystem::remove(c.file);
      std::filesystem::rename(copy, c.file);
      const std::string planted = "TOVREL_PASSPHRASE=theirs\n";
      EXPECT_EQ(::pwrite(theirs, planted.data(), planted.size(), 0), static_cast<ssize_t>(planted.size()));
      ::close(theirs);
      EXPECT_EQ(tovrel::testing::read_text(c.file), c.content);

      const RunResult taken = run(c.args, "");
      EXPECT_EQ(taken.status, c.status) << taken.out << taken.err;
      EXPECT_NE((taken.out + taken.err).find(c.passed), std::string::npos) << taken.out << taken.err;
      EXPECT_EQ((taken.out + taken.err).find(kFreshCopy), std::string::npos) << taken.out << taken.err;
    }
  }
}

// A vault directory that is not there holds no file someone else planted: each command says
// what it says of a missing vault, as it did before the files were checked.
TEST_F(OtherUsers, WithoutAVaultEachCommandGivesItsOwnMessage) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    int status;
    std::string err;  // all of standard error
    bool whole = true;  // else how it begins (the rest is the system's text)
  };
  const std::string none_created =
      "no Tovrel vault found at ./tovrel-data (this directory) \u2014 this command creates none.\n";
  const auto no_sync_key = [](const std::string& dir) {
    return "Error: " + dir +
           " has no sync key configured.\nRun `tovrel pair <code>` (or `tovrel link`) first \u2014 the device "
           "routes\nauthenticate with the vault's sync key.\n";
  };
  const std::string missing = (root / "missing").string();
  // A vault path naming a regular file is a vault without files, not a refusal.
  const std::string file = vault_file.string();
  const std::string under_file = (vault_file / "vault").string();
  const std::vector<Case> cases = {
      {"devices", {"devices"}, 1, none_created + no_sync_key("./tovrel-data")},
      {"devices-rename", {"devices-rename", "d-1", "laptop"}, 1, none_created + no_sync_key("./tovrel-data")},
      {"devices-revoke", {"devices-revoke", "d-1", "--yes"}, 1, none_created + no_sync_key("./tovrel-data")},
      {"devices with a missing --vault", {"devices", "--vault", missing}, 1, no_sync_key(missing)},
      {"devices with a file as the vault", {"devices", "--vault", file}, 1, no_sync_key(file)},
      {"handoff", {"handoff", "--vault", missing}, 1,
       "Error: no vault at " + missing + " \u2014 pair this machine first (`tovrel pair`)\n"},
      {"team-handoff",
       {"team-handoff", "--team-id", "t", "--vault-id", "shared", "--api-key", "k", "--server", "http://127.0.0.1:9",
        "--vault", missing},
       1, "Error: cannot reach http://127.0.0.1:9 (", false},
      {"capture where no vault can be made", {"capture", "a note", "--vault", under_file}, 1,
       "Error: cannot open vault " + under_file + ": Database error: cannot create " + under_file +
           "/tovrels.db: Not a directory.\nIt may be passphrase-protected: set "
       "TOVREL_PASSPHRASE (e.g. via `--env-file FILE` with TOVREL_PASSPHRASE=...) and retry.\n"},
      {"checkpoint", {"checkpoint", "--vault", missing}, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh_directories();
    const auto before = tree(root);
    const RunResult r = run(c.args, "");
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    EXPECT_EQ(c.whole ? r.err : r.err.substr(0, c.err.size()), c.err) << r.out;
    EXPECT_EQ(tree(root), before);
  }
}

}  // namespace
