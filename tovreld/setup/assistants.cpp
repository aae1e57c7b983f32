/*
 * Plans and reports the bridge's entry in the assistants' MCP configuration files.
 * mcp_client_config_paths names the files, plan_client_step turns each into a step of the install
 * plan, and client_status reads the same files to report on them. The merge, the text for setup by
 * hand and the registration command share one program name and one URL option. Nothing is written
 * here: a step carries the finished text.
 */
#include "setup/assistants.hpp"

#include <nlohmann/json.hpp>

#include "config/paths.hpp"
#include "setup/json_file.hpp"
#include "setup/locations.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {
namespace {

nlohmann::json bridge_entry(std::string_view url) {
  nlohmann::json entry = nlohmann::json::object();
  // The URL is an array element of its own, so no shell splits or interprets it.
  entry["args"] = nlohmann::json::array({"--tovreld-url", std::string(url)});
  entry["command"] = std::string(kBridgeProgram);
  return entry;
}

}  // namespace

std::vector<McpClientConfig> mcp_client_config_paths(const std::filesystem::path& home) {
  const std::filesystem::path desktop = user_config_home(home) / "Claude";
  const std::filesystem::path cursor = home / ".cursor";
  const std::filesystem::path windsurf = home / ".codeium/windsurf";
  return {
      {"Claude Desktop", desktop / "claude_desktop_config.json", desktop},
      {"Cursor", cursor / "mcp.json", cursor},
      {"Windsurf", windsurf / "mcp_config.json", windsurf},
  };
}

std::vector<McpClientConfig> mcp_client_config_paths() { return mcp_client_config_paths(home_dir()); }

std::expected<std::string, std::string> write_mcp_server_entry(std::string_view existing, std::string_view url) {
  const std::string trimmed = unicode_trim(existing);
  nlohmann::json root = nlohmann::json::object();
  if (!trimmed.empty()) {
    auto parsed = read_json_document(trimmed);
    if (!parsed) return std::unexpected("config is not valid JSON: " + parsed.error());
    root = std::move(*parsed);
  }
  // Valid JSON of another kind, such as "[]", is refused, not replaced, so the user's content is
  // not lost.
  if (!root.is_object()) return std::unexpected(std::string("config root is not a JSON object"));
  auto servers = root.find("mcpServers");
  if (servers == root.end()) {
    // emplace returns the new member's iterator, so `servers` points at an object whichever way
    // this step is left.
    servers = root.emplace("mcpServers", nlohmann::json::object()).first;
  } else if (!servers->is_object()) {
    return std::unexpected(std::string("`mcpServers` is not a JSON object"));
  }
  (*servers)["tovrel"] = bridge_entry(url);
  return json_file_text(root);
}

std::string mcp_server_entry_json(std::string_view url) {
  nlohmann::json servers = nlohmann::json::object();
  servers["tovrel"] = bridge_entry(url);
  nlohmann::json root = nlohmann::json::object();
  root["mcpServers"] = std::move(servers);
  return json_file_text(root);
}

std::vector<std::string> claude_code_add_arguments(std::string_view url) {
  // The "--" ends the options of `claude mcp add`; what follows is the bridge's own command line.
  return {"mcp", "add", "--scope", "user", "tovrel", "--", std::string(kBridgeProgram), "--tovreld-url",
          std::string(url)};
}

// Gives "claude mcp add --scope user tovrel -- tovreld-mcp --tovreld-url" and then the URL.
std::string format_command_line(std::string_view url) {
  std::string out(kClaudeCodeProgram);
  for (const auto& arg : claude_code_add_arguments(url)) {
    out += ' ';
    out += arg;
  }
  return out;
}

// The file is tested before its directory: an existing file must be merged, and only a missing one
// may be started afresh.
InstallAction plan_client_step(const McpClientConfig& client, std::string_view url) {
  if (path_exists(client.config_path)) {
    // A file that cannot be read is never replaced by a document built from nothing.
    auto text = read_text_file(client.config_path);
    if (!text) return install::SkipTarget{client.name, text.error()};
    auto merged = write_mcp_server_entry(*text, url);
    if (!merged) return install::SkipTarget{client.name, merged.error()};
    return install::WriteClientConfig{client.name, client.config_path, std::move(*merged), false, std::move(*text)};
  }
  if (path_exists(client.config_dir)) {
    // An empty text starts from an empty object, so no error return of the merge can be reached
    // and the result is used unchecked.
    auto fresh = write_mcp_server_entry("", url);
    return install::WriteClientConfig{client.name, client.config_path, std::move(*fresh), true, std::nullopt};
  }
  return install::ManualSetup{client.name, mcp_server_entry_json(url)};
}

// Only the presence of the "tovrel" member counts, not its URL or program. A file that cannot be
// read or parsed gets the same answer as one without the entry.
std::string client_status(const McpClientConfig& client) {
  if (!path_exists(client.config_path)) return "not detected";
  auto text = read_text_file(client.config_path);
  if (text) {
    auto root = read_json_document(*text);
    if (root && root->is_object()) {
      auto servers = root->find("mcpServers");
      if (servers != root->end() && servers->is_object() && servers->contains("tovrel")) return "configured ✅";
    }
  }
  return "present but no tovrel entry";
}

}  // namespace tovrel
