#pragma once
// A thin RAII layer over the SQLite C API (the SQLCipher build): one Connection, prepared
// Statements with typed binds and checked column reads, a per-connection statement cache and
// a Transaction guard. Every failure is a StoreError of the database kind carrying SQLite's
// own message text.
//
// A Connection is not thread-safe (it is opened without SQLite's internal mutex): the store
// serialises all use of its one connection behind the connection lock.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovrel-format/tovrel.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace tovrel::sql {

// The cause a step reports when a page of the vault file cannot be read back.
inline constexpr std::string_view kDamagedPageText =
    "database disk image is malformed: a page of the vault file failed its integrity check";

// SQLite's storage classes, as a column of a result row reports them.
enum class ColumnType { Integer = 1, Real = 2, Text = 3, Blob = 4, Null = 5 };
std::string_view column_type_name(ColumnType type);  // "Integer", "Real", "Text", "Blob", "Null"

class Connection;

class Statement {
 public:
  Statement() = default;
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in the SQL text (?1, ?2 ...). Texts and blobs are copied.
  StoreResult<void> bind_null(int index);
  StoreResult<void> bind_int64(int index, std::int64_t value);
  StoreResult<void> bind_double(int index, double value);
  StoreResult<void> bind_text(int index, std::string_view value);
  StoreResult<void> bind_blob(int index, std::span<const std::uint8_t> value);
  // NULL when there is no value.
  StoreResult<void> bind_text_opt(int index, const std::optional<std::string>& value);
  StoreResult<void> bind_int64_opt(int index, const std::optional<std::int64_t>& value);

  // True when a row is ready, false when the statement has run to its end.
  StoreResult<bool> step();
  // Steps to the end, skipping any rows; for statements run for their effect.
  StoreResult<void> run();
  // Ready to run again with the same bindings / with every parameter NULL.
  void reset();
  void clear_bindings();

  // Columns of the current row (0-based). The checked getters fail, naming the index, the
  // column's name and the storage class found, when the value has another storage class:
  //   column_int64  INTEGER only          column_double  REAL or INTEGER (converted)
  //   column_text   TEXT only             column_blob    BLOB only (an empty blob may read as NULL)
  //   column_int32  INTEGER that fits in 32 bits
  // The *_opt forms also accept NULL and give no value for it.
  std::string column_name(int index) const;
  StoreResult<ColumnType> column_type(int index) const;
  StoreResult<std::int64_t> column_int64(int index) const;
  StoreResult<std::int32_t> column_int32(int index) const;
  StoreResult<double> column_double(int index) const;
  StoreResult<std::string> column_text(int index) const;
  StoreResult<std::vector<std::uint8_t>> column_blob(int index) const;
  StoreResult<std::optional<double>> column_double_opt(int index) const;
  StoreResult<std::optional<std::string>> column_text_opt(int index) const;
  StoreResult<std::optional<std::vector<std::uint8_t>>> column_blob_opt(int index) const;

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  StoreResult<void> check_bind(int rc) const;
  StoreResult<void> check_column(int index) const;
  StoreError type_error(int index, ColumnType found) const;

  sqlite3* db_ = nullptr;
  sqlite3_stmt* stmt_ = nullptr;
};

// Flags of sqlite3_open_v2 used by the store: read-write, create, URI names, no internal mutex.
int default_open_flags();

class Connection {
 public:
  // Opens (and by default creates) the database file. A failure carries SQLite's message.
  static StoreResult<Connection> open(const std::filesystem::path& path, int flags = default_open_flags());

  Connection() = default;
  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  bool is_open() const { return db_ != nullptr; }
  // Runs a batch of statements (no parameters; result rows are skipped).
  StoreResult<void> exec(std::string_view sql);

  StoreResult<Statement> prepare(std::string_view sql);
  // A statement kept for the life of the connection, keyed by its SQL text; it comes back
  // reset with its bindings cleared. The reference stays valid until the connection closes.
  // Do not hold two uses of the same text at once.
  StoreResult<Statement*> prepare_cached(std::string_view sql);
  // Resets every statement of the connection that is still running (a cached statement read
  // partway). Each such statement holds a read transaction open: the connection would see no
  // commit of another process, block checkpoints, and stay in SQLite's error state after a
  // failed read. The store calls it whenever an operation gives the connection back.
  void end_statements();
  // True once a statement of this connection failed on a page it could not read back (a
  // damaged file). SQLCipher keeps such a connection failed for good, every later read
  // included: its owner has to open a new one.
  bool saw_damaged_page() const;

  // The first column of the first row as an integer (for PRAGMA and COUNT reads).
  StoreResult<std::int64_t> query_int64(std::string_view sql);

  std::int64_t last_insert_rowid() const;
  int changes() const;
  // True while a transaction is open (BEGIN run and not yet committed or rolled back).
  bool in_transaction() const;
  // Text and primary / extended code of the most recent failure on this connection.
  std::string last_error() const;
  int last_error_code() const;
  int last_extended_error_code() const;
  StoreError last_store_error() const { return StoreError::database(last_error()); }

  sqlite3* handle() const { return db_; }
  // Closes now (finalising cached statements); also done by the destructor.
  void close();

 private:
  explicit Connection(sqlite3* db) : db_(db) {}

  sqlite3* db_ = nullptr;
  std::unordered_map<std::string, std::unique_ptr<Statement>> cache_;
};

// BEGIN DEFERRED ... COMMIT; rolled back when it goes out of scope without a commit.
//
// Begun while the connection is already inside a transaction, it is a savepoint of that one:
// commit releases the savepoint (its work lasts only if the enclosing transaction commits), and
// rollback undoes this scope's work alone. So an operation that is one transaction on its own
// can run unchanged as one all-or-nothing step of a larger transaction.
class Transaction {
 public:
  static StoreResult<Transaction> begin(Connection& conn);

  Transaction(Transaction&& other) noexcept;
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  StoreResult<void> commit();
  // Rolls back now; errors of the rollback itself are ignored (the connection undoes an open
  // transaction when it closes in any case).
  void rollback();

 private:
  Transaction(Connection* conn, bool nested) : conn_(conn), nested_(nested) {}
  Connection* conn_ = nullptr;
  bool nested_ = false;
};

}  // namespace tovrel::sql
