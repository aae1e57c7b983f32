/*
 * Makes text fit to show on a terminal by writing control characters, direction overrides and
 * invalid UTF-8 as visible escapes. append_shown copies unchanged runs whole and breaks them only
 * where an escape is needed.
 */
#include "tovrel-core/terminal_text.hpp"

#include "tovrel-core/utf8.hpp"

namespace tovrel {

namespace {

void append_hex_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\x");
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xf]);
}

// Tab stays as it is; line feed and carriage return count here, but append_shown gives them their
// short forms.
bool must_escape(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || (c >= 0x202A && c <= 0x202E) ||
         (c >= 0x2066 && c <= 0x2069);
}

}  // namespace

void append_shown(std::string& out, std::string_view text) {
  std::size_t unchanged_from = 0;  // the run of characters copied as they are
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    // Printable ASCII needs no decoding.
    if (byte >= 0x20 && byte < 0x7F) {
      ++i;
      continue;
    }
    const utf8::CodePoint cp = utf8::decode(text, i);
    if (cp.valid && !must_escape(cp.value)) {
      i += cp.length;
      continue;
    }
    out.append(text.substr(unchanged_from, i - unchanged_from));
    if (cp.valid && cp.value == '\n') {
      out.append("\\n");
    } else if (cp.valid && cp.value == '\r') {
      out.append("\\r");
    } else {
      // Each byte is escaped, not the code point: U+202E becomes \xe2\x80\xae.
      for (std::size_t k = 0; k < cp.length; ++k) append_hex_escape(out, static_cast<unsigned char>(text[i + k]));
    }
    i += cp.length;
    unchanged_from = i;
  }
  out.append(text.substr(unchanged_from));
}

std::string shown(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_shown(out, text);
  return out;
}

}  // namespace tovrel
