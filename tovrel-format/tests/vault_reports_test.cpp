#include "tovrel-format/vault_reports.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_test_support.hpp"
#include "tovrel-format/audit_ledger.hpp"

namespace tovrel {
namespace {

using test::StoreTest;

class Reports : public StoreTest {
 protected:
  template <class F>
  auto on_conn(F f) {
    return store().with_connection(f);
  }
};

TEST_F(Reports, AuditRowsThatDoNotReadAreLeftOutAndTheRestStillCome) {
  ASSERT_TRUE(
      exec("INSERT INTO access_events (memory_id, op, client, content_hash, at) VALUES "
           "('m1', 'get', 'http', NULL, '2024-05-01T10:00:01+00:00'), "
           "('m2', 'get', X'0102', NULL, '2024-05-01T10:00:02+00:00'), "
           "('m3', 'export', 'cli', 'h3', '2024-05-01T10:00:03+00:00'), "
           "('m4', 'get', CAST(X'C328' AS TEXT), NULL, '2024-05-01T10:00:04+00:00'), "
           "('m5', 'search_hit', 'http', 7.5, '2024-05-01T10:00:05+00:00')"));
  auto rows = on_conn([](sql::Connection& c) { return list_access_events(c, "2024-05-01T10:00:00+00:00", 10); });
  ASSERT_TRUE(rows) << rows.error().to_string();
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.memory_id);
  // The hash 7.5 is stored as text by the column's affinity and reads.
  EXPECT_EQ(ids, (std::vector<std::string>{"m5", "m3", "m1"}));
  EXPECT_EQ((*rows)[2].content_hash, std::nullopt);
  EXPECT_EQ((*rows)[1].content_hash, "h3");

  // The bound is exclusive, and the limit counts rows that read.
  auto after = on_conn([](sql::Connection& c) { return list_access_events(c, "2024-05-01T10:00:03+00:00", 1); });
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 1u);
  EXPECT_EQ((*after)[0].memory_id, "m5");
}

TEST_F(Reports, CaptureCounterIsEstimatedOnceFromTheStoredText) {
  auto counters = [&] { return on_conn([](sql::Connection& c) { return read_co2_counters(c); }); };
  // Nothing stored: nothing estimated, nothing written.
  EXPECT_EQ(counters().capture_tokens, 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM app_metrics WHERE key = 'capture_tokens'"), 0);

  put(memory("abc"));  // 3 characters: still nothing
  EXPECT_EQ(counters().capture_tokens, 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM app_metrics WHERE key = 'capture_tokens'"), 0);

  put(memory("d\u00e9fghij"));  // 7 more characters (8 bytes): 10 characters, 2 tokens
  const Co2Counters c = counters();
  EXPECT_EQ(c.capture_tokens, 2);
  EXPECT_EQ(c.total_captures, 2);
  EXPECT_EQ(metric("capture_tokens"), 2);
  // From now on the stored counter is what counts.
  ASSERT_TRUE(exec("UPDATE app_metrics SET value = 40 WHERE key = 'capture_tokens'"));
  EXPECT_EQ(counters().capture_tokens, 40);
  // A row holding 0 stays 0 while every read answers the estimate.
  ASSERT_TRUE(exec("UPDATE app_metrics SET value = 0 WHERE key = 'capture_tokens'"));
  EXPECT_EQ(counters().capture_tokens, 2);
  EXPECT_EQ(metric("capture_tokens"), 0);
}

TEST_F(Reports, ActivityFailsOnACreationTimeThatIsNoDate) {
  put(memory("dated today"));
  auto fine = on_conn([](sql::Connection& c) { return count_memories_per_day(c, 0); });
  ASSERT_TRUE(fine);
  EXPECT_EQ(fine->size(), 0u) << "the test clock is in 2024, before today's window";
  auto year = on_conn([](sql::Connection& c) { return count_memories_per_day(c, 100000); });
  ASSERT_TRUE(year);
  ASSERT_EQ(year->size(), 1u);
  EXPECT_EQ((*year)[0], (DayCount{"2024-05-01", 1}));

  // Sorts after any window start but is no date: its day is NULL, which does not read.
  ASSERT_TRUE(exec("UPDATE tovrels SET created_at = 'zzzz'"));
  EXPECT_FALSE(on_conn([](sql::Connection& c) { return count_memories_per_day(c, 30); }));
}

TEST_F(Reports, LayerCountsStopAtTheCap) {
  for (int i = 0; i < 3; ++i) put(memory("episode " + std::to_string(i) + " about caching builds"));
  auto capped = on_conn([](sql::Connection& c) { return count_layer(c, Layer::Episodic, 2); });
  ASSERT_TRUE(capped);
  EXPECT_EQ(*capped, 2u);
  EXPECT_EQ(on_conn([](sql::Connection& c) { return count_layer(c, Layer::Episodic, 100000); }), 3u);
  EXPECT_EQ(on_conn([](sql::Connection& c) { return count_layer(c, Layer::Semantic, 100000); }), 0u);
}

}  // namespace
}  // namespace tovrel
