/*
 * Turns outside text and JSON into forms the subcommands can print or compare. The text functions
 * measure in Unicode characters, not bytes, and add the ellipsis only when something was cut. The
 * two parsers answer malformed input with an empty optional instead of an error, so callers need
 * only test the result.
 */
#include "cli/cli_helpers.hpp"

#include <charconv>

#include "config/paths.hpp"
#include "tovrel-core/terminal_text.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {

namespace {
constexpr std::string_view kEllipsis = "\u2026";
}  // namespace

std::string split_line(std::string_view text, std::size_t max_chars) {
  std::string_view line = text.substr(0, text.find('\n'));
  // `line` is shorter than `text` only when an LF was found, so a CR at the very end of the input
  // is not treated as part of a line break here.
  if (line.size() < text.size() && line.ends_with('\r')) line.remove_suffix(1);
  std::string trimmed = unicode_trim(line);
  if (unicode_length(trimmed) <= max_chars) return trimmed;
  return unicode_truncate(trimmed, max_chars) + std::string(kEllipsis);
}

std::string ellipsize(std::string_view text, std::size_t width) {
  if (unicode_length(text) <= width) return std::string(text);
  // Without the test for 0, `width - 1` would wrap to the largest size_t.
  return unicode_truncate(text, width == 0 ? 0 : width - 1) + std::string(kEllipsis);
}

std::string shown_tags(const std::vector<std::string>& tags) {
  std::string out;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) out += ", ";
    append_shown(out, tags[i]);
  }
  return out;
}

std::expected<std::filesystem::path, std::string> resolve_vault_dir_from_home(
    const std::filesystem::path& vault_option) {
  return resolve_vault_dir(vault_option, home_dir());
}

std::optional<MemorySummary> memory_summary_json(nlohmann::json::const_iterator& it,
                                                 nlohmann::json::const_iterator end) {
  for (; it != end; ++it) {
    const nlohmann::json& value = *it;
    if (!value.is_object()) continue;
    auto id = value.find("id");
    auto content = value.find("content");
    if (id == value.end() || !id->is_string() || content == value.end() || !content->is_string()) continue;
    MemorySummary summary{id->get<std::string>(), content->get<std::string>(), {}};
    if (auto tags = value.find("tags"); tags != value.end() && tags->is_array()) {
      for (const auto& tag : *tags) {
        if (tag.is_string()) summary.tags.push_back(tag.get<std::string>());
      }
    }
    // Stepping past the match first lets the next call resume behind it; skipped values are never
    // seen again.
    ++it;
    return summary;
  }
  return std::nullopt;
}

std::optional<VersionTriple> parse_version(std::string_view text) {
  // Cut before splitting, so the dot in "1.2.3-rc.1" does not count as a fourth piece.
  text = text.substr(0, text.find('-'));
  VersionTriple triple{};
  std::size_t piece = 0;
  while (true) {
    const auto dot = text.find('.');
    std::string_view part = text.substr(0, dot);
    // Must come before the from_chars call, which would otherwise write past the triple.
    if (piece >= 3) return std::nullopt;
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    for (char c : part) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), triple[piece]);
    // Only digits get this far, so this catches values above 64 bits.
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    ++piece;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  if (piece != 3) return std::nullopt;
  return triple;
}

Error version_json_invalid_error(std::string parse_error) {
  return Error("version.json is not valid JSON", {std::move(parse_error)});
}

}  // namespace tovrel
