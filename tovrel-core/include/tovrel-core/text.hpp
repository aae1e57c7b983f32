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

// The most of an outside text (what a relay, a model endpoint or a download server sent: an error
// body, an id, a code) that a log line, an error text or a state file keeps. Such text can be of
// any size, and the log writer may show each of its bytes as four characters.
inline constexpr std::size_t kOutsideTextBytes = 300;

// The text as it may be logged or kept: unchanged up to kOutsideTextBytes bytes; otherwise its
// first bytes up to that bound (never cutting inside a character), "…" and its length in
// parentheses, "… (126000 bytes)". `more_unread`: the text is only the first part of what
// was sent (the rest was not read), and the note says "(over N bytes)" whether or not it was cut.
std::string bounded_outside_text(std::string_view text, bool more_unread = false);

}  // namespace tovrel
