// Saving many memories with one commit per group: every memory all or nothing, later memories
// seeing earlier ones, a group whose transaction the database drops reporting every memory of it
// as not kept, and a group that ends early.
#include <cstddef>
#include <functional>
#include <cstdint>
#include <span>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_test_support.hpp"
#include "support/temp_env.hpp"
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
  ASSERT_TRUE(
      exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON tovrels WHEN NEW.content LIKE 'refused%' "
           "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"));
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
  ASSERT_TRUE(
      exec("CREATE TEMP TRIGGER drop_all BEFORE INSERT ON tovrels WHEN NEW.content LIKE 'drops%' "
           "BEGIN SELECT RAISE(ROLLBACK, 'transaction dropped'); END;"));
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

// A group that is told it has enough takes its first memory all the same and no further one (a
// refused first memory included: it is the group); one never told so takes as many as a commit
// holds. What it does not take is left to the caller, untouched.
TEST_F(SaveBatchTest, AGroupEndsOnceItHasEnoughAndTakesAtLeastOneMemory) {
  ASSERT_TRUE(
      exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON tovrels WHEN NEW.content LIKE 'refused%' "
           "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END;"));
  const auto memories = batch({"the ferry timetable changes in october", "refused memory about the ferry",
                               "the ferry office moved to the harbour", "the harbour car park closes at ten",
                               "the october timetable adds a late ferry"});
  const std::function<bool()> at_once = [] { return true; };
  const std::function<bool()> never = [] { return false; };
  struct Step {
    const std::function<bool()>* enough;
    std::size_t per_commit;
    std::vector<std::string> outcomes;  // of the memories the group took
  };
  const std::vector<Step> steps = {
      {&at_once, 4096, {"stored"}},
      {&at_once, 4096, {"error: refused by the test"}},
      {&never, 2, {"stored", "stored"}},
      {&never, 4096, {"stored"}},
  };
  std::size_t next = 0;
  for (const Step& step : steps) {
    const auto results = store().with_connection([&](sql::Connection& c) {
      return save_tovrel_group(c, std::span<const Tovrel>(memories).subspan(next), SaveOptions{}, *step.enough,
                               step.per_commit);
    });
    EXPECT_EQ(outcomes(results), step.outcomes) << "from memory " << next;
    next += results.size();
    EXPECT_EQ(scalar("SELECT count(*) FROM tovrels"), static_cast<std::int64_t>(next) - (next > 1 ? 1 : 0));
  }
  EXPECT_EQ(next, memories.size());
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels_fts"), 4);
}

// A group saved at once (no savepoint per memory, full-text rows written at the end of the
// group) stores what saving the memories one by one stores: rows and their rowids, full-text
// rows, the links memories of one group make to each other, counters. The batch repeats an
// id (its full-text row is that of the last save), a content (a duplicate) and has noise.
TEST_F(SaveBatchTest, AGroupSavedAtOnceStoresWhatSavesOneByOneStore) {
  test::TempDir other_dir;
  auto other = open_with_passphrase(other_dir.path(), std::nullopt);
  ASSERT_TRUE(other.has_value()) << other.error().to_string();

  const auto in_session = [](const char* session) { return nlohmann::json{{"session_id", session}}; };
  std::vector<Tovrel> earlier = {memory("the deploy of the billing service went out on monday", SourceKind::Chat,
                                        in_session("s-1")),
                                 memory("a note about the garden before the import", SourceKind::Window)};
  earlier[0].tags = {"deploy", "billing"};
  std::vector<Tovrel> memories;
  const std::vector<std::tuple<const char*, SourceKind, const char*, std::vector<std::string>>> inputs = {
      {"the billing deploy needs a rollback plan", SourceKind::Chat, "s-1", {"deploy", "billing"}},
      {"the cache warms up slowly after a deploy", SourceKind::Chat, "s-2", {"deploy", "cache"}},
      {"window title: quarterly planning sheet", SourceKind::Window, nullptr, {}},
      {"ls", SourceKind::Interaction, nullptr, {}},
      {"the cache warms up slowly after a deploy", SourceKind::Agent, "s-2", {"cache"}},
      {"the billing rollback plan was reviewed", SourceKind::Chat, "S-1", {"billing", "review"}},
      {"an agent summarised the cache incident", SourceKind::Agent, "s-3", {"cache", "incident"}},
      {"the garden fence still needs paint", SourceKind::Window, nullptr, {"garden"}},
  };
  for (const auto& [content, source, session, tags] : inputs) {
    Tovrel m = memory(content, source, session ? in_session(session) : nlohmann::json::object());
    m.tags = tags;
    memories.push_back(std::move(m));
  }
  // Saved again later in the batch under the same id, with another text.
  memories.push_back(memories[1]);
  memories.back().content = "the cache warms up quickly since the fix";
  memories.back().tags = {"cache", "fix"};

  const auto save_all = [&](const TovrelStore& into, bool batch) {
    set_now(test::test_epoch() + std::chrono::hours(1));
    std::vector<std::string> out;
    into.with_connection([&](sql::Connection& c) {
      for (const Tovrel& m : earlier) EXPECT_TRUE(save_tovrel(c, m, SaveOptions{}).has_value());
      std::vector<StoreResult<SaveOutcome>> results;
      if (batch) {
        results = save_tovrel_batch(c, memories, SaveOptions{}, 5);
      } else {
        for (const Tovrel& m : memories) results.push_back(save_tovrel(c, m, SaveOptions{}));
      }
      out = outcomes(results);
    });
    return out;
  };
  const auto dump = [](const TovrelStore& from) {
    return from.with_connection([](sql::Connection& c) {
      std::vector<std::vector<std::vector<std::string>>> tables;
      for (const char* sql :
           {"SELECT rowid, id, layer, source, content, context, strength, retrievals, created_at, last_retrieved, "
            "modified_at, project, tags, content_hash FROM tovrels ORDER BY rowid",
            "SELECT rowid, id, content FROM tovrels_fts ORDER BY rowid",
            "SELECT source_id, target_id, weight, link_type FROM tovrel_links ORDER BY source_id, target_id",
            "SELECT key, value FROM app_metrics ORDER BY key"}) {
        tables.push_back(test::query_rows(c, sql));
      }
      return tables;
    });
  };

  const auto batch_outcomes = save_all(store(), true);
  const auto single_outcomes = save_all(*other, false);
  EXPECT_EQ(batch_outcomes, (std::vector<std::string>{"stored", "stored", "stored", "noise", "duplicate", "stored",
                                                      "stored", "stored", "stored"}));
  EXPECT_EQ(batch_outcomes, single_outcomes);
  const auto batch_rows = dump(store());
  EXPECT_EQ(batch_rows, dump(*other));
  // The links between memories of the batch are there to compare, and the repeated id has one
  // full-text row, of its last text.
  std::string batch_ids;
  for (const Tovrel& m : memories) batch_ids += (batch_ids.empty() ? "'" : ", '") + m.id + "'";
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrel_links WHERE source_id IN (" + batch_ids + ") AND target_id IN (" +
                   batch_ids + ")"),
            3);
  EXPECT_EQ(rows("SELECT content FROM tovrels_fts WHERE id = '" + memories[1].id + "'"),
            (std::vector<std::vector<std::string>>{{"the cache warms up quickly since the fix"}}));
}

}  // namespace
}  // namespace tovrel
