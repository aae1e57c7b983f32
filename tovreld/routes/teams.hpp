#pragma once
// GET /teams/status: which shared vault this daemon syncs, under which name and relay, the
// devices the relay lists for it (this device marked "is_self"), and the outcome of the sync
// task's last push. Reads the vault's files at request time; writes nothing.
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"

namespace tovrel {

// The relay's device entries as the reply shows them: every object gets "is_self" (true only
// when its "device_id" is the text `self_id`) and its members in name order; other elements
// are copied unchanged.
nlohmann::json mark_self_devices(const nlohmann::json& devices, std::string_view self_id);

// 200 with the status, or 409 "sync_disabled" when config.json does not enable sync.
boost::asio::awaitable<http::Response> get_teams_status(AppState state);

std::vector<http::Route> teams_routes(const AppState& state);

}  // namespace tovrel
