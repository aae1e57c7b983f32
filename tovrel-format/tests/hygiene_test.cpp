/*
 * Runs the decay pass and the weekly consolidation on a test store and compares the rows they
 * leave with hand-worked results. A test first stores memories through add(), which sets the
 * columns that matter by SQL, then fixes the clock with set_now(T()) right before the run, because
 * expected times are counted from that run's first clock read. The Weekly fixture builds on
 * Hygiene and adds memories around the promotion and pruning limits, with rows in the tables that
 * refer to them. Failure tests check that promotions, strength changes and deletions are undone
 * together. The last test stores the records that describe finished runs.
 */
#include "tovrel-format/hygiene.hpp"

#include <chrono>
#include <cmath>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/store_test_support.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/store_search.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

class Hygiene : public test::StoreTest {
 protected:
  // The clock of the run under test: each clock read adds 1 ms, so the operation's "now" is
  // T + 1 ms when it is the next reader after set_now(T).
  static UtcTime T() { return test::test_epoch() + 1000h; }
  // Offsets count from the run's own "now", not from T(), so at(-24h) falls exactly on the one-day
  // cut-off and at(-24h - 1ms) just misses it.
  static std::string at(std::chrono::milliseconds offset) { return format_store_time(T() + 1ms + offset); }

  // A stored memory whose hygiene columns are then set directly.
  std::string add(const std::string& content, const std::string& sets, std::optional<std::vector<double>> embedding = {}) {
    Tovrel t = memory(content);
    put(t, std::move(embedding));
    // The text in sets goes into the UPDATE as raw SQL, so callers must quote string values
    // themselves. Columns it does not name keep what put() stored.
    EXPECT_TRUE(exec("UPDATE tovrels SET " + sets + " WHERE id = '" + t.id + "'"));
    return t.id;
  }
  // A NULL strength comes back as NaN, which is unequal to every number, so both EXPECT_EQ and
  // EXPECT_NEAR fail on it instead of mistaking it for 0.
  double strength_of(const std::string& id) {
    return store().with_connection([&](sql::Connection& c) {
      auto st = c.prepare("SELECT strength FROM tovrels WHERE id = ?1");
      EXPECT_TRUE(st && st->bind_text(1, id) && st->step().value_or(false));
      return st->column_double(0).value_or(NAN);
    });
  }
  // Ordering by id makes two snapshots comparable row by row.
  Rows sync_columns() { return rows("SELECT id, modified_at, synced_at FROM tovrels ORDER BY id"); }
};

// Quotes are added but not doubled inside, so the text must not contain a single quote.
std::string sq(const std::string& s) { return "'" + s + "'"; }

TEST_F(Hygiene, DecayTable) {
  struct Case {
    const char* name;
    double strength;
    int retrievals;
    std::string created_at;
    std::optional<std::string> last_retrieved;
    double expected;
    bool counted;  // decayed (rewritten), or strengthened for the recent ones
  };
  const auto day = std::chrono::milliseconds{24h};
  // The cut-off belongs to the recent side: a memory retrieved exactly 24 hours before "now" is
  // strengthened, one retrieved 1 ms earlier decays as 1 day old.
  const std::string cutoff = at(-day);
  // Age counts from last_retrieved, or from created_at when that is missing or unreadable. With 2
  // retrievals and 3 days the exponent is 3 / (3 × 3) = 1/3. Results are clamped to at least 0.01,
  // and a row is rewritten and counted when it changes by more than 0.001: 0.005 raised to 0.01
  // counts, while 0.01 staying at 0.01 does not.
  const Case decay_cases[] = {
      // e^(-d / (3 (retrievals + 1))), d in whole days
      {"never retrieved, 10 days old", 1.0, 0, at(-10 * day), {}, std::exp(-10.0 / 3.0), true},  // 0.0357
      {"2 retrievals, last 3 days ago", 1.0, 2, at(-30 * day), at(-3 * day), std::exp(-1.0 / 3.0), true},  // 0.7165
      {"2.5 days count as 2", 1.0, 0, at(-60h), {}, std::exp(-2.0 / 3.0), true},
      {"retrieved just before the cut-off: 1 day", 1.0, 0, at(-40 * day), at(-day - 1ms), std::exp(-1.0 / 3.0), true},
      {"12 hours old keeps its strength", 1.0, 0, at(-12h), {}, 1.0, false},
      {"12 hours old at 0.005 is raised to the floor", 0.005, 0, at(-12h), {}, 0.01, true},
      {"the floor is never rewritten", 0.01, 0, at(-100 * day), {}, 0.01, false},
      {"a reference in the future counts as 0 days", 1.0, 0, at(5 * day), {}, 1.0, false},
      {"unreadable last_retrieved falls back to created_at", 1.0, 0, at(-10 * day), "0000-bad", std::exp(-10.0 / 3.0),
       true},
      {"unreadable times fall back to now", 0.7, 0, "0000-bad", {}, 0.7, false},
      // 0.3 (1 - e^(-1/300)) = 0.000998 is not more than 0.001; 0.31 (1 - e^(-1/300)) = 0.00103 is.
      {"a change of 0.000998 is not written", 0.3, 99, at(-25h), {}, 0.3, false},
      {"a change of 0.00103 is written", 0.31, 99, at(-25h), {}, 0.31 * std::exp(-1.0 / 300.0), true},
  };
  // A recent retrieval adds 0.15, capped at 2.0: 0.5 becomes 0.65, and 1.95 becomes 2.0 rather
  // than 2.10. A row already at the cap is still counted, unlike an unchanged row on the decay
  // side.
  const Case strengthen_cases[] = {
      {"retrieved 2 hours ago at 1.95", 1.95, 3, at(-30 * day), at(-2h), 2.0, true},
      {"already at 2.0 still counts", 2.0, 1, at(-30 * day), at(-1h), 2.0, true},
      {"retrieved exactly at the cut-off", 1.0, 0, at(-30 * day), cutoff, 1.15, true},
      {"retrieved 23 hours ago", 0.5, 2, at(-3 * day), at(-23h), 0.65, true},
  };
  // The pointers refer to elements of the two arrays above, since the spans in the loop are views
  // and copy no Case. Insertion order matters too: stored[0] is the 10-day-old memory that the
  // later passes look up.
  std::vector<std::pair<const Case*, std::string>> stored;
  std::uint32_t expect_decayed = 0, expect_strengthened = 0;
  for (const auto& group : {std::span<const Case>(decay_cases), std::span<const Case>(strengthen_cases)}) {
    for (const Case& c : group) {
      // std::to_string writes six decimals, so a strength with more digits would be stored rounded
      // and miss the 1e-12 tolerance below.
      std::string sets = "strength = " + std::to_string(c.strength) + ", retrievals = " + std::to_string(c.retrievals) +
                         ", created_at = " + sq(c.created_at) +
                         ", last_retrieved = " + (c.last_retrieved ? sq(*c.last_retrieved) : "NULL");
      stored.emplace_back(&c, add(c.name, sets));
    }
  }
  for (const Case& c : decay_cases) expect_decayed += c.counted ? 1 : 0;
  for (const Case& c : strengthen_cases) expect_strengthened += c.counted ? 1 : 0;
  // Half of the rows are marked as synced at their last change, so the snapshot also covers
  // memories for which a newer modified_at would mean another push.
  ASSERT_TRUE(exec("UPDATE tovrels SET synced_at = modified_at WHERE rowid % 2 = 0"));
  const Rows sync_before = sync_columns();

  // Nothing may read the clock between this and the pass. One extra read would move "now" by 1 ms,
  // and the memory exactly at the cut-off would decay instead of gaining 0.15.
  set_now(T());
  auto counts = apply_decay(store());
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_EQ(counts->decayed, expect_decayed);
  EXPECT_EQ(counts->strengthened, expect_strengthened);
  // The tolerance is far below the 0.001 write threshold, so a small change that was wrongly
  // written would show: 0.3 would have become about 0.299.
  for (const auto& [c, id] : stored) EXPECT_NEAR(strength_of(id), c->expected, 1e-12) << c->name;
  EXPECT_EQ(sync_columns(), sync_before);  // decay alone never makes a memory due for a push

  // Each pass applies the curve again from the same reference time: a minute later the
  // 10-day-old memory falls to the floor (0.0357 × 0.0357 < 0.01) and stays there.
  for (int pass = 1; pass <= 2; ++pass) {
    set_now(T() + pass * 1min);
    ASSERT_TRUE(apply_decay(store()).has_value());
    EXPECT_EQ(strength_of(stored[0].second), 0.01) << "pass " << pass;
  }
}

// The two healthy rows would end at 1.15 and about 0.036 if their updates were kept. Finding both
// at 1.0 shows that strengthening and decay share one transaction.
TEST_F(Hygiene, AnUnreadableCandidateRollsTheWholePassBack) {
  const std::string recent = add("recent one", "strength = 1.0, last_retrieved = " + sq(at(-1h)));
  const std::string old = add("old one", "strength = 1.0, created_at = " + sq(at(-std::chrono::milliseconds{240h})));
  // SQLite keeps text that does not look like a number as text even in a numeric column, so the
  // UPDATE succeeds and the trouble first appears when the pass reads the row.
  add("broken one", "strength = 'not a number'");
  set_now(T());
  auto counts = apply_decay(store());
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(strength_of(recent), 1.0);
  EXPECT_EQ(strength_of(old), 1.0);
}

// A stop is reported as an error that carries kDecayStopped, not as a success with partial counts,
// so a caller can tell it from a finished pass.
TEST_F(Hygiene, AStoppedPassRollsBackAndSaysSo) {
  const std::string recent = add("recent one", "strength = 1.0, last_retrieved = " + sq(at(-1h)));
  const std::string old = add("old one", "strength = 1.0, created_at = " + sq(at(-std::chrono::milliseconds{240h})));
  std::stop_source stop;
  // The stop is requested before the pass begins, which makes the outcome independent of thread
  // timing.
  stop.request_stop();
  set_now(T());
  auto counts = store().with_connection([&](sql::Connection& c) { return apply_decay(c, stop.get_token()); });
  ASSERT_FALSE(counts.has_value());
  EXPECT_NE(counts.error().to_string().find(kDecayStopped), std::string::npos) << counts.error().to_string();
  EXPECT_EQ(strength_of(recent), 1.0);
  EXPECT_EQ(strength_of(old), 1.0);
}

// An empty store is a success with zero counts, not an error. The closing BEGIN works as a probe,
// because SQLite refuses to begin a transaction inside another one.
TEST_F(Hygiene, NothingToDoCommitsEmptyRuns) {
  auto decay = apply_decay(store());
  ASSERT_TRUE(decay.has_value());
  EXPECT_EQ(*decay, (DecayCounts{0, 0}));
  auto weekly = consolidate_weekly(store());
  ASSERT_TRUE(weekly.has_value());
  EXPECT_EQ(*weekly, (WeeklyCounts{0, 0}));
  // No transaction was left open.
  EXPECT_TRUE(store().with_connection([](sql::Connection& c) { return c.exec("BEGIN; COMMIT;"); }).has_value());
}

// Left as set up, the fixture gives one promotion (five_) and two prunings (weak_ and
// flagged_episode_), which is the WeeklyCounts{1, 2} that several tests expect. The other memories
// each miss a condition and must survive.
class Weekly : public Hygiene {
 protected:
  void SetUp() override {
    // The base fixture has to be set up first, since add() below already writes to the store.
    Hygiene::SetUp();
    five_ = add("five retrievals", "layer = 'episodic', retrievals = 5");
    four_ = add("four retrievals", "layer = 'episodic', retrievals = 4");
    semantic_ = add("semantic already", "layer = 'semantic', source = 'chat', retrievals = 9");
    // The limit is strict: 0.049 is below 0.05 and gets pruned, while the next memory, at exactly
    // 0.05, stays.
    weak_ = add("weak imagined", "layer = 'imagined', imagined = 1, strength = 0.049", std::vector<double>{1, 0});
    edge_ = add("imagined at 0.05", "layer = 'imagined', imagined = 1, strength = 0.05");
    unflagged_ = add("imagined layer, flag 0", "layer = 'imagined', imagined = 0, strength = 0.01");
    // It has the imagined flag but an episodic layer, and unflagged_ is the reverse. Together they
    // show which of the two columns pruning goes by.
    flagged_episode_ = add("flagged episode", "layer = 'episodic', imagined = 1, strength = 0.01", std::vector<double>{0, 1});
    keep_ = add("kept", "strength = 0.9", std::vector<double>{1, 0.1});
    // weak_ is the source of one link and the target of the other, so a cleanup that looked at one
    // end alone would leave a row behind.
    ASSERT_TRUE(exec("INSERT OR REPLACE INTO tovrel_links (source_id, target_id, weight, link_type) VALUES (" +
                     sq(weak_) + ", " + sq(keep_) + ", 0.5, 'causal'), (" + sq(keep_) + ", " + sq(weak_) +
                     ", 0.5, 'associative')"));
    ASSERT_TRUE(
        exec("INSERT INTO memory_evidence (memory_id, evidence_id) VALUES (" + sq(keep_) + ", " + sq(weak_) + ")"));
    ASSERT_TRUE(exec("INSERT INTO annotations (id, memory_id, content, created_at) VALUES ('n1', " + sq(weak_) +
                     ", 'note', '2024-05-01T10:00:00+00:00')"));
  }

  // Adds up the rows that mention the memory across its own table, full text, links, embeddings,
  // evidence and annotations. Counts cannot be negative, so 0 means that all of them are clear.
  // Tombstones are left out, as a pruned memory is meant to have one.
  std::int64_t traces_of(const std::string& id) {
    const std::string q = sq(id);
    return scalar("SELECT (SELECT count(*) FROM tovrels WHERE id = " + q +
                  ") + (SELECT count(*) FROM tovrels_fts WHERE id = " + q +
                  ") + (SELECT count(*) FROM tovrel_links WHERE source_id = " + q + " OR target_id = " + q +
                  ") + (SELECT count(*) FROM tovrel_embeddings WHERE tovrel_id = " + q +
                  ") + (SELECT count(*) FROM memory_evidence WHERE memory_id = " + q + " OR evidence_id = " + q +
                  ") + (SELECT count(*) FROM annotations WHERE memory_id = " + q + ")");
  }
  Rows layer_and_source(const std::string& id) {
    return rows("SELECT layer, source FROM tovrels WHERE id = " + sq(id));
  }

  std::string five_, four_, semantic_, weak_, edge_, unflagged_, flagged_episode_, keep_;
};

TEST_F(Weekly, PromotesAtFiveRetrievalsAndPrunesWeakImaginedMemories) {
  // Without this check, a fixture that had stored too little would let the later comparison with 0
  // pass for the wrong reason.
  ASSERT_GT(traces_of(weak_), 5);
  // five_ is about to get a new layer and source, yet its modified_at and synced_at must stay the
  // same, as must those of the untouched keep_.
  const Rows sync_before = rows("SELECT id, modified_at, synced_at FROM tovrels WHERE id IN (" + sq(five_) + ", " +
                                sq(keep_) + ") ORDER BY id");
  set_now(T());
  auto counts = consolidate_weekly(store());
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  // The flagged episode is also pruned: the flag decides, not the layer.
  EXPECT_EQ(*counts, (WeeklyCounts{1, 2}));

  EXPECT_EQ(layer_and_source(five_), (Rows{{"semantic", "consolidation"}}));
  EXPECT_EQ(layer_and_source(four_), (Rows{{"episodic", "interaction"}}));
  EXPECT_EQ(layer_and_source(semantic_), (Rows{{"semantic", "chat"}}));

  EXPECT_EQ(traces_of(weak_), 0);
  EXPECT_EQ(traces_of(flagged_episode_), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels WHERE id IN (" + sq(edge_) + ", " + sq(unflagged_) + ")"), 2);
  // Both tombstones carry the same time, so the run has to read the clock once and reuse the
  // value. A second read would give T + 2 ms.
  const std::string run_time = format_store_time(T() + 1ms);
  // The order of the two generated ids is not known beforehand, so the expected rows are arranged
  // the way ORDER BY id will return them.
  EXPECT_EQ(rows("SELECT id, deleted_at FROM tombstones ORDER BY id"),
            (std::min(weak_, flagged_episode_) == weak_ ? Rows{{weak_, run_time}, {flagged_episode_, run_time}}
                                                       : Rows{{flagged_episode_, run_time}, {weak_, run_time}}));
  EXPECT_EQ(rows("SELECT id, modified_at, synced_at FROM tovrels WHERE id IN (" + sq(five_) + ", " + sq(keep_) +
                 ") ORDER BY id"),
            sync_before);
}

// The run changes rows one at a time and deletes what references a pruned memory itself; the
// vault must end exactly as after the plain statements with their cascades. The fixture adds
// what those orders could get wrong: an episode both promoted and pruned, links and evidence
// between two pruned memories and from one to itself, a second annotation.
TEST_F(Weekly, EndsAsThePlainStatementsWithTheirCascades) {
  // This memory meets both conditions, so it is counted as promoted and as pruned: five_, both and
  // six make 3 promotions, and weak_, flagged_episode_ and both make 3 prunings.
  const std::string both = add("weak episode, five retrievals", "layer = 'episodic', retrievals = 5, imagined = 1, strength = 0.01",
                               std::vector<double>{0.5, 0.5});
  const std::string six = add("six retrievals", "layer = 'episodic', retrievals = 6, source = 'chat'");
  ASSERT_TRUE(exec("INSERT OR REPLACE INTO tovrel_links (source_id, target_id, weight, link_type) VALUES (" + sq(both) +
                   ", " + sq(weak_) + ", 0.5, 'causal'), (" + sq(weak_) + ", " + sq(weak_) + ", 0.5, 'temporal'), (" +
                   sq(six) + ", " + sq(both) + ", 0.5, 'associative'), (" + sq(six) + ", " + sq(keep_) +
                   ", 0.5, 'associative')"));
  ASSERT_TRUE(exec("INSERT INTO memory_evidence (memory_id, evidence_id) VALUES (" + sq(weak_) + ", " + sq(both) +
                   "), (" + sq(keep_) + ", " + sq(six) + ")"));
  ASSERT_TRUE(exec("INSERT INTO annotations (id, memory_id, content, created_at) VALUES ('n2', " + sq(both) +
                   ", 'note', '2024-05-01T10:00:00+00:00'), ('n3', " + sq(keep_) +
                   ", 'note', '2024-05-01T10:00:00+00:00')"));
  const std::string run_time = format_store_time(T() + 1ms);
  // Whole tables are compared, so damage to a surviving memory shows up as well as a leftover of a
  // pruned one. The full-text rows include their rowid, which also catches a surviving row that
  // was removed and added again under another number.
  auto dump = [&] {
    return std::vector<Rows>{
        rows("SELECT * FROM tovrels ORDER BY id"),
        rows("SELECT * FROM tovrel_links ORDER BY source_id, target_id"),
        rows("SELECT tovrel_id FROM tovrel_embeddings ORDER BY tovrel_id"),
        rows("SELECT * FROM memory_evidence ORDER BY memory_id, evidence_id"),
        rows("SELECT * FROM annotations ORDER BY id"),
        rows("SELECT * FROM tombstones ORDER BY id"),
        rows("SELECT rowid, id, content FROM tovrels_fts ORDER BY rowid"),
    };
  };

  // The expected counts are taken before anything changes, as both conditions select rows by
  // columns that the run itself alters or removes.
  const WeeklyCounts expected{
      static_cast<std::uint32_t>(scalar("SELECT count(*) FROM tovrels WHERE layer = 'episodic' AND retrievals >= 5")),
      static_cast<std::uint32_t>(scalar("SELECT count(*) FROM tovrels WHERE strength < 0.05 AND imagined = 1"))};
  ASSERT_EQ(expected, (WeeklyCounts{3, 3}));
  // The order matters here. The full-text delete and the tombstone insert find their ids through
  // tovrels, so they must come before the rows are deleted. The final DELETE takes links,
  // embeddings, evidence and annotations with it through the foreign keys.
  ASSERT_TRUE(exec(
      "BEGIN;"
      "UPDATE tovrels SET layer = 'semantic', source = 'consolidation' WHERE layer = 'episodic' AND retrievals >= 5;"
      "DELETE FROM tovrels_fts WHERE id IN (SELECT id FROM tovrels WHERE strength < 0.05 AND imagined = 1);"
      "INSERT INTO tombstones (id, deleted_at) SELECT id, '" +
      run_time +
      "' FROM tovrels "
      "WHERE strength < 0.05 AND imagined = 1;"
      "DELETE FROM tovrels WHERE strength < 0.05 AND imagined = 1;"));
  // The dump is taken inside the open transaction, and the rollback then gives consolidate_weekly
  // the same starting rows that the plain statements had.
  const std::vector<Rows> reference = dump();
  ASSERT_TRUE(exec("ROLLBACK"));

  // The tombstones of the reference already hold T + 1 ms, so the run must take its time from the
  // first read after this call.
  set_now(T());
  auto counts = consolidate_weekly(store());
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_EQ(*counts, expected);
  EXPECT_EQ(dump(), reference);
  // The link between the two survivors must remain, although six also had a link to a pruned
  // memory.
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrel_links WHERE " + sq(six) + " IN (source_id, target_id) AND " + sq(keep_) +
                   " IN (source_id, target_id)"),
            1);
  EXPECT_EQ(traces_of(both) + traces_of(weak_) + traces_of(flagged_episode_), 0);
  // SQLite returns one row per broken reference here, so an empty result means that no row points
  // at a deleted parent.
  EXPECT_EQ(rows("PRAGMA foreign_key_check"), Rows{});
}

// A pruned memory whose id already has a tombstone (deleted before, then brought back by an
// import or a sync pull) must not fail the run and undo its promotions.
TEST_F(Weekly, AnExistingTombstoneDoesNotFailTheRun) {
  ASSERT_TRUE(exec("INSERT INTO tombstones (id, deleted_at) VALUES (" + sq(weak_) + ", '2024-01-01T00:00:00+00:00')"));
  set_now(T());
  auto counts = consolidate_weekly(store());
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_EQ(*counts, (WeeklyCounts{1, 2}));
  EXPECT_EQ(layer_and_source(five_), (Rows{{"semantic", "consolidation"}}));
  EXPECT_EQ(traces_of(weak_), 0);
  // The old tombstone is updated rather than kept: its deleted_at moves from 2024-01-01 to the
  // time of this run, and there is still one row for the id.
  EXPECT_EQ(rows("SELECT deleted_at FROM tombstones WHERE id = " + sq(weak_)), (Rows{{format_store_time(T() + 1ms)}}));
}

TEST_F(Weekly, AFailureRollsBackPromotionsAndDeletions) {
  // The trigger makes the run fail at its first tombstone. RAISE(ABORT) undoes just the failing
  // statement and leaves the transaction open, so the run itself has to roll back the promotions.
  ASSERT_TRUE(exec(
      "CREATE TEMP TRIGGER refuse_tombstones BEFORE INSERT ON tombstones BEGIN SELECT RAISE(ABORT, 'refused'); END"));
  auto counts = consolidate_weekly(store());
  ASSERT_FALSE(counts.has_value());
  EXPECT_EQ(counts.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(layer_and_source(five_), (Rows{{"episodic", "interaction"}}));
  EXPECT_GT(traces_of(weak_), 5);
}

// Many pruned memories take the other way to their full-text rows (one scan of the table).
TEST_F(Weekly, PruningManyMemoriesRemovesEveryFullTextRow) {
  // These 300 rows and the fixture's two make the 302 prunings expected below.
  ASSERT_TRUE(exec(
      "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 300) "
      "INSERT INTO tovrels (id, layer, source, privacy_level, content, context, strength, imagined, created_at, tags) "
      "SELECT printf('weak_%d', i), 'imagined', 'imagined', 'cloud_first', printf('imagined idea %d', i), '{}', 0.01, "
      "1, "
      "'2024-05-01T10:00:00+00:00', '[]' FROM n"));
  // The direct INSERT above goes around put(), so the full-text rows are added by hand under the
  // same rowid as their memory. The escape makes the underscore literal, since LIKE would
  // otherwise let it match any character.
  ASSERT_TRUE(
      exec("INSERT INTO tovrels_fts (rowid, id, content) SELECT rowid, id, content FROM tovrels WHERE id LIKE "
           "'weak\\_%' ESCAPE '\\'"));
  const auto fts_before = scalar("SELECT count(*) FROM tovrels_fts");
  auto counts = consolidate_weekly(store());
  ASSERT_TRUE(counts.has_value()) << counts.error().to_string();
  EXPECT_EQ(counts->pruned, 302u);
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels_fts WHERE id LIKE 'weak%'"), 0);
  // A drop of exactly 302 also shows that the scan removed no row of a surviving memory.
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels_fts"), fts_before - 302);
  EXPECT_EQ(scalar("SELECT count(*) FROM tombstones"), 302);
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels_fts WHERE id = " + sq(keep_)), 1);
}

TEST_F(Weekly, PruningKeepsTheEmbeddingIndexInStep) {
  // The index is loaded before the run, so the checks concern one that existed while rows were
  // deleted, not one built afterwards from tables already pruned. The ASSERT leaves only the
  // lambda when it fails, not the test.
  store().with_connection([](sql::Connection& c) { ASSERT_TRUE(warm_embedding_index(c).has_value()); });
  ASSERT_TRUE(consolidate_weekly(store()).has_value());
  EXPECT_FALSE(store().with_connection([&](sql::Connection& c) { return embedding_index(c).contains(weak_); }));
  EXPECT_FALSE(
      store().with_connection([&](sql::Connection& c) { return embedding_index(c).contains(flagged_episode_); }));
  // Finding keep_ rules out an index that passes the two checks above because it was emptied.
  EXPECT_TRUE(store().with_connection([&](sql::Connection& c) { return embedding_index(c).contains(keep_); }));
}

TEST_F(Hygiene, ConsolidationRunRows) {
  ConsolidationRun plain{"weekly_1", test::test_epoch(), 3, 1, std::nullopt, std::nullopt};
  ASSERT_TRUE(record_consolidation_run(store(), plain).has_value());

  // The id and run_at of the decay record are checked against the first two clock reads, so its
  // builder must be the first call after this.
  set_now(T());
  // The decay record reuses general columns: episodes_processed is 4 + 7 = 11, semantics_created
  // holds the 4 strengthened, and tovrels_decayed the 7 decayed. The weekly records leave
  // tovrels_decayed NULL and store promoted plus pruned as processed, here 2 + 5 = 7.
  const ConsolidationRun decay = decay_consolidation_run(DecayCounts{4, 7});
  const ConsolidationRun weekly = weekly_consolidation_run(WeeklyCounts{2, 5}, false);
  const ConsolidationRun scheduled = weekly_consolidation_run(WeeklyCounts{0, 1}, true);
  // The arguments are, in order, the window in days, groups, episodes, created, duplicates and
  // failed. The 40 episodes go to episodes_processed and do not appear in the notes.
  const ConsolidationRun narrative = narrative_consolidation_run(7, 3, 40, 2, 1, 0);
  // The id carries the milliseconds of one clock read, run_at the read right after.
  EXPECT_EQ(decay.id, "decay_" + std::to_string(unix_millis(T() + 1ms)));
  EXPECT_EQ(decay.run_at, T() + 2ms);
  for (const auto* run : {&decay, &weekly, &scheduled, &narrative}) {
    ASSERT_TRUE(record_consolidation_run(store(), *run).has_value());
  }
  EXPECT_EQ(rows("SELECT id, run_at, episodes_processed, semantics_created, tovrels_decayed, notes "
                 "FROM consolidation_runs ORDER BY rowid"),
            (Rows{
                {"weekly_1", "2024-05-01T10:00:00+00:00", "3", "1", "NULL", "NULL"},
                {decay.id, format_store_time(decay.run_at), "11", "4", "7", "Daily hygiene: strengthened 4, decayed 7"},
                {weekly.id, format_store_time(weekly.run_at), "7", "2", "NULL",
                 "Weekly consolidation: promoted 2, pruned 5"},
                {scheduled.id, format_store_time(scheduled.run_at), "1", "0", "NULL",
                 "Weekly consolidation (scheduled): promoted 0, pruned 1"},
                {narrative.id, format_store_time(narrative.run_at), "40", "2", "NULL",
                 "Narrative distillation (7d window): 3 groups, 2 created, 1 duplicates, 0 failed"},
            }));
  EXPECT_TRUE(narrative.id.starts_with("narr_"));

  // Two runs of one kind within the same millisecond: the second fails and writes nothing.
  ConsolidationRun twin = plain;
  // The twin keeps the id weekly_1 and differs in its notes, so the count below would reveal an
  // insert that replaced the first row.
  twin.notes = "second";
  auto failed = record_consolidation_run(store(), twin);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), StoreError::Kind::Database);
  EXPECT_EQ(text("SELECT count(*) FROM consolidation_runs WHERE notes = 'second'"), "0");
}

}  // namespace
}  // namespace tovrel
