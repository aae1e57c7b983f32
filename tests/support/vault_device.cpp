/*
 * Seals plaintext into the JSON blobs a relay holds. The constructor decodes both keys, so a bad
 * one throws there and not at the first blob. memory() builds an envelope and passes its text to
 * blob(), which encrypts, encodes and then authenticates. No method changes the object, so clocks
 * and dates are entirely the caller's to choose.
 */
#include "support/vault_device.hpp"

#include <array>
#include <span>
#include <stdexcept>

#include "tovrel-core/crypto.hpp"

namespace tovrel::test {

namespace {

std::string key_bytes(const std::string& b64) {
  auto key = decode_key32_b64(b64);
  if (!key) throw std::invalid_argument("not the base64 of a 32-byte key");
  return std::string(key->begin(), key->end());
}

// The fixed extent is a promise, not a check: it holds because key_bytes made the string. The span
// only views that string and must not outlive it.
std::span<const std::uint8_t, 32> key_span(const std::string& key) {
  return std::span<const std::uint8_t, 32>(reinterpret_cast<const std::uint8_t*>(key.data()), 32);
}

}  // namespace

VaultDevice::VaultDevice(std::string vault_id, const std::string& enc_key_b64, const std::string& hmac_key_b64,
                         std::string device_id)
    : vault_id_(std::move(vault_id)),
      device_id_(std::move(device_id)),
      enc_key_(key_bytes(enc_key_b64)),
      hmac_key_(key_bytes(hmac_key_b64)) {}

nlohmann::json VaultDevice::memory(const std::string& memory_id, const std::string& content, std::uint64_t clock,
                                   const std::string& created_at) const {
  const nlohmann::json envelope = {
      {"content", content}, {"created_at", created_at}, {"id", memory_id}, {"modified_at", created_at}};
  return blob(memory_id, envelope.dump(), clock, created_at);
}

nlohmann::json VaultDevice::blob(const std::string& memory_id, const std::string& plaintext, std::uint64_t clock,
                                 const std::string& created_at, bool deleted) const {
  std::array<std::uint8_t, kAesGcmNonceBytes> nonce{};
  fill_random(nonce);
  // The buffer starts with the nonce, which a reader needs to open the blob.
  Bytes sealed(nonce.begin(), nonce.end());
  if (auto refused = aes256gcm_seal(key_span(enc_key_), nonce, as_bytes(plaintext), sealed)) {
    throw std::runtime_error("sealing failed: " + *refused);
  }
  const std::string ciphertext = base64_encode(sealed);
  // The authenticator: the members' bytes one after another, the clock as 8 bytes little-endian
  // and the deleted flag as one byte.
  std::string message = vault_id_ + memory_id + device_id_;
  // Shifting gives the same order on every host: clock 258 becomes 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>((clock >> (8 * i)) & 0xff));
  // The base64 text is authenticated, not the raw bytes, so encoding has to come first.
  message += ciphertext;
  message.push_back(deleted ? '\x01' : '\x00');
  message += created_at;
  const auto mac = hmac_sha256(std::span<const std::uint8_t>(key_span(hmac_key_)), as_bytes(message));
  return {{"vault_id", vault_id_}, {"memory_id", memory_id},   {"device_id", device_id_},
          {"vector_clock", clock}, {"ciphertext", ciphertext}, {"hmac", base64_encode(mac)},
          {"created_at", created_at}, {"deleted", deleted}};
}

}  // namespace tovrel::test
