// The demo's samples and strengths, and the float form of the backfill summary.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <string>

#include "cli/demo_backfill.hpp"
#include "cli/demo_memories.hpp"
#include "tovrel-format/tovrel.hpp"

namespace {

using namespace tovrel;

// The samples are written as stored records: every layer and source must read back as itself
// (a misspelt name would be stored as its parser's fallback) and no two may share a content.
TEST(DemoMemories, EverySampleNamesAKnownLayerAndSourceAndIsDistinct) {
  const auto samples = demo_memories();
  std::set<std::string> contents;
  for (const DemoSample& s : samples) {
    ASSERT_TRUE(parse_layer(s.layer).has_value()) << s.layer;
    EXPECT_EQ(layer_text(*parse_layer(s.layer)), s.layer);
    ASSERT_TRUE(parse_source_kind(s.source).has_value()) << s.source;
    EXPECT_EQ(source_kind_text(*parse_source_kind(s.source)), s.source);
    EXPECT_FALSE(s.tags[0].empty());
    EXPECT_FALSE(s.tags[1].empty());
    contents.insert(s.content);
  }
  EXPECT_EQ(contents.size(), samples.size());
}

TEST(DemoStrength, RollingHashScaledIntoItsRange) {
  EXPECT_EQ(demo_strength(""), 0.3);
  // "a": h = 97, a tiny fraction of 2^64 above the floor.
  EXPECT_EQ(demo_strength("a"), 0.3 + 0.7 * (97.0 * 0x1p-64));
  for (const DemoSample& s : demo_memories()) {
    EXPECT_GE(demo_strength(s.content), 0.3);
    EXPECT_LE(demo_strength(s.content), 1.0);
  }
}

TEST(ShortestDecimal, FewestDigitsWithoutExponent) {
  const std::pair<double, std::string> cases[] = {
      {0.35, "0.35"}, {0.5, "0.5"}, {1.0, "1"}, {0.0, "0"}, {-0.25, "-0.25"}, {1e-7, "0.0000001"},
      {1e20, "100000000000000000000"}, {std::numeric_limits<double>::infinity(), "inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [value, text] : cases) EXPECT_EQ(shortest_decimal(value), text) << value;
}

}  // namespace
