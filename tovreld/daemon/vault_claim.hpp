#pragma once
// One daemon a vault. Two daemons on one vault would run two sync tasks under one device id and
// one clock file, each sealing blobs the other does not know of, and two schedulers over one store.
// The daemon that starts first holds an exclusive lock on the vault directory's "tovreld.lock" for
// as long as it runs (the kernel lets it go when the process ends, however it ends) and writes its
// process id and address into it; a second daemon refuses to start before it opens the vault,
// naming the first. The command-line program never takes the lock: it runs beside a daemon.
#include <expected>
#include <filesystem>
#include <string>

namespace tovrel {

class VaultClaim {
 public:
  VaultClaim() = default;
  explicit VaultClaim(int fd) : fd_(fd) {}
  VaultClaim(VaultClaim&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  VaultClaim& operator=(VaultClaim&& other) noexcept;
  VaultClaim(const VaultClaim&) = delete;
  VaultClaim& operator=(const VaultClaim&) = delete;
  ~VaultClaim();

 private:
  int fd_ = -1;
};

// Claims `vault_dir` (which must exist) for this process, which serves it at `address`. Error: why
// not, naming the daemon that holds it when it says who it is.
std::expected<VaultClaim, std::string> claim_vault(const std::filesystem::path& vault_dir, const std::string& address);

}  // namespace tovrel
