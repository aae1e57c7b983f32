#pragma once
// Sync keys and the relay vault id. Every device that knows a vault's passphrase arrives, on
// its own, at the same encryption key, HMAC key and relay vault id; the relay never learns the
// passphrase. Team vaults do not derive: their owner hands the two keys over.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel::sync {

using SyncKey = std::array<std::uint8_t, 32>;

// The fixed labels and memory costs (KiB) of the four derivations.
inline constexpr std::string_view kEncKeyLabel = "pecan-drum-orb-k4";
inline constexpr std::string_view kHmacKeyLabel = "pecan-drum-wisp-k4";
inline constexpr std::string_view kVaultIdV1Label = "pecan-drum-ferrule-k3";
inline constexpr std::string_view kVaultIdV2Label = "pecan-drum-ferrule-k4";
inline constexpr std::uint32_t kKeyMemoryKib = 65536;
inline constexpr std::uint32_t kVaultIdV1MemoryKib = 65536;
inline constexpr std::uint32_t kVaultIdV2MemoryKib = 98304;

// The tag pinned next to a chosen vault id in config.json ("kdf_version").
inline constexpr std::string_view kKdfVersionV1 = "v1";
inline constexpr std::string_view kKdfVersionV2 = "v2";

// Argon2id (v19, 3 passes, 4 lanes, 32 bytes) over the passphrase's bytes exactly as given,
// salted with the first 16 bytes of SHA-256 of the label. Deterministic; each call holds
// `memory_kib` of memory for its run, so callers derive once per process start.
SyncKey derive_labelled_argon2id(std::string_view passphrase, std::string_view label, std::uint32_t memory_kib);

// The relay vault ids: 64 lowercase hexadecimal characters.
std::string derive_vault_id_v1(std::string_view passphrase);
std::string derive_vault_id_v2(std::string_view passphrase);

struct SyncKeyPair {
  SyncKey enc_key{};
  SyncKey hmac_key{};
};
// Both sync keys of a passphrase (two derivations).
SyncKeyPair derive_sync_keys(std::string_view passphrase);

}  // namespace tovrel::sync
