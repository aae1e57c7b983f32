#pragma once
// POST /sync/now and GET /sync/status. Both decide from the vault's files as they are when the
// request arrives (config.json, sync_state.json, device.json), so an edit of config.json shows
// at once, although the running sync task only changes at the next start. Neither writes
// anything.
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"

namespace tovrel {

// The backlog that the status counts up to: a larger one is reported as this.
inline constexpr std::uint64_t kPendingPushCap = 1000;

// 202 {"status":"sync_triggered"} after waking the sync task (when one runs), or 409
// "sync_disabled" when config.json does not say "sync"."enabled": true.
boost::asio::awaitable<http::Response> trigger_sync_now(AppState state);

// The relay probes that requests of one router share (shared_probe.hpp).
struct SyncStatusProbes;

// Always 200: the settings, the task's saved state, this device, the local backlog and whether
// the relay answers its /health (5-second limit). The relay's answer serves every request that
// asks the same relay within a few seconds of it.
boost::asio::awaitable<http::Response> get_sync_status(AppState state, std::shared_ptr<SyncStatusProbes> probes);

std::vector<http::Route> sync_status_routes(const AppState& state);

}  // namespace tovrel
