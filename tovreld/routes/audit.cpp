/*
 * Answers a query over the access ledger and the recorded deletions. The parameters are checked
 * before the store lock is requested, so a malformed one never waits for it; both lists are then
 * read in a single connection call, and the JSON is built once the lock is gone. If either read
 * fails, the whole reply is an error rather than half a report.
 */
#include "routes/audit.hpp"

#include <algorithm>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/api_error.hpp"
#include "tovrel-core/json.hpp"
#include "http/query.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/audit_ledger.hpp"

namespace tovrel {

boost::asio::awaitable<http::Response> list_audit_events(AppState state, const http::Request& request) {
  auto query = Query::parse(request.query, {"since", "limit"});
  if (!query) co_return to_response(query.error());
  auto limit_param = query->get_u64("limit");
  if (!limit_param) co_return to_response(limit_param.error());
  // An absent limit becomes 100, and a larger one than 1000 is cut rather than refused: limit=5000
  // asks for 1000 rows of each list. The cap also keeps the cast to a signed type lossless.
  const auto limit = static_cast<std::int64_t>(std::min(limit_param->value_or(kAuditDefaultLimit), kAuditMaxLimit));

  const std::string since_text = query->get("since").value_or(std::string(kAuditDefaultSince));
  const auto since_time = parse_rfc3339(since_text);
  if (!since_time) {
    co_return to_response(new_api_error("bad_request", "since must be an RFC3339 timestamp, got: " + since_text, 400));
  }
  // The stored times are all UTC texts of one form, so this form of the bound makes the text
  // comparison a comparison of instants; a bound already in that form is unchanged.
  const std::string since = format_store_time(*since_time);

  std::vector<AccessEventRow> events;
  std::vector<Tombstone> deletions;
  {
    // Both lists under one hold of the store, so they show the same moment.
    SharedStore::Guard guard = co_await state.store->lock();
    // The rows leave through the captured locals, since the return value carries only success or
    // failure. Neither local is filled until both reads have worked.
    auto read = co_await guard->with_connection_async([&](sql::Connection& c) -> StoreResult<void> {
      auto e = list_access_events(c, since, limit);
      if (!e) return std::unexpected(std::move(e).error());
      auto d = list_tombstones_since(c, since, limit);
      if (!d) return std::unexpected(std::move(d).error());
      events = std::move(*e);
      deletions = std::move(*d);
      return {};
    });
    if (!read) co_return to_response(new_api_error("internal_error", read.error().to_string(), 500));
  }

  // Plain json sorts members by name, so the order they are written in here does not reach the
  // client.
  nlohmann::json event_list = nlohmann::json::array();
  for (const AccessEventRow& e : events) {
    event_list.push_back({{"at", e.at},
                          {"client", e.client},
                          {"content_hash", json::or_null(e.content_hash)},
                          {"memory_id", e.memory_id},
                          {"op", e.op}});
  }
  nlohmann::json deletion_list = nlohmann::json::array();
  for (const auto& [id, deleted_at] : deletions) deletion_list.push_back({{"deleted_at", deleted_at}, {"memory_id", id}});
  co_return json_reply(nlohmann::json{{"deletions", std::move(deletion_list)}, {"events", std::move(event_list)}});
}

std::vector<http::Route> audit_routes(const AppState& state) {
  return {{"GET", "/audit/events", [state](http::Request& r) { return list_audit_events(state, r); }}};
}

}  // namespace tovrel
