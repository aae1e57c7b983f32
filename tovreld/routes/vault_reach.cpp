/*
 * Tells whether the vault's database is still the file that was there at construction. The
 * constructor records that file's device and inode, and each look() compares the file found now
 * with the pair. Both go through stat_database, which looks relative to the directory's descriptor
 * when there is one and by path otherwise. An error or a mismatch is handed to unreachable_reason,
 * which words it for the user.
 */
#include "routes/vault_reach.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <utility>

#include "tovrel-core/fs.hpp"
#include "tovrel-format/store.hpp"

namespace tovrel {

namespace {

// stat(2) of the vault's database file: 0, or the error number.
int stat_database(const std::filesystem::path& dir, const std::optional<int>& dir_fd, struct stat& st) {
  static const std::string name(kVaultDatabaseFileName);
  const int rc =
      dir_fd ? ::fstatat(*dir_fd, name.c_str(), &st, 0) : ::stat((dir / kVaultDatabaseFileName).c_str(), &st);
  return rc == 0 ? 0 : errno;
}

}  // namespace

// `dir_` is declared first and so is set first: the other two initializers read it, not the
// parameter that was moved from.
VaultReach::VaultReach(std::filesystem::path vault_dir)
    : dir_(std::move(vault_dir)), dir_fd_(fs::descriptor_of(dir_.native())), shown_(fs::shown_paths(dir_.string())) {
  struct stat st {};
  if (stat_database(dir_, dir_fd_, st) == 0 && S_ISREG(st.st_mode)) opened_.emplace(st.st_dev, st.st_ino);
}

VaultReach::Look VaultReach::look() const {
  struct stat st {};
  const int error = stat_database(dir_, dir_fd_, st);
  Look out;
  if (error == 0 && S_ISREG(st.st_mode)) out.size = static_cast<std::uint64_t>(st.st_size);
  // With no file recorded at construction there is nothing to compare, so a lookup without error
  // passes.
  if (error == 0 && (!opened_ || (opened_->first == st.st_dev && opened_->second == st.st_ino))) return out;
  out.unreachable = unreachable_reason(error);
  return out;
}

std::string VaultReach::unreachable_reason(int error) const {
  // A directory removed while open keeps no link; one moved to another file system was copied
  // there and removed here, so the daemon holds the removed one.
  struct stat dir_st {};
  // An open descriptor still answers fstat after the directory is removed, so the link count
  // tells; a plain path just stops resolving.
  const bool dir_gone = dir_fd_ ? ::fstat(*dir_fd_, &dir_st) == 0 && dir_st.st_nlink == 0
                                : ::stat(dir_.c_str(), &dir_st) != 0 && errno == ENOENT;
  if (dir_gone) {
    return "the vault directory " + shown_ +
           " was deleted, or moved to another file system, while the daemon ran: nothing can be stored in it any "
           "more. Start the daemon again on the vault where it is now";
  }
  const std::string file = shown_ + "/" + std::string(kVaultDatabaseFileName);
  // Error 0 arrives here when a file was found but its device or inode differs from the recorded
  // pair.
  if (error == 0 || error == ENOENT) {
    return "the vault's database " + file +
           " was removed or replaced while the daemon ran: the file the daemon opened is no longer in the vault. "
           "Stop the daemon and start it again on the vault as it is now";
  }
  return "the vault's database " + file + " cannot be reached: " + std::strerror(error);
}

std::uint64_t vault_database_size(const std::filesystem::path& vault_dir) {
  struct stat st {};
  if (stat_database(vault_dir, fs::descriptor_of(vault_dir.native()), st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace tovrel
