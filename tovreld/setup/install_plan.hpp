#pragma once
// The steps of `tovrel mcp install`. The whole plan is built first, every file read and every
// new file text computed, before anything is printed as a plan, asked or written.
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace tovrel {

namespace install {

// Replace an assistant's MCP configuration file whole with `content`.
struct WriteClientConfig {
  std::string name;
  std::filesystem::path path;
  std::string content;
  bool created = false;                 // the file does not exist yet
  std::optional<std::string> original;  // the text the plan was computed from; none for a new file
  bool operator==(const WriteClientConfig&) const = default;
};
// Register the bridge with Claude Code through its own command.
struct RegisterClaudeCode {
  std::string url;
  std::filesystem::path program;  // the `claude` found on PATH
  bool operator==(const RegisterClaudeCode&) const = default;
};
// A client that is not installed here: show how to set it up by hand.
struct ManualSetup {
  std::string name;
  std::string text;
  bool operator==(const ManualSetup&) const = default;
};
// A file that cannot be merged safely: leave it as it is, and say why.
struct SkipTarget {
  std::string name;
  std::string reason;
  bool operator==(const SkipTarget&) const = default;
};
struct BridgeMissing {
  bool operator==(const BridgeMissing&) const = default;
};
struct DaemonUnreachable {
  std::string url;
  std::string reason;  // why no request could be made (no HTTP library); empty when the daemon did not answer
  bool operator==(const DaemonUnreachable&) const = default;
};
// Replace Claude Code's settings file whole with `content`, which adds `added`.
struct WriteClaudeSettings {
  std::filesystem::path path;
  std::string content;
  std::vector<std::string> added;
  std::optional<std::string> original;
  bool operator==(const WriteClaudeSettings&) const = default;
};
// Claude Code's settings already hold the status line and both hooks.
struct ClaudeSettingsCurrent {
  std::filesystem::path path;
  bool operator==(const ClaudeSettingsCurrent&) const = default;
};

}  // namespace install

using InstallAction =
    std::variant<install::WriteClientConfig, install::RegisterClaudeCode, install::ManualSetup, install::SkipTarget,
                 install::BridgeMissing, install::DaemonUnreachable, install::WriteClaudeSettings,
                 install::ClaudeSettingsCurrent>;

}  // namespace tovrel
