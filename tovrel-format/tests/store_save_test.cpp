/*
 * Covers what happens to a memory on its way into the store. A save can end as stored, or be
 * turned away as noise, as a duplicate by content, as similar by embedding, or as too large for
 * other devices, and each outcome is checked together with the rows and counters it leaves. Before
 * writing, tags and project are completed from the source and the context. The row, its full-text
 * entry, its embedding and its links belong together, so failed saves and repeated saves are
 * examined across those tables. Most tests save through the fixture; the ones that expect an error
 * call save_tovrel directly.
 */
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/store_test_support.hpp"
#include "tovrel-format/store_fetch.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/store_search.hpp"

namespace tovrel {
namespace {

using test::StoreTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class SaveTest : public StoreTest {};

struct NoiseCase {
  std::string content;
  SourceKind source;
  Layer layer;
  bool checks;
  std::optional<std::string> reason;  // none: stored
};

TEST_F(SaveTest, NoiseFilterAppliesToEpisodicCapturesOfFilteredSources) {
  // The rows after the first three each lift one condition of the filter: another source, another
  // layer, or the checks turned off. "ls" is noise from an interaction but is kept from research.
  // The stored texts all differ, so none of them is taken for a duplicate.
  const std::vector<NoiseCase> cases = {
      {"ls", SourceKind::Interaction, Layer::Episodic, true, "bookkeeping command"},
      {"[12:00:01] ls -la", SourceKind::Window, Layer::Episodic, true, "too short for a memory"},
      {"deploy", SourceKind::Chat, Layer::Episodic, true, "single token"},
      {"ls", SourceKind::Research, Layer::Episodic, true, std::nullopt},
      {"pwd", SourceKind::AiSession, Layer::Episodic, true, std::nullopt},
      {"whoami", SourceKind::Interaction, Layer::Semantic, true, std::nullopt},
      {"exit", SourceKind::Interaction, Layer::Episodic, false, std::nullopt},
  };
  std::int64_t stored = 0;
  std::int64_t skipped = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content + " / " + std::string(source_kind_text(c.source)));
    Tovrel t = memory(c.content, c.source);
    t.layer = c.layer;
    SaveOptions o;
    o.apply_capture_checks = c.checks;
    auto outcome = save(t, o);
    if (c.reason) {
      // The outcome holds one kind at a time and as() gives null for the others, so this must stop
      // the test before the pointer is used.
      ASSERT_NE(outcome.as<SaveOutcome::Noise>(), nullptr);
      EXPECT_EQ(outcome.as<SaveOutcome::Noise>()->reason, *c.reason);
      ++skipped;
    } else {
      EXPECT_TRUE(outcome.stored());
      ++stored;
    }
    // Compared after every case, so a skip that is not counted, or a stored memory that is, shows
    // at the case that caused it.
    EXPECT_EQ(metric("noise_skips"), skipped);
    EXPECT_EQ(scalar("SELECT count(*) FROM tovrels"), stored);
  }
}

TEST_F(SaveTest, SameNormalisedContentStrengthensTheStoredMemoryUpToTwo) {
  Tovrel first = memory("Hello   big World");
  // So close to the cap of 2 that a single duplicate reaches it.
  first.strength = 1.95;
  first.retrievals = 3;
  put(first);

  // The leading time stamp, the letter case and the runs of blanks all disappear when contents are
  // compared, so this equals "Hello   big World".
  auto outcome = save(memory("[12:00:01] hello big world"));
  ASSERT_NE(outcome.as<SaveOutcome::Duplicate>(), nullptr);
  EXPECT_EQ(outcome.as<SaveOutcome::Duplicate>()->matched_id, first.id);
  EXPECT_EQ(metric("dedup_saves"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels"), 1);

  auto row = rows("SELECT strength, retrievals, last_retrieved, modified_at FROM tovrels");
  EXPECT_EQ(row[0][0], "2.000000");
  // A duplicate stamps last_retrieved and modified_at with the same time, but it is not a
  // retrieval, so the count stays at 3.
  EXPECT_EQ(row[0][1], "3");
  EXPECT_EQ(row[0][2], row[0][3]);
  EXPECT_EQ(parse_rfc3339(row[0][2]).value(), now());

  // A second capture keeps it at the cap.
  save(memory("HELLO BIG WORLD"));
  EXPECT_EQ(text("SELECT strength FROM tovrels"), "2.000000");
  EXPECT_EQ(metric("dedup_saves"), 2);
}

TEST_F(SaveTest, ResavingAMemoryIsNeverADuplicateOfItself) {
  Tovrel t = memory("release notes for the beta build");
  const std::vector<double> e = {0.3, 0.4, 0.5};
  EXPECT_TRUE(save(t, test::emb(e)).stored());
  t.content = "release notes for the beta build";
  // Both the content and the vector, at cosine 1, match the row already stored. The search for
  // duplicates has to leave out the memory's own id, or no memory could be saved again unchanged.
  EXPECT_TRUE(save(t, test::emb(e)).stored());
  EXPECT_EQ(metric("dedup_saves"), 0);
  EXPECT_EQ(metric("similar_skips"), 0);
}

TEST_F(SaveTest, NearDuplicateEmbeddingAtExactlyPointNineFiveIsSkipped) {
  // (19,5,3,2,1) has norm 20, so its cosine with (1,0,0,0,0) is exactly 19/20.
  const std::vector<double> base = {1, 0, 0, 0, 0};
  const std::vector<double> at = {19, 5, 3, 2, 1};
  // 1.001 in place of 1 lifts the norm slightly above 20, which brings the cosine just under 0.95.
  const std::vector<double> below = {19, 5, 3, 2, 1.001};
  // The boundary case means something only if the computed cosine is exactly 0.95 and not a
  // rounding step away, so this is established before anything is saved.
  ASSERT_EQ(cosine_similarity(base, at), 0.95);
  ASSERT_LT(cosine_similarity(base, below), 0.95);

  Tovrel stored = memory("the original capture about caching");
  ASSERT_TRUE(save(stored, test::emb(base)).stored());

  auto similar = save(memory("a rephrased capture about caching"), test::emb(at));
  // The threshold is inclusive: a similarity of exactly 0.95 already counts as a near duplicate.
  ASSERT_NE(similar.as<SaveOutcome::Similar>(), nullptr);
  EXPECT_EQ(similar.as<SaveOutcome::Similar>()->matched_id, stored.id);
  EXPECT_EQ(similar.as<SaveOutcome::Similar>()->similarity, 0.95);
  EXPECT_EQ(metric("similar_skips"), 1);
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels"), 1);

  EXPECT_TRUE(save(memory("another capture about caching"), test::emb(below)).stored());
  // Another length never matches; an empty embedding is no embedding.
  EXPECT_TRUE(save(memory("a capture with a longer vector"), test::emb({1, 0, 0, 0, 0, 0})).stored());
  EXPECT_TRUE(save(memory("a capture with an empty vector"), test::emb({})).stored());
  // Three vectors for four stored memories: the one saved with an empty embedding has no row here.
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrel_embeddings"), 3);
  EXPECT_EQ(metric("similar_skips"), 1);
}

TEST_F(SaveTest, NearDuplicatePrefersTheMostSimilarAndTheFirstOfEquals) {
  const std::vector<double> q = {1, 0, 0, 0, 0};
  Tovrel a = memory("first stored vector");
  Tovrel b = memory("second stored vector");
  Tovrel c = memory("third stored vector");
  put(a, std::vector<double>{19, 5, 3, 2, 1});   // 0.95
  put(b, std::vector<double>{1, 0.1, 0, 0, 0});  // about 0.995
  put(c, std::vector<double>{2, 0.2, 0, 0, 0});  // the same cosine as b
  // The first vector already passes 0.95, so stopping at the first match would return a. The
  // search must go on to the best one, and between b and c, which tie, the earlier stored wins.
  auto outcome = save(memory("the query vector"), test::emb(q));
  ASSERT_NE(outcome.as<SaveOutcome::Similar>(), nullptr);
  EXPECT_EQ(outcome.as<SaveOutcome::Similar>()->matched_id, b.id);
}

// One memory as it is given, and the tags and project text expected in its row.
struct CompletionCase {
  std::string name;
  SourceKind source;
  std::vector<std::string> tags;
  // The project is looked up here under cwd first; when that gives no usable name, repo or project
  // is used.
  nlohmann::json context;
  bool checks;
  std::string tags_text;
  std::string project;  // "NULL" when none
};

TEST_F(SaveTest, TagsProjectAndDefaultTagsAreCompletedBeforeWriting) {
  // With checks on, tags are normalised first and defaults are added only if none remain. "Note"
  // is dropped, so the window defaults step in; with checks off it stays and blocks them.
  // "#Travel" and "travel" merge into one, and "misc" is dropped like "Note". For the project,
  // "/home/u/app/" gives "app" despite the trailing slash, "." gives no name so that repo is used
  // with its blanks trimmed, and the number 7 is passed over in favour of the project key.
  const std::vector<CompletionCase> cases = {
      {"window defaults", SourceKind::Window, {}, nlohmann::json::object(), true, R"(["terminal","window"])", "NULL"},
      {"generic tag normalised away", SourceKind::Window, {"Note"}, nlohmann::json::object(), true,
       R"(["terminal","window"])", "NULL"},
      {"kept as given without checks", SourceKind::Window, {"Note"}, nlohmann::json::object(), false, R"(["Note"])",
       "NULL"},
      {"normalised", SourceKind::Interaction, {"#Travel", "travel", "  Web   Dev ", "misc"}, nlohmann::json::object(),
       true, R"(["travel","web dev"])", "NULL"},
      {"no defaults for interaction", SourceKind::Interaction, {}, nlohmann::json::object(), true, "[]", "NULL"},
      {"defaults without checks too", SourceKind::AiSession, {}, nlohmann::json::object(), false, R"(["session"])",
       "NULL"},
      {"cwd last part", SourceKind::Chat, {}, {{"cwd", "/home/u/app/"}}, true, R"(["chat"])", "app"},
      {"dot cwd falls to repo", SourceKind::Interaction, {}, {{"cwd", "."}, {"repo", "  web "}}, true, "[]", "web"},
      {"backslashes are not separators", SourceKind::Interaction, {}, {{"cwd", "C:\\work\\app"}}, true, "[]",
       "C:\\work\\app"},
      {"project key", SourceKind::Interaction, {}, {{"cwd", 7}, {"project", "tovrel"}}, true, "[]", "tovrel"},
      {"context not an object", SourceKind::Interaction, {}, nlohmann::json::array({"cwd"}), true, "[]", "NULL"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The running number keeps the contents apart, since equal ones would end as duplicates while
    // the checks are on.
    Tovrel t = memory("a memory worth keeping number " + std::to_string(++n), c.source, c.context);
    t.tags = c.tags;
    SaveOptions o;
    o.apply_capture_checks = c.checks;
    ASSERT_TRUE(save(t, o).stored());
    auto row = rows("SELECT tags, project FROM tovrels WHERE id = '" + t.id + "'");
    EXPECT_EQ(row[0][0], c.tags_text);
    EXPECT_EQ(row[0][1], c.project);
  }
}

TEST_F(SaveTest, StoredRowsReadBackAsWritten) {
  // The keys are given as b, a and stored as a, b, because nlohmann::json keeps object keys
  // sorted.
  Tovrel t = memory("a memory with every field set", SourceKind::AiTool, {{"b", 1.5}, {"a", "x"}});
  t.layer = Layer::Semantic;
  t.privacy_level = PrivacyLevel::Hybrid;
  t.valence = -0.25;
  t.agent_id = "agent-7";
  t.occurred_at = test::test_epoch() - std::chrono::hours(5);
  // A tag that is already in normal form, and a context without cwd, repo or project: the save has
  // nothing to complete, so the row can be compared with t field by field.
  t.tags = {"alpha"};
  ASSERT_TRUE(save(t, test::emb({0.5, 0.25})).stored());
  EXPECT_EQ(text("SELECT context FROM tovrels"), R"({"a":"x","b":1.5})");
  EXPECT_EQ(text("SELECT source FROM tovrels"), "ai-tool");
  auto emb = rows("SELECT model, dimensions FROM tovrel_embeddings");
  // No model was named for the embedding, so it is stored as "unknown"; the dimensions are the
  // length of the vector.
  EXPECT_THAT(emb[0], ElementsAre("unknown", "2"));

  auto back = store().with_connection([&](sql::Connection& c) { return peek_tovrel(c, t.id); });
  ASSERT_TRUE(back.has_value());
  Tovrel expected = t;
  EXPECT_EQ(*back, expected);
}

TEST_F(SaveTest, UpdateKeepsAbsentRetrievalTimesAndSyncMarkButClearsProject) {
  Tovrel t = memory("a memory that will be edited", SourceKind::Interaction, {{"repo", "web"}});
  t.last_retrieved = test::test_epoch();
  t.occurred_at = test::test_epoch();
  put(t);
  ASSERT_TRUE(exec("UPDATE tovrels SET synced_at = '2030-01-01T00:00:00+00:00'"));
  t.last_retrieved.reset();
  t.occurred_at.reset();
  // The context has to be emptied along with the project, because its repo entry would fill in
  // "web" again.
  t.context = nlohmann::json::object();
  t.project.reset();
  t.content = "a memory that was edited";
  put(t);
  auto row = rows("SELECT last_retrieved, occurred_at, synced_at, project, content FROM tovrels");
  // Absent times in an update mean keep what is stored, while an absent project means there is
  // none. The sync mark also survives the edit.
  EXPECT_THAT(row[0], ElementsAre("2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00+00:00",
                                  "2030-01-01T00:00:00+00:00", "NULL", "a memory that was edited"));
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels_fts WHERE tovrels_fts MATCH 'edited'"), 1);
  // A single full-text row after two saves shows that the edit replaced the old entry and did not
  // add a second one.
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels_fts"), 1);
}

TEST_F(SaveTest, CarriedLinkToAMissingMemoryIsDropped) {
  Tovrel target = memory("a memory to point at");
  put(target);
  Tovrel t = memory("a memory that carries links");
  // The missing target comes first, so the test also shows that dropping it does not stop the
  // links after it.
  t.links = {{"tvl_doesnotexist00", 0.9, LinkType::Causal}, {target.id, 0.7, LinkType::Causal}};
  put(t);
  // The target is also the newest memory of the same source. The carried causal link holds that
  // place, so no temporal link replaces it.
  EXPECT_EQ(rows("SELECT target_id, link_type FROM tovrel_links WHERE source_id = '" + t.id + "'"),
            (std::vector<std::vector<std::string>>{{target.id, "causal"}}));
}

TEST_F(SaveTest, FailedSaveLeavesNothingAndAFailedResaveKeepsTheMemorySearchable) {
  Tovrel ok = memory("quarterly planning notes");
  put(ok, std::vector<double>{1, 2, 3});

  Tovrel bad = memory("a memory with an impossible valence");
  // Outside the range the table's CHECK constraint allows, so it is the database that rejects the
  // row and not an earlier step of the save.
  bad.valence = 2.0;
  // The vector equals the stored one, so with the near-duplicate check on, this save would end as
  // similar before reaching the constraint.
  auto r = save_tovrel(store(), bad, test::emb({1, 2, 3}, false));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::Database);
  EXPECT_THAT(r.error().to_string(), HasSubstr("CHECK constraint failed"));
  // No part of the failed save may remain: not the row, its embedding, or a link.
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrels WHERE id = '" + bad.id + "'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrel_embeddings WHERE tovrel_id = '" + bad.id + "'"), 0);
  EXPECT_EQ(scalar("SELECT count(*) FROM tovrel_links"), 0);

  Tovrel edited = ok;
  edited.valence = -3.0;
  ASSERT_FALSE(save_tovrel(store(), edited, test::no_checks()).has_value());
  // Searching for a word of the original proves that its full-text entry outlived the failed
  // update.
  auto found = search_tovrels(store(), "quarterly", 10, QuarantineFilter::Any);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(test::ids_of(*found), std::vector<std::string>{ok.id});
}

// A context of numbers sent as 1e15 and stored written out, 19 bytes each with its comma: about
// `bytes` of stored text.
nlohmann::json numbers_stored_in(std::size_t bytes) { return nlohmann::json(std::vector<double>(bytes / 19, 1e15)); }

TEST_F(SaveTest, AMemoryOtherDevicesCouldNotReceiveIsRefusedAsItWouldBeStoredAndNothingIsWritten) {
  struct Case {
    std::string name;
    std::string content;
    nlohmann::json context;
    Unsendable::Limit limit;
    std::string reason;  // the start of it
    std::string scope = "moment";
  };
  // The sizes below are built from the limit itself, so the cases keep crossing it if the constant
  // changes.
  const std::size_t blob = kMaxEnvelopeBytes;
  // Sizes count as stored, not as given. A control character takes six bytes once escaped in JSON,
  // so a million of them need 6,000,000 bytes; with a log of blob minus 5,000,000 that is about a
  // million over, though the raw text is well under. The project case is too long by one
  // character, taken from repo, and the scope and content cases by one byte.
  const std::vector<Case> cases = {
      {"numbers written out in full", "a capture of measurements", numbers_stored_in(blob + 1024),
       Unsendable::Limit::Envelope, "memory too large to sync: as stored"},
      {"control characters escaped", std::string(1'000'000, '\x01'), {{"log", std::string(blob - 5'000'000, 'x')}},
       Unsendable::Limit::Envelope, "memory too large to sync: as stored"},
      {"a project taken from the context", "a capture from a long repository name", {{"repo", std::string(513, 'r')}},
       Unsendable::Limit::Project, "project exceeds 512 chars (taken from the context)"},
      {"content over 1,000,000 bytes", std::string(1'000'001, 'c'), nlohmann::json::object(),
       Unsendable::Limit::Content, "content exceeds 1 MiB"},
      {"a scope over 512 bytes", "a capture of a long scope", nlohmann::json::object(), Unsendable::Limit::Fields,
       "scope exceeds 512 bytes", std::string(513, 's')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Tovrel t = memory(c.content, SourceKind::Interaction, c.context);
    t.layer = Layer::Semantic;  // out of the noise filter's way
    t.scope = c.scope;
    const auto outcome = save(t);
    const auto* refused = outcome.as<SaveOutcome::Unsendable>();
    ASSERT_NE(refused, nullptr);
    EXPECT_EQ(refused->limit, c.limit);
    EXPECT_TRUE(refused->reason.starts_with(c.reason)) << refused->reason;
    // Checked after every case, so no refused memory leaves a row behind.
    EXPECT_EQ(scalar("SELECT count(*) FROM tovrels"), 0);
  }

  // Just under the limit, with an embedding and a link: kept, and measured again with both when
  // it grows.
  Tovrel other = memory("the memory it links to");
  put(other);
  // The log leaves 16384 bytes for everything else, which is enough for the short content, one
  // link and 384 numbers.
  Tovrel kept = memory("a capture of measurements", SourceKind::Interaction, {{"log", std::string(blob - 16384, 'l')}});
  kept.links = {{other.id, 0.5, LinkType::Causal}};
  ASSERT_TRUE(save(kept, test::emb(std::vector<double>(384, 0.125))).stored());
  Tovrel grown = kept;
  // The log and the added text alone now make up the full limit, so whatever else the memory
  // contains puts it over.
  grown.content += std::string(16384, 'm');
  const auto regrown = save(grown, test::no_checks());
  ASSERT_NE(regrown.as<SaveOutcome::Unsendable>(), nullptr);
  EXPECT_EQ(regrown.as<SaveOutcome::Unsendable>()->limit, Unsendable::Limit::Envelope);
  // A refused save must not touch the version already stored.
  EXPECT_EQ(text("SELECT content FROM tovrels WHERE id = '" + kept.id + "'"), kept.content);

  // A copy another device sent is kept as it came.
  SaveOptions as_received = test::no_checks();
  as_received.refuse_unsendable = false;
  EXPECT_TRUE(save(grown, as_received).stored());
}

TEST_F(SaveTest, AResaveIsMeasuredWithTheEventTimeItKeeps) {
  Tovrel kept = memory("readings of a night that happened long ago");
  kept.layer = Layer::Semantic;
  // A time with a full nanosecond part has a long text, so leaving it out of the measurement would
  // make a clear difference in size.
  kept.occurred_at = now() + std::chrono::nanoseconds(123456789);
  // Padded after the event time is set, so that time is part of the size that exactly reaches the
  // bound.
  test::pad_to_the_bound(kept, 0);
  ASSERT_TRUE(save(kept).stored());
  // Sent again without its event time, which the store keeps, and three bytes longer ("[]"
  // become ["a"]): past the bound by those three.
  Tovrel again = kept;
  again.occurred_at.reset();
  again.tags = {"a"};
  const auto outcome = save(again, test::no_checks());
  ASSERT_NE(outcome.as<SaveOutcome::Unsendable>(), nullptr);
  EXPECT_EQ(text("SELECT tags FROM tovrels WHERE id = '" + kept.id + "'"), "[]");
  // Without the tag the memory is exactly at the bound again, and exactly at the bound is still
  // accepted.
  again.tags.clear();
  EXPECT_TRUE(save(again, test::no_checks()).stored());
  EXPECT_EQ(text("SELECT occurred_at FROM tovrels WHERE id = '" + kept.id + "'"),
            format_store_time(*kept.occurred_at));
}

TEST_F(SaveTest, FullTextRowsOfOneIdAreDeletedWhateverTheirRowid) {
  // Written straight into the full-text table to choose both rowids and ids. Each id to be deleted
  // has a neighbour that must stay: one that continues it, one in capitals, one that underscores
  // acting as wildcards would match, one sharing the first block of a long id, and some differing
  // only around an accented letter.
  ASSERT_TRUE(exec(
      "INSERT INTO tovrels_fts (rowid, id, content) VALUES (1, 'tvl_ab', 'one'), (2, 'tvl_ab_cd', 'two'), "
      "(3, 'tvl_ab', 'three'), (4, 'TVL_AB', 'four'), (5, '__', 'five'), (6, '__x', 'six'), "
      "(7, '5f0c1e2a-9b7d-4c31-8e5f-0a1b2c3d4e5f', 'seven'), (8, '5f0c1e2a-0000-4c31-8e5f-0a1b2c3d4e5f', 'eight'), "
      "(9, 'abcé-x', 'nine'), (10, 'abcéd-x', 'ten'), (11, 'abc-x', 'eleven')"));
  store().with_connection([&](sql::Connection& c) {
    // An id without any row, like tvl_missing, is a success and not an error.
    for (const char* id : {"tvl_ab", "__", "tvl_missing", "5f0c1e2a-9b7d-4c31-8e5f-0a1b2c3d4e5f", "abcé-x"}) {
      ASSERT_TRUE(delete_fulltext_rows(c, id).has_value()) << id;
    }
  });
  // Rows 1 and 3 are both gone, so every row of an id is deleted, not just the first found.
  EXPECT_EQ(rows("SELECT rowid, id FROM tovrels_fts ORDER BY rowid"),
            (std::vector<std::vector<std::string>>{{"2", "tvl_ab_cd"},
                                                   {"4", "TVL_AB"},
                                                   {"6", "__x"},
                                                   {"8", "5f0c1e2a-0000-4c31-8e5f-0a1b2c3d4e5f"},
                                                   {"10", "abcéd-x"},
                                                   {"11", "abc-x"}}));
}

}  // namespace
}  // namespace tovrel
