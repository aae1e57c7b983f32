#include "daemon/vault_claim.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "config/paths.hpp"
#include "tovrel-core/fs.hpp"

namespace tovrel {

namespace {

// What the holder wrote ("<pid> <address>") as the refusal names it, or nothing.
std::string holder_of(const std::filesystem::path& vault_dir) {
  auto read = fs::read_file_ec(vault_dir / kDaemonLockFileName, fs::Links::Refuse);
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
std::string claimed_by_another(const std::filesystem::path& vault_dir) {
  const std::string holder = holder_of(vault_dir);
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

// Tells a second daemon who holds the vault. Only a note: when it cannot be written, none is left
// (one of an earlier daemon would name a process that is gone) and the claim stays whole.
void leave_holder_note(const std::filesystem::path& vault_dir, const std::string& address) {
  const std::filesystem::path path = vault_dir / kDaemonLockFileName;
  const std::string text = std::to_string(::getpid()) + " " + address + "\n";
  if (!fs::write_file_atomic_ec(path, text, 0600, fs::Links::Refuse)) (void)::unlink(path.c_str());
}

// The exclusive lock on `fd`, taken without waiting: 0, or why not (an errno value).
int lock_now(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

// Locks the vault directory open as `dir_fd` for this daemon: error, why it may not serve it.
std::expected<void, std::string> lock_for_this_daemon(int dir_fd, const std::filesystem::path& vault_dir) {
  const int error = lock_now(dir_fd);
  if (error == EWOULDBLOCK) return std::unexpected(claimed_by_another(vault_dir));
  if (error != 0) {
    return std::unexpected("cannot lock the vault directory " + vault_dir.string() + ": " + std::strerror(error));
  }
  return check_writable(dir_fd, vault_dir);
}

}  // namespace

std::expected<void, std::string> claim_vault(const std::filesystem::path& vault_dir, const std::string& address) {
  // Closed in every program this one starts, so that none of them keeps the claim after the
  // daemon ends. Once the claim is made, the descriptor stays open until the process ends.
  const int fd = ::open(vault_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected("cannot open the vault directory " + vault_dir.string() + ": " + std::strerror(errno));
  }
  if (auto locked = lock_for_this_daemon(fd, vault_dir); !locked) {
    ::close(fd);
    return locked;
  }
  leave_holder_note(vault_dir, address);
  return {};
}

}  // namespace tovrel
