#pragma once
// Whether this daemon syncs, with which keys and under which relay vault id, decided once at
// start-up from the vault's config.json "sync" section:
//   - both team keys (enc_key_b64, hmac_key_b64) with a pinned vault_id: the team's keys;
//   - no team key and a passphrase: keys derived from the passphrase, and the vault id pinned in
//     config.json or, on first use, the one the relay already holds blobs under (version 2, then
//     version 1; version 2 for a new vault, and without asking when no relay api_key is set),
//     pinned with its kdf_version;
//   - anything else: logged (and written to standard error) and the daemon runs without sync.
// Nothing here ends start-up.
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"

namespace tovrel {

struct SyncStartup {
  bool team_keys = false;  // the task runs on team hand-off keys
};

// Sets state.sync_enabled and, when the task starts, state.sync_keys; spawns the sync task on the
// current executor with `trigger`.
boost::asio::awaitable<SyncStartup> start_sync(AppState& state, const std::optional<std::string>& passphrase,
                                               SyncTrigger::Subscriber trigger);

}  // namespace tovrel
