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
#include "tovrel-core/log.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/noise.hpp"
#include "http/api_error.hpp"
#include "routes/store_errors.hpp"

namespace tovrel {

namespace {

constexpr std::string_view kNearDuplicateSql =
    "SELECT e.id, e.content, em.embedding FROM tovrel_embeddings em INNER JOIN tovrels e ON e.id = em.tovrel_id "
    "WHERE NOT (e.imagined = 1 AND e.grounded = 0) ORDER BY e.created_at DESC LIMIT ?1";

constexpr std::string_view kStaleSql =
    "SELECT id, content FROM tovrels WHERE layer = 'episodic' AND created_at < ?1 ORDER BY created_at DESC LIMIT 1000";

constexpr std::string_view kHistorySql =
    "SELECT id, run_at, episodes_processed, semantics_created, tovrels_decayed, notes\n"
    "             FROM consolidation_runs ORDER BY run_at DESC LIMIT ?1";

// Tried in this order; the test is a plain substring test on the lowercased content, so
// "wip" also matches inside "wipe".
constexpr std::array<std::string_view, 9> kWorkingStatePhrases = {
    "in flight", "in-flight", "in progress", "working on", "wip", "todo", "to-do", "next step", "next steps"};

constexpr std::string_view kDecayKeepAllMessage =
    "Keep-all is enabled \u2014 decay skipped. Turn it off in Settings \u2192 Vault to decay.";
constexpr std::string_view kWeeklyKeepAllMessage =
    "Keep-all is enabled \u2014 consolidation skipped. Turn it off in Settings \u2192 Vault to consolidate.";

struct EmbeddedRow {
  std::string id;
  std::string content;
  std::vector<double> vector;
  double squared_norm = 0.0;
};

double squared_norm(std::span<const double> v) {
  double sum = 0.0;
  for (double x : v) sum += x * x;
  return sum;
}

// Round half away from zero to two decimals; null when that is not finite.
nlohmann::json rounded_similarity(double c) {
  const double r = std::round(c * 100.0) / 100.0;
  if (!std::isfinite(r)) return nullptr;
  return r;
}

std::string excerpt(std::string_view content) { return unicode_truncate(content, kExcerptChars); }

StoreResult<std::optional<std::int32_t>> optional_i32_column(const sql::Statement& row, int index) {
  auto type = row.column_type(index);
  if (!type) return std::unexpected(std::move(type).error());
  if (*type == sql::ColumnType::Null) return std::optional<std::int32_t>{};
  auto value = row.column_int32(index);
  if (!value) return std::unexpected(std::move(value).error());
  return std::optional<std::int32_t>{*value};
}

std::string timestamp_now() { return format_store_time(clock_now()); }

void publish(const AppState& state, VaultEvent event) {
  // Nobody listening is not an error: the event is simply dropped.
  if (state.events) state.events->send(std::move(event));
}

nlohmann::json optional_json(const std::optional<std::int32_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

http::Response reply_of(const std::expected<nlohmann::json, ApiError>& result) {
  if (!result) return to_response(result.error());
  return json_reply(*result);
}

}  // namespace

// ---- store reads ----

StoreResult<std::vector<NearDuplicatePair>> find_near_duplicates(sql::Connection& conn, std::size_t limit) {
  auto st = conn.prepare(kNearDuplicateSql);
  if (!st) return std::unexpected(std::move(st).error());
  if (auto bound = st->bind_int64(1, kNearDuplicateScanRows); !bound) return std::unexpected(std::move(bound).error());

  std::vector<EmbeddedRow> rows;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
    auto id = st->column_text(0);
    if (!id) return std::unexpected(std::move(id).error());
    auto content = st->column_text(1);
    if (!content) return std::unexpected(std::move(content).error());
    // An empty blob may read back as NULL: it is an empty vector.
    auto blob = st->column_blob_opt(2);
    if (!blob) return std::unexpected(std::move(blob).error());
    EmbeddedRow row{std::move(*id), std::move(*content), {}, 0.0};
    if (*blob) row.vector = blob_to_embedding(**blob);
    row.squared_norm = squared_norm(row.vector);
    rows.push_back(std::move(row));
  }

  std::vector<NearDuplicatePair> pairs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EmbeddedRow& a = rows[i];
    if (a.vector.empty() || a.squared_norm == 0.0) continue;
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      const EmbeddedRow& b = rows[j];
      if (b.vector.size() != a.vector.size() || b.squared_norm == 0.0) continue;
      double dot = 0.0;
      for (std::size_t k = 0; k < a.vector.size(); ++k) dot += a.vector[k] * b.vector[k];
      const double c = dot / (std::sqrt(a.squared_norm) * std::sqrt(b.squared_norm));
      if (!(c >= kNearDuplicateMinSimilarity)) continue;  // NaN never qualifies
      pairs.push_back(NearDuplicatePair{a.id, a.content, b.id, b.content, c});
    }
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const NearDuplicatePair& x, const NearDuplicatePair& y) { return x.similarity > y.similarity; });
  if (pairs.size() > limit) pairs.resize(limit);
  return pairs;
}

StoreResult<std::vector<StaleItem>> find_stale_working_state(sql::Connection& conn, std::size_t limit) {
  const std::string cutoff = format_store_time(clock_now() - std::chrono::seconds(kStaleAfterSeconds));
  auto st = conn.prepare(kStaleSql);
  if (!st) return std::unexpected(std::move(st).error());
  if (auto bound = st->bind_text(1, cutoff); !bound) return std::unexpected(std::move(bound).error());

  std::vector<StaleItem> rows;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
    auto id = st->column_text(0);
    if (!id) return std::unexpected(std::move(id).error());
    auto content = st->column_text(1);
    if (!content) return std::unexpected(std::move(content).error());
    rows.push_back(StaleItem{std::move(*id), std::move(*content)});
  }

  std::vector<StaleItem> stale;
  for (StaleItem& row : rows) {
    if (stale.size() >= limit) break;
    const std::string lowered = unicode_lowercase(row.content);
    const bool working = std::any_of(kWorkingStatePhrases.begin(), kWorkingStatePhrases.end(),
                                     [&](std::string_view p) { return lowered.find(p) != std::string::npos; });
    if (working) stale.push_back(std::move(row));
  }
  return stale;
}

StoreResult<std::vector<ConsolidationRun>> list_consolidation_runs(sql::Connection& conn, std::int64_t limit) {
  auto st = conn.prepare(kHistorySql);
  if (!st) return std::unexpected(std::move(st).error());
  if (auto bound = st->bind_int64(1, limit); !bound) return std::unexpected(std::move(bound).error());

  std::vector<ConsolidationRun> runs;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(std::move(more).error());
    if (!*more) break;
    ConsolidationRun run;
    auto id = st->column_text(0);
    if (!id) return std::unexpected(std::move(id).error());
    run.id = std::move(*id);
    auto run_at = st->column_text(1);
    if (!run_at) return std::unexpected(std::move(run_at).error());
    run.run_at = parse_rfc3339(*run_at).value_or(clock_now());
    auto episodes = optional_i32_column(*st, 2);
    if (!episodes) return std::unexpected(std::move(episodes).error());
    run.episodes_processed = *episodes;
    auto semantics = optional_i32_column(*st, 3);
    if (!semantics) return std::unexpected(std::move(semantics).error());
    run.semantics_created = *semantics;
    auto decayed = optional_i32_column(*st, 4);
    if (!decayed) return std::unexpected(std::move(decayed).error());
    run.tovrels_decayed = *decayed;
    auto notes = st->column_text_opt(5);
    if (!notes) return std::unexpected(std::move(notes).error());
    run.notes = std::move(*notes);
    runs.push_back(std::move(run));
  }
  return runs;
}

std::string consolidation_run_type(std::string_view id) {
  if (id.starts_with("decay")) return "decay";
  if (id.starts_with("narr")) return "narratives";
  return "weekly";
}

void record_run_or_warn(sql::Connection& conn, const ConsolidationRun& run, std::string_view log_target) {
  if (auto recorded = record_consolidation_run(conn, run); !recorded) {
    log::warn(log_target, "Failed to record consolidation run \u2014 it will be missing from the history",
              {{"id", run.id}, {"error", recorded.error().to_string()}});
  }
}

// ---- passes ----

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> run_decay_pass(AppState state) {
  SharedStore::Guard store = co_await state.store->lock();

  if (read_schedule_flags(state.vault_dir).keep_all) {
    co_return nlohmann::json{{"decayed", 0},
                             {"message", std::string(kDecayKeepAllMessage)},
                             {"near_duplicates", nlohmann::json::array()},
                             {"ok", true},
                             {"skipped", "keep_all"},
                             {"stale_state", nlohmann::json::array()},
                             {"strengthened", 0}};
  }

  // Each store step takes the connection lock for its own run only.
  auto decayed = co_await store->with_connection_async([](sql::Connection& c) { return apply_decay(c); });
  if (!decayed) co_return std::unexpected(internal_store_error(decayed.error()));
  const DecayCounts counts = *decayed;

  auto pairs = co_await store->with_connection_async(
      [](sql::Connection& c) { return find_near_duplicates(c, kReportListLimit); });
  if (!pairs) co_return std::unexpected(internal_store_error(pairs.error()));
  auto stale = co_await store->with_connection_async(
      [](sql::Connection& c) { return find_stale_working_state(c, kReportListLimit); });
  if (!stale) co_return std::unexpected(internal_store_error(stale.error()));

  const ConsolidationRun run = decay_consolidation_run(counts);
  co_await store->with_connection_async([&run](sql::Connection& c) {
    record_run_or_warn(c, run);
    return 0;
  });

  publish(state, DecayEvent{counts.strengthened, counts.decayed, timestamp_now()});

  nlohmann::json near = nlohmann::json::array();
  for (const NearDuplicatePair& p : *pairs) {
    near.push_back({{"a_excerpt", excerpt(p.a_content)},
                    {"a_id", p.a_id},
                    {"b_excerpt", excerpt(p.b_content)},
                    {"b_id", p.b_id},
                    {"similarity", rounded_similarity(p.similarity)}});
  }
  nlohmann::json stale_items = nlohmann::json::array();
  for (const StaleItem& s : *stale) stale_items.push_back({{"excerpt", excerpt(s.content)}, {"id", s.id}});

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
    co_return nlohmann::json{
        {"message", std::string(kWeeklyKeepAllMessage)}, {"ok", true}, {"promoted", 0}, {"pruned", 0}, {"skipped", "keep_all"}};
  }

  auto consolidated = co_await store->with_connection_async([](sql::Connection& c) { return consolidate_weekly(c); });
  if (!consolidated) co_return std::unexpected(internal_store_error(consolidated.error()));
  const WeeklyCounts counts = *consolidated;

  const ConsolidationRun run = weekly_consolidation_run(counts, /*scheduled=*/false);
  co_await store->with_connection_async([&run](sql::Connection& c) {
    record_run_or_warn(c, run);
    return 0;
  });

  publish(state, ConsolidationEvent{counts.promoted, counts.pruned, timestamp_now()});

  co_return nlohmann::json{
      {"message", fmt::format("Promoted {} tovrels to semantic, pruned {} imagined", counts.promoted, counts.pruned)},
      {"ok", true},
      {"promoted", counts.promoted},
      {"pruned", counts.pruned}};
}

boost::asio::awaitable<std::expected<nlohmann::json, ApiError>> read_consolidation_history(AppState state) {
  SharedStore::Guard store = co_await state.store->lock();
  auto runs = co_await store->with_connection_async(
      [](sql::Connection& c) { return list_consolidation_runs(c, kHistoryLimit); });
  if (!runs) co_return std::unexpected(internal_store_error(runs.error()));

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
  routes.push_back({"POST", "/consolidate/decay", [state](http::Request&) { return consolidate_decay_route(state); }});
  routes.push_back(
      {"POST", "/consolidate/weekly", [state](http::Request&) { return consolidate_weekly_route(state); }});
  routes.push_back({"GET", "/consolidate/history", [state](http::Request&) { return consolidation_history(state); }});
  return routes;
}

}  // namespace tovrel
