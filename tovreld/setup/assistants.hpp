#pragma once
// What `tovrel mcp` knows about the assistants that start the bridge: where the MCP
// configuration files of Claude Desktop, Cursor and Windsurf live, the bridge's entry in
// them and how an existing file is merged, the text for setting a client up by hand, and
// Claude Code's own registration command.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "setup/install_plan.hpp"

namespace tovrel {

// The bridge program, named without a directory: the clients find it on PATH.
inline constexpr std::string_view kBridgeProgram = "tovreld-mcp";
// Claude Code's command-line program.
inline constexpr std::string_view kClaudeCodeProgram = "claude";

struct McpClientConfig {
  std::string name;                     // display name
  std::filesystem::path config_path;    // its MCP configuration file
  std::filesystem::path config_dir;     // must exist before a new file is created there
  bool operator==(const McpClientConfig&) const = default;
};

// Claude Desktop (<user config home>/Claude/claude_desktop_config.json), Cursor
// (<home>/.cursor/mcp.json) and Windsurf (<home>/.codeium/windsurf/mcp_config.json), in
// this order, for the home of home_dir().
std::vector<McpClientConfig> mcp_client_config_paths();
std::vector<McpClientConfig> mcp_client_config_paths(const std::filesystem::path& home);

// The existing file's text with mcpServers.tovrel set to the bridge entry for `url` (every
// other member kept), in the JSON file form. A text that is empty after trimming starts from
// an empty object. Errors: "config is not valid JSON: <where>", "config root is not a JSON
// object", "`mcpServers` is not a JSON object".
std::expected<std::string, std::string> write_mcp_server_entry(std::string_view existing, std::string_view url);

// {"mcpServers": {"tovrel": <entry>}} in the JSON file form: what a user adds by hand.
std::string mcp_server_entry_json(std::string_view url);

// The arguments after `claude` that register the bridge for `url` (the URL one argument,
// whatever it holds).
std::vector<std::string> claude_code_add_arguments(std::string_view url);
// The registration command as shown to the user: words joined by blanks, not quoted.
std::string format_command_line(std::string_view url);

// The client's step of the install plan: WriteClientConfig for an existing file (merged) or
// for a new file in an existing directory, SkipTarget when the existing file cannot be read
// or merged, ManualSetup when the client is not installed.
InstallAction plan_client_step(const McpClientConfig& client, std::string_view url);

// "not detected", "configured ✅" or "present but no tovrel entry".
std::string client_status(const McpClientConfig& client);

}  // namespace tovrel
