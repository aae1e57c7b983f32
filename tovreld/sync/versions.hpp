#pragma once
// Which version of a memory a device keeps.
//
// Every version that leaves a device travels as a blob stamped with the sender's clock and device
// id. Every device orders the blobs of one memory alike: the higher clock first, then, at equal
// clocks, the greater device id (compared byte by byte). A device applies a blob only when it is
// greater than the version it knows for the memory, so whatever order the blobs arrive in, every
// device ends with the greatest: two devices that seal one memory at the same clock (each had
// pulled the other's last blob) settle on the same one, and a deletion is ordered like an edit.
//
// A change made here and not sent yet has no blob. It meets a copy that arrives by when each was
// made, and the later stands: a change kept over a copy goes out next, under a clock above the
// copy's (the pull raised the device clock to it), so it is the greatest version everywhere too.
// A deletion counts from when it was made, here or on the device that made it: its blob carries
// that time (one an earlier version sealed does not, and counts from its sealing).
//
// A version sent again only because the relay lacks it (a relay that lost a push or the whole
// vault, a vault moved to another relay) is no change made here: it goes out as the version it is,
// under its own clock and sealing device, not a new tick of this device's clock, so it takes its
// own place in the order: a device that holds a later version keeps it, one that holds an older
// one or none takes it. A memory whose version the vault never recorded goes at the lowest clock.
// Where such a memory's copy meets a different copy at the relay, the order cannot tell which is
// later; the times the two devices stamped decide, the later copy stands everywhere, and a WARN
// names the memory.
//
// The comparison by when each change was made reads the time each device stamped, by its own
// clock: a device whose clock runs ahead makes its changes look later than they were, and wins
// against a change made elsewhere within that lead (one behind loses to them). The loser is told
// either way, and which change is "made here" is never decided by a time: the push mark is this
// device's own (tovrel-format/sync_store.hpp).
//
// The known version of a memory is the blob this device last applied, sent, or kept its own change
// over: its clock, its sealing device, and whether it is a deletion. The vault keeps it beside the
// memory (tovrel-format/sync_store.hpp: known versions), written in the transaction of what it
// describes, so a lost or removed sync_state.json loses no version, and a device linked again
// weighs what the relay holds against it by the order above, never by the times devices stamped:
// a memory not changed here since its version is replaced by any later one. The task keeps a copy
// in memory for the pull's checks. A version recorded from a state file of an earlier version
// without "known_devices" did not name who sealed it, and reads as sealed by a device not known
// (`kUnknownDevice`): a copy at the same clock may be the very version known, or one sealed at the
// same clock by another device, and is compared with what is held rather than counted as sent from
// here. When this device sent a deletion is kept in sync_state.json ("sent_deletions"): a memory
// held here tells when it was made, a deletion sent from here has nothing else that does.
#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tovrel-core/time.hpp"
#include "tovrel-format/sync_store.hpp"

namespace tovrel::sync {

// One blob's place in the order of its memory's versions.
struct Version {
  std::uint64_t clock = 0;
  std::string_view device;
  friend std::strong_ordering operator<=>(const Version& a, const Version& b) {
    return version_order(a.clock, a.device, b.clock, b.device);
  }
  friend bool operator==(const Version& a, const Version& b) = default;
};

// Whether a blob of `version` is newer than `known` (none known: any blob of a clock above 0).
bool is_newer(const Version& version, const std::optional<Version>& known);

// The sealing device of a version recorded by an earlier version of the program, which did not
// write it down. It sorts before every device id, so a copy at the same clock is always newer.
inline constexpr std::string_view kUnknownDevice{};

// The known version of every memory, as the vault holds them. Device ids are kept once each,
// however many memories they sealed.
class KnownVersions {
 public:
  std::optional<Version> find(const std::string& id) const;
  std::uint64_t clock_of(const std::string& id) const;  // 0 when none is known
  bool contains(const std::string& id) const { return versions_.contains(id); }
  bool deleted(const std::string& id) const;  // the known version is a deletion
  std::size_t size() const { return versions_.size(); }
  bool empty() const { return versions_.empty(); }
  std::uint64_t largest_clock() const { return largest_clock_; }  // of every known version

  // Records `version` for `id` when it is newer than the known one. `sent_at`: this device sent it,
  // its push having begun then.
  void raise(const std::string& id, Version version, bool deleted, std::optional<UtcTime> sent_at = std::nullopt);
  // When this device sent the known version of `id`: recorded by this process's pushes, and for a
  // deletion across restarts.
  std::optional<UtcTime> sent_at(const std::string& id) const;

  // The versions the vault holds, and when this device (`own_device`) sent the deletions among
  // them (sync_state.json's "sent_deletions"; an entry whose known version is not this device's
  // deletion is passed over).
  void load(std::span<const KnownVersion> held, const std::map<std::string, UtcTime>& sent_deletions,
            std::string_view own_device);
  // When this device sent the deletions that are known versions, for sync_state.json.
  std::map<std::string, UtcTime> sent_deletions(std::string_view own_device) const;
  // Calls `visit(id, version, deleted)` for every known version, in id order.
  void for_each(const std::function<void(const std::string&, Version, bool)>& visit) const;

 private:
  struct Known {
    std::uint64_t clock = 0;
    std::uint32_t device = 0;  // index into devices_
    std::int64_t sent_ms = 0;  // this device's push began then (ms since the epoch); 0: not known
    bool deleted = false;
  };
  std::uint32_t device_index(std::string_view device);
  Version version_of(const Known& known) const { return Version{known.clock, devices_[known.device]}; }

  std::map<std::string, Known> versions_;
  std::deque<std::string> devices_;  // a deque: the views handed out stay valid as it grows
  std::map<std::string, std::uint32_t, std::less<>> device_indexes_;
  std::uint64_t largest_clock_ = 0;
};

// A blob that is newer than the known version of its memory, as it meets what this vault holds.
struct Arrival {
  bool deleted = false;
  bool sealed_here = false;  // this device sealed it (its own copy, coming back)
  // When it was made: a memory's modified_at, a deletion's sealing time.
  UtcTime made{};
};

// The known version, when this device sealed it: it was sent, and may lose to a version made
// elsewhere before it arrived there.
struct OwnVersion {
  bool same_clock = false;              // the arriving blob has the same clock: sealed before either saw the other
  std::optional<UtcTime> sent_at;       // when it left (or, not known, when it was made)
};

// What to do with the arrival.
enum class Settle {
  Apply,       // write the copy (or delete the memory, for a deletion)
  Restore,     // write the copy over a deletion made here and not sent yet, which it undoes
  Keep,        // keep what is here: it is the later change (or a deletion made here stands)
  RecordOnly,  // the copy is the version held here already: nothing to write
};

// A change made on this device that lost to the arrival, which the device tells in a WARN.
enum class Lost {
  None,
  ChangeReplaced,  // changed here, not sent yet: replaced by a copy made later elsewhere
  ChangeDeleted,   // changed here, not sent yet: deleted elsewhere later
  DeletionUndone,  // deleted here, not sent yet: brought back by a copy made later elsewhere
  SentReplaced,    // sent from here, and replaced by a version made elsewhere before it arrived there
  // Held here in a version this vault never recorded, and met another copy: which is later is read
  // from the times the devices stamped (the only account left of their order).
  UnrecordedKept,      // the copy here is later: kept, and sent to every device as a change made here
  UnrecordedReplaced,  // the copy from the relay is later: written over it
};

struct Settlement {
  Settle settle = Settle::Apply;
  Lost lost = Lost::None;
  bool operator==(const Settlement&) const = default;
};

// The rule above. `own`: the known version is one this device sent (none while the first pull after
// a set-up is awaited: what this device sent before is not told as replaced then, since its push
// time is not known and the memory's own time would stand in for it).
Settlement settle(const Arrival& arrival, const HeldHere& here, const std::optional<OwnVersion>& own);

// Why a change made here lost (or which of two copies of an unrecorded version stood), for the
// warning that names its memory.
std::string_view lost_reason(Lost lost);

}  // namespace tovrel::sync
