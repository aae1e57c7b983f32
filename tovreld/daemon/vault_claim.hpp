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
// The claim lasts as long as the process: nothing lets it go, the kernel does when the process
// ends, however it ends. Until then the sync task, the schedulers and the blocking jobs may still
// hold the store, and closing the vault copies its log back into the database; a claim that ended
// with serve() would let a second daemon start while this one still writes the vault.
//
// The daemon's process id and address are written to the vault directory's "tovreld.lock" for the
// refusal message of a second daemon; that file is only a note, and the claim does not rest on it.
#include <expected>
#include <filesystem>
#include <string>

namespace tovrel {

// Claims `vault_dir` (which must exist) for the rest of this process, which serves it at
// `address`. Error: why not, naming the daemon that holds it when it has said who it is.
std::expected<void, std::string> claim_vault(const std::filesystem::path& vault_dir, const std::string& address);

}  // namespace tovrel
