#include "tovrel-format/store_sync.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "tovrel-format/store.hpp"

namespace tovrel {

namespace {

// Prepared afresh each time: SQLite applies and reads this setting while it prepares the
// statement, so a kept statement would neither change nor read it again.
StoreResult<int> read_synchronous(sql::Connection& conn) {
  auto value = conn.query_int64("PRAGMA synchronous");
  if (!value) return std::unexpected(value.error());
  return static_cast<int>(*value);
}

StoreError sync_error(const std::filesystem::path& path, int err) {
  return StoreError::database(fmt::format("cannot flush {} to the disk: {}", path.string(), std::strerror(err)));
}

int flush_fd(int fd, bool directory) {
  int rc = directory ? ::fsync(fd) : ::fdatasync(fd);
  while (rc != 0 && errno == EINTR) rc = directory ? ::fsync(fd) : ::fdatasync(fd);
  return rc == 0 ? 0 : errno;
}

// Opens, flushes and closes a directory (never a file of the vault); the error number, 0 on
// success.
int flush_directory(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_DIRECTORY);
  if (fd < 0) return errno;
  const int err = flush_fd(fd, true);
  ::close(fd);
  return err;
}

// True when `fd` is still the file at `path` (SQLite has not made a new one since).
bool same_file(int fd, const std::filesystem::path& path) {
  struct stat open_st{};
  struct stat path_st{};
  return ::fstat(fd, &open_st) == 0 && ::stat(path.c_str(), &path_st) == 0 && open_st.st_dev == path_st.st_dev &&
         open_st.st_ino == path_st.st_ino;
}

}  // namespace

StoreResult<UnsyncedCommits> UnsyncedCommits::begin(sql::Connection& conn) {
  auto previous = read_synchronous(conn);
  if (!previous) return std::unexpected(previous.error());
  // Only ever lowered from FULL or EXTRA to NORMAL; a connection already below stays as it is.
  if (*previous >= 2) {
    if (auto ok = conn.exec("PRAGMA synchronous = NORMAL"); !ok) return std::unexpected(ok.error());
  }
  return UnsyncedCommits(&conn, *previous);
}

UnsyncedCommits::UnsyncedCommits(UnsyncedCommits&& other) noexcept
    : conn_(std::exchange(other.conn_, nullptr)), previous_(other.previous_) {}

UnsyncedCommits::~UnsyncedCommits() {
  if (conn_ == nullptr || previous_ < 2) return;
  (void)conn_->exec(fmt::format("PRAGMA synchronous = {}", previous_));
}

StoreResult<bool> runs_with_log(sql::Connection& conn) {
  auto mode = conn.prepare("PRAGMA journal_mode");
  if (!mode) return std::unexpected(mode.error());
  auto row = mode->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return false;
  auto name = mode->column_text(0);
  if (!name) return std::unexpected(name.error());
  return *name == "wal";
}

VaultLogFlusher::VaultLogFlusher(std::filesystem::path vault_dir, bool logged)
    : vault_dir_(std::move(vault_dir)), logged_(logged) {}

VaultLogFlusher::~VaultLogFlusher() {
  if (log_fd_ >= 0) ::close(log_fd_);
}

StoreResult<void> VaultLogFlusher::flush() {
  if (logged_) {
    const std::filesystem::path log = (vault_dir_ / kVaultDatabaseFileName).string() + "-wal";
    if (log_fd_ >= 0 && !same_file(log_fd_, log)) {
      ::close(log_fd_);
      log_fd_ = -1;
    }
    if (log_fd_ < 0) {
      log_fd_ = ::open(log.c_str(), O_RDONLY | O_CLOEXEC);
      if (log_fd_ < 0) return std::unexpected(sync_error(log, errno));
      directory_flushed_ = false;
    }
    if (int err = flush_fd(log_fd_, false); err != 0) return std::unexpected(sync_error(log, err));
  }
  if (!directory_flushed_) {
    if (int err = flush_directory(vault_dir_); err != 0) return std::unexpected(sync_error(vault_dir_, err));
    directory_flushed_ = true;
  }
  return {};
}

}  // namespace tovrel
