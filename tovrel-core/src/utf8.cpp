/*
 * Appends code points to a string as UTF-8, and trims white space code point by code point,
 * returning a view into the caller's text rather than a copy.
 */
#include "tovrel-core/utf8.hpp"

namespace tovrel::utf8 {

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    // U+00E9 becomes C3 A9: 0xE9 >> 6 is 3, and 0xE9 & 0x3F is 0x29.
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

std::string_view trim_white_space(std::string_view text) {
  // One forward scan: the first and the end of the last character that is not white space.
  std::size_t first = text.size();
  std::size_t last_end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const CodePoint cp = decode(text, i);
    // Malformed bytes count as text, so they are kept at either end.
    if (!cp.valid || !is_white_space(cp.value)) {
      if (first == text.size()) first = i;
      last_end = i + cp.length;
    }
    i += cp.length;
  }
  // Empty or blank text never moved first.
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last_end - first);
}

}  // namespace tovrel::utf8
