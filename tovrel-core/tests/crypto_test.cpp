// The legacy RAND_METHOD interface lets a death test make the random source fail.
#define OPENSSL_API_COMPAT 0x10100000L

#include "tovrel-core/crypto.hpp"

#include <set>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/rand.h>

namespace {

using tovrel::Bytes;

std::string hex(std::span<const std::uint8_t> b) { return tovrel::to_lower_hex(b); }
// A literal arrives as a view without its terminating NUL, so the NUL is not copied.
Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The published test vectors are written in hexadecimal (well-formed: pairs of digits).
Bytes unhex(std::string_view text) {
  Bytes out;
  // Testing i + 1 keeps both digits inside the text and avoids size() - 1, which would wrap around
  // for empty text. Empty text gives empty bytes; an odd last digit would be ignored.
  for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoul(std::string(text.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// 0x0f has to keep its leading zero, or byte boundaries would be lost in the text. 0xa5 pins the
// digit order, since swapped nibbles would read "5a".
TEST(Hex, LowercaseDigitsHighNibbleFirst) {
  const Bytes data{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(hex(data), "000fa5ff");
}

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hex(tovrel::sha256("abc")), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(tovrel::sha256("")), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // This message is 56 bytes long. With the 0x80 marker and the 8-byte length it needs 65 bytes,
  // one more than a SHA-256 block, so the padding spills into a second block.
  EXPECT_EQ(hex(tovrel::sha256(tovrel::as_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"))),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

TEST(HmacSha256, Rfc4231Vectors) {
  struct Case {
    Bytes key;
    std::string data;
    const char* mac;
  };
  // Parentheses in Bytes(20, 0x0b) mean twenty copies of 0x0b; braces would make a two-byte key.
  // The SHA-256 block is 64 bytes, so only the 131-byte key takes the path that hashes the key
  // first.
  const Case cases[] = {
      {Bytes(20, 0x0b), "Hi There", "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {bytes_of("Jefe"), "what do ya want for nothing?",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      // A key longer than the block is hashed first.
      {Bytes(131, 0xaa), "Test Using Larger Than Block-Size Key - Hash Key First",
       "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(hex(tovrel::hmac_sha256(c.key, tovrel::as_bytes(c.data))), c.mac) << c.data;
  }
  // An empty key is a valid key.
  EXPECT_EQ(hex(tovrel::hmac_sha256({}, {})), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(ConstantTimeEqual, ComparesContentAndLength) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // The unequal rows differ in the last character, by a missing last character, by emptiness on
  // one side, and by an extra first character. A comparison that stopped at the shorter length
  // would wrongly accept "secre" and the empty text.
  const Case cases[] = {
      {"", "", true},        {"secret", "secret", true}, {"secret", "secreT", false},
      {"secret", "secre", false}, {"", "x", false},   {"xsecret", "secret", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tovrel::constant_time_equal(tovrel::as_bytes(c.a), tovrel::as_bytes(c.b)), c.equal)
        << c.a << " / " << c.b;
  }
}

// Only six bits are forced: the high nibble of byte 6 becomes 4 and the top two bits of byte 8
// become 10. With all ones, byte 6 goes from ff to 4f and byte 8 from ff to bf.
TEST(Uuid, VersionAndVariantBitsOverGivenBytes) {
  std::array<std::uint8_t, 16> zeros{};
  std::array<std::uint8_t, 16> ones{};
  ones.fill(0xff);
  EXPECT_EQ(tovrel::uuid_v4_from_bytes(zeros), "00000000-0000-4000-8000-000000000000");
  EXPECT_EQ(tovrel::uuid_v4_from_bytes(ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  std::array<std::uint8_t, 16> counting{};
  // Multiplying by 17 repeats the index as both hex digits, up to 15 * 17 = 255. Byte 6 changes
  // from 66 to 46, while byte 8 stays 88 because its top bits are already 10.
  for (std::size_t i = 0; i < 16; ++i) counting[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(tovrel::uuid_v4_from_bytes(counting), "00112233-4455-4677-8899-aabbccddeeff");
}

TEST(Uuid, RandomUuidsHaveTheLayoutAndDiffer) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string u = tovrel::new_uuid_v4();
    // This must be an ASSERT: the fixed indexes below rely on the length.
    ASSERT_EQ(u.size(), 36u);
    for (std::size_t k = 0; k < u.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        EXPECT_EQ(u[k], '-') << u;
      } else {
        EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(u[k])) && !std::isupper(static_cast<unsigned char>(u[k])))
            << u;
      }
    }
    EXPECT_EQ(u[14], '4') << u;
    // The variant fixes the top two bits of this digit to 10 and leaves two free, so it can be 8,
    // 9, a or b.
    EXPECT_THAT(std::string("89ab"), testing::HasSubstr(std::string(1, u[19]))) << u;
    seen.insert(u);

    // The simple form has the same digits without dashes, so the version digit moves from 14 to 12
    // (two dashes earlier) and the variant digit from 19 to 16 (three dashes earlier).
    const std::string s = tovrel::new_uuid_v4_simple();
    ASSERT_EQ(s.size(), 32u);
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef"), std::string::npos) << s;
    EXPECT_EQ(s[12], '4') << s;
    EXPECT_THAT(std::string("89ab"), testing::HasSubstr(std::string(1, s[16]))) << s;
  }
  // A version 4 UUID has 122 random bits, so a repeat among 200 points to a broken source, not to
  // chance.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Random, FillsTheWholeSpan) {
  // An empty span is a valid request and must return normally.
  tovrel::fill_random({});
  Bytes a(32), b(32);
  tovrel::fill_random(a);
  tovrel::fill_random(b);
  // With 256 random bits, an all-zero buffer or two equal buffers will not occur by chance in
  // practice.
  EXPECT_NE(a, Bytes(32, 0));
  EXPECT_NE(a, b);
}

// OpenSSL's byte callbacks report success with 1, so 0 signals failure and the buffer is left
// untouched.
int failing_bytes(unsigned char*, int) { return 0; }
int failing_status() { return 0; }

void uuid_with_failing_random_source() {
  // The table is static because OpenSSL keeps the pointer after this function returns. The same
  // failing callback fills both the bytes and the pseudorand slot, so neither route yields data.
  static RAND_METHOD failing{nullptr, failing_bytes, nullptr, nullptr, failing_bytes, failing_status};
  // This replaces the random source for the whole process, so the function may run only in the
  // child process of a death test; elsewhere it would break every later test that needs random
  // bytes.
  RAND_set_rand_method(&failing);
  (void)tovrel::new_uuid_v4();
}

TEST(RandomDeathTest, FailingSourceAbortsWithTheFatalMessage) {
  // The threadsafe style starts the test binary afresh for the child instead of continuing from a
  // bare fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The process must die and its stderr must match this text; a death with another message fails
  // the test.
  EXPECT_DEATH(uuid_with_failing_random_source(), "could not retrieve random bytes for uuid: ");
}

TEST(Base64, Rfc4648VectorsBothWays) {
  // Lengths 0 to 6 reach each remainder modulo 3, and so each amount of padding: none, two signs
  // and one sign.
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [plain, encoded] : cases) {
    EXPECT_EQ(tovrel::base64_encode(tovrel::as_bytes(plain)), encoded);
    // Comparing the result with plain bytes also checks that decoding succeeded. For "" it must be
    // a success holding no bytes, not a failure.
    EXPECT_EQ(tovrel::base64_decode(encoded), bytes_of(plain)) << encoded;
  }
}

// Each byte string has exactly one accepted text. "f" is 01100110, split into 011001 (Z) and 10
// plus four zero bits (g, 32). "Zh==" ends in h, 33, which sets one of those spare bits, so a
// lenient decoder would read it as "f" too.
TEST(Base64, StrictDecodingRefusesEverythingButTheCanonicalText) {
  const char* refused[] = {
      "Zg",        // padding missing
      "Zg=",       // padding short
      "Zg===",     // padding long
      "Zm9v=",     // padding after a full group
      "====",      // padding only
      "Z===",      // one symbol cannot hold a byte
      "Zh==",      // non-zero bits after the last byte
      "Zm9=",      // non-zero bits after the last byte
      "Zg==Zg==",  // padding inside
      "Zm9v\n",    // line end
      " Zm9v",     // blank
      "Zm 9v",     // blank inside
      "Zm9v\r\n",  // CRLF
      "-_8=",      // URL-safe alphabet
      "Zm9*",      // not in the alphabet
  };
  for (const char* text : refused) {
    EXPECT_FALSE(tovrel::base64_decode(text).has_value()) << text;
  }
  // The explicit length 8 keeps the NULs in the view. Without it the view would end at the first
  // NUL and hold "Zm9v", which is valid.
  EXPECT_FALSE(tovrel::base64_decode(std::string_view("Zm9v\0\0\0\0", 8)).has_value());
}

TEST(Base64, AKeyIsExactlyThirtyTwoBytesInTheStandardForm) {
  std::array<std::uint8_t, 32> key{};
  // The cast wraps modulo 256, so the key starts fa, 01, 08. Its first six bits are 62, which
  // gives "+", a character on which the standard and URL-safe alphabets differ.
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i * 7 + 250);
  const std::string text = tovrel::base64_encode(key);
  ASSERT_EQ(text, "+gEIDxYdJCsyOUBHTlVcY2pxeH+GjZSboqmwt77FzNM=");
  EXPECT_EQ(tovrel::decode_key32_b64(text), key);
  struct Case {
    std::string text;
    const char* why;
  };
  // Keys of 31, 32 and 33 bytes all encode to 44 characters, so the text length cannot tell them
  // apart; the decoded length has to be checked. Cutting to 43 characters removes just the single
  // padding sign.
  const Case refused[] = {
      {tovrel::base64_encode(Bytes(31, 1)), "31 bytes"},
      {tovrel::base64_encode(Bytes(33, 1)), "33 bytes"},
      {text.substr(0, 43), "padding missing"},
      {tovrel::base64url_encode(key, true), "URL-safe alphabet"},
      {" " + text, "leading blank"},
      {"", "empty"},
  };
  for (const auto& c : refused) EXPECT_FALSE(tovrel::decode_key32_b64(c.text).has_value()) << c.why;
}

TEST(Base64Url, EncodesWithUrlAlphabetPaddedOrNot) {
  // The bits fb ff split into 62, 63 and 60. The first two are the symbols that differ between the
  // alphabets, and the two-byte length calls for one padding sign.
  const Bytes data{0xfb, 0xff};
  EXPECT_EQ(tovrel::base64_encode(data), "+/8=");
  EXPECT_EQ(tovrel::base64url_encode(data, true), "-_8=");
  EXPECT_EQ(tovrel::base64url_encode(data, false), "-_8");
}

TEST(Base64, RoundTripOfEveryRemainderLength) {
  // Lengths 0 to 39 cover each remainder modulo 3 many times, including the empty input.
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes data(n);
    tovrel::fill_random(data);
    EXPECT_EQ(tovrel::base64_decode(tovrel::base64_encode(data)), data);
    EXPECT_EQ(tovrel::base64url_decode_unpadded(tovrel::base64url_encode(data, false)), data);
  }
}

}  // namespace

namespace {

// The AES-256 cases (96-bit nonce, no associated data) of NIST's published GCM test vectors.
TEST(Aes256Gcm, NistVectorsSealOpenAndRefuseChanges) {
  // Every field is hexadecimal text. The empty plaintext seals to the 16-byte tag alone.
  struct Case {
    const char* key;
    const char* nonce;
    const char* plain;
    const char* sealed;  // ciphertext then tag
  };
  const Case cases[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
       "aa0de657ba637b391aafd255",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
       "93ba7a0abcc9f662898015adb094dac5d93471bdec1a502270e3cc6c"},
  };
  for (const auto& c : cases) {
    const Bytes key = unhex(c.key);
    const Bytes nonce = unhex(c.nonce);
    const Bytes plain = unhex(c.plain);
    // A span of fixed extent requires the count to match it and does not check the vector's
    // length, so each key must have 64 digits and each nonce 24. The spans only view the vectors,
    // which live until the end of the loop body.
    const std::span<const std::uint8_t, 32> k(key.data(), 32);
    const std::span<const std::uint8_t, 12> n(nonce.data(), 12);
    Bytes sealed{0xaa};  // sealing appends
    // Sealing returns a value only on failure, the reverse of opening, where a value is the
    // plaintext.
    ASSERT_FALSE(tovrel::aes256gcm_seal(k, n, plain, sealed).has_value());
    EXPECT_EQ(hex(std::span(sealed).subspan(1)), c.sealed);
    const Bytes expected = unhex(c.sealed);
    EXPECT_EQ(tovrel::aes256gcm_open(k, n, expected), plain);
    // One bit is flipped in each byte in turn, so both the ciphertext and the tag are covered. For
    // the empty plaintext the 16 rounds touch only the tag.
    for (std::size_t i = 0; i < expected.size(); ++i) {
      Bytes changed = expected;
      changed[i] ^= 0x80;
      EXPECT_FALSE(tovrel::aes256gcm_open(k, n, changed).has_value()) << i;
    }
    // With the last byte gone, the first vector is 15 bytes long, too short to hold a tag at all.
    EXPECT_FALSE(tovrel::aes256gcm_open(k, n, std::span(expected).first(expected.size() - 1)).has_value());
  }
}

}  // namespace

namespace {

// Views the first N bytes of a vector as a span whose length is part of its type. The vector must
// hold at least N bytes and outlive the span, since nothing is copied or checked.
template <std::size_t N>
std::span<const std::uint8_t, N> fixed(const Bytes& b) {
  return std::span<const std::uint8_t, N>(b.data(), N);
}

// The AES-256 case of NIST's published GCM vectors that carries associated data; the tag
// covers the associated data, which the sealed text does not carry.
TEST(Aes256Gcm, AssociatedDataIsAuthenticated) {
  const Bytes key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const Bytes nonce = unhex("cafebabefacedbaddecaf888");
  const Bytes aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  // The plaintext is 60 bytes, not a multiple of the 16-byte block, so the last block is partial.
  // The sealed text is 60 + 16 = 76 bytes.
  const Bytes plain = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
      "aa0de657ba637b39");
  const std::string expected =
      "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
      "93ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b";
  Bytes sealed;
  ASSERT_FALSE(tovrel::aes256gcm_seal(fixed<32>(key), fixed<12>(nonce), aad, plain, sealed).has_value());
  EXPECT_EQ(hex(sealed), expected);
  EXPECT_EQ(tovrel::aes256gcm_open(fixed<32>(key), fixed<12>(nonce), aad, sealed), plain);
  Bytes other_aad = aad;
  // A single changed bit in the associated data must fail, although key, nonce and sealed text are
  // all correct.
  other_aad.back() ^= 1;
  EXPECT_FALSE(tovrel::aes256gcm_open(fixed<32>(key), fixed<12>(nonce), other_aad, sealed).has_value());
  // Leaving the associated data out must fail as well, so a caller cannot forget it unnoticed.
  EXPECT_FALSE(tovrel::aes256gcm_open(fixed<32>(key), fixed<12>(nonce), sealed).has_value());
}

// The AEAD example of RFC 8439 (section 2.8.2).
TEST(ChaCha20Poly1305, RfcVectorSealsOpensAndRefusesChanges) {
  Bytes key(32);
  // The key runs from 0x80 to 0x9f.
  for (std::size_t i = 0; i < 32; ++i) key[i] = static_cast<std::uint8_t>(0x80 + i);
  const Bytes nonce = unhex("070000004041424344454647");
  const Bytes aad = unhex("50515253c0c1c2c3c4c5c6c7");
  const Bytes plain = bytes_of(
      "Ladies and Gentlemen of the class of '99: If I could offer you only one tip for the future, sunscreen would "
      "be it.");
  const std::string expected =
      "d31a8d34648e60db7b86afbc53ef7ec2a4aded51296e08fea9e2b5a736ee62d63dbea45e8ca9671282fafb69da92728b1a71de0a9e0"
      "60b2905d6a5b67ecd3b3692ddbd7f2d778b8c9803aee328091b58fab324e4fad675945585808b4831d7bc3ff4def08e4b7a9de576d2"
      "6586cec64b6116"
      "1ae10b594f09e26a7e902ecbd0600691";
  Bytes sealed{0x55};  // sealing appends
  ASSERT_FALSE(tovrel::chacha20poly1305_seal(fixed<32>(key), fixed<12>(nonce), aad, plain, sealed).has_value());
  EXPECT_EQ(hex(std::span(sealed).subspan(1)), expected);
  const Bytes good = unhex(expected);
  EXPECT_EQ(tovrel::chacha20poly1305_open(fixed<32>(key), fixed<12>(nonce), aad, good), plain);
  // The sealed text is 114 + 16 = 130 bytes, so the changes hit byte 0 and byte 65 of the
  // ciphertext and byte 129, the end of the tag.
  for (std::size_t i : {std::size_t{0}, good.size() / 2, good.size() - 1}) {
    Bytes changed = good;
    changed[i] ^= 0x01;
    EXPECT_FALSE(tovrel::chacha20poly1305_open(fixed<32>(key), fixed<12>(nonce), aad, changed).has_value()) << i;
  }
  EXPECT_FALSE(tovrel::chacha20poly1305_open(fixed<32>(key), fixed<12>(nonce), bytes_of("other"), good).has_value());
  // Fifteen bytes cannot contain the 16-byte tag, so the length alone must lead to a refusal.
  EXPECT_FALSE(tovrel::chacha20poly1305_open(fixed<32>(key), fixed<12>(nonce), aad, std::span(good).first(15)));
}

// RFC 7748 section 6.1.
TEST(X25519, RfcKeyPairsAgreeOnTheSharedSecret) {
  const Bytes alice_secret = unhex("7707424a079a42c75475c4f8a03391df5bd0a774af47a81c34a6d18b90bf13eb");
  const Bytes bob_secret = unhex("5dafade0eaed6963904de9d7bc9a6208e7f665b912b9747ce6c2049c571ebee6");
  const tovrel::X25519KeyPair alice = tovrel::x25519_key_pair(fixed<32>(alice_secret));
  const tovrel::X25519KeyPair bob = tovrel::x25519_key_pair(fixed<32>(bob_secret));
  EXPECT_EQ(hex(alice.public_key), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob.public_key), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  const auto shared = tovrel::x25519_shared_secret(alice.secret, bob.public_key);
  ASSERT_TRUE(shared.has_value());
  EXPECT_EQ(hex(shared->bytes()), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  // Each side combines its own secret with the other's public key, and both must reach the same
  // value.
  EXPECT_EQ(hex(tovrel::x25519_shared_secret(bob.secret, alice.public_key)->bytes()), hex(shared->bytes()));
  // The stored secret is clamped.
  EXPECT_EQ(alice.secret.bytes()[0] & 7, 0);
  // Clamping clears the low three bits of byte 0 and sets the top two bits of byte 31 to 01. Here
  // 0x77 becomes 0x70 and 0x2a becomes 0x6a.
  EXPECT_EQ(alice.secret.bytes()[31] & 0xc0, 0x40);
}

TEST(X25519, SmallOrderPeerKeysGiveNoSecret) {
  const tovrel::X25519KeyPair own = tovrel::x25519_key_pair();
  const std::array<std::uint8_t, 32> zero{};
  std::array<std::uint8_t, 32> one{};
  // Coordinates are little-endian, so this is u = 1. Both 0 and 1 are points of small order; a
  // clamped scalar is a multiple of 8 and sends them to an all-zero result whatever the secret, so
  // no secret may be returned.
  one[0] = 1;
  EXPECT_FALSE(tovrel::x25519_shared_secret(own.secret, zero).has_value());
  EXPECT_FALSE(tovrel::x25519_shared_secret(own.secret, one).has_value());
  const tovrel::X25519KeyPair other = tovrel::x25519_key_pair();
  EXPECT_NE(hex(own.public_key), hex(other.public_key));
  // An ordinary peer key works with the same secret, so the refusals above come from the peer
  // points.
  EXPECT_TRUE(tovrel::x25519_shared_secret(own.secret, other.public_key).has_value());
}

// RFC 5903 section 8.1.
TEST(P256, RfcKeyPairsAgreeInBothPointForms) {
  const Bytes i_scalar = unhex("c88f01f510d9ac3f70a292daa2316de544e9aab8afe84049c62a9c57862d1433");
  const Bytes r_scalar = unhex("c6ef9c5d78ae012a011164acb397ce2088685d8f06bf9be0b283ab46476bee53");
  auto initiator = tovrel::P256KeyPair::from_scalar(fixed<32>(i_scalar));
  auto responder = tovrel::P256KeyPair::from_scalar(fixed<32>(r_scalar));
  ASSERT_TRUE(initiator && responder);
  EXPECT_EQ(hex(initiator->public_key()),
            "04dad0b65394221cf9b051e1feca5787d098dfe637fc90b9ef945d0c37725811805271a0461cdb8252d61f1c456fa3e59ab1f45b3"
            "3accf5f58389e0577b8990bb3");
  // The compressed form is 33 bytes: a prefix of 02 for even y or 03 for odd y, then x.
  EXPECT_EQ(hex(responder->public_key(true)), "03d12dfb5289c8d4f81208b70270398c342296970a0bccb74c736fc7554494bf63");
  const std::string shared = "d6840f6b42f6edafd13116e0e12565202fef8e9ece7dce03812464d04b9442de";
  EXPECT_EQ(hex(initiator->shared_secret(responder->public_key())->bytes()), shared);
  // From the compressed form y has to be recovered from x and the prefix; the shared secret must
  // not depend on which form the peer sent.
  EXPECT_EQ(hex(initiator->shared_secret(responder->public_key(true))->bytes()), shared);
  EXPECT_EQ(hex(responder->shared_secret(initiator->public_key())->bytes()), shared);
}

TEST(P256, ScalarsOutsideTheGroupOrderAreRefused) {
  const Bytes zero(32, 0);
  const Bytes order = unhex("ffffffff00000000ffffffffffffffffbce6faada7179e84f3b9cac2fc632551");
  Bytes below = order;
  // Valid scalars run from 1 to the order minus 1. The scalar is big-endian and its last byte is
  // 0x51, so subtracting 1 needs no borrow and gives the largest valid value.
  below.back() -= 1;
  EXPECT_FALSE(tovrel::P256KeyPair::from_scalar(fixed<32>(zero)).has_value());
  EXPECT_FALSE(tovrel::P256KeyPair::from_scalar(fixed<32>(order)).has_value());
  EXPECT_TRUE(tovrel::P256KeyPair::from_scalar(fixed<32>(below)).has_value());
  // A default-constructed pair is ready for use; the uncompressed key is one form byte plus two
  // 32-byte coordinates.
  EXPECT_EQ(tovrel::P256KeyPair().public_key().size(), 65u);
}

TEST(P256, InvalidPeerPointsAreRefused) {
  const tovrel::P256KeyPair own;
  const tovrel::P256KeyPair peer;
  const Bytes good = peer.public_key();
  ASSERT_EQ(good.size(), 65u);
  Bytes off_curve = good;
  // Byte 64 is the last byte of y. A given x has only y and p - y on the curve, so moving y by one
  // leaves the curve for practically any random key.
  off_curve[64] ^= 1;
  Bytes bad_form = good;
  bad_form[0] = 0x05;
  struct Case {
    const char* name;
    Bytes point;
  };
  const Case cases[] = {
      {"empty", {}},
      {"point at infinity", {0x00}},
      {"without its form byte", Bytes(good.begin() + 1, good.end())},
      {"one byte short", Bytes(good.begin(), good.end() - 1)},
      {"off the curve", off_curve},
      {"unknown form", bad_form},
      {"compressed form with the length of the uncompressed", [&] {
         // Prefix 0x02 announces 33 bytes, but the copy keeps all 65, so prefix and length
         // contradict each other.
         Bytes b = good;
         b[0] = 0x02;
         return b;
       }()},
  };
  for (const auto& c : cases) {
    auto shared = own.shared_secret(c.point);
    // Reading the error is valid only when there is no value, so the test must stop here
    // otherwise.
    ASSERT_FALSE(shared.has_value()) << c.name;
    EXPECT_EQ(shared.error(), tovrel::P256KeyPair::AgreementError::InvalidPoint) << c.name;
  }
  // The unaltered point is accepted, which ties each refusal above to its alteration.
  EXPECT_TRUE(own.shared_secret(good).has_value());
}

TEST(Base64Url, UnpaddedDecodingRefusesPadding) {
  const Bytes data{0xfb, 0xff};
  EXPECT_EQ(tovrel::base64url_decode_unpadded("-_8"), data);
  EXPECT_EQ(tovrel::base64url_decode_unpadded(""), Bytes{});
  // Besides padding, the list holds the standard alphabet, a lone symbol with only 6 bits,
  // non-zero spare bits and a trailing blank.
  for (const char* bad : {"-_8=", "-_8==", "+/8", "Z", "Zh", "-_8 "}) {
    EXPECT_FALSE(tovrel::base64url_decode_unpadded(bad).has_value()) << bad;
  }
}

TEST(SecureZero, ClearsTheBytes) {
  // The buffer starts with non-zero bytes, so the comparison can pass only if all 32 were
  // overwritten.
  Bytes secret(32, 7);
  tovrel::secure_zero(secret);
  EXPECT_EQ(secret, Bytes(32, 0));
}

}  // namespace
