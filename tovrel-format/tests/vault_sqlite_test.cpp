#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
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

  ASSERT_TRUE(test::exec_ok(conn,
                            "CREATE VIRTUAL TABLE t USING fts5(id, content);"
                            "INSERT INTO t(id, content) VALUES ('a', 'the quiet harbour'), ('b', 'a loud market');"));
  auto rows = test::query_rows(conn, "SELECT id FROM t WHERE t MATCH 'harbour' ORDER BY rank");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "a");
}

// The store's connections, the writer's and a reader's, encrypt through this project's provider.
// Its registration at SQLite's initialisation falls back quietly to SQLCipher's stock provider
// when it fails; the pages would still be right, only slower.
TEST(SqlCipher, StoreConnectionsUseTheProjectsProvider) {
  TempDir dir;
  auto store = open_with_passphrase(dir.path(), std::nullopt);
  ASSERT_TRUE(store.has_value()) << store.error().to_string();
  auto provider = [](sql::Connection& conn) { return test::query_rows(conn, "PRAGMA cipher_provider"); };
  const std::vector<std::vector<std::string>> ours{{"tovrel-openssl"}};
  EXPECT_EQ(store->with_connection(provider), ours);
  auto reader = store->open_reader_connection();
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(provider(*reader), ours);
}

std::vector<unsigned char> file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Every page of a vault written through the library decrypts and authenticates with the
// published SQLCipher 4 scheme, computed here with OpenSSL alone: 4096-byte pages, each ending
// in a 16-byte IV and a 64-byte HMAC-SHA512 of the ciphertext, the IV and the page number;
// AES-256-CBC without padding under a key derived by PBKDF2-HMAC-SHA512 (256 000 rounds) from
// the key text and the file's 16-byte salt; the HMAC key derived from that key in 2 rounds with
// the salt xor 0x3a. And every page has an IV of its own.
TEST(SqlCipher, PagesFollowTheSqlCipher4FormatWithAFreshIvEach) {
  TempDir dir;
  {
    auto conn = test::keyed_connection(dir / "f.db", kKey);
    ASSERT_TRUE(test::exec_ok(conn,
                              "PRAGMA journal_mode=WAL; CREATE TABLE t (a); INSERT INTO t VALUES (randomblob(20000));"
                              "UPDATE t SET a = randomblob(20000); PRAGMA wal_checkpoint(TRUNCATE);"));
  }
  const std::vector<unsigned char> file = file_bytes(dir / "f.db");
  constexpr std::size_t kPage = 4096, kReserve = 80, kIv = 16, kMac = 64;
  ASSERT_GE(file.size(), 4 * kPage);
  ASSERT_EQ(file.size() % kPage, 0u);

  std::array<unsigned char, 16> salt{};
  std::copy_n(file.begin(), 16, salt.begin());
  std::array<unsigned char, 32> key{}, mac_key{};
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(kKey.data(), static_cast<int>(kKey.size()), salt.data(), 16, 256000, EVP_sha512(), 32,
                              key.data()),
            1);
  std::array<unsigned char, 16> mac_salt = salt;
  for (auto& b : mac_salt) b ^= 0x3a;
  ASSERT_EQ(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(key.data()), 32, mac_salt.data(), 16, 2, EVP_sha512(), 32,
                              mac_key.data()),
            1);

  std::set<std::string> ivs;
  for (std::size_t pgno = 1; pgno * kPage <= file.size(); ++pgno) {
    SCOPED_TRACE("page " + std::to_string(pgno));
    const unsigned char* page = file.data() + (pgno - 1) * kPage;
    const std::size_t start = pgno == 1 ? 16 : 0;  // page 1 keeps the salt in the clear
    const std::size_t body = kPage - kReserve;
    const unsigned char* iv = page + body;

    std::vector<unsigned char> signed_bytes(page + start, page + body + kIv);
    for (int shift = 0; shift < 32; shift += 8) signed_bytes.push_back(static_cast<unsigned char>(pgno >> shift));
    std::vector<unsigned char> mac(kMac);
    unsigned int mac_len = 0;
    ASSERT_NE(HMAC(EVP_sha512(), mac_key.data(), 32, signed_bytes.data(), signed_bytes.size(), mac.data(), &mac_len),
              nullptr);
    ASSERT_EQ(mac_len, kMac);
    EXPECT_EQ(mac, std::vector<unsigned char>(iv + kIv, iv + kIv + kMac)) << "HMAC differs";

    std::vector<unsigned char> plain(body - start);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    ASSERT_EQ(EVP_DecryptInit_ex(c, EVP_aes_256_cbc(), nullptr, key.data(), iv), 1);
    EVP_CIPHER_CTX_set_padding(c, 0);
    ASSERT_EQ(EVP_DecryptUpdate(c, plain.data(), &n1, page + start, static_cast<int>(body - start)), 1);
    ASSERT_EQ(EVP_DecryptFinal_ex(c, plain.data() + n1, &n2), 1);
    EVP_CIPHER_CTX_free(c);
    if (pgno == 1) {
      // The database header from its 16th byte: the page size, then the reserve of 80 bytes.
      EXPECT_EQ(plain[0], 0x10);
      EXPECT_EQ(plain[1], 0x00);
      EXPECT_EQ(plain[4], kReserve);
    } else {
      // A b-tree page (table or index, leaf or interior) or an overflow page (next page number,
      // which is small here).
      const unsigned char type = plain[0];
      EXPECT_TRUE(type == 0x02 || type == 0x05 || type == 0x0a || type == 0x0d || type == 0x00) << int(type);
    }
    ivs.emplace(reinterpret_cast<const char*>(iv), kIv);
  }
  EXPECT_EQ(ivs.size(), file.size() / kPage);

  auto conn = test::keyed_connection(dir / "f.db", kKey);
  EXPECT_EQ(test::query_int(conn, "SELECT length(a) FROM t"), 20000);
}

// A log that was never checkpointed (the writer stopped) is read back from its frames alone at
// the next open: every frame's header, checksum and page must be where recovery looks for them.
TEST(SqlCipher, ALogLeftBehindIsRecoveredFromItsFrames) {
  TempDir dir;
  auto conn = test::keyed_connection(dir / "w.db", kKey);
  ASSERT_TRUE(test::exec_ok(conn, "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0; CREATE TABLE t (n, a);"));
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(test::exec_ok(conn, "INSERT INTO t VALUES (" + std::to_string(i) + ", randomblob(3000));"));
  }
  ASSERT_GT(std::filesystem::file_size(dir / "w.db-wal"), 50u * 4096u);
  std::filesystem::create_directory(dir / "copy");
  std::filesystem::copy_file(dir / "w.db", dir / "copy" / "w.db");
  std::filesystem::copy_file(dir / "w.db-wal", dir / "copy" / "w.db-wal");

  auto recovered = test::keyed_connection(dir / "copy" / "w.db", kKey);
  EXPECT_EQ(test::query_int(recovered, "SELECT count(*) FROM t WHERE length(a) = 3000"), 50);
  EXPECT_EQ(test::query_int(recovered, "SELECT sum(n) FROM t"), 49 * 50 / 2);
  auto check = test::query_rows(recovered, "PRAGMA integrity_check");
  ASSERT_EQ(check.size(), 1u);
  EXPECT_EQ(check[0][0], "ok");
}

// Random bytes for IVs and salts come from a pool; a forked child must not hand out the bytes the
// parent hands out next. Both create a vault right after the fork: their salts must differ.
TEST(SqlCipher, AForkedChildDoesNotReuseTheParentsRandomBytes) {
  TempDir dir;
  {
    // The pool of this thread is filled and partly used.
    auto before = test::keyed_connection(dir / "before.db", kKey);
    ASSERT_TRUE(test::exec_ok(before, "CREATE TABLE t (a);"));
  }
  auto salt_of = [](const std::filesystem::path& path) {
    const auto bytes = file_bytes(path);
    return std::vector<unsigned char>(bytes.begin(), bytes.begin() + std::min<std::size_t>(16, bytes.size()));
  };
  auto make_vault = [](const std::filesystem::path& path) {
    auto conn = sql::Connection::open(path);
    return conn && conn->exec("PRAGMA key = '" + std::string(kKey) + "'; CREATE TABLE t (a);").has_value();
  };
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    alarm(30);
    _exit(make_vault(dir / "child.db") ? 0 : 1);
  }
  ASSERT_TRUE(make_vault(dir / "parent.db"));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const auto parent_salt = salt_of(dir / "parent.db");
  ASSERT_EQ(parent_salt.size(), 16u);
  EXPECT_NE(parent_salt, salt_of(dir / "child.db"));
}

class SqliteWrapper : public ::testing::Test {
 protected:
  void SetUp() override {
    auto c = sql::Connection::open(dir_ / "w.db");
    ASSERT_TRUE(c.has_value());
    conn_ = std::move(*c);
    ASSERT_TRUE(test::exec_ok(conn_,
                              "CREATE TABLE v (i, r, t, b, n);"
                              "INSERT INTO v VALUES (5000000000, 1.5, 'text', x'0102', NULL);"
                              "CREATE TABLE k (id TEXT PRIMARY KEY, n INTEGER);"));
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
  EXPECT_EQ(st->column_int32(5).value(), 7);

  // Wrong storage classes fail and say which column and what was found.
  auto e1 = st->column_int64(1);
  ASSERT_FALSE(e1.has_value());
  EXPECT_EQ(e1.error().to_string(), "Database error: invalid column type Real at index: 1, name: r");
  EXPECT_FALSE(st->column_text(4).has_value());       // NULL is not text
  EXPECT_FALSE(st->column_text(0).has_value());       // no silent conversion
  EXPECT_FALSE(st->column_double_opt(2).has_value());  // text is neither NULL nor a number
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
    ASSERT_TRUE(test::exec_ok(conn_, "INSERT INTO k VALUES ('dropped', 1)"));
  }
  {
    auto tx = sql::Transaction::begin(conn_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(test::exec_ok(conn_, "INSERT INTO k VALUES ('kept', 2)"));
    ASSERT_TRUE(tx->commit().has_value());
  }
  EXPECT_EQ(test::query_rows(conn_, "SELECT id FROM k"), (std::vector<std::vector<std::string>>{{"kept"}}));
  // A failed COMMIT (here: a deferred foreign key violation) leaves no transaction open.
  ASSERT_TRUE(test::exec_ok(
      conn_, "PRAGMA foreign_keys=ON; CREATE TABLE c (p TEXT REFERENCES k(id) DEFERRABLE INITIALLY DEFERRED)"));
  {
    auto tx = sql::Transaction::begin(conn_);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(test::exec_ok(conn_, "INSERT INTO c VALUES ('nobody')"));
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
    ASSERT_TRUE(test::exec_ok(conn_, "INSERT INTO k VALUES ('outer', 1)"));
    {
      auto undone = sql::Transaction::begin(conn_);
      ASSERT_TRUE(undone.has_value());
      ASSERT_TRUE(test::exec_ok(conn_, "INSERT INTO k VALUES ('undone', 2)"));
    }  // rolled back: only its own row goes
    {
      auto inner = sql::Transaction::begin(conn_);
      ASSERT_TRUE(inner.has_value());
      ASSERT_TRUE(test::exec_ok(conn_, "INSERT INTO k VALUES ('inner', 3)"));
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
  ASSERT_TRUE(test::exec_ok(conn_, "INSERT INTO k VALUES ('x', 42)"));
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
  ASSERT_TRUE(test::exec_ok(conn_, "CREATE TABLE r (a, b, c, d, e)"));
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
