#pragma once
// The sync wire format that devices and the relay exchange: the sealed blob, the push body,
// and the relay's push and pull replies. Other devices and the relay read these bytes, so
// their members, order and types are fixed.
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-core/json.hpp"

namespace tovrel::sync {

// One sealed memory or tombstone. The relay sees everything but the content.
struct SyncBlob {
  std::string vault_id;
  std::string memory_id;      // for a tombstone, the deleted memory's id
  std::string device_id;      // the sealing device
  std::uint64_t vector_clock = 0;
  std::string ciphertext;     // base64 of nonce, ciphertext and tag
  std::string hmac;           // base64 of the authenticator
  std::string created_at;     // the sealing time as received; never parsed
  bool deleted = false;
  bool operator==(const SyncBlob&) const = default;
};

struct PushResponse {
  std::uint64_t accepted = 0;                 // the relay's count (informational)
  std::vector<std::string> rejected;          // memory ids the relay refused
  std::vector<std::string> revoked_devices;   // absent in the reply: empty
};

struct PullResponse {
  std::vector<SyncBlob> blobs;
  bool has_more = false;
};

// Compact JSON with the members in their fixed order.
void append_sync_blob(std::string& out, const SyncBlob& blob);
std::string write_sync_blob(const SyncBlob& blob);
// {"blobs":[...]} in the given order.
std::string write_push_request(std::span<const SyncBlob> blobs);

// Relay replies are untrusted: readers refuse anything that does not fit, a member given twice
// included, and nest no deeper than this.
inline constexpr std::size_t kMaxRelayJsonDepth = 64;

// Error texts are positioned and never quote the input.
std::expected<PushResponse, std::string> read_push_response(std::string_view body);
std::expected<PullResponse, std::string> read_pull_response(std::string_view body);
// The "blobs" array of a pull page: each element an object with all eight members (others
// ignored) or an array of the eight values in order; one bad element fails the whole list.
std::expected<std::vector<SyncBlob>, json::ParseError> read_sync_blobs(const json::Value& array);

}  // namespace tovrel::sync
