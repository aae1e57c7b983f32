// Key agreement (X25519, P-256 ECDH) and ChaCha20-Poly1305 through OpenSSL 3. The secrets pass
// through the library only for the length of one call and are cleared on every way out.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <memory>

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>

#include "tovrel-core/crypto.hpp"
#include "openssl_errors.hpp"

namespace tovrel {

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)>;
using BnPtr = std::unique_ptr<BIGNUM, decltype(&BN_clear_free)>;
using BnCtxPtr = std::unique_ptr<BN_CTX, decltype(&BN_CTX_free)>;
using PointPtr = std::unique_ptr<EC_POINT, decltype(&EC_POINT_clear_free)>;

using detail::openssl_reason;

// For failures that lie with the library and not with the caller's input: there is nothing to
// report back, so the process stops. Bad input from a peer must go through the return value
// instead.
[[noreturn]] void unavailable(const char* what) {
  std::fprintf(stderr, "%s is not available in this OpenSSL\n", what);
  std::abort();
}

// Fetched on first use and kept for the life of the process, so that the provider lookup is not
// repeated for each message. The initialisation of a local static is thread-safe by the language.
const EVP_CIPHER* chacha20_poly1305() {
  static EVP_CIPHER* cipher = [] {
    EVP_CIPHER* c = EVP_CIPHER_fetch(nullptr, "ChaCha20-Poly1305", nullptr);
    if (c == nullptr) unavailable("ChaCha20-Poly1305");
    return c;
  }();
  return cipher;
}

// The curve's group, built once and shared read-only.
const EC_GROUP* p256_group() {
  static EC_GROUP* group = [] {
    EC_GROUP* g = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);
    if (g == nullptr) unavailable("P-256");
    return g;
  }();
  return group;
}

// The EVP update calls take their lengths as int. This check is what makes the narrowing casts in
// seal and open lossless.
bool fits_int(std::size_t n) { return n <= static_cast<std::size_t>(std::numeric_limits<int>::max()); }

}  // namespace

// ---- Secret32 ----------------------------------------------------------------------

Secret32::Secret32(std::span<const std::uint8_t, 32> bytes) { std::copy(bytes.begin(), bytes.end(), bytes_.begin()); }

// ORs every byte together and does not stop at the first nonzero one, so the running time does not
// tell where that byte is.
bool Secret32::all_zero() const {
  std::uint8_t acc = 0;
  for (std::uint8_t b : bytes_) acc |= b;
  return acc == 0;
}

// ---- ChaCha20-Poly1305 ---------------------------------------------------------------

std::optional<std::string> chacha20poly1305_seal(std::span<const std::uint8_t, 32> key,
                                                 std::span<const std::uint8_t, kChaChaNonceBytes> nonce,
                                                 std::span<const std::uint8_t> aad,
                                                 std::span<const std::uint8_t> plaintext, Bytes& out) {
  // A returned text is the error; no value means success. Nothing has been added to out at this
  // point.
  if (!fits_int(plaintext.size()) || !fits_int(aad.size())) return "input longer than the cipher accepts";
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return openssl_reason("cannot create a cipher context");
  int n = 0;
  // An update with a null output pointer feeds the additional data, which must go in before the
  // first plaintext byte. Empty data is skipped, as its span may hold a null pointer.
  if (EVP_EncryptInit_ex2(ctx.get(), chacha20_poly1305(), key.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) != 1)) {
    return openssl_reason("cipher initialisation failed");
  }
  // The result is appended, so what out already holds stays in front. The resize may move the
  // buffer, so plaintext must not point into out.
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kChaChaTagBytes);
  unsigned char* dst = out.data() + start;
  int written = 0;
  int final_len = 0;
  if ((!plaintext.empty() &&
       EVP_EncryptUpdate(ctx.get(), dst, &written, plaintext.data(), static_cast<int>(plaintext.size())) != 1) ||
      EVP_EncryptFinal_ex(ctx.get(), dst + written, &final_len) != 1 ||
      static_cast<std::size_t>(written + final_len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kChaChaTagBytes),
                          dst + plaintext.size()) != 1) {
    // Cuts out back to its earlier length, so a caller never finds half a message behind its own
    // data.
    out.resize(start);
    return openssl_reason("encryption failed");
  }
  return std::nullopt;
}

// The reverse of chacha20poly1305_seal(): the tag is expected directly after the ciphertext. Input
// that is too short or too long, a library failure and a wrong tag all give the same empty result.
std::optional<Bytes> chacha20poly1305_open(std::span<const std::uint8_t, 32> key,
                                           std::span<const std::uint8_t, kChaChaNonceBytes> nonce,
                                           std::span<const std::uint8_t> aad,
                                           std::span<const std::uint8_t> ciphertext_and_tag) {
  if (ciphertext_and_tag.size() < kChaChaTagBytes || !fits_int(ciphertext_and_tag.size()) || !fits_int(aad.size())) {
    return std::nullopt;
  }
  // Can be 0, when the input is a tag alone; the tag is still checked then, and success gives an
  // empty value that is present.
  const std::size_t n = ciphertext_and_tag.size() - kChaChaTagBytes;
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int ignored = 0;
  if (!ctx || EVP_DecryptInit_ex2(ctx.get(), chacha20_poly1305(), key.data(), nonce.data(), nullptr) != 1 ||
      (!aad.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &ignored, aad.data(), static_cast<int>(aad.size())) != 1)) {
    // OpenSSL queues errors per thread. Left there, this one could be taken for the reason of a
    // later, unrelated failure.
    ERR_clear_error();
    return std::nullopt;
  }
  // Until the final call has accepted the tag, this buffer holds unauthenticated plaintext. The
  // tag therefore has to be set before that call, and a failure wipes the buffer before it is
  // released.
  Bytes plain(n);
  int written = 0;
  int final_len = 0;
  // The tag is only read by the library; the const_cast is the API's, not a write.
  auto* tag = const_cast<std::uint8_t*>(ciphertext_and_tag.data() + n);
  if ((n > 0 &&
       EVP_DecryptUpdate(ctx.get(), plain.data(), &written, ciphertext_and_tag.data(), static_cast<int>(n)) != 1) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kChaChaTagBytes), tag) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), plain.data() + written, &final_len) != 1) {
    ERR_clear_error();
    secure_zero(plain);
    return std::nullopt;
  }
  return plain;
}

// ---- X25519 ---------------------------------------------------------------------------

X25519KeyPair x25519_key_pair(std::span<const std::uint8_t, 32> secret) {
  X25519KeyPair pair;
  auto bytes = pair.secret.bytes();
  std::copy(secret.begin(), secret.end(), bytes.begin());
  // The X25519 clamping: the low three bits are cleared, the top bit is cleared and the one below
  // it is set. A first byte 0xff becomes 0xf8, a last byte 0x00 becomes 0x40. The pair stores the
  // clamped bytes, which can differ from the secret passed in.
  bytes[0] &= 248;
  bytes[31] &= 127;
  bytes[31] |= 64;
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes.data(), bytes.size()), EVP_PKEY_free);
  std::size_t length = pair.public_key.size();
  // Any 32 bytes make a usable private key, so a failure here is the library's and ends the
  // process.
  if (!key || EVP_PKEY_get_raw_public_key(key.get(), pair.public_key.data(), &length) != 1 || length != 32) {
    unavailable("X25519");
  }
  return pair;
}

X25519KeyPair x25519_key_pair() {
  Secret32 fresh;
  fill_random(fresh.bytes());
  return x25519_key_pair(fresh.bytes());
}

// Empty when the peer's key leads to an all-zero result, as points of small order do. The caller
// must then give up the exchange, since such a value does not depend on its own secret.
std::optional<Secret32> x25519_shared_secret(const Secret32& secret, std::span<const std::uint8_t, 32> peer_public) {
  const auto own = secret.bytes();
  PkeyPtr key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, own.data(), own.size()), EVP_PKEY_free);
  PkeyPtr peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(), peer_public.size()),
               EVP_PKEY_free);
  // Both keys have a fixed length of 32 bytes by type, so a refusal to load them is no fault of
  // the peer.
  if (!key || !peer) unavailable("X25519");
  PkeyCtx ctx(EVP_PKEY_CTX_new(key.get(), nullptr), EVP_PKEY_CTX_free);
  Secret32 shared;
  std::size_t length = 32;
  // The library refuses a derivation whose result is all zeros; with keys of the right length
  // that is the only way it fails.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), shared.bytes().data(), &length) != 1 || length != 32 || shared.all_zero()) {
    ERR_clear_error();
    return std::nullopt;
  }
  return shared;
}

// ---- P-256 -----------------------------------------------------------------------------

struct P256KeyPair::State {
  // From 1 to the group order minus 1; from_scalar() lets no other value into a pair.
  BnPtr scalar{nullptr, BN_clear_free};
  // The scalar times the generator, computed once, so that public_key() only has to encode it.
  PointPtr point{nullptr, EC_POINT_clear_free};
};

P256KeyPair::P256KeyPair(std::unique_ptr<State> state) : state_(std::move(state)) {}

P256KeyPair::P256KeyPair() {
  // A draw outside the valid range is thrown away and drawn again. Reducing it modulo the order
  // would favour some scalars.
  for (;;) {
    Secret32 candidate;
    fill_random(candidate.bytes());
    if (auto pair = from_scalar(candidate.bytes())) {
      *this = std::move(*pair);
      return;
    }
  }
}

std::optional<P256KeyPair> P256KeyPair::from_scalar(std::span<const std::uint8_t, 32> scalar) {
  const EC_GROUP* group = p256_group();
  auto state = std::make_unique<State>();
  state->scalar.reset(BN_secure_new());
  if (!state->scalar || BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), state->scalar.get()) == nullptr) {
    unavailable("P-256");
  }
  // The 32 bytes are read as a big-endian number. Zero and anything from the group order upwards
  // are refused, not reduced, so each accepted scalar has a single encoding.
  if (BN_is_zero(state->scalar.get()) || BN_cmp(state->scalar.get(), EC_GROUP_get0_order(group)) >= 0) {
    return std::nullopt;
  }
  BnCtxPtr ctx(BN_CTX_secure_new(), BN_CTX_free);
  state->point.reset(EC_POINT_new(group));
  // The scalar stands in the generator's place and the point arguments are null, so this computes
  // scalar times generator. shared_secret() uses the other place, for the peer's point.
  if (!ctx || !state->point ||
      EC_POINT_mul(group, state->point.get(), state->scalar.get(), nullptr, nullptr, ctx.get()) != 1) {
    unavailable("P-256");
  }
  return P256KeyPair(std::move(state));
}

// Defaulted here, where State is complete, as unique_ptr needs that to delete it. A pair that was
// moved from has no state, and neither public_key() nor shared_secret() may be called on it.
P256KeyPair::~P256KeyPair() = default;
P256KeyPair::P256KeyPair(P256KeyPair&& other) noexcept = default;
P256KeyPair& P256KeyPair::operator=(P256KeyPair&& other) noexcept = default;

Bytes P256KeyPair::public_key(bool compressed) const {
  const auto form = compressed ? POINT_CONVERSION_COMPRESSED : POINT_CONVERSION_UNCOMPRESSED;
  // One form byte and the 32-byte x coordinate make 33; the uncompressed form adds the 32-byte y
  // coordinate and makes 65.
  Bytes out(compressed ? 33 : 65);
  const std::size_t n = EC_POINT_point2oct(p256_group(), state_->point.get(), form, out.data(), out.size(), nullptr);
  if (n != out.size()) unavailable("P-256");
  return out;
}

std::expected<Secret32, P256KeyPair::AgreementError> P256KeyPair::shared_secret(
    std::span<const std::uint8_t> peer_public) const {
  const EC_GROUP* group = p256_group();
  // The one-byte encoding of the point at infinity is a valid SEC1 text but no public key.
  if (peer_public.empty() || peer_public[0] == 0x00) return std::unexpected(AgreementError::InvalidPoint);
  // This context and the numbers for secret values come from OpenSSL's secure heap where the
  // process has set one up.
  BnCtxPtr ctx(BN_CTX_secure_new(), BN_CTX_free);
  PointPtr peer(EC_POINT_new(group), EC_POINT_clear_free);
  PointPtr product(EC_POINT_new(group), EC_POINT_clear_free);
  BnPtr x(BN_secure_new(), BN_clear_free);
  if (!ctx || !peer || !product || !x) unavailable("P-256");
  // The decoder refuses unknown forms, wrong lengths and points off the curve.
  if (EC_POINT_oct2point(group, peer.get(), peer_public.data(), peer_public.size(), ctx.get()) != 1 ||
      EC_POINT_is_at_infinity(group, peer.get()) == 1 || EC_POINT_is_on_curve(group, peer.get(), ctx.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(AgreementError::InvalidPoint);
  }
  if (EC_POINT_mul(group, product.get(), nullptr, peer.get(), state_->scalar.get(), ctx.get()) != 1) {
    ERR_clear_error();
    return std::unexpected(AgreementError::InvalidPoint);
  }
  Secret32 shared;
  // The shared secret is the x coordinate alone. It is padded on the left to 32 bytes, so an x
  // that fits in 31 bytes starts with 0x00 instead of coming out shorter.
  if (EC_POINT_is_at_infinity(group, product.get()) == 1 ||
      EC_POINT_get_affine_coordinates(group, product.get(), x.get(), nullptr, ctx.get()) != 1 ||
      BN_bn2binpad(x.get(), shared.bytes().data(), 32) != 32) {
    ERR_clear_error();
    return std::unexpected(AgreementError::Degenerate);
  }
  if (shared.all_zero()) return std::unexpected(AgreementError::Degenerate);
  return shared;
}

}  // namespace tovrel
