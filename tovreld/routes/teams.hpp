#pragma once
// GET /teams/status: which shared vault this daemon syncs, under which name and relay, the
// devices the relay lists for it (this device marked "is_self"), and the outcome of the sync
// task's last push. Reads the vault's files at request time; writes nothing.
#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

// How much of the relay's device list the reply shows: a relay may send a list of any length
// (up to its reply's 1 MiB), and each request would build all of it.
inline constexpr std::size_t kMaxShownDevices = 256;
inline constexpr std::size_t kMaxDeviceEntryValues = 32;      // values of one entry, its own included
inline constexpr std::size_t kMaxShownDeviceBytes = 64 * 1024;  // of the compact array, entries whole

// The relay's device entries as the reply shows them: every object gets "is_self" (true only
// when its "device_id" is the text `self_id`) and its members in name order; other elements
// are copied. Bounded: at most kMaxShownDevices entries, and no more than fit whole in
// kMaxShownDeviceBytes; of each entry its first kMaxDeviceEntryValues values (depth first),
// texts cut as bounded_outside_text cuts them, members of over-long names left out.
nlohmann::json mark_self_devices(const json::Value& devices, std::string_view self_id);

// The relay probes that requests of one router share (shared_probe.hpp).
struct TeamsProbes;

// 200 with the status, or 409 "sync_disabled" when config.json does not enable sync. The relay's
// answer serves every request that asks the same within a few seconds of it.
boost::asio::awaitable<http::Response> get_teams_status(AppState state, std::shared_ptr<TeamsProbes> probes);

std::vector<http::Route> teams_routes(const AppState& state);

}  // namespace tovrel
