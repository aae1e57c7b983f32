// `tovrel init` end to end with piped answers or a terminal: a temporary HOME and
// XDG_CONFIG_HOME, a stub `systemctl` first on PATH that records its argument vectors, the
// vault, the global configuration, the env file and the unit file compared byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/daemon.hpp"
#include "support/process.hpp"
#include "support/stub_program.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::EnvChanges;
using tovrel::test::Process;
using tovrel::test::ProcessOptions;
using tovrel::test::RunResult;
using tovrel::test::recorded_calls;
using tovrel::testing::file_mode;
using tovrel::testing::read_text;
using tovrel::testing::TempDir;
using tovrel::testing::write_text;
namespace fs = std::filesystem;

// Runs the built tool as a child process in a throwaway home, then compares its output and files
// with text put together here. `Init` lays out the directories and the child's environment, and
// its `run` hands over all the answers at once through standard input. `InitOnATerminal` keeps
// that setup but drives a live process prompt by prompt, because hidden typing, the confirmation
// and Ctrl-C need a terminal. The expected output is joined from the banner, `questions` and the
// closing constants, so a change of wording in the tool has to be made here too.
const std::string kDaemon = TOVRELD_EXE;
const std::string kTool = TOVREL_EXE;

const std::string kBanner =
    "\n"
    "  ╔═══════════════════════════════════════╗\n"
    "  ║   Tovrel by Brennhavik Systems — Setup║\n"
    "  ║   Your AI deserves a memory.          ║\n"
    "  ╚═══════════════════════════════════════╝\n"
    "\n";
const std::string kNextSteps =
    "\n"
    "  Next steps:\n"
    "    tovrel daemon          Start the vault server\n"
    "    tovrel capture \"...\"   Capture your first memory\n"
    "    tovrel demo            See the demo\n"
    "\n";
const std::string kRegistered =
    "  ✅ Linux service registered (systemd user unit, starts at log-on, no root needed).\n"
    "   Status: systemctl --user status tovreld.service\n"
    "   Logs:   ~/.tovrel/daemon.log\n";

// The global configuration with its time of writing replaced by "<time>".
std::string without_time(const std::string& text) {
  // The pattern is part of the check: it takes no fraction or one of 3, 6 or 9 digits, and only
  // the offset +00:00. A time written another way, such as one ending in Z, stays in place and
  // makes the comparison with `global_config` fail.
  static const std::regex created(
      R"re("created_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00")re");
  return std::regex_replace(text, created, "\"created_at\": \"<time>\"");
}

// Expects the keys in alphabetical order and no line feed at the end. `vault_path` goes in without
// JSON escaping, so a path with a quote or a backslash would not match.
std::string global_config(const std::string& vault_path, bool has_passphrase) {
  return "{\n"
         "  \"created_at\": \"<time>\",\n"
         "  \"default_url\": \"http://localhost:8787\",\n"
         "  \"has_passphrase\": " + std::string(has_passphrase ? "true" : "false") + ",\n"
         "  \"schedule\": {\n"
         "    \"auto_consolidation\": true,\n"
         "    \"auto_decay\": true,\n"
         "    \"consolidation_interval_hours\": 24,\n"
         "    \"decay_interval_hours\": 1,\n"
         "    \"keep_all\": false\n"
         "  },\n"
         "  \"sync\": {\n"
         "    \"api_key\": null,\n"
         "    \"enabled\": false,\n"
         "    \"interval_secs\": 60,\n"
         "    \"server_url\": null\n"
         "  },\n"
         "  \"vault_path\": \"" + vault_path + "\"\n"
         "}";
}

class Init : public ::testing::Test {
 protected:
  TempDir root;
  fs::path home = root / "home";
  fs::path xdg = root / "xdg";
  fs::path bin = root / "bin";
  fs::path work = root / "work dir";
  fs::path record = root / "systemctl-calls";
  fs::path unit = xdg / "systemd/user/tovreld.service";
  std::string daemon = fs::canonical(kDaemon).string();

  void SetUp() override {
    // `.tovrel` is not made here, so its existence and its mode 0700 are the tool's own doing.
    for (const auto& d : {home, xdg, bin, work}) fs::create_directories(d);
    tovrel::test::write_recording_program(bin / "systemctl", record);
  }

  // The passphrase, env file and log settings are listed without a value so that what the
  // surrounding shell holds does not decide a result. The machine ID is fixed, and
  // `expect_daemon_starts_as_the_unit_says` has to repeat it, because a vault made without a
  // passphrase is sealed with a machine-ID key.
  EnvChanges env() const {
    return {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", xdg.string()},
        // Only the stub: the real systemctl must never run.
        {"PATH", bin.string()},
        {"STUB_FAIL_ON", std::nullopt},
        {"STUB_FAIL_MESSAGE", std::nullopt},
        {"NO_COLOR", "1"},
        {"TOVREL_LOG", std::nullopt},
        {"TOVREL_PASSPHRASE", std::nullopt},
        {"TOVREL_ENV_FILE", std::nullopt},
        {"USERPROFILE", std::nullopt},
        {"TOVREL_MACHINE_FALLBACK_ID", "init-test-machine"},
    };
  }

  RunResult run(const std::string& answers, EnvChanges extra = {}) const {
    ProcessOptions o;
    o.args = {"init"};
    o.env = env();
    // Assigned rather than inserted: `env()` already holds STUB_FAIL_ON and STUB_FAIL_MESSAGE
    // without a value, and inserting would leave those entries as they are.
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = work;
    o.stdin_text = answers;
    return tovrel::test::run_program(kTool, o);
  }

  std::vector<std::vector<std::string>> systemctl_calls() const { return recorded_calls(record); }

  // `vault_argument` is taken exactly as it should stand in ExecStart, quotes and escapes
  // included, so each test states the escaping it expects. The env file and log paths go in
  // unchanged, which fits only while the temporary home needs no escaping.
  std::string unit_text(const std::string& vault_argument) const {
    return "[Unit]\n"
           "Description=Tovrel memory daemon\n"
           "StartLimitIntervalSec=600\n"
           "StartLimitBurst=3\n"
           "\n"
           "[Service]\n"
           "ExecStart=" + daemon + " --vault " + vault_argument + " --bind 127.0.0.1:8787 --env-file " +
           (home / ".tovrel/env").string() + "\n"
           "StandardOutput=append:" + (home / ".tovrel/daemon.log").string() + "\n"
           "StandardError=append:" + (home / ".tovrel/daemon.log").string() + "\n"
           "Restart=on-failure\n"
           "RestartSec=60\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
  }

  // The daemon started with the unit's arguments (the vault, the bind address, the env file)
  // and the user's HOME opens the vault init made and serves.
  void expect_daemon_starts_as_the_unit_says(const fs::path& vault) const {
    tovrel::test::DaemonOptions o;
    o.vault = vault;
    o.args = {"--env-file", (home / ".tovrel/env").string()};
    // No passphrase is set here: for a vault that has one, the daemon has to get it from the env
    // file. A vault without one needs the machine ID `init` ran with.
    o.env = {{"HOME", home.string()}, {"TOVREL_MACHINE_FALLBACK_ID", "init-test-machine"}};
    tovrel::test::TestDaemon daemon(o);
    EXPECT_NE(daemon.process().out().find("daemon ready"), std::string::npos)
        << daemon.process().out() << daemon.process().err();
    EXPECT_EQ(daemon.client()->get("/health").status, 200);
  }

  // Piped answers are not echoed, so the output stays on the "> " line until the line feed that
  // starts the next piece of text ends it.
  std::string questions(const std::string& default_vault) const {
    return kBanner + "Where should your vault live?\n  [" + default_vault + "]\n> " +
           "\nEncryption passphrase (leave empty for machine-ID key):\n> ";
  }
};

// The reload comes first so that systemd has read the new unit file before it is asked to start
// it. Comparing the whole list checks this order and that there was no further call.
const std::vector<std::vector<std::string>> kRegistration = {{"--user", "daemon-reload"},
                                                             {"--user", "enable", "--now", "tovreld.service"}};

TEST_F(Init, DefaultsMakeAMachineKeyedVaultAndRegisterTheService) {
  const std::string vault = (home / ".tovrel/vault").string();
  const RunResult r = run("");  // the end of input answers every question with its default
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out, questions(vault) +
                       "\n  ✅ Vault created at " + vault + "\n  ✅ Config saved to " +
                       (home / ".tovrel/config.json").string() + "\n\n" +
                       "\n  Install as a background service (start on boot)? [Y/n]: " + kRegistered + kNextSteps);
  EXPECT_TRUE(fs::is_regular_file(home / ".tovrel/vault/tovrels.db"));
  EXPECT_FALSE(fs::exists(home / ".tovrel/vault/salt"));
  // No passphrase: the env file the service names is there, empty and private.
  EXPECT_EQ(read_text(home / ".tovrel/env"), "");
  EXPECT_EQ(file_mode(home / ".tovrel/env"), 0600u);
  EXPECT_EQ(file_mode(home / ".tovrel"), 0700u);
  EXPECT_EQ(without_time(read_text(home / ".tovrel/config.json")), global_config(vault, false));
  EXPECT_EQ(read_text(unit), unit_text(vault));
  EXPECT_EQ(systemctl_calls(), kRegistration);
  expect_daemon_starts_as_the_unit_says(home / ".tovrel/vault");
}

TEST_F(Init, RelativePathWithSpaceAndPercentAndAPassphrase) {
  // Piped: no confirmation is asked; the short passphrase is warned about and used as typed.
  const RunResult r = run("my vault 100%\n  short  \nyes\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string env_file = (home / ".tovrel/env").string();
  // The passphrase is trimmed before its length is checked: the 9 characters typed come down to
  // the 5 of `short`, and only that is below 8. The vault path is printed as typed, not made
  // absolute.
  EXPECT_EQ(r.out, questions((home / ".tovrel/vault").string()) +
                       "\n  ⚠️  Passphrase is short (< 8 characters). For better security,\n"
                       "     consider using a longer passphrase or a password manager.\n\n"
                       "\n  ✅ Vault created at my vault 100%\n  ✅ Config saved to " +
                       (home / ".tovrel/config.json").string() + "\n\n" +
                       "  ✅ Passphrase stored in " + env_file + " — the daemon reads it on restart\n" +
                       "\n  Install as a background service (start on boot)? [Y/n]: " + kRegistered + kNextSteps);
  EXPECT_EQ(r.out.find("short  \n"), std::string::npos);  // the passphrase is never printed
  EXPECT_TRUE(fs::is_regular_file(work / "my vault 100%/tovrels.db"));
  EXPECT_TRUE(fs::is_regular_file(work / "my vault 100%/salt"));
  EXPECT_EQ(read_text(env_file), "TOVREL_PASSPHRASE=short\n");
  EXPECT_EQ(file_mode(env_file), 0600u);
  EXPECT_EQ(file_mode(home / ".tovrel"), 0700u);
  // The global configuration keeps the path as typed; the service gets the absolute one.
  EXPECT_EQ(without_time(read_text(home / ".tovrel/config.json")), global_config("my vault 100%", true));
  // The unit needs the path in double quotes because of its spaces, and the percent sign doubled
  // because systemd reads a single one as the start of a specifier. So `my vault 100%` becomes `my
  // vault 100%%` there, while the directory on disk, which the daemon is given below, keeps one.
  const std::string quoted_vault = std::string(1, '"').append((work / "my vault 100%%").string()).append(1, '"');
  EXPECT_EQ(read_text(unit), unit_text(quoted_vault));
  EXPECT_EQ(systemctl_calls(), kRegistration);
  expect_daemon_starts_as_the_unit_says(work / "my vault 100%");

  // Without the passphrase the same vault does not open: the store's error, nothing rewritten.
  const std::string config = read_text(home / ".tovrel/config.json");
  // The env file from the first run still holds the right passphrase, yet an empty answer does not
  // fall back on it.
  const RunResult again = run("my vault 100%\n\nn\n");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err,
            "Error: Validation error: vault key mismatch: neither machine-id key nor legacy key can open this vault. "
            "If you used a passphrase, call open_with_passphrase().\n");
  EXPECT_EQ(read_text(home / ".tovrel/config.json"), config);
}

TEST_F(Init, DecliningOrAFailingSystemctlRegistersNothing) {
  // Case and surrounding spaces do not matter in a refusal. The passes share one home, so the
  // second and third also run `init` over the vault the first one made.
  for (const std::string answer : {"N", " no ", "No"}) {
    const RunResult r = run("~/notes/vault\n\n" + answer + "\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.ends_with("[Y/n]: " + kNextSteps)) << r.out;
    EXPECT_TRUE(fs::is_regular_file(home / "notes/vault/tovrels.db"));
    EXPECT_FALSE(fs::exists(unit));
    EXPECT_FALSE(fs::exists(record));
  }

  // `nope` is not taken as a refusal, so the command goes on to systemctl. The stub's message is
  // padded with spaces to show that it is trimmed before it goes into the warning.
  const RunResult failed = run("\n\nnope\n", {{"STUB_FAIL_ON", "enable"},
                                                {"STUB_FAIL_MESSAGE", "  Failed to connect to bus: No medium found  "}});
  EXPECT_EQ(failed.status, 0) << failed.err;
  EXPECT_TRUE(failed.out.ends_with(
      "[Y/n]:   ⚠  Service installation skipped: systemctl --user enable --now tovreld.service failed: "
      "Failed to connect to bus: No medium found\n" + kNextSteps))
      << failed.out;
  EXPECT_EQ(systemctl_calls(), kRegistration);
  // The unit file is written before `enable` is called and is not taken back when that fails.
  EXPECT_TRUE(fs::exists(unit));

  fs::remove(bin / "systemctl");
  const RunResult missing = run("\n\n\n");
  EXPECT_EQ(missing.status, 0);
  EXPECT_NE(missing.out.find("  ⚠  Service installation skipped: cannot run systemctl: No such file or directory\n"),
            std::string::npos)
      << missing.out;
}

// The byte 0xFF does not occur in UTF-8. It stands in the second answer, after a valid path, so
// the test shows that the path alone does not yet create a vault or `.tovrel`.
TEST_F(Init, AnAnswerThatIsNotUtf8StopsBeforeAnythingIsWritten) {
  const RunResult r = run("my-vault\nsecret \xff\n");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: stream did not contain valid UTF-8\n");
  EXPECT_FALSE(fs::exists(work / "my-vault"));
  EXPECT_FALSE(fs::exists(home / ".tovrel"));
}

// A test waits for each passphrase prompt before it types the reply: characters that reach a
// terminal while its echo is on are shown, and the checks on `terminal_output()` would then fail.
class InitOnATerminal : public Init {
 protected:
  std::unique_ptr<Process> start() {
    ProcessOptions o;
    o.args = {"init"};
    o.env = env();
    o.cwd = work;
    o.terminal = true;
    return std::make_unique<Process>(kTool, o);
  }
};

TEST_F(InitOnATerminal, ThePassphraseIsNotEchoed) {
  auto p = start();
  p->type("term-vault\n");
  ASSERT_TRUE(p->wait_for_stdout("Encryption passphrase (leave empty for machine-ID key):\n> ", 30s)) << p->out();
  p->type("  correct horse battery  \n");
  ASSERT_TRUE(p->wait_for_stdout("Confirm passphrase:\n> ", 30s)) << p->out();
  // Typed without the outer spaces of the first entry, and still a match: both are trimmed before
  // they are compared.
  p->type("correct horse battery\n");
  ASSERT_TRUE(p->wait_for_stdout("[Y/n]: ", 30s)) << p->out();
  p->type("n\n");
  ASSERT_EQ(p->wait(30s), 0) << p->out() << p->err();

  // The path is typed with the echo on, so finding it proves that the capture works; otherwise the
  // missing passphrase would prove nothing.
  EXPECT_NE(p->terminal_output().find("term-vault"), std::string::npos) << p->terminal_output();
  EXPECT_EQ(p->terminal_output().find("horse"), std::string::npos) << p->terminal_output();
  EXPECT_EQ(p->out().find("horse"), std::string::npos) << p->out();
  EXPECT_TRUE(p->terminal_echo_on());
  // The answers' hidden line feeds are printed after them.
  EXPECT_NE(p->out().find("machine-ID key):\n> \nConfirm passphrase:\n> \n\n  ✅ Vault created at term-vault\n"),
            std::string::npos)
      << p->out();
  EXPECT_EQ(read_text(home / ".tovrel/env"), "TOVREL_PASSPHRASE=correct horse battery\n");
}

TEST_F(InitOnATerminal, AMismatchCreatesNothingAndCtrlCRestoresTheEcho) {
  auto p = start();
  p->type("term-vault\n");
  ASSERT_TRUE(p->wait_for_stdout("machine-ID key):\n> ", 30s)) << p->out();
  p->type("first phrase\n");
  ASSERT_TRUE(p->wait_for_stdout("Confirm passphrase:\n> ", 30s)) << p->out();
  p->type("second phrase\n");
  ASSERT_EQ(p->wait(30s), 0) << p->out() << p->err();
  EXPECT_TRUE(p->out().ends_with("\n  ❌ Passphrases do not match. Please run `tovrel init` again.\n\n")) << p->out();
  EXPECT_FALSE(fs::exists(work / "term-vault"));
  EXPECT_FALSE(fs::exists(home / ".tovrel"));

  // Interrupted while the echo is off: the terminal is given back as it was.
  auto q = start();
  q->type("term-vault\n");
  ASSERT_TRUE(q->wait_for_stdout("machine-ID key):\n> ", 30s)) << q->out();
  q->type("half a secr");
  // Ctrl-C is sent as the character 0x03, which the terminal turns into SIGINT. No line feed has
  // been typed, so the program is still reading the passphrase. SIGINT is 2, which makes the
  // expected status 130.
  q->type("\x03");
  EXPECT_EQ(q->wait(30s), 128 + SIGINT) << q->out() << q->err();
  EXPECT_TRUE(q->terminal_echo_on());
  EXPECT_EQ(q->terminal_output().find("secr"), std::string::npos);
  EXPECT_FALSE(fs::exists(work / "term-vault"));
}

}  // namespace
