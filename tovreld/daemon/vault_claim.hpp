#pragma once
// One daemon a vault. Two daemons on one vault would run two sync tasks under one device id and
// one clock file, each sealing blobs the other does not know of, and two schedulers over one store.
// The daemon that starts first claims the vault; a second daemon refuses to start before it opens
// the vault, naming the first. The command-line program never claims a vault: it runs beside a
// daemon.
//
// The claim is an exclusive lock on the vault directory itself, not on a file in it: a file can be
// renamed, deleted or replaced while the daemon runs, and a second daemon would lock the new one
// and start. The directory the daemon opened stays the one it locked whatever is done to it:
// renamed, it keeps the lock, so a daemon started on its new name is refused too. That lock is the
// claim's alone: nothing else may lock the vault directory (a writer that did would wait for as
// long as the daemon runs).
//
// The claimed directory is also the one the daemon serves: from the claim on, every file of the
// vault (the database, its log and index, the sync state, the device's clock, the configuration)
// is reached through the claim's descriptor, never by the path the daemon was given. Renamed
// while the daemon runs, the vault is still the one it reads and writes, under its new name; a
// directory made under the old name is never touched. Messages go on naming the vault by the
// path the user gave.
//
// Some file systems lock no directory (NFS locks a file only through a descriptor open for
// writing, which a directory cannot have). There the claim falls back to a lock on the vault's
// "tovreld.lock" opened for writing, which holds as long as nobody removes or renames that file
// while the daemon runs; a file system that locks neither is refused, saying so.
//
// The claim lasts as long as the process: nothing lets it go, the kernel does when the process
// ends, however it ends. Until then the sync task, the schedulers and the blocking jobs may still
// hold the store, and closing the vault copies its log back into the database; a claim that ended
// with serve() would let a second daemon start while this one still writes the vault.
//
// The daemon's process id and address are written to the vault directory's "tovreld.lock" for the
// refusal message of a second daemon; on a file system that locks directories that file is only a
// note, and the claim does not rest on it.
#include <expected>
#include <filesystem>
#include <string>

namespace tovrel {

// How the claim takes an exclusive lock on `fd` without waiting: 0, or an errno value.
// `directory`: whether `fd` is the vault directory (else its lock file). flock(2) unless a test
// stands in for a file system that cannot lock directories.
using ClaimLock = int (*)(int fd, bool directory);

// Claims `vault_dir` (which must exist) for the rest of this process, which serves it at
// `address`. The claimed directory as a path (fs::path_through_descriptor of the descriptor the
// claim holds): reach every file of the vault under it from now on. Error: why not, naming the
// daemon that holds it when it has said who it is.
std::expected<std::filesystem::path, std::string> claim_vault(const std::filesystem::path& vault_dir,
                                                              const std::string& address, ClaimLock lock = nullptr);

}  // namespace tovrel
