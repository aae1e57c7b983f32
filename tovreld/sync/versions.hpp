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
// A deletion counts from when it was made here, and from when it was sealed when it arrives (a
// deletion blob carries no other time).
//
// The comparison by when each change was made reads the time each device stamped, by its own
// clock: a device whose clock runs ahead makes its changes look later than they were, and wins
// against a change made elsewhere within that lead (one behind loses to them). The loser is told
// either way, and which change is "made here" is never decided by a time: the push mark is this
// device's own (tovrel-format/sync_store.hpp).
//
// The known version of a memory is the blob this device last applied, sent, or kept its own change
// over. sync_state.json keeps its clock ("known_clocks") and, for a version another device sealed,
// that device's id ("known_devices"); a file of an earlier version without "known_devices" did not
// record who sealed its versions, which then read as sealed by a device not known (`kUnknownDevice`):
// a copy at the same clock may be the very version known, or one sealed at the same clock by
// another device, and is compared with what is held rather than counted as sent from here. When
// this device sent a deletion is kept too ("sent_deletions"): a memory held here tells when it was
// made, a deletion sent from here has nothing else that does.
#include <chrono>
#include <compare>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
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
    if (auto by_clock = a.clock <=> b.clock; by_clock != 0) return by_clock;
    return a.device.compare(b.device) <=> 0;
  }
  friend bool operator==(const Version& a, const Version& b) = default;
};

// Whether a blob of `version` is newer than `known` (none known: any blob of a clock above 0).
bool is_newer(const Version& version, const std::optional<Version>& known);

// The sealing device of a version recorded by an earlier version of the program, which did not
// write it down. It sorts before every device id, so a copy at the same clock is always newer.
inline constexpr std::string_view kUnknownDevice{};

// The known version of every memory. Device ids are kept once each, however many memories they
// sealed.
class KnownVersions {
 public:
  std::optional<Version> find(const std::string& id) const;
  std::uint64_t clock_of(const std::string& id) const;  // 0 when none is known
  bool contains(const std::string& id) const { return versions_.contains(id); }
  std::size_t size() const { return versions_.size(); }
  bool empty() const { return versions_.empty(); }
  std::uint64_t largest_clock() const { return largest_clock_; }  // of every known version

  // What this device sent of a memory: when its push began, and whether it was a deletion.
  struct Sent {
    UtcTime at;
    bool deletion = false;
  };
  // Records `version` for `id` when it is newer than the known one. `sent`: a version this device
  // sent.
  void raise(const std::string& id, Version version, std::optional<Sent> sent = std::nullopt);
  // When this device sent the known version of `id`: recorded by this process's pushes, and for a
  // deletion across restarts.
  std::optional<UtcTime> sent_at(const std::string& id) const;

  // sync_state.json's members: every memory's clock; the sealing device of those that
  // `own_device` did not seal (absent there: its own), or none recorded (`sealers_recorded` false:
  // every version's sealer is kUnknownDevice); and when the deletions this device sealed were sent.
  struct Saved {
    std::map<std::string, std::uint64_t> clocks;
    std::map<std::string, std::string> devices;
    bool sealers_recorded = true;
    std::map<std::string, UtcTime> sent_deletions;
  };
  void load(const Saved& saved, const std::string& own_device);
  Saved store(const std::string& own_device) const;

 private:
  struct Known {
    std::uint64_t clock = 0;
    std::uint32_t device = 0;  // index into devices_
    std::int64_t sent_ms = 0;  // this device's push began then (ms since the epoch); 0: not known
    bool sent_deletion = false;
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
};

struct Settlement {
  Settle settle = Settle::Apply;
  Lost lost = Lost::None;
  bool operator==(const Settlement&) const = default;
};

// The rule above. `own`: the known version is one this device sent. `relinking`: sync was set up
// anew for this vault and its first pull has not reached the relay's present: what is held here
// and not changed here may or may not be at the relay, and this device knows nothing of what it
// sent, so a memory held here meets the copy by when each was made: a newer copy is written, one
// made when the memory here was made is that memory (nothing to write), and an older one leaves the
// memory as it is (Keep), for the end of that pull to judge by the relay's latest version. Nothing
// changed here is lost then, so nothing is told. A change made here meets it as always.
Settlement settle(const Arrival& arrival, const HeldHere& here, const std::optional<OwnVersion>& own, bool relinking);

// Why a change made here lost, for the warning that names its memory.
std::string_view lost_reason(Lost lost);

}  // namespace tovrel::sync
