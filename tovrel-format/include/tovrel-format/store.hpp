#pragma once
// The vault handle and the vault open.
//
// `TovrelStore` owns the vault's one database connection behind the connection lock (a FIFO
// asynchronous mutex). Copies are cheap and share the lock and the connection; the
// connection closes when the last copy (and the last ConnectionGuard) goes.
//
// Store operations are synchronous functions over a connection, each holding the connection
// lock for its whole run. Write them in their own source files as a pair:
//
//   // the body: runs on a connection whose lock the caller holds
//   StoreResult<Tovrel> get_tovrel(sql::Connection& conn, std::string_view id);
//   // the command line and other plain threads: takes the lock with a blocking wait
//   inline StoreResult<Tovrel> get_tovrel(const TovrelStore& store, std::string_view id) {
//     return store.with_connection([&](sql::Connection& c) { return get_tovrel(c, id); });
//   }
//
// Coroutines must not block a worker thread on the lock: they use
//   co_await store.with_connection_async([&](sql::Connection& c) { return get_tovrel(c, id); });
// or hold `auto guard = co_await store.lock_async();` across several statements of their own.
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tovrel-core/async.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

inline constexpr std::string_view kVaultDatabaseFileName = "tovrels.db";
inline constexpr int kVaultBusyTimeoutMs = 5000;

class TovrelStore;

struct VaultOpenOptions {
  // How long a statement waits on a database locked by another process.
  int busy_timeout_ms = kVaultBusyTimeoutMs;
};

// Exclusive use of the store's connection while it lives (move-only).
class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionGuard&& other) noexcept
      : keep_(std::move(other.keep_)), conn_(std::exchange(other.conn_, nullptr)), guard_(std::move(other.guard_)) {}
  ConnectionGuard& operator=(ConnectionGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      keep_ = std::move(other.keep_);
      conn_ = std::exchange(other.conn_, nullptr);
      guard_ = std::move(other.guard_);
    }
    return *this;
  }
  ConnectionGuard(const ConnectionGuard&) = delete;
  ConnectionGuard& operator=(const ConnectionGuard&) = delete;
  // Ends the statements the holder left running (and opens the connection again when a read
  // met a damaged page), then gives the connection back.
  ~ConnectionGuard() { unlock(); }

  sql::Connection& connection() const;
  sql::Connection& operator*() const { return connection(); }
  sql::Connection* operator->() const { return &connection(); }
  // Releases the lock early; the guard is empty afterwards.
  void unlock();

 private:
  friend class TovrelStore;
  ConnectionGuard(std::shared_ptr<void> keep, sql::Connection* conn, async::AsyncMutex::Guard guard)
      : keep_(std::move(keep)), conn_(conn), guard_(std::move(guard)) {}
  // Declared first so it is released last: the lock goes before the connection can close.
  std::shared_ptr<void> keep_;
  sql::Connection* conn_ = nullptr;
  async::AsyncMutex::Guard guard_;
};

class TovrelStore {
 public:
  // Wraps an open, keyed connection of the vault in `vault_dir` (the schema step does this).
  TovrelStore(sql::Connection conn, std::filesystem::path vault_dir);

  const std::filesystem::path& vault_dir() const;

  // Blocking wait for the connection lock, in the same FIFO queue as the coroutines. For the
  // command line and plain threads; never on a thread that runs the io_context.
  ConnectionGuard lock_blocking() const;
  // Suspends the calling coroutine until the connection lock is its own.
  boost::asio::awaitable<ConnectionGuard> lock_async() const;

  // f(sql::Connection&) under the connection lock (blocking wait); returns what f returns.
  template <class F>
  decltype(auto) with_connection(F&& f) const {
    ConnectionGuard guard = lock_blocking();
    return std::invoke(std::forward<F>(f), guard.connection());
  }

  // The same for coroutines: f runs synchronously once the lock is taken.
  template <class F>
  boost::asio::awaitable<std::invoke_result_t<F&, sql::Connection&>> with_connection_async(F f) const {
    ConnectionGuard guard = co_await lock_async();
    co_return std::invoke(f, guard.connection());
  }

  // True when both handles share one connection.
  bool same_vault(const TovrelStore& other) const { return shared_ == other.shared_; }

  // Keeps the key text the vault was opened with, so that readers which must not wait for the
  // store's connection can open one of their own (open_with_passphrase calls it).
  void remember_key(std::string key);
  // Another connection to this vault, keyed like the store's own; none when the key is not
  // known (a store built around a bare connection) or the open fails. It costs one key
  // derivation: open it off the daemon's worker threads.
  std::optional<sql::Connection> open_reader_connection() const;
  // The same, or the reason there is none (SQLite's text, or that the key is not kept).
  StoreResult<sql::Connection> open_second_connection() const;

 private:
  friend class ConnectionGuard;
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Opens or creates `<vault_dir>/tovrels.db` and brings its schema to the current version.
// Key order of an existing vault, with a passphrase: version-2 key, version-1 key (rekeyed to
// version 2), machine key (kept; warns), legacy machine key (rekeyed to the machine key;
// warns); without one: machine key, legacy machine key (rekeyed). A new vault gets the
// version-2 key and a salt file with a passphrase, the machine key without. The directory
// must exist (see fs::create_private_directory) and pass check_vault_directory (a Validation
// error with its text otherwise).
StoreResult<TovrelStore> open_with_passphrase(const std::filesystem::path& vault_dir,
                                              const std::optional<std::string>& passphrase,
                                              const VaultOpenOptions& options = {});

// The checks of a vault directory before anything in it is opened: fs::check_private_directory,
// and the database, its -wal and -shm files and the salt file, where they exist, pass
// fs::check_private_files (no symbolic link, the user's own, one name, not writable by others).
// The error text names the path and what to do.
std::expected<void, std::string> check_vault_directory(const std::filesystem::path& vault_dir);

// A connection to `db_path` on which `key` (a 64-character key text) opens the database
// (key, busy timeout, foreign keys, and a read of the schema as the key test); no value when
// anything fails.
std::optional<sql::Connection> open_vault_connection(const std::filesystem::path& db_path, std::string_view key,
                                                     const VaultOpenOptions& options = {});

// Re-encrypts the whole database of an open, keyed connection with `new_key` (a
// 64-character key text). The error carries SQLite's text.
StoreResult<void> rekey_vault(sql::Connection& conn, std::string_view new_key);

}  // namespace tovrel
