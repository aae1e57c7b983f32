#pragma once
// GET /health: a one-look summary of the running daemon, answered without an API key and never
// with an error.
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

// The report: always 200 with the keys in alphabetical order.
boost::asio::awaitable<http::Response> get_health(std::shared_ptr<const HealthSources> sources);

// The route entry GET /health.
http::Route health_route(HealthSources sources);

}  // namespace tovrel
