#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tovrel-format/sqlite.hpp"
#include "support/vault_test_support.hpp"

namespace tovrel {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using test::TempDir;

constexpr std::string_view kKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

TEST(SqlCipher, IsVersion4WithFts5) {
  TempDir dir;
  auto conn = test::keyed_connection(dir / "c.db", kKey);
  auto st = conn.prepare("PRAGMA cipher_version");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->step().value());
  EXPECT_THAT(st->column_text(0).value(), StartsWith("4."));

  test::exec_ok(conn, "CREATE VIRTUAL TABLE t USING fts5(id, content);"
                      "INSERT INTO t(id, content) VALUES ('a', 'the quiet harbour'), ('b', 'a loud market');");
  auto rows = test::query_rows(conn, "SELECT id FROM t WHERE t MATCH 'harbour' ORDER BY rank");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "a");
}

class SqliteWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sql::Connection::open(dir_ / "w.db");
    ASSERT_TRUE(c.has_value());
    conn_ = std::move(*c);
    test::exec_ok(conn_, "CREATE TABLE v (i, r, t, b, n);"
                         "INSERT INTO v VALUES (5000000000, 1.5, 'text', x'0102', NULL);"
                         "CREATE TABLE k (id TEXT PRIMARY KEY, n INTEGER);");
  }
  TempDir dir_;
  sql::Connection conn_;
};

TEST_F(SqliteWrapper, ColumnReadsCheckTheStorageClass) {
  auto st = conn_.prepare("SELECT i, r, t, b, n, 7 FROM v");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->step().value());

  EXPECT_EQ(st->column_int64(0).value(), 5000000000);
  EXPECT_EQ(st->column_double(0).value(), 5000000000.0);  // INTEGER reads as a float
  EXPECT_EQ(st->column_double(1).value(), 1.5);
  EXPECT_EQ(st->column_text(2).value(), "text");
  EXPECT_EQ(st->column_blob(3).value(), (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(st->column_text_opt(4).value(), std::nullopt);
  EXPECT_EQ(st->column_int64_opt(5).value(), 7);
  EXPECT_EQ(st->column_int32(5).value(), 7);

  // Wrong storage classes fail and say which column and what was found.
  auto e1 = st->column_int64(1);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().to_string(), "Database error: invalid column type Real at index: 1, name: r");
  EXPECT_FALSE(st->column_text(4).has_value());       // NULL is not text
  EXPECT_FALSE(st->column_text(0).has_value());       // no silent conversion
  EXPECT_FALSE(st->column_int64_opt(2).has_value());  // text is neither NULL nor INTEGER
  EXPECT_THAT(st->column_int32(0).error().to_string(), HasSubstr("out of range"));
  EXPECT_THAT(st->column_text(9).error().to_string(), HasSubstr("invalid column index: 9"));
}

TEST_F(SqliteWrapper, ErrorsCarrySqliteText) {
  auto bad = conn_.prepare("SELEC 1");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), StoreError::Kind::Database);
  EXPECT_THAT(bad.error().detail(), HasSubstr("syntax error"));

  auto st = conn_.prepare("INSERT INTO k (id, n) VALUES (?1, ?2)");
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->bind_text(1, "a").has_value());
  ASSERT_TRUE(st->bind_int64(2, 1).has_value());
  ASSERT_TRUE(st->run().has_value());
  st->reset();
  auto dup = st->run();
  ASSERT_FALSE(dup.has_value());
  EXPECT_THAT(dup.error().detail(), HasSubstr("UNIQUE constraint failed: k.id"));
  EXPECT_FALSE(st->bind_int64(3, 1).has_value());  // no such parameter
}

TEST_F(SqliteWrapper, TransactionRollsBackUnlessCommitted) {
  {
    auto tx = sql::Transaction::begin(conn_);
    ASSERT_TRUE(tx.has_value());
    test::exec_ok(conn_, "INSERT INTO k VALUES ('dropped', 1)");
  }
  {
    auto tx = sql::Transaction::begin(conn_);
    ASSERT_TRUE(tx.has_value());
    test::exec_ok(conn_, "INSERT INTO k VALUES ('kept', 2)");
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(test::query_rows(conn_, "SELECT id FROM k"), (std::vector<std::vector<std::string>>{{"kept"}}));
  // A failed COMMIT (here: a deferred foreign key violation) leaves no transaction open.
  test::exec_ok(conn_, "PRAGMA foreign_keys=ON; CREATE TABLE c (p TEXT REFERENCES k(id) DEFERRABLE INITIALLY DEFERRED)");
  {
    auto tx = sql::Transaction::begin(conn_);
    ASSERT_TRUE(tx.has_value());
    test::exec_ok(conn_, "INSERT INTO c VALUES ('nobody')");
    EXPECT_FALSE(tx->commit().has_value());
  }
  EXPECT_EQ(test::query_int(conn_, "SELECT count(*) FROM c"), 0);
  EXPECT_TRUE(sql::Transaction::begin(conn_).has_value());
}

TEST_F(SqliteWrapper, TransactionInsideATransactionIsOneStepOfIt) {
  using Rows = std::vector<std::vector<std::string>>;
  {
    auto outer = sql::Transaction::begin(conn_);
    ASSERT_TRUE(outer.has_value());
    test::exec_ok(conn_, "INSERT INTO k VALUES ('outer', 1)");
    {
      auto undone = sql::Transaction::begin(conn_);
      ASSERT_TRUE(undone.has_value());
      test::exec_ok(conn_, "INSERT INTO k VALUES ('undone', 2)");
    }  // rolled back: only its own row goes
    {
      auto inner = sql::Transaction::begin(conn_);
      ASSERT_TRUE(inner.has_value());
      test::exec_ok(conn_, "INSERT INTO k VALUES ('inner', 3)");
      ASSERT_TRUE(inner->commit().has_value());
    }
    EXPECT_TRUE(conn_.in_transaction());
    EXPECT_EQ(test::query_rows(conn_, "SELECT id FROM k ORDER BY n"), (Rows{{"outer"}, {"inner"}}));
  }  // the outer one rolls back, and the committed inner step with it
  EXPECT_FALSE(conn_.in_transaction());
  EXPECT_TRUE(test::query_rows(conn_, "SELECT id FROM k").empty());
}

TEST_F(SqliteWrapper, CachedStatementsComeBackResetWithoutBindings) {
  const char* sql = "SELECT n FROM k WHERE id = ?1";
  test::exec_ok(conn_, "INSERT INTO k VALUES ('x', 42)");
  auto first = conn_.prepare_cached(sql);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE((*first)->bind_text(1, "x").has_value());
  ASSERT_TRUE((*first)->step().value());  // left in the middle of its rows
  EXPECT_EQ((*first)->column_int64(0).value(), 42);

  auto again = conn_.prepare_cached(sql);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *first);
  EXPECT_FALSE((*again)->step().value());  // the binding was cleared: id = NULL matches nothing
}

TEST_F(SqliteWrapper, BindsRoundTrip) {
  test::exec_ok(conn_, "CREATE TABLE r (a, b, c, d, e)");
  auto st = conn_.prepare("INSERT INTO r VALUES (?1, ?2, ?3, ?4, ?5)");
  ASSERT_TRUE(st.has_value());
  const std::string with_nul("a\0b", 3);
  ASSERT_TRUE(st->bind_text(1, with_nul).has_value());
  ASSERT_TRUE(st->bind_blob(2, std::vector<std::uint8_t>{}).has_value());
  ASSERT_TRUE(st->bind_double(3, -0.25).has_value());
  ASSERT_TRUE(st->bind_text_opt(4, std::nullopt).has_value());
  ASSERT_TRUE(st->bind_int64_opt(5, -9).has_value());
  ASSERT_TRUE(st->run().has_value());

  auto q = conn_.prepare("SELECT a, typeof(b), c, d, e FROM r");
  ASSERT_TRUE(q->step().value());
  EXPECT_EQ(q->column_text(0).value(), with_nul);
  EXPECT_EQ(q->column_text(1).value(), "blob");  // an empty blob stays a blob, not NULL
  EXPECT_EQ(q->column_double(2).value(), -0.25);
  EXPECT_EQ(q->column_type(3).value(), sql::ColumnType::Null);
  EXPECT_EQ(q->column_int64(4).value(), -9);
}

}  // namespace
}  // namespace tovrel
