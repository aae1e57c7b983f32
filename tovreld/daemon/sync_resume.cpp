#include "daemon/sync_resume.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/paths.hpp"
#include "daemon/sync_loop_state.hpp"
#include "daemon/sync_task_internal.hpp"
#include "sync/relay_http.hpp"
#include "sync/state_files.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/sync_store.hpp"

namespace tovrel::sync {

namespace asio = boost::asio;
using detail::kTarget;
using detail::with_store;

asio::awaitable<void> register_device(const SyncContext& context) {
  const SyncClient& client = *context.client;
  const std::string label = registration_label(read_device_file(context.vault_dir));
  auto listed = co_await run_off_workers([&] { return list_relay_devices(endpoint_of(client), client.vault_id); });
  std::optional<std::string> relay_label;
  if (listed && listed->devices) relay_label = relay_label_of(*listed->devices, client.device_id);
  if (relay_label && *relay_label != "unknown") {
    log::debug(kTarget, fmt::format("sync: keeping existing relay device label ({})", bounded_outside_text(*relay_label)));
    co_return;
  }
  auto registered = co_await run_off_workers([&] { return register_device_label(client, label); });
  if (!registered) {
    log::debug(kTarget, fmt::format("sync: device label registration failed: {}", registered.error()));
  } else if (*registered < 200 || *registered > 299) {
    log::debug(kTarget, fmt::format("sync: device label registration skipped (HTTP {})", *registered));
  } else {
    log::debug(kTarget, fmt::format("sync: device label registered ({})", label));
  }
}

namespace {

// What sync_state.json keeps of the known versions, as KnownVersions takes it, taken out of the
// file (its other members stay).
KnownVersions::Saved take_known_versions(SyncStateFile& file) {
  KnownVersions::Saved saved;
  saved.clocks = std::move(file.known_clocks);
  saved.devices = std::move(file.known_devices);
  saved.sealers_recorded = file.sealers_recorded;
  for (const auto& [id, at] : file.sent_deletions) {
    if (auto time = parse_rfc3339(at)) saved.sent_deletions.emplace(id, *time);
  }
  return saved;
}

// The known versions as sync_state.json keeps them.
void put_known_versions(const SyncContext& context, const LoopState& state, SyncStateFile& file) {
  KnownVersions::Saved saved = state.known.store(context.client->device_id);
  file.known_clocks = std::move(saved.clocks);
  file.known_devices = std::move(saved.devices);
  for (const auto& [id, at] : saved.sent_deletions) file.sent_deletions.emplace(id, format_store_time(at));
}

}  // namespace

asio::awaitable<LoopState> load_loop_state(const SyncContext& context) {
  LoopState state;
  SyncStateAtStart found = read_sync_state_at_start(context.vault_dir);
  SyncStateFile& file = found.state;
  state.last_push = std::move(file.last_push);
  state.known.load(take_known_versions(file), context.client->device_id);
  state.last_pull_error = std::move(file.last_pull_error);
  if (found.found == SyncStateAtStart::Found::Missing) {
    // The setup commands ran before this daemon started: what it created since is new.
    state.awaiting_first_pull = std::min(clock_now(), context.started_at.value_or(clock_now()));
  } else if (file.awaiting_first_pull_since) {
    // A time that does not read holds back all that was created until now.
    state.awaiting_first_pull = parse_rfc3339(*file.awaiting_first_pull_since).value_or(clock_now());
  }
  if (state.awaiting_first_pull) state.newer_here = std::move(file.newer_here);
  // The first pull walks the relay's vault from its beginning, wherever an earlier start stopped.
  if (!state.awaiting_first_pull) state.pull.newest_pulled = resumed_newest_pulled(file.newest_pulled, clock_now());
  state.pull.leads = resumed_leads(file.device_leads);
  if (found.found == SyncStateAtStart::Found::Damaged) {
    log::warn(kTarget, fmt::format("sync: {} is damaged ({}) and is written anew at the end of the cycle; starting "
                                   "without the versions it kept: the relay's vault is pulled again, and only the "
                                   "memories changed on this device are pushed",
                                   (context.vault_dir / kSyncStateFileName).string(), found.damage));
  }
  if (found.found == SyncStateAtStart::Found::Missing) {
    // Written at once, so that a start before the first pull has reached the relay's present
    // awaits it too. A failed write is a WARN, and that start finds no file either.
    SyncStateFile awaiting;
    awaiting.awaiting_first_pull_since = format_store_time(*state.awaiting_first_pull);
    co_await run_off_workers([&] { return save_sync_state(context.vault_dir, awaiting); });
  }
  co_return state;
}

namespace {

// The memories a step of end_first_pull reads.
constexpr std::uint64_t kMarkStep = 4096;

}  // namespace

namespace detail {

asio::awaitable<bool> end_first_pull(const SyncContext& context, LoopState& state) {
  std::optional<std::string> after;
  std::size_t marked = 0;
  for (;;) {
    auto step = co_await with_store(context, [&](sql::Connection& conn) -> StoreResult<std::size_t> {
      auto ids = list_memory_ids_after(conn, after, kMarkStep);
      if (!ids) return std::unexpected(std::move(ids).error());
      std::vector<std::string> unheld;
      for (const std::string& id : *ids) {
        if (!state.known.contains(id) || state.newer_here.contains(id)) unheld.push_back(id);
      }
      TOVREL_TRY(mark_for_push(conn, unheld));
      marked += unheld.size();
      if (!ids->empty()) after = ids->back();
      return ids->size();
    });
    if (!step) {
      log::warn(kTarget, "sync: cannot mark the memories the relay does not hold for a push: " + step.error().to_string() +
                             "; nothing is pushed until they are");
      co_return false;
    }
    if (*step < kMarkStep) break;
  }
  state.awaiting_first_pull.reset();
  state.first_pull_reached_present = false;
  state.newer_here.clear();
  log::info(kTarget, fmt::format("sync: the first pull reached the relay's present; {} memories it does not hold, or "
                                 "holds only older versions of, are pushed",
                                 marked));
  co_return true;
}

asio::awaitable<void> save_state(const SyncContext& context, const LoopState& state) {
  SyncStateFile file;
  put_known_versions(context, state, file);
  if (state.awaiting_first_pull) {
    file.awaiting_first_pull_since = format_store_time(*state.awaiting_first_pull);
    file.newer_here = state.newer_here;
  }
  file.last_pull_error = state.last_pull_error;
  file.last_push = state.last_push;
  file.newest_pulled = state.pull.newest_pulled;
  file.device_leads = saved_leads(state.pull.leads);
  file.updated_at = format_store_time(clock_now());
  file.vector_clock = context.client->local_clock->value();
  co_await run_off_workers([&] {
    // A push error recorded during this cycle (or an earlier one) stays until a push succeeds.
    file.last_push_error = read_sync_state(context.vault_dir).last_push_error;
    return save_sync_state(context.vault_dir, file);
  });
}

asio::awaitable<void> save_pushed_state(const SyncContext& context, const LoopState& state) {
  SyncStateFile pushed;
  put_known_versions(context, state, pushed);
  pushed.last_push = state.last_push;
  pushed.vector_clock = context.client->local_clock->value();
  co_await run_off_workers([&] { return persist_pushed_state(context.vault_dir, pushed); });
}

}  // namespace detail

}  // namespace tovrel::sync
