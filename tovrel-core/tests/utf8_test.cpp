#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "tovrel-core/utf8.hpp"

namespace {

using namespace tovrel;

TEST(Utf8, WhiteSpaceIsExactlyTheUnicodeSet) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005,
                     0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(utf8::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  // Zero-width space, Mongolian vowel separator, byte-order mark, separators just outside ranges.
  for (char32_t c : {0x08, 0x0E, 0x1F, 0x200B, 0x180E, 0xFEFF, 0x2027, 0x202A, 0x205E, 0x3001}) {
    EXPECT_FALSE(utf8::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(Utf8, DecodeGivesTheCodePointOrTheIllFormedSubpart) {
  struct Case {
    std::string text;
    char32_t value;
    std::size_t length;
    bool valid;
  };
  const Case cases[] = {
      {"a", U'a', 1, true},
      {"\xC3\xA9", U'\u00E9', 2, true},
      {"\xE3\x80\x80", U'\u3000', 3, true},
      {"\xF0\x9F\x98\x80", U'\U0001F600', 4, true},
      {"\xC0\xA0", U'\uFFFD', 1, false},      // overlong form of a space
      {"\xED\xA0\x80", U'\uFFFD', 1, false},  // surrogate
      {"\xE3\x80", U'\uFFFD', 2, false},      // cut short: the whole prefix is one subpart
      {"\xE3\x80" "a", U'\uFFFD', 2, false},  // the next character is not swallowed
      {"\x80", U'\uFFFD', 1, false},
      {"\xF5\x80\x80\x80", U'\uFFFD', 1, false},
  };
  for (const Case& c : cases) {
    const utf8::CodePoint cp = utf8::decode(c.text, 0);
    EXPECT_EQ(cp.value, c.value) << c.text;
    EXPECT_EQ(cp.length, c.length) << c.text;
    EXPECT_EQ(cp.valid, c.valid) << c.text;
  }
}

// Scanning byte by byte gives one U+FFFD for every byte of an ill-formed sequence, and the
// characters around it as decode gives them.
TEST(Utf8, ByteByByteScanReplacesEachIllFormedByte) {
  const auto scan = [](std::string_view text) {
    std::u32string out;
    for (std::size_t i = 0; i < text.size();) {
      const utf8::CodePoint cp = utf8::decode_byte_by_byte(text, i);
      out.push_back(cp.value);
      i += cp.length;
    }
    return out;
  };
  EXPECT_EQ(scan("a\xE3\x80" "b"), U"a\uFFFD\uFFFDb");
  EXPECT_EQ(scan("\xF4\x90\x80\x80\xC3\xA9"), U"\uFFFD\uFFFD\uFFFD\uFFFD\u00E9");
  EXPECT_EQ(scan("\xE3\x80"), U"\uFFFD\uFFFD");
  EXPECT_EQ(scan("\xF0\x9F\x98\x80"), U"\U0001F600");
}

TEST(Utf8, TrimDropsUnicodeWhiteSpaceAndKeepsIllFormedBytes) {
  struct Case {
    std::string text;
    std::string trimmed;
  };
  const Case cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\xE3\x80\x80 word \xC2\xA0", "word"},
      {"\xE2\x80\x8B word", "\xE2\x80\x8B word"},  // a zero-width space is not white space
      {"  a  b  ", "a  b"},
      {" \xC3 ", "\xC3"},                          // an ill-formed byte stays
      {" \xC0\xA0 ", "\xC0\xA0"},                  // an overlong space is not a space
      {"\xE2\x80\xA8x\xE2\x80\xA9", "x"},
  };
  for (const Case& c : cases) EXPECT_EQ(utf8::trim_white_space(c.text), c.trimmed) << c.text;
}

TEST(Utf8, AppendWritesEachLength) {
  std::string out;
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) utf8::append(out, c);
  EXPECT_EQ(out, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

}  // namespace
