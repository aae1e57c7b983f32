/*
 * Tests the path from stored memories to ranked recall candidates: converting one memory, ordering
 * a list by strength, and the full query against a real store. The query tests fill the store with
 * generated rows whose ages and strengths are arranged so that the recency window, the threshold
 * and the limit each change the result.
 */
#include "tovrel-format/adapter.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_test_support.hpp"

namespace tovrel {
namespace {

std::vector<std::string> ids(const std::vector<RecallCandidate>& list) {
  std::vector<std::string> out;
  for (const auto& c : list) out.push_back(c.id);
  return out;
}

TEST(ToRecallCandidate, TakesIdContentLayerAndStrength) {
  Tovrel t = Tovrel::make("a decision about the cache", SourceKind::Chat, nlohmann::json::object());
  t.layer = Layer::Semantic;
  t.strength = 1.25;
  // The id is copied first because the memory is moved into the conversion.
  const std::string id = t.id;
  RecallCandidate c = to_recall_candidate(std::move(t));
  EXPECT_EQ(c, (RecallCandidate{id, "a decision about the cache", Layer::Semantic, 1.25}));
}

TEST(SortCandidatesByStrength, StableStrongestFirstNanLast) {
  // NaN compares false with every number, so a plain greater-than comparison would not give the
  // sort a valid ordering.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<RecallCandidate> list = {
      {"a", "", Layer::Episodic, 0.5}, {"n", "", Layer::Episodic, nan}, {"b", "", Layer::Episodic, 0.9},
      {"c", "", Layer::Episodic, 0.5}, {"d", "", Layer::Episodic, 0.9},
  };
  sort_candidates_by_strength(list);
  // Equal strengths keep their input order: b before d at 0.9, a before c at 0.5.
  EXPECT_EQ(ids(list), (std::vector<std::string>{"b", "d", "a", "c", "n"}));
}

class RecallQuery : public test::StoreTest {
 protected:
  // Memories m1 .. m<count>, one second apart (m<count> newest). Strength 0.5, except: every
  // tenth 0.2; m1 (the oldest) 1.9; m501 1.8; m2300 and m2400 1.2. m2499 is quarantined.
  void fill(int count) {
    // The order of the CASE branches matters. 2300 and 2400 are also multiples of ten, and 2499 is
    // divisible by three, so the special cases must come before the general ones.
    ASSERT_TRUE(exec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(count) +
        ") INSERT INTO tovrels (id, layer, source, privacy_level, content, context, strength, retrievals, imagined, "
        "grounded, created_at, tags, modified_at) "
        "SELECT printf('m%d', i), CASE WHEN i = 2499 THEN 'imagined' WHEN i % 3 = 0 THEN 'semantic' ELSE 'episodic' "
        "END, "
        "'interaction', 'cloud_first', printf('memory %d', i), '{}', "
        "CASE WHEN i = 1 THEN 1.9 WHEN i = 501 THEN 1.8 WHEN i IN (2300, 2400) THEN 1.2 WHEN i % 10 = 0 THEN 0.2 "
        "ELSE 0.5 END, 0, CASE WHEN i = 2499 THEN 1 ELSE 0 END, 0, "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1714557600 + i, 'unixepoch'), '[]', "
        "strftime('%Y-%m-%dT%H:%M:%S+00:00', 1714557600 + i, 'unixepoch') FROM n"));
  }
};

TEST_F(RecallQuery, EmptyVault) {
  auto r = recall_query(store(), 0.0, 1000);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_TRUE(r->empty());
}

TEST_F(RecallQuery, StrongestOfTheNewest2000) {
  // With 2500 rows the newest 2000 are m501 to m2500, which puts m501 just inside the window. Of
  // these, 198 have strength 0.2 and fall below the threshold, leaving 1802 for the limit of 1000
  // to cut. m2500 is one of the weak ones, so m2499 leads the 0.5 group.
  ASSERT_NO_FATAL_FAILURE(fill(2500));
  auto r = recall_query(store(), 0.3, 1000);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  ASSERT_EQ(r->size(), 1000u);
  // m1 is the strongest memory of all but older than the newest 2000; equal strengths newest first.
  const std::vector<std::string> head = {"m501", "m2400", "m2300", "m2499", "m2498", "m2497"};
  const auto got = ids(*r);
  EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 6), head);
  EXPECT_EQ((*r)[3], (RecallCandidate{"m2499", "memory 2499", Layer::Imagined, 0.5}));
  for (const auto& c : *r) {
    EXPECT_NE(c.id, "m1");
    EXPECT_GE(c.strength, 0.3) << c.id;
  }
}

TEST_F(RecallQuery, ThresholdAndLimit) {
  ASSERT_NO_FATAL_FAILURE(fill(2500));
  struct Case {
    double min;
    std::size_t limit;
    std::size_t size;
    std::vector<std::string> head;
  };
  // In the first case m1 is missing despite its strength of 1.9, because the window is applied
  // before the threshold. It appears only when the limit of 5000 widens the window to all 2500
  // rows.
  const Case cases[] = {
      {1.0, 1000, 3, {"m501", "m2400", "m2300"}},  // strength can exceed 1.0
      {0.0, 1000, 1000, {"m501", "m2400", "m2300", "m2499"}},
      {0.0, 5000, 2500, {"m1", "m501", "m2400"}},  // a limit above 2000 reads that many
      {0.3, 2, 2, {"m501", "m2400"}},
      {0.3, 0, 0, {}},
      {2.5, 1000, 0, {}},
  };
  for (const Case& c : cases) {
    auto r = recall_query(store(), c.min, c.limit);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(r->size(), c.size) << c.min << " " << c.limit;
    const auto got = ids(*r);
    // Only the leading ids are compared, and the min keeps a short result from being read past its
    // end. An empty head checks nothing, so those cases rest on the size.
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + std::min(got.size(), c.head.size())), c.head)
        << c.min << " " << c.limit;
  }
}

TEST_F(RecallQuery, AListingErrorIsPassedOn) {
  ASSERT_NO_FATAL_FAILURE(fill(3));
  // One unreadable row among three must fail the whole query rather than be silently left out.
  ASSERT_TRUE(exec("UPDATE tovrels SET content = X'00' WHERE id = 'm2'"));  // a blob where text must be
  auto r = recall_query(store(), 0.0, 1000);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Database);
}

}  // namespace
}  // namespace tovrel
