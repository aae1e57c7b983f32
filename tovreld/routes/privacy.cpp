/*
 * Answers the privacy audit by reading the vault's figures under lock, then building the JSON
 * reply with no lock held. The database size and the retention setting are read from the vault
 * directory after the unlock, so they may be slightly newer than the figures beside them. The
 * route hands each call its own copy of the state.
 */
#include "routes/privacy.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "config/config_loose.hpp"
#include "http/api_error.hpp"
#include "routes/vault_reach.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/vault_reports.hpp"

namespace tovrel {

namespace {

// The grouping's name is a parameter because it becomes the JSON key: a group of 3 under "layer"
// gives an object with count 3 and the group's name as layer. No groups give an empty array, not
// null.
nlohmann::json group_list(const std::vector<GroupCount>& groups, const char* key) {
  nlohmann::json list = nlohmann::json::array();
  for (const GroupCount& g : groups) list.push_back({{"count", g.count}, {key, g.name}});
  return list;
}

nlohmann::json excerpt_json(const std::optional<MemoryExcerpt>& e) {
  if (!e) return nullptr;
  return {{"created_at", e->created_at}, {"id", e->id}, {"snippet", e->snippet}};
}

}  // namespace

std::string human_size(std::uint64_t bytes) {
  static constexpr std::array<const char*, 4> kUnits = {"B", "KB", "MB", "GB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  if (bytes >= 1024) {
    value /= 1024.0;
    unit = 1;
    // The unit test stops the division at GB, so 2048 GB prints as "2048.0 GB". 1536 bytes are
    // divided once and print as "1.5 KB".
    while (value >= 1024.0 && unit + 1 < kUnits.size()) {
      value /= 1024.0;
      ++unit;
    }
  }
  // The nearest one-decimal number; an exact tie takes the even digit.
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

boost::asio::awaitable<http::Response> get_privacy_audit(AppState state) {
  SharedStore::Guard guard = co_await state.store->lock();
  ConnectionGuard conn = co_await guard->lock_async();
  auto figures = read_privacy_figures(*conn);
  // The connection came through the store guard, so it is released first. Both go before the error
  // check, so neither outcome builds its reply under a lock.
  conn.unlock();
  guard.unlock();
  if (!figures) co_return to_response(new_api_error("internal_error", figures.error().to_string(), 500));

  const std::uint64_t db_size = vault_database_size(state.vault_dir);
  const std::optional<std::uint64_t> retention = read_privacy_retention_days(state.vault_dir);

  nlohmann::json reply = nlohmann::json::object();
  // Every key is assigned whatever the vault holds, so clients can rely on one reply shape and
  // find null where a value is missing.
  reply["avg_age_days"] = json::or_null(figures->avg_age_days);
  reply["breakdown"] = {{"by_layer", group_list(figures->by_layer, "layer")},
                        {"by_project", group_list(figures->by_project, "project")},
                        {"by_source", group_list(figures->by_source, "source")}};
  reply["db_size_bytes"] = db_size;
  reply["estimated_db_size_human"] = human_size(db_size);
  reply["local_only"] = !state.sync_enabled;
  reply["newest_date"] = json::or_null(figures->newest_date);
  reply["newest_memory"] = excerpt_json(figures->newest_memory);
  reply["oldest_date"] = json::or_null(figures->oldest_date);
  reply["oldest_memory"] = excerpt_json(figures->oldest_memory);
  reply["retention_days"] = json::or_null(retention);
  reply["sync_enabled"] = state.sync_enabled;
  reply["total_embeddings"] = figures->total_embeddings;
  reply["total_links"] = figures->total_links;
  reply["total_memories"] = figures->total_memories;
  co_return json_reply(reply);
}

std::vector<http::Route> privacy_routes(const AppState& state) {
  // The coroutine takes the state by value, so its frame owns a copy that lasts across its
  // suspensions.
  return {{"GET", "/privacy/audit", [state](http::Request&) { return get_privacy_audit(state); }}};
}

}  // namespace tovrel
