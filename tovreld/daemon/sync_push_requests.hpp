#pragma once
// The requests of a push: sealed blobs written into bodies of at most a bound of bytes, each body
// sent and its answer handed back before the next is written, and the bound itself (PushBound),
// learned from what the relay and the link let through. The push of memories and the push of
// deletions (sync_push.hpp) both send through it.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "daemon/sync_loop_state.hpp"
#include "sync/relay_client.hpp"
#include "sync/wire.hpp"

namespace tovrel::sync {

struct SyncContext;

// The requests of one push that may run out of time (a stalled link or relay) or be refused for
// the size of a single blob before the push ends: what a cycle spends on requests that fail, since
// each such failure can come back every cycle. A refusal for the size of several blobs is not
// counted: it lowers the bound for good, which can happen only a few times in the task's life.
inline constexpr std::size_t kMaxFailedPushRequests = 2;

namespace detail {

// A version that left in a push: its clock and sealing device (this device's for a new version,
// the version's own for one sent again because the relay lacks it).
struct SentVersion {
  std::uint64_t clock = 0;
  std::string device;
  bool operator==(const SentVersion&) const = default;
};

// An envelope to seal: a new version under the next tick of the device clock, or, with `as`, a
// version held here sent again as the version it is.
struct ToSeal {
  std::string id;
  std::string plaintext;
  std::optional<SentVersion> as;
};

struct Sealed {
  std::vector<SyncBlob> blobs;
  std::vector<std::pair<std::string, std::string>> failures;  // memory id, error
};

Sealed seal_all(const SyncClient& client, const std::vector<ToSeal>& envelopes, bool deleted);

// The blobs of one answered request that the relay did not reject: memory id -> its version.
using AcceptedVersions = std::map<std::string, SentVersion>;

// The requests of one push. Sealed blobs are written into a body until the next would take it
// past the bound; the body then goes out, and its answer comes back to the caller, which stamps
// what the relay accepted before anything more is sent. The body is all that is held of the
// blobs it carries, so a push holds one request's bytes at most, whatever it sends in all.
//
// A request that runs out of time or is refused for its size may be the fault of what it carries:
// the bound shrinks (PushBound) and the push goes on with the rest, the failed request's memories
// staying for a later cycle, until kMaxFailedPushRequests such failures. Any other failure says
// that the relay cannot take a push now (it cannot be reached, refuses, or answers nonsense) and
// ends the push: the next cycle tries again, without having sent every memory to a dead relay.
// So does a device clock that cannot be written: nothing goes out under a clock that is not on
// disk. The first failure is kept as the push's error.
class PushRequests {
 public:
  PushRequests(const SyncContext& context, PushBound& bound, std::string_view what)
      : context_(context), bound_(bound), what_(what), body_(bound.bytes()) {}

  bool stopped() const { return stopped_; }
  bool answered() const { return answered_; }  // a request of this push went through
  const std::optional<std::string>& error() const { return error_; }
  const std::vector<std::string>& revoked() const { return revoked_; }

  // What a blob that failed in a request of its own makes of the failure: given its memory id,
  // the request's size, whether the relay refused it for its size, and the failure's text, the
  // text the push records. None: the failure's text, the memory named.
  using LoneFailure = std::function<std::string(const std::string& id, std::size_t bytes, bool too_large,
                                                const std::string& text)>;
  void on_lone_failure(LoneFailure told) { lone_failure_ = std::move(told); }
  // Told the size of each request that the relay took.
  void on_taken(std::function<void(std::size_t bytes)> told) { taken_ = std::move(told); }

  // Writes the blobs into the body, off the daemon's workers, each body that fills going out
  // before the next blob is written; hands back the blobs those requests carried that the relay
  // accepted. A blob written is emptied (the body holds it).
  boost::asio::awaitable<AcceptedVersions> add(std::vector<SyncBlob>& blobs);

  // Sends the blob in a request of its own; the body must be empty (flushed).
  boost::asio::awaitable<AcceptedVersions> send_alone(SyncBlob& blob);

  // Sends what the body holds.
  boost::asio::awaitable<AcceptedVersions> flush();

 private:
  void fail(std::string text) {
    if (!error_) error_ = std::move(text);
  }

  // `full`: the body went because the next blob would have taken it past the bound.
  boost::asio::awaitable<AcceptedVersions> send(bool full);

  // A request of `count` blobs (`sent`) and `bytes` bytes failed: after one that ran out of time or
  // was refused for its size the push goes on (PushBound and kMaxFailedPushRequests say how far);
  // any other failure ends it.
  void on_failure(std::string text, const PushFailure& failure, std::size_t count, std::size_t bytes,
                  const std::vector<std::pair<std::string, SentVersion>>& sent);

  const SyncContext& context_;
  PushBound& bound_;
  std::string_view what_;
  PushBody body_;
  std::vector<std::pair<std::string, SentVersion>> sent_;  // the body's blobs: memory id, version
  bool stopped_ = false;
  bool answered_ = false;
  std::size_t failed_ = 0;  // the failures counted against kMaxFailedPushRequests
  std::optional<std::string> error_;
  std::vector<std::string> revoked_;
  LoneFailure lone_failure_;
  std::function<void(std::size_t)> taken_;
};

}  // namespace detail

}  // namespace tovrel::sync
