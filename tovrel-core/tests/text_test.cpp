#include "tovrel-core/text.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovrel {
namespace {

// U+3000 IDEOGRAPHIC SPACE and U+0085 NEXT LINE, both White_Space.
const std::string kIdeoSpace = "\xE3\x80\x80";
const std::string kNextLine = "\xC2\x85";

// Trimming at either end and splitting into words agree on every character: each is white
// space for all of them or for none.
TEST(UnicodeText, TrimAndSplitShareOneWhiteSpaceSet) {
  struct Case {
    std::string c;
    bool white;
    const char* what;
  };
  const Case cases[] = {
      {" ", true, "space"},
      {"\t", true, "tab"},
      {"\r", true, "carriage return"},
      {"\n", true, "line feed"},
      {"\v", true, "vertical tab"},
      {"\xC2\xA0", true, "no-break space"},
      {kIdeoSpace, true, "ideographic space"},
      {"\xE2\x80\xA8", true, "line separator"},
      {"\xE2\x80\x8B", false, "zero-width space"},
      {"\xEF\xBB\xBF", false, "byte-order mark"},
      {"-", false, "hyphen"},
  };
  for (const Case& c : cases) {
    const std::string padded = c.c + "x" + c.c;
    EXPECT_EQ(unicode_trim(padded), c.white ? "x" : padded) << c.what;
    EXPECT_EQ(unicode_trim_start(padded), c.white ? "x" + c.c : padded) << c.what;
    EXPECT_EQ(split_unicode_words("a" + c.c + "b").size(), c.white ? 2u : 1u) << c.what;
  }
}

TEST(UnicodeText, TrimAndSplitUseMultibyteWhiteSpace) {
  const std::string text = kIdeoSpace + kNextLine + "a" + kIdeoSpace + "b\xC2\xA0" + kNextLine;
  EXPECT_EQ(unicode_trim(text), "a" + kIdeoSpace + "b");
  EXPECT_EQ(split_unicode_words(text), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(collapse_unicode_white_space(text), "a b");
}

TEST(UnicodeText, LowercaseIsFullAndContextual) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"\xCE\xA3\xCE\x91\xCE\xA3", "\xCF\x83\xCE\xB1\xCF\x82"},  // ΣΑΣ -> σας (final sigma)
      {"\xCE\xA3", "\xCF\x83"},                                  // a lone Σ is not word-final
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ -> i + combining dot
      {"MiXeD 123", "mixed 123"},
      {"\xC3\x89T\xC3\x89", "\xC3\xA9t\xC3\xA9"},                // ÉTÉ -> été
  };
  for (const Case& c : cases) EXPECT_EQ(unicode_lowercase(c.in), c.out) << c.in;
}

TEST(UnicodeText, LengthAndTruncateCountScalarValues) {
  const std::string s = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";  // a é € 😀
  EXPECT_EQ(unicode_length(s), 4u);
  EXPECT_EQ(unicode_truncate(s, 2), "a\xC3\xA9");
  EXPECT_EQ(unicode_truncate(s, 3), "a\xC3\xA9\xE2\x82\xAC");
  EXPECT_EQ(unicode_truncate(s, 10), s);
  EXPECT_EQ(unicode_truncate(s, 0), "");
}

TEST(UnicodeText, OutsideTextIsKeptUpToItsBoundWithItsLengthNoted) {
  const std::string at_bound(kOutsideTextBytes, 'x');
  // 299 plain bytes, then a 2-byte character that would end past the bound.
  const std::string straddling = std::string(kOutsideTextBytes - 1, 'y') + "\xC3\xA9" + std::string(1000, 'z');
  // Continuation bytes alone: each is one ill-formed byte, kept as it is.
  const std::string ill_formed(126'000, '\x80');
  struct Case {
    std::string name;
    std::string text;
    bool more_unread;
    std::string kept;
  };
  const Case cases[] = {
      {"short", "HTTP 500: down", false, "HTTP 500: down"},
      {"exactly at the bound", at_bound, false, at_bound},
      {"one byte over", at_bound + "x", false, at_bound + "\u2026 (301 bytes)"},
      {"a character across the bound", straddling, false,
       std::string(kOutsideTextBytes - 1, 'y') + "\u2026 (" + std::to_string(straddling.size()) + " bytes)"},
      {"ill-formed bytes", ill_formed, false, std::string(kOutsideTextBytes, '\x80') + "\u2026 (126000 bytes)"},
      {"the first part of a longer body", "short", true, "short\u2026 (over 5 bytes)"},
  };
  for (const Case& c : cases) EXPECT_EQ(bounded_outside_text(c.text, c.more_unread), c.kept) << c.name;
}

// Invalid bytes are kept by trimming and splitting, and read as U+FFFD by lowercasing; none
// of this may crash or read past the text.
TEST(UnicodeText, InvalidUtf8IsHandled) {
  const std::string lone_continuation = "\x80";
  const std::string truncated_sequence = "x\xE3\x80";           // U+3000 missing its last byte
  const std::string overlong_space = "\xC0\xA0";                // not a white-space character
  const std::string encoded_surrogate = "\xED\xA0\x80";

  EXPECT_EQ(unicode_trim(" " + lone_continuation + " "), lone_continuation);
  EXPECT_EQ(unicode_trim(truncated_sequence + " "), truncated_sequence);
  EXPECT_EQ(unicode_trim(overlong_space), overlong_space);
  EXPECT_EQ(unicode_trim_start(" " + truncated_sequence), truncated_sequence);
  EXPECT_EQ(split_unicode_words("a" + overlong_space + "b").size(), 1u);
  EXPECT_EQ(unicode_length(encoded_surrogate), 3u);
  EXPECT_EQ(unicode_truncate(truncated_sequence, 2), "x\xE3");
  EXPECT_EQ(unicode_lowercase("A\xFF"), "a\xEF\xBF\xBD");
}

}  // namespace
}  // namespace tovrel
