// Claude Code's settings: the commands this program writes, how an existing hook is
// recognised, what install adds to the file, and the status rows.
#include <gtest/gtest.h>

#include <variant>

#include "setup/claude_settings.hpp"
#include "setup/json_file.hpp"
#include "support/temp_env.hpp"

namespace tovrel {
namespace {

using testing::TempDir;
using testing::write_text;

// Checks how the commands that go into Claude Code's settings are built, split and recognised, and
// how a settings file is then planned and reported. The first tests feed plain strings or JSON
// values to one function each; the fixture tests put a settings.json in a temporary directory and
// pass its path on. A plan is a variant that says write this text, already current, or skip with a
// reason. The planned text comes back as a value, which the test itself stores before planning
// again. The status reads the same file and the same own commands, so both must recognise alike.
TEST(SelfCommand, ThePathIsOneShellWordOrRefused) {
  struct Case {
    std::optional<std::filesystem::path> program;
    std::string expected;  // the command, or the start of the refusal
    bool ok;
  };
  // Inside double quotes a shell still acts on $, a backtick, " and a backslash, so a path with
  // one of them is refused, while a space, an apostrophe, ; or & only needs the quotes. A % needs
  // neither. The byte FF is not UTF-8 and appears in the message as U+FFFD. With no program path
  // the command starts with the bare word tovrel.
  const Case cases[] = {
      {"/usr/local/bin/tovreld", "/usr/local/bin/tovreld statusline", true},
      {"/opt/my tools/tovreld", "\"/opt/my tools/tovreld\" statusline", true},
      {"/opt/100%/tovreld", "/opt/100%/tovreld statusline", true},
      {"/home/o'brien/tovreld", "\"/home/o'brien/tovreld\" statusline", true},
      {"/opt/a;b&c/tovreld", "\"/opt/a;b&c/tovreld\" statusline", true},
      {"/opt/$HOME/tovreld", "the path of this program (/opt/$HOME/tovreld) holds a character", false},
      {"/opt/`x`/tovreld", "the path of this program (/opt/`x`/tovreld) holds a character", false},
      {"/opt/a\"b/tovreld", "the path of this program (/opt/a\"b/tovreld) holds a character", false},
      {"/opt/a\\b/tovreld", "the path of this program (/opt/a\\b/tovreld) holds a character", false},
      {"/opt/\xff/tovreld", "the path of this program (/opt/\xEF\xBF\xBD/tovreld) is not valid UTF-8", false},
      {std::nullopt, "tovrel statusline", true},
  };
  for (const auto& c : cases) {
    auto command = self_command(c.program, "statusline");
    // The branches below read either the value or the error, and each may only be read when the
    // result is in that state, so a mismatch has to end the test here.
    ASSERT_EQ(command.has_value(), c.ok) << c.expected;
    if (c.ok) {
      EXPECT_EQ(*command, c.expected);
    } else {
      // Only the start is compared; which character was refused may follow in the rest of the
      // message.
      EXPECT_TRUE(command.error().starts_with(c.expected)) << command.error();
    }
  }
}

TEST(SplitCommandHead, QuotedAndPlainHeads) {
  using Split = std::pair<std::string, std::string>;
  // The quotes go but the backslashes stay as they are, and blanks before the program, between the
  // parts and after the arguments are dropped.
  EXPECT_EQ(split_command_head("  \"C:\\Program Files\\tovreld.exe\"  brief --session "),
            Split("C:\\Program Files\\tovreld.exe", "brief --session"));
  // Without a closing quote there is no safe place to cut, so the whole text, opening quote
  // included, becomes the head and the space in it does not split.
  EXPECT_EQ(split_command_head("\"/no/closing brief"), Split("\"/no/closing brief", ""));
  // U+00A0, the no-break space, separates just as an ordinary space does.
  EXPECT_EQ(split_command_head("/bin/tovreld\u00a0checkpoint"), Split("/bin/tovreld", "checkpoint"));
  EXPECT_EQ(split_command_head("tovreld"), Split("tovreld", ""));
  EXPECT_EQ(split_command_head(" \t "), Split("", ""));
}

// The directory of the program does not matter: /home/u/bin/tovreld and ./tovreld both come down
// to tovreld. The file name and the argument text must then be the same as in the own command.
TEST(HooksContainCommand, SameProgramNameAndSameArguments) {
  const std::string own = "/home/u/bin/tovreld brief --session";
  // Builds one group in the shape the settings file uses: a matcher beside a list of hooks, here
  // with a single entry.
  auto group = [](std::string command) {
    return nlohmann::json{{"matcher", "x"}, {"hooks", nlohmann::json::array({{{"command", command}}})}};
  };
  struct Case {
    nlohmann::json value;
    bool expected;
  };
  // The value is one group or one entry, so the array in the last row does not match although its
  // element would. A command that is not a string is no match rather than an error.
  const Case cases[] = {
      {group("\"C:\\Program Files\\Tools\\tovreld.exe\" brief --session"), false},  // other file name
      {group("\"/opt/Program Files/tovreld\" brief --session"), true},
      {group("D:\\bin\\tovreld brief --session"), true},  // "\" separates too
      {group("/home/u/bin/tovreld brief"), false},         // other arguments
      {group("/home/u/bin/tovrel brief --session"), false},
      {group("./tovreld brief --session"), true},
      {{{"command", own}}, true},  // an entry on its own
      {{{"hooks", nlohmann::json::array()}, {"command", own}}, false},  // "hooks" wins over "command"
      {{{"command", 5}}, false},
      {nlohmann::json::array({{{"command", own}}}), false},
  };
  for (const auto& c : cases) EXPECT_EQ(hooks_contain_command(c.value, own), c.expected) << c.value.dump();
}

// googletest builds a new fixture for each test, so no settings file carries over from one to the
// next. The member path is made from dir, so dir has to be declared before it.
class ClaudeSettingsFile : public ::testing::Test {
 protected:
  TempDir dir;
  std::filesystem::path path = dir / "settings.json";
  // The order is status line, session start, checkpoint. All three are plain text, so swapping two
  // would still compile and put a command under the wrong hook.
  OwnCommands own{"/home/u/bin/tovreld statusline", "/home/u/bin/tovreld brief --session",
                  "/home/u/bin/tovreld checkpoint"};

  // Reads the file again on each call, so a test can change it and plan once more.
  InstallAction plan() { return plan_claude_settings(path, own); }
};

TEST_F(ClaudeSettingsFile, NoFileAddsEverything) {
  auto step = plan();
  // get_if gives null when the variant holds another alternative, which is why the pointer is
  // asserted before it is used.
  auto* write = std::get_if<install::WriteClaudeSettings>(&step);
  ASSERT_NE(write, nullptr);
  // This order is not the order in the file, where sorted keys put PreCompact before SessionStart.
  EXPECT_EQ(write->added, (std::vector<std::string>{"SessionStart hook", "PreCompact hook", "statusline"}));
  // A missing file is told apart from an empty one: there is no original text at all.
  EXPECT_FALSE(write->original.has_value());
  // The whole text is pinned, so a change to a timeout, a matcher, the indentation or the missing
  // final line feed shows up here.
  EXPECT_EQ(write->content,
            "{\n"
            "  \"hooks\": {\n"
            "    \"PreCompact\": [\n"
            "      {\n"
            "        \"hooks\": [\n"
            "          {\n"
            "            \"command\": \"/home/u/bin/tovreld checkpoint\",\n"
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
            "            \"command\": \"/home/u/bin/tovreld brief --session\",\n"
            "            \"timeout\": 10,\n"
            "            \"type\": \"command\"\n"
            "          }\n"
            "        ],\n"
            "        \"matcher\": \"startup|resume|clear|compact\"\n"
            "      }\n"
            "    ]\n"
            "  },\n"
            "  \"statusLine\": {\n"
            "    \"command\": \"/home/u/bin/tovreld statusline\",\n"
            "    \"refreshInterval\": 10,\n"
            "    \"type\": \"command\"\n"
            "  }\n"
            "}");

  // Written, the file is complete: a second plan leaves it alone, and the status recognises
  // what this program wrote although its commands run "tovreld", not "tovrel".
  write_text(path, write->content);
  EXPECT_EQ(plan(), InstallAction(install::ClaudeSettingsCurrent{path}));
  EXPECT_EQ(claude_settings_status(path, own), (ClaudeSettingsStatus{"Tovrel set ✅", "Tovrel set ✅"}));
}

// Each entry takes a different way: the foreign status line is kept, the quoted /opt/x y/tovreld
// counts as ours because name and arguments agree, and the PreCompact hook does not because of its
// extra --now. So only one hook is added.
TEST_F(ClaudeSettingsFile, ExistingEntriesAreKeptAndRecognised) {
  write_text(path,
             R"({"statusLine": {"type": "command", "command": "other-bar"},
                 "hooks": {"SessionStart": [{"matcher": "startup",
                                              "hooks": [{"type": "command", "command": "\"/opt/x y/tovreld\" brief --session"}]}],
                           "PreCompact": [{"matcher": ".*", "hooks": [{"type": "command", "command": "/home/u/bin/tovreld checkpoint --now"}]}]},
                 "model": "m"})");
  auto step = plan();
  auto* write = std::get_if<install::WriteClaudeSettings>(&step);
  ASSERT_NE(write, nullptr);
  EXPECT_EQ(write->added, (std::vector<std::string>{"PreCompact hook"}));
  // Parsed again so that the checks below look at values and not at layout.
  auto written = read_json_document(write->content);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ((*written)["statusLine"]["command"], "other-bar");
  EXPECT_EQ((*written)["model"], "m");
  EXPECT_EQ((*written)["hooks"]["SessionStart"].size(), 1u);
  // The size is asserted first because operator[] on a non-const JSON array grows it with nulls
  // instead of failing, which would blur the cause of a mismatch at index 1.
  ASSERT_EQ((*written)["hooks"]["PreCompact"].size(), 2u);
  EXPECT_EQ((*written)["hooks"]["PreCompact"][1]["hooks"][0]["command"], own.checkpoint);
}

TEST_F(ClaudeSettingsFile, FilesThatCannotBeMergedAreLeftAlone) {
  struct Case {
    std::string text;
    install::SkipTarget expected;
  };
  // The skipped target depends on where the shape is wrong: the document itself is reported under
  // the status line, anything below "hooks" under the hooks. A "hooks" that is null is refused,
  // whereas an absent one is simply filled in.
  const Case cases[] = {
      {"[1]", {"Claude Code statusline", "settings.json must be a JSON object"}},
      {"{\"hooks\": null}", {"Claude Code hooks", "settings.json \"hooks\" must be an object"}},
      {"{\"hooks\": {\"SessionStart\": {}}}",
       {"Claude Code hooks", "settings.json \"hooks\".\"SessionStart\" must be an array"}},
      {"{\"hooks\": {\"PreCompact\": 3}}",
       {"Claude Code hooks", "settings.json \"hooks\".\"PreCompact\" must be an array"}},
  };
  for (const auto& c : cases) {
    write_text(path, c.text);
    EXPECT_EQ(plan(), InstallAction(c.expected)) << c.text;
  }
  // The text after the prefix comes from the JSON parser, so only the prefix is fixed here.
  write_text(path, "{\"a\": ");
  auto step = plan();
  auto* skipped = std::get_if<install::SkipTarget>(&step);
  ASSERT_NE(skipped, nullptr);
  EXPECT_EQ(skipped->name, "Claude Code statusline");
  EXPECT_TRUE(skipped->reason.starts_with("settings.json is not valid JSON: ")) << skipped->reason;

  // A program path a shell would expand is refused before the file is even read.
  const auto refused = own_commands(std::filesystem::path("/opt/$x/tovreld"));
  ASSERT_FALSE(refused.has_value());
  // The file still holds the broken JSON from above. Getting the path's refusal and not the JSON
  // reason proves which check comes first.
  EXPECT_EQ(plan_claude_settings(path, refused),
            InstallAction(install::SkipTarget{"Claude Code settings", refused.error()}));
}

TEST_F(ClaudeSettingsFile, StatusRows) {
  struct Case {
    std::string text;
    ClaudeSettingsStatus expected;
  };
  // No matcher, type or timeout is given, so these hooks can only be recognised by their command.
  const std::string session = R"("SessionStart": [{"hooks": [{"command": "tovrel brief --session"}]}])";
  const std::string compact = R"("PreCompact": [{"hooks": [{"command": "/home/u/bin/tovreld checkpoint"}]}])";
  // The first word is for the status line, the second for the hooks. One of the two hooks gives
  // partial, both give set. A statusLine that is present but has no matching command, even {} or a
  // bare string, is custom rather than not set, while a file that does not parse counts as nothing
  // set.
  const Case cases[] = {
      {"not json", {"not set", "not set"}},
      {"{}", {"not set", "not set"}},
      {R"({"statusLine": {"command": "tovrel statusline"}})", {"Tovrel set ✅", "not set"}},
      {R"({"statusLine": {"command": "/elsewhere/tovreld statusline"}})", {"Tovrel set ✅", "not set"}},
      {R"({"statusLine": {"command": "/elsewhere/tovreld statusline --x"}})", {"set (custom)", "not set"}},
      {R"({"statusLine": {}})", {"set (custom)", "not set"}},
      {R"({"statusLine": "tovrel statusline"})", {"set (custom)", "not set"}},
      {"{\"hooks\": {" + session + "}}", {"not set", "partial"}},
      {"{\"hooks\": {" + compact + "}}", {"not set", "partial"}},
      {"{\"hooks\": {" + session + ", " + compact + "}}", {"not set", "Tovrel set ✅"}},
  };
  for (const auto& c : cases) {
    write_text(path, c.text);
    EXPECT_EQ(claude_settings_status(path, own), c.expected) << c.text;
  }
  // Without our own commands only the named words count.
  write_text(path, R"({"statusLine": {"command": "/elsewhere/tovreld statusline"}})");
  // The same text was "Tovrel set ✅" in the table, where the own command supplied the name
  // tovreld.
  EXPECT_EQ(claude_settings_status(path, std::nullopt).statusline, "set (custom)");
}

}  // namespace
}  // namespace tovrel
