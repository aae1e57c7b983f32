#pragma once
// `tovrel devices`, `devices-rename` and `devices-revoke`: the devices that sync a vault through
// the relay, listed, renamed and revoked with the vault's relay API key. Nothing on this machine
// changes.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "tovrel-core/error.hpp"

namespace tovrel {

namespace device_action {
struct List {};
struct Rename {
  std::string device_id;
  std::string label;
};
struct Revoke {
  std::string device_id;
};
}  // namespace device_action
using DeviceAction = std::variant<device_action::List, device_action::Rename, device_action::Revoke>;

// `yes` skips the revoke confirmation (which needs a terminal otherwise). Sends at most one
// request and blocks while it runs: the command line has nothing else to do meanwhile.
std::expected<void, Error> manage_devices(const std::optional<std::filesystem::path>& vault,
                                          const std::optional<std::string>& server_url, const DeviceAction& action,
                                          bool yes);

}  // namespace tovrel
