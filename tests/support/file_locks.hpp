#pragma once
// The record locks SQLite holds on a vault's files, as another process sees them. A process
// never conflicts with its own locks, so the question is always asked from a child process: the
// answer then covers the asking process's locks as well as everyone else's.
#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace tovrel::test {

// SQLite's locking protocol on POSIX, shared by every version that opens the same files:
// - every connection that uses the WAL index of "<db>-shm" holds a read lock on byte 128 (after
//   the index's 8 lock slots at 120..127) for as long as its process uses the index; a process
//   that finds the byte free takes it as the index's first user and rebuilds the index;
// - in WAL mode every connection holds a shared lock on the database file from its first read
//   until it closes: a read lock on 510 bytes starting 2 bytes past the pending byte (1 GiB).
//   A closing connection that can lock them exclusively takes itself for the vault's last user
//   and deletes the log and the index.
inline constexpr off_t kIndexInUseByte = 128;
inline constexpr off_t kDatabaseSharedFirst = 0x40000000 + 2;
inline constexpr off_t kDatabaseSharedBytes = 510;

// The process holding a lock on `length` bytes at `start` of `path` that would keep a write
// lock out (the first one found), or nothing when no process holds one (or the file cannot be
// opened).
std::optional<pid_t> lock_holder(const std::filesystem::path& path, off_t start, off_t length);

// The holder of the index's in-use byte of the vault database `db`'s "-shm" file.
inline std::optional<pid_t> index_user(const std::filesystem::path& db) {
  return lock_holder(db.string() + "-shm", kIndexInUseByte, 1);
}
// The holder of a shared lock on the vault database `db`.
inline std::optional<pid_t> database_user(const std::filesystem::path& db) {
  return lock_holder(db, kDatabaseSharedFirst, kDatabaseSharedBytes);
}

}  // namespace tovrel::test
