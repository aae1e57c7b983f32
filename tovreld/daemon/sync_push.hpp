#pragma once
// The push of a cycle: the unsynced memories, read in steps bounded by bytes, sealed and sent
// (sync_push_requests.hpp), each request's accepted memories stamped synced before the next goes;
// the memories whose blob failed alone, held back and given their turns after the others; and the
// local deletions.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/sync_push_requests.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel::sync {

struct SyncContext;

// The memories one push lists at most (a cycle; what is left goes with the next).
inline constexpr std::uint64_t kPushBatchLimit = 500;

// What a push reads of its memories in one step under the store lock (their stored texts and
// embeddings) before it lets the daemon's requests at the store again and seals them; a step
// holds one memory past it at most.
inline constexpr std::size_t kPushReadBytes = std::size_t{8} << 20;
// The deletions a push lists in one step (ids of at most 64 bytes each).
inline constexpr std::size_t kTombstoneStep = 4096;

// A memory that the relay refused for its size in a request of its own is not sent again for this
// long, then twice as long after each further refusal in a row, up to kSizeRefusedMaxWait: a
// relay's body limit changes rarely, and each try uploads the whole blob (up to about 16 MiB)
// for nothing. It changed here meanwhile: a new blob, tried at once. A request at least as large
// that the relay takes meanwhile ends the wait: whatever refused it (a limit since raised, a proxy
// that refused for a while) refuses that size no more.
inline constexpr std::chrono::minutes kSizeRefusedFirstWait{10};
inline constexpr std::chrono::hours kSizeRefusedMaxWait{4};

// How long a memory refused for its size `refusals` times in a row (at least once) waits.
std::chrono::seconds size_refused_wait(std::uint32_t refusals);

struct PushOutcome {
  std::map<std::string, detail::SentVersion> accepted;  // memory id -> the version of its accepted blob
  std::optional<std::string> last_push;
  // A request failed after others of the push went through: what failed (the accepted ones are
  // above, and stamped).
  std::optional<std::string> error;
};

// The unsynced memories (at most 500, oldest change first, those held back by `push` last),
// read, sealed and sent in steps bounded by bytes: kPushReadBytes read at a time under the store
// lock, sent in requests of at most `push->bound` (a fresh PushState when none is given), each
// request's accepted memories stamped synced before the next goes. What the push holds at once is
// one step and one request, however large the memories. A memory changed here goes as a new
// version; one marked because the relay lacks the version held here goes again as that version
// (its clock and sealing device; the lowest clock, 1, when the vault never recorded one, so that
// any version made elsewhere stands over it).
// A request that runs out of time, or that the relay refuses for its size, leaves its memories
// unsynced for a later cycle and the push goes on with the others in smaller requests (a request
// of one blob marks its memory held back), until kMaxFailedPushRequests such failures; any other
// failure (the relay cannot be reached, refuses with another status, or answers what cannot be
// read) ends the push, as does a device clock that cannot be written to device.json: no blob
// leaves whose clock is not on disk. The held-back memories go last, one a request, the least
// recently tried first; one refused for its size only once its wait is over, once it changed
// here, or once a request at least as large went through (in this push too: the held-back
// memories are chosen once the others have gone). Records the first failure as "last_push_error" in sync_state.json; once a request went
// through without one (or a held-back memory no longer waits), the failure of the held-back
// memory tried last, or nothing when none is held. A memory that cannot be sealed stays
// unsynced; the cycles that list it again after its change was first listed (by `last_push`)
// leave it out without a warning.
// Error: "list_unsynced failed: " + cause, or the text of the failed push, when no request went
// through; after one did, PushOutcome::error.
// `created_after`: only the memories created after it go (while a first pull is awaited).
boost::asio::awaitable<std::expected<PushOutcome, std::string>> push_local_changes(
    const SyncContext& context, std::optional<std::string> last_push, PushState* push = nullptr,
    std::optional<UtcTime> created_after = std::nullopt);

// Every local deletion, listed kTombstoneStep at a time, sealed (carrying when it was made) and sent
// in requests of at most `bound`; the accepted ones leave the tombstones table after each request.
// Then the deletions the relay lacks (list_deletions_for_relay), each sent again as the version it
// is, carrying when it was made (the earliest time when that was not recorded: a change made
// anywhere stands over it). A failed request ends the push as for memories (a request that runs
// out of time is followed by smaller ones, within kMaxFailedPushRequests). Failures are logged
// (and recorded as "last_push_error"); the result holds what was accepted before one.
boost::asio::awaitable<std::map<std::string, detail::SentVersion>> push_tombstones(const SyncContext& context,
                                                                                   PushBound* bound = nullptr);

}  // namespace tovrel::sync
