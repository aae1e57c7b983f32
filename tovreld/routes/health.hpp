#pragma once
// GET /health: a one-look summary of the running daemon, answered without an API key and never
// with an error. When the daemon can no longer reach the vault it opened (its directory deleted or
// moved to another file system, its database file removed or replaced), the reply is still 200
// but its "status" is "vault_unreachable" and "vault_error" (only then present) says why.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel {

// The novelty filter's figures as health reports them.
struct QemHealth {
  double hit_rate = 0.0;  // hits / (hits + misses), 0.0 when both are 0
  std::uint64_t cache_entries = 0;
  std::uint64_t hits = 0;
  std::uint64_t misses = 0;
};

// What the health route reads; all fixed at start-up but the store and the novelty figures.
struct HealthSources {
  std::shared_ptr<SharedStore> store;  // the store lock; no store counts 0 memories
  std::filesystem::path vault_dir;
  UtcTime started_at{};
  std::string device_id;
  std::optional<std::string> vault_id;  // the sync vault id, when sync runs
  bool sync_enabled = false;
  bool passphrase_set = false;
  // Reads the novelty filter's figures (hit rate first, then entries, hits, misses); empty
  // reads all zero.
  std::function<QemHealth()> qem;
};

// The sources from the application state; `qem` reads the novelty filter.
HealthSources health_sources(const AppState& state, std::function<QemHealth()> qem);

// The route entry GET /health: always 200 with the keys in alphabetical order. Build it once the
// vault is open: the database file found then is the one the daemon serves.
http::Route health_route(HealthSources sources);

}  // namespace tovrel
