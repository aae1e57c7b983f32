#include "routes/health.hpp"

#include <chrono>
#include <system_error>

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

boost::asio::awaitable<http::Response> get_health(std::shared_ptr<const HealthSources> sources) {
  const HealthSources& src = *sources;
  // The count is read on the store's counting connection: it never queues behind writes and
  // nothing else here holds a lock.
  std::int64_t memories_total = 0;
  if (src.store) {
    auto counted = co_await src.store->memory_count();
    if (counted) memories_total = *counted;
  }

  const auto uptime = std::chrono::duration_cast<std::chrono::seconds>(clock_now() - src.started_at).count();

  std::error_code ec;
  const auto size = std::filesystem::file_size(src.vault_dir / kVaultDatabaseFileName, ec);

  const QemHealth qem = src.qem ? src.qem() : QemHealth{};

  // Written by hand in the members' alphabetical order: this route is what clients poll.
  std::string body;
  body.reserve(384);
  body += "{\"db_size_bytes\":";
  body += ec ? std::string("null") : std::to_string(static_cast<std::uint64_t>(size));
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
  body += ",\"status\":\"ok\",\"sync\":{\"enabled\":";
  body += src.sync_enabled ? "true" : "false";
  body += ",\"passphrase_set\":";
  body += src.passphrase_set ? "true" : "false";
  body += "},\"uptime_secs\":";
  body += std::to_string(static_cast<std::int64_t>(uptime));
  body += ",\"vault\":";
  json::append_quoted(body, fs::shown_paths(src.vault_dir.string()));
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

http::Route health_route(HealthSources sources) {
  auto shared = std::make_shared<const HealthSources>(std::move(sources));
  return http::Route{"GET", "/health", [shared](http::Request&) { return get_health(shared); }};
}

}  // namespace tovrel
