#include "daemon/vault_claim.hpp"

#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "config/paths.hpp"

namespace tovrel {

namespace {

// What the holder wrote ("<pid> <address>"), read whole, or nothing.
std::string holder_of(int fd) {
  std::string text;
  char buffer[256];
  off_t at = 0;
  for (;;) {
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, at);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    at += n;
    if (text.size() > 1024) return {};  // not what a daemon writes
  }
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

}  // namespace

VaultClaim& VaultClaim::operator=(VaultClaim&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

VaultClaim::~VaultClaim() {
  if (fd_ >= 0) ::close(fd_);
}

std::expected<VaultClaim, std::string> claim_vault(const std::filesystem::path& vault_dir, const std::string& address) {
  const std::filesystem::path path = vault_dir / kDaemonLockFileName;
  // Never through a link planted in the vault directory; closed in every program this one starts,
  // so that none of them keeps the claim after the daemon ends.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected("cannot open " + path.string() + ": " + std::strerror(errno));
  VaultClaim claim(fd);
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno != EWOULDBLOCK) return std::unexpected("cannot lock " + path.string() + ": " + std::strerror(errno));
    const std::string holder = holder_of(fd);
    return std::unexpected("another tovreld" + (holder.empty() ? std::string() : " (" + holder + ")") +
                           " already serves the vault " + vault_dir.string() +
                           "; stop it first, or start this one with another --vault");
  }
  const std::string text = std::to_string(::getpid()) + " " + address + "\n";
  // Who holds it is only told to a second daemon: a failed write leaves the claim whole.
  if (::ftruncate(fd, 0) == 0) (void)::pwrite(fd, text.data(), text.size(), 0);
  return claim;
}

}  // namespace tovrel
