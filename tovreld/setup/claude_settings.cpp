/*
 * Plans the status line and hooks that Claude Code's settings.json needs, and reports which of
 * them are there. own_commands builds the command lines from the program's path,
 * plan_claude_settings merges them into the parsed file, and claude_settings_status looks for them
 * again. Planning only returns a step with the new text; it writes nothing. Commands are compared
 * by the program's file name and arguments, so an install under another directory is recognised
 * and not added twice.
 */
#include "setup/claude_settings.hpp"

#include <vector>

#include "config/paths.hpp"
#include "setup/assistants.hpp"
#include "setup/json_file.hpp"
#include "setup/programs.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {
namespace {

// These are searched for as plain substrings, so "/opt/bin/tovrel brief --session" matches
// whatever its directory. A quoted path does not, because the closing quote stands between the
// name and the argument; the status then relies on comparing whole commands.
constexpr std::string_view kStatuslineNeedle = "tovrel statusline";
constexpr std::string_view kBriefNeedle = "tovrel brief";
constexpr std::string_view kCheckpointNeedle = "tovrel checkpoint";

// Anything else, a blank or a byte outside ASCII included, makes self_command put the path in
// quotes.
bool is_plain_shell_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '/': case '.': case '_': case '-': case '+': case ',': case ':': case '@': case '%':
      return true;
    default:
      return false;
  }
}

// The last name of a path whose directories are separated by "/" or "\"; "." components are
// skipped; nothing for a path ending in "..", a bare drive ("C:") or a root.
std::optional<std::string> file_name_of(std::string_view head) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // The loop runs one step past the end so that the last part is taken too. "/usr//bin/./tovrel"
  // leaves usr, bin and tovrel: empty parts and "." are dropped.
  for (std::size_t i = 0; i <= head.size(); ++i) {
    if (i == head.size() || head[i] == '/' || head[i] == '\\') {
      const std::string_view part = head.substr(start, i - start);
      if (!part.empty() && part != ".") parts.push_back(part);
      start = i + 1;
    }
  }
  if (parts.empty()) return std::nullopt;
  const std::string_view last = parts.back();
  if (last == "..") return std::nullopt;
  const bool bare_drive = parts.size() == 1 && last.size() == 2 && last[1] == ':' &&
                          ((last[0] >= 'A' && last[0] <= 'Z') || (last[0] >= 'a' && last[0] <= 'z'));
  if (bare_drive) return std::nullopt;
  return std::string(last);
}

// "/usr/bin/tovrel checkpoint" and "/opt/tovrel checkpoint" are the same command: the arguments
// are equal and both heads end in "tovrel". The arguments must match exactly, so a different
// option makes a different command.
bool same_command(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const auto [head_a, rest_a] = split_command_head(a);
  const auto [head_b, rest_b] = split_command_head(b);
  if (rest_a != rest_b) return false;
  return file_name_of(head_a) == file_name_of(head_b);
}

nlohmann::json hook_group(std::string_view matcher, const std::string& command, int timeout) {
  nlohmann::json entry = nlohmann::json::object();
  entry["command"] = command;
  entry["timeout"] = timeout;
  entry["type"] = "command";
  nlohmann::json group = nlohmann::json::object();
  // The entry sits inside a group, the same nesting that settings_has_hook and
  // hooks_contain_command walk.
  group["hooks"] = nlohmann::json::array({entry});
  group["matcher"] = std::string(matcher);
  return group;
}

install::SkipTarget skip(std::string name, std::string reason) { return {std::move(name), std::move(reason)}; }

// The settings file's text: none when it does not exist.
std::expected<std::optional<std::string>, std::string> read_settings(const std::filesystem::path& path) {
  // A missing file is an empty optional and an unreadable one an error. The planner needs the
  // difference: the first may be created, the second must be left alone.
  if (!path_exists(path)) return std::optional<std::string>();
  auto text = read_text_file(path);
  if (!text) return std::unexpected(text.error());
  return std::optional<std::string>(std::move(*text));
}

// A group of root.hooks[event] that runs `command` (the install's own test).
bool event_has_command(const nlohmann::json& root, std::string_view event, std::string_view command) {
  auto hooks = root.find("hooks");
  if (hooks == root.end() || !hooks->is_object()) return false;
  auto groups = hooks->find(std::string(event));
  if (groups == hooks->end() || !groups->is_array()) return false;
  for (const auto& group : *groups) {
    if (hooks_contain_command(group, command)) return true;
  }
  return false;
}

}  // namespace

std::filesystem::path claude_settings_path() { return home_dir() / ".claude" / "settings.json"; }

std::expected<std::string, std::string> self_command(const std::optional<std::filesystem::path>& program,
                                                     std::string_view args) {
  // Without a known path the bare name is used, which the shell then looks up on PATH.
  if (!program) return "tovrel " + std::string(args);
  const std::string path = program->string();
  // The command is stored in a JSON file, and JSON text has to be UTF-8.
  if (!json::is_valid_utf8(path)) {
    return std::unexpected("the path of this program (" + json::utf8_lossy(path) +
                           ") is not valid UTF-8, so a command naming it cannot be written");
  }
  bool plain = !path.empty();
  for (const char c : path) {
    // These four keep their meaning inside double quotes, so quoting the path would not help and
    // it is refused.
    if (c == '"' || c == '$' || c == '`' || c == '\\') {
      return std::unexpected("the path of this program (" + path +
                             ") holds a character that a shell would interpret (\", $, ` or \\); "
                             "install tovrel under a path without them");
    }
    if (!is_plain_shell_char(static_cast<unsigned char>(c))) plain = false;
  }
  // "/opt/tovrel" stays as it is, while "/opt/my apps/tovrel" is put in quotes. The arguments stay
  // outside the quotes so that the shell still splits them.
  const std::string word = plain ? path : "\"" + path + "\"";
  return word + " " + std::string(args);
}

std::expected<OwnCommands, std::string> own_commands(const std::optional<std::filesystem::path>& program) {
  auto statusline = self_command(program, "statusline");
  if (!statusline) return std::unexpected(statusline.error());
  // self_command fails only because of the path, never the arguments, so once the first call has
  // succeeded the other two can be used unchecked.
  return OwnCommands{std::move(*statusline), *self_command(program, "brief --session"),
                     *self_command(program, "checkpoint")};
}

// Splits a command into its program, without quotes, and its trimmed arguments. The text "/my
// dir/tovrel" in quotes followed by brief --session gives the head /my dir/tovrel and the rest
// "brief --session". An empty command gives two empty strings.
std::pair<std::string, std::string> split_command_head(std::string_view command) {
  const std::string text = unicode_trim(command);
  if (text.empty()) return {};
  if (text.front() == '"') {
    const std::size_t close = text.find('"', 1);
    // With no closing quote the whole text, opening quote included, is the head and there are no
    // arguments.
    if (close == std::string::npos) return {text, ""};
    return {text.substr(1, close - 1), unicode_trim(std::string_view(text).substr(close + 1))};
  }
  const std::vector<std::string> words = split_unicode_words(text);
  const std::string head = words.empty() ? text : words.front();
  // The text was trimmed, so its first word starts at offset 0 and the rest begins right after the
  // word's length.
  return {head, unicode_trim(std::string_view(text).substr(head.size()))};
}

// Takes a group or a single entry. An object with a "hooks" array is judged by that array alone,
// and its own "command" is not looked at; otherwise its own "command" decides. The status line
// object has the second form, so it can be tested here too.
bool hooks_contain_command(const nlohmann::json& value, std::string_view command) {
  if (!value.is_object()) return false;
  if (auto hooks = value.find("hooks"); hooks != value.end() && hooks->is_array()) {
    for (const auto& element : *hooks) {
      if (hooks_contain_command(element, command)) return true;
    }
    return false;
  }
  auto own = value.find("command");
  if (own == value.end() || !own->is_string()) return false;
  return same_command(own->get_ref<const std::string&>(), command);
}

bool settings_has_hook(const nlohmann::json& root, std::string_view event, std::string_view needle) {
  if (!root.is_object()) return false;
  auto hooks = root.find("hooks");
  if (hooks == root.end() || !hooks->is_object()) return false;
  auto groups = hooks->find(std::string(event));
  if (groups == hooks->end() || !groups->is_array()) return false;
  for (const auto& group : *groups) {
    // A malformed group or entry is passed over, so it cannot hide a matching one after it.
    if (!group.is_object()) continue;
    auto entries = group.find("hooks");
    if (entries == group.end() || !entries->is_array()) continue;
    for (const auto& entry : *entries) {
      if (!entry.is_object()) continue;
      auto command = entry.find("command");
      if (command != entry.end() && command->is_string() &&
          command->get_ref<const std::string&>().find(needle) != std::string::npos) {
        return true;
      }
    }
  }
  return false;
}

// Works on a copy in memory, so any skip on the way drops the whole change, even a status line
// already added to `root`. The checks on the text come first because the merge needs an object to
// add to.
InstallAction plan_claude_settings(const std::filesystem::path& settings_path,
                                   const std::expected<OwnCommands, std::string>& commands) {
  if (!commands) return skip("Claude Code settings", commands.error());
  auto existing = read_settings(settings_path);
  if (!existing) return skip("Claude Code settings", existing.error());
  const std::optional<std::string>& original = *existing;

  // Status line: only when the file has none, whatever another program put there.
  nlohmann::json root = nlohmann::json::object();
  const std::string trimmed = original ? unicode_trim(*original) : std::string();
  // A missing file and one holding only blanks both start from an empty object; `original` still
  // tells them apart in the step returned.
  if (!trimmed.empty()) {
    auto parsed = read_json_document(trimmed);
    if (!parsed) return skip("Claude Code statusline", "settings.json is not valid JSON: " + parsed.error());
    if (!parsed->is_object()) return skip("Claude Code statusline", "settings.json must be a JSON object");
    root = std::move(*parsed);
  }
  bool statusline_added = false;
  if (!root.contains("statusLine")) {
    nlohmann::json line = nlohmann::json::object();
    line["command"] = commands->statusline;
    line["refreshInterval"] = 10;
    line["type"] = "command";
    root["statusLine"] = std::move(line);
    statusline_added = true;
  }

  // Hooks: a group is appended unless one already runs the same command.
  auto hooks = root.find("hooks");
  if (hooks == root.end()) {
    hooks = root.emplace("hooks", nlohmann::json::object()).first;
  } else if (!hooks->is_object()) {
    // A "hooks" of another type, null included, is refused, since replacing it would discard what
    // the user has there.
    return skip("Claude Code hooks", "settings.json \"hooks\" must be an object");
  }
  struct Wanted {
    const char* event;
    const char* label;
    nlohmann::json group;
    // Refers into `commands`, which outlives this array.
    const std::string& command;
  };
  const Wanted wanted[] = {
      {"SessionStart", "SessionStart hook", hook_group("startup|resume|clear|compact", commands->brief, 10),
       commands->brief},
      {"PreCompact", "PreCompact hook", hook_group(".*", commands->checkpoint, 15), commands->checkpoint},
  };
  std::vector<std::string> added;
  for (const auto& w : wanted) {
    auto groups = hooks->find(w.event);
    // A null event is treated like a missing one and gets a new array holding just this group.
    if (groups == hooks->end() || groups->is_null()) {
      (*hooks)[w.event] = nlohmann::json::array({w.group});
      added.emplace_back(w.label);
    } else if (groups->is_array()) {
      bool present = false;
      // Each existing group is tested, whatever its matcher, so a user who changed the matcher
      // does not get a second group for the same command.
      for (const auto& group : *groups) present = present || hooks_contain_command(group, w.command);
      if (!present) {
        groups->push_back(w.group);
        added.emplace_back(w.label);
      }
    } else {
      return skip("Claude Code hooks", std::string("settings.json \"hooks\".\"") + w.event + "\" must be an array");
    }
  }
  if (statusline_added) added.emplace_back("statusline");
  // With nothing to add the file's text is not produced again, so its own layout stays as it is.
  if (added.empty()) return install::ClaudeSettingsCurrent{settings_path};
  return install::WriteClaudeSettings{settings_path, json_file_text(root), std::move(added), original};
}

InstallAction plan_claude_settings() { return plan_claude_settings(claude_settings_path(), own_commands(self_executable_path())); }

ClaudeSettingsStatus claude_settings_status(const std::filesystem::path& settings_path,
                                            const std::optional<OwnCommands>& commands) {
  // This answer stands for a file that is missing, unreadable, not valid JSON or not an object.
  ClaudeSettingsStatus status{"not set", "not set"};
  auto text = read_text_file(settings_path);
  if (!text) return status;
  auto parsed = read_json_document(*text);
  if (!parsed || !parsed->is_object()) return status;
  const nlohmann::json& root = *parsed;

  if (auto line = root.find("statusLine"); line != root.end()) {
    bool ours = false;
    if (line->is_object()) {
      auto command = line->find("command");
      ours = command != line->end() && command->is_string() &&
             command->get_ref<const std::string&>().find(kStatuslineNeedle) != std::string::npos;
      // Catches what the substring misses, such as a quoted path or a program file with another
      // name.
      ours = ours || (commands && hooks_contain_command(*line, commands->statusline));
    }
    status.statusline = ours ? "Tovrel set ✅" : "set (custom)";
  }

  // Each hook may be recognised in either of two ways: by the fixed words in its command, or as
  // the very command this program would install. The second is left out when `commands` is empty.
  const bool session = settings_has_hook(root, "SessionStart", kBriefNeedle) ||
                       (commands && event_has_command(root, "SessionStart", commands->brief));
  const bool compact = settings_has_hook(root, "PreCompact", kCheckpointNeedle) ||
                       (commands && event_has_command(root, "PreCompact", commands->checkpoint));
  // Both hooks are needed for the full mark: a file with SessionStart but no PreCompact is
  // "partial".
  status.hooks = session && compact ? "Tovrel set ✅" : (session || compact ? "partial" : "not set");
  return status;
}

ClaudeSettingsStatus claude_settings_status() {
  auto commands = own_commands(self_executable_path());
  // When the program's path cannot be written as a command, the status is still given, from the
  // fixed words alone.
  return claude_settings_status(claude_settings_path(),
                                commands ? std::optional<OwnCommands>(*commands) : std::optional<OwnCommands>());
}

}  // namespace tovrel
