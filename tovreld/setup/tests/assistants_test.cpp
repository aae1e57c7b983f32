// The bridge entry merged into an assistant's MCP file, the plan step of one client and its
// status row.
#include <gtest/gtest.h>

#include <variant>

#include "setup/assistants.hpp"
#include "support/temp_env.hpp"

namespace tovrel {
namespace {

using testing::TempDir;
using testing::write_text;

constexpr std::string_view kUrl = "http://127.0.0.1:8787";

// Compares whole documents, so member order, indentation and the missing final line feed are all
// part of what the merge must produce.
TEST(WriteMcpServerEntry, MergesIntoTheUsersFileOrExplainsWhyNot) {
  struct Case {
    const char* name;
    std::string existing;
    std::string expected;  // the new file, or the error text
    // Chooses whether expected is held against the merged document or against the error text.
    bool ok;
  };
  // Shared by the blank file and the earlier entry: both must end as a document with nothing but
  // the new entry.
  const std::string entry_only =
      "{\n  \"mcpServers\": {\n    \"tovrel\": {\n      \"args\": [\n        \"--tovreld-url\",\n"
      "        \"http://127.0.0.1:8787\"\n      ],\n      \"command\": \"tovreld-mcp\"\n    }\n  }\n}";
  const Case cases[] = {
      {"white space only", " \n\t ", entry_only, true},
      {"array root", "[]", "config root is not a JSON object", false},
      {"mcpServers null", "{\"mcpServers\": null}", "`mcpServers` is not a JSON object", false},
      {"mcpServers text", "{\"mcpServers\": \"x\"}", "`mcpServers` is not a JSON object", false},
      // Members sorted at every depth, the other server kept as it was, numbers kept as written.
      {"other members",
       "{\"z\": 1, \"mcpServers\": {\"other\": {\"command\": \"o\", \"args\": []}}, \"a\": 2.5}",
       "{\n  \"a\": 2.5,\n  \"mcpServers\": {\n    \"other\": {\n      \"args\": [],\n      \"command\": \"o\"\n"
       "    },\n    \"tovrel\": {\n      \"args\": [\n        \"--tovreld-url\",\n        \"http://127.0.0.1:8787\"\n"
       "      ],\n      \"command\": \"tovreld-mcp\"\n    }\n  },\n  \"z\": 1\n}",
       true},
      // An earlier entry is replaced whole, whatever it held.
      {"earlier entry",
       "{\"mcpServers\": {\"tovrel\": {\"command\": \"old\", \"args\": [\"--x\"], \"env\": {\"A\": \"1\"}}}}",
       entry_only, true},
  };
  for (const auto& c : cases) {
    auto result = write_mcp_server_entry(c.existing, kUrl);
    // Must stop the test on a mismatch, because the next line reads the value or the error
    // according to ok, not according to the result.
    ASSERT_EQ(result.has_value(), c.ok) << c.name;
    EXPECT_EQ(c.ok ? *result : result.error(), c.expected) << c.name;
  }
  // Kept out of the table because the parser's own wording follows the prefix, and only the prefix
  // is fixed here.
  auto broken = write_mcp_server_entry("{", kUrl);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("config is not valid JSON: ")) << broken.error();
}

TEST(ClaudeCodeCommand, TheUrlIsOneArgumentAndIsShownUnquoted) {
  // The space, semicolon and $(x) would each mean something to a shell. Finding the whole URL in
  // the last argument shows that it was neither split nor quoted.
  const std::string url = "http://127.0.0.1:8787/a b;$(x)";
  const auto args = claude_code_add_arguments(url);
  // The nine are mcp, add, --scope, user, tovrel, --, tovreld-mcp, --tovreld-url and the URL; the
  // program name claude is not among them.
  ASSERT_EQ(args.size(), 9u);
  EXPECT_EQ(args.back(), url);
  EXPECT_EQ(format_command_line(url), "claude mcp add --scope user tovrel -- tovreld-mcp --tovreld-url " + url);
}

// Goes from no directory, through a directory without a file, to files that are unusable or
// already hold an entry. The last cases rewrite the same bad/mcp.json, so each check must follow
// its own write.
TEST(PlanClientStep, FollowsWhatIsInstalled) {
  TempDir dir;
  const McpClientConfig absent{"Cursor", dir / "none/mcp.json", dir / "none"};
  // Without the client's directory nothing is planned for writing; the user gets the entry to
  // paste in by hand.
  EXPECT_EQ(plan_client_step(absent, kUrl), InstallAction(install::ManualSetup{"Cursor", mcp_server_entry_json(kUrl)}));
  EXPECT_EQ(client_status(absent), "not detected");

  std::filesystem::create_directories(dir / "empty");
  const McpClientConfig fresh{"Cursor", dir / "empty/mcp.json", dir / "empty"};
  auto step = plan_client_step(fresh, kUrl);
  auto* write = std::get_if<install::WriteClientConfig>(&step);
  ASSERT_NE(write, nullptr);
  EXPECT_TRUE(write->created);
  // There was no file, so there is no earlier text to carry along. The status below is still "not
  // detected", although the step would now write a file.
  EXPECT_FALSE(write->original.has_value());
  EXPECT_EQ(write->content, mcp_server_entry_json(kUrl));
  EXPECT_EQ(client_status(fresh), "not detected");

  std::filesystem::create_directories(dir / "bad");
  write_text(dir / "bad/mcp.json", "{\"mcpServers\": []}");
  const McpClientConfig bad{"Cursor", dir / "bad/mcp.json", dir / "bad"};
  // The user's file has the wrong shape, so the step is a skip with the merge's own error as its
  // reason, not an overwrite.
  EXPECT_EQ(plan_client_step(bad, kUrl), InstallAction(install::SkipTarget{"Cursor", "`mcpServers` is not a JSON object"}));
  EXPECT_EQ(client_status(bad), "present but no tovrel entry");

  // A file that cannot be read as text is never replaced by a document built from nothing.
  write_text(dir / "bad/mcp.json", "{\"a\": \"\xff\"}");
  step = plan_client_step(bad, kUrl);
  auto* skipped = std::get_if<install::SkipTarget>(&step);
  ASSERT_NE(skipped, nullptr);
  // The byte 0xff cannot occur in UTF-8, so reading fails before any JSON is parsed, and the
  // reason names the file.
  EXPECT_EQ(skipped->reason, "cannot read " + (dir / "bad/mcp.json").string() + ": it is not valid UTF-8");

  write_text(dir / "bad/mcp.json", "{\"mcpServers\": {\"tovrel\": null}}");
  // The presence of the member decides the status, not its value: even a null entry counts as
  // configured.
  EXPECT_EQ(client_status(bad), "configured ✅");
  step = plan_client_step(bad, kUrl);
  write = std::get_if<install::WriteClientConfig>(&step);
  ASSERT_NE(write, nullptr);
  // A configured client still gets a write step, now marked as a change to an existing file and
  // carrying its exact earlier text.
  EXPECT_FALSE(write->created);
  EXPECT_EQ(write->original, "{\"mcpServers\": {\"tovrel\": null}}");
}

TEST(McpClientConfigPaths, DesktopFileLivesUnderTheUserConfigHome) {
  TempDir dir;
  {
    // Limited to this block so that the absolute path is out of force before the relative one is
    // tried below.
    testing::ScopedEnv xdg("XDG_CONFIG_HOME", (dir / "xdg").string());
    const auto clients = mcp_client_config_paths(dir / "home");
    ASSERT_EQ(clients.size(), 3u);
    EXPECT_EQ(clients[0], (McpClientConfig{"Claude Desktop", dir / "xdg/Claude/claude_desktop_config.json",
                                           dir / "xdg/Claude"}));
    // Cursor and Windsurf stay under the home directory even while XDG_CONFIG_HOME points
    // elsewhere; only the desktop file follows it.
    EXPECT_EQ(clients[1], (McpClientConfig{"Cursor", dir / "home/.cursor/mcp.json", dir / "home/.cursor"}));
    EXPECT_EQ(clients[2], (McpClientConfig{"Windsurf", dir / "home/.codeium/windsurf/mcp_config.json",
                                           dir / "home/.codeium/windsurf"}));
  }
  // A relative XDG_CONFIG_HOME is ignored, as the XDG base directory rules require, and the path
  // falls back to .config under the home directory.
  testing::ScopedEnv relative("XDG_CONFIG_HOME", "relative/dir");
  EXPECT_EQ(mcp_client_config_paths(dir / "home")[0].config_dir, dir / "home/.config/Claude");
}

}  // namespace
}  // namespace tovrel
