#pragma once
// What the tokenizer's parts share: text as UTF-32, the character classes of the Unicode
// general categories and properties, Unicode case and normal forms, regular expressions
// (Oniguruma on UTF-32 text), splitting with the delimiter behaviours, and small readers of
// the tokenizer.json members.
#include <unicode/uchar.h>

// Oniguruma would otherwise define a UChar macro that clashes with ICU's type.
#define ONIG_ESCAPE_UCHAR_COLLISION 1
#include <oniguruma.h>

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovrel-core/utf8.hpp"

namespace tovrel::tokenizer::detail {

using json = nlohmann::json;
using Text = std::u32string;

// ---- UTF-8 ------------------------------------------------------------------

// The text as code points; each ill-formed byte becomes one U+FFFD.
Text decode_utf8(std::string_view s);

// ---- character classes (Unicode general categories and properties) ------------
// White space is tovrel-core's one set (utf8::is_white_space).

inline bool is_ascii_punctuation(char32_t c) {
  return (c >= 0x21 && c <= 0x2f) || (c >= 0x3a && c <= 0x40) || (c >= 0x5b && c <= 0x60) || (c >= 0x7b && c <= 0x7e);
}

inline bool is_unicode_punctuation(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONNECTOR_PUNCTUATION:
    case U_DASH_PUNCTUATION:
    case U_START_PUNCTUATION:
    case U_END_PUNCTUATION:
    case U_INITIAL_PUNCTUATION:
    case U_FINAL_PUNCTUATION:
    case U_OTHER_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

inline bool is_punctuation(char32_t c) { return is_ascii_punctuation(c) || is_unicode_punctuation(c); }

// General category C: control, format, unassigned, private use, surrogate.
inline bool is_other(char32_t c) {
  switch (u_charType(static_cast<UChar32>(c))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return true;
    default:
      return false;
  }
}

inline bool is_nonspacing_mark(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_NON_SPACING_MARK; }

inline bool is_mark(char32_t c) {
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_NON_SPACING_MARK || t == U_COMBINING_SPACING_MARK || t == U_ENCLOSING_MARK;
}

inline bool is_numeric(char32_t c) {
  if (c < 0x80) return c >= '0' && c <= '9';
  const auto t = u_charType(static_cast<UChar32>(c));
  return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

inline bool is_chinese_char(char32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x20000 && c <= 0x2A6DF) ||
         (c >= 0x2A700 && c <= 0x2B73F) || (c >= 0x2B740 && c <= 0x2B81F) || (c >= 0x2B920 && c <= 0x2CEAF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x2F800 && c <= 0x2FA1F);
}

inline bool is_word_char(char32_t c) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC) || is_numeric(c) || c == U'_';
}

// Full lowercase mapping of each character on its own (no context such as final sigma).
void lowercase(Text& s);

enum class NormalForm { NFC, NFD, NFKC, NFKD };

void normalize_form(Text& s, NormalForm form);

// ---- regular expressions (Oniguruma, on UTF-32 text) -------------------------

class Regex {
 public:
  static std::expected<std::shared_ptr<Regex>, std::string> compile(const Text& pattern);
  ~Regex();
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // Successive non-overlapping matches (in characters); an empty match right where the
  // previous match ended is skipped.
  std::vector<std::pair<std::size_t, std::size_t>> find_all(const Text& text) const;

 private:
  Regex() = default;
  regex_t* re_ = nullptr;
};

// A literal text as a pattern that matches it exactly.
Text escape_regex(const Text& s);

// ---- splitting with the delimiter behaviours --------------------------------

struct Span {
  std::size_t begin, end;
  bool match;
};
using Spans = std::vector<Span>;

template <class Pred>
Spans char_matches(const Text& s, Pred pred) {
  Spans out;
  if (s.empty()) return {{0, 0, false}};
  std::size_t last = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (pred(s[i])) {
      if (last < i) out.push_back({last, i, false});
      out.push_back({i, i + 1, true});
      last = i + 1;
    }
  }
  if (last < s.size()) out.push_back({last, s.size(), false});
  return out;
}

Spans regex_matches(const Regex& re, const Text& s);

enum class Behavior { Removed, Isolated, MergedWithPrevious, MergedWithNext, Contiguous };

std::expected<Behavior, std::string> parse_behavior(const json& v);

// Applies a behaviour to the match spans of `s` and appends the non-empty pieces kept.
void split_pieces(const Text& s, Spans spans, Behavior behavior, std::vector<Text>& out);

// ---- reading tokenizer.json members -----------------------------------------------

// The "type" member of a component, or "" when it has none.
std::string type_of(const json& v);
bool get_bool(const json& v, const char* key, bool fallback);
// The "pattern" member ({"String": ...} or {"Regex": ...}) compiled; errors name `owner`.
std::expected<std::shared_ptr<Regex>, std::string> parse_pattern(const json& v, const std::string& owner);

}  // namespace tovrel::tokenizer::detail
