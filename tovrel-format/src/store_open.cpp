#include <sqlite3.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>
#include <openssl/crypto.h>

#include "tovrel-core/fs.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-format/schema.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/vault_keys.hpp"

namespace tovrel {

// ---- the handle ----------------------------------------------------------------------------

struct TovrelStore::Shared {
  Shared(sql::Connection c, std::filesystem::path dir) : conn(std::move(c)), vault_dir(std::move(dir)) {}
  Shared(const Shared&) = delete;
  Shared& operator=(const Shared&) = delete;
  ~Shared() { OPENSSL_cleanse(key.data(), key.size()); }

  // Under the lock, once an operation's read met a damaged page. Nothing is written: the file
  // stays as it is for whoever saves and examines it.
  void reopen_after_damage() {
    if (key.empty() || !conn.is_open()) return;
    const char* name = sqlite3_db_filename(conn.handle(), "main");
    if (name == nullptr || *name == '\0') return;
    auto fresh = open_vault_connection(name, key, options);
    if (!fresh) {
      log::error("quelm_tovrel::store",
                 "A read met a damaged page of the vault file and the vault could not be opened again; every read "
                 "will fail until the daemon restarts");
      return;
    }
    conn = std::move(*fresh);
    log::warn("quelm_tovrel::store",
              "A read met a damaged page of the vault file; the vault was opened again so that reads of its other "
              "pages go on");
  }

  async::AsyncMutex mutex;
  sql::Connection conn;
  std::filesystem::path vault_dir;
  std::string key;  // written once before the store is shared; empty when unknown
  VaultOpenOptions options;
};

TovrelStore::TovrelStore(sql::Connection conn, std::filesystem::path vault_dir)
    : shared_(std::make_shared<Shared>(std::move(conn), std::move(vault_dir))) {}

const std::filesystem::path& TovrelStore::vault_dir() const { return shared_->vault_dir; }

ConnectionGuard TovrelStore::lock_blocking() const {
  auto guard = shared_->mutex.lock_blocking();
  return ConnectionGuard(shared_, &shared_->conn, std::move(guard));
}

boost::asio::awaitable<ConnectionGuard> TovrelStore::lock_async() const {
  std::shared_ptr<Shared> shared = shared_;  // the coroutine may outlive this handle
  auto guard = co_await shared->mutex.lock();
  sql::Connection* conn = &shared->conn;
  co_return ConnectionGuard(std::move(shared), conn, std::move(guard));
}

sql::Connection& ConnectionGuard::connection() const { return *conn_; }

void TovrelStore::remember_key(std::string key) {
  OPENSSL_cleanse(shared_->key.data(), shared_->key.size());
  shared_->key = std::move(key);
}

void ConnectionGuard::unlock() {
  if (conn_ != nullptr && guard_.owns_lock()) {
    conn_->end_statements();
    if (conn_->saw_damaged_page()) static_cast<TovrelStore::Shared*>(keep_.get())->reopen_after_damage();
  }
  if (guard_.owns_lock()) guard_.unlock();
  conn_ = nullptr;
  keep_.reset();
}

// ---- opening -------------------------------------------------------------------------------

namespace {

constexpr std::string_view kLogTarget = "quelm_tovrel::store";

constexpr const char* kWarnSaltCreate = "Failed to create per-vault salt: {}. Falling back to deterministic salt.";
constexpr const char* kWarnSaltMigrate = "Failed to create per-vault salt during migration: {}";
constexpr std::string_view kWarnMachineKeyed =
    "Vault is machine-keyed (created without a passphrase). The provided passphrase will be used for sync keys "
    "only; vault encryption is unchanged.";
constexpr std::string_view kWarnLegacyMigrated =
    "Vault was legacy-machine-keyed and has been migrated to the machine key. The provided passphrase will be "
    "used for sync keys only.";

constexpr std::string_view kMismatchWithPassphrase = "vault key mismatch: wrong passphrase or corrupt vault.";
constexpr std::string_view kMismatchWithoutPassphrase =
    "vault key mismatch: neither machine-id key nor legacy key can open this vault. If you used a passphrase, call "
    "open_with_passphrase().";

void warn(std::string_view message) { log::warn(kLogTarget, message); }

// The key texts are formatted into the statement, so only the 64-hex form may get there.
StoreResult<void> apply_key(sql::Connection& conn, std::string_view key, std::string_view pragma) {
  if (!is_vault_key_text(key)) {
    return std::unexpected(StoreError::database("key text is not 64 lowercase hexadecimal characters"));
  }
  return conn.exec(fmt::format("PRAGMA {} = '{}';", pragma, key));
}

// A 64 MiB page cache keeps full-text ranking and the link look-ups of a large vault in memory
// (the default 2 MiB makes them read and decrypt pages again on every query, and a bulk import
// into a new vault spill and re-read its pages). Every connection to the vault gets it.
constexpr const char* kPageCache = "PRAGMA cache_size=-65536;";

// A log that grew large (while long reads kept it from starting over) is cut back to this size by
// the first commit after it starts over, rather than keep its largest size on the disk for as long
// as the vault is open. Normal use keeps the log far below it.
constexpr const char* kLogSizeLimit = "PRAGMA journal_size_limit=16777216;";

// The settings every connection to the vault gets once its key has proved right.
StoreResult<void> apply_connection_settings(sql::Connection& conn) {
  if (auto ok = conn.exec(kPageCache); !ok) return ok;
  return conn.exec(kLogSizeLimit);
}

enum class TryFailure { Busy, Other };

// Why a key try failed: Busy means the key test found the database locked past the busy
// timeout (the key itself was never checked); the error carries SQLite's text.
struct TryError {
  TryFailure kind = TryFailure::Other;
  StoreError error = StoreError::database("");
};

// One try of a key.
std::expected<sql::Connection, TryError> try_key(const std::filesystem::path& db_path, std::string_view key,
                                                 const VaultOpenOptions& options) {
  const auto failed = [](StoreError error) { return std::unexpected(TryError{TryFailure::Other, std::move(error)}); };
  auto conn = sql::Connection::open(db_path);
  if (!conn) return failed(std::move(conn).error());
  if (auto ok = apply_key(*conn, key, "key"); !ok) return failed(std::move(ok).error());
  if (auto ok = conn->exec(fmt::format("PRAGMA busy_timeout={};", options.busy_timeout_ms)); !ok) {
    return failed(std::move(ok).error());
  }
  if (auto ok = conn->exec("PRAGMA foreign_keys=ON;"); !ok) return failed(std::move(ok).error());
  auto count = conn->query_int64("SELECT count(*) FROM sqlite_master");
  if (!count) {
    const TryFailure kind = conn->last_error_code() == SQLITE_BUSY ? TryFailure::Busy : TryFailure::Other;
    return std::unexpected(TryError{kind, std::move(count).error()});
  }
  // Set only once the key has proved right: on a locked database it would fail like the key test
  // and hide the lock.
  if (auto ok = apply_connection_settings(*conn); !ok) return failed(std::move(ok).error());
  return std::move(*conn);
}

// The opened store, told the key it opened with.
StoreResult<TovrelStore> keyed(StoreResult<TovrelStore> store, std::string key) {
  if (store) store->remember_key(std::move(key));
  return store;
}

StoreError locked_error(const VaultOpenOptions& options) {
  return StoreError::database(fmt::format(
      "database is locked: another process kept the vault locked for more than {} ms; the key was not checked, "
      "try again when it is free",
      options.busy_timeout_ms));
}

// Counts the tries and whether each failed only because the database was locked.
struct TryLog {
  int tries = 0;
  int busy = 0;
  std::expected<sql::Connection, TryError> record(std::expected<sql::Connection, TryError> r) {
    ++tries;
    if (!r && r.error().kind == TryFailure::Busy) ++busy;
    return r;
  }
  bool all_busy() const { return tries > 0 && busy == tries; }
};

// A vault made by an older version left its database and side files readable by every local
// user; they hold the memories (and a machine-keyed vault opens anywhere on this machine), so
// they are made owner-only, quietly: the directory's own check says so when it was open.
// Links are left alone. The files are changed by name, with no descriptor of them: another
// connection of this process may have the vault open, and closing any descriptor of these files
// would end every record lock the process holds on them. The directory was found to be the
// user's alone before this runs, so nobody else can put a link or another file in their place
// between the look and the change.
void restrict_vault_files(const std::filesystem::path& db_path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    const std::filesystem::path path = db_path.string() + suffix;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) == 0) continue;
    (void)::chmod(path.c_str(), st.st_mode & 0700);
  }
}

StoreResult<TovrelStore> open_new_vault(const std::filesystem::path& vault_dir, const std::filesystem::path& db_path,
                                        const std::optional<std::string>& passphrase,
                                        const VaultOpenOptions& options) {
  std::string key;
  if (passphrase) {
    if (auto salt = ensure_vault_salt(vault_dir); !salt) warn(fmt::format(fmt::runtime(kWarnSaltCreate), salt.error()));
    key = derive_vault_key_v2(*passphrase, vault_dir / kSaltFileName);
  } else {
    key = derive_machine_key();
  }
  // The database is created owner-only before SQLite opens it; its journal and shared-memory
  // files take the database file's mode. An empty file is a new database to SQLite.
  if (const int fd = ::open(db_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600); fd >= 0) {
    ::close(fd);
  } else if (errno != EEXIST) {
    return std::unexpected(StoreError::database(fmt::format("cannot create {}: {}", db_path.string(), std::strerror(errno))));
  }
  auto conn = sql::Connection::open(db_path);
  if (!conn) return std::unexpected(conn.error());
  if (auto ok = apply_key(*conn, key, "key"); !ok) {
    return std::unexpected(StoreError::validation(fmt::format("vault key setup failed: {}", ok.error().detail())));
  }
  if (auto ok = conn->exec(fmt::format("PRAGMA busy_timeout={};", options.busy_timeout_ms)); !ok) {
    return std::unexpected(StoreError::validation(fmt::format("busy_timeout setup failed: {}", ok.error().detail())));
  }
  if (auto ok = apply_connection_settings(*conn); !ok) return std::unexpected(ok.error());
  return keyed(init_schema(std::move(*conn), vault_dir), std::move(key));
}

StoreResult<TovrelStore> open_existing_with_passphrase(const std::filesystem::path& vault_dir,
                                                       const std::filesystem::path& db_path,
                                                       const std::string& passphrase,
                                                       const VaultOpenOptions& options) {
  const std::filesystem::path salt_path = vault_dir / kSaltFileName;
  TryLog log;

  // Version 2, with the vault's salt file when there is one.
  {
    struct stat st{};
    std::optional<std::filesystem::path> salt;
    if (::stat(salt_path.c_str(), &st) == 0) salt = salt_path;
    std::string key = derive_vault_key_v2(passphrase, salt);
    auto conn = log.record(try_key(db_path, key, options));
    if (conn) return keyed(init_schema(std::move(*conn), vault_dir), std::move(key));
  }
  // Version 1: re-encrypted with a version-2 key over a fresh salt file.
  {
    auto conn = log.record(try_key(db_path, derive_passphrase_key_v1(passphrase), options));
    if (conn) {
      if (auto salt = ensure_vault_salt(vault_dir); !salt) {
        warn(fmt::format(fmt::runtime(kWarnSaltMigrate), salt.error()));
      }
      std::string key = derive_vault_key_v2(passphrase, salt_path);
      if (auto ok = rekey_vault(*conn, key); !ok) {
        return std::unexpected(
            StoreError::validation(fmt::format("rekey migration to Argon2id failed: {}", ok.error().detail())));
      }
      return keyed(init_schema(std::move(*conn), vault_dir), std::move(key));
    }
  }
  // Machine key: the vault stays machine-keyed; the passphrase serves sync only.
  const std::string machine_key = derive_machine_key();
  {
    auto conn = log.record(try_key(db_path, machine_key, options));
    if (conn) {
      warn(kWarnMachineKeyed);
      return keyed(init_schema(std::move(*conn), vault_dir), machine_key);
    }
  }
  // Legacy machine key: re-encrypted with the machine key.
  {
    auto conn = log.record(try_key(db_path, derive_legacy_machine_key(), options));
    if (conn) {
      if (auto ok = rekey_vault(*conn, machine_key); !ok) {
        return std::unexpected(
            StoreError::validation(fmt::format("rekey migration from legacy SipHash failed: {}", ok.error().detail())));
      }
      warn(kWarnLegacyMigrated);
      return keyed(init_schema(std::move(*conn), vault_dir), machine_key);
    }
  }
  if (log.all_busy()) return std::unexpected(locked_error(options));
  return std::unexpected(StoreError::validation(std::string(kMismatchWithPassphrase)));
}

StoreResult<TovrelStore> open_existing_without_passphrase(const std::filesystem::path& vault_dir,
                                                          const std::filesystem::path& db_path,
                                                          const VaultOpenOptions& options) {
  TryLog log;
  const std::string machine_key = derive_machine_key();
  {
    auto conn = log.record(try_key(db_path, machine_key, options));
    if (conn) return keyed(init_schema(std::move(*conn), vault_dir), machine_key);
  }
  {
    auto conn = log.record(try_key(db_path, derive_legacy_machine_key(), options));
    if (conn) {
      if (auto ok = rekey_vault(*conn, machine_key); !ok) {
        return std::unexpected(
            StoreError::validation(fmt::format("rekey migration from legacy SipHash failed: {}", ok.error().detail())));
      }
      return keyed(init_schema(std::move(*conn), vault_dir), machine_key);
    }
  }
  if (log.all_busy()) return std::unexpected(locked_error(options));
  return std::unexpected(StoreError::validation(std::string(kMismatchWithoutPassphrase)));
}

}  // namespace

std::expected<void, std::string> check_vault_directory(const std::filesystem::path& vault_dir) {
  if (auto checked = fs::check_private_directory(vault_dir); !checked) return checked;
  // SQLite opens these itself: a link would be followed, and a file someone else planted (or
  // can still reach through another name) would receive the memories. The directory is the
  // user's alone by now, so nothing can change between this check and the open.
  const std::string db(kVaultDatabaseFileName);
  if (auto checked = fs::check_private_files(vault_dir, {db, db + "-wal", db + "-shm", kSaltFileName}); !checked) {
    return std::unexpected(checked.error() + "; the vault is not opened with it");
  }
  return {};
}

std::optional<sql::Connection> open_vault_connection(const std::filesystem::path& db_path, std::string_view key,
                                                     const VaultOpenOptions& options) {
  auto conn = try_key(db_path, key, options);
  if (!conn) return std::nullopt;
  return std::move(*conn);
}

std::optional<sql::Connection> TovrelStore::open_reader_connection() const {
  auto conn = open_second_connection();
  if (!conn) return std::nullopt;
  return std::move(*conn);
}

StoreResult<sql::Connection> TovrelStore::open_second_connection() const {
  if (shared_->key.empty()) {
    return std::unexpected(StoreError::database("this vault handle does not keep its key: no second connection"));
  }
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(shared_->vault_dir, ec);
  if (ec) dir = shared_->vault_dir;
  auto conn = try_key(dir / kVaultDatabaseFileName, shared_->key, shared_->options);
  if (!conn) return std::unexpected(std::move(conn.error().error));
  return std::move(*conn);
}

StoreResult<void> rekey_vault(sql::Connection& conn, std::string_view new_key) {
  return apply_key(conn, new_key, "rekey");
}

StoreResult<TovrelStore> open_with_passphrase(const std::filesystem::path& vault_dir,
                                              const std::optional<std::string>& passphrase,
                                              const VaultOpenOptions& options) {
  // An absolute path never reads as a "file:" URI name.
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::absolute(vault_dir, ec);
  if (ec) dir = vault_dir;
  const std::filesystem::path db_path = dir / kVaultDatabaseFileName;

  // A missing directory is left to the open below, which reports it as the database error it is.
  if (struct stat found{}; ::stat(dir.c_str(), &found) == 0) {
    if (auto checked = check_vault_directory(dir); !checked) return std::unexpected(StoreError::validation(checked.error()));
  }

  struct stat st{};
  if (::stat(db_path.c_str(), &st) != 0) return open_new_vault(vault_dir, db_path, passphrase, options);
  restrict_vault_files(db_path);
  if (passphrase) return open_existing_with_passphrase(vault_dir, db_path, *passphrase, options);
  return open_existing_without_passphrase(vault_dir, db_path, options);
}

}  // namespace tovrel
