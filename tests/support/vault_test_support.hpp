#pragma once
// Helpers shared by the vault tests: raw SQLCipher connections keyed with a chosen key text and
// short helpers for raw SQL on a connection or a store. Scratch directories, log capture and file reads are temp_env.hpp's.
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "tovrel-core/crypto.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "support/temp_env.hpp"

namespace tovrel::test {

using testing::LogCapture;
using testing::read_text;
using testing::TempDir;
using testing::write_text;

// A connection to `db` keyed with `key` the way the store keys it (a quoted key text).
// A connection that cannot be opened ends the test with its error (a thrown exception, which
// the test reports) rather than run on with no connection.
inline sql::Connection keyed_connection(const std::filesystem::path& db, std::string_view key) {
  auto conn = sql::Connection::open(db);
  if (!conn) throw std::runtime_error("cannot open " + db.string() + ": " + conn.error().to_string());
  auto ok = conn->exec("PRAGMA key = '" + std::string(key) + "';");
  EXPECT_TRUE(ok.has_value());
  return std::move(*conn);
}

// Whether `key` opens the database (the store's key test).
inline bool key_opens(const std::filesystem::path& db, std::string_view key) {
  auto conn = keyed_connection(db, key);
  return conn.query_int64("SELECT count(*) FROM sqlite_master").has_value();
}

// Runs `sql`; a failure names the error and the statement. The caller checks it, so that a
// failed step stops the test: ASSERT_TRUE(exec_ok(conn, sql)).
[[nodiscard]] inline ::testing::AssertionResult exec_ok(sql::Connection& conn, std::string_view sql) {
  auto ok = conn.exec(sql);
  if (ok) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << ok.error().to_string() << "\nin: " << sql;
}

inline std::int64_t query_int(sql::Connection& conn, std::string_view sql) {
  auto v = conn.query_int64(sql);
  EXPECT_TRUE(v.has_value()) << (v ? "" : v.error().to_string()) << "\nin: " << sql;
  return v.value_or(-1);
}

// All rows of a query as text cells ("NULL" for NULL, blobs as hex), for before/after comparisons.
inline std::vector<std::vector<std::string>> query_rows(sql::Connection& conn, std::string_view sql) {
  std::vector<std::vector<std::string>> rows;
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().to_string()) << "\nin: " << sql;
  if (!st) return rows;
  while (true) {
    auto more = st->step();
    EXPECT_TRUE(more.has_value());
    if (!more || !*more) break;
    std::vector<std::string> row;
    // column_type refuses an index past the row's last column: that ends the row.
    for (int i = 0; auto type = st->column_type(i); ++i) {
      switch (*type) {
        case sql::ColumnType::Null: row.emplace_back("NULL"); break;
        case sql::ColumnType::Integer: row.push_back(std::to_string(st->column_int64(i).value())); break;
        case sql::ColumnType::Real: row.push_back(std::to_string(st->column_double(i).value())); break;
        case sql::ColumnType::Text: row.push_back(st->column_text(i).value()); break;
        case sql::ColumnType::Blob: row.push_back("x'" + to_lower_hex(st->column_blob(i).value()) + "'"); break;
      }
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// The same under the store's connection lock.
inline std::vector<std::vector<std::string>> query_rows(const TovrelStore& store, std::string_view sql) {
  return store.with_connection([&](sql::Connection& c) { return query_rows(c, sql); });
}

}  // namespace tovrel::test
