/*
 * Checks the text filter that strips bracketed prefixes, names why a text is noise, hashes
 * normalized content and cleans up tags. Prefix stripping underlies the noise and hash functions,
 * so a leading clock stamp changes no hash and hides no command. White space includes Unicode
 * characters such as U+3000, and letter case is ignored in commands, hashes and tags.
 */
#include "tovrel-format/noise.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tovrel {
namespace {

// U+3000 IDEOGRAPHIC SPACE and U+0085 NEXT LINE, both White_Space.
const std::string kIdeoSpace = "\xE3\x80\x80";
const std::string kNextLine = "\xC2\x85";

// Prefixes are removed one after another until a bracket of another kind appears: "[1] [abc] [2]
// x" loses the [1], and the [2] stays because [abc] shields it. Empty brackets, digits, slash
// commands and clock shapes qualify, while a date with hyphens does not. Both ends are trimmed
// even when nothing is stripped.
TEST(StripBracketPrefixes, Table) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"[042] [12:00:01] hello", "hello"},
      {"[/compact] summary", "summary"},
      {"[] x", "x"},
      {"  [2024-05-01] note  ", "[2024-05-01] note"},
      {"[abc] x", "[abc] x"},
      {"[1] [abc] [2] x", "[abc] [2] x"},
      {" [12:00:01 never closed ", "[12:00:01 never closed"},
      {"[12:00:01]", ""},
      {"[12:00:01]   ", ""},
      {"[1234567890]x", "x"},
      {"[ab:cd:ef] x", "x"},  // a clock stamp is recognised by its shape only
      {"[12:00:0] x", "[12:00:0] x"},
      {kIdeoSpace + "[7]" + kNextLine + "tail" + kIdeoSpace, "tail"},
      {"", ""},
      {"no prefix [1] here", "no prefix [1] here"},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_bracket_prefixes(c.in), c.out) << c.in;
}

// The more specific reason wins: "sleep" and "cd" are single words too, but are reported as
// commands.
TEST(NoiseReason, Table) {
  struct Case {
    std::string content;
    std::optional<std::string> reason;
  };
  // A stripped prefix makes the filter stricter: "ls -la" passes on its own, but is too short
  // after a clock stamp. A chain that starts with a bare cd is noise while its other parts are cd
  // commands as well; "cd src" alone passes.
  const Case cases[] = {
      {"   ", "empty content"},
      {"", "empty content"},
      {"[1] [12:00:01]", "empty content"},
      {"LS", "bookkeeping command"},
      {"Ls", "bookkeeping command"},
      {"  pwd  ", "bookkeeping command"},
      {"[12:00:01] whoami", "bookkeeping command"},
      {"history -a", "bookkeeping command"},
      {"Tovrel daemon not running", "bookkeeping command"},
      {"sleep", "bookkeeping command"},
      {"sleep 5", "transient command"},
      {"Tovrelctl Session Start now", "transient command"},
      {"tail -n 5 build.log", "transient command"},
      {"cd", "cd bookkeeping"},
      {"CD", "cd bookkeeping"},
      {"cd && cd src", "cd bookkeeping"},
      {"cd && cd src && cd ..", "cd bookkeeping"},
      {"cd src", std::nullopt},
      {"cd && make", std::nullopt},
      {"cd src && make all", std::nullopt},
      {"deploy", "single token"},
      {"[12:00:01] deploy", "single token"},
      {"ls -la", std::nullopt},
      {"[12:00:01] ls -la", "too short for a memory"},
      {"[12:00:01] ls -la now", std::nullopt},
      {"fix login page", std::nullopt},
      {"fix" + kIdeoSpace + "login", std::nullopt},
      {"[1] fix" + kIdeoSpace + "login", "too short for a memory"},
  };
  for (const Case& c : cases) EXPECT_EQ(noise_reason(c.content), c.reason) << c.content;
}

TEST(NormalizedContentHash, EquivalentContentsShareAHash) {
  // Fixed digests pin the normalization itself. Comparing results only with one another would miss
  // a change that altered all hashes alike and stopped them matching stored ones.
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  const std::string hello_world = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";
  const std::string empty = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  struct Case {
    std::string content, hash;
  };
  const Case cases[] = {
      {"  ABC  ", abc},
      {"abc", abc},
      {"Hello    World", hello_world},
      {"[12:00:01] Hello    World", hello_world},
      {"[1] [2]\tHELLO" + kNextLine + kIdeoSpace + "world\n", hello_world},
      {"", empty},
      {"[12:00:01]", empty},
  };
  for (const Case& c : cases) EXPECT_EQ(normalized_content_hash(c.content), c.hash) << c.content;

  // White space is collapsed to one space, not removed, and a bracket that is no prefix remains
  // part of the hashed text.
  EXPECT_NE(normalized_content_hash("hello world"), normalized_content_hash("helloworld"));
  EXPECT_NE(normalized_content_hash("[abc] hello"), normalized_content_hash("hello"));
}

TEST(NormalizeTags, CleansDedupsAndCuts) {
  // Duplicates are found after cleaning, so "#Travel" and "travel" become one tag. "Notes" and
  // "##Misc" are dropped altogether, and the 40 letters are cut to 32.
  const std::vector<std::string> in = {
      "#Travel", "travel", "  Web   Dev ", "Notes", "", std::string(40, 'x'), "##Misc",
  };
  const std::vector<std::string> expected = {"travel", "web dev", std::string(32, 'x')};
  EXPECT_EQ(normalize_tags(in), expected);
}

TEST(NormalizeTags, KeepsTheFirstEight) {
  std::vector<std::string> in;
  for (char c = 'a'; c < 'a' + 10; ++c) in.push_back(std::string(1, c));
  const std::vector<std::string> expected = {"a", "b", "c", "d", "e", "f", "g", "h"};
  EXPECT_EQ(normalize_tags(in), expected);

  // Dropped tags do not count towards the eight.
  in.insert(in.begin(), {"note", "", "A"});
  // "A" becomes "a" and takes the first place, which turns the later "a" into a duplicate, so the
  // same eight remain.
  EXPECT_EQ(normalize_tags(in), expected);
}

// The hash signs are removed before trimming, so a leading space protects the one in " #rust".
// "###" is left empty and dropped.
TEST(NormalizeTags, HashOnlyRemovedAtTheVeryStart) {
  EXPECT_EQ(normalize_tags({" #rust"}), std::vector<std::string>{"#rust"});
  EXPECT_EQ(normalize_tags({"c#"}), std::vector<std::string>{"c#"});
  EXPECT_EQ(normalize_tags({"###"}), std::vector<std::string>{});
}

TEST(NormalizeTags, CutsAtCharactersNotBytes) {
  std::string forty_e;  // 40 × "É" (2 bytes each), lowercased to "é"
  for (int i = 0; i < 40; ++i) forty_e += "\xC3\x89";
  std::string thirty_two_e;
  for (int i = 0; i < 32; ++i) thirty_two_e += "\xC3\xA9";
  // The cut keeps 32 characters, here 64 bytes, and lowercasing works beyond ASCII.
  EXPECT_EQ(normalize_tags({forty_e}), std::vector<std::string>{thirty_two_e});

  // Four-byte characters are cut whole as well.
  std::string emoji;
  for (int i = 0; i < 33; ++i) emoji += "\xF0\x9F\x98\x80";
  const std::vector<std::string> out = normalize_tags({emoji});
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], emoji.substr(0, 32 * 4));
}

// Invalid bytes never crash the filter and never reach a hash as anything but U+FFFD.
TEST(NoiseFilter, InvalidUtf8IsHandled) {
  // An invalid byte is replaced before hashing, so it gives the same hash as text that really
  // contains U+FFFD.
  EXPECT_EQ(normalized_content_hash("A\xFF"), normalized_content_hash("a\xEF\xBF\xBD"));
  EXPECT_EQ(noise_reason("\xFF\xFE"), std::optional<std::string>("single token"));
  EXPECT_EQ(strip_bracket_prefixes("[\xFF] x"), "[\xFF] x");
  // Each of the two bad bytes gets its own U+FFFD, and so does the lone first byte of an
  // unfinished character.
  const std::vector<std::string> tags = normalize_tags({"\xFF\xFE tag", "\xE3"});
  EXPECT_EQ(tags, (std::vector<std::string>{"\xEF\xBF\xBD\xEF\xBF\xBD tag", "\xEF\xBF\xBD"}));
}

}  // namespace
}  // namespace tovrel
