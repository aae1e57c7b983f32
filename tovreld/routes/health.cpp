#include "routes/health.hpp"

#include <chrono>
#include <utility>

#include "routes/vault_reach.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/version.hpp"

namespace tovrel {

HealthSources health_sources(const AppState& state, std::function<QemHealth()> qem) {
  HealthSources s;
  s.store = state.store;
  s.vault_dir = state.vault_dir;
  s.started_at = state.started_at;
  s.device_id = state.device_id;
  if (state.sync_keys) s.vault_id = state.sync_keys->vault_id;
  s.sync_enabled = state.sync_enabled;
  s.passphrase_set = state.passphrase_set;
  s.qem = std::move(qem);
  return s;
}

namespace {

// What the route keeps from start to end: the sources, the vault's database as it reaches it, and
// the vault's name as the reply writes it.
struct HealthRoute {
  explicit HealthRoute(HealthSources s)
      : src(std::move(s)), vault(src.vault_dir), vault_quoted(json::quote(fs::shown_paths(src.vault_dir.string()))) {}
  HealthSources src;
  VaultReach vault;
  std::string vault_quoted;
};

boost::asio::awaitable<http::Response> get_health(std::shared_ptr<const HealthRoute> route) {
  const HealthSources& src = route->src;
  // The count is read on the store's counting connection: it never queues behind writes and
  // nothing else here holds a lock.
  std::int64_t memories_total = 0;
  if (src.store) {
    auto counted = co_await src.store->memory_count();
    if (counted) memories_total = *counted;
  }

  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(clock_now() - src.started_at).count();

  const VaultReach::Look vault = route->vault.look();

  const QemHealth qem = src.qem ? src.qem() : QemHealth{};

  // Written by hand in the members' alphabetical order: this route is what clients poll.
  std::string body;
  body.reserve(384);
  body += "{\"db_size_bytes\":";
  body += vault.size ? std::to_string(*vault.size) : std::string("null");
  body += ",\"device_id\":";
  json::append_quoted(body, src.device_id);
  body += ",\"memories_total\":";
  body += std::to_string(memories_total);
  body += ",\"qem_cache_entries\":";
  body += std::to_string(qem.cache_entries);
  body += ",\"qem_hit_rate\":";
  json::append_double(body, qem.hit_rate);
  body += ",\"qem_hits\":";
  body += std::to_string(qem.hits);
  body += ",\"qem_misses\":";
  body += std::to_string(qem.misses);
  // The daemon answers, so the reply stays 200 (clients read that as "running"); the status says
  // that it can no longer store anything, and "vault_error" why.
  body += vault.unreachable ? ",\"status\":\"vault_unreachable\"" : ",\"status\":\"ok\"";
  body += ",\"sync\":{\"enabled\":";
  body += src.sync_enabled ? "true" : "false";
  body += ",\"passphrase_set\":";
  body += src.passphrase_set ? "true" : "false";
  body += "},\"uptime_secs\":";
  body += std::to_string(static_cast<std::int64_t>(uptime));
  body += ",\"vault\":";
  body += route->vault_quoted;
  if (vault.unreachable) {
    body += ",\"vault_error\":";
    json::append_quoted(body, *vault.unreachable);
  }
  body += ",\"vault_id\":";
  if (src.vault_id) {
    json::append_quoted(body, *src.vault_id);
  } else {
    body += "null";
  }
  body += ",\"version\":";
  json::append_quoted(body, kVersion);
  body += '}';
  co_return http::Response::json(200, std::move(body));
}

}  // namespace

http::Route health_route(HealthSources sources) {
  auto shared = std::make_shared<const HealthRoute>(std::move(sources));
  return http::Route{"GET", "/health", [shared](http::Request&) { return get_health(shared); }};
}

}  // namespace tovrel
