/*
 * Lists, renames or revokes the devices that sync to a vault by sending one HTTP request to its
 * relay. The relay address, key, vault id and this machine's device id are gathered first and go
 * into one shared call, which each action completes with its method and URL. Local checks such as
 * the label length, the own-device test and the confirmation come before the request, so a refusal
 * there sends nothing. Text from the relay passes through `shown` before it is printed.
 */
#include "cli/devices.hpp"

#include <charconv>

#include "cli/cli_helpers.hpp"
#include "cli/vault_access.hpp"
#include "config/config_loose.hpp"
#include "config/paths.hpp"
#include "setup/relay_setup.hpp"
#include "setup/sync_preset.hpp"
#include "setup/terminal.hpp"
#include "sync/relay_client.hpp"
#include "sync/relay_http.hpp"
#include "sync/state_files.hpp"
#include "tovrel-core/http_status.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {
namespace {

// The error message for long labels spells out 128 itself, so both must change together.
constexpr std::size_t kMaxLabelChars = 128;

// Pads on the right to `width` characters (not bytes).
std::string padded(std::string text, std::size_t width) {
  const std::size_t length = unicode_length(text);
  // Longer text passes through uncut; the table code shortens it with ellipsize beforehand.
  if (length < width) text.append(width - length, ' ');
  return text;
}

// What the relay says about a refusal: its "error" text (cut to the bound of outside text), else
// "unknown error"; terminal-safe.
std::string refusal_text(const sync::HttpReply& reply) {
  // A reply that does not parse and one without a text "error" both end in the fallback, so
  // callers can always append the result.
  if (auto body = reply_json(reply)) {
    if (auto text = text_member(*body, "error")) return shown(bounded_outside_text(*text));
  }
  return "unknown error";
}

std::string status_and_reason(long status) { return http_status::status_text(status); }

// Only integers that fit a signed 64-bit value are printed. A missing member, 3.0, "3" or a number
// above 2^63 - 1 reads as "0", so one odd entry does not spoil the listing.
std::string blob_count(const nlohmann::json& device) {
  if (device.is_object()) {
    auto it = device.find("blob_count");
    if (it != device.end()) {
      // nlohmann's is_number_integer is also true for unsigned values, so they are excluded here
      // and get their own range check below.
      if (it->is_number_integer() && !it->is_number_unsigned()) return std::to_string(it->get<std::int64_t>());
      if (it->is_number_unsigned() &&
          it->get<std::uint64_t>() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::to_string(it->get<std::uint64_t>());
      }
    }
  }
  return "0";
}

// Builds one line of the table for any JSON value; absent fields become a dash or "?". The widths
// 18, 14, 5 and 20 match the heading printed by the list action and must change with it.
std::string device_row(const nlohmann::json& device, const std::optional<std::string>& own_id) {
  const auto label = text_member(device, "label");
  const auto id = text_member(device, "device_id");
  const auto seen = text_member(device, "last_seen");
  bool revoked = false;
  if (device.is_object()) {
    auto it = device.find("revoked");
    revoked = it != device.end() && it->is_boolean() && it->get<bool>();
  }
  const std::string shown_id = id ? *id : "?";
  // Compares the real id, not the "?" placeholder, so a row without an id is never marked as this
  // device.
  const bool mine = own_id && id && *own_id == *id;
  std::string status = revoked && mine ? "revoked, this device" : revoked ? "revoked" : mine ? "this device" : "";
  std::string count = blob_count(device);
  // Right-aligned: "12" becomes "   12". A count of more than five digits is kept whole and pushes
  // the rest of the row to the right.
  if (count.size() < 5) count.insert(0, 5 - count.size(), ' ');
  // `shown` runs before the shortening so that the width is measured on the text that is printed.
  // A 20-character label keeps 17 characters and the ellipsis, filling its 18 columns exactly.
  return "  " + padded(ellipsize(label && !label->empty() ? shown(*label) : "\u2014", 18), 18) + " " +
         padded(ellipsize(shown(shown_id), 14), 14) + " " + count + "  " +
         padded(ellipsize(seen ? shown(*seen) : "\u2014", 20), 20) + " " + status + "\n";
}

// One request; a transport failure is the "cannot reach" error naming the server as configured.
std::expected<sync::HttpReply, Error> send_to_relay(const sync::HttpCall& call, const std::string& server) {
  auto reply = sync::perform_http(call);
  if (!reply) return std::unexpected(cannot_reach(server, reply.error().text));
  // A reply with an error status counts as success here; each caller judges the status and words
  // its own message.
  return std::move(*reply);
}

}  // namespace

// Success means that the relay answered with a 2xx status or that the user declined the
// revocation. `yes` matters only for revoking, where it skips the prompt.
std::expected<void, Error> manage_devices(const std::optional<std::filesystem::path>& vault,
                                          const std::optional<std::string>& server_url, const DeviceAction& action,
                                          bool yes) {
  auto located = locate_cli_vault_dir(vault);
  if (!located) return std::unexpected(std::move(located.error()));
  const std::filesystem::path vault_dir = std::move(*located);
  // The relay, its key and this device's id come from the vault's files: not from ones someone
  // else put there.
  if (auto checked = check_vault_files(vault_dir); !checked) return std::unexpected(Error(checked.error()));
  const std::optional<nlohmann::json> config = read_loose_config(vault_dir);
  const LooseSyncSettings settings = sync_settings_from(config);
  // Tested before the key itself, so that a refused key is reported with its reason and not as a
  // missing one.
  if (settings.api_key_refusal) return std::unexpected(Error(*settings.api_key_refusal));
  const std::optional<std::string>& key = settings.api_key;
  if (!key || key->empty()) {
    return std::unexpected(Error(vault_dir.string() +
                                    " has no sync key configured.\n"
                                    "Run `tovrel pair <code>` (or `tovrel link`) first \u2014 the device routes\n"
                                    "authenticate with the vault's sync key."));
  }
  std::string server;
  // An explicit server takes precedence; the configured one is used only if it is non-empty text.
  if (server_url) {
    server = *server_url;
  } else if (const nlohmann::json* configured = loose_member(config, "sync", "server_url");
             configured != nullptr && configured->is_string() && !configured->get<std::string>().empty()) {
    server = configured->get<std::string>();
  } else {
    return std::unexpected(
        Error("no sync server configured for " + vault_dir.string() + " \u2014 run `tovrel pair` or `tovrel link`."));
  }
  auto vault_id = resolve_sync_vault_id(vault_dir, std::nullopt);
  if (!vault_id) return std::unexpected(vault_id.error());

  // Trailing slashes are removed so that the path does not begin with a double slash, and the
  // vault id is encoded so that a "/" inside it stays within one segment. The other two actions
  // append the device id to this URL.
  const std::string list_url =
      sync::strip_trailing_slashes(server) + "/v1/vaults/" + sync::encode_path_segment(*vault_id) + "/devices";
  sync::HttpCall call;
  call.bearer = *key;
  call.limits.timeout = kSetupRequestTimeout;
  // Needed to mark the own row in the list and to refuse revoking this machine.
  const std::optional<std::string> own_id = sync::read_device_file(vault_dir).device_id;

  if (std::holds_alternative<device_action::List>(action)) {
    call.url = list_url;
    auto reply = send_to_relay(call, server);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status < 200 || reply->status > 299) {
      return std::unexpected(Error("relay rejected the device list (" + status_and_reason(reply->status) +
                                      "): " + refusal_text(*reply)));
    }
    auto body = reply_json(*reply);
    if (!body) return std::unexpected(Error(body.error()));
    // An absent or non-array "devices" is an error, whereas an empty array is a valid answer with
    // its own message below.
    const nlohmann::json* devices = body->is_object() && body->contains("devices") ? &(*body)["devices"] : nullptr;
    if (devices == nullptr || !devices->is_array()) {
      return std::unexpected(Error("relay response missing the devices list"));
    }
    if (devices->empty()) {
      print_out("\n  No devices synced to vault " + shown(*vault_id) +
                ".\n  (a device appears after its first sync \u2014 start the daemon)\n\n");
      return {};
    }
    std::string out = "\n  Devices synced to vault " + shown(*vault_id) + ":\n";
    out += "  LABEL              DEVICE ID      BLOBS  LAST SEEN            STATUS\n";
    for (const auto& device : *devices) out += device_row(device, own_id);
    out += "\n  Rename:  tovrel devices-rename <device-id> <label>\n  Revoke:  tovrel devices-revoke <device-id>\n\n";
    print_out(out);
    return {};
  }

  if (auto* rename = std::get_if<device_action::Rename>(&action)) {
    // Trimmed before both checks: a label of only spaces counts as empty, and 128 characters with
    // spaces around them still fit.
    const std::string label = unicode_trim(rename->label);
    if (label.empty()) return std::unexpected(Error("label cannot be empty"));
    if (const std::size_t chars = unicode_length(label); chars > kMaxLabelChars) {
      return std::unexpected(Error("label is too long (" + std::to_string(chars) + " chars \u2014 max 128)"));
    }
    call.method = "PATCH";
    call.url = list_url + "/" + sync::encode_path_segment(rename->device_id);
    call.json_body = json::dump_compact(nlohmann::json{{"label", label}});
    auto reply = send_to_relay(call, server);
    if (!reply) return std::unexpected(reply.error());
    if (reply->status >= 200 && reply->status <= 299) {
      // The relay's version of the label wins if the reply carries one; a 2xx reply without it
      // still counts as success, and the label sent is printed.
      std::string stored = label;
      if (auto body = reply_json(*reply)) {
        if (auto text = text_member(*body, "label")) stored = *text;
      }
      print_out("\n  \u2705 Device " + shown(rename->device_id) + " is now \"" + shown(stored) +
                "\" \u2014 shown in Account & Sync \u2192 Devices.\n\n");
      return {};
    }
    // 403 and 404 get advice of their own; any other status falls through to the general message
    // with the relay's reason.
    const std::string status = status_and_reason(reply->status);
    if (reply->status == 403) {
      return std::unexpected(Error("this vault's sync key cannot rename devices (" + status + ": " +
                                      refusal_text(*reply) +
                                      ").\nRename from the site instead: Account & Sync \u2192 Devices."));
    }
    if (reply->status == 404) {
      return std::unexpected(Error("the relay does not support renaming devices (" + status +
                                      ").\nUpdate the relay, or rename from the site: Account & Sync \u2192 Devices."));
    }
    return std::unexpected(Error("rename failed (" + status + "): " + refusal_text(*reply)));
  }

  // std::get throws for any other alternative, so a new action has to be handled and return above
  // this line.
  const auto& revoke = std::get<device_action::Revoke>(action);
  // Comes before the prompt and does not look at `yes`, so --yes cannot override it.
  if (own_id && *own_id == revoke.device_id) {
    return std::unexpected(Error(
        "that's this machine's device id \u2014 revoking it would stop this daemon's\n"
        "pushes. If you mean it, revoke from the site: Account & Sync \u2192 Devices."));
  }
  if (!yes) {
    // Nobody could answer the prompt here. This is an error and not a silent "no", so a script
    // notices that nothing was revoked.
    if (!stdin_is_terminal()) {
      return std::unexpected(Error(
          "revoking a device needs confirmation \u2014 stdin is not a terminal.\nRe-run with --yes to skip the prompt."));
    }
    print_out("\n  \u26a0\ufe0f  Revoke device " + shown(revoke.device_id) + " from vault " + shown(*vault_id) +
              "?\n"
              "     The relay will stop accepting this device's pushes. It can still\n"
              "     read the vault's blobs until the vault is re-keyed \u2014 revocation\n"
              "     is not a wipe, and it does not free a device slot.\n");
    auto proceed = confirm_default_no("  Proceed? [y/N]");
    if (!proceed) return std::unexpected(proceed.error());
    // Declining returns success, unlike a failure to read the answer, and no request has been sent
    // yet.
    if (!*proceed) {
      print_out("\n  Revocation cancelled.\n\n");
      return {};
    }
  }
  call.method = "DELETE";
  call.url = list_url + "/" + sync::encode_path_segment(revoke.device_id);
  auto reply = send_to_relay(call, server);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status >= 200 && reply->status <= 299) {
    print_out("\n  \u2705 Device " + shown(revoke.device_id) + " revoked \u2014 the relay now rejects its pushes.\n\n");
    return {};
  }
  if (reply->status == 403) {
    return std::unexpected(Error("this vault's sync key cannot revoke devices (" +
                                    status_and_reason(reply->status) + ": " + refusal_text(*reply) +
                                    ").\nRevoke from the site instead: Account & Sync \u2192 Devices."));
  }
  // Unlike renaming, revoking has no special text for 404; it ends here with the relay's reason.
  return std::unexpected(Error("revoke failed (" + status_and_reason(reply->status) + "): " + refusal_text(*reply)));
}

}  // namespace tovrel
