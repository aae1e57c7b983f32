/*
 * Unicode-aware trimming, splitting, counting and cutting of UTF-8 text. The loops step by the
 * length of each decoded character, so a cut falls between characters and not inside one.
 * Collapsing builds on the word splitting, which drops white space at both ends.
 */
#include "tovrel-core/text.hpp"

#include "tovrel-core/utf8.hpp"

namespace tovrel {

std::string unicode_trim(std::string_view text) { return std::string(utf8::trim_white_space(text)); }

std::string unicode_trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const utf8::CodePoint d = utf8::decode_byte_by_byte(text, i);
    if (!utf8::is_white_space(d.value)) break;
    i += d.length;
  }
  return std::string(text.substr(i));
}

std::vector<std::string> split_unicode_words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  std::size_t word_start = 0;
  bool in_word = false;
  while (i < text.size()) {
    const utf8::CodePoint d = utf8::decode_byte_by_byte(text, i);
    if (utf8::is_white_space(d.value)) {
      if (in_word) words.emplace_back(text.substr(word_start, i - word_start));
      in_word = false;
    } else if (!in_word) {
      in_word = true;
      word_start = i;
    }
    i += d.length;
  }
  // A word that runs to the end of the text has no white space after it to close it.
  if (in_word) words.emplace_back(text.substr(word_start));
  return words;
}

std::string collapse_unicode_white_space(std::string_view text) {
  std::string out;
  for (const std::string& word : split_unicode_words(text)) {
    if (!out.empty()) out.push_back(' ');
    out += word;
  }
  return out;
}

std::size_t unicode_length(std::string_view text) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < text.size(); i += utf8::decode_byte_by_byte(text, i).length) ++count;
  return count;
}

// max_chars counts decoded characters, as unicode_length does, not bytes; a shorter text comes
// back whole.
std::string unicode_truncate(std::string_view text, std::size_t max_chars) {
  std::size_t i = 0;
  for (std::size_t n = 0; n < max_chars && i < text.size(); ++n) {
    i += utf8::decode_byte_by_byte(text, i).length;
  }
  return std::string(text.substr(0, i));
}

// The bound covers the kept text only; the note comes on top. With more_unread even a short text
// gets it: "abc" becomes "abc… (over 3 bytes)", as its size is then just a lower limit.
std::string bounded_outside_text(std::string_view text, bool more_unread) {
  if (text.size() <= kOutsideTextBytes && !more_unread) return std::string(text);
  // Whole characters, and whole ill-formed sequences, up to the bound.
  std::size_t end = 0;
  while (end < text.size()) {
    const std::size_t length = utf8::decode(text, end).length;
    if (end + length > kOutsideTextBytes) break;
    end += length;
  }
  std::string out(text.substr(0, end));
  out += "\u2026 (";
  if (more_unread) out += "over ";
  out += std::to_string(text.size());
  out += " bytes)";
  return out;
}

}  // namespace tovrel
