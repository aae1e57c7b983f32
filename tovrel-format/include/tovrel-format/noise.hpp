#pragma once
// Pure text functions: noise detection and content normalisation.
#include <cstddef>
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

// Unicode helpers shared by the text rules (the White_Space set of tovrel-core/utf8.hpp, full
// lowercase with final sigma).
// Texts are UTF-8. Invalid bytes never crash these helpers: trimming, splitting, counting and
// cutting treat each invalid byte as one character that is not white space and keep it as it
// is; lowercasing replaces each invalid sequence with U+FFFD, so its result is valid UTF-8.
std::string unicode_trim(std::string_view text);
std::string unicode_trim_start(std::string_view text);
std::vector<std::string> split_unicode_words(std::string_view text);
// The words joined by single blanks (white space runs collapsed, ends dropped).
std::string collapse_unicode_white_space(std::string_view text);
std::string unicode_lowercase(std::string_view text);
// Number of characters (Unicode scalar values).
std::size_t unicode_length(std::string_view text);
// The first max_chars characters, never cutting inside one.
std::string unicode_truncate(std::string_view text, std::size_t max_chars);

}  // namespace tovrel
