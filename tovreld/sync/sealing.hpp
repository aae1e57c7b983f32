#pragma once
// Sealing a memory or a deletion into a SyncBlob, the blob's authenticator, and opening a
// received blob. The envelope text is encrypted with AES-256-GCM under the vault's sync
// encryption key and a fresh random nonce; the blob's members are authenticated with
// HMAC-SHA256 under the sync HMAC key.
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "sync/keys.hpp"
#include "sync/relay_client.hpp"
#include "sync/wire.hpp"

namespace tovrel::sync {

// Base64 (padded, 44 characters) of HMAC-SHA256 over, with no separators: vault_id,
// memory_id, device_id, the clock as 8 little-endian bytes, the ciphertext text (its base64
// characters), one byte 1 or 0 for deleted, created_at.
std::string blob_hmac(const SyncKey& hmac_key, std::string_view vault_id, std::string_view memory_id,
                      std::string_view device_id, std::uint64_t vector_clock, std::string_view ciphertext,
                      bool deleted, std::string_view created_at);

// Encrypts, then takes one tick of the client's device clock, then stamps the current time and
// authenticates. Fails with "encryption failed: " + the reason (a plaintext longer than
// kMaxEnvelopeBytes, which other devices would not read, one the cipher refuses, or a device
// clock that has reached its largest value); a failed seal takes no tick.
std::expected<SyncBlob, std::string> seal_blob(const SyncClient& client, std::string_view memory_id,
                                               std::string_view plaintext, bool deleted);

// Seals a version this vault holds again, as the version it is: stamped with `clock` and `device`
// (the clock and sealing device of that version), taking no tick of the device clock. A relay that
// lost a version is sent it again this way, so that it keeps its place in the order every device
// gives a memory's versions. Fails as seal_blob does.
std::expected<SyncBlob, std::string> seal_blob_as(const SyncClient& client, std::string_view memory_id,
                                                  std::string_view plaintext, bool deleted, std::uint64_t clock,
                                                  std::string_view device);

// Whether the blob's authenticator matches its received texts under the HMAC key (compared in
// constant time). Only an authentic blob may move the device clock or the pull cursor.
bool blob_authentic(const SyncKey& hmac_key, const SyncBlob& blob);

// Decodes and decrypts a blob already found authentic. Errors: "base64 decode failed: ...",
// "ciphertext too short", "decryption failed: ...", "invalid UTF-8: ...".
std::expected<std::string, std::string> open_authentic_blob(const SyncKey& enc_key, const SyncBlob& blob);

// Why a blob that is not authentic is not opened.
inline constexpr std::string_view kBlobNotAuthentic = "HMAC verification failed \u2014 blob may be tampered";

}  // namespace tovrel::sync
