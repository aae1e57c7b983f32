#include "routes/sync_status.hpp"

#include <filesystem>
#include <system_error>

#include <nlohmann/json.hpp>

#include "config/config_loose.hpp"
#include "http/api_error.hpp"
#include "routes/shared_probe.hpp"
#include "sync/relay_client.hpp"
#include "sync/relay_http.hpp"
#include "sync/state_files.hpp"
#include "tovrel-format/sync_store.hpp"

namespace tovrel {

// What the status shows of the relay's /health.
struct RelayHealthShown {
  bool reachable = false;
  std::optional<std::string> version;
  std::uint64_t vaults = 0;
};

struct SyncStatusProbes {
  SharedProbe<RelayHealthShown> health;
};

boost::asio::awaitable<http::Response> trigger_sync_now(AppState state) {
  if (!read_sync_settings(state.vault_dir).enabled) {
    co_return to_response(new_api_error("sync_disabled", "Sync is not enabled in config.json", 409));
  }
  if (state.sync_trigger) state.sync_trigger->set(std::monostate{});
  http::Response reply = json_reply(nlohmann::json{{"status", "sync_triggered"}});
  reply.status = 202;
  co_return reply;
}

boost::asio::awaitable<http::Response> get_sync_status(AppState state, std::shared_ptr<SyncStatusProbes> probes) {
  const LooseSyncSettings settings = read_sync_settings(state.vault_dir);
  const sync::SyncStateFile saved = sync::read_sync_state(state.vault_dir);

  std::uint64_t pending_deletions = 0;
  std::uint64_t pending_push = 0;
  {
    auto guard = co_await state.store->lock();
    auto counted = co_await guard->with_connection_async([](sql::Connection& conn) { return count_tombstones(conn); });
    pending_deletions = counted.value_or(0);
  }
  {
    auto guard = co_await state.store->lock();
    auto counted = co_await guard->with_connection_async(
        [](sql::Connection& conn) { return count_unsynced(conn, kPendingPushCap); });
    pending_push = counted.value_or(0);
  }
  const sync::DeviceFile device = sync::read_device_file(state.vault_dir);

  RelayHealthShown relay;
  if (settings.enabled && settings.server_url) {
    // The time limit runs from this request's arrival, a wait for another's probe included.
    const sync::RelayEndpoint endpoint = sync::status_endpoint(*settings.server_url, settings.api_key);
    const std::string key = endpoint.server_url + '\n' + (settings.api_key ? "key " + *settings.api_key : "no key");
    relay = co_await probes->health.get(key, [&endpoint]() -> boost::asio::awaitable<RelayHealthShown> {
      auto health = co_await sync::run_off_workers([&endpoint] { return sync::fetch_relay_health(endpoint); });
      if (!health) co_return RelayHealthShown{};
      co_return RelayHealthShown{true, health->version, health->vaults};
    });
  }
  bool running = false;
  if (settings.enabled) {
    std::error_code ec;
    running = std::filesystem::exists(state.vault_dir / "config.json", ec) && !ec;
  }

  auto text_or_null = [](const std::optional<std::string>& text) -> nlohmann::ordered_json {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json reply;
  reply["configured"] = settings.enabled;
  reply["server_url"] = text_or_null(settings.server_url);
  reply["running"] = running;
  reply["last_pull"] = text_or_null(saved.updated_at);
  reply["last_push"] = text_or_null(saved.last_push);
  reply["local_clock"] = saved.vector_clock.value_or(0);
  reply["pending_deletions"] = pending_deletions;
  reply["device_id"] = device.device_id.value_or("unknown");
  reply["device_name"] = device.label.value_or("unknown");
  reply["remote_device_count"] = relay.vaults;
  reply["remote_reachable"] = relay.reachable;
  reply["remote_version"] = text_or_null(relay.version);
  reply["interval_secs"] = settings.interval_secs;  // as written: the task waits at least 5 s
  reply["pending_push_count"] = pending_push;
  // While pulls fail (the relay unreachable, pages that cannot arrive), why; null once one arrived.
  reply["last_pull_error"] = text_or_null(saved.last_pull_error);
  // While a pull page has been under way for a while: which, for how long, how much arrived. Only
  // a running sync task has pages under way (the file may still tell of one that a daemon stopped
  // during).
  reply["pull_under_way"] = text_or_null(state.sync_keys ? saved.pull_under_way : std::nullopt);
  // Sync was set up anew and its first pull has not reached the relay's present since then: until
  // it has, nothing held before is pushed.
  reply["awaiting_first_pull_since"] = text_or_null(state.sync_keys ? saved.awaiting_first_pull_since : std::nullopt);
  co_return json_reply(reply);
}

std::vector<http::Route> sync_status_routes(const AppState& state) {
  std::vector<http::Route> routes;
  routes.push_back({"POST", "/sync/now", [state](http::Request&) { return trigger_sync_now(state); }});
  auto probes = std::make_shared<SyncStatusProbes>();
  routes.push_back({"GET", "/sync/status", [state, probes](http::Request&) { return get_sync_status(state, probes); }});
  return routes;
}

}  // namespace tovrel
