/*
 * Turns envelope text into an authenticated blob, and a received blob back into text. Both ways of
 * sealing encrypt first and then share one stamping step, which computes the authenticator last;
 * they differ in where the clock and the sealing device come from. On receipt the authenticator is
 * recomputed from the blob's members with the same function, and opening, which leaves that check
 * to its caller, comes after it.
 */
#include "sync/sealing.hpp"

#include <array>

#include "tovrel-core/crypto.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel::sync {

std::string blob_hmac(const SyncKey& hmac_key, std::string_view vault_id, std::string_view memory_id,
                      std::string_view device_id, std::uint64_t vector_clock, std::string_view ciphertext,
                      bool deleted, std::string_view created_at) {
  // Sender and receiver must build the same bytes here, so the order of the parts is fixed: a
  // change to it makes blobs sealed before the change fail blob_authentic.
  std::string message;
  message.reserve(vault_id.size() + memory_id.size() + device_id.size() + 8 + ciphertext.size() + 1 +
                  created_at.size());
  message += vault_id;
  message += memory_id;
  message += device_id;
  // Shifting takes the lowest byte first whatever the host's byte order: a clock of 258 (0x0102)
  // adds the bytes 02 01 and then six zero bytes.
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>((vector_clock >> (8 * i)) & 0xff));
  message += ciphertext;
  // Added as a single character, so that the zero byte really goes in; appending it as a C string
  // would add nothing.
  message.push_back(deleted ? '\x01' : '\x00');
  message += created_at;
  return base64_encode(hmac_sha256(hmac_key, as_bytes(message)));
}

namespace {

// The ciphertext text of `plaintext` under the client's key and a fresh nonce.
std::expected<std::string, std::string> encrypt_envelope(const SyncClient& client, std::string_view plaintext) {
  // Other devices refuse a page holding a longer ciphertext; sealing one would stall their pulls.
  if (plaintext.size() > kMaxEnvelopeBytes) {
    return std::unexpected("encryption failed: the envelope holds " + std::to_string(plaintext.size()) +
                           " bytes, more than the " + std::to_string(kMaxEnvelopeBytes >> 20) + " MiB a blob carries");
  }
  std::array<std::uint8_t, kAesGcmNonceBytes> nonce{};
  // GCM needs a nonce that is not used twice under one key: a repeat would expose how two
  // plaintexts relate and weaken the tag.
  fill_random(nonce);
  Bytes sealed(nonce.begin(), nonce.end());
  sealed.reserve(nonce.size() + plaintext.size() + kAesGcmTagBytes);
  if (auto refused = aes256gcm_seal(client.enc_key, nonce, as_bytes(plaintext), sealed)) {
    return std::unexpected("encryption failed: " + *refused);
  }
  return base64_encode(sealed);
}

// The blob of an encrypted envelope at `clock` as sealed by `device`, stamped now.
SyncBlob stamped_blob(const SyncClient& client, std::string_view memory_id, std::string ciphertext, bool deleted,
                      std::uint64_t clock, std::string_view device) {
  SyncBlob blob;
  blob.ciphertext = std::move(ciphertext);
  blob.vector_clock = clock;
  blob.created_at = format_store_time(clock_now());
  blob.vault_id = client.vault_id;
  blob.memory_id = std::string(memory_id);
  blob.device_id = std::string(device);
  blob.deleted = deleted;
  // Computed last and from the blob's own members: `ciphertext` has been moved from by now, and
  // the time must be the one the receiver will read.
  blob.hmac = blob_hmac(client.hmac_key, blob.vault_id, blob.memory_id, blob.device_id, blob.vector_clock,
                        blob.ciphertext, blob.deleted, blob.created_at);
  return blob;
}

}  // namespace

std::expected<SyncBlob, std::string> seal_blob(const SyncClient& client, std::string_view memory_id,
                                               std::string_view plaintext, bool deleted) {
  auto ciphertext = encrypt_envelope(client, plaintext);
  if (!ciphertext) return std::unexpected(std::move(ciphertext).error());
  const auto tick = client.local_clock->tick();
  if (!tick) return std::unexpected(std::string("encryption failed: the device clock has reached its largest value"));
  return stamped_blob(client, memory_id, std::move(*ciphertext), deleted, *tick, client.device_id);
}

std::expected<SyncBlob, std::string> seal_blob_as(const SyncClient& client, std::string_view memory_id,
                                                  std::string_view plaintext, bool deleted, std::uint64_t clock,
                                                  std::string_view device) {
  auto ciphertext = encrypt_envelope(client, plaintext);
  if (!ciphertext) return std::unexpected(std::move(ciphertext).error());
  // The time and the nonce are new even here, so a version sealed again differs in its texts from
  // the first sealing while its clock and device stay the same.
  return stamped_blob(client, memory_id, std::move(*ciphertext), deleted, clock, device);
}

bool blob_authentic(const SyncKey& hmac_key, const SyncBlob& blob) {
  const std::string expected = blob_hmac(hmac_key, blob.vault_id, blob.memory_id, blob.device_id, blob.vector_clock,
                                         blob.ciphertext, blob.deleted, blob.created_at);
  return constant_time_equal(as_bytes(expected), as_bytes(blob.hmac));
}

std::expected<std::string, std::string> open_authentic_blob(const SyncKey& enc_key, const SyncBlob& blob) {
  auto sealed = base64_decode(blob.ciphertext);
  if (!sealed) return std::unexpected(std::string("base64 decode failed: not canonical padded standard base64"));
  // Also the precondition of the split below: `first` on a span shorter than the nonce would be
  // undefined behaviour.
  if (sealed->size() < kAesGcmNonceBytes) return std::unexpected(std::string("ciphertext too short"));
  const std::span<const std::uint8_t> all(*sealed);
  auto plain = aes256gcm_open(enc_key, all.first<kAesGcmNonceBytes>(), all.subspan(kAesGcmNonceBytes));
  if (!plain) return std::unexpected(std::string("decryption failed: the authentication tag does not match"));
  std::string text(plain->begin(), plain->end());
  if (!json::is_valid_utf8(text)) return std::unexpected(std::string("invalid UTF-8: the opened bytes are not UTF-8 text"));
  return text;
}

}  // namespace tovrel::sync
