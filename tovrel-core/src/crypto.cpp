/*
 * Wraps OpenSSL and argon2 for AES-256-GCM, hashing, key derivation and random bytes, and adds its
 * own hex, UUID and base64 text forms. Sealing appends ciphertext and then the tag to the caller's
 * buffer; opening expects the same layout and returns plaintext only once the tag has verified.
 * Sealing, opening and decoding report refused input through an error text or an empty optional,
 * while a failing hash, derivation or random source aborts the process, so those callers have no
 * error to handle. Nonces come from the caller, who must not use one twice with the same key.
 */
#include "tovrel-core/crypto.hpp"

#include "openssl_errors.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include <argon2.h>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace tovrel {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";


// Ends the process, because a caller that went on without random bytes would use a predictable
// buffer, such as the zeroed one in new_uuid_v4().
[[noreturn]] void random_source_failed() {
  char reason[256] = "unknown error";
  const unsigned long code = ERR_get_error();
  if (code != 0) ERR_error_string_n(code, reason, sizeof reason);
  std::fprintf(stderr, "could not retrieve random bytes for uuid: %s\n", reason);
  std::fflush(stderr);
  std::abort();
}

// An empty span may carry a null pointer; OpenSSL wants a valid one.
const unsigned char* ptr_or_empty(std::span<const std::uint8_t> s) {
  static const unsigned char empty = 0;
  return s.empty() ? &empty : s.data();
}

constexpr char kStdAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::span<const std::uint8_t> data, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four symbols: 4 bytes reserve (4 + 2) / 3 * 4 = 8, which is exact
  // with padding and slightly more than needed without.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form one 24-bit number that is read off as four 6-bit indexes: "Man" is
    // 0x4D616E, which gives 19, 22, 5 and 46, so "TWFu".
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8) | data[i + 2];
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    out.push_back(alphabet[v & 63]);
  }
  const std::size_t rest = data.size() - i;
  if (rest == 1) {
    // A single leftover byte needs two symbols, the second filled up with four zero bits: 0x4D
    // gives 19 and 16, so "TQ", or "TQ==" with padding.
    const std::uint32_t v = std::uint32_t{data[i]} << 16;
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    if (pad) out.append("==");
  } else if (rest == 2) {
    // Two leftover bytes need three symbols, the last with two zero bits at its end: "Ma" becomes
    // "TWE", or "TWE=" with padding.
    const std::uint32_t v = (std::uint32_t{data[i]} << 16) | (std::uint32_t{data[i + 1]} << 8);
    out.push_back(alphabet[(v >> 18) & 63]);
    out.push_back(alphabet[(v >> 12) & 63]);
    out.push_back(alphabet[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

// The two alphabets differ only in the symbols for 62 and 63. Everything else outside them, '='
// and whitespace included, gives -1.
int sextet(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

// Decodes unpadded symbols: every character from the alphabet, a final group of 2 or 3
// symbols whose unused low bits are zero (so each byte string has exactly one text).
std::optional<Bytes> decode_symbols(std::string_view text, bool url) {
  // A lone last symbol would carry 6 bits, too few for a byte, so no input encodes to a length
  // such as 5.
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = sextet(c, url);
    if (v < 0) return std::nullopt;
    // The accumulator is not cleared between symbols: bits already written out move up and fall
    // off the top, and only the low `bits` bits, at most 6 after a round, still count.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xff));
    }
  }
  // "TQ" leaves four zero bits and is accepted, while "TR" leaves 0001 and is refused, although
  // both would give the byte 0x4D.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Number of '=' at the end, and whether it is a possible padding for the text's length.
bool split_padding(std::string_view text, std::string_view& symbols) {
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  if (pad > 2) return false;
  symbols = text.substr(0, text.size() - pad);
  if (pad == 0) return true;
  // Padding completes the last group to four characters: 2 symbols + "==" or 3 + "=".
  return text.size() % 4 == 0 && symbols.size() % 4 == 4 - pad;
}

// The cipher is looked up once: an implicit fetch on every call costs more than sealing a
// small memory.
const EVP_CIPHER* aes_256_gcm() {
  // The static is initialised once even if several threads arrive together, and the cipher is kept
  // for the life of the process, so callers must not free it.
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
    if (c == nullptr) {
      std::fprintf(stderr, "AES-256-GCM is not available in this OpenSSL\n");
      std::abort();
    }
    return c;
  }();
  return cipher;
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Associated data goes in before any plaintext, as an update without an output buffer.
bool feed_aad(EVP_CIPHER_CTX* ctx, std::span<const std::uint8_t> aad, bool encrypt) {
  // With nothing fed in, an empty span gives the same tag as the overloads that take no associated
  // data.
  if (aad.empty()) return true;
  // The data goes in with a single call whose length is an int, so a longer span is refused
  // instead of being split as the plaintext is.
  if (aad.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return false;
  int ignored = 0;
  const int n = static_cast<int>(aad.size());
  return (encrypt ? EVP_EncryptUpdate(ctx, nullptr, &ignored, aad.data(), n)
                  : EVP_DecryptUpdate(ctx, nullptr, &ignored, aad.data(), n)) == 1;
}

using detail::openssl_reason;

}  // namespace

// The cost is fixed at 3 passes and 4 lanes, while the memory comes from the caller. All three
// enter the result, so a key can be derived again only with the same memory_kib.
std::array<std::uint8_t, 32> argon2id_32(std::span<const std::uint8_t> passphrase, std::span<const std::uint8_t> salt,
                                         std::uint32_t memory_kib) {
  std::array<std::uint8_t, 32> out{};
  const int rc = argon2id_hash_raw(3, memory_kib, 4, ptr_or_empty(passphrase), passphrase.size(), ptr_or_empty(salt),
                                   salt.size(), out.data(), out.size());
  if (rc != ARGON2_OK) {
    // With fixed, valid parameters only an allocation failure of the working area gets here.
    std::fprintf(stderr, "Argon2id failed: %s\n", argon2_error_message(rc));
    std::abort();
  }
  return out;
}

std::optional<std::string> aes256gcm_seal(std::span<const std::uint8_t, 32> key,
                                          std::span<const std::uint8_t, kAesGcmNonceBytes> nonce,
                                          std::span<const std::uint8_t> plaintext, Bytes& out) {
  return aes256gcm_seal(key, nonce, {}, plaintext, out);
}

std::optional<std::string> aes256gcm_seal(std::span<const std::uint8_t, 32> key,
                                          std::span<const std::uint8_t, kAesGcmNonceBytes> nonce,
                                          std::span<const std::uint8_t> aad, std::span<const std::uint8_t> plaintext,
                                          Bytes& out) {
  if (plaintext.size() > kAesGcmMaxPlaintext) return "plaintext longer than AES-256-GCM accepts";
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return openssl_reason("cannot create a cipher context");
  if (EVP_EncryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1) {
    return openssl_reason("cipher initialisation failed");
  }
  if (!feed_aad(ctx.get(), aad, true)) return openssl_reason("associated data refused");
  // Bytes already in `out` are kept and the sealed data goes behind them; each failure from here
  // on cuts the buffer back to this size. The plaintext must not point into `out`, because the
  // resize may move its storage.
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kAesGcmTagBytes);
  unsigned char* dst = out.data() + start;
  // EVP lengths are int: feed large plaintexts in pieces.
  std::size_t done = 0;
  while (done < plaintext.size()) {
    // A plaintext of 2.5 GiB goes in as pieces of 1, 1 and 0.5 GiB, each of which fits an int.
    const std::size_t piece = std::min<std::size_t>(plaintext.size() - done, std::size_t{1} << 30);
    int written = 0;
    if (EVP_EncryptUpdate(ctx.get(), dst + done, &written, plaintext.data() + done, static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      out.resize(start);
      return openssl_reason("encryption failed");
    }
    done += piece;
  }
  int final_len = 0;
  // GCM holds no bytes back, so the final call must write nothing. It completes the tag, which can
  // be read only afterwards and lands right behind the ciphertext, as `done` now equals the
  // plaintext size.
  if (EVP_EncryptFinal_ex(ctx.get(), dst + done, &final_len) != 1 || final_len != 0 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagBytes), dst + done) != 1) {
    out.resize(start);
    return openssl_reason("encryption failed");
  }
  return std::nullopt;
}

std::optional<Bytes> aes256gcm_open(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t, kAesGcmNonceBytes> nonce,
                                    std::span<const std::uint8_t> ciphertext_and_tag) {
  return aes256gcm_open(key, nonce, {}, ciphertext_and_tag);
}

std::optional<Bytes> aes256gcm_open(std::span<const std::uint8_t, 32> key,
                                    std::span<const std::uint8_t, kAesGcmNonceBytes> nonce,
                                    std::span<const std::uint8_t> aad,
                                    std::span<const std::uint8_t> ciphertext_and_tag) {
  // Input of exactly the tag's length is valid and opens to an empty plaintext; anything shorter
  // cannot hold a tag.
  if (ciphertext_and_tag.size() < kAesGcmTagBytes) return std::nullopt;
  const std::size_t n = ciphertext_and_tag.size() - kAesGcmTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), aes_256_gcm(), key.data(), nonce.data(), nullptr) != 1 ||
      !feed_aad(ctx.get(), aad, false)) {
    // The caller learns only that opening failed, so the thread's OpenSSL error queue is emptied;
    // otherwise random_source_failed() could later print this old entry as its reason.
    ERR_clear_error();
    return std::nullopt;
  }
  Bytes plain(n);
  std::size_t done = 0;
  while (done < n) {
    const std::size_t piece = std::min<std::size_t>(n - done, std::size_t{1} << 30);
    int written = 0;
    if (EVP_DecryptUpdate(ctx.get(), plain.data() + done, &written, ciphertext_and_tag.data() + done,
                          static_cast<int>(piece)) != 1 ||
        static_cast<std::size_t>(written) != piece) {
      ERR_clear_error();
      return std::nullopt;
    }
    done += piece;
  }
  // The tag is only read by the library; the const_cast is the API's, not a write.
  auto* tag = const_cast<std::uint8_t*>(ciphertext_and_tag.data() + n);
  int final_len = 0;
  // The tag has to be set before the final call, which does the comparison. A wrong key, nonce or
  // associated data and an altered ciphertext all end here alike.
  if (EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagBytes), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + done, &final_len) != 1) {
    ERR_clear_error();
    // These bytes were decrypted but failed verification, so they are wiped before the buffer is
    // released.
    OPENSSL_cleanse(plain.data(), plain.size());
    return std::nullopt;
  }
  return plain;
}

// The result is a view without a copy, so the text must outlive it.
std::span<const std::uint8_t> as_bytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string to_lower_hex(std::span<const std::uint8_t> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // The high half comes first: 0xAF becomes "af".
    out.push_back(kHexDigits[b >> 4]);
    out.push_back(kHexDigits[b & 15]);
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (EVP_Digest(ptr_or_empty(data), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != 32) {
    // Hashing fixed-size input with a built-in algorithm only fails when the library is broken.
    std::fprintf(stderr, "SHA-256 failed\n");
    std::abort();
  }
  return out;
}

std::array<std::uint8_t, 32> sha256(std::string_view data) { return sha256(as_bytes(data)); }

std::array<std::uint8_t, 32> hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  std::array<std::uint8_t, 32> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), ptr_or_empty(key), static_cast<int>(key.size()), ptr_or_empty(data), data.size(),
           out.data(), &len) == nullptr ||
      len != 32) {
    std::fprintf(stderr, "HMAC-SHA256 failed\n");
    std::abort();
  }
  return out;
}

bool constant_time_equal(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
  // Only the lengths may leak through timing; the content comparison never stops early.
  if (a.size() != b.size()) return false;
  // Two empty spans are equal, and their pointers, possibly null, stay out of the library call.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void fill_random(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) random_source_failed();
}

std::string uuid_v4_from_bytes(std::array<std::uint8_t, 16> bytes) {
  // The high half of byte 6 becomes the version, 4, and the top two bits of byte 8 the variant,
  // binary 10: 0xFF turns into 0x4F and 0xBF. The other 122 bits stay as given.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  const std::string hex = to_lower_hex(bytes);
  std::string out;
  out.reserve(36);
  // Groups of 8, 4, 4, 4 and 12 digits with four hyphens make up the 36 characters reserved.
  out.append(hex, 0, 8).push_back('-');
  out.append(hex, 8, 4).push_back('-');
  out.append(hex, 12, 4).push_back('-');
  out.append(hex, 16, 4).push_back('-');
  out.append(hex, 20, 12);
  return out;
}

std::string new_uuid_v4() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  return uuid_v4_from_bytes(bytes);
}

std::string new_uuid_v4_simple() {
  std::array<std::uint8_t, 16> bytes{};
  fill_random(bytes);
  // Sets the same version and variant bits as uuid_v4_from_bytes(), but the text stays at 32
  // digits without hyphens.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);
  return to_lower_hex(bytes);
}

std::string base64_encode(std::span<const std::uint8_t> data) { return encode(data, kStdAlphabet, true); }

std::string base64url_encode(std::span<const std::uint8_t> data, bool pad) { return encode(data, kUrlAlphabet, pad); }

std::optional<Bytes> base64_decode(std::string_view text) {
  // Padding is required here: "TQ==" decodes, while "TQ" is refused for its length.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string_view symbols;
  if (!split_padding(text, symbols)) return std::nullopt;
  return decode_symbols(symbols, false);
}

std::optional<Bytes> base64url_decode_unpadded(std::string_view text) {
  if (text.find('=') != std::string_view::npos) return std::nullopt;
  return decode_symbols(text, true);
}

std::optional<std::array<std::uint8_t, 32>> decode_key32_b64(std::string_view text) {
  auto bytes = base64_decode(text);
  // Exactly 32 bytes are wanted, which is 44 characters of text ending in one '='.
  if (!bytes || bytes->size() != 32) return std::nullopt;
  std::array<std::uint8_t, 32> key{};
  std::copy(bytes->begin(), bytes->end(), key.begin());
  // The decoded buffer holds a second copy of the key, which would otherwise stay behind in freed
  // memory.
  secure_zero(*bytes);
  return key;
}

void secure_zero(std::span<std::uint8_t> bytes) {
  // OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
  // again.
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
}

}  // namespace tovrel
