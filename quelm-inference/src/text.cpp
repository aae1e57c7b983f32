/*
 * Decodes a reply body to UTF-8 by the charset its content type names. body_text extracts the
 * label and either hands the bytes to the lossy UTF-8 decoder or maps them one by one as
 * windows-1252.
 */
#include "text.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "tovrel-core/json.hpp"
#include "tovrel-core/utf8.hpp"

namespace quelm::detail {
namespace {

// Indexed by byte minus 0x80. Outside 0x80 to 0x9F a windows-1252 byte equals its code point, so
// no further entries are needed.
constexpr std::array<char16_t, 32> kWindows1252High = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The charset parameter of a content type, lowercased, without quotes; empty when none.
std::string charset_of(std::string_view content_type) {
  std::size_t pos = content_type.find(';');
  while (pos != std::string_view::npos) {
    std::string_view rest = content_type.substr(pos + 1);
    const std::size_t next = rest.find(';');
    std::string_view param = tovrel::utf8::trim_white_space(rest.substr(0, next));
    const std::size_t eq = param.find('=');
    if (eq != std::string_view::npos && ascii_lower(tovrel::utf8::trim_white_space(param.substr(0, eq))) == "charset") {
      std::string_view value = tovrel::utf8::trim_white_space(param.substr(eq + 1));
      // The size check keeps a lone quote, which is both front and back, from being cut to a
      // negative length.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return ascii_lower(value);
    }
    // next counts from the start of rest, one past pos. In "text/html; a=b; charset=latin1" pos is
    // 9 and next is 4, which gives 14, the second semicolon.
    pos = next == std::string_view::npos ? next : pos + 1 + next;
  }
  return {};
}

bool is_windows_1252_label(std::string_view label) {
  static constexpr std::array<std::string_view, 17> kLabels = {
      "ansi_x3.4-1968", "ascii", "cp1252", "cp819", "csisolatin1", "ibm819", "iso-8859-1", "iso-ir-100",
      "iso8859-1", "iso88591", "iso_8859-1", "iso_8859-1:1987", "l1", "latin1", "us-ascii", "windows-1252",
      "x-cp1252"};
  return std::find(kLabels.begin(), kLabels.end(), label) != kLabels.end();
}

}  // namespace

std::string body_text(std::string_view body, std::string_view content_type) {
  // A missing charset gives an empty label, which is not in the list and so means UTF-8.
  if (!is_windows_1252_label(charset_of(content_type))) return tovrel::json::utf8_lossy(body);
  std::string out;
  out.reserve(body.size());
  for (const char ch : body) {
    const auto b = static_cast<unsigned char>(ch);
    if (b >= 0x80 && b <= 0x9F) {
      // Byte 0x80 becomes U+20AC, three bytes in UTF-8, so the result can outgrow the reserved
      // size.
      tovrel::utf8::append(out, kWindows1252High[b - 0x80]);
    } else {
      tovrel::utf8::append(out, b);
    }
  }
  return out;
}

}  // namespace quelm::detail
