/*
 * Decides at startup whether sync runs, under which vault id and keys, and starts its loop.
 * start_sync tries a stored key pair first and a passphrase second; without a pinned vault id, the
 * passphrase path asks the relay which derived id already holds blobs. Both paths end in
 * spawn_task, which publishes the keys in AppState and hands the loop its context. A refused
 * configuration is logged and returns before spawn_task, so it leaves no loop and no published
 * keys.
 */
#include "daemon/sync_launch.hpp"

#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "config/config_loose.hpp"
#include "routes/memory_json.hpp"
#include "sync/keys.hpp"
#include "sync/relay_client.hpp"
#include "sync/relay_http.hpp"
#include "sync/state_files.hpp"
#include "daemon/sync_task.hpp"
#include "tovrel-core/log.hpp"

namespace tovrel {

namespace {

namespace asio = boost::asio;
constexpr std::string_view kTarget = "tovreld";

// Writes by length because a string_view need not end in a null byte, and flushes so the line is
// out before startup goes on.
void to_stderr(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// How often the pull looks back: TOVRELD_SYNC_LOOK_BACK_SECS, whole seconds up to a day (0: with
// every cycle), or the default (with a WARN when it is set but unusable).
std::chrono::seconds look_back_period() {
  const char* text = std::getenv("TOVRELD_SYNC_LOOK_BACK_SECS");
  // This check must come before the string_view is built, since constructing one from a null
  // pointer is undefined.
  if (text == nullptr) return sync::kLookBackPeriod;
  std::uint64_t secs = 0;
  const std::string_view value(text);
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  // The end check refuses trailing text: "90s" parses as 90 but stops at the "s". A sign or a
  // leading space fails the parse itself, and a number too large for 64 bits comes back as an
  // error in ec. "0" and "86400" both pass.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || secs > 86400) {
    log::warn(kTarget, "TOVRELD_SYNC_LOOK_BACK_SECS is not a whole number of seconds from 0 to 86400; using the default");
    return sync::kLookBackPeriod;
  }
  return std::chrono::seconds(secs);
}

// The most a pull page takes: TOVRELD_SYNC_PAGE_SECS, whole seconds from 1 to a day, or the
// default (with a WARN when it is set but unusable).
std::chrono::milliseconds page_time() {
  const char* text = std::getenv("TOVRELD_SYNC_PAGE_SECS");
  if (text == nullptr) return sync::kPullPageTime;
  std::uint64_t secs = 0;
  const std::string_view value(text);
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), secs);
  // Unlike the look-back period, 0 is refused here, so a page always has at least one second.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || secs < 1 || secs > 86400) {
    log::warn(kTarget, "TOVRELD_SYNC_PAGE_SECS is not a whole number of seconds from 1 to 86400; using the default");
    return sync::kPullPageTime;
  }
  // Widens to milliseconds without loss: "90" gives 90000 ms.
  return std::chrono::seconds(secs);
}

// The id is owned, while kdf_version is only a view, set below from the kKdfVersion constants, so
// it must not be pointed at a temporary string.
struct ChosenVault {
  std::string vault_id;
  std::string_view kdf_version;
};

constexpr std::string_view kRelayRejectedKey =
    "the sync relay rejected the configured api_key (401) \u2014 fix sync.api_key in config.json and restart";

// The relay vault id for a passphrase whose vault has none pinned: the version-2 id unless the
// relay holds blobs only under the version-1 id. The error is the text of the failed probe.
asio::awaitable<std::expected<ChosenVault, std::string>> resolve_vault_id(const std::string& passphrase,
                                                                         const std::string& server_url,
                                                                         const std::optional<std::string>& api_key) {
  // Each co_await stands in a statement of its own: GCC 12 corrupts a string produced by a
  // co_await inside a braced initialiser.
  ChosenVault v2;
  // The lambda borrows the passphrase by reference. That holds because the result is awaited here,
  // and start_sync keeps its own arguments alive while it awaits this coroutine.
  v2.vault_id = co_await sync::run_off_workers([&passphrase] { return sync::derive_vault_id_v2(passphrase); });
  v2.kdf_version = sync::kKdfVersionV2;
  // Without an api_key no probe is made, so version 2 is chosen without knowing what the relay
  // holds.
  if (!api_key) co_return v2;
  auto second =
      co_await sync::run_off_workers([&] { return sync::probe_relay_vault(server_url, v2.vault_id, api_key); });
  // A failed probe must not count as "no blobs": the caller pins the answer, and a passing network
  // error could then fix the version-2 id for a vault whose blobs lie under version 1.
  if (!second) co_return std::unexpected(second.error());
  if (*second == sync::RelayProbe::Unauthorized) co_return std::unexpected(std::string(kRelayRejectedKey));
  // Version 2 wins even if version 1 holds blobs too; the version-1 id is derived only when this
  // probe finds none.
  if (*second == sync::RelayProbe::HasBlobs) co_return v2;

  ChosenVault v1;
  v1.vault_id = co_await sync::run_off_workers([&passphrase] { return sync::derive_vault_id_v1(passphrase); });
  v1.kdf_version = sync::kKdfVersionV1;
  auto first =
      co_await sync::run_off_workers([&] { return sync::probe_relay_vault(server_url, v1.vault_id, api_key); });
  if (!first) co_return std::unexpected(first.error());
  if (*first == sync::RelayProbe::Unauthorized) co_return std::unexpected(std::string(kRelayRejectedKey));
  if (*first == sync::RelayProbe::HasBlobs) co_return v1;
  // Neither id holds blobs, so a new vault starts on version 2.
  co_return v2;
}

// Takes vault_id by value and uses it twice: the client is built from it first, and only then is
// it moved into the published keys. Swapping those steps would give the client an empty or
// unspecified id.
void spawn_task(const asio::any_io_executor& executor, AppState& state, const LooseSyncSettings& settings,
                const std::string& server_url, std::string vault_id, const sync::SyncKey& enc_key,
                const sync::SyncKey& hmac_key, SyncTrigger::Subscriber trigger, std::string_view started_message) {
  const std::uint64_t initial_clock = sync::load_vector_clock(state.vault_dir);
  auto client = std::make_shared<const sync::SyncClient>(sync::build_sync_client(
      server_url, vault_id, enc_key, hmac_key, state.device_id, settings.api_key, initial_clock));
  // Filled completely before it is assigned to state.sync_keys, so nobody reaches a half-set key
  // record through the state.
  auto keys = std::make_shared<SyncKeys>();
  keys->vault_id = std::move(vault_id);
  keys->enc_key = enc_key;
  keys->hmac_key = hmac_key;
  state.sync_keys = std::move(keys);
  const std::chrono::seconds interval = sync_loop_interval(settings);
  log::info(kTarget, started_message,
            {{"server_url", server_url},
             {"interval_secs", std::to_string(interval.count())},
             {"initial_clock", std::to_string(initial_clock)}});
  sync::SyncContext context;
  context.client = std::move(client);
  context.store = state.store;
  context.vault_dir = state.vault_dir;
  context.events = state.events;
  // Captures nothing, so the callback stays valid after this call has returned and the loop still
  // holds it.
  context.memory_json = [](const Tovrel& memory) { return tovrel_to_json(memory); };
  // Both environment variables are read once per start, so a changed value takes effect only after
  // a restart, and their warnings appear only when a loop is really started.
  context.look_back_period = look_back_period();
  context.page_time = page_time();
  context.started_at = state.started_at;
  sync::spawn_sync_loop(executor, std::move(context), interval, std::move(trigger));
}

}  // namespace

// state and passphrase are references used across suspension points, so the caller must keep both
// alive until the awaitable completes.
asio::awaitable<SyncStartup> start_sync(AppState& state, const std::optional<std::string>& passphrase,
                                        SyncTrigger::Subscriber trigger) {
  SyncStartup outcome;
  const LooseSyncSettings settings = read_sync_settings(state.vault_dir);
  state.sync_enabled = settings.enabled;
  if (!settings.enabled) co_return outcome;
  const std::string server_url = settings.server_url.value_or(std::string(kServeDefaultRelayUrl));

  // Every request to the relay would carry it, and fail before it is sent: said once, here.
  if (settings.api_key_refusal) {
    log::error(kTarget, *settings.api_key_refusal + " \u2014 sync disabled");
    to_stderr("ERROR: " + *settings.api_key_refusal + " \u2014 fix config.json and restart.");
    state.sync_enabled = false;
    co_return outcome;
  }

  // A complete pair takes precedence over a passphrase. The vault id must then be pinned, because
  // ids are derived only from a passphrase, which this branch sets aside.
  if (settings.enc_key && settings.hmac_key) {
    if (passphrase) log::info(kTarget, "using stored team-handoff keys for sync (passphrase ignored for sync)");
    if (!settings.vault_id) {
      log::error(kTarget,
                 "sync keys are set but sync.vault_id is missing \u2014 team-handoff sync requires the pinned shared "
                 "vault id; sync disabled");
      to_stderr(
          "ERROR: sync.enc_key_b64/hmac_key_b64 are set but sync.vault_id is missing. Team-handoff sync needs the "
          "pinned vault id \u2014 add \"sync\": {\"vault_id\": \"...\"} to config.json and restart.");
      co_return outcome;
    }
    // The loop gets the executor this coroutine runs on.
    spawn_task(co_await asio::this_coro::executor, state, settings, server_url, *settings.vault_id, *settings.enc_key,
               *settings.hmac_key, std::move(trigger), "Starting sync loop (team-handoff keys)");
    outcome.team_keys = true;
    co_return outcome;
  }

  // Exactly one key is set here, as the full pair returned above. Falling through to the
  // passphrase would silently ignore the half that was configured.
  if (settings.enc_key || settings.hmac_key) {
    log::error(kTarget, "sync.enc_key_b64 and sync.hmac_key_b64 must both be set (or neither) \u2014 sync disabled");
    to_stderr(
        "ERROR: only one of sync.enc_key_b64 / sync.hmac_key_b64 is set in config.json. Team-handoff keys come in "
        "pairs \u2014 fix config.json and restart.");
    state.sync_enabled = false;
    co_return outcome;
  }

  if (!passphrase) {
    log::error(kTarget,
               "Sync is enabled but no passphrase is set. Sync requires a passphrase for E2E encryption. Restart with "
               "--passphrase or set a passphrase during init.");
    to_stderr(
        "ERROR: Sync is enabled in config but no passphrase provided. Sync requires a passphrase for E2E encryption. "
        "Restart tovreld with --passphrase.");
    co_return outcome;
  }

  std::string vault_id;
  // A pinned id is used as it stands, with no derivation or probe, so later starts do not depend
  // on the relay answering here.
  if (settings.vault_id) {
    vault_id = *settings.vault_id;
  } else {
    auto chosen = co_await resolve_vault_id(*passphrase, server_url, settings.api_key);
    // Returns before the pin, so a failed probe writes nothing and the next start resolves the id
    // afresh.
    if (!chosen) {
      log::error(kTarget, "sync disabled: vault id resolution failed", {{"error", chosen.error()}});
      co_return outcome;
    }
    (void)pin_sync_vault_id(state.vault_dir, chosen->vault_id, chosen->kdf_version);
    log::info(kTarget, "vault_id unset \u2014 converged with relay and pinned to config",
              {{"vault_id", chosen->vault_id}, {"kdf_version", std::string(chosen->kdf_version)}});
    // Moved only now, since the pin and the log line above still read it.
    vault_id = std::move(chosen->vault_id);
  }
  // The keys depend on the passphrase alone: a version-1 and a version-2 vault id get the same
  // pair.
  const sync::SyncKeyPair keys =
      co_await sync::run_off_workers([&passphrase] { return sync::derive_sync_keys(*passphrase); });
  spawn_task(co_await asio::this_coro::executor, state, settings, server_url, std::move(vault_id), keys.enc_key,
             keys.hmac_key, std::move(trigger), "Starting sync loop");
  co_return outcome;
}

}  // namespace tovrel
