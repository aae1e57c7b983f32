/*
 * Answers the shared vault's status by joining its settings, the sync task's saved state and the
 * relay's device list. The settings decide first: with sync off nothing more is read, and without
 * a relay address or a vault id the relay is not asked and shows as unreachable. Otherwise a probe
 * shared between requests fetches the list, and marking and cutting happen inside the probe, so
 * requests that share it get the finished list. A relay that fails changes fields of the reply,
 * not its status.
 */
#include "routes/teams.hpp"

#include <nlohmann/json.hpp>

#include "config/config_loose.hpp"
#include "http/api_error.hpp"
#include "routes/shared_probe.hpp"
#include "sync/relay_client.hpp"
#include "sync/relay_http.hpp"
#include "sync/state_files.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {
namespace {

// A copy of `value` that takes at most `budget` values (each takes one, containers too).
nlohmann::json bounded_copy(const json::Value& value, std::size_t& budget) {
  // The caller must leave at least 1 in `budget`, or the unsigned count wraps round; both loops
  // below test for 0 before they recurse. Nested containers draw on the same count: a list of 40
  // numbers given 32 keeps 31 of them, the list itself taking one.
  --budget;
  switch (value.kind) {
    case json::Value::Kind::String:
      return bounded_outside_text(value.text);
    case json::Value::Kind::Array: {
      nlohmann::json out = nlohmann::json::array();
      for (const json::Value& item : value.items) {
        if (budget == 0) break;
        out.push_back(bounded_copy(item, budget));
      }
      return out;
    }
    case json::Value::Kind::Object: {
      nlohmann::json out = nlohmann::json::object();
      for (const auto& [name, member] : value.members) {
        if (budget == 0) break;
        // Skipped before the recursion, so a member left out takes nothing from the budget.
        if (name.size() > kOutsideTextBytes) continue;
        out[name] = bounded_copy(member, budget);
      }
      return out;
    }
    default:
      return json::to_nlohmann(value);
  }
}

// What the route shows of the relay's device list.
struct RelayDevicesShown {
  bool reachable = false;
  nlohmann::json devices = nlohmann::json::array();
};

}  // namespace

struct TeamsProbes {
  SharedProbe<RelayDevicesShown> devices;
};

nlohmann::json mark_self_devices(const json::Value& devices, std::string_view self_id) {
  nlohmann::json out = nlohmann::json::array();
  if (!devices.is_array()) return out;
  std::size_t bytes = 2;  // "[]"
  for (const json::Value& entry : devices.items) {
    if (out.size() == kMaxShownDevices) break;
    std::size_t budget = kMaxDeviceEntryValues;
    nlohmann::json shown = bounded_copy(entry, budget);  // nlohmann::json keeps members in name order
    if (entry.is_object()) {
      // Looked up in the relay's own entry, since the copy may have cut the id or run out of
      // budget before it. An "is_self" sent by the relay is overwritten.
      const json::Value* id = entry.find("device_id");
      shown["is_self"] = id != nullptr && id->is_string() && id->text == self_id;
    }
    // Each entry after the first adds a comma: entries of 10 and 20 bytes make 2 + 10 + 21 = 33.
    // The first entry that does not fit ends the list, even if a later one would.
    bytes += json::dump_compact(shown).size() + (out.empty() ? 0 : 1);
    if (bytes > kMaxShownDeviceBytes) break;
    out.push_back(std::move(shown));
  }
  return out;
}

boost::asio::awaitable<http::Response> get_teams_status(AppState state, std::shared_ptr<TeamsProbes> probes) {
  const LooseSyncSettings settings = read_sync_settings(state.vault_dir);
  if (!settings.enabled) {
    co_return to_response(new_api_error("sync_disabled", "Sync is not enabled in config.json", 409));
  }
  const sync::SyncStateFile saved = sync::read_sync_state(state.vault_dir);
  const std::string self_id = sync::read_device_file(state.vault_dir).device_id.value_or("unknown");

  RelayDevicesShown relay;
  if (settings.server_url && settings.vault_id) {
    // The vault id travels as one percent-encoded path segment, whatever it holds. The time limit
    // runs from this request's arrival, a wait for another's probe included.
    const sync::RelayEndpoint endpoint = sync::status_endpoint(*settings.server_url, settings.api_key);
    const std::string& vault_id = *settings.vault_id;
    // Holds what the shared answer depends on, self_id included because the list is marked inside
    // the probe. The prefix keeps an API key that reads "no key" apart from having none.
    std::string key = endpoint.server_url + '\n' + vault_id + '\n' + self_id + '\n' +
                      (settings.api_key ? "key " + *settings.api_key : "no key");
    relay = co_await probes->devices.get(
        std::move(key), [&endpoint, &vault_id, &self_id]() -> boost::asio::awaitable<RelayDevicesShown> {
          auto listed = co_await sync::run_off_workers(
              [&endpoint, &vault_id] { return sync::list_relay_devices(endpoint, vault_id); });
          RelayDevicesShown shown;
          // A 2xx reply without a device list still counts as reachable, with no devices.
          if (listed && listed->status >= 200 && listed->status <= 299) {
            shown.reachable = true;
            if (listed->devices) shown.devices = mark_self_devices(*listed->devices, self_id);
          }
          co_return shown;
        });
  }

  auto text_or_null = [](const std::optional<std::string>& text) -> nlohmann::ordered_json {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  nlohmann::ordered_json reply;
  reply["vault_id"] = text_or_null(settings.vault_id);
  reply["name"] = text_or_null(settings.name);
  reply["server_url"] = text_or_null(settings.server_url);
  reply["remote_reachable"] = relay.reachable;
  // The list is a name-ordered json and the reply an insertion-ordered one, so it is converted by
  // way of its text.
  reply["devices"] = nlohmann::ordered_json::parse(relay.devices.dump());
  reply["last_push"] = text_or_null(saved.last_push);
  reply["last_pull"] = text_or_null(saved.updated_at);
  reply["last_push_error"] = text_or_null(saved.last_push_error);
  reply["last_pull_error"] = text_or_null(saved.last_pull_error);
  // Only a running sync task has pages under way (the file may tell of one a daemon stopped during).
  reply["pull_under_way"] = text_or_null(state.sync_keys ? saved.pull_under_way : std::nullopt);
  co_return json_reply(reply);
}

std::vector<http::Route> teams_routes(const AppState& state) {
  auto probes = std::make_shared<TeamsProbes>();
  return {{"GET", "/teams/status", [state, probes](http::Request&) { return get_teams_status(state, probes); }}};
}

}  // namespace tovrel
