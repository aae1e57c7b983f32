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
#include "tovrel-format/memory_checks.hpp"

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
  std::size_t bytes = 0;  // not a member of the reply: the size of the body it was read from
};

// Compact JSON with the members in their fixed order.
void append_sync_blob(std::string& out, const SyncBlob& blob);
// {"blobs":[...]} in the given order.
std::string write_push_request(std::span<const SyncBlob> blobs);

// A push body, {"blobs":[...]}, written one blob at a time up to a bound of bytes: only the body
// is held, not the blobs it was written from.
class PushBody {
 public:
  explicit PushBody(std::size_t max_bytes);
  // Writes the blob in when the finished body stays within the bound with it, or when the body
  // holds no blob yet (a blob goes, whatever it weighs). False: the body is full, and unchanged.
  bool add(const SyncBlob& blob);
  bool empty() const { return blobs_ == 0; }
  std::size_t blobs() const { return blobs_; }
  std::size_t bytes() const { return text_.size() + 2; }  // as finished
  // The finished body; the builder is empty again (the bound stays).
  std::string take();
  void set_max_bytes(std::size_t max_bytes) { max_bytes_ = max_bytes; }

 private:
  std::size_t max_bytes_;
  std::size_t blobs_ = 0;
  std::string text_;
};

// Relay replies are untrusted: readers refuse anything that does not fit, a member given twice
// included, and nest no deeper than this.
inline constexpr std::size_t kMaxRelayJsonDepth = 64;

// Error texts are positioned and never quote the input.
std::expected<PushResponse, std::string> read_push_response(std::string_view body);
// A page holds at most `max_blobs` blobs, each an object with all eight members (others
// ignored); one bad blob fails the whole page. What a page may cost is settled before it is
// parsed whole: a scan that builds nothing refuses a page with more blobs, a blob that is not
// an object, nesting deeper than kMaxRelayJsonDepth, more JSON values than the document of a
// page may hold (kMaxPageValues), or a string longer than kMaxBlobMemberBytes (before any of it
// is copied), so that no page costs more than a small multiple of the largest page the client
// reads.
std::expected<PullResponse, std::string> read_pull_response(std::string_view body, std::size_t max_blobs);
// How many elements of a pull page's "blobs" array stand whole in `part`, the start of a page
// whose transfer was cut off: a rough scan of brackets and strings, which builds nothing and
// checks nothing else (the blobs are not read from it). Zero: not even the first blob arrived.
std::size_t whole_blobs_at_start(std::string_view part);
// The largest pull page the client reads, and the most JSON values its document may hold: as
// many as take the same memory as the page's bytes.
inline constexpr std::size_t kMaxPullPageBytes = std::size_t{64} << 20;
inline constexpr std::size_t kMaxPageValues = kMaxPullPageBytes / sizeof(json::Value);
// The largest push request a device sends: what another device reads of a pull page, since a
// relay that pages by count alone may hand the blobs of one push back as one page. The largest
// blob (below) is a quarter of it.
inline constexpr std::size_t kMaxPushRequestBytes = kMaxPullPageBytes;

// The largest envelope a device seals, kMaxEnvelopeBytes (12 MiB), is the store's: it refuses to
// keep a memory whose envelope could exceed it. Small enough that one blob costs a fraction of a
// page.
// The longest text a member of a pulled blob may hold: the ciphertext of the largest envelope, in
// base64 (nonce and tag included). Every other member is far shorter.
inline constexpr std::size_t kMaxBlobMemberBytes = (kMaxEnvelopeBytes + 28 + 2) / 3 * 4;

}  // namespace tovrel::sync
