// Opening the relay's and the team owner's seals: what a relay or owner could send that must not
// open, beside the round trips the black-box tests make through the stand-in relay.
#include <gtest/gtest.h>

#include "setup/linking.hpp"
#include "setup/seal_labels.hpp"
#include "setup/team_handoff.hpp"

namespace tovrel {
namespace {

// Checks that seals with wrong inputs are refused, each with its exact message. The first test
// makes a real seal as the relay would and then opens it with one input changed at a time. The
// second gives malformed owner points and filler for the sealed bytes, so the expected messages
// can only come from checks made ahead of decryption.
TEST(LinkSeal, ADegenerateKeyOrAShortNonceIsRefused) {
  const X25519KeyPair machine = x25519_key_pair();
  const X25519KeyPair relay = x25519_key_pair();
  const Bytes nonce(kChaChaNonceBytes, 7);
  // X25519 gives both sides the same secret, so the relay's secret with the machine's public key
  // matches what the machine derives when opening.
  const auto shared = x25519_shared_secret(relay.secret, machine.public_key).value();
  Bytes sealed;
  // A false result means sealing succeeded. The intent is bound into the seal as labelled data,
  // and the plaintext ends in a byte that is not UTF-8.
  ASSERT_FALSE(chacha20poly1305_seal(sha256(labelled(kLinkSealLabel, shared.bytes())),
                                     std::span<const std::uint8_t, kChaChaNonceBytes>(nonce.data(), kChaChaNonceBytes),
                                     labelled(kLinkSealLabel, as_bytes("intent-1")), as_bytes("key \xff"), sealed));
  struct Case {
    std::array<std::uint8_t, 32> relay_public;
    std::string intent;
    Bytes nonce;
    std::string message;
  };
  // The intent-2 row fails authentication. In the last row all inputs fit, so decryption works and
  // only the text check refuses.
  const Case cases[] = {
      {std::array<std::uint8_t, 32>{}, "intent-1", nonce, "degenerate X25519 shared secret (all zeros)"},
      {relay.public_key, "intent-1", Bytes(11, 7), "relay nonce must be 12 bytes — run `tovrel link` again"},
      {relay.public_key, "intent-2", nonce, "could not decrypt the linked key — run `tovrel link` again"},
      {relay.public_key, "intent-1", nonce, "decrypted key is not UTF-8"},
  };
  for (const auto& c : cases) {
    auto opened = open_link_seal(machine.secret, c.relay_public, c.intent, sealed, c.nonce);
    ASSERT_FALSE(opened) << c.message;
    EXPECT_EQ(opened.error().message(), c.message);
  }
}

TEST(TeamSeal, OwnerPointsThatAreNotOnTheCurveAreRefused) {
  const P256KeyPair requester;
  const Bytes point = P256KeyPair().public_key();
  Bytes off_curve = point;
  // An uncompressed P-256 point is 65 bytes: a form byte, X and Y. Index 64 is the last byte of Y,
  // so flipping its lowest bit leaves the curve.
  off_curve[64] ^= 1;
  // A single zero byte is the standard encoding of the point at infinity.
  Bytes identity(1, 0);
  const std::string invalid =
      "the owner's public key from the relay is not a valid P-256 point — this seal cannot be opened; ask them to "
      "cancel and start again";
  for (const Bytes& owner : {Bytes{}, identity, off_curve, Bytes(point.begin() + 1, point.end())}) {
    auto opened = open_team_seal(requester, "r", owner, Bytes(12, 0), Bytes(80, 0), "v");
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().message(), invalid);
  }
  // The point is valid this time, so the nonce's length is what gets refused.
  auto short_nonce = open_team_seal(requester, "r", point, Bytes(8, 0), Bytes(80, 0), "v");
  ASSERT_FALSE(short_nonce);
  EXPECT_EQ(short_nonce.error().message(), "the handoff nonce must be 12 bytes — start again and re-seal");
}

}  // namespace
}  // namespace tovrel
