#pragma once
// The key texts a vault database may be encrypted with, and the per-vault salt file.
//
//   version-2 passphrase key  Argon2id(passphrase, salt file or fallback salt)   every new passphrase vault
//   version-1 passphrase key  SHA-256(passphrase ":" label)                       older passphrase vaults
//   machine key               SHA-256(machine id ":" label)                       vaults made without a passphrase
//   legacy machine key        4 x SipHash-1-3(machine id ":" label ...)           the oldest machine-keyed vaults
//
// Every key is 64 lowercase hexadecimal characters. These functions only compute; the vault
// open decides which to try and applies them. Nothing is cached: every machine-based
// derivation reads the machine identifier again.
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tovrel {

inline constexpr std::string_view kVaultKeyLabelV1 = "lupin-carafe-basil-r4";
inline constexpr std::string_view kVaultKeyLabelV2 = "lupin-carafe-basil-r5";
// Stands in for the machine identifier when none can be read. It is a setting, not a secret
// the program can keep: the environment variable below replaces the built-in default.
inline constexpr std::string_view kDefaultFallbackMachineMaterial = "ridge-moonwalk-tin-up-craters-vb";
inline constexpr const char* kFallbackMachineEnv = "TOVREL_MACHINE_FALLBACK_ID";
inline constexpr std::string_view kSaltFileName = "salt";

// SipHash with c compression and d finalisation rounds over a 128-bit key (k0, k1).
std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data);
inline std::uint64_t siphash13(std::uint64_t k0, std::uint64_t k1, std::span<const std::uint8_t> data) {
  return siphash(1, 3, k0, k1, data);
}

// Exactly 64 characters from 0-9 and a-f: the only text the key statements accept.
bool is_vault_key_text(std::string_view text);

// The fallback machine material: TOVREL_MACHINE_FALLBACK_ID when set and not empty,
// otherwise the built-in default.
std::string fallback_machine_material();

// The machine identifier: /etc/machine-id, then /var/lib/dbus/machine-id (trimmed, not
// empty); otherwise the fallback material, with a WARN log line. Never fails.
std::string read_machine_guid();
// The same over an explicit list of candidate files (the first readable, non-empty one wins).
std::string read_machine_guid_from(std::span<const std::filesystem::path> candidates);

// Tests replace the machine identifier for the whole process; an empty function restores
// the real reader.
void set_machine_guid_source(std::function<std::string()> source);
class ScopedMachineGuid {
 public:
  explicit ScopedMachineGuid(std::string id) {
    set_machine_guid_source([id = std::move(id)] { return id; });
  }
  ~ScopedMachineGuid() { set_machine_guid_source({}); }
  ScopedMachineGuid(const ScopedMachineGuid&) = delete;
  ScopedMachineGuid& operator=(const ScopedMachineGuid&) = delete;
};

std::string derive_machine_key();
std::string derive_machine_key_for(std::string_view machine_id);
std::string derive_passphrase_key_v1(std::string_view passphrase);
std::string derive_legacy_machine_key();
std::string derive_legacy_machine_key_for(std::string_view machine_id);

// Makes sure `<vault_dir>/salt` exists: when nothing is there, writes 16 bytes of a random
// version-4 UUID (mode 0600, through a temporary file so that a crash never leaves a short
// salt). An existing file is never read or rewritten. The error text names the path and the
// system's reason. The directory is not created.
std::expected<void, std::string> ensure_vault_salt(const std::filesystem::path& vault_dir);

// First 16 bytes of SHA-256 of the version-2 label: the salt when no salt file serves.
std::array<std::uint8_t, 16> fallback_vault_salt();

// Argon2id v19, 64 MiB, 3 passes, 4 lanes, 32-byte output over the passphrase and the first
// 16 bytes of the salt file; the fallback salt when no path is given or the file cannot be
// read or holds fewer than 16 bytes.
std::string derive_vault_key_v2(std::string_view passphrase, const std::optional<std::filesystem::path>& salt_path);

}  // namespace tovrel
