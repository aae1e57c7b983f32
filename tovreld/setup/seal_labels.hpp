#pragma once
// The labels that bind a sealed key to what it was sealed for. Each is the prefix of the
// key-derivation input and of the associated data of its seal, so the sealing side (the relay or
// the web app) must use exactly these bytes.
#include <algorithm>
#include <cstdint>
#include <span>
#include <string_view>

#include "tovrel-core/crypto.hpp"

namespace tovrel {

// The device API key that the relay seals to this machine after a link was confirmed in the
// browser (X25519, SHA-256, ChaCha20-Poly1305): 14 ASCII bytes.
inline constexpr std::string_view kLinkSealLabel = "tovrel-link-v1";
static_assert(kLinkSealLabel.size() == 14);

// A team vault's sync keys that an owner seals to this machine (P-256, SHA-256, AES-256-GCM):
// 22 ASCII bytes.
inline constexpr std::string_view kTeamHandoffSealLabel = "walnut-fern-rippled-k7";
static_assert(kTeamHandoffSealLabel.size() == 22);

// The label followed by `tail`: the input of a seal's key derivation (with the shared secret)
// and its associated data (with the intent or request id).
inline Bytes labelled(std::string_view label, std::span<const std::uint8_t> tail) {
  Bytes out(label.size() + tail.size());
  std::copy(label.begin(), label.end(), out.begin());
  std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(label.size()));
  return out;
}

}  // namespace tovrel
