/*
 * Keeps the greatest known version of each memory and decides what an arriving blob does to what
 * the vault holds. Arrivals are weighed by is_newer against what find returns, settle then picks
 * between the arrival and the local state, and raise records a version. Device ids are stored once
 * and referred to by index, so an entry is meaningful only together with the store's device list.
 * load replaces all entries at once, and sent_deletions gives back the push times that load
 * accepts.
 */
#include "sync/versions.hpp"

#include <algorithm>

namespace tovrel::sync {

// The order is strict, so the version already known is not newer than itself. With none known the
// device plays no part, and a blob at clock 0 is turned away.
bool is_newer(const Version& version, const std::optional<Version>& known) {
  if (!known) return version.clock > 0;
  return *known < version;
}

// The returned version views the device text held in this store, so it must not outlive the store.
// Later raises and loads leave it valid, since device texts are only ever added.
std::optional<Version> KnownVersions::find(const std::string& id) const {
  auto it = versions_.find(id);
  if (it == versions_.end()) return std::nullopt;
  return version_of(it->second);
}

std::uint64_t KnownVersions::clock_of(const std::string& id) const {
  auto it = versions_.find(id);
  return it == versions_.end() ? 0 : it->second.clock;
}

// Equal ids get equal indexes, which lets load compare devices by number. An index is the position
// in devices_, so its size is read before the append: the third distinct device gets 2. Nothing is
// removed from that list, or the indexes already stored would point at the wrong device.
std::uint32_t KnownVersions::device_index(std::string_view device) {
  if (auto it = device_indexes_.find(device); it != device_indexes_.end()) return it->second;
  const auto index = static_cast<std::uint32_t>(devices_.size());
  devices_.emplace_back(device);
  device_indexes_.emplace(devices_.back(), index);
  return index;
}

namespace {

// Cuts the time to whole milliseconds and lifts anything below 1 to 1, so a time that was given is
// never read back as missing.
std::int64_t epoch_ms(UtcTime at) {
  // 0 stands for "not known"; a push at the epoch itself is not one this clock shows.
  return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count());
}

}  // namespace

bool KnownVersions::deleted(const std::string& id) const {
  auto it = versions_.find(id);
  return it != versions_.end() && it->second.deleted;
}

// An equal version returns early as well, so calling this again for the version already known, now
// with a push time, does not record that time. For a memory not known yet the version is taken
// whatever its clock, even 0; the check for that is in is_newer.
void KnownVersions::raise(const std::string& id, Version version, bool deleted, std::optional<UtcTime> sent_at) {
  auto it = versions_.find(id);
  if (it != versions_.end() && !(version_of(it->second) < version)) return;
  // Starts from an empty entry, so the push time of the version being replaced is not carried over
  // to the new one.
  Known known;
  known.clock = version.clock;
  known.device = device_index(version.device);
  known.deleted = deleted;
  if (sent_at) known.sent_ms = epoch_ms(*sent_at);
  versions_.insert_or_assign(id, known);
  largest_clock_ = std::max(largest_clock_, version.clock);
}

std::optional<UtcTime> KnownVersions::sent_at(const std::string& id) const {
  auto it = versions_.find(id);
  if (it == versions_.end() || it->second.sent_ms == 0) return std::nullopt;
  return UtcTime{std::chrono::milliseconds{it->second.sent_ms}};
}

// Entries are replaced, not merged: versions raised before the call are gone unless `held`
// contains them. The device list stays, which keeps old indexes and views valid. If an id occurs
// twice in `held`, the last entry stands without any comparison of versions.
void KnownVersions::load(std::span<const KnownVersion> held, const std::map<std::string, UtcTime>& sent_deletions,
                         std::string_view own_device) {
  versions_.clear();
  largest_clock_ = 0;
  const std::uint32_t own = device_index(own_device);
  for (const KnownVersion& version : held) {
    Known known{version.clock, device_index(version.device), 0, version.deleted};
    // A time is taken only if the held version is itself a deletion sealed by this device. If
    // another device's version has since become the known one, the time belongs to a push that no
    // longer counts.
    if (auto sent = sent_deletions.find(version.id);
        sent != sent_deletions.end() && known.device == own && known.deleted) {
      known.sent_ms = epoch_ms(sent->second);
    }
    versions_.insert_or_assign(version.id, known);
    largest_clock_ = std::max(largest_clock_, version.clock);
  }
}

std::map<std::string, UtcTime> KnownVersions::sent_deletions(std::string_view own_device) const {
  std::map<std::string, UtcTime> sent;
  for (const auto& [id, known] : versions_) {
    if (known.deleted && known.sent_ms != 0 && devices_[known.device] == own_device) {
      sent.emplace(id, UtcTime{std::chrono::milliseconds{known.sent_ms}});
    }
  }
  return sent;
}

// The visitor runs inside the loop over the map, so it must not call load, which clears the
// entries being walked.
void KnownVersions::for_each(const std::function<void(const std::string&, Version, bool)>& visit) const {
  for (const auto& [id, known] : versions_) visit(id, version_of(known), known.deleted);
}

// Expects an arrival already found newer than the known version; it does not check the order
// itself. Changes not sent yet are weighed by time, while a memory without one takes the arrival
// whatever its age, and `own` then decides only what is reported as lost.
Settlement settle(const Arrival& arrival, const HeldHere& here, const std::optional<OwnVersion>& own) {
  // A version sent from here loses to this one: told when it was made before ours arrived there
  // (by its clock, or by its time), since then it was made without ours, which is lost.
  const auto lost_if_sent = [&](UtcTime made) {
    if (!own) return Lost::None;
    // With a push at 20, a version made at 15 was made without ours and one made at 25 was not,
    // nor was one made at exactly 20. An equal clock is enough by itself, whatever the times say.
    const bool concurrent = own->same_clock || (own->sent_at && made < *own->sent_at);
    return concurrent ? Lost::SentReplaced : Lost::None;
  };

  if (arrival.deleted) {
    if (!here.stored) return {Settle::Apply, Lost::None};  // deleted here too, or never held
    if (here.changed_here) {
      // Changed here after a deletion sealed here too (a copy brought it back): the change is later.
      if (arrival.sealed_here || here.modified_at > arrival.made) return {Settle::Keep, Lost::None};
      return {Settle::Apply, Lost::ChangeDeleted};
    }
    return {Settle::Apply, lost_if_sent(arrival.made)};
  }

  // Has to come before the check of `stored`: a memory deleted here is no longer stored, so that
  // check would apply the copy and the deletion would vanish unreported. On equal times the
  // deletion stands, whereas a local change gives way to the copy.
  if (here.deleted_at) {
    if (arrival.sealed_here || *here.deleted_at >= arrival.made) return {Settle::Keep, Lost::None};
    return {Settle::Restore, Lost::DeletionUndone};
  }
  // Nothing is stored, yet `own` may be set: this device's sent deletion can be the known version,
  // and a copy made before it left is reported as replacing it.
  if (!here.stored) return {Settle::Apply, lost_if_sent(arrival.made)};
  if (here.changed_here) {
    // This device's own older copy, coming back after the change made here since.
    if (arrival.sealed_here || here.modified_at > arrival.made) return {Settle::Keep, Lost::None};
    return {Settle::Apply, Lost::ChangeReplaced};
  }
  return {Settle::Apply, lost_if_sent(arrival.made)};
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when Lost gains a value. None leaves the switch and reaches the final return.
std::string_view lost_reason(Lost lost) {
  switch (lost) {
    case Lost::None: break;
    case Lost::ChangeReplaced: return "its change here, not sent yet, was replaced by a later one made on another device";
    case Lost::ChangeDeleted: return "its change here, not sent yet, was replaced by its later deletion on another device";
    case Lost::DeletionUndone: return "its deletion here, not sent yet, was undone by a later change made on another device";
    case Lost::SentReplaced:
      return "the version sent from here was replaced by one made on another device before it arrived there";
    case Lost::UnrecordedKept:
      return "its copy here, of a version this vault had not recorded, differs from the relay's and is the later "
             "by the times the two devices stamped: it is kept and sent to every device as a change made here";
    case Lost::UnrecordedReplaced:
      return "its copy here, of a version this vault had not recorded, differs from the relay's and was replaced by "
             "it, the later by the times the two devices stamped";
  }
  return "";
}

}  // namespace tovrel::sync
