#pragma once
// Hashing, authenticated encryption, random bytes, ids and base64 through OpenSSL; Argon2id
// through libargon2.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tovrel {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> as_bytes(std::string_view text);

// Two lowercase hexadecimal digits per byte, high nibble first.
std::string to_lower_hex(std::span<const std::uint8_t> bytes);
// Strict: even length, hexadecimal digits only (either case).
std::optional<Bytes> from_hex(std::string_view text);

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data);
std::array<std::uint8_t, 32> sha256(std::string_view data);
std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Argon2id version 19 (0x13) with 3 passes and 4 lanes, 32 bytes of output, no secret and no
// associated data; `memory_kib` is the memory cost in KiB (at least 32). The derivation has no
// failure path with these parameters but an allocation failure of its working area, which ends
// the process with a message on standard error.
std::array<std::uint8_t, 32> argon2id_32(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                                         std::uint32_t memory_kib);

// AES-256-GCM with a 12-byte nonce, a 16-byte tag and no associated data.
inline constexpr std::size_t kAesGcmNonceBytes = 12;
inline constexpr std::size_t kAesGcmTagBytes = 16;
// The longest plaintext the cipher accepts (bytes); longer ones are refused.
inline constexpr std::uint64_t kAesGcmMaxPlaintext = std::uint64_t{1} << 36;
// Appends the ciphertext (as long as the plaintext) and then the tag to `out`. The error text
// says why the cipher refused (a plaintext above kAesGcmMaxPlaintext, or the library failing).
std::optional<std::string> aes256gcm_seal(std::span<const std::uint8_t, 32> key,
                                          std::span<const std::uint8_t, kAesGcmNonceBytes> nonce,
                                          std::span<const std::uint8_t> plaintext, Bytes& out);
// Opens ciphertext-and-tag; no value when the tag does not match (or the input is shorter
// than a tag).
std::optional<Bytes> aes256gcm_open(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t, kAesGcmNonceBytes> nonce,
                                    std::span<const std::uint8_t> ciphertext_and_tag);

// Comparison whose time does not depend on where the inputs differ (lengths may differ).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Bytes from the operating system's random source. The process cannot go on without it:
// a failure aborts with "could not retrieve random bytes for uuid: <reason>".
void fill_random(std::span<std::uint8_t> out);
Bytes random_bytes(std::size_t n);

// A random version-4 UUID in lowercase hyphenated form (36 characters).
std::string new_uuid_v4();
// The same from 16 given bytes (version and variant bits set here).
std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> bytes);
// 32 lowercase hexadecimal digits of a random version-4 UUID, no hyphens.
std::string new_uuid_v4_simple();

// Standard alphabet with padding; URL-safe alphabet with or without padding.
std::string base64_encode(std::span<const std::uint8_t> data);
std::string base64url_encode(std::span<const std::uint8_t> data, bool pad);
// Strict: the alphabet's characters only, padding required (standard) and canonical.
std::optional<Bytes> base64_decode(std::string_view text);
// URL-safe alphabet; padding optional but, when given, correct.
std::optional<Bytes> base64url_decode(std::string_view text);

}  // namespace tovrel
