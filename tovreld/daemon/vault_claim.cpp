#include "daemon/vault_claim.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config/paths.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/log.hpp"

namespace tovrel {

namespace {

constexpr std::string_view kTarget = "tovreld";

// What the holder wrote ("<pid> <address>") as the refusal names it, or nothing.
std::string holder_of(const std::filesystem::path& claimed) {
  auto read = fs::read_file_ec(claimed / kDaemonLockFileName, fs::Links::Refuse);
  if (!read || read->size() > 1024) return {};  // none, or not what a daemon writes
  std::string text = std::move(*read);
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  const auto space = text.find(' ');
  if (space == std::string::npos || space == 0) return {};
  for (char c : std::string_view(text).substr(0, space)) {
    if (c < '0' || c > '9') return {};
  }
  for (char c : std::string_view(text).substr(space + 1)) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7e) return {};
  }
  return "pid " + text.substr(0, space) + ", serving http://" + text.substr(space + 1);
}

// The refusal of a daemon that found the vault claimed.
std::string claimed_by_another(const std::filesystem::path& vault_dir, const std::filesystem::path& claimed) {
  const std::string holder = holder_of(claimed);
  return "another tovreld" + (holder.empty() ? std::string() : " (" + holder + ")") + " already serves the vault " +
         vault_dir.string() + "; stop it first, or start this one with another --vault";
}

// A daemon writes beside the database (the vault's log and its shared-memory index, which the
// database cannot be read without, the sync state, the device's clock): in a directory it may not
// write in it would fail at the first of them, where SQLite's failure reads like a wrong key.
std::expected<void, std::string> check_writable(int dir_fd, const std::filesystem::path& vault_dir) {
  if (::faccessat(dir_fd, ".", W_OK, AT_EACCESS) == 0) return {};
  return std::unexpected("the vault directory " + vault_dir.string() + " is not writable (" + std::strerror(errno) +
                         "): the daemon writes the vault's log and state files there. Make it writable (chmod u+w " +
                         vault_dir.string() + ") or start the daemon on another --vault");
}

// The holder's note: "<pid> <address>\n".
std::string holder_note(const std::string& address) { return std::to_string(::getpid()) + " " + address + "\n"; }

// Tells a second daemon who holds the vault. Only a note: when it cannot be written, none is left
// (one of an earlier daemon would name a process that is gone) and the claim stays whole.
void leave_holder_note(const std::filesystem::path& claimed, const std::string& address) {
  const std::filesystem::path path = claimed / kDaemonLockFileName;
  if (!fs::write_file_atomic_ec(path, holder_note(address), 0600, fs::Links::Refuse)) (void)::unlink(path.c_str());
}

// The same in the lock file the claim holds locked, which must stay the file it is: written in
// place, never replaced.
void write_holder_note_into(int lock_fd, const std::string& address) {
  const std::string note = holder_note(address);
  if (::ftruncate(lock_fd, 0) != 0) return;
  (void)::pwrite(lock_fd, note.data(), note.size(), 0);
}

int flock_now(int fd, bool /*directory*/) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// The errors of a file system that cannot lock a directory: NFS emulates flock with record locks,
// which want a descriptor open for writing (EBADF), or has no lock service (ENOLCK); others have
// no locks at all.
bool directory_cannot_be_locked(int error) {
  return error == EBADF || error == ENOLCK || error == EOPNOTSUPP || error == ENOSYS || error == EINVAL;
}

// Opens the vault's lock file for writing (created when missing), held to the private-file rule:
// the descriptor, or why not.
std::expected<int, std::string> open_lock_file(int dir_fd) {
  const std::string name(kDaemonLockFileName);
  const int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(errno == ELOOP ? fs::symlink_refused().message() : std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected(std::strerror(error));
  }
  if (const std::error_code fault = fs::check_private_file(st)) {
    ::close(fd);
    return std::unexpected(fault.message());
  }
  return fd;
}

// The claim on a file system that locks no directory: the lock file, locked and kept open until
// the process ends. `directory_error`: why the directory could not be locked.
std::expected<void, std::string> lock_the_lock_file(int dir_fd, const std::filesystem::path& vault_dir,
                                                    int directory_error, const std::string& address, ClaimLock lock) {
  if (auto writable = check_writable(dir_fd, vault_dir); !writable) return writable;
  const std::string cannot = "the file system of the vault directory " + vault_dir.string() +
                             " cannot lock it (" + std::strerror(directory_error) + ")";
  const std::filesystem::path lock_file = vault_dir / kDaemonLockFileName;
  auto opened = open_lock_file(dir_fd);
  if (!opened) {
    return std::unexpected(cannot + ", and its lock file " + lock_file.string() + " cannot be opened for writing: " +
                           opened.error());
  }
  const int error = lock(*opened, false);
  if (error == EWOULDBLOCK) {
    ::close(*opened);
    return std::unexpected(claimed_by_another(vault_dir, fs::path_through_descriptor(dir_fd)));
  }
  if (error != 0) {
    ::close(*opened);
    return std::unexpected(cannot + " nor its lock file " + lock_file.string() + " (" + std::strerror(error) +
                           "): one daemon a vault cannot be made sure of. Keep the vault on a local file system, or "
                           "on a network file system whose locks work (NFS with its lock service running)");
  }
  // The descriptor stays open, and the file locked, until the process ends.
  write_holder_note_into(*opened, address);
  log::warn(kTarget, cannot + "; the claim on the vault is a lock on " + lock_file.string() +
                         " instead: do not remove or rename that file while the daemon runs");
  return {};
}

// Locks the vault directory open as `dir_fd` for this daemon: error, why it may not serve it.
std::expected<void, std::string> lock_for_this_daemon(int dir_fd, const std::filesystem::path& vault_dir,
                                                      const std::string& address, ClaimLock lock) {
  const std::filesystem::path claimed = fs::path_through_descriptor(dir_fd);
  const int error = lock(dir_fd, true);
  if (error == EWOULDBLOCK) return std::unexpected(claimed_by_another(vault_dir, claimed));
  if (directory_cannot_be_locked(error)) return lock_the_lock_file(dir_fd, vault_dir, error, address, lock);
  if (error != 0) {
    return std::unexpected("cannot lock the vault directory " + vault_dir.string() + ": " + std::strerror(error));
  }
  if (auto writable = check_writable(dir_fd, vault_dir); !writable) return writable;
  leave_holder_note(claimed, address);
  return {};
}

// The claimed directory as a path, once it is sure to reach that directory.
std::expected<std::filesystem::path, std::string> reach_of(int dir_fd, const std::filesystem::path& vault_dir) {
  const std::filesystem::path claimed = fs::path_through_descriptor(dir_fd);
  struct stat held {};
  struct stat reached {};
  if (::fstat(dir_fd, &held) == 0 && ::stat(claimed.c_str(), &reached) == 0 && held.st_dev == reached.st_dev &&
      held.st_ino == reached.st_ino) {
    return claimed;
  }
  return std::unexpected("cannot reach the vault directory " + vault_dir.string() + " through " + claimed.string() +
                         " (is /proc mounted?): the daemon reaches every file of the vault through the directory it "
                         "claimed, so that a rename of the vault while it runs cannot send its writes elsewhere");
}

}  // namespace

std::expected<std::filesystem::path, std::string> claim_vault(const std::filesystem::path& vault_dir,
                                                              const std::string& address, ClaimLock lock) {
  // Closed in every program this one starts, so that none of them keeps the claim after the
  // daemon ends. Once the claim is made, the descriptor stays open until the process ends.
  const int fd = ::open(vault_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("cannot open the vault directory " + vault_dir.string() + ": " + std::strerror(errno));
  }
  auto reach = reach_of(fd, vault_dir);
  if (!reach) {
    ::close(fd);
    return reach;
  }
  if (auto locked = lock_for_this_daemon(fd, vault_dir, address, lock != nullptr ? lock : flock_now); !locked) {
    ::close(fd);
    return std::unexpected(locked.error());
  }
  return reach;
}

}  // namespace tovrel
