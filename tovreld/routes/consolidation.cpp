/*
 * Runs the decay and weekly passes on demand and lists past runs. The work has two layers: the
 * pass functions return either a JSON object or an ApiError, and thin route coroutines turn that
 * into an HTTP response through reply_of. Both passes take the store lock first, then look at
 * keep_all, and only then lend the held guard to the hygiene code. With keep_all set they reply
 * with zero counts and never start the pass.
 */
#include "routes/consolidation.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "config/config_loose.hpp"
#include "hygiene/passes.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-core/time.hpp"
#include "http/api_error.hpp"
#include "routes/store_errors.hpp"

namespace tovrel {

namespace {

constexpr std::string_view kDecayKeepAllMessage =
    "Keep-all is enabled \u2014 decay skipped. Turn it off in Settings \u2192 Vault to decay.";
constexpr std::string_view kWeeklyKeepAllMessage =
    "Keep-all is enabled \u2014 consolidation skipped. Turn it off in Settings \u2192 Vault to consolidate.";

// Round half away from zero to two decimals; null when that is not finite.
nlohmann::json rounded_similarity(double c) {
  // Scaling by 100 moves the second decimal to the units place for std::round: 0.125 becomes 12.5,
  // then 13, then 0.13, and -0.125 gives -0.13. A finite value so large that the product overflows
  // also ends as null.
  const double r = std::round(c * 100.0) / 100.0;
  if (!std::isfinite(r)) return nullptr;
  return r;
}

std::string excerpt(std::string_view content) { return unicode_truncate(content, kExcerptChars); }

// An absent count stays null, so a client can tell it from a count of 0.
nlohmann::json optional_json(const std::optional<std::int32_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

http::Response reply_of(const std::expected<nlohmann::json, ApiError>& result) {
  if (!result) return to_response(result.error());
  return json_reply(*result);
}

}  // namespace

// The last return is a catch-all: the empty id and any unknown prefix count as weekly. A new kind
// of run needs its own test here, or the history shows it as weekly.
std::string consolidation_run_type(std::string_view id) {
  if (id.starts_with("decay")) return "decay";
  if (id.starts_with("narr")) return "narratives";
  return "weekly";
}

// ---- passes ----

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> run_decay_pass(AppState state) {
  SharedStore::Guard store = co_await state.store->lock();

  // Reading the flags after the wait for the lock means the setting that counts is the one in
  // force when the pass would start, not when the request came in.
  if (read_schedule_flags(state.vault_dir).keep_all) {
    // The skipped reply has every member of the full report, with zeros and empty lists, and adds
    // "skipped". Clients can read both by the same names, so a member added to one belongs in the
    // other too.
    co_return nlohmann::json{{"decayed", 0},
                             {"message", std::string(kDecayKeepAllMessage)},
                             {"near_duplicates", nlohmann::json::array()},
                             {"ok", true},
                             {"skipped", "keep_all"},
                             {"stale_state", nlohmann::json::array()},
                             {"strengthened", 0}};
  }

  const hygiene::DecayOptions options{.report_limit = kReportListLimit, .log_target = kConsolidationLogTarget};
  // The guard is lent to the pass, not given away; this function still owns it and unlocks it
  // below.
  auto pass = co_await hygiene::run_decay(state, store, options);
  // This test must come before the general one: a stopped pass is an error as well, and would
  // otherwise be reported as an internal store error instead of a 503 for the shutdown.
  if (!pass && pass.error().stopped) {
    co_return std::unexpected(new_api_error("unavailable", "The daemon is shutting down: " + std::string(kDecayStopped) + ".", 503));
  }
  if (!pass) co_return std::unexpected(internal_store_error(pass.error().error));
  store.unlock();  // the report needs nothing more from the vault
  const DecayCounts counts = pass->counts;

  nlohmann::json near = nlohmann::json::array();
  // The report limit passed in the options, 10, bounds this list, so the loop does not cut it
  // again.
  for (const NearDuplicatePair& p : pass->near_duplicates) {
    near.push_back({{"a_excerpt", excerpt(p.a_content)},
                    {"a_id", p.a_id},
                    {"b_excerpt", excerpt(p.b_content)},
                    {"b_id", p.b_id},
                    {"similarity", rounded_similarity(p.similarity)}});
  }
  nlohmann::json stale_items = nlohmann::json::array();
  for (const StaleItem& s : pass->stale_state) stale_items.push_back({{"excerpt", excerpt(s.content)}, {"id", s.id}});

  co_return nlohmann::json{
      {"decayed", counts.decayed},
      {"message", fmt::format("Strengthened {} tovrels, decayed {}", counts.strengthened, counts.decayed)},
      {"near_duplicates", std::move(near)},
      {"ok", true},
      {"stale_state", std::move(stale_items)},
      {"strengthened", counts.strengthened}};
}

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> run_weekly_consolidation(AppState state) {
  SharedStore::Guard store = co_await state.store->lock();

  // Only keep_all matters here; auto_consolidation governs the background task alone.
  if (read_schedule_flags(state.vault_dir).keep_all) {
    // ok stays true because a skip is not a failure; "skipped" is what sets this reply apart from
    // a run that found nothing to do.
    co_return nlohmann::json{
        {"message", std::string(kWeeklyKeepAllMessage)}, {"ok", true}, {"promoted", 0}, {"pruned", 0}, {"skipped", "keep_all"}};
  }

  const hygiene::WeeklyOptions options{.log_target = kConsolidationLogTarget};
  auto consolidated = co_await hygiene::run_weekly(state, store, options);
  if (!consolidated) co_return std::unexpected(internal_store_error(consolidated.error().error));
  const WeeklyCounts counts = *consolidated;

  co_return nlohmann::json{
      {"message", fmt::format("Promoted {} tovrels to semantic, pruned {} imagined", counts.promoted, counts.pruned)},
      {"ok", true},
      {"promoted", counts.promoted},
      {"pruned", counts.pruned}};
}

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> read_consolidation_history(AppState state) {
  SharedStore::Guard store = co_await state.store->lock();
  // At most 50 runs are asked for, and the reply does not say whether older ones exist.
  auto runs = co_await store->with_connection_async(
      [](sql::Connection& c) { return list_consolidation_runs(c, kHistoryLimit); });
  if (!runs) co_return std::unexpected(internal_store_error(runs.error()));
  store.unlock();

  // A vault without runs replies with {"runs":[]}, not null.
  nlohmann::json items = nlohmann::json::array();
  for (const ConsolidationRun& run : *runs) {
    items.push_back({{"episodes_processed", optional_json(run.episodes_processed)},
                     {"id", run.id},
                     {"notes", run.notes ? nlohmann::json(*run.notes) : nlohmann::json(nullptr)},
                     {"run_at", format_store_time(run.run_at)},
                     {"semantics_created", optional_json(run.semantics_created)},
                     {"tovrels_decayed", optional_json(run.tovrels_decayed)},
                     {"type", consolidation_run_type(run.id)}});
  }
  co_return nlohmann::json{{"runs", std::move(items)}};
}

// ---- handlers ----

boost::asio::awaitable<http::Response> consolidate_decay_route(AppState state) {
  // The state is this coroutine's own copy, so it can be moved into the pass; nothing here uses it
  // afterwards.
  auto result = co_await run_decay_pass(std::move(state));
  co_return reply_of(result);
}

boost::asio::awaitable<http::Response> consolidate_weekly_route(AppState state) {
  auto result = co_await run_weekly_consolidation(std::move(state));
  co_return reply_of(result);
}

boost::asio::awaitable<http::Response> consolidation_history(AppState state) {
  auto result = co_await read_consolidation_history(std::move(state));
  co_return reply_of(result);
}

std::vector<http::Route> consolidation_routes(const AppState& state) {
  std::vector<http::Route> routes;
  // The request parameter is unnamed because the handlers take nothing from it. The state is
  // passed by value into the coroutine, which therefore does not depend on the lambda once it has
  // been called.
  routes.push_back({"POST", "/consolidate/decay", [state](http::Request&) { return consolidate_decay_route(state); }});
  routes.push_back(
      {"POST", "/consolidate/weekly", [state](http::Request&) { return consolidate_weekly_route(state); }});
  routes.push_back({"GET", "/consolidate/history", [state](http::Request&) { return consolidation_history(state); }});
  return routes;
}

}  // namespace tovrel
