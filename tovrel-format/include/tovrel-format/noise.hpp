#pragma once
// Pure text functions: noise detection and content normalisation.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

std::string strip_bracket_prefixes(std::string_view text);
// One of "empty content", "bookkeeping command", "cd bookkeeping", "transient command",
// "single token", "too short for a memory"; no value when the text is worth keeping.
std::optional<std::string> noise_reason(std::string_view content);
// Lowercase hex SHA-256 of the normalised content (64 characters).
std::string normalized_content_hash(std::string_view content);
std::vector<std::string> normalize_tags(const std::vector<std::string>& tags);

}  // namespace tovrel
