#include "daemon/sync_push.hpp"

#include <algorithm>
#include <span>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "daemon/sync_task.hpp"
#include "daemon/sync_task_internal.hpp"
#include "sync/envelope.hpp"
#include "sync/relay_http.hpp"
#include "sync/state_files.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-format/sync_store.hpp"
#include "tovrel-format/tombstones.hpp"

namespace tovrel::sync {

namespace asio = boost::asio;
using detail::AcceptedClocks;
using detail::kTarget;
using detail::PushRequests;
using detail::Sealed;
using detail::seal_all;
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
    const std::optional<UtcTime> changed = parse_rfc3339(*(*waiting)[i]);
    if (changed && *changed == held->second.modified_at) continue;
    HeldBack fresh;
    fresh.modified_at = changed.value_or(UtcTime{});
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

}  // namespace

asio::awaitable<std::expected<PushOutcome, std::string>> push_local_changes(const SyncContext& context,
                                                                           std::optional<std::string> last_push,
                                                                           PushState* given_push,
                                                                           std::optional<UtcTime> created_after) {
  PushState own_push;
  PushState& push = given_push != nullptr ? *given_push : own_push;
  const std::optional<std::string> listed_before = last_push;
  auto forgot = co_await refresh_held_back(context, push);
  if (!forgot) co_return std::unexpected("list_unsynced failed: " + forgot.error().to_string());
  // Listed with room for the held-back memories, which go after the others.
  auto listed_ids = co_await with_store(context, [&](sql::Connection& conn) {
    return list_unsynced_ids(conn, kPushBatchLimit + push.held_back.size(), created_after);
  });
  if (!listed_ids) co_return std::unexpected("list_unsynced failed: " + listed_ids.error().to_string());
  PushOutcome outcome;
  outcome.last_push = last_push;
  std::vector<std::string> ids;
  for (std::string& id : *listed_ids) {
    if (ids.size() >= kPushBatchLimit) break;
    if (!push.held_back.contains(id)) ids.push_back(std::move(id));
  }
  const std::size_t first_held = ids.size();
  // The held-back memories whose turn it is: the least recently tried first (by id among equals),
  // those waiting after a refusal for their size, and those that failed in this push, left out.
  // Asked for once the memories in line have gone, since the answers to their requests may end a
  // wait.
  const std::uint64_t turns_before = push.turns;
  const auto held_turns = [&] {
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
      if (first_held + due.size() >= kPushBatchLimit) break;
      due.push_back(*id);
    }
    return due;
  };
  if (ids.empty() && held_turns().empty()) {
    // A held-back memory deleted here (or replaced by another device's copy) no longer waits,
    // though no request tells so.
    if (*forgot) {
      co_await run_off_workers([&] { return persist_last_push_error(context.vault_dir, held_back_error(push)); });
    }
    co_return outcome;
  }

  PushBound& bound = push.bound;
  PushRequests requests(context, bound, "blobs");
  std::map<std::string, std::string> modified;  // memory id -> modified_at as listed
  std::map<std::string, UtcTime> changed_at;     // the same, as a time
  // A blob that failed alone holds its memory back, until it goes or changes here.
  requests.on_lone_failure([&](const std::string& id, std::size_t bytes, bool too_large, const std::string& text) {
    HeldBack& held = push.held_back[id];
    held.modified_at = changed_at[id];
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
  });
  // A request at least as large as one refused for its size went through: that refusal holds
  // nothing back any more (the relay's limit was raised, or a proxy's refusal has passed).
  requests.on_taken([&](std::size_t bytes) {
    for (auto& [id, held] : push.held_back) {
      if (!held.refused_at || held.refused_bytes > bytes) continue;
      held.refused_at.reset();
      held.size_refusals = 0;
    }
  });
  std::vector<std::pair<std::string, std::string>> seal_failures;  // memory id, error
  std::optional<std::string> list_error;
  // Stamps what a request's answer accepted, before anything more is sent.
  const auto stamp = [&](AcceptedClocks accepted) -> asio::awaitable<void> {
    if (accepted.empty()) co_return;
    std::vector<std::pair<std::string, std::string>> marks;
    marks.reserve(accepted.size());
    for (const auto& [id, clock] : accepted) marks.emplace_back(id, modified[id]);
    auto stamped = co_await with_store(context, [&](sql::Connection& conn) { return mark_synced(conn, marks); });
    if (!stamped) log::warn(kTarget, "sync: failed to stamp synced_at after push: " + stamped.error().to_string());
    for (auto& [id, clock] : accepted) {
      push.held_back.erase(id);
      outcome.accepted_clocks[id] = clock;
    }
  };

  const SyncClient& client = *context.client;
  bool held_listed = false;
  for (std::size_t next = 0; !requests.stopped();) {
    if (next == ids.size()) {
      if (held_listed) break;
      held_listed = true;
      // Whatever is in line goes (and is answered) before the held-back memories are chosen.
      AcceptedClocks before = co_await requests.flush();
      co_await stamp(std::move(before));
      for (std::string& id : held_turns()) ids.push_back(std::move(id));
      continue;
    }
    // One step: read and written into envelopes under the store lock, sealed and sent without it.
    // A step holds either memories in line or held-back ones, never both.
    const bool held = next >= first_held;
    const std::span<const std::string> step =
        held ? std::span<const std::string>(ids).subspan(next)
             : std::span<const std::string>(ids).subspan(next, first_held - next);
    std::vector<std::pair<std::string, std::string>> envelopes;  // memory id, envelope text
    auto listed = co_await with_store(context, [&](sql::Connection& conn) -> StoreResult<std::size_t> {
      auto page = read_unsynced_page(conn, step, kPushReadBytes);
      if (!page) return std::unexpected(std::move(page).error());
      envelopes.reserve(page->memories.size());
      for (UnsyncedMemory& item : page->memories) {
        changed_at[item.memory.id] = item.memory.modified_at;
        std::string modified_at = format_store_time(item.memory.modified_at);
        if (!last_push || *last_push < modified_at) last_push = modified_at;
        modified[item.memory.id] = std::move(modified_at);
        envelopes.emplace_back(item.memory.id, build_blob_envelope(item.memory, item.memory.links, item.embedding));
        item = UnsyncedMemory{};  // its envelope holds it now
      }
      return page->taken;
    });
    if (!listed) {
      list_error = "list_unsynced failed: " + listed.error().to_string();
      break;
    }
    next += *listed;
    Sealed sealed = co_await run_off_workers([&] { return seal_all(client, envelopes, false); });
    envelopes = {};
    for (auto& failure : sealed.failures) seal_failures.push_back(std::move(failure));
    if (!held) {
      AcceptedClocks accepted = co_await requests.add(sealed.blobs);
      co_await stamp(std::move(accepted));
      continue;
    }
    // Each held-back memory alone.
    for (SyncBlob& blob : sealed.blobs) {
      if (requests.stopped()) break;
      AcceptedClocks alone = co_await requests.send_alone(blob);
      co_await stamp(std::move(alone));
    }
  }
  AcceptedClocks last = co_await requests.flush();
  co_await stamp(std::move(last));

  // A memory that cannot be sealed (one kept by an older version, larger than a blob carries)
  // stays unsynced and is listed again every cycle. Named once, in one line for the cycle that
  // first lists it (its change is newer than anything listed before); counted quietly afterwards.
  std::size_t fresh = 0;
  const std::pair<std::string, std::string>* first_fresh = nullptr;
  for (const auto& failure : seal_failures) {
    if (listed_before && modified[failure.first] <= *listed_before) continue;
    if (fresh++ == 0) first_fresh = &failure;
  }
  if (first_fresh != nullptr) {
    log::warn(kTarget, "sync: failed to encrypt memory " + first_fresh->first + ": " + first_fresh->second +
                           (fresh > 1 ? fmt::format(" ({} more memories could not be encrypted either)", fresh - 1) : ""));
  }
  if (seal_failures.size() > fresh) {
    log::debug(kTarget, fmt::format("sync: {} memories that could not be encrypted before are left out again",
                                    seal_failures.size() - fresh));
  }
  if (!requests.revoked().empty()) {
    std::string revoked;
    for (const std::string& id : requests.revoked()) revoked += (revoked.empty() ? "" : ", ") + id;
    log::warn(kTarget, "sync: this device has been REVOKED from vault on the sync server (device_id " +
                           bounded_outside_text(revoked) + "). Pushes are blocked \u2014 contact the team admin.");
  }

  bound.push_ended(requests.error().has_value());
  // The relay client's text already says what failed ("push failed: ", "push rejected: ",
  // "push parse: "); another "push failed: " in front would only repeat it.
  std::optional<std::string> error = requests.error() ? requests.error() : list_error;
  if (error) {
    co_await run_off_workers([&] { return persist_last_push_error(context.vault_dir, *error); });
  } else if (requests.answered()) {
    // While a memory is held back the push has not done its work: the status names the one
    // tried last (an error recorded earlier may name one that has gone since).
    co_await run_off_workers([&] { return persist_last_push_error(context.vault_dir, held_back_error(push)); });
  }
  if (error && !requests.answered()) co_return std::unexpected(std::move(*error));
  outcome.last_push = last_push;
  outcome.error = std::move(error);
  co_return outcome;
}

asio::awaitable<std::map<std::string, std::uint64_t>> push_tombstones(const SyncContext& context,
                                                                      PushBound* given_bound) {
  std::map<std::string, std::uint64_t> accepted_clocks;
  PushBound own_bound;
  PushBound& bound = given_bound != nullptr ? *given_bound : own_bound;
  PushRequests requests(context, bound, "tombstones");
  // Clears what a request's answer accepted, before anything more is sent.
  const auto clear = [&](AcceptedClocks accepted) -> asio::awaitable<void> {
    if (accepted.empty()) co_return;
    std::vector<std::string> cleared;
    cleared.reserve(accepted.size());
    for (const auto& [id, clock] : accepted) cleared.push_back(id);
    auto done = co_await with_store(context, [&](sql::Connection& conn) { return clear_tombstones(conn, cleared); });
    if (!done) log::warn(kTarget, "sync: failed to clear accepted tombstones: " + done.error().to_string());
    accepted_clocks.merge(accepted);
  };

  const SyncClient& client = *context.client;
  std::optional<std::string> after;
  while (!requests.stopped()) {
    auto listed = co_await with_store(
        context, [&](sql::Connection& conn) { return list_tombstone_ids_after(conn, after, kTombstoneStep); });
    // A failed listing counts as no deletions, as an empty one does.
    if (!listed || listed->empty()) break;
    after = listed->back();
    std::vector<std::pair<std::string, std::string>> envelopes;
    envelopes.reserve(listed->size());
    for (const std::string& id : *listed) envelopes.emplace_back(id, tombstone_envelope(id));
    Sealed sealed = co_await run_off_workers([&] { return seal_all(client, envelopes, true); });
    for (const auto& [id, error] : sealed.failures) {
      log::warn(kTarget, "sync: failed to encrypt tombstone for " + id + ": " + error);
    }
    AcceptedClocks accepted = co_await requests.add(sealed.blobs);
    co_await clear(std::move(accepted));
    if (listed->size() < kTombstoneStep) break;
  }
  AcceptedClocks last = co_await requests.flush();
  co_await clear(std::move(last));
  bound.push_ended(requests.error().has_value());
  if (requests.error()) {
    co_await run_off_workers([&] { return persist_last_push_error(context.vault_dir, *requests.error()); });
    log::warn(kTarget, "sync: tombstone push failed: " + *requests.error());
  }
  co_return accepted_clocks;
}

}  // namespace tovrel::sync
