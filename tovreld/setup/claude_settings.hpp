#pragma once
// Claude Code's user settings: the status line that runs `statusline`, the SessionStart hook
// that runs `brief --session` and the PreCompact hook that runs `checkpoint`, all three
// calling back into this program. What to add and what to leave, how an entry that is
// already there is recognised, and the two states of the status report.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "setup/install_plan.hpp"

namespace tovrel {

// <home>/.claude/settings.json for the home of home_dir().
std::filesystem::path claude_settings_path();

// The command text that runs this program with `args`. Claude Code hands the text to a
// shell, so the program's path is written as one shell word: as it is when it holds only
// letters, digits and "/._-+,:@%", else between double quotes. A path holding a double
// quote, "$", a backtick or a backslash (which keep a meaning inside double quotes), or that
// is not UTF-8, is refused with the reason. Without a path: "tovrel " and the arguments.
std::expected<std::string, std::string> self_command(const std::optional<std::filesystem::path>& program,
                                                     std::string_view args);

// The three commands this program writes into the settings.
struct OwnCommands {
  std::string statusline;  // "<program> statusline"
  std::string brief;       // "<program> brief --session"
  std::string checkpoint;  // "<program> checkpoint"
};
std::expected<OwnCommands, std::string> own_commands(const std::optional<std::filesystem::path>& program);

// A command's program (unquoted when written in double quotes) and its arguments, both
// trimmed of Unicode white space.
std::pair<std::string, std::string> split_command_head(std::string_view command);

// True when a hook group (an object whose "hooks" array holds such an entry) or a hook entry
// runs `command`: the same text, or a program of the same file name ("/" and "\" both
// separate directories) with exactly the same arguments, wherever it lives and however it is
// quoted.
bool hooks_contain_command(const nlohmann::json& value, std::string_view command);

// True when root.hooks[event] is an array holding a group whose "hooks" array holds an entry
// whose "command" text contains `needle`.
bool settings_has_hook(const nlohmann::json& root, std::string_view event, std::string_view needle);

// The one settings step of the install plan for the file at `settings_path`:
// WriteClaudeSettings (with the labels of what it adds), ClaudeSettingsCurrent, or
// SkipTarget when the file cannot be read or merged or `commands` was refused.
InstallAction plan_claude_settings(const std::filesystem::path& settings_path,
                                   const std::expected<OwnCommands, std::string>& commands);
// The same for this user's file and this program.
InstallAction plan_claude_settings();

struct ClaudeSettingsStatus {
  std::string statusline;  // "not set", "Tovrel set ✅" or "set (custom)"
  std::string hooks;       // "not set", "partial" or "Tovrel set ✅"
  bool operator==(const ClaudeSettingsStatus&) const = default;
};
// An entry counts as ours when its command names "tovrel statusline", "tovrel brief" or
// "tovrel checkpoint", or when it is the command this program writes (`commands`, when
// given), which runs `tovreld` by its full path.
ClaudeSettingsStatus claude_settings_status(const std::filesystem::path& settings_path,
                                            const std::optional<OwnCommands>& commands);
ClaudeSettingsStatus claude_settings_status();

}  // namespace tovrel
