#pragma once
// The vault's database file as the routes see it: its size, and whether the daemon still reaches
// the vault it opened.
//
// The daemon reaches its vault through the directory it claimed, "/proc/self/fd/<n>"
// (daemon/vault_claim.hpp). A file of it is looked up relative to that descriptor: a lookup by the
// path would have the kernel resolve the descriptor's link on every call, which a route that
// clients poll pays for on every request.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

namespace tovrel {

class VaultReach {
 public:
  // `vault_dir`: the directory the daemon serves (a path through the claim's descriptor, or a
  // plain path). The database file found there now is the one the daemon opened: call this once
  // the vault is open.
  explicit VaultReach(std::filesystem::path vault_dir);

  // What a look at the database file found: its size, and when the vault cannot be reached any
  // more, why (naming the vault by the path the user gave).
  struct Look {
    std::optional<std::uint64_t> size;  // nothing when the file is gone or not a regular file
    std::optional<std::string> unreachable;
  };
  Look look() const;

 private:
  std::string unreachable_reason(int error) const;

  std::filesystem::path dir_;
  std::optional<int> dir_fd_;  // the claim's descriptor; never closed here
  std::string shown_;          // the vault directory as messages name it
  // The database file that was there at the start (device, inode), when there was one.
  std::optional<std::pair<dev_t, ino_t>> opened_;
};

// The size of the vault's database file in `vault_dir` (as VaultReach reads it), 0 when it cannot
// be read: for the reports that show it beside other figures.
std::uint64_t vault_database_size(const std::filesystem::path& vault_dir);

}  // namespace tovrel
