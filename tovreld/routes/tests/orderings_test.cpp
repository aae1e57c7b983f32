// The result orderings: keys, directions, tie-breaks, the NaN rule, stability, and the same
// order from the insertion path (short lists) and the merge path (long lists).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "routes/orderings.hpp"

namespace tovrel {
namespace {

// Every ordering comparison with NaN is false, so neither score is greater and the next key
// decides.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string numbered(char prefix, std::size_t n) {
  std::string s(1, prefix);
  s += std::to_string(n);
  return s;
}

// Only the differences between values of s matter to the tests; the base is a fixed instant.
UtcTime at_seconds(int s) { return UtcTime{} + std::chrono::seconds(1'700'000'000 + s); }

ScoredHit hit(std::string id, double score, int created_s) {
  ScoredHit h;
  h.memory.id = std::move(id);
  h.memory.created_at = at_seconds(created_s);
  h.score = score;
  return h;
}

std::vector<std::string> ids(const std::vector<ScoredHit>& hits) {
  std::vector<std::string> out;
  for (const auto& h : hits) out.push_back(h.memory.id);
  return out;
}

// A view holds created_at as text, so its dates are compared as strings, while a hit compares time
// points.
MemoryView view(std::string id, double strength, double valence, std::string created_at) {
  MemoryView v;
  v.id = std::move(id);
  v.strength = strength;
  v.valence = valence;
  v.created_at = std::move(created_at);
  return v;
}

std::vector<std::string> ids(const std::vector<MemoryView>& views) {
  std::vector<std::string> out;
  for (const auto& v : views) out.push_back(v.id);
  return out;
}

struct HitCase {
  const char* name;
  std::vector<ScoredHit> input;
  std::vector<std::string> expected;
};

TEST(Orderings, HitsByScoreTable) {
  // The keys are score, then date, then id, all descending. A NaN on either side skips the score:
  // "nan" beats "old" with 9.0 because its date is later. Ids compare by byte, so "B" (0x42) ranks
  // below "ab" (0x61 first).
  const std::vector<HitCase> cases = {
      {"higher score first whatever the dates", {hit("a", 1.2, 50), hit("b", 1.5, 1)}, {"b", "a"}},
      {"equal scores: newer first", {hit("a", 1.0, 1), hit("b", 1.0, 2)}, {"b", "a"}},
      {"equal scores and dates: greater id first", {hit("a", 1.0, 1), hit("b", 1.0, 1)}, {"b", "a"}},
      {"ids compare as bytes, longer prefix greater", {hit("ab", 1.0, 1), hit("abc", 1.0, 1), hit("B", 1.0, 1)},
       {"abc", "ab", "B"}},
      {"NaN score falls through to the date", {hit("old", 9.0, 1), hit("nan", kNaN, 2)}, {"nan", "old"}},
      {"NaN score against an older hit of any score", {hit("nan", kNaN, 1), hit("new", -5.0, 2)}, {"new", "nan"}},
      {"NaN against NaN: date then id", {hit("x", kNaN, 1), hit("z", kNaN, 1), hit("y", kNaN, 3)}, {"y", "z", "x"}},
      {"empty", {}, {}},
      {"one", {hit("only", 0.1, 1)}, {"only"}},
  };
  // Copied by value because the sort works in place and the table is const.
  for (auto c : cases) {
    sort_hits_by_score(c.input);
    EXPECT_EQ(ids(c.input), c.expected) << c.name;
  }
}

TEST(Orderings, HitDatesCompareToTheNanosecond) {
  std::vector<ScoredHit> hits = {hit("a", 1.0, 1), hit("b", 1.0, 1)};
  // Without this nanosecond the dates would tie and the greater id "b" would come first.
  hits[0].memory.created_at += std::chrono::nanoseconds(1);
  sort_hits_by_score(hits);
  EXPECT_EQ(ids(hits), (std::vector<std::string>{"a", "b"}));
}

TEST(Orderings, ViewOrderingsTable) {
  const std::string t0 = "2026-01-02T10:20:30+00:00";
  // Up to the seconds the text equals t0; then '.' (0x2E) meets '+' (0x2B), so the text with the
  // fraction is the greater one.
  const std::string t_frac = "2026-01-02T10:20:30.250+00:00";
  const std::string t_later = "2026-01-02T10:20:31+00:00";
  struct Case {
    const char* name;
    // A plain function pointer lets one table cover all three view orderings.
    void (*sort)(std::vector<MemoryView>&);
    std::vector<MemoryView> input;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"strength descending", sort_views_by_strength, {view("a", 0.4, 0, t_later), view("b", 0.9, 0, t0)}, {"b", "a"}},
      {"equal strength: later created_at text first", sort_views_by_strength,
       {view("a", 0.5, 0, t0), view("b", 0.5, 0, t_later)}, {"b", "a"}},
      {"NaN strength: created_at decides", sort_views_by_strength,
       {view("a", 2.0, 0, t0), view("b", kNaN, 0, t_later)}, {"b", "a"}},
      {"valence descending", sort_views_by_valence, {view("a", 0, -0.5, t_later), view("b", 0, 0.5, t0)}, {"b", "a"}},
      {"equal valence and date: greater id", sort_views_by_valence,
       {view("a", 0, 0.1, t0), view("c", 0, 0.1, t0), view("b", 0, 0.1, t0)}, {"c", "b", "a"}},
      {"recency: the fraction makes the text greater", sort_views_by_recency,
       {view("whole", 0, 0, t0), view("frac", 0, 0, t_frac)}, {"frac", "whole"}},
      {"recency ignores strength", sort_views_by_recency,
       {view("strong", 2.0, 0, t0), view("new", 0.0, 0, t_later)}, {"new", "strong"}},
  };
  for (auto c : cases) {
    c.sort(c.input);
    EXPECT_EQ(ids(c.input), c.expected) << c.name;
  }
}

// Long lists take the merge path: it must give exactly what a stable sort gives for a proper
// strict weak order (no NaN), and keep equal elements in input order.
TEST(Orderings, MergePathMatchesStableSortAndIsStable) {
  // The fixed seed lets a failure be repeated with the same build.
  std::mt19937 rng(7);
  for (std::size_t n : {21u, 33u, 64u, 257u}) {
    std::vector<ScoredHit> hits;
    for (std::size_t i = 0; i < n; ++i) {
      // Quarters from 0 to 1 are exact in binary, so equal scores really compare equal.
      const double s = static_cast<double>(rng() % 5) / 4.0;  // many ties
      // Five scores, seven ids and three dates allow 105 combinations, so 257 hits must contain
      // some that tie on every key.
      hits.push_back(hit(numbered('h', rng() % 7), s, static_cast<int>(rng() % 3)));
      hits.back().memory.content = numbered('c', i);  // tells apart hits the order holds equal
    }
    auto expected_hits = hits;
    std::stable_sort(expected_hits.begin(), expected_hits.end(), [](const ScoredHit& a, const ScoredHit& b) {
      if (a.score != b.score) return a.score > b.score;
      if (a.memory.created_at != b.memory.created_at) return a.memory.created_at > b.memory.created_at;
      return a.memory.id > b.memory.id;
    });
    // The content is included because it is no sort key: two fully tied hits in swapped order
    // would look the same without it.
    auto order_of = [](const std::vector<ScoredHit>& v) {
      std::vector<std::tuple<double, UtcTime, std::string, std::string>> out;
      for (const auto& h : v) out.emplace_back(h.score, h.memory.created_at, h.memory.id, h.memory.content);
      return out;
    };
    sort_hits_by_score(hits);
    EXPECT_EQ(order_of(hits), order_of(expected_hits)) << n;
  }
}

// A long list with NaN scores: the sort ends, loses nothing, and orders the non-NaN ones among
// themselves by score wherever no NaN stands between them in a merge.
TEST(Orderings, MergePathWithNaNKeepsEveryElement) {
  // With NaN the order can run in a circle: score 2 at date 1 beats score 1 at date 3, which beats
  // NaN at date 2, which beats the first. No single right order exists, so only completeness is
  // checked.
  std::vector<ScoredHit> hits;
  // Every fourth score is NaN, 13 of 50.
  for (int i = 0; i < 50; ++i) hits.push_back(hit(numbered('h', 100 + i), i % 4 == 0 ? kNaN : i * 0.1, i % 9));
  sort_hits_by_score(hits);
  auto got = ids(hits);
  // Ids 100 to 149 all have three digits, so sorting them as text gives numeric order, and a lost
  // or doubled hit shows up.
  std::sort(got.begin(), got.end());
  std::vector<std::string> all;
  for (int i = 0; i < 50; ++i) all.push_back(numbered('h', 100 + i));
  EXPECT_EQ(got, all);
}

}  // namespace
}  // namespace tovrel
