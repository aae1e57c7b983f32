#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/store_test_support.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/store_search.hpp"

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

  ASSERT_TRUE(exec("UPDATE tovrels SET synced_at = modified_at"));
  ASSERT_TRUE(exec("UPDATE tovrels SET modified_at = '2099-01-01T00:00:00+00:00' WHERE id = '" + a.id + "'"));
  ASSERT_TRUE(
      exec("UPDATE tovrels SET synced_at = NULL, modified_at = '2000-01-01T00:00:00+00:00' WHERE id = '" + d.id + "'"));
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

}  // namespace
}  // namespace tovrel
