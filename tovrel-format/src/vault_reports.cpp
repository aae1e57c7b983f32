/*
 * Computes the numbers behind vault reports by running SQL aggregates over a connection the caller
 * supplies. Two error policies run side by side: readers built on single_value or read_app_metric
 * drop the error so that the caller can substitute zero or nothing, while functions returning
 * StoreResult hand a failed prepare back. A report can mix both, as read_privacy_figures does.
 * Reading is not always free of writes: read_co2_counters may store an estimated capture count
 * through keep_capture_token_estimate.
 */
#include "tovrel-format/vault_reports.hpp"

#include <type_traits>
#include <utility>

#include "row_helpers.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-format/store_read.hpp"
#include "tovrel-format/store_search.hpp"

namespace tovrel {

namespace {

// The first column of the only row of a statement without parameters; nothing when it does
// not prepare, yields no row or the column is not of the kind read.
template <class Read>
auto single_value(sql::Connection& conn, std::string_view sql, Read read)
    -> std::optional<typename std::invoke_result_t<Read, const sql::Statement&>::value_type> {
  auto st = conn.prepare(sql);
  if (!st) return std::nullopt;
  // The step result has two levels: an error, or a flag telling whether a row is there. Both an
  // error and a missing row end up as nothing here.
  auto more = st->step();
  if (!more || !*more) return std::nullopt;
  // The reader may itself yield an optional, as column_double_opt does. A NULL column then comes
  // back as a filled outer optional around an empty inner one, which the caller has to flatten.
  auto value = read(*st);
  if (!value) return std::nullopt;
  return std::move(*value);
}

std::optional<std::int64_t> single_int64(sql::Connection& conn, std::string_view sql) {
  return single_value(conn, sql, [](const sql::Statement& s) { return s.column_int64(0); });
}
std::optional<double> single_double(sql::Connection& conn, std::string_view sql) {
  return single_value(conn, sql, [](const sql::Statement& s) { return s.column_double(0); });
}
std::optional<std::string> single_text(sql::Connection& conn, std::string_view sql) {
  return single_value(conn, sql, [](const sql::Statement& s) { return s.column_text(0); });
}

// The (text, count) rows of a grouping statement, in the order the database gives them.
StoreResult<std::vector<GroupCount>> group_counts(sql::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  // Columns are read by position, so the statement must select the name first and the count
  // second.
  return detail::collect_rows(*st, layer_count_row);
}

// The excerpt of the first row of an (id, content, created_at) statement: the statement must
// prepare; a missing or unreadable row is no excerpt.
StoreResult<std::optional<MemoryExcerpt>> excerpt(sql::Connection& conn, std::string_view sql) {
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  auto more = st->step();
  // A failing step counts as no excerpt too, so a failed prepare is the only error a caller can
  // get from here.
  if (!more || !*more) return std::optional<MemoryExcerpt>{};
  auto id = st->column_text(0);
  auto content = st->column_text(1);
  auto created_at = st->column_text(2);
  if (!id || !content || !created_at) return std::optional<MemoryExcerpt>{};
  return std::optional<MemoryExcerpt>{
      MemoryExcerpt{std::move(*id), unicode_truncate(*content, kExcerptSnippetChars), std::move(*created_at)}};
}

}  // namespace

// ---- statistics ----

StoreResult<std::uint64_t> count_layer(sql::Connection& conn, Layer layer, std::uint64_t cap) {
  // Counted through the layer index instead of loading the memories: the same number as a
  // listing of at most `cap` memories of the layer.
  auto st = conn.prepare("SELECT COUNT(*) FROM (SELECT 1 FROM tovrels WHERE layer = ?1 LIMIT ?2)");
  if (!st) return std::unexpected(std::move(st).error());
  TOVREL_TRY(st->bind_text(1, layer_text(layer)));
  // SQLite integers are signed and a negative LIMIT means no limit, so an unsigned cap must not
  // wrap when it is bound. With 70 memories in the layer, a cap of 50 gives 50; with 30 memories
  // it gives 30.
  TOVREL_TRY(st->bind_int64(2, clamp_to_sql_int(cap)));
  auto more = st->step();
  if (!more) return std::unexpected(std::move(more).error());
  // COUNT without GROUP BY yields one row even for an empty layer, so a missing row is an error
  // and not a zero.
  if (!*more) return std::unexpected(StoreError::database("Query returned no rows"));
  auto count = st->column_int64(0);
  if (!count) return std::unexpected(std::move(count).error());
  return static_cast<std::uint64_t>(*count);
}

// Each figure is read by its own statement and falls back by itself, so one failing query leaves
// the others intact. The price is that a zero can mean either an empty table or a failed read.
VaultStatsFigures read_vault_stats_figures(sql::Connection& conn) {
  VaultStatsFigures f;
  f.total_links = single_int64(conn, "SELECT COUNT(*) FROM tovrel_links").value_or(0);
  f.total_embeddings = single_int64(conn, "SELECT COUNT(*) FROM tovrel_embeddings").value_or(0);
  // AVG over an empty table is NULL, which COALESCE turns into 0; value_or covers the separate
  // case of a failed read.
  f.avg_strength = single_double(conn, "SELECT COALESCE(AVG(strength), 0) FROM tovrels").value_or(0.0);
  f.avg_valence = single_double(conn, "SELECT COALESCE(AVG(valence), 0) FROM tovrels").value_or(0.0);
  // Stays empty when no run matches, so a run that never happened is not shown as a date.
  f.last_consolidation =
      single_text(conn, "SELECT run_at FROM consolidation_runs WHERE id LIKE 'weekly_%' ORDER BY run_at DESC LIMIT 1");
  f.last_decay =
      single_text(conn, "SELECT run_at FROM consolidation_runs WHERE id LIKE 'decay_%' ORDER BY run_at DESC LIMIT 1");
  return f;
}

// ---- activity and patterns ----

StoreResult<std::vector<DayCount>> count_memories_per_day(sql::Connection& conn, std::uint32_t days) {
  // The cutoff is a bare date compared as text. With 7 days on 2024-05-10 it is 2024-05-03, and a
  // memory stamped 2024-05-03T08:00:00+00:00 sorts after it, so the cutoff day is counted in full.
  // Days without memories get no entry, so the result can have gaps.
  auto st = conn.prepare(
      "SELECT DATE(created_at) as day, COUNT(*) as cnt FROM tovrels WHERE created_at >= DATE('now', ?1) "
      "GROUP BY day ORDER BY day ASC");
  if (!st) return std::unexpected(std::move(st).error());
  TOVREL_TRY(st->bind_text(1, "-" + std::to_string(days) + " days"));
  return detail::collect_rows(*st, [](const sql::Statement& row) -> StoreResult<DayCount> {
    DayCount day;
    TOVREL_TRY(detail::column_into(row, 0, day.day));
    TOVREL_TRY(detail::column_into(row, 1, day.count));
    return day;
  });
}

// Failures to prepare or bind are returned as errors, unlike failures while reading rows. A
// negative limit means no limit in SQLite.
StoreResult<std::vector<std::string>> matching_creation_times(sql::Connection& conn, std::string_view query,
                                                              std::int64_t limit) {
  auto st = conn.prepare("SELECT created_at FROM tovrels WHERE content LIKE ?1 ORDER BY created_at DESC LIMIT ?2");
  if (!st) return std::unexpected(std::move(st).error());
  // The surrounding percent signs let the query match anywhere in the content; an empty query
  // matches every text.
  TOVREL_TRY(st->bind_text(1, "%" + std::string(query) + "%"));
  TOVREL_TRY(st->bind_int64(2, limit));
  std::vector<std::string> out;
  // Unreadable rows are skipped and a failing step ends the list with what was read.
  (void)detail::for_each_row(*st, [&](const sql::Statement& row) -> StoreResult<void> {
    if (auto at = row.column_text(0)) out.push_back(std::move(*at));
    return {};
  });
  return out;
}

// ---- CO2 estimate ----

std::int64_t read_app_metric(sql::Connection& conn, std::string_view key) {
  // COALESCE handles a row whose value is NULL. That case, a missing key and a failed read all
  // give 0, so the caller cannot tell them apart.
  auto st = conn.prepare("SELECT COALESCE(value, 0) FROM app_metrics WHERE key = ?1");
  if (!st || !st->bind_text(1, key)) return 0;
  auto more = st->step();
  if (!more || !*more) return 0;
  const auto value = st->column_int64(0);
  return value.value_or(0);
}

Co2Counters read_co2_counters(sql::Connection& conn) {
  Co2Counters c;
  c.capture_tokens = read_app_metric(conn, "capture_tokens");
  c.context_tokens = read_app_metric(conn, "context_tokens");
  c.dedup_tokens = read_app_metric(conn, "dedup_tokens");
  c.dedup_saves = read_app_metric(conn, "dedup_saves");
  c.noise_skips = read_app_metric(conn, "noise_skips");

  // Vaults from before the capture counter existed: estimate it from what is stored (about four
  // characters a token), and keep the estimate unless a row is already there.
  if (c.capture_tokens == 0) {
    // LENGTH counts characters rather than bytes for text values, which is the unit the division
    // by four expects.
    const auto chars = single_int64(conn, "SELECT COALESCE(SUM(LENGTH(content)), 0) FROM tovrels");
    // Below four characters the division would give 0. Storing that would create a row which later
    // estimates could no longer replace, so nothing is written. Ten characters give 10 / 4 = 2
    // tokens.
    if (chars && *chars >= 4) {
      c.capture_tokens = *chars / 4;
      (void)keep_capture_token_estimate(conn, c.capture_tokens);  // the figure stands either way
    }
  }
  c.total_captures = single_int64(conn, "SELECT COUNT(*) FROM tovrels").value_or(0);
  c.total_retrievals = single_int64(conn, "SELECT COALESCE(SUM(retrievals), 0) FROM tovrels").value_or(0);
  return c;
}

// Fetches the three counters in one statement. A key without a row leaves its field at the
// TokenCounters default, and unlike read_app_metric a failed prepare is reported to the caller.
StoreResult<TokenCounters> read_token_counters(sql::Connection& conn) {
  auto st = conn.prepare(
      "SELECT key, value FROM app_metrics WHERE key IN ('capture_tokens', 'context_tokens', 'dedup_tokens')");
  if (!st) return std::unexpected(std::move(st).error());
  TokenCounters counters;
  TOVREL_TRY(detail::for_each_row(*st, [&](const sql::Statement& row) -> StoreResult<void> {
    auto key = row.column_text(0);
    if (!key) {
      log::warn("tovreld", "Skipping unreadable app_metrics row: " + key.error().to_string());
      // Success is returned on purpose: an error here would make the whole read fail because of
      // one bad row.
      return {};
    }
    auto value = row.column_int64(1);
    if (!value) {
      log::warn("tovreld", "Skipping unreadable app_metrics row: " + value.error().to_string());
      return {};
    }
    // These names must match the IN list of the statement; a key added in only one of the two
    // places has no effect on the result.
    if (*key == "capture_tokens") counters.capture = *value;
    if (*key == "context_tokens") counters.context = *value;
    if (*key == "dedup_tokens") counters.dedup = *value;
    return {};
  }));
  return counters;
}

// Inserts the estimate only when the key has no row, so a stored counter wins even if it holds 0.
// The conflict clause needs a unique index on key, without which SQLite refuses to prepare the
// statement. The commit comes last, after the insert has succeeded.
StoreResult<void> keep_capture_token_estimate(sql::Connection& conn, std::int64_t value) {
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  auto st =
      conn.prepare("INSERT INTO app_metrics (key, value) VALUES ('capture_tokens', ?1) ON CONFLICT(key) DO NOTHING");
  if (!st) return std::unexpected(std::move(st).error());
  TOVREL_TRY(st->bind_int64(1, value));
  TOVREL_TRY(st->run());
  return tx->commit();
}

// ---- privacy audit ----

StoreResult<GroupCount> layer_count_row(const sql::Statement& row) {
  GroupCount group;
  TOVREL_TRY(detail::column_into(row, 0, group.name));
  TOVREL_TRY(detail::column_into(row, 1, group.count));
  return group;
}

// Totals, groupings, excerpts and the date range are required, and the first error among them
// abandons the report. Average age, link count and embedding count are optional extras that fall
// back to nothing or zero.
StoreResult<PrivacyFigures> read_privacy_figures(sql::Connection& conn) {
  PrivacyFigures f;
  auto total = conn.query_int64("SELECT COUNT(*) FROM tovrels");
  if (!total) return std::unexpected(std::move(total).error());
  f.total_memories = *total;

  auto by_layer = group_counts(conn, "SELECT layer, COUNT(*) as cnt FROM tovrels GROUP BY layer ORDER BY cnt DESC");
  if (!by_layer) return std::unexpected(std::move(by_layer).error());
  f.by_layer = std::move(*by_layer);
  auto by_source = group_counts(conn, "SELECT source, COUNT(*) as cnt FROM tovrels GROUP BY source ORDER BY cnt DESC");
  if (!by_source) return std::unexpected(std::move(by_source).error());
  f.by_source = std::move(*by_source);
  // Grouping uses the raw column, and SQL puts all NULLs into one group, so memories without a
  // project form a single '(none)' entry. An empty project string remains a group of its own.
  auto by_project = group_counts(conn,
                                 "SELECT COALESCE(project, '(none)') as proj, COUNT(*) as cnt FROM tovrels "
                                 "GROUP BY project ORDER BY cnt DESC");
  if (!by_project) return std::unexpected(std::move(by_project).error());
  f.by_project = std::move(*by_project);

  // An empty vault gives no row here, which leaves the excerpt empty without being an error.
  auto oldest = excerpt(conn, "SELECT id, content, created_at FROM tovrels ORDER BY created_at ASC LIMIT 1");
  if (!oldest) return std::unexpected(std::move(oldest).error());
  f.oldest_memory = std::move(*oldest);
  auto newest = excerpt(conn, "SELECT id, content, created_at FROM tovrels ORDER BY created_at DESC LIMIT 1");
  if (!newest) return std::unexpected(std::move(newest).error());
  f.newest_memory = std::move(*newest);

  // Flattens two levels of optional: a failed read and the NULL average of an empty vault both
  // become no value. Memories 2 and 4 days old average 3.0.
  f.avg_age_days = single_value(conn, "SELECT AVG(julianday('now') - julianday(created_at)) FROM tovrels",
                                [](const sql::Statement& s) { return s.column_double_opt(0); })
                       .value_or(std::nullopt);

  auto dates = conn.prepare("SELECT MIN(created_at), MAX(created_at) FROM tovrels");
  if (!dates) return std::unexpected(std::move(dates).error());
  auto more = dates->step();
  if (!more) return std::unexpected(std::move(more).error());
  // MIN and MAX without GROUP BY yield one row even for an empty table, with both columns NULL.
  // The dates are then empty, while a missing row is an error.
  if (!*more) return std::unexpected(StoreError::database("Query returned no rows"));
  auto min = dates->column_text_opt(0);
  if (!min) return std::unexpected(std::move(min).error());
  auto max = dates->column_text_opt(1);
  if (!max) return std::unexpected(std::move(max).error());
  f.oldest_date = std::move(*min);
  f.newest_date = std::move(*max);

  f.total_links = single_int64(conn, "SELECT COUNT(*) FROM tovrel_links").value_or(0);
  f.total_embeddings = single_int64(conn, "SELECT COUNT(*) FROM tovrel_embeddings").value_or(0);
  return f;
}

}  // namespace tovrel
