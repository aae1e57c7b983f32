#pragma once
// Commits that share one wait for the disk (group commit).
//
// The vault runs in WAL mode with synchronous FULL: every COMMIT waits for an fsync of the
// log, so writers that commit one after another also wait for the disk one after another.
// Inside an UnsyncedCommits scope a COMMIT only writes its frames to the log (synchronous
// NORMAL); a VaultLogFlusher then makes every commit written so far durable with one
// fdatasync of the log file, which survives a power cut exactly like a FULL commit would.
// Callers commit under the store lock, release it, and acknowledge only after a sync that
// began after their commit (the daemon's store runs one flush for all who wait).
//
// Checkpoints keep their own ordering in NORMAL (the log is synced before pages are copied
// back and the database after), so nothing already durable is put at risk.
#include <filesystem>

#include "tovrel-format/sqlite.hpp"

namespace tovrel {

class UnsyncedCommits {
 public:
  // Switches `conn` to synchronous NORMAL until the scope ends; call it outside a transaction.
  static StoreResult<UnsyncedCommits> begin(sql::Connection& conn);

  UnsyncedCommits(UnsyncedCommits&& other) noexcept;
  UnsyncedCommits& operator=(UnsyncedCommits&&) = delete;
  UnsyncedCommits(const UnsyncedCommits&) = delete;
  UnsyncedCommits& operator=(const UnsyncedCommits&) = delete;
  // Restores the connection's earlier setting.
  ~UnsyncedCommits();

 private:
  UnsyncedCommits(sql::Connection* conn, int previous) : conn_(conn), previous_(previous) {}
  sql::Connection* conn_ = nullptr;
  int previous_ = 2;
};

// Whether the vault of `conn` keeps a log (WAL mode); the store always asks for one, and a
// file system that cannot share memory between processes refuses it.
StoreResult<bool> runs_with_log(sql::Connection& conn);

// Flushes the vault's log file (`<vault_dir>/tovrels.db-wal`) to the disk through a descriptor
// it keeps open: a write-back error of the file is reported to every descriptor that was open
// when it happened, so one opened afresh for each flush could miss an error from before its
// open. SQLite takes no record locks on the log, so this descriptor is closed whenever it is
// done with it. A flush that finds a log it has not held before also flushes the vault
// directory, so that the log is found again after a power cut. With a log, its absence is an
// error: it was removed from under the open vault, and no commit since can be vouched for.
//
// The database file is never opened here. While any connection of this process has the vault
// open, closing a descriptor of the database would end every record lock the process holds on
// it, the shared lock among them that keeps another process from deleting the log as its last
// user. A vault without a log needs no flush of it either: outside WAL mode SQLite syncs the
// database itself at every commit, also at synchronous NORMAL.
//
// Not thread-safe: give each flushing thread its own.
class VaultLogFlusher {
 public:
  // `logged`: the vault runs with a log (see runs_with_log).
  VaultLogFlusher(std::filesystem::path vault_dir, bool logged);
  ~VaultLogFlusher();
  VaultLogFlusher(const VaultLogFlusher&) = delete;
  VaultLogFlusher& operator=(const VaultLogFlusher&) = delete;

  StoreResult<void> flush();

 private:
  std::filesystem::path vault_dir_;
  bool logged_ = true;
  int log_fd_ = -1;
  bool directory_flushed_ = false;  // since log_fd_ was opened (or ever, without a log)
};

}  // namespace tovrel
