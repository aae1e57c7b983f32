/*
 * Checks how one memory is read back from the store. get_tovrel hands out the row as it stood
 * before the call, then counts the retrieval and stamps its time, while peek_tovrel reads without
 * counting and without links. Both build their result from column values, so the row reader is
 * also driven directly with SELECTs of literals, which can hold values a normal save would not
 * write. Tests save through the fixture, damage or preset rows with raw SQL, and compare what the
 * call returned with what the table holds.
 */
#include <cstdio>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/store_test_support.hpp"
#include "tovrel-format/store_fetch.hpp"
#include "tovrel-format/store_read.hpp"

namespace tovrel {
namespace {

using test::StoreTest;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class FetchTest : public StoreTest {};

TEST_F(FetchTest, EachFetchCountsOnceAndReturnsTheValuesFromBeforeIt) {
  Tovrel t = memory("a memory that gets fetched twice");
  put(t);
  // The sync mark is set by hand so that the comparison at the end can show that fetching leaves
  // it alone.
  ASSERT_TRUE(exec("UPDATE tovrels SET synced_at = '2030-01-01T00:00:00+00:00'"));
  const auto before = rows("SELECT strength, modified_at, synced_at FROM tovrels");

  auto first = get_tovrel(store(), t.id);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->retrievals, 0);
  EXPECT_FALSE(first->last_retrieved.has_value());
  // Taken right after the first fetch, so it must equal the stamp that fetch wrote. The second
  // fetch returns this stamp, not its own.
  const UtcTime first_fetch = now();

  auto second = get_tovrel(store(), t.id);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->retrievals, 1);
  EXPECT_EQ(second->last_retrieved, first_fetch);

  EXPECT_EQ(scalar("SELECT retrievals FROM tovrels"), 2);
  EXPECT_EQ(parse_rfc3339(text("SELECT last_retrieved FROM tovrels")), now());
  EXPECT_EQ(rows("SELECT strength, modified_at, synced_at FROM tovrels"), before);
}

TEST_F(FetchTest, MissingIdIsNotFoundAndChangesNothing) {
  put(memory("the only memory"));
  auto r = get_tovrel(store(), "tvl_0123456789abcdef");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), StoreError::Kind::NotFound);
  EXPECT_EQ(r.error().to_string(), "Not found: tvl_0123456789abcdef");
  EXPECT_EQ(scalar("SELECT retrievals FROM tovrels"), 0);
}

TEST_F(FetchTest, FetchAttachesOutgoingLinksWhilePeekCountsNothingAndAttachesNone) {
  Tovrel a = memory("memory a", SourceKind::Research);
  Tovrel b = memory("memory b", SourceKind::Chat);
  put(a);
  put(b);
  // Values go in by position: source, target, weight, type.
  ASSERT_TRUE(exec("INSERT INTO tovrel_links VALUES ('" + a.id + "', '" + b.id + "', 0.3, 'causal')"));
  auto got = get_tovrel(store(), a.id);
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(got->links, ElementsAre(TovrelLink{b.id, 0.3, LinkType::Causal}));
  auto target = get_tovrel(store(), b.id);
  ASSERT_TRUE(target.has_value());
  EXPECT_TRUE(target->links.empty());  // incoming links are not attached

  auto peeked = store().with_connection([&](sql::Connection& c) { return peek_tovrel(c, a.id); });
  ASSERT_TRUE(peeked.has_value());
  EXPECT_TRUE(peeked->links.empty());
  // One get and one peek of a leave the count at 1, so the peek added nothing.
  EXPECT_EQ(scalar("SELECT retrievals FROM tovrels WHERE id = '" + a.id + "'"), 1);
  auto missing = store().with_connection([&](sql::Connection& c) { return peek_tovrel(c, "tvl_nothing"); });
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "Not found: tvl_nothing");
}

// Reads one row of literal values through the row reader.
StoreResult<Tovrel> read_literal_row(sql::Connection& conn, const std::string& select) {
  // The select must yield a row, since only errors of the step are handled here. A SELECT of
  // literals without FROM gives exactly one.
  auto st = conn.prepare(select);
  if (!st) return std::unexpected(st.error());
  auto more = st->step();
  if (!more) return std::unexpected(more.error());
  return row_to_tovrel(*st);
}

// Each member is SQL text, not a value: strings carry their own quotes, and "1.0" is a real where
// "1" is an integer. The order in select() fixes the column index the reader sees.
struct Columns {
  std::string layer = "'episodic'";
  std::string source = "'chat'";
  std::string privacy = "'hybrid'";
  std::string context = "'{}'";
  std::string strength = "1.0";
  std::string retrievals = "0";
  std::string created = "'2024-05-01T10:00:00+00:00'";
  std::string tags = "'[]'";
  // Starts with its own comma, so a test can shorten it to drop trailing columns.
  std::string rest = ", 'moment', 'text', NULL, NULL, NULL";  // scope .. agent_id
  std::string select() const {
    return "SELECT 'tvl_x', " + layer + ", " + source + ", " + privacy + ", 'content', " + context + ", " + strength +
           ", 0.0, " + retrievals + ", 0, 0, " + created + ", NULL, NULL, " + tags + rest;
  }
};

TEST_F(FetchTest, RowReaderFallsBackPerColumn) {
  store().with_connection([&](sql::Connection& conn) {
    // A failed read is reported and gives a default Tovrel, so the remaining checks still run.
    auto read = [&](const Columns& c) {
      auto t = read_literal_row(conn, c.select());
      EXPECT_TRUE(t.has_value()) << t.error().to_string() << "\n" << c.select();
      return t.value_or(Tovrel{});
    };
    Columns c;
    c.source = "'user'";
    c.layer = "'Episodic'";
    c.privacy = "'secret'";
    auto t = read(c);
    EXPECT_EQ(t.source, SourceKind::Interaction);
    EXPECT_EQ(t.layer, Layer::Episodic);
    EXPECT_EQ(t.privacy_level, PrivacyLevel::StrictLocal);
    c = {};
    // Layer names match by exact case: SEMANTIC is not recognised and falls back to episodic.
    c.layer = "'SEMANTIC'";
    EXPECT_EQ(read(c).layer, Layer::Episodic);

    c = {};
    c.context = "'not json'";
    EXPECT_EQ(read(c).context, nlohmann::json::object());
    // Blanks around the JSON are accepted, and an array is kept although the fallback is an
    // object.
    c.context = "' [1, 2] '";
    EXPECT_EQ(read(c).context, nlohmann::json::array({1, 2}));

    // Tags that are not a JSON array of strings read as no tags; the row itself is still accepted.
    for (auto [stored, expected] : std::vector<std::pair<std::string, std::vector<std::string>>>{
             {"'a,b'", {}}, {"'[]'", {}}, {"'[\"x\"]'", {"x"}}, {"'[1]'", {}}}) {
      c = {};
      c.tags = stored;
      EXPECT_EQ(read(c).tags, expected) << stored;
    }

    c = {};
    // An integer is accepted for strength, whereas a real for retrievals is refused further down.
    c.strength = "1";
    EXPECT_EQ(read(c).strength, 1.0);
    // NULL scope takes the fallback "moment", but an empty content type is a value and stays
    // empty.
    c.rest = ", NULL, '', NULL, NULL, NULL";
    t = read(c);
    EXPECT_EQ(t.scope, "moment");
    EXPECT_EQ(t.content_type, "");
    EXPECT_EQ(t.modified_at, t.created_at);

    // Only the first 17 columns: the rest take their fallbacks.
    c = {};
    c.rest = ", 'moment', 'text'";
    t = read(c);
    EXPECT_FALSE(t.occurred_at.has_value());
    EXPECT_FALSE(t.agent_id.has_value());
    EXPECT_EQ(t.modified_at, t.created_at);

    c = {};
    c.retrievals = "1.0";
    auto bad = read_literal_row(conn, c.select());
    ASSERT_FALSE(bad.has_value());
    EXPECT_THAT(bad.error().to_string(), HasSubstr("invalid column type Real at index: 8"));
    c = {};
    // 4294967296 is 2^32, one more than 32 unsigned bits hold; the row is refused, not wrapped to
    // 0.
    c.retrievals = "4294967296";
    EXPECT_FALSE(read_literal_row(conn, c.select()).has_value());
    // Fourteen columns end just before tags at index 14. Unlike the columns from index 17 on,
    // these may not be missing.
    EXPECT_FALSE(read_literal_row(conn, "SELECT 'a', 'episodic', 'chat', 'hybrid', 'c', '{}', 1.0, 0.0, 0, 0, 0, "
                                        "'2024-05-01T10:00:00+00:00', NULL, NULL")
                     .has_value());
  });
}

TEST_F(FetchTest, UnreadableCreatedAtIsReportedAndReplacedByTheTimeOfTheRead) {
  Tovrel t = memory("a memory whose creation time got damaged");
  put(t);
  ASSERT_TRUE(exec("UPDATE tovrels SET created_at = 'yesterday'"));
  ::testing::internal::CaptureStderr();
  auto got = get_tovrel(store(), t.id);
  const std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(got.has_value());
  EXPECT_THAT(err, HasSubstr("[quelm-tovrel] Tovrel has corrupted created_at 'yesterday': "));
  EXPECT_GT(got->created_at, test::test_epoch());
  // The read does not repair the row: the damaged text stays stored.
  EXPECT_EQ(text("SELECT created_at FROM tovrels"), "yesterday");

  ::testing::internal::CaptureStderr();
  auto peeked = store().with_connection([&](sql::Connection& c) { return peek_tovrel(c, t.id); });
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_TRUE(peeked.has_value());
  // Strictly later than the first replacement, so the time is taken anew on each read.
  EXPECT_GT(peeked->created_at, got->created_at);
}

}  // namespace
}  // namespace tovrel
