#include "daemon/sync_apply.hpp"

#include <malloc.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "daemon/sync_loop_state.hpp"
#include "daemon/sync_parts.hpp"
#include "sync/envelope.hpp"
#include "sync/relay_http.hpp"
#include "sync/sealing.hpp"
#include "sync/versions.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/memory_checks.hpp"
#include "tovrel-format/sync_store.hpp"
#include "tovrel-format/tombstones.hpp"

namespace tovrel::sync {

namespace asio = boost::asio;
using detail::AppliedPage;
using detail::kMaxRememberedDateBytes;
using detail::kTarget;
using detail::with_store;

namespace {

bool debugging() { return log::enabled(log::Level::Debug, kTarget); }

// What a blob of the page needs before the store is asked: nothing (already taken), only its
// authenticator checked (its clock is known here, so it changes nothing), or to be opened.
enum class BlobWork { None, Verify, Open };

// A blob of the page after the checks that need no store: whether it is authentic, and its
// opened plaintext (or why it could not be opened).
struct OpenedBlob {
  bool authentic = false;
  std::expected<std::string, std::string> plaintext = std::unexpected(std::string());
};

std::vector<OpenedBlob> open_page(const SyncClient& client, std::span<const SyncBlob> blobs,
                                  const std::vector<BlobWork>& work) {
  std::vector<OpenedBlob> opened(blobs.size());
  for (std::size_t i = 0; i < blobs.size(); ++i) {
    if (work[i] == BlobWork::None) continue;
    // The authenticator binds a blob to the vault it was sealed for; the same keys may serve
    // another vault (a passphrase's older vault id), whose blobs a relay must not slip in here.
    opened[i].authentic = blobs[i].vault_id == client.vault_id && blob_authentic(client.hmac_key, blobs[i]);
    if (opened[i].authentic && work[i] == BlobWork::Open) {
      opened[i].plaintext = open_authentic_blob(client.enc_key, blobs[i]);
    }
  }
  return opened;
}

// The warnings about the blobs of one page. A relay needs no keys to fill a page with blobs that
// cannot be used, and serves it again every cycle: one line per blob would fill the log. One
// warning reads as it always has; more make one line that counts them by why and quotes the first.
class PageWarnings {
 public:
  enum class Kind { Undecryptable, NotJson, Skipped, NotWritten, NotDeleted };

  // `line`: the warning as it reads alone, its outside texts already bounded.
  void add(Kind kind, std::string line) {
    ++counts_[static_cast<std::size_t>(kind)];
    if (total_++ == 0) first_ = std::move(line);
  }

  void log(std::string_view target) const {
    if (total_ == 0) return;
    if (total_ == 1) {
      log::warn(target, first_);
      return;
    }
    static constexpr std::string_view kWhy[] = {"failed to decrypt", "not a JSON envelope", "skipped", "not written",
                                                "not deleted"};
    std::string why;
    for (std::size_t k = 0; k < counts_.size(); ++k) {
      if (counts_[k] == 0) continue;
      if (!why.empty()) why += ", ";
      why += fmt::format("{} {}", counts_[k], kWhy[k]);
    }
    std::string_view first = first_;
    if (first.starts_with("sync: ")) first.remove_prefix(6);
    log::warn(target, fmt::format("sync: {} blobs of one pulled page not applied ({}); the first: {}", total_, why, first));
  }

 private:
  std::array<std::size_t, 5> counts_{};
  std::size_t total_ = 0;
  std::string first_;
};

// A blob whose clock lies this far beyond every clock this vault knows is refused. The pull
// raises the device clock to the clocks it takes, and once the clock stands at its largest value
// no blob can be sealed any more: one such blob would stop every later push, for good, since
// device.json keeps the value across restarts. No device counts 2^32 seals.
constexpr std::uint64_t kMaxClockLead = std::uint64_t{1} << 32;

std::uint64_t largest_known_clock(const SyncContext& context, const LoopState& state) {
  return std::max(context.client->local_clock->value(), state.known.largest_clock());
}

// Why another device's memory or deletion may not be applied here, or nothing. Its id becomes a
// key of the store, of the known versions and of sync_state.json, so a deletion's id is checked too;
// a memory also meets the bounds that every memory of the vault holds to (pulled_copy_rejection:
// blank content is a state an edit there can leave, so it is taken).
std::optional<std::string> pulled_rejection(const SyncBlob& blob, const Tovrel& memory) {
  if (blob.deleted) return memory_id_rejection(memory.id);
  return pulled_copy_rejection(memory);
}

// Why a blob is not of the memory its envelope was sealed for, or nothing. A relay can shift
// characters between a blob's memory id and its device id without breaking the authenticator: the
// copy would still write the memory its envelope names, but under another sealing device, which
// decides a tie of clocks differently on each device that pulled it so.
std::optional<std::string> sealed_for_another_id(const SyncBlob& blob, const json::Value& envelope) {
  const std::optional<std::string_view> id = envelope_id(envelope);
  if (!id) return std::string("its envelope names no memory");
  if (*id != blob.memory_id) {
    return fmt::format("its envelope is of memory {}, not of the blob's", bounded_outside_text(*id));
  }
  return std::nullopt;
}

// What the seen set keeps of a blob as its key, whatever its sender wrote: its clock, and its id,
// one longer than any the vault takes by its digest (a text no id of the vault can be).
std::pair<std::string, std::uint64_t> seen_key(const SyncBlob& blob) {
  if (blob.memory_id.size() <= kMaxMemoryIdBytes) return {blob.memory_id, blob.vector_clock};
  std::string digest = "#";
  digest += to_lower_hex(sha256(blob.memory_id));
  return {std::move(digest), blob.vector_clock};
}

// What the seen set keeps of a blob beside its key: its date, then its sealing device (two devices
// may seal one memory at the same clock; neither copy is the other). The date leads, so the set is
// trimmed by date.
std::string seen_value(const SyncBlob& blob) {
  std::string value = blob.created_at.substr(0, kMaxRememberedDateBytes);
  value += '\x1f';
  value += std::string_view(blob.device_id).substr(0, kMaxRememberedDateBytes);
  return value;
}

void remember_seen(LoopState& state, const SyncBlob& blob) { state.seen_blobs.emplace(seen_key(blob), seen_value(blob)); }

// Pulled blobs are applied in groups, each under one store lock and in one transaction (each
// blob a savepoint of it, so one that fails is undone alone). A commit per blob costs a disk
// flush per blob; a group keeps the lock short enough for requests to interleave between groups.
constexpr std::size_t kApplyGroup = 50;

// A blob that passed every check that needs no store, with the memory its envelope describes.
struct PendingBlob {
  const SyncBlob* blob = nullptr;
  PulledMemory pulled;
  UtcTime made{};  // when its version was made (sync/versions.hpp: Arrival)
};

// A change made here that lost to a blob of the page.
struct LostChange {
  std::string id;
  Lost lost = Lost::None;
};

// Tells the changes made here that lost to the blobs of one page, and the copies of unrecorded
// versions weighed by their times, naming their memories (never their content): one line, whatever
// the page held.
void tell_lost(const std::vector<LostChange>& lost) {
  if (lost.empty()) return;
  if (lost.size() == 1) {
    log::warn(kTarget, fmt::format("sync: memory {}: {}", lost.front().id, lost_reason(lost.front().lost)));
    return;
  }
  constexpr std::size_t kNamed = 20;
  std::string named;
  for (std::size_t i = 0; i < lost.size() && i < kNamed; ++i) {
    if (i > 0) named += "; ";
    named += fmt::format("memory {}: {}", lost[i].id, lost_reason(lost[i].lost));
  }
  if (lost.size() > kNamed) named += fmt::format("; and {} more", lost.size() - kNamed);
  const bool only_changes = std::none_of(lost.begin(), lost.end(), [](const LostChange& change) {
    return change.lost == Lost::UnrecordedKept || change.lost == Lost::UnrecordedReplaced;
  });
  if (only_changes) {
    log::warn(kTarget, fmt::format("sync: changes made on this device to {} memories lost to other devices' \u2014 {}",
                                   lost.size(), named));
  } else {
    log::warn(kTarget, fmt::format("sync: {} memories of this device met other devices' versions \u2014 {}", lost.size(),
                                   named));
  }
}

// What one settled blob did, for its debug line.
std::string settled_line(const PendingBlob& item, Settle settle, bool deleted_a_row) {
  const std::string& id = item.pulled.memory.id;
  const std::uint64_t clock = item.blob->vector_clock;
  switch (settle) {
    case Settle::Apply:
      if (!item.blob->deleted) return fmt::format("sync: imported memory {} from remote (clock={})", id, clock);
      if (deleted_a_row) return fmt::format("sync: deleted {} per remote tombstone (clock={})", id, clock);
      return fmt::format("sync: tombstone for absent memory {} already satisfied (clock={})", id, clock);
    case Settle::Restore:
      return fmt::format("sync: imported memory {} from remote (clock={}) over its deletion here", id, clock);
    case Settle::Keep:
      if (item.blob->deleted) {
        return fmt::format("sync: keeping the local change of {} over its earlier remote deletion (clock={})", id, clock);
      }
      return fmt::format("sync: keeping the local change or deletion of {} over an earlier copy (clock={})", id, clock);
    case Settle::RecordOnly:
      return fmt::format("sync: {} already holds the copy at the relay (clock={})", id, clock);
  }
  return {};
}

// Applies one group in one transaction (apply_group): each blob settled by the rule of
// sync/versions.hpp, and what it did kept until the transaction has committed.
class GroupApply {
 public:
  GroupApply(const SyncContext& context, LoopState& state, PageWarnings& warnings, std::vector<const SyncBlob*>& failed)
      : context_(context), state_(state), warnings_(warnings), failed_(failed), debug_(debugging()) {}

  // Applies the group in one transaction. Error: why the transaction could not begin or commit;
  // nothing of the group stayed then.
  std::optional<std::string> apply_all(sql::Connection& conn, std::span<PendingBlob> group) {
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return tx.error().to_string();
    for (PendingBlob& item : group) apply(conn, item);
    // A copy that came before the copies it links to in this group gets those links now.
    std::set<std::string_view> written_after;
    for (auto it = imported_.rbegin(); it != imported_.rend(); ++it) {
      const Tovrel* memory = *it;
      const bool links_ahead = std::any_of(memory->links.begin(), memory->links.end(), [&](const TovrelLink& link) {
        return written_after.contains(link.target_id);
      });
      written_after.insert(memory->id);
      if (!links_ahead) continue;
      if (auto linked = write_pulled_links(conn, *memory); !linked) {
        log::debug(kTarget, fmt::format("sync: the links of pulled memory {} were not all written: {}", memory->id,
                                        linked.error().to_string()));
      }
    }
    auto committed = tx->commit();
    if (!committed) {
      tx->rollback();
      // The applies brought the in-memory embedding index in step with rows that are now gone.
      embedding_index_invalidate(conn);
      return committed.error().to_string();
    }
    return std::nullopt;
  }

  // The group committed: its versions are known, its blobs no longer held as unwritten, its lost
  // changes added to `lost`, its debug lines logged and its memories told as captured. Returns how
  // many blobs it settled.
  std::size_t committed(std::vector<LostChange>& lost) {
    for (const auto& [id, blob] : raised_) {
      state_.known.raise(id, Version{blob->vector_clock, blob->device_id}, blob->deleted);
    }
    for (const PendingBlob* item : done_) {
      release_unwritten_up_to(state_.pull, seen_key(*item->blob).first, item->blob->vector_clock);
    }
    for (LostChange& change : lost_) lost.push_back(std::move(change));
    for (const std::string& line : after_commit_) log::debug(kTarget, line);
    tell_captured();
    return done_.size();
  }

  // Nothing of the group stayed: no version is recorded, so every blob is applied when pulled again.
  void undone(const std::string& why) {
    for (const PendingBlob* item : done_) {
      warnings_.add(PageWarnings::Kind::NotWritten,
                    fmt::format("sync: failed to write pulled memory {}: {}", item->pulled.memory.id, why));
      failed_.push_back(item->blob);
    }
  }

 private:
  void apply(sql::Connection& conn, PendingBlob& item) {
    const SyncBlob& blob = *item.blob;
    const std::string& id = item.pulled.memory.id;
    const Version incoming{blob.vector_clock, blob.device_id};
    const std::optional<Version> have = known(id);
    if (!is_newer(incoming, have)) {
      if (debug_ && !blob.deleted) {
        log::debug(kTarget, fmt::format("sync: skipping {} \u2014 known clock {} >= remote {} (device {})", id,
                                        have ? have->clock : 0, blob.vector_clock, blob.device_id));
      }
      return;
    }
    auto here = held_here(conn, id);
    if (!here) {
      fail(blob, blob.deleted ? fmt::format("sync: failed to delete {}: {}", id, here.error().to_string())
                              : fmt::format("sync: failed to write pulled memory {}: {}", id, here.error().to_string()));
      return;
    }
    const Arrival arrival = arrival_of(item);
    // While the first pull after a set-up is awaited, nothing sent from here is told as replaced
    // (LoopState::awaiting_first_pull).
    Settlement settled;
    if (held_already(have, blob, arrival, *here)) {
      settled = Settlement{Settle::RecordOnly, Lost::None};
    } else if (of_unrecorded_version(have, arrival, *here)) {
      settled = settle_unrecorded(arrival, *here);
    } else {
      settled = settle(arrival, *here, state_.awaiting_first_pull ? std::nullopt : own_version(id, have, blob, *here));
    }
    // What the blob does and the version it becomes stand or fall together.
    auto savepoint = sql::Transaction::begin(conn);
    if (!savepoint) {
      fail(blob, fmt::format("sync: failed to write pulled memory {}: {}", id, savepoint.error().to_string()));
      return;
    }
    bool deleted_a_row = false;
    if (!write(conn, item, settled.settle, deleted_a_row)) return;
    KnownVersion version{id, blob.vector_clock, blob.device_id, blob.deleted, std::nullopt};
    if (blob.deleted) version.deleted_at = format_store_time(item.made);
    auto recorded = record_known_versions(conn, std::span<const KnownVersion>(&version, 1));
    // A copy here kept over the relay's by its time goes to every device as a change made here.
    if (recorded && settled.lost == Lost::UnrecordedKept) recorded = mark_changed_here(conn, id);
    if (recorded) recorded = savepoint->commit();
    if (!recorded) {
      savepoint->rollback();
      if (!imported_.empty() && imported_.back() == &item.pulled.memory) imported_.pop_back();
      fail(blob, fmt::format("sync: failed to write pulled memory {}: {}", id, recorded.error().to_string()));
      return;
    }
    raised_[id] = &blob;
    done_.push_back(&item);
    if (settled.lost != Lost::None) lost_.push_back(LostChange{id, settled.lost});
    if (debug_) after_commit_.push_back(settled_line(item, settled.settle, deleted_a_row));
  }

  // A version known from a state file that did not record its sealer, met again at its clock: when
  // the memory here is as that copy made it and not changed since, it is that very version (the
  // other case, a copy sealed at the same clock elsewhere, is settled as any newer one is).
  static bool held_already(const std::optional<Version>& have, const SyncBlob& blob, const Arrival& arrival,
                           const HeldHere& here) {
    return have && have->device == kUnknownDevice && have->clock == blob.vector_clock && !arrival.deleted &&
           here.stored && !here.changed_here && here.modified_at == arrival.made;
  }

  // A copy that meets a copy held here of a version this vault never recorded (an earlier version
  // kept the versions in a state file that is gone) and not changed here since: the two differ, and
  // which is later cannot be read from the order of versions.
  static bool of_unrecorded_version(const std::optional<Version>& have, const Arrival& arrival, const HeldHere& here) {
    return !have && !arrival.deleted && here.stored && !here.changed_here && here.modified_at != arrival.made;
  }

  // Such a copy is weighed by the times the two devices stamped, the only account of their order
  // left: the later stands, and one kept here goes to every device as a change made here, so that
  // every device ends with one text. Either way the memory is named in a WARN.
  static Settlement settle_unrecorded(const Arrival& arrival, const HeldHere& here) {
    if (here.modified_at > arrival.made) return {Settle::Keep, Lost::UnrecordedKept};
    return {Settle::Apply, Lost::UnrecordedReplaced};
  }

  // The version known for `id`, those this group recorded included.
  std::optional<Version> known(const std::string& id) const {
    auto it = raised_.find(id);
    if (it != raised_.end()) return Version{it->second->vector_clock, it->second->device_id};
    return state_.known.find(id);
  }

  Arrival arrival_of(const PendingBlob& item) const {
    Arrival arrival;
    arrival.deleted = item.blob->deleted;
    arrival.sealed_here = item.blob->device_id == context_.client->device_id;
    arrival.made = item.made;
    return arrival;
  }

  // The known version `have`, when this device sealed it.
  std::optional<OwnVersion> own_version(const std::string& id, const std::optional<Version>& have, const SyncBlob& blob,
                                        const HeldHere& here) const {
    if (!have || have->device != context_.client->device_id) return std::nullopt;
    OwnVersion own;
    own.same_clock = have->clock == blob.vector_clock;
    own.sent_at = raised_.contains(id) ? std::nullopt : state_.known.sent_at(id);
    // Sent before this process began: it was made then at the latest.
    if (!own.sent_at && here.stored && !here.changed_here) own.sent_at = here.modified_at;
    return own;
  }

  // Does what `settle` says: deletes the memory or writes the copy. False when that failed (told).
  bool write(sql::Connection& conn, PendingBlob& item, Settle settle, bool& deleted_a_row) {
    const SyncBlob& blob = *item.blob;
    const std::string& id = item.pulled.memory.id;
    if ((settle == Settle::Apply || settle == Settle::Restore) && blob.deleted) {
      auto deleted = delete_tovrel(conn, id, false);
      if (!deleted && deleted.error().kind() != StoreError::Kind::NotFound) {
        fail(blob, fmt::format("sync: failed to delete {}: {}", id, deleted.error().to_string()));
        return false;
      }
      deleted_a_row = deleted.has_value();
    } else if (settle == Settle::Apply || settle == Settle::Restore) {
      auto written = write_pulled_tovrel(conn, item.pulled.memory, std::move(item.pulled.embedding),
                                         std::move(item.pulled.embedding_model));
      if (!written) {
        fail(blob, fmt::format("sync: failed to write pulled memory {}: {}", id, written.error().to_string()));
        return false;
      }
      imported_.push_back(&item.pulled.memory);
    }
    return true;
  }

  // A blob whose write or deletion failed is told, and taken again when pulled again.
  void fail(const SyncBlob& blob, std::string line) {
    warnings_.add(blob.deleted ? PageWarnings::Kind::NotDeleted : PageWarnings::Kind::NotWritten, std::move(line));
    failed_.push_back(&blob);
  }

  void tell_captured() const {
    if (!context_.events) return;
    for (const Tovrel* memory : imported_) {
      nlohmann::json json = context_.memory_json ? context_.memory_json(*memory) : nlohmann::json::object();
      if (!json.is_object()) json = nlohmann::json{{"id", memory->id}};
      context_.events->send(VaultEvent{CaptureEvent{std::move(json), format_store_time(clock_now())}});
    }
  }

  const SyncContext& context_;
  LoopState& state_;
  PageWarnings& warnings_;
  std::vector<const SyncBlob*>& failed_;
  const bool debug_;
  // Versions recorded by this group, visible to its later blobs, merged once the group commits.
  std::map<std::string, const SyncBlob*> raised_;
  std::vector<std::string> after_commit_;  // debug lines
  std::vector<const Tovrel*> imported_;
  std::vector<const PendingBlob*> done_;  // blobs whose outcome the commit keeps
  std::vector<LostChange> lost_;
};

// Applies one group; each blob whose write or deletion failed is added to `failed`, so that it is
// taken again when pulled again, and each change made here that lost to a blob to `lost`. Returns
// how many blobs the group settled (a save, a deletion, or one already settled here: an absent
// memory's deletion, a change or deletion here kept over an older copy, a copy held here already).
asio::awaitable<std::size_t> apply_group(const SyncContext& context, std::span<PendingBlob> group, LoopState& state,
                                         PageWarnings& warnings, std::vector<const SyncBlob*>& failed,
                                         std::vector<LostChange>& lost) {
  GroupApply apply(context, state, warnings, failed);
  const std::optional<std::string> group_failed =
      co_await with_store(context, [&](sql::Connection& conn) { return apply.apply_all(conn, group); });
  if (group_failed) {
    apply.undone(*group_failed);
    co_return 0;
  }
  co_return apply.committed(lost);
}

// The blobs of a page are opened and applied a part at a time, each part at most kApplyGroup
// blobs and this much ciphertext (at least one blob), and the ciphertexts of a part are let go
// once it is applied: what the daemon holds for a page is the page as read and the plaintexts of
// one part, not the plaintexts of the whole page beside it.
constexpr std::size_t kOpenPartBytes = std::size_t{8} << 20;

// The date a blob is remembered under in the seen set.
std::string_view remembered_date(const SyncBlob& blob) {
  return std::string_view(blob.created_at).substr(0, kMaxRememberedDateBytes);
}

// Whether the seen set holds this very blob: the same (memory id, clock) under the date and device
// it carried when it was authenticated. A copy under another date is not known: its date is one no
// authenticator covers, so it is checked as any blob is (and found forged).
bool seen_as_is(const LoopState& state, const SyncBlob& blob) {
  auto it = state.seen_blobs.find(seen_key(blob));
  return it != state.seen_blobs.end() && it->second == seen_value(blob);
}

// The apply of one page (apply_page), a part at a time.
class PageApply {
 public:
  PageApply(const SyncContext& context, LoopState& state, PullResponse& page, UtcTime received_at)
      : context_(context),
        state_(state),
        page_(page),
        received_at_(received_at),
        present_(format_store_time(received_at)),
        largest_clock_(largest_known_clock(context, state)) {
    dates_.has_more = page.has_more;
    dates_.received_at = received_at;
  }

  asio::awaitable<AppliedPage> run() {
    count_any_dates();
    for (std::size_t start = 0; start < page_.blobs.size();) {
      const std::size_t end = co_await apply_part(start);
      start = end;
    }
    hold_failed();
    warnings_.log(kTarget);
    tell_lost(lost_);
    if (!page_.blobs.empty()) context_.client->local_clock->raise_to(largest_clock_);
    if (applied_ > 0) log::info(kTarget, fmt::format("sync: pulled {} blobs (has_more={})", applied_, page_.has_more));
    co_return AppliedPage{dates_, taken_};
  }

 private:
  // No blob moves the cursor past the present, whatever its date says. A blob dated ahead,
  // authentic or not, would make every later pull ask only for what was sealed after that date,
  // so memories sealed meanwhile would not arrive until the next start; even a skew allowed for
  // other devices' clocks would skip what they seal within it. A blob dated ahead is still
  // applied; it only moves no cursor, and is fetched again (and passed over) until the present
  // reaches its date.
  void count_any_dates() {
    for (const SyncBlob& blob : page_.blobs) {
      if (blob.created_at <= present_ && (!dates_.any || *dates_.any < blob.created_at)) dates_.any = blob.created_at;
    }
  }

  // Only dates that read as times count as authentic ones, since where a run starts is reckoned
  // from them.
  void count_date(std::string_view created_at) {
    if (created_at <= present_ && (!dates_.authentic || *dates_.authentic < created_at) && parse_rfc3339(created_at)) {
      dates_.authentic = std::string(created_at);
    }
  }

  // The part that begins at `start`: its blobs checked, opened off the daemon's workers, applied,
  // and let go. Returns where the next part begins.
  asio::awaitable<std::size_t> apply_part(std::size_t start) {
    std::size_t part_bytes = 0;
    const std::size_t end = part_end(start, part_bytes);
    const std::span<const SyncBlob> part(page_.blobs.data() + start, end - start);
    const std::vector<BlobWork> work = work_of(part);
    const SyncClient& client = *context_.client;
    const std::vector<OpenedBlob> opened = co_await run_off_workers([&] { return open_page(client, part, work); });
    std::vector<PendingBlob> pending;
    pending.reserve(part.size());
    for (std::size_t i = 0; i < part.size(); ++i) {
      std::optional<PendingBlob> item = check(part[i], work[i], opened[i]);
      if (item) pending.push_back(std::move(*item));
    }
    const std::size_t settled = co_await apply_group(context_, pending, state_, warnings_, failed_, lost_);
    applied_ += settled;
    let_go(start, end, part_bytes);
    co_return end;
  }

  // Where the part that begins at `start` ends; `bytes`: its ciphertext.
  std::size_t part_end(std::size_t start, std::size_t& bytes) const {
    const std::vector<SyncBlob>& blobs = page_.blobs;
    std::size_t end = start;
    while (end < blobs.size() && end - start < kApplyGroup &&
           (end == start || bytes + blobs[end].ciphertext.size() <= kOpenPartBytes)) {
      bytes += blobs[end++].ciphertext.size();
    }
    return end;
  }

  // Most blobs of a look back were taken before: those are passed over unopened, and a blob
  // that is not newer than the version known for its memory would change nothing, so only its
  // authenticator is checked (its date counts for the cursor).
  std::vector<BlobWork> work_of(std::span<const SyncBlob> part) const {
    std::vector<BlobWork> work(part.size(), BlobWork::Open);
    for (std::size_t i = 0; i < part.size(); ++i) {
      if (seen_as_is(state_, part[i])) {
        work[i] = BlobWork::None;
      } else if (!is_newer(Version{part[i].vector_clock, part[i].device_id}, state_.known.find(part[i].memory_id))) {
        work[i] = BlobWork::Verify;
      }
    }
    return work;
  }

  // A blob of the part, as the checks that need no store find it: taken before, forged, known
  // here by its version, refused, or to be applied (returned).
  std::optional<PendingBlob> check(const SyncBlob& blob, BlobWork work, const OpenedBlob& open) {
    if (work == BlobWork::None) {
      count_date(remembered_date(blob));
      return std::nullopt;
    }
    if (!open.authentic) {
      ++taken_;
      warnings_.add(PageWarnings::Kind::Undecryptable, fmt::format("sync: failed to decrypt blob {}: {}",
                                                                   bounded_outside_text(blob.memory_id),
                                                                   kBlobNotAuthentic));
      return std::nullopt;
    }
    // A refused blob still counts as pulled, so the pull does not take it again, but it raises
    // no clock: neither the device clock nor the clock known for its memory.
    remember_seen(state_, blob);
    count_date(blob.created_at);
    if (work == BlobWork::Verify) {  // known here by its version: written, or outdated
      held_at_relay(blob);
      release_unwritten_up_to(state_.pull, seen_key(blob).first, blob.vector_clock);
      return std::nullopt;
    }
    ++taken_;
    std::optional<PendingBlob> item = read(blob, open);
    if (!item) return std::nullopt;
    held_at_relay(blob);
    // Newer than the version held here, and taken for the first time: its date tells how far its
    // device's clock runs ahead of this one's at least (pull_window.hpp); this device's own blobs
    // need no such bound. A blob of a version held here already may be one another device sent
    // again (its sealer's id, its sender's date): it tells nothing of its sealer's clock.
    if (blob.device_id != context_.client->device_id) count_sealed(dates_, blob.device_id, blob.created_at);
    return item;
  }

  // While the first pull after a set-up is awaited, the relay's latest version of each memory, of
  // the blobs this device takes: the end of that pull weighs what the vault holds against them. A
  // blob refused here (a clock too far ahead, an envelope of another memory, fields past the
  // bounds) or one that cannot be opened or read counts as none: the version it claims may be one
  // no device holds. Only memories the vault knows or takes are counted, whatever ids a relay sends.
  void held_at_relay(const SyncBlob& blob) {
    if (!state_.awaiting_first_pull) return;
    state_.relay_latest.raise(seen_key(blob).first, Version{blob.vector_clock, blob.device_id}, blob.deleted);
  }

  // The memory or deletion an authentic blob carries, unless it is refused (its clock too far
  // ahead, its content not what an import takes) or cannot be read; each is told. One that could
  // not be opened or read still counts its clock.
  std::optional<PendingBlob> read(const SyncBlob& blob, const OpenedBlob& open) {
    const std::string shown_id = bounded_outside_text(blob.memory_id);
    const auto refuse = [&](std::string_view reason) {
      warnings_.add(PageWarnings::Kind::Skipped,
                    fmt::format("sync: skipping pulled blob {} (clock={}): {}", shown_id, blob.vector_clock, reason));
    };
    if (blob.vector_clock > largest_clock_ && blob.vector_clock - largest_clock_ > kMaxClockLead) {
      refuse(fmt::format("its clock is more than 2^32 beyond the largest clock known here ({})", largest_clock_));
      return std::nullopt;
    }
    const auto count_clock = [&] { largest_clock_ = std::max(largest_clock_, blob.vector_clock); };
    if (!open.plaintext) {
      count_clock();
      warnings_.add(PageWarnings::Kind::Undecryptable,
                    fmt::format("sync: failed to decrypt blob {}: {}", shown_id, open.plaintext.error()));
      return std::nullopt;
    }
    json::ParseOptions options;
    options.allow_duplicate_members = true;
    auto envelope = json::parse_strict(*open.plaintext, options);
    if (!envelope) {
      count_clock();
      warnings_.add(PageWarnings::Kind::NotJson,
                    fmt::format("sync: blob {} decrypted but plaintext is not valid JSON envelope \u2014 discarding",
                                shown_id));
      return std::nullopt;
    }
    if (auto other = sealed_for_another_id(blob, *envelope)) {
      refuse(*other);
      return std::nullopt;
    }
    PulledMemory pulled = memory_from_envelope(*envelope, blob.memory_id, *open.plaintext, received_at_);
    if (auto rejected = pulled_rejection(blob, pulled.memory)) {
      refuse(*rejected);
      return std::nullopt;
    }
    count_clock();
    const UtcTime made = made_at(blob, *envelope, pulled.memory);
    return PendingBlob{&blob, std::move(pulled), made};
  }

  // When the version a blob carries was made: a memory's when it was last changed; a deletion's
  // when its device made it, as its envelope tells (an earlier version's deletion tells nothing, and
  // counts from its sealing), and never after its sealing.
  UtcTime made_at(const SyncBlob& blob, const json::Value& envelope, const Tovrel& memory) const {
    if (!blob.deleted) return memory.modified_at;
    const UtcTime sealed = parse_rfc3339(blob.created_at).value_or(received_at_);
    const std::optional<UtcTime> deleted_at = envelope_deleted_at(envelope);
    return deleted_at ? std::min(*deleted_at, sealed) : sealed;
  }

  // Applied: what is left of the part is its dates and ids.
  void let_go(std::size_t start, std::size_t end, std::size_t part_bytes) {
    for (std::size_t i = start; i < end; ++i) std::string().swap(page_.blobs[i].ciphertext);
    // The heap keeps what a part of big memories freed (its allocations grow past the size it
    // hands back to the system at once): given back, the next part does not come on top of it.
    if (part_bytes >= kOpenPartBytes / 2) ::malloc_trim(0);
  }

  // What could not be written is taken again when a later page holds it, and every look back
  // starts before it until then.
  void hold_failed() {
    for (const SyncBlob* blob : failed_) {
      state_.seen_blobs.erase(seen_key(*blob));
      hold_unwritten(state_.pull, seen_key(*blob), blob->created_at);
    }
  }

  const SyncContext& context_;
  LoopState& state_;
  PullResponse& page_;
  const UtcTime received_at_;
  const std::string present_;  // received_at_ as a date
  PageDates dates_;
  // The largest clock known here, raised by every clock the page counts: later blobs of the
  // page are measured from it, and the device clock is raised to it after the page.
  std::uint64_t largest_clock_;
  std::size_t taken_ = 0;  // blobs of the page that were not taken before (forged copies included)
  std::size_t applied_ = 0;
  PageWarnings warnings_;
  std::vector<const SyncBlob*> failed_;
  std::vector<LostChange> lost_;
};

}  // namespace

namespace detail {

asio::awaitable<AppliedPage> apply_page(const SyncContext& context, LoopState& state, PullResponse& page,
                                        UtcTime received_at) {
  PageApply apply(context, state, page, received_at);
  co_return co_await apply.run();
}

}  // namespace detail

}  // namespace tovrel::sync
