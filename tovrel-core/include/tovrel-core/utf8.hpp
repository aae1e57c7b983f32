#pragma once
// UTF-8 for every text the programs read or write: the decoding step that validation, lossy
// conversion (json::is_valid_utf8, json::utf8_lossy) and the strict JSON reader share, code
// point decoding, and the one set of Unicode white space (the White_Space property) that every
// trim and word split of text uses. Grammars with blanks of their own keep them: JSON's, and
// HTTP's optional white space (space and tab) between header tokens.
#include <cstddef>
#include <string>
#include <string_view>

namespace tovrel::utf8 {

struct Step {
  std::size_t length;  // bytes taken: the whole sequence, or the maximal ill-formed prefix (at least 1)
  bool valid;
};

// Well-formed means the shortest form, no UTF-16 surrogate code points and nothing above
// U+10FFFF. An ill-formed sequence reports the longest prefix that could still have begun a
// valid one, so that a lossy decoder emits one U+FFFD per maximal ill-formed subpart.
inline Step step(const unsigned char* p, std::size_t n) {
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {1, true};
  std::size_t need = 0;
  unsigned char lo = 0x80;
  unsigned char hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
  } else if (b0 == 0xE0) {
    need = 2;
    lo = 0xA0;
  } else if ((b0 >= 0xE1 && b0 <= 0xEC) || b0 == 0xEE || b0 == 0xEF) {
    need = 2;
  } else if (b0 == 0xED) {
    need = 2;
    hi = 0x9F;
  } else if (b0 == 0xF0) {
    need = 3;
    lo = 0x90;
  } else if (b0 >= 0xF1 && b0 <= 0xF3) {
    need = 3;
  } else if (b0 == 0xF4) {
    need = 3;
    hi = 0x8F;
  } else {
    return {1, false};
  }
  for (std::size_t i = 1; i <= need; ++i) {
    if (i >= n) return {i, false};
    const unsigned char b = p[i];
    const bool ok = i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xBF);
    if (!ok) return {i, false};
  }
  return {need + 1, true};
}

// The code point at `pos` (< text.size()). An ill-formed sequence gives U+FFFD with `valid`
// false and `length` the maximal ill-formed subpart (at least 1), so a scan never skips a byte
// that could begin a valid character.
struct CodePoint {
  char32_t value;
  std::size_t length;
  bool valid;
};
inline CodePoint decode(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const Step s = step(p, text.size() - pos);
  if (!s.valid) return {U'\uFFFD', s.length, false};
  if (s.length == 1) return {p[0], 1, true};
  char32_t c = p[0] & (s.length == 2 ? 0x1F : s.length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < s.length; ++i) c = (c << 6) | (p[i] & 0x3F);
  return {c, s.length, true};
}

// As decode, but an ill-formed sequence gives U+FFFD for its first byte alone (`length` 1):
// for scans that count, or replace, each ill-formed byte on its own (the tokenizer, the noise
// filter's character counts). The further bytes of a maximal ill-formed subpart are
// continuation bytes, each ill-formed alone, so such a scan yields one U+FFFD per byte.
inline CodePoint decode_byte_by_byte(std::string_view text, std::size_t pos) {
  CodePoint cp = decode(text, pos);
  if (!cp.valid) cp.length = 1;
  return cp;
}

// Appends the UTF-8 form of the scalar value `c`.
void append(std::string& out, char32_t c);

// The characters with the Unicode White_Space property: U+0009..U+000D, U+0020, U+0085, U+00A0,
// U+1680, U+2000..U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
inline bool is_white_space(char32_t c) {
  if (c < 0x80) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 ||
         c == 0x202F || c == 0x205F || c == 0x3000;
}

// At most the first `max_bytes` bytes of the text, never ending inside a character.
inline std::string_view prefix(std::string_view text, std::size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  std::size_t n = max_bytes;
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  return text.substr(0, n);
}

// The text without its leading and trailing white space; an ill-formed sequence is not white
// space, so it stays (with everything between it and the other end).
std::string_view trim_white_space(std::string_view text);

}  // namespace tovrel::utf8
