// `tovrel mcp status` and `tovrel mcp install` end to end: a temporary HOME with or without
// each assistant's folder, a stub `claude` alone on PATH that records its arguments, the real
// daemon for the health probe, files compared byte for byte.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon.hpp"
#include "support/process.hpp"
#include "support/stub_program.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::EnvChanges;
using tovrel::test::free_port;
using tovrel::test::Process;
using tovrel::test::ProcessOptions;
using tovrel::test::RunResult;
using tovrel::test::TestDaemon;
using tovrel::test::recorded_calls;
using tovrel::testing::file_mode;
using tovrel::testing::read_text;
using tovrel::testing::TempDir;
using tovrel::testing::write_text;
namespace fs = std::filesystem;

// Both paths are fixed by the build. kTool is what run() starts unless a test passes another
// program; kDaemon is linked or copied under awkward folder names in the hook command test, where
// the copy takes the same `mcp` arguments.
const std::string kDaemon = TOVRELD_EXE;
const std::string kTool = TOVREL_EXE;

// The bridge entry as every client file holds it, in the file form.
std::string entry_document(const std::string& url) {
  // The text is compared byte for byte, with client files and with the entry that install prints
  // for manual use. Indentation, the order of the members (args before command) and the lack of a
  // final newline therefore all count. The url goes in exactly as given, so a test that passes
  // "///" expects the slashes here too.
  return "{\n  \"mcpServers\": {\n    \"tovrel\": {\n      \"args\": [\n        \"--tovreld-url\",\n        \"" + url +
         "\"\n      ],\n      \"command\": \"tovreld-mcp\"\n    }\n  }\n}";
}

// Both arguments are pasted into the JSON unescaped. A program path that needs quotes must arrive
// already escaped, and extra_member must bring its own indent, comma and newline, such as `
// "alwaysThinkingEnabled": true,` plus a line break. It lands before "hooks", so it suits a member
// that sorts ahead of that name.
std::string settings_document(const std::string& program, const std::string& extra_member = "") {
  return "{\n" + extra_member +
         "  \"hooks\": {\n"
         "    \"PreCompact\": [\n"
         "      {\n"
         "        \"hooks\": [\n"
         "          {\n"
         "            \"command\": \"" + program + " checkpoint\",\n"
         "            \"timeout\": 15,\n"
         "            \"type\": \"command\"\n"
         "          }\n"
         "        ],\n"
         "        \"matcher\": \".*\"\n"
         "      }\n"
         "    ],\n"
         "    \"SessionStart\": [\n"
         "      {\n"
         "        \"hooks\": [\n"
         "          {\n"
         "            \"command\": \"" + program + " brief --session\",\n"
         "            \"timeout\": 10,\n"
         "            \"type\": \"command\"\n"
         "          }\n"
         "        ],\n"
         "        \"matcher\": \"startup|resume|clear|compact\"\n"
         "      }\n"
         "    ]\n"
         "  },\n"
         "  \"statusLine\": {\n"
         "    \"command\": \"" + program + " statusline\",\n"
         "    \"refreshInterval\": 10,\n"
         "    \"type\": \"command\"\n"
         "  }\n"
         "}";
}

// Gives each test its own folder tree and a PATH that holds nothing but the stubs. A test creates
// the assistant folders it wants under home, calls run() and compares the output and files. The
// daemon stays down unless start_daemon() is called.
class McpCommand : public ::testing::Test {
 protected:
  // Must stay the first member: the paths below are built from it in declaration order.
  // Destruction runs in reverse, so the daemon is gone before this folder object is.
  TempDir root;
  fs::path home = root / "home";
  fs::path xdg = root / "xdg";
  fs::path bin = root / "bin";
  // The stub `claude` writes its calls here. Tests also use the file's absence as proof that
  // `claude` was not run at all.
  fs::path record = root / "claude-calls";
  // Nothing listens here: the daemon is down unless a test starts it.
  std::string url = "http://127.0.0.1:" + std::to_string(free_port());
  // Null until start_daemon(). With it null, url names a free port and the expected text has to
  // say "unreachable".
  std::unique_ptr<TestDaemon> daemon;

  // Googletest builds a new fixture for every test, so files from one test cannot reach another.
  // Tests that need a missing program remove it from bin afterwards, as the last two tests do.
  void SetUp() override {
    fs::create_directories(home);
    fs::create_directories(xdg);
    fs::create_directories(bin);
    tovrel::test::write_recording_program(bin / "claude", record);
    // An empty file with execute permission is enough here: these tests look at whether the
    // program is found on PATH and at the command lines naming it, not at what it does.
    write_text(bin / "tovreld-mcp", "");
    fs::permissions(bin / "tovreld-mcp", fs::perms::owner_all);
  }

  // The base environment for a child process. HOME and XDG_CONFIG_HOME point into the temporary
  // tree and PATH is bin alone, so an assistant or `claude` installed on the developer's machine
  // does not change the result. The nullopt entries keep values from the developer's shell out of
  // the comparison.
  EnvChanges env(EnvChanges extra = {}) const {
    EnvChanges e = {
        {"HOME", home.string()},
        {"XDG_CONFIG_HOME", xdg.string()},
        {"PATH", bin.string()},
        {"STUB_FAIL_ON", std::nullopt},
        {"STUB_FAIL_MESSAGE", std::nullopt},
        {"NO_COLOR", "1"},
        {"TOVREL_LOG", std::nullopt},
        {"TOVRELD_URL", std::nullopt},
        {"TOVREL_ENV_FILE", std::nullopt},
        {"USERPROFILE", std::nullopt},
        {"TOVREL_MACHINE_FALLBACK_ID", "mcp-test-machine"},
    };
    // Assignment replaces an existing entry where insert would keep it, so a test's own value
    // wins. For example, {"STUB_FAIL_ON", "add"} takes the place of the nullopt above.
    for (auto& [k, v] : extra) e[k] = v;
    return e;
  }

  // Runs one command to its end and returns its status, stdout and stderr. No terminal is
  // requested, so install takes its non-interactive path; AnswersOnATerminal sets up its own
  // Process for the prompts.
  RunResult run(std::vector<std::string> args, EnvChanges extra = {}, const std::string& program = kTool) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = env(std::move(extra));
    o.cwd = root.path();
    return tovrel::test::run_program(program, o);
  }

  // Changes url as well as starting the daemon. Call it before building arguments or expected text
  // from url, or these will name the old port where nothing listens.
  void start_daemon() {
    daemon = std::make_unique<TestDaemon>();
    url = daemon->base_url();
  }

  // The argument vectors `claude` was run with.
  std::vector<std::vector<std::string>> claude_calls() const { return recorded_calls(record); }

  // Reads url when called, so it describes the daemon the fixture points to at that moment.
  // `binary` is the text after the Binary label, and `rows` is appended whole: the caller supplies
  // every line break and may add closing lines, as the last test does with its hint.
  std::string status_block(const std::string& binary, bool daemon_up, const std::string& rows) const {
    return "MCP server status:\n"
           "  Command:  tovreld-mcp --tovreld-url " + url + "\n"
           "  Binary:   " + binary + "\n"
           "  Daemon:   " + url + (daemon_up ? " ✅" : " unreachable ⚠️") + "\n"
           "  Tools:    6 (tovrel_search, tovrel_capture, tovrel_get, tovrel_context, tovrel_health, tovrel_decay)\n"
           "  Transport: stdio\n"
           "  Capture:   explicit-only — stored only when tovrel_capture is called (no auto-capture)\n"
           "\n" + rows;
  }
};

// Starts with a newline, which makes a blank line after the last result. It is expected when
// install runs to its end, and is missing from the test where a write fails, because the run stops
// before reaching it.
const std::string kClosing =
    "\nRestart the editor after installing — MCP servers load at startup.\n"
    "Capture is explicit: Tovrel stores a memory only when tovrel_capture is called. Connecting it does not "
    "auto-capture anything.\n"
    "Docs: docs/tovrel-product/MCP.md\n";

// The order matters: status is taken before install, install runs once, its files are checked, and
// then status and a second install run against the result. The later steps depend on the state
// left by the first install.
TEST_F(McpCommand, InstallConnectsEveryAssistantAndStatusShowsItBeforeAndAfter) {
  start_daemon();
  // Cursor's file is the user's own, linked from elsewhere, private, with another server.
  fs::create_directories(home / ".cursor");
  fs::create_directories(root / "dotfiles");
  // The input is one compact line, while the expected result is indented by two spaces. Members
  // and values have to survive the rewrite; the user's layout does not.
  write_text(root / "dotfiles/cursor.json", R"({"mcpServers": {"other": {"command": "o"}}, "theme": "dark"})");
  ::chmod((root / "dotfiles/cursor.json").c_str(), 0600);
  fs::create_symlink(root / "dotfiles/cursor.json", home / ".cursor/mcp.json");
  fs::create_directories(home / ".codeium/windsurf");  // installed, no file yet
  fs::create_directories(home / ".claude");
  // An unrelated member that install has to keep when it adds the hooks and status line to the
  // same object.
  write_text(home / ".claude/settings.json", R"({"alwaysThinkingEnabled": true})");

  const RunResult before = run({"mcp", "status", "--url", url});
  EXPECT_EQ(before.status, 0) << before.err;
  // Detection differs between the two commands. Windsurf has its folder but no config file, so
  // status says "not detected", yet install below treats the folder as enough and creates the
  // file. Cursor has a file without our entry, which gets its own wording.
  EXPECT_EQ(before.out, status_block("on PATH ✅", true,
                                     "  Claude Desktop   not detected\n"
                                     "  Cursor           present but no tovrel entry\n"
                                     "  Windsurf         not detected\n"
                                     "  Claude Code      on PATH ✅\n"
                                     "  Statusline       not set\n"
                                     "  Hooks            not set\n"));

  const RunResult install = run({"mcp", "install", "--url", url, "--yes"});
  ASSERT_EQ(install.status, 0) << install.out << install.err;
  const std::string cursor = (home / ".cursor/mcp.json").string();
  const std::string windsurf = (home / ".codeium/windsurf/mcp_config.json").string();
  const std::string settings = (home / ".claude/settings.json").string();
  // Shows the three outcomes for a client: no folder gives the entry to paste by hand, an existing
  // file is "updated", and a folder without a file is "created". Claude Code has two lines because
  // the server is added through `claude` and the settings are written directly.
  EXPECT_EQ(install.out, "ℹ️  Claude Desktop — not detected; to configure it manually:\n" + entry_document(url) +
                             "\n\n"
                             "✅ Cursor — updated " + cursor + "\n"
                             "✅ Windsurf — created " + windsurf + "\n"
                             "✅ Claude Code — tovrel MCP server added\n"
                             "✅ Claude Code — SessionStart hook, PreCompact hook, statusline added to " + settings +
                             "\n" + kClosing);

  // The other server and member stay; the link stays a link and the file keeps its mode.
  EXPECT_TRUE(fs::is_symlink(home / ".cursor/mcp.json"));
  // Read through the real path rather than the link, so this shows that the linked file itself was
  // changed. "other" stands before "tovrel" and "theme" after the servers.
  EXPECT_EQ(read_text(root / "dotfiles/cursor.json"),
            "{\n  \"mcpServers\": {\n    \"other\": {\n      \"command\": \"o\"\n    },\n    \"tovrel\": {\n"
            "      \"args\": [\n        \"--tovreld-url\",\n        \"" + url + "\"\n      ],\n"
            "      \"command\": \"tovreld-mcp\"\n    }\n  },\n  \"theme\": \"dark\"\n}");
  // A write that put a fresh file in place of the old one could widen the permissions of a private
  // file; the mode set before the install has to be there afterwards.
  EXPECT_EQ(file_mode(root / "dotfiles/cursor.json"), 0600u);
  EXPECT_EQ(read_text(home / ".codeium/windsurf/mcp_config.json"), entry_document(url));
  EXPECT_FALSE(fs::exists(xdg / "Claude"));
  // The commands run this program by its full path (tovrel is a link to tovreld).
  const std::string self = fs::canonical(kTool).string();
  EXPECT_EQ(read_text(home / ".claude/settings.json"), settings_document(self, "  \"alwaysThinkingEnabled\": true,\n"));
  // The whole list is compared, so this also shows that the earlier status run did not call
  // `claude`. Everything after "--" must be passed as separate arguments, since it is the command
  // that `claude` is to register.
  EXPECT_EQ(claude_calls(), (std::vector<std::vector<std::string>>{{"mcp", "add", "--scope", "user", "tovrel", "--",
                                                                    "tovreld-mcp", "--tovreld-url", url}}));

  // Our own status line and hooks are recognised although they run `tovreld`.
  const RunResult after = run({"mcp", "--url", url});
  // `mcp` with no word after it gives the same report as `mcp status`.
  EXPECT_EQ(after.status, 0);
  EXPECT_EQ(after.out, status_block("on PATH ✅", true,
                                    "  Claude Desktop   not detected\n"
                                    "  Cursor           configured ✅\n"
                                    "  Windsurf         configured ✅\n"
                                    "  Claude Code      on PATH ✅\n"
                                    "  Statusline       Tovrel set ✅\n"
                                    "  Hooks            Tovrel set ✅\n"));

  // Trailing slashes are dropped for the probe only.
  const RunResult slashes = run({"mcp", "status", "--url", url + "///"});
  // The report repeats the url as the user typed it, slashes included, while the check mark shows
  // that the daemon was still reached.
  EXPECT_NE(slashes.out.find("  Daemon:   " + url + "/// ✅\n"), std::string::npos) << slashes.out;

  // A second install rewrites the client files but adds nothing to Claude Code's settings.
  const std::string settings_text = read_text(home / ".claude/settings.json");
  const RunResult again = run({"mcp", "install", "--url", url, "--yes"});
  EXPECT_EQ(again.status, 0);
  // The search text ends with an empty line, so it covers the spacing before the closing text too.
  EXPECT_NE(again.out.find("ℹ️  Claude Code settings — " + settings +
                           " already has the Tovrel statusline and hooks; left untouched.\n\n"),
            std::string::npos)
      << again.out;
  // Equal bytes mean that running install again neither duplicates the hooks nor reformats the
  // file.
  EXPECT_EQ(read_text(home / ".claude/settings.json"), settings_text);
}

// run() gives the child no terminal, so there is nobody to ask. Without --yes the command must
// print its plan and leave everything alone; the last part repeats it with --yes on the same
// folders.
TEST_F(McpCommand, WithoutATerminalOnlyTheYesFlagWrites) {
  fs::create_directories(home / ".cursor");
  fs::create_directories(home / ".claude");
  const std::string cursor = (home / ".cursor/mcp.json").string();
  const std::string settings = (home / ".claude/settings.json").string();
  // One text serves all three cases, because the refusal and the dry run must describe the same
  // actions. It opens with the warning line since no daemon is started, and lists Windsurf as
  // manual since its folder is not created.
  const std::string plan =
      "  warn   tovreld is not reachable at " + url + " — MCP tools will fail until it is.\n"
      "         Start it with: tovrel daemon\n"
      "  manual Claude Desktop — not detected; to configure manually:\n" + entry_document(url) + "\n\n"
      "  write  Cursor — create " + cursor + "\n"
      "  manual Windsurf — not detected; to configure manually:\n" + entry_document(url) + "\n\n"
      "  run    Claude Code — claude mcp add --scope user tovrel -- tovreld-mcp --tovreld-url " + url + "\n"
      "  write  Claude Code settings (SessionStart hook, PreCompact hook, statusline) — " + settings + "\n";
  // A refusal for lack of --yes exits with 1, so a script can notice that nothing was installed,
  // while a requested dry run exits with 0.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
  };
  // The last case gives both flags: --dry-run wins over --yes.
  const Case cases[] = {
      {{"mcp", "install", "--url", url}, 1,
       "tovrel mcp install would:\n" + plan +
           "\nstdin is not interactive and --yes was not given — nothing was written.\n"
           "Re-run with: tovrel mcp install --yes\n"},
      {{"mcp", "install", "--url", url, "--dry-run"}, 0,
       "tovrel mcp install — plan (nothing was written):\n" + plan +
           "\nNothing was written. Re-run without --dry-run to install.\n"},
      {{"mcp", "install", "--url", url, "--dry-run", "--yes"}, 0,
       "tovrel mcp install — plan (nothing was written):\n" + plan +
           "\nNothing was written. Re-run without --dry-run to install.\n"},
  };
  // The cases share one home, so each depends on the ones before having written nothing. A stray
  // Cursor file, for instance, would be caught by the checks at the end of its own round.
  for (const auto& c : cases) {
    const RunResult r = run(c.args);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(cursor));
    EXPECT_FALSE(fs::exists(settings));
    EXPECT_FALSE(fs::exists(record));
  }

  // The counterpart to the loop: in the same folders, --yes alone makes the two files and the
  // `claude` call appear. That ties their absence above to the missing flag and not to the setup.
  const RunResult yes = run({"mcp", "install", "--url", url, "--yes"});
  EXPECT_EQ(yes.status, 0) << yes.err;
  EXPECT_EQ(read_text(cursor), entry_document(url));
  EXPECT_TRUE(fs::exists(settings));
  EXPECT_EQ(claude_calls().size(), 1u);
}

// Covers the questions asked when stdin is a terminal, with answers in several spellings.
// Windsurf's folder exists here so that there are four questions.
TEST_F(McpCommand, AnswersOnATerminal) {
  fs::create_directories(home / ".cursor");
  fs::create_directories(home / ".codeium/windsurf");
  fs::create_directories(home / ".claude");
  ProcessOptions o;
  o.args = {"mcp", "install", "--url", url};
  o.env = env();
  o.cwd = root.path();
  o.terminal = true;
  // Started directly instead of through run(), because the test must type into the process while
  // it is running.
  Process p(kTool, o);
  // Lines typed ahead wait in the terminal: each question takes exactly one.
  p.type("Yes \nok\nn\n\n");
  // The four lines answer four questions in order. "Yes " accepts Cursor, so capitals and a
  // trailing space do not matter; "ok" is not a yes and skips Windsurf; "n" skips Claude Code; the
  // empty line takes the default, yes, and the settings are written. The wait is bounded so that a
  // question left without an answer fails the test instead of hanging it.
  ASSERT_EQ(p.wait(30s), 0) << p.out() << p.err();
  const std::string cursor = (home / ".cursor/mcp.json").string();
  const std::string windsurf = (home / ".codeium/windsurf/mcp_config.json").string();
  const std::string settings = (home / ".claude/settings.json").string();
  // A question ends without a line break, so its result follows on the same line.
  EXPECT_EQ(p.out(), "⚠️  tovreld is not reachable at " + url + " — MCP tools will fail until it is.\n"
                     "   Start it with: tovrel daemon\n"
                     "\n"
                     "ℹ️  Claude Desktop — not detected; to configure it manually:\n" + entry_document(url) + "\n\n"
                     "[Cursor] Write this config to " + cursor + "? [Y/n]: ✅ Cursor — created " + cursor + "\n"
                     "[Windsurf] Write this config to " + windsurf + "? [Y/n]:   skipped Windsurf\n"
                     "[Claude Code] Add the tovrel MCP server to Claude Code? [Y/n]:   skipped Claude Code\n"
                     "[Claude Code] Add SessionStart hook, PreCompact hook, statusline to " + settings +
                     "? [Y/n]: ✅ Claude Code — SessionStart hook, PreCompact hook, statusline added to " + settings +
                     "\n" + kClosing);
  EXPECT_TRUE(fs::exists(cursor));
  EXPECT_FALSE(fs::exists(windsurf));
  EXPECT_FALSE(fs::exists(record));
  // The user's shell goes on using this terminal after the command, so echo has to be on when it
  // exits.
  EXPECT_TRUE(p.terminal_echo_on());
}

// The hook command is a string that a shell will split and expand, so the program's path must
// reach it as a single word. A space can be handled by quoting; a "$" is refused.
TEST_F(McpCommand, HookCommandsNameTheProgramAsOneShellWord) {
  // This program under a path with a space, and under one holding "$".
  const fs::path spaced = root / "my tools" / "tovreld";
  // Double quotes would not help here: a shell still expands $HOME inside them and would look for
  // a different path.
  const fs::path dollar = root / "a$HOME" / "tovreld";
  // A hard link is cheap but cannot cross file systems, and the temporary folder may be on another
  // one than the build. The error code overload keeps that from throwing, and a copy is made
  // instead.
  for (const auto& copy : {spaced, dollar}) {
    fs::create_directories(copy.parent_path());
    std::error_code ec;
    fs::create_hard_link(kDaemon, copy, ec);
    if (ec) fs::copy_file(kDaemon, copy);
  }
  fs::create_directories(home / ".claude");

  // The refused path is tried first, while no settings file exists, so the check below can ask for
  // the file's complete absence. The exit status stays 0 because this is reported as a warning.
  const RunResult refused = run({"mcp", "install", "--url", url, "--yes"}, {}, dollar.string());
  EXPECT_EQ(refused.status, 0) << refused.err;
  EXPECT_NE(refused.out.find("⚠️  Claude Code settings — the path of this program (" + dollar.string() +
                             ") holds a character that a shell would interpret (\", $, ` or \\); install tovrel "
                             "under a path without them; left the existing config untouched\n"),
            std::string::npos)
      << refused.out;
  EXPECT_FALSE(fs::exists(home / ".claude/settings.json"));
  // Has to stand before the second install, which calls `claude` again.
  EXPECT_EQ(claude_calls().size(), 1u);  // the rest of the install went on

  const RunResult installed = run({"mcp", "install", "--url", url, "--yes"}, {}, spaced.string());
  EXPECT_EQ(installed.status, 0) << installed.err;
  // The C++ literal gives a backslash and a quote in the file, which JSON reads as a plain quote.
  // The decoded command is the quoted path followed by ` checkpoint`, so the shell sees "my tools"
  // as part of one word.
  EXPECT_EQ(read_text(home / ".claude/settings.json"), settings_document("\\\"" + spaced.string() + "\\\""));
  // Asked of the same copy, because status must recognise its own commands in their quoted form as
  // well.
  const RunResult status = run({"mcp", "status", "--url", url}, {}, spaced.string());
  EXPECT_NE(status.out.find("  Statusline       Tovrel set ✅\n  Hooks            Tovrel set ✅\n"), std::string::npos)
      << status.out;
}

TEST_F(McpCommand, FailuresOfClaudeAndOfAWrite) {
  // `claude` fails: its manual command is shown and the install goes on; then the settings
  // file cannot be written (no ~/.claude): the run stops with the system's error.
  fs::create_directories(home / ".cursor");
  // Brings up the warning about the missing bridge. Install continues after it, as the Cursor line
  // in the expected output shows.
  fs::remove(bin / "tovreld-mcp");
  // The slashes must stay in everything written or printed, including the manual `claude` command;
  // the expected texts below therefore use url + "///" throughout.
  const RunResult r = run({"mcp", "install", "--url", url + "///", "--yes"},
                         {{"STUB_FAIL_ON", "add"}, {"STUB_FAIL_MESSAGE", "claude: not logged in"}});
  EXPECT_EQ(r.status, 1);
  const std::string cursor = (home / ".cursor/mcp.json").string();
  // The output breaks off after the manual command: neither a result line for the settings nor the
  // closing text appears, because the failed write ends the run there.
  EXPECT_EQ(r.out, "⚠️  `tovreld-mcp` is not on your PATH.\n"
                   "   Install it first:\n"
                   "     scripts/build && cmake --install build --prefix ~/.local   # from the tovrel repo\n"
                   "\n"
                   "⚠️  tovreld is not reachable at " + url + "/// — MCP tools will fail until it is.\n"
                   "   Start it with: tovrel daemon\n"
                   "\n"
                   "ℹ️  Claude Desktop — not detected; to configure it manually:\n" + entry_document(url + "///") +
                   "\n\n"
                   "✅ Cursor — created " + cursor + "\n"
                   "ℹ️  Windsurf — not detected; to configure it manually:\n" + entry_document(url + "///") + "\n\n"
                   "⚠️  Claude Code — `claude` did not complete successfully; run it manually:\n"
                   "     claude mcp add --scope user tovrel -- tovreld-mcp --tovreld-url " + url + "///\n"
                   "     Or add this entry to your editor's MCP config:\n" + entry_document(url + "///") + "\n");
  // `claude` shares the console: its own complaint comes first.
  EXPECT_EQ(r.err, "claude: not logged in\nError: " + (home / ".claude/settings.json").string() +
                       ": No such file or directory\n");
  // What was written before the error stays; a failed install does not undo its earlier steps.
  EXPECT_EQ(read_text(cursor), entry_document(url + "///"));
}

// Two small cases: a command word that is not known, and a status run that finds no assistant at
// all.
TEST_F(McpCommand, CommandWordsAndNoEditors) {
  // Command words are case-sensitive, so "Install" is refused. The message goes to stderr and
  // stdout stays empty.
  const RunResult wrong = run({"mcp", "Install"});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_EQ(wrong.out, "");
  EXPECT_EQ(wrong.err, "Error: Unknown MCP command: Install. Usage: tovrel mcp [install|status] [--url URL]\n");

  // TOVRELD_URL stands in for --url; nothing installed gives the hint line.
  fs::remove(bin / "claude");
  // The value passed here replaces the nullopt that env() sets for TOVRELD_URL, which makes it the
  // one source of the address.
  const RunResult none = run({"mcp"}, {{"TOVRELD_URL", url}});
  EXPECT_EQ(none.status, 0);
  // The hint is passed as part of the rows, with a leading newline that sets it apart from the
  // table.
  EXPECT_EQ(none.out, status_block("on PATH ✅", false,
                                   "  Claude Desktop   not detected\n"
                                   "  Cursor           not detected\n"
                                   "  Windsurf         not detected\n"
                                   "  Claude Code      not detected\n"
                                   "  Statusline       not set\n"
                                   "  Hooks            not set\n"
                                   "\nNo supported editors detected. Run: tovrel mcp install\n"));
}

}  // namespace
