/*
 * Checks which key opens a vault directory and what a failed open reports, using real encrypted
 * database files in temporary directories. The VaultOpen fixture pins the machine identifier and
 * captures the log, so every derived key and each warning can be compared exactly. Tests usually
 * make a vault, let its last store handle go, then reopen it with the same or other inputs or
 * probe the file directly with a derived key. The KeyOrder table runs one such scenario over
 * vaults made with each of four key kinds. The rest cover locked and planted files, file modes,
 * and how copies and coroutines share one connection.
 */
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tovrel-format/store.hpp"
#include "tovrel-format/vault_keys.hpp"
#include "support/vault_test_support.hpp"

namespace tovrel {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test::LogCapture;
using test::TempDir;

// Installed by the fixture as the machine identifier, so the machine and legacy keys come out the
// same on whatever host runs the tests.
constexpr std::string_view kMachineId = "5b8f0e2c7a4d4e19b3c6a1f2d9e07c44";
constexpr std::string_view kPassphrase = "plum orchard at dawn";

// These texts are compared whole, including the prefix that to_string() puts before a validation
// error, so a change of wording in the store has to be repeated here.
constexpr std::string_view kMismatchWith = "Validation error: vault key mismatch: wrong passphrase or corrupt vault.";
constexpr std::string_view kMismatchWithout =
    "Validation error: vault key mismatch: neither machine-id key nor legacy key can open this vault. If you used a "
    "passphrase, call open_with_passphrase().";
constexpr std::string_view kW3 =
    "Vault is machine-keyed (created without a passphrase). The provided passphrase will be used for sync keys only; "
    "vault encryption is unchanged.";
constexpr std::string_view kW4 =
    "Vault was legacy-machine-keyed and has been migrated to the machine key. The provided passphrase will be used "
    "for sync keys only.";

std::optional<std::string> pass(std::string_view p) { return std::string(p); }

// Inserts one memory and its full-text row with plain SQL.
void insert_memory(const TovrelStore& store, std::string_view id, std::string_view content) {
  // An ASSERT that fails in here returns from the lambda only, and the caller would carry on with
  // a half-written memory. That is why callers wrap this function in ASSERT_NO_FATAL_FAILURE.
  store.with_connection([&](sql::Connection& c) {
    auto st = c.prepare(
        "INSERT INTO tovrels (id, layer, source, privacy_level, content, context, created_at, modified_at, tags) "
        "VALUES (?1, 'episodic', 'chat', 'cloud_first', ?2, '{}', '2026-01-02T03:04:05+00:00', "
        "'2026-01-02T03:04:05+00:00', '[]')");
    ASSERT_TRUE(st.has_value());
    ASSERT_TRUE(st->bind_text(1, id).has_value());
    ASSERT_TRUE(st->bind_text(2, content).has_value());
    ASSERT_TRUE(st->run().has_value());
    // The full-text row takes the rowid of the memory just inserted, which ties the two together.
    // last_insert_rowid() must therefore be read before anything else is inserted on this
    // connection.
    auto fts = c.prepare("INSERT INTO tovrels_fts (rowid, id, content) VALUES (?1, ?2, ?3)");
    ASSERT_TRUE(fts->bind_int64(1, c.last_insert_rowid()).has_value());
    ASSERT_TRUE(fts->bind_text(2, id).has_value());
    ASSERT_TRUE(fts->bind_text(3, content).has_value());
    ASSERT_TRUE(fts->run().has_value());
  });
}

// Sorted by id, so that a result can be compared with a literal list.
std::vector<std::vector<std::string>> memory_contents(const TovrelStore& store) {
  return store.with_connection(
      [](sql::Connection& c) { return test::query_rows(c, "SELECT id, content FROM tovrels ORDER BY id"); });
}

class VaultOpen : public ::testing::Test {
 protected:
  std::filesystem::path db() const { return dir_ / "tovrels.db"; }
  std::filesystem::path salt() const { return dir_ / "salt"; }
  // Reads the salt file anew at each call. With the file missing or shorter than 16 bytes the
  // derivation uses the fallback salt and gives a different key without any error, so call this
  // only once the vault's salt is in place.
  std::string v2_key(std::string_view p) const { return derive_vault_key_v2(p, salt()); }
  // Private, as the tool creates vault directories: opening one says nothing about it.
  void SetUp() override { ::chmod(dir_.path().c_str(), 0700); }

  TempDir dir_;
  // Stays in force for the whole test. A test that needs another machine declares a second one in
  // its own scope.
  ScopedMachineGuid machine_{std::string(kMachineId)};
  LogCapture logs_;
};

TEST_F(VaultOpen, PassphraseVaultIsEncryptedAndReopensOnlyWithItsPassphrase) {
  constexpr std::string_view kSecret = "zebra-lighthouse-41977 remembers the blue kettle";
  {
    auto store = open_with_passphrase(dir_.path(), pass(kPassphrase));
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    ASSERT_NO_FATAL_FAILURE(insert_memory(*store, "tvl_00000000-0000-4", kSecret));

    // While the store is open the new pages sit in the WAL: neither file shows the text.
    const std::string wal = test::read_text(dir_ / "tovrels.db-wal");
    // An empty log would let the search below pass without proving anything.
    ASSERT_FALSE(wal.empty());
    EXPECT_EQ(wal.find("zebra-lighthouse"), std::string::npos);
    EXPECT_EQ(test::read_text(db()).find("zebra-lighthouse"), std::string::npos);
  }
  const std::string file = test::read_text(db());
  ASSERT_GT(file.size(), 4096u);
  // An unencrypted SQLite file starts with these 15 characters and a zero byte.
  EXPECT_NE(file.substr(0, 15), "SQLite format 3");
  EXPECT_EQ(file.find("zebra-lighthouse"), std::string::npos);
  EXPECT_EQ(file.find("tovrels"), std::string::npos);  // not even the schema is readable

  // Keyed with the version-2 key over the vault's own salt file (private).
  struct stat st{};
  ASSERT_EQ(::stat(salt().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(test::key_opens(db(), v2_key(kPassphrase)));
  // A vault made with a passphrase does not also open with the machine key.
  EXPECT_FALSE(test::key_opens(db(), derive_machine_key()));

  auto again = open_with_passphrase(dir_.path(), pass(kPassphrase));
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(memory_contents(*again), (std::vector<std::vector<std::string>>{{"tvl_00000000-0000-4", std::string(kSecret)}}));
  EXPECT_EQ(again->vault_dir(), dir_.path());
  // Replacing the value with an error destroys the store held in it, which closes the connection
  // before the next open. The error itself is never looked at.
  again = std::unexpected(StoreError::database("closed"));

  auto wrong = open_with_passphrase(dir_.path(), pass("plum orchard at dusk"));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), StoreError::Kind::Validation);
  EXPECT_EQ(wrong.error().to_string(), kMismatchWith);

  auto none = open_with_passphrase(dir_.path(), std::nullopt);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().to_string(), kMismatchWithout);
  // Covers all four opens above: neither a normal open nor a key mismatch logs a warning.
  EXPECT_THAT(logs_.warnings(), IsEmpty());
}

TEST_F(VaultOpen, VaultWithoutPassphraseIsMachineKeyedAndHasNoSalt) {
  {
    auto store = open_with_passphrase(dir_.path(), std::nullopt);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    ASSERT_NO_FATAL_FAILURE(insert_memory(*store, "tvl_a", "machine bound"));
  }
  EXPECT_FALSE(std::filesystem::exists(salt()));
  EXPECT_TRUE(test::key_opens(db(), derive_machine_key_for(kMachineId)));
  auto again = open_with_passphrase(dir_.path(), std::nullopt);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(memory_contents(*again).size(), 1u);

  // Another machine cannot open it.
  again = std::unexpected(StoreError::database("closed"));
  // Overrides the fixture's identifier until the end of the test, so the open below derives its
  // keys from other material.
  ScopedMachineGuid other("ffffffffffffffffffffffffffffffff");
  EXPECT_EQ(open_with_passphrase(dir_.path(), std::nullopt).error().to_string(), kMismatchWithout);
}

// V2 and V1 are derived from the passphrase, Machine and Legacy from the machine identifier. A
// failed key check below prints the kind as a number, 0 for V2 up to 3 for Legacy.
enum class KeyKind { V2, V1, Machine, Legacy };

// One row of the table: how the vault was made, what the open is given, and what must be seen
// afterwards. An empty error means the open succeeds, and an empty warning means that nothing at
// all is logged.
struct KeyOrderCase {
  const char* name;
  KeyKind made_with;
  std::optional<std::string> passphrase;
  std::optional<std::string_view> error;    // the open fails with this text
  std::optional<std::string_view> warning;  // the one warning logged
  KeyKind after;                            // the key that opens the vault afterwards
};
// GoogleTest finds this by its name and prints the case name in messages instead of the raw bytes
// of the struct.
void PrintTo(const KeyOrderCase& c, std::ostream* os) { *os << c.name; }

class KeyOrder : public VaultOpen, public ::testing::WithParamInterface<KeyOrderCase> {
 protected:
  std::string key_of(KeyKind kind) const {
    switch (kind) {
      case KeyKind::V2: return v2_key(kPassphrase);
      case KeyKind::V1: return derive_passphrase_key_v1(kPassphrase);
      case KeyKind::Machine: return derive_machine_key_for(kMachineId);
      case KeyKind::Legacy: return derive_legacy_machine_key_for(kMachineId);
    }
    return {};
  }

  // A vault as an older program left it: keyed with the old key text, WAL journal, one table.
  void make_vault(KeyKind kind) {
    // The salt has to exist before key_of() runs; otherwise the vault would be keyed over the
    // fallback salt, and the key computed later from a real salt file would not open it.
    if (kind == KeyKind::V2) {
      ASSERT_TRUE(ensure_vault_salt(dir_.path()).has_value());
    }
    auto conn = test::keyed_connection(db(), key_of(kind));
    ASSERT_TRUE(test::exec_ok(conn,
                              "PRAGMA journal_mode=WAL; CREATE TABLE keepsake (x TEXT); "
                              "INSERT INTO keepsake VALUES ('still here');"));
  }
};

TEST_P(KeyOrder, OpensInTheFixedOrderAndMigratesOldKeys) {
  const auto& c = GetParam();
  ASSERT_NO_FATAL_FAILURE(make_vault(c.made_with));
  // Noted before the open, because a V2 vault already has a salt while the other kinds start
  // without one.
  const bool had_salt = std::filesystem::exists(salt());

  auto store = open_with_passphrase(dir_.path(), c.passphrase);
  if (c.error) {
    ASSERT_FALSE(store.has_value());
    EXPECT_EQ(store.error().to_string(), *c.error);
    EXPECT_EQ(std::filesystem::exists(salt()), had_salt);  // a failed open writes no salt
  } else {
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    // Reading the old row shows that the data came through a change of key, not merely that the
    // open returned a store.
    EXPECT_EQ(store->with_connection([](sql::Connection& conn) {
      return test::query_rows(conn, "SELECT x FROM keepsake");
    }), (std::vector<std::vector<std::string>>{{"still here"}}));
    store = std::unexpected(StoreError::database("closed"));
  }

  // Taken before the second open further down, which may log again: a legacy vault opened with a
  // passphrase is machine-keyed by then and gets the machine-key warning.
  auto warnings = logs_.warnings();
  if (c.warning) {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_THAT(warnings[0], HasSubstr("quelm_tovrel::store"));
    EXPECT_THAT(warnings[0], HasSubstr(std::string(*c.warning)));
  } else {
    EXPECT_THAT(warnings, IsEmpty());
  }

  // Exactly the expected key opens the vault now.
  for (KeyKind k : {KeyKind::V2, KeyKind::V1, KeyKind::Machine, KeyKind::Legacy}) {
    // Without a salt file v2_key() would test a key over the fallback salt, which says nothing
    // about this vault.
    if (k == KeyKind::V2 && !std::filesystem::exists(salt())) continue;
    // Compares two booleans, so it checks both that the expected key opens the vault and that the
    // others do not. For V1RekeyedToV2, V2 must give true, while V1, Machine and Legacy must give
    // false; the old key is dead after the migration.
    EXPECT_EQ(test::key_opens(db(), key_of(k)), k == c.after) << "key kind " << static_cast<int>(k);
  }
  if (!c.error) {
    // The next open with the same inputs takes the first matching key without migrating.
    auto next = open_with_passphrase(dir_.path(), c.passphrase);
    EXPECT_TRUE(next.has_value());
  }
}

const std::optional<std::string> kWith = std::string(kPassphrase);
const std::optional<std::string> kWithout = std::nullopt;

// Two rules show in the rows. A key of an old kind is replaced by the current one of the same
// origin, V1 by V2 and Legacy by Machine. A passphrase never turns a machine-keyed vault into a
// passphrase vault; it only adds a warning. In the failing rows the key after the open is the one
// before it. The case names become part of the test names, so they must be unique and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Vault, KeyOrder,
    ::testing::Values(
        KeyOrderCase{"V2WithPassphrase", KeyKind::V2, kWith, {}, {}, KeyKind::V2},
        KeyOrderCase{"V1RekeyedToV2", KeyKind::V1, kWith, {}, {}, KeyKind::V2},
        KeyOrderCase{"MachineWithPassphraseStaysMachine", KeyKind::Machine, kWith, {}, kW3, KeyKind::Machine},
        KeyOrderCase{"MachineWithoutPassphrase", KeyKind::Machine, kWithout, {}, {}, KeyKind::Machine},
        KeyOrderCase{"LegacyRekeyedSilently", KeyKind::Legacy, kWithout, {}, {}, KeyKind::Machine},
        KeyOrderCase{"LegacyWithPassphraseRekeyedAndWarns", KeyKind::Legacy, kWith, {}, kW4, KeyKind::Machine},
        KeyOrderCase{"V2WithoutPassphraseFails", KeyKind::V2, kWithout, kMismatchWithout, {}, KeyKind::V2},
        KeyOrderCase{"V1WithoutPassphraseFails", KeyKind::V1, kWithout, kMismatchWithout, {}, KeyKind::V1},
        KeyOrderCase{"V2WithOtherPassphraseFails", KeyKind::V2, std::string("not it"), kMismatchWith, {},
                     KeyKind::V2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(VaultOpen, V1MigrationCreatesTheSaltAndNextOpenNeedsOneTry) {
  // This vault starts without a salt file, as version-1 keys do not use one.
  auto conn = test::keyed_connection(db(), derive_passphrase_key_v1(kPassphrase));
  ASSERT_TRUE(test::exec_ok(conn, "CREATE TABLE t (x)"));
  // Closed first, so that the open below has the file to itself when it changes the key.
  conn.close();
  ASSERT_TRUE(open_with_passphrase(dir_.path(), pass(kPassphrase)).has_value());
  ASSERT_EQ(test::read_text(salt()).size(), 16u);
  // v2_key() reads the salt that the migration has just written, so this ties the new key to that
  // very file.
  EXPECT_TRUE(test::key_opens(db(), v2_key(kPassphrase)));
}

TEST_F(VaultOpen, DeletedSaltFileMeansMismatch) {
  ASSERT_TRUE(open_with_passphrase(dir_.path(), pass(kPassphrase)).has_value());
  // The passphrase stays right, but the key depended on the random salt as well. The derivation
  // now uses the fallback salt and arrives at a key that does not fit.
  std::filesystem::remove(salt());
  auto r = open_with_passphrase(dir_.path(), pass(kPassphrase));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), kMismatchWith);
  EXPECT_FALSE(std::filesystem::exists(salt()));  // not silently re-created for an old vault
}

TEST_F(VaultOpen, MissingDirectoryIsADatabaseErrorAfterW1) {
  const auto absent = dir_ / "absent";
  auto with = open_with_passphrase(absent, pass(kPassphrase));
  ASSERT_FALSE(with.has_value());
  EXPECT_EQ(with.error().kind(), StoreError::Kind::Database);
  // Counted before the second open, so the one warning belongs to the open with a passphrase, the
  // kind that needs a salt. Failing to write the salt does not end that open; the error it returns
  // comes from the database.
  ASSERT_EQ(logs_.warnings().size(), 1u);
  EXPECT_THAT(logs_.warnings()[0], HasSubstr("Failed to create per-vault salt: "));
  EXPECT_THAT(logs_.warnings()[0], HasSubstr(". Falling back to deterministic salt."));

  auto without = open_with_passphrase(absent, std::nullopt);
  ASSERT_FALSE(without.has_value());
  EXPECT_EQ(without.error().kind(), StoreError::Kind::Database);
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(VaultOpen, ForeignFileIsAMismatchAndLeftAlone) {
  {
    // The inner block closes this connection, so the file is complete before its bytes are read
    // for comparison.
    auto plain = sql::Connection::open(db());  // an ordinary, unencrypted SQLite file
    ASSERT_TRUE(test::exec_ok(*plain, "CREATE TABLE t (x); INSERT INTO t VALUES ('plain');"));
  }
  const std::string before = test::read_text(db());
  EXPECT_EQ(open_with_passphrase(dir_.path(), pass(kPassphrase)).error().to_string(), kMismatchWith);
  EXPECT_EQ(open_with_passphrase(dir_.path(), std::nullopt).error().to_string(), kMismatchWithout);
  // Byte for byte: trying several keys on a file that none of them fits must not write to it.
  EXPECT_EQ(test::read_text(db()), before);
}

// A vault that another process keeps locked past the busy timeout must not be blamed on
// the passphrase: the key was never checked.
TEST_F(VaultOpen, LockedVaultIsReportedAsLockedNotAsWrongKey) {
  ASSERT_TRUE(open_with_passphrase(dir_.path(), pass(kPassphrase)).has_value());
  auto holder = test::keyed_connection(db(), v2_key(kPassphrase));
  // The exclusive locking mode is what keeps readers out. In WAL mode BEGIN EXCLUSIVE alone stops
  // only other writers, and the opens below could still read a page and check their key.
  ASSERT_TRUE(test::exec_ok(holder, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; CREATE TABLE hold (x);"));

  // Short, because each of the three opens below has to wait out its timeout before it fails.
  const VaultOpenOptions quick{.busy_timeout_ms = 50};
  // The right passphrase, a wrong one and none must all give the same report, since the lock
  // prevents telling them apart.
  for (const auto& p : {pass(kPassphrase), pass("some other passphrase"), std::optional<std::string>()}) {
    auto r = open_with_passphrase(dir_.path(), p, quick);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Database);
    EXPECT_THAT(r.error().to_string(), HasSubstr("database is locked"));
    EXPECT_THAT(r.error().to_string(), ::testing::Not(HasSubstr("mismatch")));
  }
  // In exclusive mode the end of a transaction does not release the file locks; going back to
  // normal mode and closing the connection does.
  ASSERT_TRUE(test::exec_ok(holder, "ROLLBACK; PRAGMA locking_mode=NORMAL;"));
  holder.close();
  EXPECT_TRUE(open_with_passphrase(dir_.path(), pass(kPassphrase), quick).has_value());
}

TEST_F(VaultOpen, CopiesShareOneConnectionClosedWithTheLastCopy) {
  // An optional, so that this copy can outlive the store it was made from and be destroyed at a
  // chosen point.
  std::optional<TovrelStore> a;
  {
    auto store = open_with_passphrase(dir_.path(), std::nullopt);
    ASSERT_TRUE(store.has_value());
    a = *store;
    EXPECT_TRUE(a->same_vault(*store));
  }
  ASSERT_NO_FATAL_FAILURE(insert_memory(*a, "tvl_b", "kept by the copy"));
  TovrelStore b = *a;
  EXPECT_EQ(memory_contents(b).size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "tovrels.db-wal"));
  a.reset();
  // The log is still there because b holds the connection; destroying one copy must not close it
  // for the others.
  EXPECT_TRUE(std::filesystem::exists(dir_ / "tovrels.db-wal"));
  { TovrelStore gone = std::move(b); }
  // The last close checkpoints the WAL and removes it.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "tovrels.db-wal"));
}

TEST_F(VaultOpen, CoroutineWaitsForTheBlockingHolderOfTheConnectionLock) {
  auto store = open_with_passphrase(dir_.path(), std::nullopt);
  ASSERT_TRUE(store.has_value());
  boost::asio::io_context io;
  std::atomic<bool> got{false};
  // Distinct values tell the outcomes apart: -1 means the coroutine never got to the end, -2 that
  // the query failed, and 0 is the count of a new, empty vault.
  std::atomic<std::int64_t> count{-1};

  // Taken before the coroutine is started, so its first request is certain to find the lock held.
  auto held = store->lock_blocking();
  boost::asio::co_spawn(
      io,
      [&, s = *store]() -> boost::asio::awaitable<void> {
        auto n = co_await s.with_connection_async(
            [](sql::Connection& c) { return c.query_int64("SELECT count(*) FROM tovrels").value_or(-2); });
        // A second request from the same coroutine finishes only if the first one gave the lock
        // back.
        const auto ran = co_await s.with_connection_async([](sql::Connection& c) { return test::exec_ok(c, "SELECT 1"); });
        EXPECT_TRUE(ran);
        got = true;
        count = n;
      },
      boost::asio::detached);
  // With detached an exception from the coroutine would go unnoticed, so the flag and the count
  // are what show its progress.
  io.poll();  // runs until the coroutine waits for the lock
  EXPECT_FALSE(got.load());
  held.unlock();
  // Works without restart() only while the waiting coroutine counts as pending work. Had poll()
  // run out of work, the context would be stopped and run() would return at once, leaving the flag
  // false.
  io.run();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(count.load(), 0);
}

TEST_F(VaultOpen, APlantedVaultFileOrAnOpenDirectoryIsRefused) {
  // SQLite would open the database and its side files through a link, or write the memories
  // into a file someone else planted and still reads; the key derivation would take their salt.
  using tovrel::testing::Planted;
  // One way of planting a file, with the words that must follow the path in the error.
  struct Way {
    std::optional<Planted> planted;  // nullopt: a symbolic link to a file elsewhere
    const char* said;
  };
  const Way ways[] = {{std::nullopt, ": is a symbolic link"},
                      {Planted::OtherOwner, ": belongs to another user"},
                      {Planted::HardLink, ": has other names (hard links)"},
                      {Planted::WritableByOthers, ": can be changed by other users"}};
  // Holds what lies beyond the vault: the targets of the symbolic links, and the directory handed
  // to plant().
  TempDir outside;
  for (const char* name : {"tovrels.db", "tovrels.db-wal", "tovrels.db-shm", "salt"}) {
    // Each of the four names is tried with each of the four ways, in a vault of its own, so no
    // refusal can stem from an earlier plant.
    for (const Way& way : ways) {
      SCOPED_TRACE(std::string(name) + way.said);
      TempDir vault;
      ::chmod(vault.path().c_str(), 0700);
      // For a link the file itself lies outside and only the link is in the vault; otherwise the
      // file sits in the vault under the name being tested.
      const auto planted = way.planted ? vault / name : outside / name;
      test::write_text(planted, "someone else's file");
      if (!way.planted) {
        std::filesystem::create_symlink(planted, vault / name);
      } else if (!tovrel::testing::plant(planted, *way.planted, outside.path())) {
        continue;  // giving a file away needs root
      }
      // Opened with a passphrase because only such an open uses the salt, which is one of the
      // names tried.
      auto r = open_with_passphrase(vault.path(), pass(kPassphrase));
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().kind(), StoreError::Kind::Validation);
      // The error names the path inside the vault, even for a link whose target lies elsewhere.
      EXPECT_THAT(r.error().to_string(), HasSubstr((vault / name).string() + way.said));
      EXPECT_EQ(test::read_text(planted), "someone else's file");
      // With a planted side file or salt, the refusal must come before the database is created.
      // When the database itself is the planted file it exists anyway, so that name is left out.
      EXPECT_FALSE(std::filesystem::exists(vault / "tovrels.db") && std::string_view(name) != "tovrels.db");
    }
  }
  ::chmod(dir_.path().c_str(), 0777);
  // Here nothing is planted: the mode of the directory is enough for a refusal, and no database is
  // created in it.
  auto open = open_with_passphrase(dir_.path(), std::nullopt);
  ASSERT_FALSE(open.has_value());
  EXPECT_THAT(open.error().to_string(), HasSubstr("can be changed by other users"));
  EXPECT_FALSE(std::filesystem::exists(db()));
}

TEST_F(VaultOpen, TheDatabaseAndItsSideFilesAreOwnerOnly) {
  const auto db = dir_ / "tovrels.db";
  {
    auto store = open_with_passphrase(dir_.path(), std::nullopt);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    // A write brings the journal and shared-memory files.
    ASSERT_TRUE(store->with_connection([](sql::Connection& c) { return c.exec("CREATE TABLE probe(x)"); }).has_value());
    // Checked while the store is open, because the last close removes the log and the
    // shared-memory file. The empty suffix stands for the database itself.
    for (const char* suffix : {"", "-wal", "-shm"}) {
      struct stat st{};
      ASSERT_EQ(::stat((db.string() + suffix).c_str(), &st), 0) << suffix;
      EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
  }
  // A vault left readable by an older version is made owner-only at its next open.
  ASSERT_EQ(::chmod(db.c_str(), 0644), 0);
  // Being readable by others is put right, whereas a file that others can write is refused, as the
  // test above shows.
  auto again = open_with_passphrase(dir_.path(), std::nullopt);
  ASSERT_TRUE(again.has_value());
  struct stat st{};
  ASSERT_EQ(::stat(db.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace tovrel
