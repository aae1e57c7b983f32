// Onboarding and join through the built tool, with piped answers or a pseudo-terminal and a
// temporary HOME: the files written byte for byte, the daemon started in the background (found
// and stopped by its pid), and the answers' error paths.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/stand_in_relay.hpp"
#include "support/stand_in_relay_setup.hpp"
#include "support/temp_env.hpp"
#include "support/tool_test_support.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::Process;
using tovrel::test::RunResult;
using tovrel::testing::file_mode;
using tovrel::testing::read_text;
namespace fs = std::filesystem;

// The NUL-separated entries of /proc/<pid>/<file>.
std::vector<std::string> proc_entries(pid_t pid, const char* file) {
  // Entries in these files end in a NUL, so the text "a\0b\0" gives "a" and "b": after the second
  // one start is 4, the size of the text, and the loop ends without adding an empty last entry. An
  // empty argument between two others is kept as an empty string, so indexes in the result match
  // argument positions.
  const std::string text = read_text(fs::path("/proc") / std::to_string(pid) / file);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    const auto end = text.find('\0', start);
    // For a last entry without a NUL, end is npos and end - start is far too large a length;
    // substr cuts it to what is left of the text.
    out.push_back(text.substr(start, end - start));
    // Without this break npos + 1 would wrap round to 0 and the loop would start again from the
    // first entry.
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return out;
}

// The daemon that onboarding started for this vault (its command line names the vault).
std::optional<pid_t> find_daemon(const fs::path& vault) {
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    // Process directories have names made of digits alone. Other names, such as "self", are passed
    // over before stoi, which would throw on them.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    const auto args = proc_entries(pid, "cmdline");
    // The arguments looked for are the program, "daemon", "--vault", the path, "--bind" and the
    // address, six in all. Comparing the size first keeps the indexes in range. It also passes
    // over a zombie, whose cmdline is empty, so a daemon that has just been stopped is not found
    // again.
    if (args.size() == 6 && args[1] == "daemon" && args[3] == vault.string()) return pid;
  }
  return std::nullopt;
}

// Stops a started daemon by its pid and waits until it is gone (or a zombie: it has ended and
// only its parent has yet to see it); one that outlives SIGTERM fails the test and is killed.
void stop_daemon(pid_t pid) {
  ::kill(pid, SIGTERM);
  const bool ended = tovrel::test::eventually(
      [pid] {
        const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat");
        // In stat the program name stands in parentheses and the state letter follows it, so ") Z
        // " finds a zombie. An empty text is taken to mean that the process has gone.
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      },
      30s);
  // An EXPECT and not an ASSERT: an ASSERT would return here and skip the SIGKILL below.
  EXPECT_TRUE(ended) << "the daemon " << pid << " did not end on SIGTERM";
  if (!ended) ::kill(pid, SIGKILL);
}

// The width counts columns of the horizontal rule, and the two lines are not padded here, so the
// caller must pass texts of exactly that many columns. The rule is built by appending a string
// because U+2550 takes three bytes in UTF-8 and does not fit a single char.
std::string box(int width, const std::string& first, const std::string& second) {
  std::string rule;
  for (int i = 0; i < width; ++i) rule += "\u2550";
  return "\n  \u2554" + rule + "\u2557\n  \u2551" + first + "\u2551\n  \u2551" + second + "\u2551\n  \u255a" + rule +
         "\u255d\n\n";
}

// The first line fills the 53 columns by itself: 3 spaces, 28 for the name, 3 for the dash with
// its spaces and 19 for the rest. The dash is three bytes but one column, so the byte length of
// the string is not the width.
const std::string kOnboardingBanner = box(53, "   Tovrel by Brennhavik Systems \u2014 5-minute onboarding",
                                          "   Your AI deserves a memory.                        ");
// Prompts end in "> " with no line feed. Piped answers are not echoed, so in the expected outputs
// the text that follows an answer comes directly after the prompt, on the same line.
const std::string kMenu =
    "New vault, or link this machine to an existing one?\n  [1] New vault \u2014 start fresh (about 5 minutes)\n"
    "  [2] Link to an existing vault \u2014 your account mints a code on the site\n> ";
const std::string kPassphrasePrompt = "Encryption passphrase (leave empty for a machine-keyed vault):\n> ";
const std::string kMemoryPrompt = "What's one thing your AI should remember about you?\n> ";
const std::string kNextSteps =
    "\n  Next steps:\n    1. Connect your AI tools:      tovrel mcp install\n"
    "    2. Sync across devices:        tovrel link\n    3. Revisit the setup anytime:  tovrel init\n\n";

// Runs the onboarding against a HOME of its own and keeps track of the daemons it leaves behind. A
// test calls onboard() with one answer line per expected question, compares the whole output, and
// can then inspect the daemon through the pid in started. TearDown ends what is still listed
// there.
class OnboardingCommand : public tovrel::test::ToolTest {
 protected:
  // No --vault is passed by these tests, so this is the place the tool picks by itself from HOME;
  // find_daemon compares the daemon's argument with the same path.
  fs::path vault = home / ".tovrel" / "vault";
  fs::path log = home / ".tovrel" / "daemon.log";
  // Declared before bind, which is built from it: members are initialized in the order of their
  // declaration. The port stays the same for the whole test, so a second onboarding can use the
  // address again once the first daemon has been stopped.
  std::uint16_t port = tovrel::test::free_port();
  std::string bind = "127.0.0.1:" + std::to_string(port);
  // The pids TearDown has to stop. A test that stops a daemon itself must also clear the list, or
  // TearDown would signal a pid that has ended and may by then belong to another process.
  std::vector<pid_t> started;

  // The daemons are stopped before the base class tears down, so that they no longer use the
  // temporary home at that point.
  void TearDown() override {
    for (pid_t pid : started) stop_daemon(pid);
    ToolTest::TearDown();
  }

  // Runs the tool to its end with the answers on stdin. Without bind_text the fixture's own
  // address is used; another text, even one that is no valid address, is handed over unchanged.
  RunResult onboard(const std::string& answers, std::optional<std::string> bind_text = std::nullopt,
                    const tovrel::test::EnvChanges& extra = {}) {
    auto o = options({"onboarding", "--bind", bind_text.value_or(bind)}, extra);
    o.stdin_text = answers;
    // The limit has to be well above the 15 seconds that the tool itself names for a daemon that
    // does not answer.
    RunResult r = tovrel::test::run_program(TOVREL_EXE, o, 120s);
    // The daemon outlives the tool, so it can still be looked up after the tool has exited. It is
    // recorded whatever the exit status was, so a run that fails after starting one leaves nothing
    // behind. If none is found, started stays as it was.
    if (auto pid = find_daemon(vault)) started.push_back(*pid);
    return r;
  }

  // The end of the output once the daemon answers, shared by the new, the found and the linked
  // vault; they differ only in the memory count.
  std::string running_report(int memories) const {
    return "  \u2705 Daemon starting (logs: " + log.string() + ")\n\n  \u2705 Tovrel is running at http://" + bind +
           "\n     Open the vault: http://" + bind + "\n     Memories: " + std::to_string(memories) + "\n" + kNextSteps;
  }
};

// The three answers go to the menu, the passphrase prompt and the memory prompt. With piped input
// there is no question to confirm the passphrase, as the exact output below shows; the terminal
// test further down does meet one.
TEST_F(OnboardingCommand, ANewPassphraseVaultAFirstMemoryAndARunningDaemon) {
  const RunResult r = onboard("1\nsecret phrase 42\nI prefer tabs over spaces\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, kOnboardingBanner + kMenu + kPassphrasePrompt + "  \u2705 Vault created at " + vault.string() +
                       "\n\n" + kMemoryPrompt + "  \u2705 First memory stored.\n" + running_report(1));

  // The vault keyed from the passphrase, no env file; private directories and log.
  EXPECT_TRUE(fs::exists(vault / "tovrels.db"));
  EXPECT_TRUE(fs::exists(vault / "salt"));
  EXPECT_FALSE(fs::exists(home / ".tovrel" / "env"));
  EXPECT_FALSE(fs::exists(home / ".tovrel" / "config.json"));
  EXPECT_EQ(file_mode(home / ".tovrel"), 0700u);
  EXPECT_EQ(file_mode(log), 0600u);

  // The daemon: this program again, the passphrase in its environment and never in its
  // arguments; it serves the vault with the first memory.
  ASSERT_EQ(started.size(), 1u);
  // The pid is safe to index from here: the ASSERT before it ended the test if no daemon was
  // found.
  const pid_t pid = started.front();
  const auto args = proc_entries(pid, "cmdline");
  EXPECT_EQ(fs::path(args[0]).filename(), "tovreld");
  // The comparison covers the whole argument list after the program, so an added argument, such as
  // one holding the passphrase, would fail it.
  EXPECT_EQ(std::vector<std::string>(args.begin() + 1, args.end()),
            (std::vector<std::string>{"daemon", "--vault", vault.string(), "--bind", bind}));
  const auto environment = proc_entries(pid, "environ");
  // Entries are split at NUL and not at spaces, so a passphrase with spaces is still one entry and
  // can be compared as a whole.
  EXPECT_NE(std::find(environment.begin(), environment.end(), "TOVREL_PASSPHRASE=secret phrase 42"), environment.end());
  tovrel::test::HttpClient client("http://" + bind);
  const auto health = client.get("/health");
  ASSERT_EQ(health.status, 200);
  EXPECT_EQ(health.json()["memories_total"], 1);
  const auto search = client.post("/memories/search", {{"query", "tabs"}});
  ASSERT_EQ(search.status, 200) << search.body;
  const nlohmann::json found = search.json();
  ASSERT_EQ(found["results"].size(), 1u);
  // The onboarding's first memory goes to the semantic layer with a tag of its own, although the
  // user was asked for neither.
  EXPECT_EQ(found["results"][0]["layer"], "semantic");
  EXPECT_EQ(found["results"][0]["tags"], nlohmann::json::array({"onboarding"}));
}

TEST_F(OnboardingCommand, AnExistingVaultIsUsedAndTheFirstMemoryIsNotStoredTwice) {
  // An empty passphrase makes a machine-keyed vault; an empty answer the default first memory.
  const RunResult first = onboard("22\n\n\n");
  // The menu was answered with "22", which is not "2" and so leads to a new vault as "1" does. The
  // two empty lines after it answer the passphrase and the memory question.
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  EXPECT_EQ(first.out, kOnboardingBanner + kMenu + kPassphrasePrompt + "  \u2705 Vault created at " + vault.string() +
                           "\n\n" + kMemoryPrompt + "  \u2705 First memory stored.\n" + running_report(1));
  // The salt file belongs to a vault keyed from a passphrase, so its absence shows that the
  // machine key was used.
  EXPECT_FALSE(fs::exists(vault / "salt"));
  ASSERT_EQ(started.size(), 1u);
  const auto environment = proc_entries(started.front(), "environ");
  for (const auto& e : environment) EXPECT_FALSE(e.starts_with("TOVREL_PASSPHRASE=")) << e;
  // This holds a search reply. The id in it is needed for the second run, whose output names the
  // memory that the repeated answer matches.
  const auto health = tovrel::test::HttpClient("http://" + bind).post("/memories/search", {{"query", "memory vault"}});
  const std::string id = health.json()["results"][0]["id"];
  EXPECT_EQ(health.json()["results"][0]["content"], "I just set up Tovrel \u2014 my AI memory vault.");
  // The first daemon must be gone before the second run, which starts its own on the same address.
  // Clearing the list leaves TearDown with the new pid alone.
  stop_daemon(started.front());
  started.clear();

  // No menu and no passphrase question the second time; the same answer is a duplicate.
  const RunResult second = onboard("   \n");
  ASSERT_EQ(second.status, 0) << second.out << second.err;
  // The answer of three spaces counts as empty and gives the default text again. That text is
  // already stored, so the report still says one memory, and the id printed is that of the
  // original.
  EXPECT_EQ(second.out, kOnboardingBanner + "Vault found at " + vault.string() + " \u2014 using it.\n\n" +
                            kMemoryPrompt + "  \u2139\ufe0f  Already remembered (matches " + id +
                            ") \u2014 kept the original.\n" + running_report(1));
}

// A salted vault cannot be opened by the machine key, so the tool has to ask. The test goes
// through creation, a wrong answer and the right one on the same vault, stopping the daemon in
// between.
TEST_F(OnboardingCommand, APassphraseVaultFoundAgainAsksForItsPassphrase) {
  ASSERT_EQ(onboard("1\nshort12\nfirst thing to remember\n").status, 0);
  ASSERT_EQ(started.size(), 1u);
  stop_daemon(started.front());
  started.clear();

  const RunResult wrong = onboard("not the phrase\n");
  EXPECT_EQ(wrong.status, 1);
  // The output ends at the prompt: the wrong passphrase is found out before the memory question,
  // so nothing is stored and no daemon is started.
  EXPECT_EQ(wrong.out, kOnboardingBanner + "Vault found at " + vault.string() + " \u2014 using it.\n" +
                           "Passphrase for this vault:\n> ");
  EXPECT_EQ(wrong.err, "Error: Validation error: vault key mismatch: wrong passphrase or corrupt vault.\n");
  // The list was cleared above and onboard() adds a pid when it finds a daemon, so an empty list
  // means that this run started none.
  EXPECT_TRUE(started.empty());

  const RunResult right = onboard("short12\nsecond thing to remember\n");
  EXPECT_EQ(right.status, 0) << right.err;
  // After a passphrase that opens the vault an empty line is printed before the next question; the
  // failed run above does not get that far. The message still says "First memory" although the
  // vault now holds two.
  EXPECT_EQ(right.out, kOnboardingBanner + "Vault found at " + vault.string() + " \u2014 using it.\n" +
                           "Passphrase for this vault:\n> \n" + kMemoryPrompt + "  \u2705 First memory stored.\n" +
                           running_report(2));
  ASSERT_EQ(started.size(), 1u);
  const auto environment = proc_entries(started.front(), "environ");
  EXPECT_NE(std::find(environment.begin(), environment.end(), "TOVREL_PASSPHRASE=short12"), environment.end());
}

// What decides between a new and an existing vault is the database file, not the directory: the
// menu appears here even though the vault directory exists and holds a file.
TEST_F(OnboardingCommand, ADirectoryWithoutADatabaseIsANewVaultAndShortPassphrasesAreWarnedAbout) {
  fs::create_directories(vault);
  fs::permissions(home / ".tovrel", fs::perms::owner_all);
  fs::permissions(vault, fs::perms::owner_all);
  tovrel::testing::write_text(vault / "notes.txt", "left over\n");
  // Seven characters, one below the limit of eight. The short passphrase gets a warning and the
  // vault is created all the same.
  const RunResult seven = onboard("1\n1234567\n\n");
  EXPECT_EQ(seven.status, 0) << seven.err;
  EXPECT_TRUE(seven.out.starts_with(kOnboardingBanner + kMenu + kPassphrasePrompt)) << seven.out;
  EXPECT_EQ(read_text(vault / "notes.txt"), "left over\n");
  EXPECT_NE(seven.out.find(kPassphrasePrompt +
                           "  \u26a0\ufe0f  Short passphrase (< 8 chars) \u2014 a password manager is safer.\n  \u2705 "
                           "Vault created at "),
            std::string::npos)
      << seven.out;
}

TEST_F(OnboardingCommand, ADaemonThatNeverAnswersEndsInAWarning) {
  fs::create_directories(log.parent_path());
  // The old line makes it visible whether the daemon's output is appended to the log or replaces
  // it.
  tovrel::testing::write_text(log, "an earlier run\n");
  // Not a socket address: the daemon refuses it, and only its log says so.
  const RunResult r = onboard("1\n\nremember the milk\n", "127.0.0.1");
  // The exit status is 0 because the vault and the memory were already stored; the missing daemon
  // is reported with the command that starts it by hand.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("  \u2705 Daemon starting (logs: " + log.string() +
                              ")\n\n  \u26a0\ufe0f  Daemon didn't answer /health within 15s \u2014 check " +
                              log.string() + "\n     Start it manually: tovrel daemon --vault " + vault.string() +
                              " --bind 127.0.0.1\n     Memories: 1\n" + kNextSteps))
      << r.out;
  const std::string written = read_text(log);
  // The earlier text must still be at the start and the daemon's complaint somewhere after it.
  EXPECT_TRUE(written.starts_with("an earlier run\n")) << written;
  EXPECT_NE(written.find("invalid socket address syntax"), std::string::npos) << written;
}

const std::string kPairingText =
    "\n  On any device with Tovrel: open the site \u2192 Account & Sync \u2192 Pair a device,\n"
    "  pick your vault, and copy the code shown (e.g. TVL-XXXX-XXXX-XXXX).\n"
    "  If your vault has a team passphrase, enter that same passphrase at the\n"
    "  next prompt \u2014 it unlocks your team's memories on this machine.\nPairing code: ";
const std::string kPairPassphrasePrompt = "Vault passphrase (sync keys derive from it; leave blank to abort):\n> ";

// The answers have spaces around them and the code is in lower case, while the relay knows it in
// upper case; the link has to succeed all the same. The relay's address reaches the tool through
// the environment.
TEST_F(OnboardingCommand, LinksThroughAPairingCode) {
  tovrel::test::StandInRelay relay;
  tovrel::test::RelaySetupRoutes routes(relay);
  // The code stands for a device key and a vault id. Both must turn up later in the vault's
  // config.json, and the id in the output as well.
  routes.add_pairing_code("TVL-7K2M-9QXD-4HBR", {"device-api-key-1", "vault-team-1"});
  const RunResult r = onboard(" 2 \n  tvl-7k2m-9qxd-4hbr \nteam passphrase 9\n", std::nullopt,
                              {{"TOVREL_RELAY_URL", relay.url()}});
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const fs::path env = home / ".tovrel" / "env";
  // Linking skips the memory question, so the report counts 0 memories. Unlike a new vault, a
  // linked one also has its passphrase written to the env file.
  EXPECT_EQ(r.out, kOnboardingBanner + kMenu + kPairingText + kPairPassphrasePrompt +
                       "  \u2705 Passphrase stored in " + env.string() +
                       " \u2014 the daemon reads it on restart\n"
                       "\n  \u2705 Linked! This machine now syncs with the vault the code was minted for.\n"
                       "     (vault vault-team-1)\n\n"
                       "  \u2139\ufe0f  Skipping first-memory capture \u2014 the vault's memories sync down within a "
                       "minute.\n" +
                       running_report(0));
  // The output was compared in full above; these two lines name the secrets it must not contain,
  // so a changed text that leaks one still fails here.
  EXPECT_EQ(r.out.find("device-api-key-1"), std::string::npos);
  EXPECT_EQ(r.out.find("passphrase 9"), std::string::npos);

  // The code was redeemed once at the relay that was set, the preset holds the new key, and the
  // daemon serves the vault the pairing created with its passphrase.
  ASSERT_EQ(relay.requests_to("pair").size(), 1u);
  const nlohmann::json preset = nlohmann::json::parse(read_text(vault / "config.json"));
  EXPECT_EQ(preset["sync"]["api_key"], "device-api-key-1");
  EXPECT_EQ(preset["sync"]["server_url"], relay.url());
  EXPECT_EQ(preset["sync"]["vault_id"], "vault-team-1");
  ASSERT_EQ(started.size(), 1u);
  const auto environment = proc_entries(started.front(), "environ");
  EXPECT_NE(std::find(environment.begin(), environment.end(), "TOVREL_PASSPHRASE=team passphrase 9"),
            environment.end());
}

// Both ways of leaving the pairing must stop before the relay is asked and before a vault exists.
// They differ in the exit status: a missing code is an error, a missing passphrase a choice.
TEST_F(OnboardingCommand, APairingThatDoesNotCompleteStartsNoDaemon) {
  tovrel::test::StandInRelay relay;
  tovrel::test::RelaySetupRoutes routes(relay);
  struct Case {
    std::string answers;
    int status;
    std::string out_tail;  // after the pairing text
    std::string err;
  };
  const std::vector<Case> cases = {
      {"2\n\n", 1, "", "Error: No code entered \u2014 run `tovrel onboarding` again to link.\n"},
      // The pairing's own passphrase prompt left blank: an abandoned link, not a failure.
      {"2\nTVL-AAAA-BBBB-CCCC\n\n", 0,
       kPairPassphrasePrompt + "\n  \u26a0\ufe0f  pair aborted \u2014 sync requires a passphrase.\n\n", ""},
  };
  // The cases share one home. That works because neither creates a vault; if one did, the next run
  // would find it and print no menu.
  for (const Case& c : cases) {
    const RunResult r = onboard(c.answers, std::nullopt, {{"TOVREL_RELAY_URL", relay.url()}});
    EXPECT_EQ(r.status, c.status) << c.answers;
    EXPECT_EQ(r.out, kOnboardingBanner + kMenu + kPairingText + c.out_tail) << c.answers;
    EXPECT_EQ(r.err, c.err) << c.answers;
  }
  EXPECT_FALSE(fs::exists(vault / "tovrels.db"));
  // The code in the second case was never registered, yet no error about it appears: the
  // passphrase is asked for first, and a blank one ends the pairing before the code is sent.
  EXPECT_TRUE(relay.requests_to("pair").empty());
  EXPECT_TRUE(started.empty());
}

// Drives the program through a pseudo-terminal, where it hides what is typed and asks twice. The
// two answers differ in one digit, so the run has to end before a vault is made.
TEST_F(OnboardingCommand, OnATerminalThePassphraseIsNotEchoedAndMustBeConfirmed) {
  auto o = options({"onboarding", "--bind", bind});
  o.terminal = true;
  Process p(TOVREL_EXE, o);
  ASSERT_TRUE(p.wait_for_stdout(kMenu, 30s)) << p.out();
  p.type("1\n");
  // Typing waits for the prompt. Text sent earlier could arrive while the terminal still echoes,
  // and the checks below would then find it.
  ASSERT_TRUE(p.wait_for_stdout(kPassphrasePrompt, 30s)) << p.out();
  p.type("hunter2 is my passphrase\n");
  ASSERT_TRUE(p.wait_for_stdout("Confirm passphrase:\n> ", 30s)) << p.out();
  p.type("hunter3 is my passphrase\n");
  EXPECT_EQ(p.wait(30s), 1);
  EXPECT_EQ(p.err(), "Error: Passphrases do not match. Run `tovrel onboarding` again.\n");
  // The menu answer is echoed, which shows that the terminal's output is really captured. Without
  // it, the missing "hunter" below would prove nothing.
  EXPECT_NE(p.terminal_output().find("1"), std::string::npos) << p.terminal_output();
  // "hunter" is the part that both typed passphrases have in common, so one search covers the
  // first and the confirmation.
  EXPECT_EQ(p.terminal_output().find("hunter"), std::string::npos) << p.terminal_output();
  EXPECT_EQ(p.out().find("hunter"), std::string::npos) << p.out();
  // The echo must be back on even though the program ended with an error, or the user's shell
  // would go on hiding input.
  EXPECT_TRUE(p.terminal_echo_on());
  // The hidden answers' line feeds are printed by the program.
  EXPECT_TRUE(p.out().ends_with(kPassphrasePrompt + "\nConfirm passphrase:\n> \n")) << p.out();
  EXPECT_FALSE(fs::exists(vault / "tovrels.db"));
}

// Runs the join command, which writes files and starts no daemon, so this fixture needs no
// teardown of its own.
class JoinCommand : public tovrel::test::ToolTest {
 protected:
  fs::path vault = home / ".tovrel" / "vault";

  // The subcommand goes in front of the caller's arguments. args is taken by value, so the
  // insertion does not reach the caller's list.
  RunResult join(const std::string& answers, std::vector<std::string> args = {},
                 const tovrel::test::EnvChanges& extra = {}) const {
    args.insert(args.begin(), "join");
    auto o = options(args, extra);
    o.stdin_text = answers;
    return tovrel::test::run_program(TOVREL_EXE, o, 60s);
  }
  // A join into `team` whose relay key comes from `key_args` and TOVREL_SYNC_API_KEY, from a home
  // whose .tovrel exists already (private).
  RunResult join_team(const fs::path& team, const std::vector<std::string>& key_args,
                      const std::optional<std::string>& variable) const {
    // The permissions are set explicitly because the mode of a new directory depends on the umask.
    fs::create_directories(home / ".tovrel");
    fs::permissions(home / ".tovrel", fs::perms::owner_all);
    std::vector<std::string> args = {"--vault", team.string()};
    args.insert(args.end(), key_args.begin(), key_args.end());
    // The variable is passed even when it is nullopt, which stands for an unset one, so that a key
    // in the environment of the test run cannot slip in.
    return join("team phrase one\n", args, {{"TOVREL_SYNC_API_KEY", variable}});
  }
};

// The inner width is 51: 3 spaces, 28 for the name, 3 for the dash with its spaces and 17 for the
// rest.
const std::string kJoinBanner = box(51, "   Tovrel by Brennhavik Systems \u2014 Join a Team Vault",
                                    "   One passphrase. One vault.                      ");
const std::string kTeamPrompt = "Team passphrase (the SAME one your teammates use; leave blank to abort):\n> ";
const std::string kJoinNextSteps =
    "\n  Next steps:\n    1. tovrel daemon\n       (the passphrase auto-loads from ~/.tovrel/env \u2014 never type it on "
    "a command line)\n    2. Nothing else to run \u2014 the first sync starts automatically.\n\n  Teammates' memories "
    "appear within one sync interval.\n\n";

// Follows one join from its answer to the files: env file, global config, vault and preset. After
// that the same vault is offered to a second join and to a daemon.
TEST_F(JoinCommand, WritesTheEnvFileTheVaultAndItsSyncPreset) {
  fs::create_directories(home / ".tovrel");
  fs::permissions(home / ".tovrel", fs::perms::owner_all);
  tovrel::testing::write_text(home / ".tovrel" / "env", "OTHER_SETTING=1\nTOVREL_PASSPHRASE=old one\n");
  const RunResult r =
      join("  correct horse battery  \n", {"--name", "laptop"}, {{"TOVREL_SYNC_API_KEY", " relay-key "}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const fs::path env = home / ".tovrel" / "env";
  const fs::path global = home / ".tovrel" / "config.json";
  // Two lines here depend on the options: the one on vault_id appears because none was given, the
  // one on api_key because a key was.
  EXPECT_EQ(r.out, kJoinBanner + kTeamPrompt + "  \u2705 Passphrase stored in " + env.string() +
                       " \u2014 the daemon reads it on restart\n  \u2705 Global config saved to " + global.string() +
                       "\n\n  \u2705 Vault created at " + vault.string() + "\n  \u2705 Sync preset written to " +
                       (vault / "config.json").string() +
                       "\n     (vault_id unset \u2014 derived from the passphrase on first sync)\n"
                       "     (api_key stored \u2014 it is masked in all status output)\n" +
                       kJoinNextSteps);
  EXPECT_EQ(r.out.find("relay-key"), std::string::npos);
  EXPECT_EQ(r.out.find("horse"), std::string::npos);

  // The old passphrase is replaced on its own line and the other setting is kept. The spaces
  // around the typed answer are gone.
  EXPECT_EQ(read_text(env), "OTHER_SETTING=1\nTOVREL_PASSPHRASE=correct horse battery\n");
  EXPECT_EQ(file_mode(env), 0600u);
  // The keys are in alphabetical order and no line feed follows the last brace. There is no
  // vault_id at all when none was given, and the spaces around the key from the environment are
  // removed.
  EXPECT_EQ(read_text(vault / "config.json"),
            "{\n  \"sync\": {\n    \"api_key\": \"relay-key\",\n    \"enabled\": true,\n    \"interval_secs\": 60,\n"
            "    \"name\": \"laptop\",\n    \"server_url\": \"http://127.0.0.1:8788\"\n  }\n}");
  EXPECT_EQ(file_mode(vault / "config.json"), 0600u);
  const std::string global_text = read_text(global);
  // created_at changes with each run, so its form is matched instead of its text; the fraction of
  // a second may be missing.
  EXPECT_TRUE(std::regex_match(
      global_text, std::regex("\\{\n  \"created_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d(\\.\\d+)?\\+00:00\",\n"
                              "  \"default_url\": \"http://localhost:8787\",\n  \"has_passphrase\": true,\n"
                              "  \"vault_path\": \"" +
                              vault.string() + "\"\n\\}")))
      << global_text;
  EXPECT_EQ(file_mode(global), 0600u);
  EXPECT_TRUE(fs::exists(vault / "salt"));

  // The vault opens with the team passphrase, and a second join refuses it before any question.
  const RunResult again = join("correct horse battery\n");
  EXPECT_EQ(again.status, 1);
  // Only the banner is printed: the existing database is noticed before the passphrase prompt, so
  // the answer on stdin is not used.
  EXPECT_EQ(again.out, kJoinBanner);
  EXPECT_EQ(again.err, "Error: " + vault.string() +
                           " already contains a vault (tovrels.db exists).\n`tovrel join` is for fresh vaults. To "
                           "sync an existing vault, configure\nthe sync block in its config.json or use Settings \u2192 "
                           "Sync & Team in the UI.\n");
  tovrel::test::DaemonOptions with_passphrase;
  // The daemon gets the passphrase without the outer spaces. If the vault had been keyed from the
  // answer as typed, it would not open here.
  with_passphrase.env = {{"TOVREL_PASSPHRASE", "correct horse battery"}};
  with_passphrase.vault = vault;
  tovrel::test::TestDaemon daemon(with_passphrase);
  EXPECT_EQ(daemon.client()->get("/health").status, 200) << daemon.process().out();
}

// The relay key from --api-key (which every local user can read in the process list for the
// whole run, so it warns) or from TOVREL_SYNC_API_KEY; without a terminal to ask on, none is none.
TEST_F(JoinCommand, TheRelayKeyComesFromTheOptionOrTheEnvironment) {
  // stored is a JSON value so that a case can expect null as well as a string.
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> variable;
    nlohmann::json stored;
    bool warned;
  };
  const Case cases[] = {
      {"option", {"--api-key", "option-key"}, std::nullopt, "option-key", true},
      {"environment", {}, "environment-key", "environment-key", false},
      {"both: the option wins", {"--api-key", "option-key"}, "environment-key", "option-key", true},
      {"a pasted line break is not part of the key", {"--api-key", "option-key\n"}, std::nullopt, "option-key", true},
      {"a blank variable is none", {}, "  ", nullptr, false},
      {"neither", {}, std::nullopt, nullptr, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs a directory of its own, since join refuses one that already holds a vault.
    const fs::path team = root / ("team-" + std::to_string(++n));
    const RunResult r = join_team(team, c.args, c.variable);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // A missing key also reads as null through this operator[]; that null is really written is
    // checked by the exact text in OptionsShapeTheSyncSection.
    EXPECT_EQ(nlohmann::json::parse(read_text(team / "config.json"))["sync"]["api_key"], c.stored);
    // Both streams are searched together, so the check does not depend on which of them the log
    // goes to.
    const bool warned = (r.out + r.err).find("WARN tovreld::cli: --api-key is visible to every local user in the "
                                             "process list") != std::string::npos;
    EXPECT_EQ(warned, c.warned) << r.out << r.err;
  }
}

// A key that no request could carry is refused where it comes in, naming where it came from,
// before anything is written: it would otherwise be stored, and every request of the daemon's
// sync would fail.
TEST_F(JoinCommand, ARelayKeyAHeaderCannotCarryIsRefusedNamingItsSource) {
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::optional<std::string> variable;
    std::string source;
  };
  // The line breaks stand inside the keys here. Trimming cannot remove them, unlike the one at the
  // end of a pasted key in the test before.
  const Case cases[] = {
      {"option with a header of its own", {"--api-key", "k\r\nX-Injected: 1"}, std::nullopt, "--api-key"},
      {"variable with a line break inside", {}, "k\nX-Injected: 1", "TOVREL_SYNC_API_KEY"},
      {"variable beyond ASCII", {}, "cl\xc3\xa9", "TOVREL_SYNC_API_KEY"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path team = root / ("refused-" + std::to_string(++n));
    const RunResult r = join_team(team, c.args, c.variable);
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_NE(r.err.find("Error: " + c.source + " holds a character that an HTTP header cannot carry"),
              std::string::npos)
        << r.err;
    // The closing instructions must not appear either, as they would tell the user that the join
    // had worked.
    EXPECT_EQ(r.out.find("first sync starts"), std::string::npos) << r.out;
    EXPECT_EQ(r.err.find("Injected"), std::string::npos) << "the key is not quoted";
    // The directory is new for each case, so its absence shows that the key was checked before the
    // vault was made.
    EXPECT_FALSE(fs::exists(team)) << "nothing is written";
    EXPECT_FALSE(fs::exists(home / ".tovrel" / "env"));
  }
}

TEST_F(JoinCommand, OptionsShapeTheSyncSection) {
  const fs::path other = root / "team";
  fs::create_directories(other);
  // A directory with a config.json but no database still counts as fresh, so the join goes ahead.
  tovrel::testing::write_text(other / "config.json", R"({"context":{"default_budget":1}})");
  fs::create_directories(home / ".tovrel");
  fs::permissions(home / ".tovrel", fs::perms::owner_all);
  tovrel::testing::write_text(home / ".tovrel" / "config.json", "{\"vault_path\": \"/elsewhere\"}");
  const RunResult r = join("team phrase one\n", {"--vault", other.string(), "--vault-id", "v-123", "--server-url",
                                                 "https://relay.example.test"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The earlier config.json is replaced as a whole: its context section is not in the result. A
  // missing key is written as null, while a missing name is left out.
  EXPECT_EQ(read_text(other / "config.json"),
            "{\n  \"sync\": {\n    \"api_key\": null,\n    \"enabled\": true,\n    \"interval_secs\": 60,\n"
            "    \"server_url\": \"https://relay.example.test\",\n    \"vault_id\": \"v-123\"\n  }\n}");
  // The existing global configuration is neither changed nor mentioned.
  EXPECT_EQ(read_text(home / ".tovrel" / "config.json"), "{\"vault_path\": \"/elsewhere\"}");
  // The three lines whose cause is absent must be absent too: the global config existed, a vault
  // id was given, and there is no key to store.
  EXPECT_EQ(r.out.find("Global config"), std::string::npos);
  EXPECT_EQ(r.out.find("vault_id unset"), std::string::npos);
  EXPECT_EQ(r.out.find("api_key stored"), std::string::npos);
}

TEST_F(JoinCommand, AbandonedAndShortAnswers) {
  const RunResult blank = join("   \n");
  // Leaving the prompt blank is a decision and not an error, so the status is 0, and not even the
  // .tovrel directory is made.
  EXPECT_EQ(blank.status, 0);
  EXPECT_EQ(blank.out, kJoinBanner + kTeamPrompt + "\n  \u26a0\ufe0f  Join aborted \u2014 sync requires a passphrase.\n\n");
  EXPECT_FALSE(fs::exists(home / ".tovrel"));
  EXPECT_EQ(join("").status, 0);  // the end of input is a blank answer
  EXPECT_FALSE(fs::exists(home / ".tovrel"));

  // An env file that cannot be written is reported and the join goes on.
  fs::create_directories(home / ".tovrel" / "env");
  fs::permissions(home / ".tovrel", fs::perms::owner_all);
  // A directory stands where the env file should go, which makes the write fail even for a
  // privileged user. Seven characters also bring the warning for passphrases below eight.
  const RunResult short_one = join("1234567\n");
  EXPECT_EQ(short_one.status, 0) << short_one.err;
  const std::string env = (home / ".tovrel" / "env").string();
  // The search stops after the colon, because the rest is the reason given by the system.
  EXPECT_NE(short_one.out.find(kTeamPrompt + "  \u26a0  Could not write env file: cannot write " + env + ": "),
            std::string::npos)
      << short_one.out;
  EXPECT_NE(short_one.out.find("\n\n  \u26a0\ufe0f  Passphrase is short (< 8 characters). Consider a longer one \u2014\n"
                               "     the whole team's vault security rests on it.\n\n"),
            std::string::npos)
      << short_one.out;
  EXPECT_TRUE(fs::exists(vault / "tovrels.db"));
}

TEST_F(JoinCommand, OnATerminalThePassphraseIsNotEchoed) {
  // These options serve both runs below; the second Process starts from the same command and
  // terminal setting.
  auto o = options({"join"});
  o.terminal = true;
  Process p(TOVREL_EXE, o);
  ASSERT_TRUE(p.wait_for_stdout(kTeamPrompt, 30s)) << p.out();
  p.type("shared team secret\n");
  ASSERT_TRUE(p.wait_for_stdout("Confirm passphrase:\n> ", 30s)) << p.out();
  p.type("shared team secret\n");
  // Neither --api-key nor TOVREL_SYNC_API_KEY: the relay key is asked for, hidden too.
  ASSERT_TRUE(p.wait_for_stdout("Relay API key (input hidden; leave blank for a relay that needs none):\n> ", 30s))
      << p.out();
  p.type("typed relay key\n");
  ASSERT_EQ(p.wait(60s), 0) << p.out() << p.err();
  // "secret" occurs in the passphrase and in its confirmation, so one search covers both.
  EXPECT_EQ(p.terminal_output().find("secret"), std::string::npos) << p.terminal_output();
  EXPECT_EQ(p.terminal_output().find("relay key"), std::string::npos) << p.terminal_output();
  EXPECT_EQ(p.out().find("relay key"), std::string::npos) << p.out();
  EXPECT_NE(read_text(vault / "config.json").find("\"api_key\": \"typed relay key\""), std::string::npos);
  EXPECT_TRUE(p.terminal_echo_on());
  EXPECT_EQ(read_text(home / ".tovrel" / "env"), "TOVREL_PASSPHRASE=shared team secret\n");
  EXPECT_EQ(file_mode(home / ".tovrel" / "env"), 0600u);
  // This time the test did not make .tovrel beforehand, so the mode is the one the tool gave it.
  EXPECT_EQ(file_mode(home / ".tovrel"), 0700u);
  EXPECT_EQ(file_mode(vault / "config.json"), 0600u);

  // A different confirmation writes nothing.
  fs::remove_all(home / ".tovrel");
  // The directory was removed first because join refuses a vault that exists and would not reach
  // the prompt.
  Process q(TOVREL_EXE, o);
  ASSERT_TRUE(q.wait_for_stdout(kTeamPrompt, 30s)) << q.out();
  q.type("shared team secret\n");
  ASSERT_TRUE(q.wait_for_stdout("Confirm passphrase:\n> ", 30s)) << q.out();
  q.type("shared team secrets\n");
  // A confirmation that differs ends join with status 0 and a message on stdout, whereas
  // onboarding ends with 1 and an error on stderr.
  EXPECT_EQ(q.wait(30s), 0);
  EXPECT_TRUE(q.out().ends_with("\n\n  \u274c Passphrases do not match. Please run `tovrel join` again.\n\n")) << q.out();
  EXPECT_FALSE(fs::exists(home / ".tovrel"));
}

}  // namespace
