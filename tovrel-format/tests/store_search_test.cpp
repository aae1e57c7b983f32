#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/store_test_support.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/links.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/tombstones.hpp"

namespace tovrel {
namespace {

using test::ids_of;
using test::StoreTest;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using Ids = std::vector<std::string>;

class SearchTest : public StoreTest {
 protected:
  Ids search(std::string_view query, QuarantineFilter filter = QuarantineFilter::Any, std::uint64_t limit = 50) {
    auto r = search_tovrels(store(), query, limit, filter);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? ids_of(*r) : Ids{"<failed>"};
  }
  Tovrel add(std::string content, double strength = 1.0, SourceKind source = SourceKind::Research) {
    Tovrel t = memory(std::move(content), source);
    t.strength = strength;
    put(t);
    return t;
  }
};

TEST(SearchTerms, SplitAtEverythingButLettersAndDigits) {
  EXPECT_THAT(search_terms("release \"beta\" notes"), ElementsAre("release", "beta", "notes"));
  EXPECT_THAT(search_terms("wo\"rd café-naïve x_y it's ²3 ⅔"), ElementsAre("word", "café", "naïve", "x", "y", "it", "s", "²3", "⅔"));
  EXPECT_THAT(search_terms("\"\" ,.;: *"), IsEmpty());
}

TEST(SearchTerms, TheFullTextExpressionsTakeEachTermOnceAndAtMost64) {
  EXPECT_THAT(match_terms("beta release beta notes release"), ElementsAre("beta", "release", "notes"));
  std::string many;
  for (int i = 0; i < 5000; ++i) many += "w" + std::to_string(i % 100) + " ";
  const auto kept = match_terms(many);
  ASSERT_EQ(kept.size(), kMaxMatchTerms);
  EXPECT_EQ(kept.front(), "w0");
  EXPECT_EQ(kept.back(), "w63");
}

TEST_F(SearchTest, AQueryOfThousandsOfWordsStillFindsByItsFirstTerms) {
  Tovrel t = add("quarterly planning notes");
  std::string query = "planning";
  for (int i = 0; i < 20000; ++i) query += " filler" + std::to_string(i);
  EXPECT_THAT(search(query), ElementsAre(t.id));
}

// The ranking must be FTS5's own `ORDER BY rank`, equal ranks included: the fixture holds groups
// of rows whose bm25 scores are equal (same length, same term counts) with their rowids
// interleaved, and each limit cuts through a group; long rows rank by their exact lengths.
TEST_F(SearchTest, RankingIsTheFullTextTablesOwnOrderEqualRanksIncluded) {
  for (int i = 0; i < 12; ++i) {
    add("apple pie w" + std::to_string(i));
    add("apple apple tart w" + std::to_string(i));
    add("apple with a much longer sentence around it w" + std::to_string(i));
    if (i % 3 == 0) add("pie crust recipe w" + std::to_string(i));
  }
  // Long rows: their lengths take two and three bytes in the size records.
  for (int words : {130, 140, 300, 17000}) {
    std::string content = "apple apple apple tart";
    for (int i = 0; i < words; ++i) content += " filler" + std::to_string(i % 50);
    add(content);
  }
  struct Case {
    std::string query;
    std::string expression;  // what the search asks the full-text table
    std::uint64_t limit;
  };
  const std::vector<Case> cases = {
      {"apple", "apple", 7},
      {"apple", "apple", 17},
      {"apple", "apple", 40},
      {"apple", "apple", 100},
      {"apple pie", "apple AND pie", 5},
      {"tart crust zebra", "tart OR crust OR zebra", 15},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + " / " + std::to_string(c.limit));
    const Ids expected = store().with_connection([&](sql::Connection& conn) {
      Ids ids;
      auto st = conn.prepare("SELECT id FROM tovrels_fts WHERE tovrels_fts MATCH ?1 ORDER BY rank LIMIT ?2");
      EXPECT_TRUE(st.has_value());
      EXPECT_TRUE(st->bind_text(1, c.expression).has_value());
      EXPECT_TRUE(st->bind_int64(2, static_cast<std::int64_t>(c.limit)).has_value());
      while (st->step().value_or(false)) ids.push_back(st->column_text(0).value_or("<no id>"));
      return ids;
    });
    ASSERT_FALSE(expected.empty());
    EXPECT_EQ(search(c.query, QuarantineFilter::Any, c.limit), expected);
  }
}

// When the best ranked rows are all filtered out, more are ranked until the limit is met.
TEST_F(SearchTest, FilteredOutBestRowsMakeRoomForTheNextRanked) {
  for (int i = 0; i < 60; ++i) {
    put(Tovrel::make_imagined("orchard orchard orchard w" + std::to_string(i), nlohmann::json::object()));
  }
  Ids real;
  for (int i = 0; i < 10; ++i) real.push_back(add("orchard notes w" + std::to_string(i)).id);
  const Ids found = search("orchard", QuarantineFilter::Exclude, 5);
  ASSERT_EQ(found.size(), 5u);
  for (const std::string& id : found) EXPECT_THAT(real, ::testing::Contains(id));
  EXPECT_EQ(search("orchard", QuarantineFilter::Exclude, 50).size(), 10u);
}

TEST_F(SearchTest, DiacriticsAreIgnoredSoCafeFindsCafe) {
  Tovrel t = add("Meeting at the café on Friday");
  EXPECT_THAT(search("cafe"), ElementsAre(t.id));
}

TEST_F(SearchTest, AllTermsThenAnyTermThenTheLiteralText) {
  Tovrel both = add("release notes for the beta");
  Tovrel one = add("beta testers wanted");
  EXPECT_THAT(search("release beta"), ElementsAre(both.id));
  // Nothing holds all three: any term.
  EXPECT_THAT(search("release beta gamma"), UnorderedElementsAre(both.id, one.id));
  // Nothing at all: the any-term result stands, empty, and the literal scan does not run.
  EXPECT_THAT(search("gamma"), IsEmpty());
  EXPECT_THAT(search("\"\""), IsEmpty());
  EXPECT_THAT(search(""), IsEmpty());

  // An operator word breaks both expressions: the literal text is looked for, strongest first.
  Tovrel cats_weak = add("I like cats or dogs", 0.5);
  Tovrel cats_strong = add("CATS OR birds", 1.5);
  add("cats and dogs");
  EXPECT_THAT(search("cats OR"), ElementsAre(cats_strong.id, cats_weak.id));
}

TEST_F(SearchTest, LiteralScanTreatsWildcardsAsText) {
  Tovrel exact = add("we got 100% AND more");
  add("we got 1000 AND more");
  add("we got 100 AND more");
  EXPECT_THAT(search("100% AND"), ElementsAre(exact.id));
  Tovrel under = add("snake_case AND");
  add("snakeXcase AND");
  EXPECT_THAT(search("snake_case AND"), ElementsAre(under.id));
}

TEST_F(SearchTest, QuarantineFilterHoldsInEveryStep) {
  Tovrel real = add("orchard planning notes");
  Tovrel dream = Tovrel::make_imagined("orchard planning notes, imagined", nlohmann::json::object());
  put(dream);
  Tovrel grounded = Tovrel::make_imagined("orchard grounded", nlohmann::json::object());
  grounded.grounded = true;
  put(grounded);

  EXPECT_THAT(search("orchard", QuarantineFilter::Any), UnorderedElementsAre(real.id, dream.id, grounded.id));
  EXPECT_THAT(search("orchard", QuarantineFilter::Exclude), UnorderedElementsAre(real.id, grounded.id));
  EXPECT_THAT(search("orchard", QuarantineFilter::Only), ElementsAre(dream.id));
  // An operator word breaks both full-text expressions; the literal scan filters as well.
  EXPECT_THAT(search("orchard planning NOT", QuarantineFilter::Any), ElementsAre(real.id, dream.id));
  EXPECT_THAT(search("orchard planning NOT", QuarantineFilter::Exclude), ElementsAre(real.id));
  EXPECT_THAT(search("orchard planning NOT", QuarantineFilter::Only), ElementsAre(dream.id));
}

TEST_F(SearchTest, ResultsCarryTheirLinks) {
  Tovrel a = add("linked search result", 1.0, SourceKind::Chat);
  Tovrel b = add("linked search target", 1.0, SourceKind::Chat);
  auto r = search_tovrels(store(), "target", 10, QuarantineFilter::Any);
  ASSERT_TRUE(r.has_value());
  ASSERT_EQ(r->size(), 1u);
  EXPECT_THAT(r->front().links, ElementsAre(TovrelLink{a.id, 1.0, LinkType::Associative}));
}

TEST_F(SearchTest, ListingsAndTheirOrders) {
  Tovrel a = add("oldest", 0.5);
  Tovrel b = add("middle", 1.5);
  Tovrel c = Tovrel::make_imagined("newest imagined", nlohmann::json::object());
  put(c);
  c.layer = Layer::Semantic;

  auto recent = list_recent(store(), 10, 0, QuarantineFilter::Any);
  ASSERT_TRUE(recent.has_value());
  EXPECT_THAT(ids_of(*recent), ElementsAre(c.id, b.id, a.id));
  recent = list_recent(store(), 10, 1, QuarantineFilter::Exclude);
  EXPECT_THAT(ids_of(*recent), ElementsAre(a.id));
  recent = list_recent(store(), std::numeric_limits<std::uint64_t>::max(), 7, QuarantineFilter::Any);
  EXPECT_THAT(ids_of(*recent), IsEmpty());
  recent = list_recent(store(), 0, 0, QuarantineFilter::Any);
  EXPECT_THAT(ids_of(*recent), IsEmpty());

  Tovrel d = add("same strength as middle, newer", 1.5);
  auto layer = list_by_layer(store(), Layer::Episodic, 10, QuarantineFilter::Any);
  ASSERT_TRUE(layer.has_value());
  EXPECT_THAT(ids_of(*layer), ElementsAre(d.id, b.id, a.id));

  auto count = count_tovrels(store());
  ASSERT_TRUE(count.has_value());
  EXPECT_EQ(*count, 4);

  // What waits for a push, oldest change first by its number, whatever the times say.
  ASSERT_TRUE(exec("DELETE FROM unsynced"));
  ASSERT_TRUE(exec("UPDATE tovrels SET modified_at = '2000-01-01T00:00:00+00:00' WHERE id = '" + a.id + "'"));
  ASSERT_TRUE(exec("UPDATE tovrels SET modified_at = '2099-01-01T00:00:00+00:00' WHERE id = '" + d.id + "'"));
  ASSERT_TRUE(exec("INSERT INTO unsynced (id, change, changed_here) VALUES ('" + a.id + "', 2, 1), ('" + d.id +
                   "', 1, 1)"));
  auto unsynced = list_unsynced(store(), 500);
  ASSERT_TRUE(unsynced.has_value());
  EXPECT_THAT(ids_of(*unsynced), ElementsAre(d.id, a.id));
}

TEST_F(SearchTest, FilteredListingMatchesWholeTagsLiterally) {
  auto tagged = [&](std::vector<std::string> tags) {
    Tovrel t = memory("a tagged memory");
    t.tags = std::move(tags);
    put(t);
    return t;
  };
  Tovrel both = tagged({"plan", "Work"});
  Tovrel planning = tagged({"planning", "work"});
  Tovrel under = tagged({"a_b"});
  Tovrel axb = tagged({"axb"});
  Tovrel quoted = tagged({"say \"hi\""});
  Tovrel dream = Tovrel::make_imagined("an imagined tagged memory", nlohmann::json::object());
  dream.tags = {"plan", "work"};
  put(dream);

  auto list = [&](std::vector<std::string> tags, QuarantineFilter f = QuarantineFilter::Any) {
    auto r = list_filtered(store(), tags, 100, f);
    EXPECT_TRUE(r.has_value()) << r.error().to_string();
    return r ? ids_of(*r) : Ids{};
  };
  EXPECT_THAT(list({"plan", "work"}), ElementsAre(dream.id, both.id));
  EXPECT_THAT(list({"plan", "work"}, QuarantineFilter::Exclude), ElementsAre(both.id));
  EXPECT_THAT(list({"WORK"}, QuarantineFilter::Only), ElementsAre(dream.id));
  EXPECT_THAT(list({"a_b"}), ElementsAre(under.id));
  EXPECT_THAT(list({"a%"}), IsEmpty());
  EXPECT_THAT(list({"say \"hi\""}), ElementsAre(quoted.id));
  EXPECT_THAT(list({}), ElementsAre(dream.id, quoted.id, axb.id, under.id, planning.id, both.id));
  EXPECT_THAT(list({}, QuarantineFilter::Only), ElementsAre(dream.id));
}

TEST_F(SearchTest, VectorSearchRanksEveryEmbeddingAndReadsOnlyTheKeptHits) {
  Tovrel far = memory("far", SourceKind::Research);
  Tovrel close = memory("close", SourceKind::Research);
  Tovrel twin = memory("twin of close", SourceKind::Research);
  Tovrel other_len = memory("another length", SourceKind::Research);
  Tovrel opposite = memory("opposite", SourceKind::Research);
  put(far, std::vector<double>{0, 1});
  put(close, std::vector<double>{1, 0.1});
  put(twin, std::vector<double>{1, 0.1});
  put(other_len, std::vector<double>{1, 0, 0});
  put(opposite, std::vector<double>{-1, 0});

  auto r = vector_search(store(), {1, 0}, 10);
  ASSERT_TRUE(r.has_value());
  std::vector<std::pair<std::string, double>> got;
  for (const auto& [t, score] : *r) {
    got.emplace_back(t.id, score);
    EXPECT_TRUE(t.links.empty());
    EXPECT_EQ(t.retrievals, 0);
  }
  const double c = cosine_similarity(std::vector<double>{1, 0}, std::vector<double>{1, 0.1});
  EXPECT_THAT(got, ElementsAre(std::pair{close.id, c}, std::pair{twin.id, c},
                               std::pair{far.id, 0.0}, std::pair{other_len.id, 0.0}, std::pair{opposite.id, -1.0}));
  EXPECT_EQ(scalar("SELECT sum(retrievals) FROM tovrels"), 0);

  auto top2 = vector_search(store(), {1, 0}, 2);
  ASSERT_TRUE(top2.has_value());
  ASSERT_EQ(top2->size(), 2u);
  EXPECT_EQ((*top2)[1].first.id, twin.id);
  auto none = vector_search(store(), {1, 0}, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  // An empty query scores every row 0: the table's order decides.
  auto empty = vector_search(store(), {}, 2);
  ASSERT_TRUE(empty.has_value());
  ASSERT_EQ(empty->size(), 2u);
  EXPECT_EQ((*empty)[0].first.id, far.id);
  EXPECT_EQ((*empty)[1].first.id, close.id);
}

// An id listing taken a few entries at a time must give exactly what the listing of whole
// memories gives in one go. The fixture has groups of equal creation times and, within a layer,
// equal strengths, saved in an order that follows neither time nor id, so that ids decide among
// equals and rowids would not; tags are spread so that every page size cuts through matches and
// through runs of rows that match nothing, and quarantined memories sit in two layers, so that
// each quarantine filter of a layer's listing leaves some out.
TEST_F(SearchTest, IdListingsReadAPageOfRowsAtATimeAndKeepTheListingsOrder) {
  constexpr int kMemories = 24;
  const std::vector<double> strengths = {0.5, 1.0, 1.0, 1.5};
  for (int k = 0; k < kMemories; ++k) {
    const int i = (k * 7) % kMemories;  // saved out of time order
    Tovrel t = i == 5 ? Tovrel::make_imagined("imagined memory 5", nlohmann::json::object())
                      : memory("memory " + std::to_string(i));
    t.created_at = test::test_epoch() + std::chrono::minutes(i / 6);
    if (i != 5) t.layer = i % 2 == 0 ? Layer::Episodic : Layer::Semantic;
    // Quarantined outside the imagined layer too, and one grounded.
    if (i == 11 || i == 8) t.imagined = true;
    if (i == 8) t.grounded = true;
    t.strength = strengths[static_cast<std::size_t>(i) % strengths.size()];
    if (i % 4 == 0) t.tags.push_back("a");
    if (i % 3 == 0) t.tags.push_back("b");
    if (i == 13) t.tags = {"b", "a"};
    put(t);
  }

  struct Way {
    std::string name;
    std::function<IdListing(std::uint64_t)> listing;
    std::function<StoreResult<std::vector<Tovrel>>(std::uint64_t)> whole;
    bool reads_every_row;  // however small the limit
  };
  const auto filtered = [&](std::vector<std::string> tags, bool reads_every_row) {
    std::string name = "tags";
    for (const auto& tag : tags) name += " " + tag;
    return Way{name, [tags](std::uint64_t limit) { return IdListing::filtered(tags, limit); },
               [&, tags](std::uint64_t limit) { return list_filtered(store(), tags, limit, QuarantineFilter::Any); },
               reads_every_row};
  };
  const auto layer = [&](Layer l, QuarantineFilter f) {
    return Way{"layer " + std::string(layer_text(l)) + " filter " + std::to_string(static_cast<int>(f)),
               [l, f](std::uint64_t limit) { return IdListing::by_layer(l, limit, f); },
               [&, l, f](std::uint64_t limit) { return list_by_layer(store(), l, limit, f); }, false};
  };
  const std::vector<Way> ways = {
      {"recent", [](std::uint64_t limit) { return IdListing::recent(limit); },
       [&](std::uint64_t limit) { return list_recent(store(), limit, 0, QuarantineFilter::Any); }, false},
      filtered({"a"}, false),
      filtered({"a", "b"}, false),
      filtered({"none"}, true),
      filtered({}, false),
  };
  std::vector<Way> all = ways;
  for (Layer l : {Layer::Episodic, Layer::Semantic, Layer::Imagined}) {
    for (QuarantineFilter f : {QuarantineFilter::Any, QuarantineFilter::Exclude, QuarantineFilter::Only}) {
      all.push_back(layer(l, f));
    }
  }
  for (const Way& way : all) {
    for (std::uint64_t limit : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{4}, std::uint64_t{5},
                                std::numeric_limits<std::uint64_t>::max()}) {
      auto whole = way.whole(limit);
      ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
      for (std::size_t rows : {1, 2, 3, 7, 1000}) {
        SCOPED_TRACE(way.name + ", limit " + std::to_string(limit) + ", rows " + std::to_string(rows));
        IdListing listing = way.listing(limit);
        std::size_t steps = 0;
        while (!listing.complete()) {
          auto step = store().with_connection([&](sql::Connection& c) { return listing.step(c, rows); });
          ASSERT_TRUE(step.has_value()) << step.error().to_string();
          ASSERT_LE(++steps, static_cast<std::size_t>(kMemories) + 1);
        }
        const std::vector<std::string> ids = listing.take_ids();
        EXPECT_EQ(ids, ids_of(*whole));
        // Beside each id, the rowid of its row.
        const std::vector<std::int64_t> rowids = listing.take_rowids();
        ASSERT_EQ(rowids.size(), ids.size());
        for (std::size_t i = 0; i < ids.size(); ++i) {
          EXPECT_EQ(text("SELECT id FROM tovrels WHERE rowid = " + std::to_string(rowids[i])), ids[i]);
        }
        // A step stops after its rows: the whole vault takes a step per page of it.
        if (way.reads_every_row && limit > 0) {
          EXPECT_GE(steps * rows, static_cast<std::size_t>(kMemories));
        }
      }
    }
  }
  auto recent = store().with_connection([](sql::Connection& c) { return list_recent_ids(c, 10); });
  ASSERT_TRUE(recent.has_value());
  EXPECT_EQ(*recent, ids_of(*list_recent(store(), 10, 0, QuarantineFilter::Any)));
}

// A layer's listing ranks the memories it reads as it goes and keeps only those that can still
// be among the first `limit`. Thousands of memories in a few strengths and creation times, with
// ids in no relation to their rows, so that small limits cut through runs of equals many times
// over while a step reads the layer.
TEST_F(SearchTest, ALayersIdListingKeepsItsOrderOverManyMemoriesWithASmallLimit) {
  ASSERT_TRUE(store().with_connection([](sql::Connection& c) {
    return c.exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 4999) "
        "INSERT INTO tovrels (id, layer, content, context, strength, created_at, tags) "
        "SELECT printf('tvl_%04d', (i * 7919) % 5000), CASE WHEN i % 3 = 0 THEN 'semantic' ELSE 'episodic' END, "
        "'memory ' || i, '{}', (i % 5) * 0.25, printf('2026-01-01T00:%02d:00+00:00', i % 7), '[]' FROM n");
  }));
  for (std::uint64_t limit : {std::uint64_t{1}, std::uint64_t{7}, std::uint64_t{1500},
                              std::numeric_limits<std::uint64_t>::max()}) {
    auto whole = list_by_layer(store(), Layer::Episodic, limit, QuarantineFilter::Any);
    ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
    for (std::size_t rows : {1, 100, 5000}) {
      SCOPED_TRACE("limit " + std::to_string(limit) + ", rows " + std::to_string(rows));
      IdListing listing = IdListing::by_layer(Layer::Episodic, limit);
      while (!listing.complete()) {
        auto step = store().with_connection([&](sql::Connection& c) { return listing.step(c, rows); });
        ASSERT_TRUE(step.has_value()) << step.error().to_string();
      }
      EXPECT_EQ(listing.take_ids(), ids_of(*whole));
    }
  }
}

// Reading a memory's strength reads its content, so a step of a layer's listing over large
// memories stops after a few of them however many rows it may read, and the caller gets its
// thread back between them; the listing is the same.
TEST_F(SearchTest, ALayersIdListingTakesLargeMemoriesAFewAStep) {
  ASSERT_TRUE(store().with_connection([](sql::Connection& c) {
    return c.exec(
        "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n WHERE i < 9) "
        "INSERT INTO tovrels (id, layer, content, context, strength, created_at, tags) "
        "SELECT 'tvl_' || i, 'episodic', hex(zeroblob(500000)), '{}', 1.0 + i % 3, '2026-01-01T00:00:00+00:00', "
        "'[]' FROM n");
  }));
  auto whole = list_by_layer(store(), Layer::Episodic, 100, QuarantineFilter::Any);
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  IdListing listing = IdListing::by_layer(Layer::Episodic, 100);
  std::size_t steps = 0;
  while (!listing.complete()) {
    auto step = store().with_connection([&](sql::Connection& c) { return listing.step(c, 1000); });
    ASSERT_TRUE(step.has_value()) << step.error().to_string();
    ++steps;
  }
  EXPECT_GE(steps, 2u);
  EXPECT_EQ(listing.take_ids(), ids_of(*whole));
}

// Between two steps the vault is the daemon's: a memory read already may be saved again with
// another creation time or a new row, one not read yet may go. None is listed twice, and what
// is gone is simply not there.
TEST_F(SearchTest, AnIdListingListsNoMemoryTwiceWhateverChangesBetweenItsSteps) {
  std::vector<Tovrel> saved;
  for (int i = 0; i < 6; ++i) {
    Tovrel t = memory("memory " + std::to_string(i));
    t.tags = {"a"};
    t.strength = 2.0 - 0.25 * i;  // strongest first is oldest first
    put(t);
    saved.push_back(t);
  }
  const auto step = [&](IdListing& listing) {
    auto done = store().with_connection([&](sql::Connection& c) { return listing.step(c, 2); });
    EXPECT_TRUE(done.has_value()) << done.error().to_string();
    return done.has_value();
  };
  const auto finish = [&](IdListing& listing) {
    while (!listing.complete() && step(listing)) {
    }
    return listing.take_ids();
  };
  const auto id = [&](int i) { return saved[static_cast<std::size_t>(i)].id; };

  // Newest first: the two newest are read; then the newest is saved again as the oldest, which
  // puts it ahead of where the listing goes on, and one not read yet is deleted.
  for (IdListing listing : {IdListing::recent(100), IdListing::filtered({"a"}, 100)}) {
    step(listing);
    Tovrel moved = saved[5];
    moved.created_at = test::test_epoch() - std::chrono::hours(1);
    put(moved);
    ASSERT_TRUE(delete_tovrel(store(), id(2), false));
    EXPECT_THAT(finish(listing), ElementsAre(id(5), id(4), id(3), id(1), id(0)));
    put(saved[5]);
    put(saved[2]);
  }

  // A layer, strongest first: the two strongest are read; then the strongest is saved again as
  // the weakest, which puts it ahead of where the listing goes on, and one not read yet goes.
  IdListing layer = IdListing::by_layer(Layer::Episodic, 100);
  step(layer);
  Tovrel weakened = saved[0];
  weakened.strength = 0.1;
  put(weakened);
  ASSERT_TRUE(delete_tovrel(store(), id(3), false));
  EXPECT_THAT(finish(layer), ElementsAre(id(0), id(1), id(2), id(4), id(5)));
}

// A page of memories by rowid stops at its rows or once its stored texts reach its bytes,
// whichever comes first, and always takes at least one rowid: large memories make short pages,
// small ones long ones. A rowid that names nothing is taken and counted, never read as a memory.
TEST_F(SearchTest, APageOfMemoriesByRowidIsBoundedByRowsAndByBytes) {
  const std::string large(3000, 'x');
  std::vector<std::string> ids;
  std::vector<std::string> contents;
  for (int i = 0; i < 6; ++i) {
    const bool is_large = i == 0 || i == 5;
    contents.push_back(is_large ? "large memory " + std::to_string(i) + " " + large : "memory " + std::to_string(i));
    Tovrel t = memory(contents.back());
    put(t);
    ids.push_back(t.id);
  }
  ASSERT_TRUE(store().with_connection(
      [&](sql::Connection& c) { return link_tovrels(c, ids[2], ids[0], 0.7, LinkType::Causal); }));
  // Asked for newest first, as an export asks, with a rowid of no memory among them.
  std::vector<std::int64_t> rowids;
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) rowids.push_back(scalar("SELECT rowid FROM tovrels WHERE id = '" + *it + "'"));
  rowids.insert(rowids.begin() + 2, scalar("SELECT max(rowid) FROM tovrels") + 1000);
  std::vector<std::string> expected(contents.rbegin(), contents.rend());

  struct Case {
    std::size_t rows;
    std::size_t bytes;
    std::vector<std::size_t> taken;  // rowids taken by each page in turn
  };
  for (const Case& c : std::vector<Case>{
           {1000, 1, {1, 1, 2, 1, 1, 1}},  // a memory a page; the missing row rides with the next one
           {2, 1 << 20, {2, 3, 2}},
           {1000, 1000, {1, 6}},  // the large first memory alone, then up to and with the next large one
           {1000, 1 << 20, {7}},
       }) {
    SCOPED_TRACE("rows " + std::to_string(c.rows) + ", bytes " + std::to_string(c.bytes));
    std::vector<std::size_t> taken;
    std::vector<std::string> read;
    std::size_t missing = 0;
    for (std::size_t next = 0; next < rowids.size();) {
      auto page = store().with_connection([&](sql::Connection& conn) {
        return tovrels_page_by_rowids(conn, std::span<const std::int64_t>(rowids).subspan(next), c.rows, c.bytes);
      });
      ASSERT_TRUE(page.has_value()) << page.error().to_string();
      ASSERT_GT(page->taken, 0u);
      taken.push_back(page->taken);
      missing += page->missing;
      for (const Tovrel& m : page->memories) {
        read.push_back(m.content);
        if (m.id == ids[2]) {
          ASSERT_FALSE(m.links.empty());
          EXPECT_EQ(m.links[0].target_id, ids[0]);  // the heaviest of its links
          EXPECT_EQ(m.links[0].link_type, LinkType::Causal);
        }
      }
      next += page->taken;
    }
    EXPECT_EQ(taken, c.taken);
    EXPECT_EQ(missing, 1u);
    EXPECT_EQ(read, expected);
  }
}

}  // namespace
}  // namespace tovrel
