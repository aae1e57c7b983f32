#include "routes/teams.hpp"

#include <nlohmann/json.hpp>

#include "config/config_loose.hpp"
#include "http/api_error.hpp"
#include "sync/relay_client.hpp"
#include "sync/relay_http.hpp"
#include "sync/state_files.hpp"

namespace tovrel {

nlohmann::json mark_self_devices(const nlohmann::json& devices, std::string_view self_id) {
  nlohmann::json out = nlohmann::json::array();
  if (!devices.is_array()) return out;
  for (const nlohmann::json& entry : devices) {
    if (!entry.is_object()) {
      out.push_back(entry);
      continue;
    }
    nlohmann::json marked = entry;  // nlohmann::json keeps members in name order
    const auto id = entry.find("device_id");
    marked["is_self"] = id != entry.end() && id->is_string() && id->get_ref<const std::string&>() == self_id;
    out.push_back(std::move(marked));
  }
  return out;
}

boost::asio::awaitable<http::Response> get_teams_status(AppState state) {
  const LooseSyncSettings settings = read_sync_settings(state.vault_dir);
  if (!settings.enabled) {
    co_return to_response(new_api_error("sync_disabled", "Sync is not enabled in config.json", 409));
  }
  const sync::SyncStateFile saved = sync::read_sync_state(state.vault_dir);
  const std::string self_id = sync::read_device_file(state.vault_dir).device_id.value_or("unknown");

  bool reachable = false;
  nlohmann::json devices = nlohmann::json::array();
  if (settings.server_url && settings.vault_id) {
    // The vault id travels as one percent-encoded path segment, whatever it holds.
    const sync::RelayEndpoint endpoint = sync::status_endpoint(*settings.server_url, settings.api_key);
    const std::string vault_id = *settings.vault_id;
    auto listed =
        co_await sync::run_off_workers([&endpoint, &vault_id] { return sync::list_relay_devices(endpoint, vault_id); });
    if (listed && listed->status >= 200 && listed->status <= 299) {
      reachable = true;
      if (listed->devices) devices = mark_self_devices(*listed->devices, self_id);
    }
  }

  auto text_or_null = [](const std::optional<std::string>& text) -> nlohmann::ordered_json {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json reply;
  reply["vault_id"] = text_or_null(settings.vault_id);
  reply["name"] = text_or_null(settings.name);
  reply["server_url"] = text_or_null(settings.server_url);
  reply["remote_reachable"] = reachable;
  reply["devices"] = nlohmann::ordered_json::parse(devices.dump());
  reply["last_push"] = text_or_null(saved.last_push);
  reply["last_pull"] = text_or_null(saved.updated_at);
  reply["last_push_error"] = text_or_null(saved.last_push_error);
  co_return json_reply(reply);
}

std::vector<http::Route> teams_routes(const AppState& state) {
  return {{"GET", "/teams/status", [state](http::Request&) { return get_teams_status(state); }}};
}

}  // namespace tovrel
