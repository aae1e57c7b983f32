/*
 * Answers the insight requests by reading figures from the store and shaping them into JSON. Each
 * handler checks its input first, where it has any, then takes the store lock, reads through the
 * connection, and lets the lock go before it builds the reply. The pattern request passes its
 * times on to a separate analysis that needs neither store nor lock, so it can be called with a
 * plain list.
 */
#include "routes/analytics.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "http/api_error.hpp"
#include "http/query.hpp"
#include "http/request_body.hpp"
#include "routes/vault_reach.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-format/qem.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/vault_reports.hpp"

namespace tovrel {

namespace {

// Index 0 is Monday, matching the ISO weekday less 1 that the analysis counts by.
constexpr std::array<std::string_view, 7> kWeekdays = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                                       "Friday", "Saturday", "Sunday"};
// The order must match the indexes period_of returns.
constexpr std::array<std::string_view, 4> kPeriods = {"morning", "afternoon", "evening", "night"};
// Strength is the peak's share over an even share, so 1.8 means at least about 25.7% of the
// memories on one weekday (1.8 / 7) or 45% in one period (1.8 / 4).
constexpr double kNotableStrength = 1.8;
// Keeps tiny samples from counting: a single memory has a day strength of 7, but its count of 1 is
// below 3.
constexpr std::uint64_t kNotableCount = 3;
constexpr std::string_view kNoPattern =
    "Insufficient data to detect temporal patterns. Continue capturing memories to enable pattern detection.";

ApiError database_error(const StoreError& error) { return new_api_error("internal_error", error.to_string(), 500); }

// morning 06-11, afternoon 12-17, evening 18-23, night 00-05 (UTC hours)
std::size_t period_of(int hour) {
  // Expects an hour from 0 to 23: 6 gives 0, 12 gives 1, 18 gives 2, and 0 to 5 fall through to 3.
  if (hour >= 6 && hour < 12) return 0;
  if (hour >= 12 && hour < 18) return 1;
  if (hour >= 18) return 2;
  return 3;
}

// The index of the largest counter; a later counter equal to the best so far takes its place.
template <std::size_t N>
std::size_t peak_of(const std::array<std::uint64_t, N>& counts) {
  std::size_t best = 0;
  for (std::size_t i = 1; i < N; ++i) {
    // With counts {3, 1, 3} the result is 2, and with all counters at 0 it is the last index.
    if (counts[i] >= counts[best]) best = i;
  }
  return best;
}

// The empty form has only these two keys; the strengths and peaks are absent, not null.
nlohmann::json empty_pattern() {
  nlohmann::json pattern = nlohmann::json::object();
  pattern["description"] = kNoPattern;
  pattern["found"] = false;
  return nlohmann::json{{"pattern", std::move(pattern)}};
}

}  // namespace

std::expected<PatternsQuery, json::ParseError> read_patterns_query(const json::Value& value) {
  // The indexes 0 and 1 used below refer to the order of this name list, so the two have to change
  // together.
  auto fields = json::RecordFields::read(value, "PatternsQuery", {"query", "min_tovrels"});
  if (!fields) return std::unexpected(fields.error());
  PatternsQuery body;
  std::optional<std::string> query;
  TOVREL_TRY(json::read_optional(*fields, 0, query, json::read_string));
  body.query = query.value_or(std::string());
  // `body.min_tovrels` already holds its default, which stays when the field is absent.
  TOVREL_TRY(json::read_given(*fields, 1, body.min_tovrels, json::read_u64));
  return body;
}

// Counts the times by weekday and by part of the day, takes the peak of each and compares it with
// an even spread. The two are judged separately, and one that stands out is enough for the found
// form.
nlohmann::json analyze_creation_times(const std::vector<UtcTime>& times, std::uint64_t min_tovrels) {
  const std::uint64_t n = times.size();
  // With `min_tovrels` at 0 an empty list gets past this check, which is why the divisions below
  // test for n == 0.
  if (n < min_tovrels) return empty_pattern();

  std::array<std::uint64_t, 7> days{};
  std::array<std::uint64_t, 4> periods{};
  for (const UtcTime t : times) {
    // Floor rounds towards the earlier midnight for times before 1970 as well, so the hour is
    // never negative and stays within 0 to 23.
    const auto midnight = std::chrono::floor<std::chrono::days>(t);
    const unsigned weekday = std::chrono::weekday(midnight).iso_encoding();  // Monday 1 .. Sunday 7
    const auto hour = std::chrono::duration_cast<std::chrono::hours>(t - midnight).count();
    ++days[weekday - 1];
    ++periods[period_of(static_cast<int>(hour))];
  }
  const std::size_t peak_day = peak_of(days);
  const std::size_t peak_period = peak_of(periods);
  // With 10 of 20 memories on Mondays the day strength is 10 / (20 / 7) = 3.5; with 9 of 20 in the
  // morning the period strength is 9 / 5 = 1.8, which just reaches the threshold.
  const double day_strength = n == 0 ? 0.0 : static_cast<double>(days[peak_day]) / (static_cast<double>(n) / 7.0);
  const double period_strength =
      n == 0 ? 0.0 : static_cast<double>(periods[peak_period]) / (static_cast<double>(n) * 0.25);
  const bool day_notable = day_strength >= kNotableStrength && days[peak_day] >= kNotableCount;
  const bool period_notable = period_strength >= kNotableStrength && periods[peak_period] >= kNotableCount;
  if (!day_notable && !period_notable) return empty_pattern();

  std::vector<std::string> parts;
  nlohmann::json pattern = nlohmann::json::object();
  // All four keys are set to null first, so the found form has the same keys even when only the
  // day or only the period stands out.
  pattern["day_strength"] = nullptr;
  pattern["peak_day"] = nullptr;
  pattern["peak_period"] = nullptr;
  pattern["period_strength"] = nullptr;
  if (day_notable) {
    // Dividing the strength by 7 gives the share back for the text: 3.5 / 7 * 100 is 50%.
    pattern["day_strength"] = day_strength;
    pattern["peak_day"] = kWeekdays[peak_day];
    // No decimals; a value exactly halfway goes to the even neighbour.
    parts.push_back(fmt::format("you tend to do this on {}s ({:.0f}% of the time)", kWeekdays[peak_day],
                                day_strength / 7.0 * 100.0));
  }
  if (period_notable) {
    pattern["peak_period"] = kPeriods[peak_period];
    pattern["period_strength"] = period_strength;
    parts.push_back(fmt::format("usually in the {}", kPeriods[peak_period]));
  }
  pattern["description"] = fmt::format("I've noticed {}", fmt::join(parts, ", "));
  pattern["found"] = true;
  pattern["sample_size"] = n;
  return nlohmann::json{{"pattern", std::move(pattern)}};
}

// Only a failed total ends this request with an error. The steps take the connection lock one
// after another under a single hold of the store lock.
boost::asio::awaitable<http::Response> get_vault_stats(AppState state) {
  SharedStore::Guard guard = co_await state.store->lock();
  TovrelStore& store = *guard;
  auto total = co_await store.with_connection_async([](sql::Connection& c) { return count_tovrels(c); });
  if (!total) co_return to_response(database_error(total.error()));

  nlohmann::json by_layer = nlohmann::json::object();
  for (Layer layer : {Layer::Episodic, Layer::Semantic, Layer::Imagined}) {
    auto counted =
        co_await store.with_connection_async([&](sql::Connection& c) { return count_layer(c, layer, kStatsLayerCap); });
    // A layer that cannot be counted is shown as 0 and the reply still goes out.
    by_layer[std::string(layer_text(layer))] = counted.value_or(0);
  }

  // The remaining figures are read in one go, so the connection is locked by hand here and
  // released before the store guard it was reached through.
  ConnectionGuard conn = co_await store.lock_async();
  const VaultStatsFigures figures = read_vault_stats_figures(*conn);
  conn.unlock();
  guard.unlock();

  nlohmann::json reply = nlohmann::json::object();
  reply["avg_strength"] = figures.avg_strength;
  reply["avg_valence"] = figures.avg_valence;
  reply["by_layer"] = std::move(by_layer);
  // Needs only the vault's path, so it can run after both locks are gone.
  reply["db_size_bytes"] = vault_database_size(state.vault_dir);
  reply["last_consolidation"] = json::or_null(figures.last_consolidation);
  reply["last_decay"] = json::or_null(figures.last_decay);
  // The cache may be absent from the state; its four figures are then 0.
  reply["qem_hit_rate"] = state.qem ? state.qem->qem_hit_ratio() : 0.0;
  reply["qem_hits"] = state.qem ? state.qem->hits() : 0;
  reply["qem_misses"] = state.qem ? state.qem->misses() : 0;
  reply["qem_cache_entries"] = state.qem ? state.qem->qem_entry_count() : 0;
  reply["total"] = *total;
  reply["total_embeddings"] = figures.total_embeddings;
  reply["total_links"] = figures.total_links;
  // The same count goes out under two keys, `total` and `total_memories`.
  reply["total_memories"] = *total;
  co_return json_reply(reply);
}

// The query is read before the lock is taken, so a malformed one is answered without waiting for
// the store. Without `days` the span is 30.
boost::asio::awaitable<http::Response> get_activity(AppState state, const http::Request& request) {
  auto query = Query::parse(request.query, {"days"});
  if (!query) co_return to_response(query.error());
  auto days_param = query->get_u32("days");
  if (!days_param) co_return to_response(days_param.error());
  const std::uint32_t days = days_param->value_or(30);

  SharedStore::Guard guard = co_await state.store->lock();
  auto counted =
      co_await guard->with_connection_async([&](sql::Connection& c) { return count_memories_per_day(c, days); });
  // Unlocking before the error check means that the error reply, too, is built without the lock.
  guard.unlock();
  if (!counted) co_return to_response(database_error(counted.error()));
  nlohmann::json activity = nlohmann::json::array();
  for (const DayCount& d : *counted) activity.push_back({{"count", d.count}, {"day", d.day}});
  co_return json_reply(nlohmann::json{{"activity", std::move(activity)}, {"days", days}});
}

boost::asio::awaitable<http::Response> analyze_patterns(AppState state, const http::Request& request) {
  auto body = read_json_body<PatternsQuery>(request, read_patterns_query);
  if (!body) co_return to_response(body.error());

  SharedStore::Guard guard = co_await state.store->lock();
  auto texts = co_await guard->with_connection_async(
      [&](sql::Connection& c) { return matching_creation_times(c, body->query, kPatternSampleLimit); });
  guard.unlock();
  if (!texts) co_return to_response(database_error(texts.error()));
  // A time that does not read counts as now.
  const UtcTime now = clock_now();
  std::vector<UtcTime> times;
  times.reserve(texts->size());
  // `now` is read once, so all unreadable times fall on the same weekday and hour. They still
  // count towards the sample and can shift the peaks.
  for (const std::string& text : *texts) times.push_back(parse_rfc3339(text).value_or(now));
  co_return json_reply(analyze_creation_times(times, body->min_tovrels));
}

boost::asio::awaitable<http::Response> get_co2_estimate(AppState state) {
  SharedStore::Guard guard = co_await state.store->lock();
  // The counters come back as a plain value, so this handler has no error reply.
  const Co2Counters c =
      co_await guard->with_connection_async([](sql::Connection& conn) { return read_co2_counters(conn); });
  guard.unlock();
  // Captures of 1500, context of 400 and dedup of 100 tokens add up to 2000, and 2000 / 1000 * 0.4
  // gives 0.8 grams.
  const std::int64_t counted = c.capture_tokens + c.context_tokens + c.dedup_tokens;
  nlohmann::json reply = nlohmann::json::object();
  reply["co2_constant_g_per_1k_tokens"] = kCo2GramsPer1kTokens;
  reply["deduped_saves"] = c.dedup_saves;
  reply["disclaimer"] = kCo2Disclaimer;
  // The writer turns a value that is not finite into null.
  reply["estimated_co2_grams"] = static_cast<double>(counted) / 1000.0 * kCo2GramsPer1kTokens;
  reply["noise_skips"] = c.noise_skips;
  reply["tokens_by_source"] = {{"captures", c.capture_tokens}, {"context", c.context_tokens}, {"dedup", c.dedup_tokens}};
  reply["tokens_counted"] = counted;
  reply["total_captures"] = c.total_captures;
  reply["total_retrievals"] = c.total_retrievals;
  co_return json_reply(reply);
}

// Each route keeps its own copy of the state and hands another to the handler by value. The
// request is passed by reference, so it must stay alive until the returned awaitable has finished.
std::vector<http::Route> analytics_routes(const AppState& state) {
  std::vector<http::Route> routes;
  routes.push_back({"GET", "/analytics/stats", [state](http::Request&) { return get_vault_stats(state); }});
  routes.push_back({"GET", "/analytics/activity", [state](http::Request& r) { return get_activity(state, r); }});
  routes.push_back({"POST", "/analytics/patterns", [state](http::Request& r) { return analyze_patterns(state, r); }});
  routes.push_back({"GET", "/analytics/co2", [state](http::Request&) { return get_co2_estimate(state); }});
  return routes;
}

}  // namespace tovrel
