/*
 * Builds three maintenance reports from the store: pairs of memories whose embeddings nearly
 * coincide, old episodic memories whose text still speaks of unfinished work, and past
 * consolidation runs. Each function prepares one SELECT, binds its parameter, collects the rows
 * through for_each_row and returns them as a vector. The two memory reports let SQL narrow and
 * order the candidates and then filter them in C++, where the cosine similarity and the Unicode
 * lowercasing are done.
 */
#include "tovrel-format/hygiene_reports.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <span>
#include <string_view>
#include <utility>

#include "row_helpers.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

namespace {

// The inner join leaves out memories without an embedding, the WHERE clause those that are
// imagined but not grounded. The order matters twice: the row cap keeps the newest, and the first
// memory of a reported pair is never the older one.
constexpr std::string_view kNearDuplicateSql =
    "SELECT e.id, e.content, em.embedding FROM tovrel_embeddings em INNER JOIN tovrels e ON e.id = em.tovrel_id "
    "WHERE NOT (e.imagined = 1 AND e.grounded = 0) ORDER BY e.created_at DESC LIMIT ?1";

// The cap applies before the phrase test, so with more than 1000 memories older than the cutoff,
// only the newest 1000 of them are looked at.
constexpr std::string_view kStaleSql =
    "SELECT id, content FROM tovrels WHERE layer = 'episodic' AND created_at < ?1 ORDER BY created_at DESC LIMIT 1000";

constexpr std::string_view kHistorySql =
    "SELECT id, run_at, episodes_processed, semantics_created, tovrels_decayed, notes\n"
    "             FROM consolidation_runs ORDER BY run_at DESC LIMIT ?1";

// Tried in this order; the test is a plain substring test on the lowercased content, so
// "wip" also matches inside "wipe".
constexpr std::array<std::string_view, 9> kWorkingStatePhrases = {
    "in flight", "in-flight", "in progress", "working on", "wip", "todo", "to-do", "next step", "next steps"};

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

}  // namespace

StoreResult<std::vector<NearDuplicatePair>> find_near_duplicates(sql::Connection& conn, std::size_t limit) {
  auto st = conn.prepare(kNearDuplicateSql);
  if (!st) return std::unexpected(std::move(st).error());
  // The scan is capped because the comparison below is quadratic: 100 rows give up to 4950 pairs,
  // 200 rows up to 19900.
  TOVREL_TRY(st->bind_int64(1, kNearDuplicateScanRows));

  std::vector<EmbeddedRow> rows;
  TOVREL_TRY(detail::for_each_row(*st, [&](const sql::Statement& r) -> StoreResult<void> {
    EmbeddedRow row;
    TOVREL_TRY(detail::column_into(r, 0, row.id));
    TOVREL_TRY(detail::column_into(r, 1, row.content));
    // An empty blob may read back as NULL: it is an empty vector.
    std::optional<std::vector<std::uint8_t>> blob;
    TOVREL_TRY(detail::column_into(r, 2, blob));
    if (blob) row.vector = blob_to_embedding(*blob);
    row.squared_norm = squared_norm(row.vector);
    rows.push_back(std::move(row));
    return {};
  }));

  std::vector<NearDuplicatePair> pairs;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const EmbeddedRow& a = rows[i];
    // An empty or all-zero vector has no direction, and its zero norm would end up as a divisor
    // below.
    if (a.vector.empty() || a.squared_norm == 0.0) continue;
    for (std::size_t j = i + 1; j < rows.size(); ++j) {
      const EmbeddedRow& b = rows[j];
      // The lengths must agree, since the loop below indexes both vectors with the same k.
      if (b.vector.size() != a.vector.size() || b.squared_norm == 0.0) continue;
      double dot = 0.0;
      for (std::size_t k = 0; k < a.vector.size(); ++k) dot += a.vector[k] * b.vector[k];
      // Cosine similarity: for (3, 4) and (4, 3) the dot product is 24 and both norms are 5, which
      // gives 24 / 25 = 0.96.
      const double c = dot / (std::sqrt(a.squared_norm) * std::sqrt(b.squared_norm));
      if (!(c >= kNearDuplicateMinSimilarity)) continue;  // NaN never qualifies
      pairs.push_back(NearDuplicatePair{a.id, a.content, b.id, b.content, c});
    }
  }
  // Pairs of equal similarity stay in scan order, so the result is the same for the same rows. The
  // cut to `limit` has to follow the sort, or the closest pairs could be lost.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const NearDuplicatePair& x, const NearDuplicatePair& y) { return x.similarity > y.similarity; });
  if (pairs.size() > limit) pairs.resize(limit);
  return pairs;
}

StoreResult<std::vector<StaleItem>> find_stale_working_state(sql::Connection& conn, std::size_t limit) {
  const std::string cutoff = format_store_time(clock_now() - std::chrono::seconds(kStaleAfterSeconds));
  auto st = conn.prepare(kStaleSql);
  if (!st) return std::unexpected(std::move(st).error());
  TOVREL_TRY(st->bind_text(1, cutoff));

  std::vector<StaleItem> rows;
  TOVREL_TRY(detail::for_each_row(*st, [&](const sql::Statement& r) -> StoreResult<void> {
    StaleItem row;
    TOVREL_TRY(detail::column_into(r, 0, row.id));
    TOVREL_TRY(detail::column_into(r, 1, row.content));
    rows.push_back(std::move(row));
    return {};
  }));

  std::vector<StaleItem> stale;
  for (StaleItem& row : rows) {
    // Rows come newest first, so stopping here keeps the newest matches and spares lowercasing the
    // rest.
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
  TOVREL_TRY(st->bind_int64(1, limit));

  std::vector<ConsolidationRun> runs;
  TOVREL_TRY(detail::for_each_row(*st, [&](const sql::Statement& r) -> StoreResult<void> {
    ConsolidationRun run;
    std::string run_at;
    TOVREL_TRY(detail::column_into(r, 0, run.id));
    TOVREL_TRY(detail::column_into(r, 1, run_at));
    // A run whose time does not parse is still listed, with the current time in its place; its
    // position still follows the stored text.
    run.run_at = parse_rfc3339(run_at).value_or(clock_now());
    TOVREL_TRY(detail::column_into(r, 2, run.episodes_processed));
    TOVREL_TRY(detail::column_into(r, 3, run.semantics_created));
    TOVREL_TRY(detail::column_into(r, 4, run.tovrels_decayed));
    TOVREL_TRY(detail::column_into(r, 5, run.notes));
    runs.push_back(std::move(run));
    return {};
  }));
  return runs;
}

}  // namespace tovrel
