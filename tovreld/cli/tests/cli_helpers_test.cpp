// Terminal excerpts, memory summaries out of a search reply, and version comparison.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli_helpers.hpp"

namespace {

using namespace tovrel;

// The count is in pieces, not bytes: 161 times a two-byte letter is 161 characters in 322 bytes,
// which lets the tests tell a cut by characters from a cut by bytes.
std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The ellipsis comes on top of the limit: 161 letters cut at 160 give 160 letters and the mark,
// 161 characters in all.
TEST(SplitLine, FirstLineTrimmedAndCutByCharacters) {
  const std::string e = "\u00e9";  // two bytes
  struct Case {
    std::string text;
    std::size_t max;
    std::string expected;
  };
  const Case cases[] = {
      {repeat("a", 160), 160, repeat("a", 160)},
      {repeat("a", 161), 160, repeat("a", 160) + "\u2026"},
      {"  first line  \r\nsecond", 160, "first line"},
      {"\nsecond", 160, ""},
      {"", 5, ""},
      {repeat(e, 161), 160, repeat(e, 160) + "\u2026"},
      {"abc\r", 10, "abc"},  // a CR without a LF is trimmed as white space
  };
  for (const auto& c : cases) EXPECT_EQ(split_line(c.text, c.max), c.expected) << c.text;
}

// Here the mark counts towards the width: 19 letters at width 18 become 17 letters and the mark,
// while 18 letters stay whole.
TEST(Ellipsize, ExactlyTheWidthWhenCut) {
  EXPECT_EQ(ellipsize(repeat("x", 18), 18), repeat("x", 18));
  EXPECT_EQ(ellipsize(repeat("x", 19), 18), repeat("x", 17) + "\u2026");
  EXPECT_EQ(ellipsize(repeat("\u00fc", 19), 18), repeat("\u00fc", 17) + "\u2026");
  EXPECT_EQ(ellipsize("", 18), "");
}

TEST(MemorySummaryJson, SkipsValuesThatAreNotMemories) {
  const nlohmann::json values = nlohmann::json::parse(R"([
    3,
    {"id": "a"},
    {"id": "b", "content": "kept", "tags": "not-a-list"},
    {"id": 7, "content": "bad id"},
    {"id": "c", "content": "tagged", "tags": ["x", 1, "y"], "other": true}
  ])");
  // Each call moves the iterator past what it has read. The first skips the number and the object
  // without content, the second skips the numeric id, and the third finds nothing left. Tags that
  // are not a list become empty, and a tag that is not a string is dropped.
  auto it = values.begin();
  auto first = memory_summary_json(it, values.end());
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, (MemorySummary{"b", "kept", {}}));
  auto second = memory_summary_json(it, values.end());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, (MemorySummary{"c", "tagged", {"x", "y"}}));
  EXPECT_EQ(memory_summary_json(it, values.end()), std::nullopt);
}

TEST(ParseVersion, ThreeDecimalPiecesBeforeAnyHyphen) {
  struct Case {
    std::string text;
    std::optional<VersionTriple> expected;
  };
  // 18446744073709551615 is the largest unsigned 64-bit value; one more must be refused, not
  // wrapped to 0. Leading zeros and a plus sign are accepted.
  const Case cases[] = {
      {"0.3.1", VersionTriple{0, 3, 1}},
      {"1.2.3-beta.1", VersionTriple{1, 2, 3}},
      {"01.2.+3", VersionTriple{1, 2, 3}},
      {"18446744073709551615.0.0", VersionTriple{18446744073709551615ull, 0, 0}},
      {"18446744073709551616.0.0", std::nullopt},
      {"1.2", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"1.2.3.", std::nullopt},
      {"1.2.x", std::nullopt},
      {"1.2.3+build", std::nullopt},
      {"1.2. 3", std::nullopt},
      {"1.-2.3", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_version(c.text), c.expected) << c.text;
  // A pre-release of the running version is not newer.
  EXPECT_FALSE(*parse_version("0.3.1-rc.1") > *parse_version("0.3.1"));
  // Holds only when the pieces are compared as numbers; as text, "10" would sort before "9".
  EXPECT_TRUE(*parse_version("0.10.0") > *parse_version("0.9.9"));
}

TEST(VersionJsonInvalidError, ParseErrorIsTheCause) {
  const Error e = version_json_invalid_error("expected value at line 1 column 1");
  EXPECT_EQ(e.report(),
            "Error: version.json is not valid JSON\n\nCaused by:\n    expected value at line 1 column 1\n");
}

}  // namespace
