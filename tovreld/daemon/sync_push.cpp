#include "daemon/sync_push.hpp"

#include <algorithm>
#include <chrono>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon/sync_loop_state.hpp"
#include "daemon/sync_parts.hpp"
#include "sync/envelope.hpp"
#include "sync/relay_http.hpp"
#include "sync/state_files.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-format/sync_store.hpp"

namespace tovrel::sync {

namespace asio = boost::asio;
using detail::AcceptedVersions;
using detail::kTarget;
using detail::PushRequests;
using detail::Sealed;
using detail::seal_all;
using detail::SentVersion;
using detail::ToSeal;
using detail::with_store;

std::chrono::seconds size_refused_wait(std::uint32_t refusals) {
  std::chrono::seconds wait = kSizeRefusedFirstWait;
  for (std::uint32_t n = 1; n < refusals && wait < kSizeRefusedMaxWait; ++n) wait *= 2;
  return std::min<std::chrono::seconds>(wait, kSizeRefusedMaxWait);
}

namespace {

// Whether a held-back memory may be sent now: not while it waits after a refusal for its size.
// A clock set back before the refusal ends the wait: it would otherwise last as long as the clock
// was set back.
bool held_back_due(const HeldBack& held, UtcTime now) {
  if (!held.refused_at) return true;
  return now < *held.refused_at || now - *held.refused_at >= size_refused_wait(held.size_refusals);
}

// The held-back memories as they stand now, read by id (whatever the listing of what waits
// reaches): one pushed meanwhile, replaced by another device's copy or deleted is forgotten; one
// changed here since its blob failed is a new blob, and gets its turn first, whatever failed before.
// Whether any was forgotten.
asio::awaitable<StoreResult<bool>> refresh_held_back(const SyncContext& context, PushState& push) {
  if (push.held_back.empty()) co_return false;
  std::vector<std::string> ids;
  ids.reserve(push.held_back.size());
  for (const auto& [id, held] : push.held_back) ids.push_back(id);
  auto waiting = co_await with_store(context, [&](sql::Connection& conn) { return waiting_changes(conn, ids); });
  if (!waiting) co_return std::unexpected(std::move(waiting).error());
  bool forgot = false;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    auto held = push.held_back.find(ids[i]);
    if (!(*waiting)[i]) {
      push.held_back.erase(held);
      forgot = true;
      continue;
    }
    if (*(*waiting)[i] == held->second.change) continue;
    HeldBack fresh;
    fresh.change = *(*waiting)[i];
    fresh.error = std::move(held->second.error);
    held->second = std::move(fresh);
  }
  co_return forgot;
}

// What the status tells while memories are held back: the failure of the one tried last. None
// when none is held.
std::optional<std::string> held_back_error(const PushState& push) {
  const HeldBack* last = nullptr;
  for (const auto& [id, held] : push.held_back) {
    if (last == nullptr || held.turn > last->turn) last = &held;
  }
  return last != nullptr ? std::optional<std::string>(last->error) : std::nullopt;
}

// The held-back memories whose turn it is: the least recently tried first (by id among equals),
// those waiting after a refusal for their size, and those tried since `turns_before` (they failed
// in this push), left out; no more than fit beside the `in_line` memories listed before them.
std::vector<std::string> due_turns(const PushState& push, std::uint64_t turns_before, std::size_t in_line) {
  const UtcTime now = clock_now();
  std::vector<std::pair<std::uint64_t, const std::string*>> turns;
  for (const auto& [id, held] : push.held_back) {
    if (held.turn <= turns_before && held_back_due(held, now)) turns.emplace_back(held.turn, &id);
  }
  std::sort(turns.begin(), turns.end(), [](const auto& x, const auto& y) {
    return x.first != y.first ? x.first < y.first : *x.second < *y.second;
  });
  std::vector<std::string> due;
  for (const auto& [turn, id] : turns) {
    if (in_line + due.size() >= kPushBatchLimit) break;
    due.push_back(*id);
  }
  return due;
}

// A blob that failed alone holds its memory back, until it goes or changes here; one the relay
// refused for its size waits (size_refused_wait). Returns the failure as the push records it.
std::string hold_back(PushState& push, const std::string& id, std::int64_t change, std::size_t bytes, bool too_large,
                      const std::string& text) {
  HeldBack& held = push.held_back[id];
  held.change = change;
  held.turn = ++push.turns;
  std::string then = "the others go on";
  if (too_large) {
    held.size_refusals = held.refused_at ? held.size_refusals + 1 : 1;
    held.refused_at = clock_now();
    held.refused_bytes = bytes;
    const std::chrono::seconds wait = size_refused_wait(held.size_refusals);
    then += fmt::format(", and it is sent again in {}, not before {}", spoken_span(wait),
                        format_store_time(std::chrono::floor<std::chrono::seconds>(*held.refused_at + wait)));
  } else {
    held.size_refusals = 0;
    held.refused_at.reset();
    held.refused_bytes = 0;
  }
  held.error = fmt::format("{} (memory {}, a request of {} bytes of its own; {})", text, id, bytes, then);
  return held.error;
}

// A request at least as large as one refused for its size went through: that refusal holds
// nothing back any more (the relay's limit was raised, or a proxy's refusal has passed).
void end_size_waits(PushState& push, std::size_t bytes) {
  for (auto& [id, held] : push.held_back) {
    if (!held.refused_at || held.refused_bytes > bytes) continue;
    held.refused_at.reset();
    held.size_refusals = 0;
  }
}

// One push of the unsynced memories (push_local_changes): the memories in line, a step at a
// time, then the held-back memories whose turn it is, each in a request of its own.
class LocalPush {
 public:
  LocalPush(const SyncContext& context, PushState& push, std::optional<std::string> last_push)
      : context_(context),
        push_(push),
        listed_before_(last_push),
        last_push_(std::move(last_push)),
        requests_(context, push.bound, "blobs") {
    outcome_.last_push = last_push_;
    requests_.on_lone_failure([this](const std::string& id, std::size_t bytes, bool too_large, const std::string& text) {
      return hold_back(push_, id, sent_[id].change, bytes, too_large, text);
    });
    requests_.on_taken([this](std::size_t bytes) { end_size_waits(push_, bytes); });
  }
  LocalPush(const LocalPush&) = delete;
  LocalPush& operator=(const LocalPush&) = delete;

  asio::awaitable<std::expected<PushOutcome, std::string>> run(std::optional<UtcTime> created_after) {
    auto forgot = co_await refresh_held_back(context_, push_);
    if (!forgot) co_return std::unexpected("list_unsynced failed: " + forgot.error().to_string());
    auto listed = co_await list_in_line(created_after);
    if (!listed) co_return std::unexpected("list_unsynced failed: " + listed.error().to_string());
    turns_before_ = push_.turns;
    if (ids_.empty() && held_turns().empty()) {
      // A held-back memory deleted here (or replaced by another device's copy) no longer waits,
      // though no request tells so.
      if (*forgot) {
        co_await tell_held_back();
      }
      co_return std::move(outcome_);
    }
    co_await send_all();
    tell_seal_failures();
    tell_revoked();
    co_return co_await finish();
  }

 private:
  // The memories in line: those waiting for a push, oldest change first, less the held-back ones
  // (listed with room for them), which go after the others.
  asio::awaitable<StoreResult<void>> list_in_line(std::optional<UtcTime> created_after) {
    auto listed = co_await with_store(context_, [&](sql::Connection& conn) {
      return list_unsynced_ids(conn, kPushBatchLimit + push_.held_back.size(), created_after);
    });
    if (!listed) co_return std::unexpected(std::move(listed).error());
    for (std::string& id : *listed) {
      if (ids_.size() >= kPushBatchLimit) break;
      if (!push_.held_back.contains(id)) ids_.push_back(std::move(id));
    }
    first_held_ = ids_.size();
    co_return StoreResult<void>{};
  }

  // The held-back memories whose turn it is. Asked for once the memories in line have gone, since
  // the answers to their requests may end a wait.
  std::vector<std::string> held_turns() const { return due_turns(push_, turns_before_, first_held_); }

  // The memories in line, then the held-back ones whose turn it is, until a failure ends the push.
  asio::awaitable<void> send_all() {
    bool held_listed = false;
    for (std::size_t next = 0; !requests_.stopped();) {
      if (next == ids_.size()) {
        if (held_listed) break;
        held_listed = true;
        // Whatever is in line goes (and is answered) before the held-back memories are chosen.
        AcceptedVersions before = co_await requests_.flush();
        co_await stamp(std::move(before));
        for (std::string& id : held_turns()) ids_.push_back(std::move(id));
        continue;
      }
      const std::optional<std::size_t> taken = co_await send_step(next);
      if (!taken) break;
      next += *taken;
    }
    AcceptedVersions last = co_await requests_.flush();
    co_await stamp(std::move(last));
  }

  // One step from `next`: read and written into envelopes under the store lock, sealed and sent
  // without it. A step holds either memories in line or held-back ones, never both. Returns how
  // many memories it took; none when they could not be read, which ends the push.
  asio::awaitable<std::optional<std::size_t>> send_step(std::size_t next) {
    const bool held = next >= first_held_;
    const std::span<const std::string> step =
        held ? std::span<const std::string>(ids_).subspan(next)
             : std::span<const std::string>(ids_).subspan(next, first_held_ - next);
    std::vector<ToSeal> envelopes;
    auto read = co_await read_step(step, envelopes);
    if (!read) {
      list_error_ = "list_unsynced failed: " + read.error().to_string();
      co_return std::nullopt;
    }
    const SyncClient& client = *context_.client;
    Sealed sealed = co_await run_off_workers([&] { return seal_all(client, envelopes, false); });
    envelopes = {};
    for (auto& failure : sealed.failures) seal_failures_.push_back(std::move(failure));
    if (held) {
      co_await send_each_alone(sealed.blobs);
    } else {
      AcceptedVersions accepted = co_await requests_.add(sealed.blobs);
      co_await stamp(std::move(accepted));
    }
    co_return *read;
  }

  // Reads what of `step` fits in kPushReadBytes into envelopes, noting when each memory was
  // changed and, for one the relay lacks, the version it goes again as; returns how many memories
  // it took.
  asio::awaitable<StoreResult<std::size_t>> read_step(std::span<const std::string> step,
                                                       std::vector<ToSeal>& envelopes) {
    co_return co_await with_store(context_, [&](sql::Connection& conn) -> StoreResult<std::size_t> {
      auto page = read_unsynced_page(conn, step, kPushReadBytes);
      if (!page) return std::unexpected(std::move(page).error());
      envelopes.reserve(page->memories.size());
      for (UnsyncedMemory& item : page->memories) {
        std::string modified_at = format_store_time(item.memory.modified_at);
        if (!last_push_ || *last_push_ < modified_at) last_push_ = modified_at;
        sent_[item.memory.id] = PushedChange{item.memory.id, std::move(modified_at), item.change, 0, {}};
        envelopes.push_back(ToSeal{item.memory.id, build_blob_envelope(item.memory, item.memory.links, item.embedding),
                                   resent_as(item)});
        item = UnsyncedMemory{};  // its envelope holds it now
      }
      return page->taken;
    });
  }

  // Each held-back memory alone.
  asio::awaitable<void> send_each_alone(std::vector<SyncBlob>& blobs) {
    for (SyncBlob& blob : blobs) {
      if (requests_.stopped()) break;
      AcceptedVersions alone = co_await requests_.send_alone(blob);
      co_await stamp(std::move(alone));
    }
  }

  // The version a memory marked because the relay lacks it goes again as: the version the vault
  // holds, or, when it never recorded one, the lowest clock (any version made elsewhere is later).
  // None for a change made here: it takes the next tick of the device clock.
  std::optional<SentVersion> resent_as(const UnsyncedMemory& item) const {
    if (item.changed_here) return std::nullopt;
    if (item.known && !item.known->deleted) return SentVersion{item.known->clock, item.known->device};
    return SentVersion{1, context_.client->device_id};
  }

  // Stamps what a request's answer accepted, before anything more is sent.
  asio::awaitable<void> stamp(AcceptedVersions accepted) {
    if (accepted.empty()) co_return;
    std::vector<PushedChange> marks;
    marks.reserve(accepted.size());
    for (const auto& [id, version] : accepted) {
      marks.push_back(sent_[id]);
      marks.back().clock = version.clock;
      marks.back().device = version.device;
    }
    auto stamped = co_await with_store(context_, [&](sql::Connection& conn) { return mark_pushed(conn, marks); });
    if (!stamped) log::warn(kTarget, "sync: failed to stamp synced_at after push: " + stamped.error().to_string());
    for (auto& [id, version] : accepted) {
      push_.held_back.erase(id);
      outcome_.accepted[id] = std::move(version);
    }
  }

  // A memory that cannot be sealed (one kept by an older version, larger than a blob carries)
  // stays unsynced and is listed again every cycle. Named once, in one line for the cycle that
  // first lists it (its change is newer than anything listed before); counted quietly afterwards.
  void tell_seal_failures() {
    std::size_t fresh = 0;
    const std::pair<std::string, std::string>* first_fresh = nullptr;
    for (const auto& failure : seal_failures_) {
      if (listed_before_ && sent_[failure.first].modified_at <= *listed_before_) continue;
      if (fresh++ == 0) first_fresh = &failure;
    }
    if (first_fresh != nullptr) {
      log::warn(kTarget, "sync: failed to encrypt memory " + first_fresh->first + ": " + first_fresh->second +
                             (fresh > 1 ? fmt::format(" ({} more memories could not be encrypted either)", fresh - 1) : ""));
    }
    if (seal_failures_.size() > fresh) {
      log::debug(kTarget, fmt::format("sync: {} memories that could not be encrypted before are left out again",
                                      seal_failures_.size() - fresh));
    }
  }

  void tell_revoked() const {
    if (requests_.revoked().empty()) return;
    std::string revoked;
    for (const std::string& id : requests_.revoked()) revoked += (revoked.empty() ? "" : ", ") + id;
    log::warn(kTarget, "sync: this device has been REVOKED from vault on the sync server (device_id " +
                           bounded_outside_text(revoked) + "). Pushes are blocked \u2014 contact the team admin.");
  }

  // The bound learns how the push went, and "last_push_error" tells the first failure or, once a
  // request went through, the held-back memory tried last.
  asio::awaitable<std::expected<PushOutcome, std::string>> finish() {
    push_.bound.push_ended(requests_.error().has_value());
    // The relay client's text already says what failed ("push failed: ", "push rejected: ",
    // "push parse: "); another "push failed: " in front would only repeat it.
    std::optional<std::string> error = requests_.error() ? requests_.error() : list_error_;
    if (error) {
      co_await run_off_workers([&] { return persist_last_push_error(context_.vault_dir, *error); });
    } else if (requests_.answered()) {
      // While a memory is held back the push has not done its work: the status names the one
      // tried last (an error recorded earlier may name one that has gone since).
      co_await tell_held_back();
    }
    if (error && !requests_.answered()) co_return std::unexpected(std::move(*error));
    outcome_.last_push = last_push_;
    outcome_.error = std::move(error);
    co_return std::move(outcome_);
  }

  // "last_push_error" names the held-back memory tried last, or goes when none is held.
  asio::awaitable<void> tell_held_back() {
    co_await run_off_workers([&] { return persist_last_push_error(context_.vault_dir, held_back_error(push_)); });
  }

  const SyncContext& context_;
  PushState& push_;
  const std::optional<std::string> listed_before_;  // the largest modified_at pushed before
  std::optional<std::string> last_push_;            // the same, with what this push listed
  PushRequests requests_;
  PushOutcome outcome_;
  std::vector<std::string> ids_;  // the memories in line, then the held-back ones whose turn it is
  std::size_t first_held_ = 0;    // where the held-back ones begin
  std::uint64_t turns_before_ = 0;  // PushState::turns before this push tried a held-back memory
  std::map<std::string, PushedChange> sent_;  // memory id -> the change read into its envelope
  std::vector<std::pair<std::string, std::string>> seal_failures_;  // memory id, error
  std::optional<std::string> list_error_;
};

}  // namespace

asio::awaitable<std::expected<PushOutcome, std::string>> push_local_changes(const SyncContext& context,
                                                                           std::optional<std::string> last_push,
                                                                           PushState* given_push,
                                                                           std::optional<UtcTime> created_after) {
  PushState own_push;
  PushState& push = given_push != nullptr ? *given_push : own_push;
  LocalPush local(context, push, std::move(last_push));
  co_return co_await local.run(created_after);
}

namespace {

// When a deletion sent again was made, where the vault did not record it (an earlier version made
// or took the deletion): the earliest time, so that a change made anywhere after any deletion
// stands over it rather than being deleted by a time that is only when it was sent again.
constexpr std::string_view kUnrecordedDeletionTime = "1970-01-01T00:00:00+00:00";

}  // namespace

asio::awaitable<std::map<std::string, SentVersion>> push_tombstones(const SyncContext& context,
                                                                    PushBound* given_bound) {
  std::map<std::string, SentVersion> accepted_versions;
  PushBound own_bound;
  PushBound& bound = given_bound != nullptr ? *given_bound : own_bound;
  PushRequests requests(context, bound, "tombstones");
  // The deletions sealed and not answered yet: whether each goes again, and when it was made.
  std::map<std::string, PushedDeletion> sealed_deletions;
  // Clears what a request's answer accepted, before anything more is sent.
  const auto clear = [&](AcceptedVersions accepted) -> asio::awaitable<void> {
    if (accepted.empty()) co_return;
    std::vector<PushedDeletion> cleared;
    cleared.reserve(accepted.size());
    for (const auto& [id, version] : accepted) {
      PushedDeletion& deletion = sealed_deletions[id];
      deletion.id = id;
      deletion.clock = version.clock;
      deletion.device = version.device;
      cleared.push_back(std::move(deletion));
      sealed_deletions.erase(id);
    }
    auto done = co_await with_store(context, [&](sql::Connection& conn) { return mark_deletions_pushed(conn, cleared); });
    if (!done) log::warn(kTarget, "sync: failed to clear accepted tombstones: " + done.error().to_string());
    accepted_versions.merge(accepted);
  };
  const SyncClient& client = *context.client;
  // Seals one step's envelopes and hands them to the requests.
  const auto send = [&](std::vector<ToSeal>& envelopes) -> asio::awaitable<void> {
    Sealed sealed = co_await run_off_workers([&] { return seal_all(client, envelopes, true); });
    for (const auto& [id, error] : sealed.failures) {
      log::warn(kTarget, "sync: failed to encrypt tombstone for " + id + ": " + error);
    }
    AcceptedVersions accepted = co_await requests.add(sealed.blobs);
    co_await clear(std::move(accepted));
  };

  // The deletions made here, each carrying when it was made.
  std::optional<std::string> after;
  while (!requests.stopped()) {
    auto listed = co_await with_store(
        context, [&](sql::Connection& conn) { return list_tombstones_after(conn, after, kTombstoneStep); });
    // A failed listing counts as no deletions, as an empty one does.
    if (!listed || listed->empty()) break;
    after = listed->back().first;
    std::vector<ToSeal> envelopes;
    envelopes.reserve(listed->size());
    for (const auto& [id, deleted_at] : *listed) {
      envelopes.push_back(ToSeal{id, tombstone_envelope(id, deleted_at), std::nullopt});
      sealed_deletions[id] = PushedDeletion{id, 0, {}, deleted_at, false};
    }
    co_await send(envelopes);
    if (listed->size() < kTombstoneStep) break;
  }
  // The deletions the relay lacks, each as the version it is.
  after.reset();
  while (!requests.stopped()) {
    auto listed = co_await with_store(
        context, [&](sql::Connection& conn) { return list_deletions_for_relay(conn, after, kTombstoneStep); });
    if (!listed || listed->empty()) break;
    after = listed->back().id;
    std::vector<ToSeal> envelopes;
    envelopes.reserve(listed->size());
    for (const KnownVersion& version : *listed) {
      const std::string made = version.deleted_at.value_or(std::string(kUnrecordedDeletionTime));
      envelopes.push_back(
          ToSeal{version.id, tombstone_envelope(version.id, made), SentVersion{version.clock, version.device}});
      sealed_deletions[version.id] = PushedDeletion{version.id, 0, {}, made, true};
    }
    co_await send(envelopes);
    if (listed->size() < kTombstoneStep) break;
  }
  AcceptedVersions last = co_await requests.flush();
  co_await clear(std::move(last));
  bound.push_ended(requests.error().has_value());
  if (requests.error()) {
    co_await run_off_workers([&] { return persist_last_push_error(context.vault_dir, *requests.error()); });
    log::warn(kTarget, "sync: tombstone push failed: " + *requests.error());
  }
  co_return accepted_versions;
}

}  // namespace tovrel::sync
