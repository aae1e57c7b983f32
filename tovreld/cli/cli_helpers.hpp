#pragma once
// Small helpers shared by the subcommands: one-line excerpts and tag lists for terminal output,
// the daemon subcommand's vault directory, memory summaries out of a search reply, and the
// version comparison of the update check.
#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovrel-core/error.hpp"

namespace tovrel {

// The first line (a CR before its LF dropped), trimmed; longer than `max_chars` characters:
// its first `max_chars` characters and "…".
std::string split_line(std::string_view text, std::size_t max_chars);

// Longer than `width` characters: its first width-1 characters and "…" (exactly `width`).
std::string ellipsize(std::string_view text, std::size_t width);

// A memory's tags joined by ", " as they may stand in one line of output (`shown`).
std::string shown_tags(const std::vector<std::string>& tags);

// resolve_vault_dir of the --vault value under the home directory of home_dir().
std::expected<std::filesystem::path, std::string> resolve_vault_dir_from_home(
    const std::filesystem::path& vault_option);

struct MemorySummary {
  std::string id;
  std::string content;
  std::vector<std::string> tags;
  bool operator==(const MemorySummary&) const = default;
};

// The next value from `it` that is an object with text "id" and "content" (tags: the text
// elements of an array "tags", else none), advancing past it; nothing at `end`.
std::optional<MemorySummary> memory_summary_json(nlohmann::json::const_iterator& it,
                                                 nlohmann::json::const_iterator end);

using VersionTriple = std::array<std::uint64_t, 3>;  // major, minor, patch; compares in that order

// "1.2.3" with an optional "-suffix"; each piece an optional "+" and decimal digits of at
// most 64 bits. Nothing for anything else.
std::optional<VersionTriple> parse_version(std::string_view text);

// "version.json is not valid JSON", caused by the parse error.
Error version_json_invalid_error(std::string parse_error);

}  // namespace tovrel
