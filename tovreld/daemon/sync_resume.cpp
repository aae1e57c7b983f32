#include "daemon/sync_resume.hpp"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/paths.hpp"
#include "daemon/sync_loop_state.hpp"
#include "daemon/sync_parts.hpp"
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

// The known versions an earlier version kept in sync_state.json alone, as the vault keeps them: a
// version this device (`own_device`) sealed is its own unless the file named another sealer, or
// none was recorded. Which were deletions the file tells only of those this device sent.
std::vector<KnownVersion> versions_kept_in_file(const SyncStateFile& file, const std::string& own_device) {
  std::vector<KnownVersion> versions;
  versions.reserve(file.known_clocks.size());
  for (const auto& [id, clock] : file.known_clocks) {
    KnownVersion version{id, clock, file.sealers_recorded ? own_device : std::string(kUnknownDevice), false,
                         std::nullopt};
    if (auto sealer = file.known_devices.find(id); sealer != file.known_devices.end()) version.device = sealer->second;
    version.deleted = version.device == own_device && file.sent_deletions.contains(id);
    versions.push_back(std::move(version));
  }
  return versions;
}

// When this device sent the deletions that are known versions, as sync_state.json keeps it.
std::map<std::string, std::string> sent_deletions_text(const SyncContext& context, const LoopState& state) {
  std::map<std::string, std::string> sent;
  for (const auto& [id, at] : state.known.sent_deletions(context.client->device_id)) sent.emplace(id, format_store_time(at));
  return sent;
}

// When this device sent the deletions the file names.
std::map<std::string, UtcTime> sent_deletions_of(const SyncStateFile& file) {
  std::map<std::string, UtcTime> sent;
  for (const auto& [id, at] : file.sent_deletions) {
    if (auto time = parse_rfc3339(at)) sent.emplace(id, *time);
  }
  return sent;
}

}  // namespace

namespace detail {

asio::awaitable<bool> load_known_versions(const SyncContext& context, LoopState& state) {
  if (state.known_versions_loaded) co_return true;
  const std::vector<KnownVersion>& from_file = state.versions_from_file;
  auto held = co_await with_store(context, [&](sql::Connection& conn) -> StoreResult<std::vector<KnownVersion>> {
    TOVREL_TRY(record_known_versions(conn, from_file));
    return read_known_versions(conn);
  });
  if (!held) {
    log::warn(kTarget, "sync: cannot read the versions the vault holds: " + held.error().to_string() +
                           "; nothing is pulled or pushed until they are read");
    co_return false;
  }
  state.known.load(*held, state.sent_deletions_from_file, context.client->device_id);
  state.versions_from_file = {};
  state.sent_deletions_from_file = {};
  state.known_versions_loaded = true;
  co_return true;
}

}  // namespace detail

asio::awaitable<LoopState> load_loop_state(const SyncContext& context) {
  LoopState state;
  SyncStateAtStart found = read_sync_state_at_start(context.vault_dir);
  SyncStateFile& file = found.state;
  state.last_push = std::move(file.last_push);
  state.last_pull_error = std::move(file.last_pull_error);
  if (found.found == SyncStateAtStart::Found::Missing) {
    // The setup commands ran before this daemon started: what it created since is new.
    state.awaiting_first_pull = std::min(clock_now(), context.started_at.value_or(clock_now()));
  } else if (file.awaiting_first_pull_since) {
    // A time that does not read holds back all that was created until now.
    state.awaiting_first_pull = parse_rfc3339(*file.awaiting_first_pull_since).value_or(clock_now());
  }
  // The first pull walks the relay's vault from its beginning, wherever an earlier start stopped.
  if (!state.awaiting_first_pull) state.pull.newest_pulled = resumed_newest_pulled(file.newest_pulled, clock_now());
  state.pull.leads = resumed_leads(file.device_leads);
  if (found.found == SyncStateAtStart::Found::Damaged) {
    log::warn(kTarget, fmt::format("sync: {} is damaged ({}) and is written anew at the end of the cycle; the "
                                   "relay's vault is pulled again from its beginning",
                                   (context.vault_dir / kSyncStateFileName).string(), found.damage));
  }
  if (found.found == SyncStateAtStart::Found::Missing) {
    // Written at once, so that a start before the first pull has reached the relay's present
    // awaits it too. A failed write is a WARN, and that start finds no file either.
    SyncStateFile awaiting;
    awaiting.awaiting_first_pull_since = format_store_time(*state.awaiting_first_pull);
    co_await run_off_workers([&] { return save_sync_state(context.vault_dir, awaiting); });
  }
  // The versions the vault holds, with those an earlier version kept in the file alone.
  state.versions_from_file = versions_kept_in_file(file, context.client->device_id);
  state.sent_deletions_from_file = sent_deletions_of(file);
  const bool loaded = co_await detail::load_known_versions(context, state);
  (void)loaded;
  co_return state;
}

namespace {

// The memories a step of end_first_pull reads.
constexpr std::uint64_t kMarkStep = 4096;

}  // namespace

namespace detail {

asio::awaitable<bool> end_first_pull(const SyncContext& context, LoopState& state) {
  // Of a memory held here: the relay holds no version of it, or only versions older than the one
  // held here (it lost a push from here, or the vault moved to another relay).
  const auto relay_lacks = [&](const std::string& id) {
    const std::optional<Version> latest = state.relay_latest.find(id);
    const std::optional<Version> held = state.known.find(id);
    return !latest || (held && *latest < *held);
  };
  std::optional<std::string> after;
  std::size_t marked = 0;
  for (;;) {
    auto step = co_await with_store(context, [&](sql::Connection& conn) -> StoreResult<std::size_t> {
      auto ids = list_memory_ids_after(conn, after, kMarkStep);
      if (!ids) return std::unexpected(std::move(ids).error());
      std::vector<std::string> unheld;
      for (const std::string& id : *ids) {
        if (relay_lacks(id)) unheld.push_back(id);
      }
      TOVREL_TRY(mark_unsynced_for_relay(conn, unheld));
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
  // Deletions held here that the relay holds no version of, or only older ones: they go again as
  // the versions they are, each with when it was made (a device that holds the memory, changed
  // after the deletion, keeps its change).
  std::vector<std::string> deletions;
  state.known.for_each([&](const std::string& id, Version held, bool deleted) {
    const std::optional<Version> latest = state.relay_latest.find(id);
    if (deleted && (!latest || *latest < held)) deletions.push_back(id);
  });
  for (std::size_t from = 0; from < deletions.size(); from += kMarkStep) {
    const std::span<const std::string> step =
        std::span<const std::string>(deletions).subspan(from, std::min<std::size_t>(kMarkStep, deletions.size() - from));
    auto resent = co_await with_store(context, [&](sql::Connection& conn) { return mark_deletions_for_relay(conn, step); });
    if (!resent) {
      log::warn(kTarget, "sync: cannot mark the deletions the relay does not hold for a push: " +
                             resent.error().to_string() + "; nothing is pushed until they are");
      co_return false;
    }
  }
  state.awaiting_first_pull.reset();
  state.first_pull_reached_present = false;
  state.relay_latest = KnownVersions{};
  log::info(kTarget, fmt::format("sync: the first pull reached the relay's present; {} memories it does not hold, or "
                                 "holds only older versions of, are pushed{}",
                                 marked,
                                 deletions.empty() ? std::string()
                                                   : fmt::format(", and {} deletions", deletions.size())));
  co_return true;
}

asio::awaitable<void> save_state(const SyncContext& context, const LoopState& state) {
  SyncStateFile file;
  file.sent_deletions = sent_deletions_text(context, state);
  if (state.awaiting_first_pull) file.awaiting_first_pull_since = format_store_time(*state.awaiting_first_pull);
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
  pushed.sent_deletions = sent_deletions_text(context, state);
  pushed.last_push = state.last_push;
  pushed.vector_clock = context.client->local_clock->value();
  co_await run_off_workers([&] { return persist_pushed_state(context.vault_dir, pushed); });
}

}  // namespace detail

}  // namespace tovrel::sync
