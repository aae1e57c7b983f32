#include "tovrel-format/sqlite.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "tovrel-core/fs.hpp"

namespace tovrel::sql {

namespace {

// The database file a connection opened, as its path names it then. A file removed or replaced at
// its path while the connection runs (a vault's database deleted under the daemon, or another file
// put in its place) no longer holds what the connection writes: every commit would go into a file
// no program opens again and be lost when the connection closes, while its caller is told it is
// stored. So the connection's commits are refused from then on (the commit hook), and the failure
// says why.
struct OpenedFile {
  std::string path;
  dev_t device = 0;
  ino_t inode = 0;
  bool gone = false;  // the last commit was refused for it
};

constexpr const char* kOpenedFileKey = "tovrel-opened-file";

int refuse_commit_when_file_gone(void* arg) {
  auto* file = static_cast<OpenedFile*>(arg);
  struct stat st{};
  if (::stat(file->path.c_str(), &st) != 0) {
    // Only a path that names nothing says the file is gone; another failure says nothing of it.
    file->gone = errno == ENOENT || errno == ENOTDIR;
  } else {
    file->gone = st.st_dev != file->device || st.st_ino != file->inode;
  }
  return file->gone ? 1 : 0;
}

// Watches the database file of a new connection (not a temporary or in-memory database).
void watch_opened_file(sqlite3* db) {
  const char* name = sqlite3_db_filename(db, "main");
  if (name == nullptr || *name == '\0') return;
  struct stat st{};
  if (::stat(name, &st) != 0) return;
  auto* file = new OpenedFile{name, st.st_dev, st.st_ino};
  if (sqlite3_set_clientdata(db, kOpenedFileKey, file, [](void* p) { delete static_cast<OpenedFile*>(p); }) !=
      SQLITE_OK) {
    return;  // the client data took the file over and let it go
  }
  sqlite3_commit_hook(db, refuse_commit_when_file_gone, file);
}

// Why the connection's last commit was refused because its file is gone; nothing otherwise.
std::optional<std::string> file_gone_text(sqlite3* db) {
  const auto* file = db != nullptr ? static_cast<const OpenedFile*>(sqlite3_get_clientdata(db, kOpenedFileKey))
                                   : nullptr;
  if (file == nullptr || !file->gone) return std::nullopt;
  return fmt::format("the database file {} was removed or replaced while it was open: nothing more is stored in "
                     "it (the change was not committed); open the vault again where its database is",
                     fs::shown_paths(file->path));
}

std::string error_text(sqlite3* db, int rc) {
  if (auto gone = file_gone_text(db)) return std::move(*gone);
  if (db != nullptr) {
    const char* msg = sqlite3_errmsg(db);
    if (msg != nullptr && *msg != '\0') return msg;
  }
  return sqlite3_errstr(rc);
}

// SQLite turns a database's name into a full path once, when it opens it, following every
// symbolic link on the way, and names the database's log and index after that path. The daemon
// opens its vault through the descriptor of the directory it claimed
// ("/proc/self/fd/<n>/tovrels.db", fs::path_through_descriptor): followed, that link would give
// the directory's path of the moment, and after a rename the log and index (and every later
// connection, the close that deletes the log) would be looked for there, in whatever directory
// has that name by then. This file system is SQLite's own in every way but one: such a path is
// kept as given, so that every file of the database is reached through the descriptor.
const sqlite3_vfs& system_vfs() {
  static const sqlite3_vfs* const found = sqlite3_vfs_find(nullptr);
  return *found;
}

int full_pathname(sqlite3_vfs*, const char* name, int size, char* out) {
  const sqlite3_vfs& system = system_vfs();
  if (!fs::is_path_through_descriptor(name)) {
    return system.xFullPathname(const_cast<sqlite3_vfs*>(&system), name, size, out);
  }
  const std::size_t length = std::strlen(name);
  if (size <= 0 || length >= static_cast<std::size_t>(size)) return SQLITE_CANTOPEN;
  std::memcpy(out, name, length + 1);
  return SQLITE_OK;
}

const char* vault_vfs_name() {
  static const char* const name = [] {
    static sqlite3_vfs vfs = system_vfs();
    vfs.zName = "tovrel-descriptor-paths";
    vfs.pNext = nullptr;
    vfs.xFullPathname = full_pathname;
    sqlite3_vfs_register(&vfs, 0);
    return vfs.zName;
  }();
  return name;
}

}  // namespace

std::string_view column_type_name(ColumnType type) {
  switch (type) {
    case ColumnType::Integer: return "Integer";
    case ColumnType::Real: return "Real";
    case ColumnType::Text: return "Text";
    case ColumnType::Blob: return "Blob";
    case ColumnType::Null: return "Null";
  }
  return "Unknown";
}

int default_open_flags() {
  return SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
}

// ---- Statement ---------------------------------------------------------------------------

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_ != nullptr) sqlite3_finalize(stmt_);
    db_ = std::exchange(other.db_, nullptr);
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() {
  if (stmt_ != nullptr) sqlite3_finalize(stmt_);
}

StoreResult<void> Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(StoreError::database(error_text(db_, rc)));
}

StoreResult<void> Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

StoreResult<void> Statement::bind_int64(int index, std::int64_t value) {
  return check_bind(sqlite3_bind_int64(stmt_, index, value));
}

StoreResult<void> Statement::bind_double(int index, double value) {
  return check_bind(sqlite3_bind_double(stmt_, index, value));
}

StoreResult<void> Statement::bind_text(int index, std::string_view value) {
  return check_bind(sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}

StoreResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  // A zero-length blob with a null pointer would bind NULL; keep it a blob.
  static const std::uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  return check_bind(sqlite3_bind_blob64(stmt_, index, data, value.size(), SQLITE_TRANSIENT));
}

StoreResult<void> Statement::bind_text_opt(int index, const std::optional<std::string>& value) {
  return value ? bind_text(index, std::string_view(*value)) : bind_null(index);
}

StoreResult<void> Statement::bind_int64_opt(int index, const std::optional<std::int64_t>& value) {
  return value ? bind_int64(index, *value) : bind_null(index);
}

namespace {

constexpr const char* kDamagedPageMark = "tovrel.damaged_page";

// Codes of a page that failed its check: the read that met it reports the file malformed (or
// not a database), and every later read of the connection "out of memory".
bool is_damaged_page_code(int rc) {
  const int primary = rc & 0xff;
  return primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_NOMEM;
}

void note_failure(sqlite3* db, int rc) {
  if (db != nullptr && is_damaged_page_code(rc)) sqlite3_set_clientdata(db, kDamagedPageMark, db, nullptr);
}

}  // namespace

StoreResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // With sqlite3_prepare_v2 the step's code is the specific error; the message is on the handle.
  std::string msg = error_text(db_, rc);
  // SQLCipher answers a page that fails its integrity check (or cannot be decrypted) as "out of
  // memory"; the real cause is a damaged file, and whoever reads the error must learn that.
  if ((rc & 0xff) == SQLITE_NOMEM) msg = std::string(kDamagedPageText) + " (SQLite said: " + msg + ")";
  note_failure(db_, rc);
  sqlite3_reset(stmt_);
  return std::unexpected(StoreError::database(std::move(msg)));
}

StoreResult<void> Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return std::unexpected(r.error());
    if (!*r) return {};
  }
}

void Statement::reset() { sqlite3_reset(stmt_); }
void Statement::clear_bindings() { sqlite3_clear_bindings(stmt_); }

std::string Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  return name != nullptr ? name : "";
}

StoreResult<void> Statement::check_column(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    return std::unexpected(StoreError::database(fmt::format("invalid column index: {}", index)));
  }
  return {};
}

StoreError Statement::type_error(int index, ColumnType found) const {
  return StoreError::database(
      fmt::format("invalid column type {} at index: {}, name: {}", column_type_name(found), index, column_name(index)));
}

StoreResult<ColumnType> Statement::column_type(int index) const {
  if (auto ok = check_column(index); !ok) return std::unexpected(ok.error());
  return static_cast<ColumnType>(sqlite3_column_type(stmt_, index));
}

StoreResult<std::int64_t> Statement::column_int64(int index) const {
  auto type = column_type(index);
  if (!type) return std::unexpected(type.error());
  if (*type != ColumnType::Integer) return std::unexpected(type_error(index, *type));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

StoreResult<std::int32_t> Statement::column_int32(int index) const {
  auto v = column_int64(index);
  if (!v) return std::unexpected(v.error());
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(
        StoreError::database(fmt::format("integral value out of range at index {}: {}", index, *v)));
  }
  return static_cast<std::int32_t>(*v);
}

StoreResult<double> Statement::column_double(int index) const {
  auto type = column_type(index);
  if (!type) return std::unexpected(type.error());
  if (*type == ColumnType::Real) return sqlite3_column_double(stmt_, index);
  if (*type == ColumnType::Integer) return static_cast<double>(sqlite3_column_int64(stmt_, index));
  return std::unexpected(type_error(index, *type));
}

StoreResult<std::string> Statement::column_text(int index) const {
  auto type = column_type(index);
  if (!type) return std::unexpected(type.error());
  if (*type != ColumnType::Text) return std::unexpected(type_error(index, *type));
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  return p != nullptr ? std::string(p, static_cast<std::size_t>(n)) : std::string();
}

StoreResult<std::vector<std::uint8_t>> Statement::column_blob(int index) const {
  auto type = column_type(index);
  if (!type) return std::unexpected(type.error());
  if (*type != ColumnType::Blob) return std::unexpected(type_error(index, *type));
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, index));
  int n = sqlite3_column_bytes(stmt_, index);
  if (p == nullptr || n <= 0) return std::vector<std::uint8_t>{};
  return std::vector<std::uint8_t>(p, p + n);
}

StoreResult<std::optional<double>> Statement::column_double_opt(int index) const {
  auto type = column_type(index);
  if (!type) return std::unexpected(type.error());
  if (*type == ColumnType::Null) return std::optional<double>{};
  auto v = column_double(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<double>(*v);
}

StoreResult<std::optional<std::string>> Statement::column_text_opt(int index) const {
  auto type = column_type(index);
  if (!type) return std::unexpected(type.error());
  if (*type == ColumnType::Null) return std::optional<std::string>{};
  auto v = column_text(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::string>(std::move(*v));
}

StoreResult<std::optional<std::vector<std::uint8_t>>> Statement::column_blob_opt(int index) const {
  auto type = column_type(index);
  if (!type) return std::unexpected(type.error());
  if (*type == ColumnType::Null) return std::optional<std::vector<std::uint8_t>>{};
  auto v = column_blob(index);
  if (!v) return std::unexpected(v.error());
  return std::optional<std::vector<std::uint8_t>>(std::move(*v));
}

// ---- Connection --------------------------------------------------------------------------

StoreResult<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, vault_vfs_name());
  if (rc != SQLITE_OK) {
    std::string msg = error_text(db, rc);
    sqlite3_close_v2(db);
    return std::unexpected(StoreError::database(std::move(msg)));
  }
  sqlite3_extended_result_codes(db, 0);
  watch_opened_file(db);
  return Connection(db);
}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), cache_(std::move(other.cache_)) {
  other.cache_.clear();
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    other.cache_.clear();
  }
  return *this;
}

Connection::~Connection() { close(); }

void Connection::close() {
  cache_.clear();  // statements must be finalised before the handle goes
  if (db_ != nullptr) {
    sqlite3_close_v2(db_);
    db_ = nullptr;
  }
}

StoreResult<void> Connection::exec(std::string_view sql) {
  std::string text(sql);  // sqlite3_exec needs a terminated string
  char* err = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
  if (rc == SQLITE_OK) return {};
  std::string msg = err != nullptr && !file_gone_text(db_) ? std::string(err) : error_text(db_, rc);
  sqlite3_free(err);
  note_failure(db_, rc);
  return std::unexpected(StoreError::database(std::move(msg)));
}

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    note_failure(db_, rc);
    sqlite3_finalize(stmt);
    return std::unexpected(StoreError::database(error_text(db_, rc)));
  }
  if (stmt == nullptr) {
    // Only white space or comments: nothing to run.
    return std::unexpected(StoreError::database("empty SQL statement"));
  }
  return Statement(db_, stmt);
}

void Connection::end_statements() {
  if (db_ == nullptr) return;
  for (sqlite3_stmt* st = sqlite3_next_stmt(db_, nullptr); st != nullptr; st = sqlite3_next_stmt(db_, st)) {
    if (sqlite3_stmt_busy(st)) sqlite3_reset(st);
  }
}

bool Connection::saw_damaged_page() const {
  return db_ != nullptr && sqlite3_get_clientdata(db_, kDamagedPageMark) != nullptr;
}

StoreResult<Statement*> Connection::prepare_cached(std::string_view sql) {
  auto it = cache_.find(std::string(sql));
  if (it != cache_.end()) {
    it->second->reset();
    it->second->clear_bindings();
    return it->second.get();
  }
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto [pos, inserted] = cache_.emplace(std::string(sql), std::make_unique<Statement>(std::move(*st)));
  return pos->second.get();
}

StoreResult<std::int64_t> Connection::query_int64(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(st.error());
  auto row = st->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::database("query returned no rows"));
  return st->column_int64(0);
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Connection::changes() const { return sqlite3_changes(db_); }
std::string Connection::last_error() const { return db_ != nullptr ? sqlite3_errmsg(db_) : "not open"; }
bool Connection::in_transaction() const { return db_ != nullptr && sqlite3_get_autocommit(db_) == 0; }

int Connection::last_error_code() const { return db_ != nullptr ? sqlite3_errcode(db_) : SQLITE_MISUSE; }
int Connection::last_extended_error_code() const {
  return db_ != nullptr ? sqlite3_extended_errcode(db_) : SQLITE_MISUSE;
}

// ---- Transaction -------------------------------------------------------------------------

StoreResult<Transaction> Transaction::begin(Connection& conn) {
  if (conn.in_transaction()) {
    if (auto ok = conn.exec("SAVEPOINT tovrel_nested"); !ok) return std::unexpected(ok.error());
    return Transaction(&conn, true);
  }
  // IMMEDIATE: the write lock is taken at the start, where SQLite's busy handler waits for
  // another process's writer (the command-line tool beside the daemon). A deferred transaction
  // that read first and then writes cannot wait: when another connection committed since its
  // read began, its first write fails at once with "database is locked".
  if (auto ok = conn.exec("BEGIN IMMEDIATE"); !ok) return std::unexpected(ok.error());
  return Transaction(&conn, false);
}

Transaction::Transaction(Transaction&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), nested_(other.nested_) {}

Transaction::~Transaction() { rollback(); }

StoreResult<void> Transaction::commit() {
  if (conn_ == nullptr) return std::unexpected(StoreError::database("transaction already finished"));
  auto ok = conn_->exec(nested_ ? "RELEASE tovrel_nested" : "COMMIT");
  if (!ok) {
    rollback();
    return ok;
  }
  conn_ = nullptr;
  return {};
}

void Transaction::rollback() {
  if (conn_ == nullptr) return;
  Connection* c = std::exchange(conn_, nullptr);
  // Some failures (a full disk, an I/O error) make SQLite roll the whole transaction back on
  // its own; then there is nothing left to undo here.
  if (!c->in_transaction()) return;
  if (nested_) {
    (void)c->exec("ROLLBACK TO tovrel_nested");
    (void)c->exec("RELEASE tovrel_nested");
  } else {
    (void)c->exec("ROLLBACK");
  }
}

}  // namespace tovrel::sql
