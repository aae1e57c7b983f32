#include "tovrel-core/utf8.hpp"

namespace tovrel::utf8 {

CodePoint decode(std::string_view text, std::size_t pos) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  const Step s = step(p, text.size() - pos);
  if (!s.valid) return {U'\uFFFD', s.length, false};
  if (s.length == 1) return {p[0], 1, true};
  char32_t c = p[0] & (s.length == 2 ? 0x1F : s.length == 3 ? 0x0F : 0x07);
  for (std::size_t i = 1; i < s.length; ++i) c = (c << 6) | (p[i] & 0x3F);
  return {c, s.length, true};
}

void append(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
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

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  // One forward scan: the first and the end of the last character that is not white space.
  std::size_t first = text.size();
  std::size_t last_end = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const CodePoint cp = decode(text, i);
    if (!cp.valid || !is_white_space(cp.value)) {
      if (first == text.size()) first = i;
      last_end = i + cp.length;
    }
    i += cp.length;
  }
  if (first == text.size()) return text.substr(0, 0);
  return text.substr(first, last_end - first);
}

}  // namespace tovrel::utf8
