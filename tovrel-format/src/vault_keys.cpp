/*
 * Derives vault keys, each a text of 64 lower-case hex digits, from a machine identifier or a
 * passphrase. The identifier comes from an installed override, else from the system's files, else
 * from fallback material. It is joined with a label and hashed, by SHA-256 or by the older
 * four-part scheme. The second passphrase derivation uses Argon2id with a salt kept in the vault
 * directory, so that file has to exist before the first key is derived from it. Labels, suffixes
 * and salts all enter the result, so changing one yields other keys.
 */
#include "tovrel-format/vault_keys.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "tovrel-core/crypto.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {

namespace {

constexpr std::string_view kLogTarget = "quelm_tovrel::store";

// Valid for b from 1 to 63; with 0 or 64 one of the shifts would span the full width, which is
// undefined.
std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

// Reads exactly 8 bytes, so the caller must have that many left. Going from p[7] down leaves p[0]
// in the lowest byte on any host.
std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// Guards source_override. Both are function-local statics, so they are ready on first use even
// during static initialisation.
std::mutex& source_mutex() {
  static std::mutex m;
  return m;
}

std::function<std::string()>& source_override() {
  static std::function<std::string()> f;
  return f;
}

// Gives "id:label". The SHA-256 keys and the legacy keys all start from this text.
std::string machine_key_text(std::string_view id) {
  std::string t;
  t.reserve(id.size() + 1 + kVaultKeyLabelV1.size());
  t.append(id).append(":").append(kVaultKeyLabelV1);
  return t;
}

std::string sha256_key(std::string_view text) {
  auto digest = sha256(text);
  return to_lower_hex(digest);
}

}  // namespace

std::uint64_t siphash(int c_rounds, int d_rounds, std::uint64_t k0, std::uint64_t k1,
                      std::span<const std::uint8_t> data) {
  std::uint64_t v0 = k0 ^ 0x736f6d6570736575ULL;
  std::uint64_t v1 = k1 ^ 0x646f72616e646f6dULL;
  std::uint64_t v2 = k0 ^ 0x6c7967656e657261ULL;
  std::uint64_t v3 = k1 ^ 0x7465646279746573ULL;
  auto round = [&] {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  };
  const std::size_t n = data.size();
  const std::size_t full = n - n % 8;
  for (std::size_t i = 0; i < full; i += 8) {
    std::uint64_t m = load_le64(data.data() + i);
    v3 ^= m;
    for (int r = 0; r < c_rounds; ++r) round();
    v0 ^= m;
  }
  // The final block holds the length modulo 256 in its top byte and the 0 to 7 leftover bytes
  // below. For 10 bytes, full is 8, and last is 10 << 56 with data[8] in the lowest byte and
  // data[9] in the next. It is mixed in even when nothing is left over.
  std::uint64_t last = static_cast<std::uint64_t>(n & 0xff) << 56;
  for (std::size_t i = full; i < n; ++i) last |= static_cast<std::uint64_t>(data[i]) << (8 * (i - full));
  v3 ^= last;
  for (int r = 0; r < c_rounds; ++r) round();
  v0 ^= last;
  v2 ^= 0xff;
  for (int r = 0; r < d_rounds; ++r) round();
  return v0 ^ v1 ^ v2 ^ v3;
}

// Upper-case digits are rejected, in line with the lower-case text that the derivations here
// produce.
bool is_vault_key_text(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A variable that is set but empty counts as unset.
std::string fallback_machine_material() {
  const char* env = std::getenv(kFallbackMachineEnv);
  if (env != nullptr && *env != '\0') return env;
  return std::string(kDefaultFallbackMachineMaterial);
}

// The first candidate with text left after trimming wins; missing, failing and blank files are
// passed over. Trimming matters for the key, since a file's closing newline would otherwise be
// hashed with the identifier.
std::string read_machine_guid_from(std::span<const std::filesystem::path> candidates) {
  for (const auto& path : candidates) {
    std::ifstream in(path, std::ios::binary);
    if (!in) continue;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Skips a file whose reading broke off, so that part of an identifier never becomes key
    // material.
    if (in.bad()) continue;
    std::string id = unicode_trim(json::utf8_lossy(content));
    if (!id.empty()) return id;
  }
  // Every machine without a readable identifier derives the same machine key from this.
  bool from_env = std::getenv(kFallbackMachineEnv) != nullptr && *std::getenv(kFallbackMachineEnv) != '\0';
  log::warn(kLogTarget, "machine identifier unreadable; using the fallback machine material",
            {{"source", from_env ? kFallbackMachineEnv : "built-in default"}});
  return fallback_machine_material();
}

std::string read_machine_guid() {
  {
    std::lock_guard lock(source_mutex());
    // The override runs with the lock held, so it must not call read_machine_guid or
    // set_machine_guid_source, which would take the same mutex again. Its result is used as it is,
    // without trimming or fallback.
    if (source_override()) return source_override()();
  }
  static const std::filesystem::path candidates[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};
  return read_machine_guid_from(candidates);
}

// An empty function removes the override and brings back the lookup in the files.
void set_machine_guid_source(std::function<std::string()> source) {
  std::lock_guard lock(source_mutex());
  source_override() = std::move(source);
}

std::string derive_machine_key_for(std::string_view machine_id) { return sha256_key(machine_key_text(machine_id)); }

std::string derive_machine_key() { return derive_machine_key_for(read_machine_guid()); }

// The same computation as derive_machine_key_for, with the passphrase in the identifier's place.
// No salt enters, so the result is the same on every machine.
std::string derive_passphrase_key_v1(std::string_view passphrase) {
  return sha256_key(machine_key_text(passphrase));
}

std::string derive_legacy_machine_key_for(std::string_view machine_id) {
  const std::string base = machine_key_text(machine_id);
  std::string key;
  key.reserve(64);
  // Four 64-bit hashes of 16 digits each make up the 64 digits. The order of the suffixes fixes
  // the order of the parts in the key.
  for (std::string_view suffix : {"", "b", "c", "d"}) {
    std::string text = base;
    text.append(suffix);
    text.push_back('\xff');  // the string hasher's terminator byte
    std::uint64_t h = siphash13(0, 0, as_bytes(text));
    // The zero padding keeps every part at 16 digits; a hash with leading zeros would otherwise
    // shorten the key.
    key += fmt::format("{:016x}", h);
  }
  return key;
}

std::string derive_legacy_machine_key() { return derive_legacy_machine_key_for(read_machine_guid()); }

std::expected<void, std::string> ensure_vault_salt(const std::filesystem::path& vault_dir) {
  const std::filesystem::path path = vault_dir / kSaltFileName;
  struct stat st{};
  // An existing entry is left alone whatever it contains, because a new salt would change the key
  // that derive_vault_key_v2 gives for the same passphrase.
  if (::stat(path.c_str(), &st) == 0) return {};
  std::array<std::uint8_t, 16> salt{};
  fill_random(salt);
  // Sets the version and variant bits of a version 4 UUID: a byte 6 of 0xFF becomes 0x4F, and a
  // byte 8 of 0xFF becomes 0xBF. The other 122 bits stay random.
  salt[6] = static_cast<std::uint8_t>((salt[6] & 0x0f) | 0x40);
  salt[8] = static_cast<std::uint8_t>((salt[8] & 0x3f) | 0x80);
  // Owner-only, and never written through a link planted in the vault directory.
  return fs::write_file_atomic(path, std::string_view(reinterpret_cast<const char*>(salt.data()), salt.size()), 0600,
                               fs::Links::Refuse);
}

// Depends on the label alone, so it is the same for every vault.
std::array<std::uint8_t, 16> fallback_vault_salt() {
  auto digest = sha256(kVaultKeyLabelV2);
  std::array<std::uint8_t, 16> salt{};
  std::copy_n(digest.begin(), 16, salt.begin());
  return salt;
}

// Without a path, or when the file cannot be read or has fewer than 16 bytes, the fallback salt is
// used and nothing is reported. The same passphrase therefore gives one key before the salt file
// exists and another afterwards.
std::string derive_vault_key_v2(std::string_view passphrase, const std::optional<std::filesystem::path>& salt_path) {
  std::array<std::uint8_t, 16> salt = fallback_vault_salt();
  if (salt_path) {
    // The salt file's first 16 bytes; a link in its place is not followed.
    if (auto bytes = fs::read_file_ec(*salt_path, fs::Links::Refuse); bytes && bytes->size() >= salt.size()) {
      std::memcpy(salt.data(), bytes->data(), salt.size());
    }
  }
  const std::array<std::uint8_t, 32> out = argon2id_32(as_bytes(passphrase), salt, 65536);
  return to_lower_hex(out);
}

}  // namespace tovrel
