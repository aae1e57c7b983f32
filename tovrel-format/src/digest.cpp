/*
 * Builds the digest of a time window by sorting live memories into new, reinforced and fading
 * ones, with a short list and a full count for each. read_digest_window runs fixed SQL clauses
 * through two general helpers, one that lists and one that counts. The parameter number inside a
 * clause has to suit the helper it is given to, which is why most clauses exist twice.
 * read_embeddings_of separately fetches the vectors for a set of ids.
 */
#include "tovrel-format/digest.hpp"

#include <utility>

#include "tovrel-format/store_read.hpp"

namespace tovrel {

namespace {

// The clauses of the digest: live memories (not quarantined), then the window; "?1" in a
// count and "?2" in a listing stand for the window start.
constexpr SqlFragment kListNew = "AND NOT (imagined = 1 AND grounded = 0) AND created_at >= ?2";
// A live memory with a creation time falls into exactly one group. For a window starting on the
// 10th, one created on the 3rd and retrieved on the 12th is reinforced; retrieved on the 8th, or
// not at all, it is fading.
constexpr SqlFragment kListReinforced =
    "AND NOT (imagined = 1 AND grounded = 0) AND created_at < ?2 AND last_retrieved >= ?2";
constexpr SqlFragment kListFading =
    "AND NOT (imagined = 1 AND grounded = 0) AND created_at < ?2 AND (last_retrieved IS NULL OR last_retrieved < ?2)";
// These must select the same rows as the listing clauses above, or a count would not match its
// list. Only the parameter number differs, as a count has no limit to bind first.
constexpr SqlFragment kCountNew = "AND NOT (imagined = 1 AND grounded = 0) AND created_at >= ?1";
constexpr SqlFragment kCountReinforced =
    "AND NOT (imagined = 1 AND grounded = 0) AND created_at < ?1 AND last_retrieved >= ?1";
constexpr SqlFragment kCountFading =
    "AND NOT (imagined = 1 AND grounded = 0) AND created_at < ?1 AND (last_retrieved IS NULL OR last_retrieved < ?1)";
constexpr SqlFragment kCountLive = "AND NOT (imagined = 1 AND grounded = 0)";
constexpr SqlFragment kCountQuarantined = "AND (imagined = 1 AND grounded = 0)";
constexpr SqlFragment kCountQuarantinedNew = "AND (imagined = 1 AND grounded = 0) AND created_at >= ?1";

constexpr SqlFragment kStrongestFirst = "strength DESC";
constexpr SqlFragment kWeakestFirst = "strength ASC";

constexpr std::string_view kEmbeddingSql = "SELECT tovrel_id, embedding FROM tovrel_embeddings WHERE tovrel_id = ?1";

}  // namespace

// The clause is appended to a WHERE that is already true, so it has to start with AND. Pass a
// window start exactly when the clause uses ?1: left unbound, ?1 is NULL, the comparison matches
// nothing and the count is 0.
StoreResult<std::uint64_t> count_tovrels_where(sql::Connection& conn, SqlFragment clause,
                                               const std::string* window_start) {
  std::string sql = "SELECT COUNT(*) FROM tovrels WHERE 1=1 ";
  sql += clause.text();
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  if (window_start != nullptr) {
    if (auto bound = st->bind_text(1, *window_start); !bound) return std::unexpected(std::move(bound).error());
  }
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row).error());
  if (!*row) return std::unexpected(StoreError::database("Query returned no rows"));
  auto count = st->column_int64(0);
  if (!count) return std::unexpected(std::move(count).error());
  return static_cast<std::uint64_t>(*count < 0 ? 0 : *count);
}

// The limit is ?1 and the window start ?2. The clause has to mention ?2, because SQLite refuses to
// bind a parameter that the statement does not contain.
StoreResult<std::vector<Tovrel>> list_tovrels_where(sql::Connection& conn, SqlFragment clause, SqlFragment order,
                                                    std::int64_t limit, const std::string& window_start) {
  std::string sql = "SELECT ";
  sql += kTovrelColumns;
  sql += " FROM tovrels WHERE 1=1 ";
  sql += clause.text();
  sql += " ORDER BY ";
  sql += order.text();
  sql += " LIMIT ?1";
  auto st = conn.prepare(sql);
  if (!st) return std::unexpected(std::move(st).error());
  if (auto bound = st->bind_int64(1, limit); !bound) return std::unexpected(std::move(bound).error());
  if (auto bound = st->bind_text(2, window_start); !bound) return std::unexpected(std::move(bound).error());
  return query_tovrel_rows(*st);
}

// The first failing step ends the read with its error, so a half-filled window is never returned.
// The lists stop at kDigestListLimit while the counts do not, so a count can exceed the length of
// its list.
StoreResult<DigestWindow> read_digest_window(sql::Connection& conn, const std::string& window_start) {
  DigestWindow w;
  auto list = [&](SqlFragment clause, SqlFragment order, std::vector<Tovrel>& out) -> StoreResult<void> {
    auto rows = list_tovrels_where(conn, clause, order, kDigestListLimit, window_start);
    if (!rows) return std::unexpected(std::move(rows).error());
    out = std::move(*rows);
    return {};
  };
  auto count = [&](SqlFragment clause, bool windowed, std::uint64_t& out) -> StoreResult<void> {
    auto n = count_tovrels_where(conn, clause, windowed ? &window_start : nullptr);
    if (!n) return std::unexpected(std::move(n).error());
    out = *n;
    return {};
  };
  StoreResult<void> step;
  if (!(step = list(kListNew, kStrongestFirst, w.new_memories))) return std::unexpected(step.error());
  if (!(step = list(kListReinforced, kStrongestFirst, w.reinforced))) return std::unexpected(step.error());
  if (!(step = list(kListFading, kWeakestFirst, w.fading))) return std::unexpected(step.error());
  if (!(step = count(kCountNew, true, w.counts.new_count))) return std::unexpected(step.error());
  if (!(step = count(kCountReinforced, true, w.counts.reinforced))) return std::unexpected(step.error());
  if (!(step = count(kCountFading, true, w.counts.fading))) return std::unexpected(step.error());
  if (!(step = count(kCountLive, false, w.counts.live_total))) return std::unexpected(step.error());
  if (!(step = count(kCountQuarantined, false, w.counts.quarantined))) return std::unexpected(step.error());
  if (!(step = count(kCountQuarantinedNew, true, w.counts.quarantined_new))) return std::unexpected(step.error());
  return w;
}

// One prepared statement serves all ids. An id without a stored row gets no entry in the map, so
// callers must look ids up and not assume one vector for each.
StoreResult<std::unordered_map<std::string, std::vector<double>>> read_embeddings_of(
    sql::Connection& conn, std::span<const std::string> ids) {
  std::unordered_map<std::string, std::vector<double>> vectors;
  auto st = conn.prepare(kEmbeddingSql);
  if (!st) return std::unexpected(std::move(st).error());
  for (const std::string& id : ids) {
    // A statement that has been stepped must be reset before SQLite accepts a new binding.
    st->reset();
    st->clear_bindings();
    if (auto bound = st->bind_text(1, id); !bound) return std::unexpected(std::move(bound).error());
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row).error());
    if (!*row) continue;
    // An empty blob may read back as NULL: an empty vector.
    auto blob = st->column_blob_opt(1);
    if (!blob) return std::unexpected(std::move(blob).error());
    vectors[id] = *blob ? blob_to_embedding(**blob) : std::vector<double>{};
  }
  return vectors;
}

}  // namespace tovrel
