#include "tovrel-format/noise.hpp"

#include <algorithm>
#include <array>

#include "tovrel-core/crypto.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-core/utf8.hpp"
#include "tovrel-format/memory_checks.hpp"

namespace tovrel {
namespace {

// The filter counts and steps over an ill-formed byte as one character of its own, which is
// never white space; it stays in the text as it stands.
constexpr char32_t kNone = 0xFFFFFFFF;  // char_at past the end

bool all_ascii_digits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The character at index `n` (counted in characters; U+FFFD for an ill-formed byte), or kNone
// when there is none.
char32_t char_at(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; i < s.size(); ++k) {
    const utf8::CodePoint d = utf8::decode_byte_by_byte(s, i);
    if (k == n) return d.value;
    i += d.length;
  }
  return kNone;
}

// A bracketed stamp that terminals and transcripts put before a line: a counter or Unix
// time (digits only, or nothing), a clock time hh:mm:ss, or a slash command.
bool removable_stamp(std::string_view stamp) {
  if (all_ascii_digits(stamp)) return true;  // also the empty stamp
  if (stamp.size() == 8 && char_at(stamp, 2) == U':' && char_at(stamp, 5) == U':') return true;
  return stamp.front() == '/';
}

constexpr std::array<std::string_view, 20> kBookkeepingCommands{
    "ls",           "ll",
    "pwd",          "exit",
    "quit",         "date",
    "help",         "clear",
    "sleep",        "pkill",
    "whoami",       "history",
    "history -a",   "tovrelctl stop",
    "tovrelctl start", "tovrelctl status",
    "already recording", "no active session",
    "tovrel-record-stop", "tovrel daemon not running",
};

constexpr std::array<std::string_view, 11> kTransientPrefixes{
    "sleep ",           "pkill ",          "kill ",
    "killall ",         "tail -5",         "tail -n 5",
    ". tovrelctl",      "source tovrelctl", "tovrelctl record",
    "tovrelctl session start", "tovrelctl session stop",
};

constexpr std::array<std::string_view, 11> kGenericTags{
    "note",    "notes",  "misc",    "miscellaneous", "other",    "stuff",
    "memory",  "memories", "random", "general",       "untagged",
};

bool is_cd_command(std::string_view segment) {
  return segment == "cd" || segment.starts_with("cd ");
}

// "cd dir && cd other": only directory changes, nothing worth remembering. The first two
// characters are cut off, so the first segment is the first command's operand.
bool only_cd_commands(std::string_view lower) {
  std::string_view rest = lower.substr(2);
  for (;;) {
    const std::size_t cut = rest.find("&&");
    const std::string segment = unicode_trim(rest.substr(0, cut));
    if (!segment.empty() && !is_cd_command(segment)) return false;
    if (cut == std::string_view::npos) return true;
    rest.remove_prefix(cut + 2);
  }
}

}  // namespace

std::string strip_bracket_prefixes(std::string_view text) {
  std::string current = unicode_trim(text);
  while (!current.empty() && current.front() == '[') {
    const std::size_t close = current.find(']');
    if (close == std::string::npos) break;
    if (!removable_stamp(std::string_view(current).substr(1, close - 1))) break;
    current = unicode_trim_start(std::string_view(current).substr(close + 1));
  }
  return current;
}

std::optional<std::string> noise_reason(std::string_view content) {
  const std::string stripped = strip_bracket_prefixes(content);
  const std::string t = unicode_trim(stripped);
  if (t.empty()) return "empty content";

  const std::string lower = unicode_lowercase(t);
  if (lower == "cd") return "cd bookkeeping";
  if (std::find(kBookkeepingCommands.begin(), kBookkeepingCommands.end(), lower) !=
      kBookkeepingCommands.end()) {
    return "bookkeeping command";
  }
  for (std::string_view prefix : kTransientPrefixes) {
    if (lower.starts_with(prefix)) return "transient command";
  }
  if (lower.starts_with("cd ") && only_cd_commands(lower)) return "cd bookkeeping";

  const std::size_t words = split_unicode_words(t).size();
  if (words == 1) return "single token";
  if (words < 3 && stripped != unicode_trim(content)) return "too short for a memory";
  return std::nullopt;
}

std::string normalized_content_hash(std::string_view content) {
  const std::string normalized =
      unicode_lowercase(collapse_unicode_white_space(strip_bracket_prefixes(content)));
  return to_lower_hex(sha256(std::string_view(normalized)));
}

std::vector<std::string> normalize_tags(const std::vector<std::string>& tags) {
  std::vector<std::string> result;
  for (const std::string& raw : tags) {
    if (result.size() >= kCaptureTags) break;
    std::string_view tag = raw;
    while (!tag.empty() && tag.front() == '#') tag.remove_prefix(1);
    std::string cleaned = unicode_truncate(
        unicode_lowercase(collapse_unicode_white_space(unicode_trim(tag))), kCaptureTagChars);
    if (cleaned.empty()) continue;
    if (std::find(kGenericTags.begin(), kGenericTags.end(), cleaned) != kGenericTags.end()) continue;
    if (std::find(result.begin(), result.end(), cleaned) != result.end()) continue;
    result.push_back(std::move(cleaned));
  }
  return result;
}

}  // namespace tovrel
