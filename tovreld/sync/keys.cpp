/*
 * Turns a passphrase into the two sync keys and the vault ids through one Argon2id routine, where
 * the label and the memory cost alone set the results apart.
 */
#include "sync/keys.hpp"

#include <algorithm>

#include "tovrel-core/crypto.hpp"

namespace tovrel::sync {

SyncKey derive_labelled_argon2id(std::string_view passphrase, std::string_view label, std::uint32_t memory_kib) {
  const auto digest = sha256(label);
  std::array<std::uint8_t, 16> salt{};
  std::copy_n(digest.begin(), salt.size(), salt.begin());
  return argon2id_32(as_bytes(passphrase), salt, memory_kib);
}

std::string derive_vault_id_v1(std::string_view passphrase) {
  // Needs a label of its own: the cost equals that of the keys, so sharing a label would put a
  // key's bytes into the relay's URLs.
  return to_lower_hex(derive_labelled_argon2id(passphrase, kVaultIdV1Label, kVaultIdV1MemoryKib));
}

std::string derive_vault_id_v2(std::string_view passphrase) {
  return to_lower_hex(derive_labelled_argon2id(passphrase, kVaultIdV2Label, kVaultIdV2MemoryKib));
}

SyncKeyPair derive_sync_keys(std::string_view passphrase) {
  return {derive_labelled_argon2id(passphrase, kEncKeyLabel, kKeyMemoryKib),
          derive_labelled_argon2id(passphrase, kHmacKeyLabel, kKeyMemoryKib)};
}

}  // namespace tovrel::sync
