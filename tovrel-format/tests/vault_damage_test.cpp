// A vault file with one damaged page: the reads that meet the page fail with an error that says
// the file is malformed, and the store goes on serving every other read (SQLCipher leaves the
// connection that met the page failed for good, so the store opens a new one).
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/vault_test_support.hpp"
#include "tovrel-format/store.hpp"

namespace tovrel {
namespace {

using ::testing::HasSubstr;
using test::TempDir;

constexpr std::size_t kPage = 4096;
constexpr int kRows = 120;

// About three quarters of a page each: one row a page.
std::string row_text(int i) { return "row " + std::to_string(i) + " " + std::string(3000, static_cast<char>('a' + i % 26)); }

std::string read_row(const TovrelStore& store, int i) {
  return store.with_connection([&](sql::Connection& conn) -> std::string {
    auto st = conn.prepare_cached("SELECT body FROM notes WHERE id = ?1");
    if (!st) return st.error().to_string();
    (void)(*st)->bind_text(1, "n" + std::to_string(i));
    auto row = (*st)->step();
    if (!row) return row.error().to_string();
    if (!*row) return "no row";
    return (*st)->column_text(0).value_or("not text");
  });
}

TEST(DamagedVaultPage, FailsTheReadsThatMeetItAndNoOther) {
  TempDir dir;
  {
    auto store = open_with_passphrase(dir.path(), std::nullopt);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    ASSERT_NO_FATAL_FAILURE(store->with_connection([&](sql::Connection& conn) {
      ASSERT_TRUE(test::exec_ok(conn, "CREATE TABLE notes (id TEXT PRIMARY KEY, body TEXT NOT NULL);"));
      for (int i = 0; i < kRows; ++i) {
        ASSERT_TRUE(
            test::exec_ok(conn, "INSERT INTO notes VALUES ('n" + std::to_string(i) + "', '" + row_text(i) + "')"));
      }
    }));
  }
  const auto db = dir / "tovrels.db";
  std::string bytes;
  {
    std::ifstream in(db, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(bytes.size(), kRows * kPage);
  const std::size_t at = (bytes.size() / kPage - kRows / 2) * kPage + 2000;  // a page of the table's second half
  for (std::size_t k = 0; k < 32; ++k) bytes[at + k] = static_cast<char>(bytes[at + k] ^ 0x5a);
  {
    std::ofstream out(db, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  auto store = open_with_passphrase(dir.path(), std::nullopt);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  std::vector<int> failed;
  for (int pass = 0; pass < 2; ++pass) {  // the damaged row fails each time it is read, nothing else does
    failed.clear();
    for (int i = 0; i < kRows; ++i) {
      const std::string got = read_row(*store, i);
      if (got == row_text(i)) continue;
      failed.push_back(i);
      EXPECT_THAT(got, HasSubstr("database disk image is malformed")) << "row " << i;
    }
    EXPECT_EQ(failed.size(), 1u) << "pass " << pass;
  }
}

}  // namespace
}  // namespace tovrel
