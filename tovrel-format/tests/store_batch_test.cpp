// Saving many memories with one commit per group: every memory all or nothing, later memories
// seeing earlier ones, and a group whose transaction the database drops reporting every memory
// of it as not kept.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_test_support.hpp"
#include "tovrel-format/store_batch.hpp"
#include "tovrel-format/store_search.hpp"

namespace tovrel {
namespace {

using test::StoreTest;

class SaveBatchTest : public StoreTest {
 protected:
  std::vector<Tovrel> batch(const std::vector<std::string>& contents) {
    std::vector<Tovrel> out;
    for (const auto& c : contents) out.push_back(memory(c));
    return out;
  }

  // "stored", "duplicate", "noise" or "error: <text>" per memory.
  static std::vector<std::string> outcomes(const std::vector<StoreResult<SaveOutcome>>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) {
      if (!r) {
        out.push_back("error: " + r.error().detail());
      } else if (r->stored()) {
        out.push_back("stored");
      } else if (r->as<SaveOutcome::Duplicate>()) {
        out.push_back("duplicate");
      } else {
        out.push_back("noise");
      }
    }
    return out;
  }
};

TEST_F(SaveBatchTest, AFailingMemoryLeavesNothingAndTheOthersAreKept) {
  exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON tovrels WHEN NEW.content LIKE 'refused%' "
       "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;");
  const auto memories = batch({"the garden fence needs a new coat of paint", "refused memory about the fence",
                               "the garden fence needs a new coat of paint", "ls",
                               "the heating engineer comes on tuesday morning"});
  const auto results = store().with_connection(
      [&](sql::Connection& c) { return save_tovrel_batch(c, memories, SaveOptions{}, 2); });
  EXPECT_EQ(outcomes(results), (std::vector<std::string>{"stored", "error: refused by the test", "duplicate",
                                                         "noise", "stored"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels_fts"), 2);
  // The duplicate strengthened the first memory; the refused one left no full-text row or link.
  EXPECT_EQ(scalar("SELECT CAST(round(strength * 100) AS INTEGER) FROM tovrels WHERE id = '" + memories[0].id + "'"),
            110);
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrel_links WHERE source_id = '" + memories[1].id + "' OR target_id = '" +
                   memories[1].id + "'"),
            0);
  EXPECT_EQ(metric("noise_skips"), 1);
  EXPECT_EQ(metric("dedup_saves"), 1);
}

TEST_F(SaveBatchTest, AGroupTheDatabaseRollsBackReportsEveryMemoryOfIt) {
  // RAISE(ROLLBACK) ends the whole transaction, as a full disk or an I/O error would.
  exec("CREATE TEMP TRIGGER drop_all BEFORE INSERT ON tovrels WHEN NEW.content LIKE 'drops%' "
       "BEGIN SELECT RAISE(ROLLBACK, 'transaction dropped'); END;");
  const auto memories =
      batch({"first memory of group one about the boat", "second memory of group one about the dock",
             "third memory of group one about the harbour", "first memory of group two about the sails",
             "drops the whole group with it", "first memory after the dropped group", "last memory of all"});
  const auto results = store().with_connection(
      [&](sql::Connection& c) { return save_tovrel_batch(c, memories, SaveOptions{}, 3); });
  EXPECT_EQ(outcomes(results),
            (std::vector<std::string>{"stored", "stored", "stored", "error: transaction dropped",
                                      "error: transaction dropped", "stored", "stored"}));
  EXPECT_EQ(test::ids_of(*list_recent(store(), 10, 0, QuarantineFilter::Any)),
            (std::vector<std::string>{memories[6].id, memories[5].id, memories[2].id, memories[1].id,
                                      memories[0].id}));
  store().with_connection([](sql::Connection& c) { EXPECT_FALSE(c.in_transaction()); });
}

}  // namespace
}  // namespace tovrel
