#pragma once
// Text helpers for every rule that trims, splits, lowercases, counts or cuts text: white space
// is the one set of utf8::is_white_space, lowercasing the default full mapping with final sigma.
// Texts are UTF-8. Invalid bytes never crash these helpers: trimming, splitting, counting and
// cutting treat each invalid byte as one character that is not white space and keep it as it
// is; lowercasing replaces each invalid sequence with U+FFFD, so its result is valid UTF-8.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

// An owning copy of utf8::trim_white_space.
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
