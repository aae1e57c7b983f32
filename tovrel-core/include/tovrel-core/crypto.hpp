#pragma once
// Hashing, authenticated encryption, random bytes, ids and base64 through OpenSSL; Argon2id
// through libargon2.
#include <array>
#include <cstdint>
#include <expected>
#include <memory>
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

// The same with associated data, which the tag covers but the ciphertext does not carry.
std::optional<std::string> aes256gcm_seal(std::span<const std::uint8_t, 32> key,
                                          std::span<const std::uint8_t, kAesGcmNonceBytes> nonce,
                                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                                          Bytes& out);
std::optional<Bytes> aes256gcm_open(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t, kAesGcmNonceBytes> nonce,
                                    std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> ciphertext_and_tag);

// ChaCha20-Poly1305 (RFC 8439): 32-byte key, 12-byte nonce, 16-byte tag after the ciphertext.
inline constexpr std::size_t kChaChaNonceBytes = 12;
inline constexpr std::size_t kChaChaTagBytes = 16;
// Appends ciphertext and tag to `out`; the error text says why the cipher refused.
std::optional<std::string> chacha20poly1305_seal(std::span<const std::uint8_t, 32> key,
                                                 std::span<const std::uint8_t, kChaChaNonceBytes> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plaintext, Bytes& out);
// No value when the tag does not match or the input is shorter than a tag.
std::optional<Bytes> chacha20poly1305_open(std::span<const std::uint8_t, 32> key,
                                           std::span<const std::uint8_t, kChaChaNonceBytes> nonce,
                                           std::span<const std::uint8_t> aad,
                                           std::span<const std::uint8_t> ciphertext_and_tag);

// Overwrites the bytes with zeros in a way the compiler does not drop.
void secure_zero(std::span<std::uint8_t> bytes);

// 32 secret bytes that are overwritten with zeros when they go out of scope.
class Secret32 {
 public:
  Secret32() = default;
  explicit Secret32(std::span<const std::uint8_t, 32> bytes);
  ~Secret32() { secure_zero(bytes_); }
  Secret32(const Secret32& other) : bytes_(other.bytes_) {}
  Secret32& operator=(const Secret32& other) {
    bytes_ = other.bytes_;
    return *this;
  }
  std::span<const std::uint8_t, 32> bytes() const { return bytes_; }
  std::span<std::uint8_t, 32> bytes() { return bytes_; }
  bool all_zero() const;

 private:
  std::array<std::uint8_t, 32> bytes_{};
};

// ---- key agreement ---------------------------------------------------------------

// An X25519 key pair (RFC 7748): the secret scalar, clamped, and its public key.
struct X25519KeyPair {
  Secret32 secret;
  std::array<std::uint8_t, 32> public_key{};
};
// The key pair of 32 secret bytes (clamped here); with no argument, of fresh random bytes.
X25519KeyPair x25519_key_pair(std::span<const std::uint8_t, 32> secret);
X25519KeyPair x25519_key_pair();
// X25519 of the secret with the peer's public key. Nothing when the result is all zeros (the
// peer's key is of small order), which the library refuses to hand out.
std::optional<Secret32> x25519_shared_secret(const Secret32& secret, std::span<const std::uint8_t, 32> peer_public);

// A P-256 (secp256r1) private key: a scalar k with 1 <= k < n, drawn from the random source by
// rejection, and its public point k·G. The scalar is cleared when the key is destroyed.
class P256KeyPair {
 public:
  P256KeyPair();  // a fresh random key
  // The key of a given big-endian scalar; nothing unless 1 <= k < n.
  static std::optional<P256KeyPair> from_scalar(std::span<const std::uint8_t, 32> scalar);
  ~P256KeyPair();
  P256KeyPair(P256KeyPair&& other) noexcept;
  P256KeyPair& operator=(P256KeyPair&& other) noexcept;
  P256KeyPair(const P256KeyPair&) = delete;
  P256KeyPair& operator=(const P256KeyPair&) = delete;

  // The SEC1 encoding of the public point: 65 bytes (0x04, X, Y) or, compressed, 33 bytes.
  Bytes public_key(bool compressed = false) const;

  enum class AgreementError {
    InvalidPoint,  // not a SEC1 encoding of a point on the curve, or the point at infinity
    Degenerate,    // the shared X coordinate is all zeros
  };
  // ECDH: the X coordinate of k times the peer's point (SEC1, compressed or uncompressed),
  // 32 bytes big-endian.
  std::expected<Secret32, AgreementError> shared_secret(std::span<const std::uint8_t> peer_public) const;

 private:
  struct State;
  explicit P256KeyPair(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Comparison whose time does not depend on where the inputs differ (lengths may differ).
bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

// Bytes from the operating system's random source. The process cannot go on without it:
// a failure aborts with "could not retrieve random bytes for uuid: <reason>".
void fill_random(std::span<std::uint8_t> out);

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
// URL-safe alphabet without padding: a text holding "=" does not decode.
std::optional<Bytes> base64url_decode_unpadded(std::string_view text);
// A 32-byte key in the text form config.json stores and the key hand-off hands over
// (base64_encode of the key, 44 characters): anything base64_decode refuses, or that holds
// another number of bytes, is no key.
std::optional<std::array<std::uint8_t, 32>> decode_key32_b64(std::string_view text);

}  // namespace tovrel
