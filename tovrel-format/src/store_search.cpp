#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <memory>
#include <limits>
#include <optional>
#include <unordered_map>
#include <string>
#include <unordered_set>
#include <utility>

#include "listing_indexes.hpp"
#include "row_helpers.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-format/links.hpp"
#include "tovrel-format/store_fetch.hpp"
#include "tovrel-format/store_search.hpp"

namespace tovrel {

namespace {

bool is_term_char(UChar32 c) {
  if (c < 0) return false;
  if (u_hasBinaryProperty(c, UCHAR_ALPHABETIC)) return true;
  const auto type = u_charType(c);
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

StoreResult<std::vector<Tovrel>> with_links(sql::Connection& conn, StoreResult<std::vector<Tovrel>> rows) {
  if (!rows) return rows;
  TOVREL_TRY(load_link_graph(conn, *rows));
  return rows;
}

std::string memory_select() { return "SELECT " + std::string(kTovrelColumns); }

// Ranking for fts_search. FTS5's own `ORDER BY rank` computes bm25 for every matching row twice
// (once for the order, once more for the rank column it sorts along) and pushes every row
// through SQLite's sorter before the first comes out. The function below computes the same
// bm25 score once per row, with the same corpus statistics and the same arithmetic in the same
// order, so every score is bit for bit the one FTS5 gives, and keeps only the best rows.
// FTS5 visits the rows in rowid order and its sort keeps that order among equal ranks; equal
// ranks here are ordered by rowid, which is the same order.

struct RankedRow {
  double rank = 0.0;  // bm25 as FTS5 reports it: lower is better
  std::int64_t rowid = 0;
};

bool ranks_before(const RankedRow& a, const RankedRow& b) {
  return a.rank < b.rank || (a.rank == b.rank && a.rowid < b.rowid);
}

// The length in tokens of full-text rows, read from the table's size records ("sz" of
// `tovrels_fts_docsize`: one varint per column) through one blob handle moved from row to row.
// FTS5's own look-up runs a statement per row, which was half the time of a ranking. No value
// where a record does not read as FTS5 reads it without question: the caller asks FTS5 then,
// which gives the same length or FTS5's own error.
class RowLengths {
 public:
  explicit RowLengths(sqlite3* db) : db_(db) {}
  ~RowLengths() { close(); }
  RowLengths(const RowLengths&) = delete;
  RowLengths& operator=(const RowLengths&) = delete;

  std::optional<int> of(std::int64_t rowid, int columns) {
    if (unavailable_) return std::nullopt;
    if (blob_ == nullptr) {
      if (sqlite3_blob_open(db_, "main", "tovrels_fts_docsize", "sz", rowid, 0, &blob_) != SQLITE_OK) {
        blob_ = nullptr;
        unavailable_ = true;  // no such table or row: FTS5 answers for the rest of the query
        return std::nullopt;
      }
    } else if (sqlite3_blob_reopen(blob_, rowid) != SQLITE_OK) {
      close();  // a failed move leaves the handle unusable
      return std::nullopt;
    }
    unsigned char record[32];
    const int bytes = sqlite3_blob_bytes(blob_);
    if (bytes <= 0 || bytes > static_cast<int>(sizeof record)) return std::nullopt;
    if (sqlite3_blob_read(blob_, record, bytes, 0) != SQLITE_OK) {
      close();
      return std::nullopt;
    }
    int offset = 0;
    int total = 0;
    for (int column = 0; column < columns; ++column) {
      if (offset >= bytes) return std::nullopt;
      if (record[offset] < 0x80) {
        total += record[offset];
        offset += 1;
      } else if (offset + 1 < bytes && record[offset + 1] < 0x80) {
        total += ((record[offset] & 0x7f) << 7) | record[offset + 1];
        offset += 2;
      } else {
        return std::nullopt;
      }
    }
    if (offset != bytes) return std::nullopt;
    return total;
  }

 private:
  void close() {
    if (blob_ != nullptr) sqlite3_blob_close(blob_);
    blob_ = nullptr;
  }
  sqlite3* db_;
  sqlite3_blob* blob_ = nullptr;
  bool unavailable_ = false;
};

// The best `take` rows offered so far: a heap whose front is the worst row kept.
class BestRanked {
 public:
  BestRanked(std::int64_t take, sqlite3* db)
      : take_(static_cast<std::uint64_t>(std::max<std::int64_t>(take, 0))), lengths_(db) {}

  RowLengths& lengths() { return lengths_; }

  void offer(RankedRow row) {
    if (take_ == 0) return;
    if (heap_.size() < take_) {
      heap_.push_back(row);
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    } else if (ranks_before(row, heap_.front())) {
      std::pop_heap(heap_.begin(), heap_.end(), ranks_before);
      heap_.back() = row;
      std::push_heap(heap_.begin(), heap_.end(), ranks_before);
    }
  }

  // Best first.
  std::vector<RankedRow> take_sorted() {
    std::sort_heap(heap_.begin(), heap_.end(), ranks_before);
    return std::move(heap_);
  }

 private:
  std::uint64_t take_;
  std::vector<RankedRow> heap_;
  RowLengths lengths_;
};

constexpr const char* kBestRankedFunction = "tovrel_best_ranked";
constexpr const char* kBestRankedPointer = "tovrel_best_ranked";

// The query's corpus statistics, computed on its first row as FTS5's bm25 computes them.
struct Bm25Stats {
  double avgdl = 0.0;
  std::vector<double> idf;   // per phrase
  std::vector<double> freq;  // per phrase, for the current row
};

int count_row(const Fts5ExtensionApi*, Fts5Context*, void* user_data) {
  ++*static_cast<sqlite3_int64*>(user_data);
  return SQLITE_OK;
}

int bm25_stats(const Fts5ExtensionApi* api, Fts5Context* fts, Bm25Stats** out) {
  if (auto* kept = static_cast<Bm25Stats*>(api->xGetAuxdata(fts, 0))) {
    *out = kept;
    return SQLITE_OK;
  }
  auto stats = std::make_unique<Bm25Stats>();
  const int phrases = api->xPhraseCount(fts);
  sqlite3_int64 rows = 0;
  sqlite3_int64 tokens = 0;
  int rc = api->xRowCount(fts, &rows);
  if (rc == SQLITE_OK) rc = api->xColumnTotalSize(fts, -1, &tokens);
  if (rc != SQLITE_OK) return rc;
  stats->avgdl = static_cast<double>(tokens) / static_cast<double>(rows);
  stats->idf.resize(static_cast<std::size_t>(phrases));
  stats->freq.resize(static_cast<std::size_t>(phrases));
  for (int i = 0; i < phrases; ++i) {
    sqlite3_int64 hits = 0;
    rc = api->xQueryPhrase(fts, i, &hits, count_row);
    if (rc != SQLITE_OK) return rc;
    double idf = std::log((rows - hits + 0.5) / (hits + 0.5));
    if (idf <= 0.0) idf = 1e-6;  // a phrase in more than half of the rows
    stats->idf[static_cast<std::size_t>(i)] = idf;
  }
  Bm25Stats* raw = stats.release();
  rc = api->xSetAuxdata(fts, raw, [](void* p) { delete static_cast<Bm25Stats*>(p); });
  if (rc != SQLITE_OK) return rc;  // xSetAuxdata has freed it
  *out = raw;
  return SQLITE_OK;
}

// tovrel_best_ranked(<table>, <BestRanked pointer>): offers the current row with its bm25 rank.
void best_ranked_function(const Fts5ExtensionApi* api, Fts5Context* fts, sqlite3_context* ctx, int argc,
                          sqlite3_value** argv) {
  auto* best = argc == 1 ? static_cast<BestRanked*>(sqlite3_value_pointer(argv[0], kBestRankedPointer)) : nullptr;
  if (best == nullptr) {
    sqlite3_result_error(ctx, "tovrel_best_ranked: no collector bound", -1);
    return;
  }
  constexpr double k1 = 1.2;
  constexpr double b = 0.75;
  Bm25Stats* stats = nullptr;
  int rc = bm25_stats(api, fts, &stats);
  int instances = 0;
  if (rc == SQLITE_OK) {
    std::fill(stats->freq.begin(), stats->freq.end(), 0.0);
    rc = api->xInstCount(fts, &instances);
  }
  for (int i = 0; rc == SQLITE_OK && i < instances; ++i) {
    int phrase = 0;
    int column = 0;
    int offset = 0;
    rc = api->xInst(fts, i, &phrase, &column, &offset);
    if (rc == SQLITE_OK) stats->freq[static_cast<std::size_t>(phrase)] += 1.0;
  }
  int row_tokens = 0;
  if (rc == SQLITE_OK) {
    if (auto known = best->lengths().of(api->xRowid(fts), api->xColumnCount(fts))) {
      row_tokens = *known;
    } else {
      rc = api->xColumnSize(fts, -1, &row_tokens);
    }
  }
  if (rc != SQLITE_OK) {
    sqlite3_result_error_code(ctx, rc);
    return;
  }
  const double length = static_cast<double>(row_tokens);
  double score = 0.0;
  for (std::size_t i = 0; i < stats->idf.size(); ++i) {
    score += stats->idf[i] * ((stats->freq[i] * (k1 + 1.0)) / (stats->freq[i] + k1 * (1 - b + b * length / stats->avgdl)));
  }
  best->offer(RankedRow{-1.0 * score, api->xRowid(fts)});
  sqlite3_result_null(ctx);
}

StoreResult<void> register_best_ranked(sql::Connection& conn) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(conn.handle(), "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) {
    return std::unexpected(conn.last_store_error());
  }
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  if (api == nullptr || api->iVersion < 2) return std::unexpected(StoreError::database("full-text extension not found"));
  if (api->xCreateFunction(api, kBestRankedFunction, nullptr, best_ranked_function, nullptr) != SQLITE_OK) {
    return std::unexpected(conn.last_store_error());
  }
  return {};
}

// The rowids of the best `take` rows matching the expression (take > 0), best rank first.
StoreResult<std::vector<RankedRow>> best_ranked(sql::Connection& conn, std::string_view match_expression,
                                                std::int64_t take) {
  constexpr std::string_view kSql =
      "SELECT 1 FROM tovrels_fts WHERE tovrels_fts MATCH ?1 AND tovrel_best_ranked(tovrels_fts, ?2)";
  auto st = conn.prepare_cached(kSql);
  if (!st) {
    // The function is registered on the connection the first time it is needed.
    TOVREL_TRY(register_best_ranked(conn));
    st = conn.prepare_cached(kSql);
    if (!st) return std::unexpected(st.error());
  }
  sql::Statement& statement = **st;
  BestRanked best(take, conn.handle());
  TOVREL_TRY(statement.bind_text(1, match_expression));
  sqlite3_bind_pointer(statement.handle(), 2, &best, kBestRankedPointer, nullptr);
  auto done = statement.step();
  statement.reset();
  statement.clear_bindings();
  if (!done) return std::unexpected(done.error());
  return best.take_sorted();
}

// The memories whose full-text row matches the FTS5 expression, best rank first, at most
// `limit`, restricted by the filter: the rows of joining `tovrels_fts` to `tovrels` on id and
// ordering by rank. The ranking runs on the full-text table alone (which needs only its index),
// and only the best rows are looked up in `tovrels`. When the filter or missing memories leave
// fewer than `limit`, more ranked rows are taken. A malformed match expression fails.
StoreResult<std::vector<Tovrel>> fts_search(sql::Connection& conn, std::string_view match_expression,
                                            std::int64_t limit, QuarantineFilter filter) {
  const std::int64_t want = std::max<std::int64_t>(limit, 0);
  if (want == 0) {
    // Nothing is kept, but a malformed expression still fails here, as the caller expects.
    auto check = conn.prepare_cached("SELECT rowid FROM tovrels_fts WHERE tovrels_fts MATCH ?1 LIMIT 1");
    if (!check) return std::unexpected(check.error());
    TOVREL_TRY((*check)->bind_text(1, match_expression));
    auto more = (*check)->step();
    (*check)->reset();
    if (!more) return std::unexpected(more.error());
    return std::vector<Tovrel>{};
  }
  auto id_of = conn.prepare_cached("SELECT id FROM tovrels_fts WHERE rowid = ?1");
  if (!id_of) return std::unexpected(id_of.error());
  auto lookup = conn.prepare_cached(memory_select() + " FROM tovrels WHERE id = ?1" + quarantine_clause(filter));
  if (!lookup) return std::unexpected(lookup.error());
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t take = want > kMax / 2 - 32 ? kMax : want * 2 + 32;
  while (true) {
    auto ranked = best_ranked(conn, match_expression, take);
    if (!ranked) return std::unexpected(ranked.error());
    std::vector<Tovrel> out;
    std::int64_t seen = 0;
    for (const RankedRow& row : *ranked) {
      if (static_cast<std::int64_t>(out.size()) >= want) break;
      ++seen;
      sql::Statement& ids = **id_of;
      ids.reset();
      TOVREL_TRY(ids.bind_int64(1, row.rowid));
      auto found = ids.step();
      if (!found) return std::unexpected(found.error());
      if (!*found) continue;
      auto id = ids.column_text(0);
      ids.reset();
      if (!id) continue;  // a non-text id joins no memory
      sql::Statement& memory = **lookup;
      memory.reset();
      TOVREL_TRY(memory.bind_text(1, *id));
      auto hit = memory.step();
      if (!hit) return std::unexpected(hit.error());
      if (*hit) {
        auto t = row_to_tovrel(memory);
        if (!t) return std::unexpected(t.error());
        out.push_back(std::move(*t));
      }
      memory.reset();
    }
    if (static_cast<std::int64_t>(out.size()) >= want || seen < take || take == kMax) return out;
    take = take > kMax / 2 ? kMax : take * 2;
  }
}

}  // namespace

std::vector<std::string> search_terms(std::string_view query) {
  std::string cleaned;
  cleaned.reserve(query.size());
  for (char c : query) {
    if (c != '"') cleaned.push_back(c);
  }
  std::vector<std::string> terms;
  std::string current;
  const auto* s = reinterpret_cast<const std::uint8_t*>(cleaned.data());
  const auto length = static_cast<std::int32_t>(cleaned.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    if (is_term_char(c)) {
      current.append(cleaned, static_cast<std::size_t>(start), static_cast<std::size_t>(i - start));
    } else if (!current.empty()) {
      terms.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) terms.push_back(std::move(current));
  return terms;
}

std::vector<std::string> match_terms(std::string_view query) {
  std::vector<std::string> terms = search_terms(query);
  std::vector<std::string> kept;
  std::unordered_set<std::string_view> seen;
  for (const std::string& term : terms) {
    if (kept.size() == kMaxMatchTerms) break;
    if (seen.insert(term).second) kept.push_back(term);
  }
  return kept;
}

StoreResult<std::vector<Tovrel>> search_tovrels(sql::Connection& conn, std::string_view query, std::uint64_t limit,
                                                QuarantineFilter filter) {
  const std::int64_t bound = clamp_to_sql_int(limit);
  if (query.empty()) return std::vector<Tovrel>{};
  const auto terms = match_terms(query);
  if (terms.empty()) return std::vector<Tovrel>{};

  // The full-text steps fail quietly into the next one.
  if (auto all = fts_search(conn, join(terms, " AND "), bound, filter); all && !all->empty()) {
    return with_links(conn, std::move(all));
  }
  if (auto any = fts_search(conn, join(terms, " OR "), bound, filter)) return with_links(conn, std::move(any));

  // The query text is matched literally: its LIKE wildcards are escaped, and the quarantine
  // filter holds here as in the full-text steps.
  auto st = conn.prepare(memory_select() + " FROM tovrels WHERE content LIKE ?1 ESCAPE '\\'" +
                         quarantine_clause(filter) + " ORDER BY strength DESC LIMIT ?2");
  if (!st) return std::unexpected(st.error());
  TOVREL_TRY(st->bind_text(1, like_contains(query)));
  TOVREL_TRY(st->bind_int64(2, bound));
  return with_links(conn, query_tovrel_rows(*st, CreatedAtRepair::Silent));
}

StoreResult<std::vector<std::pair<Tovrel, double>>> vector_search(sql::Connection& conn,
                                                                  const std::vector<double>& query,
                                                                  std::uint64_t limit) {
  std::vector<std::pair<Tovrel, double>> out;
  if (limit == 0) return out;
  auto index = synced_embedding_index(conn);
  if (!index) return std::unexpected(index.error());
  EmbeddingIndex::Selection sel;
  sel.limit = static_cast<std::size_t>(clamp_to_sql_int(limit));
  auto hits = (*index)->select(conn, (*index)->score(query), sel);
  if (!hits) return std::unexpected(hits.error());
  for (auto& hit : *hits) {
    auto memory = peek_tovrel(conn, hit.id);
    if (!memory) continue;
    out.emplace_back(std::move(*memory), hit.score);
  }
  return out;
}

namespace {

// A listing's statement after its select list. `bind` binds the parameters it numbers.

struct Listing {
  std::string tail;  // " FROM tovrels WHERE ... LIMIT ..."
  std::function<StoreResult<void>(sql::Statement&)> bind;
};

Listing recent_listing(std::uint64_t limit, std::uint64_t offset, QuarantineFilter filter) {
  return {" FROM tovrels WHERE 1=1" + quarantine_clause(filter) +
              " ORDER BY created_at DESC, id DESC LIMIT ?1 OFFSET ?2",
          [=](sql::Statement& st) -> StoreResult<void> {
            TOVREL_TRY(st.bind_int64(1, clamp_to_sql_int(limit)));
            return st.bind_int64(2, clamp_to_sql_int(offset));
          }};
}

// Each tag must be a whole element of the stored JSON array: it is looked for as the JSON string
// the array holds, its LIKE wildcards escaped. The condition that a row holds every tag, its
// parameters numbered from `first`; "1=1" without tags.
std::string tags_condition(std::size_t tags, int first) {
  if (tags == 0) return "1=1";
  std::string condition;
  for (std::size_t i = 0; i < tags; ++i) {
    if (i > 0) condition += " AND ";
    condition += "tags LIKE ?" + std::to_string(first + static_cast<int>(i)) + " ESCAPE '\\'";
  }
  return condition;
}

StoreResult<void> bind_tags(sql::Statement& st, const std::vector<std::string>& tags, int first) {
  for (std::size_t i = 0; i < tags.size(); ++i) {
    TOVREL_TRY(st.bind_text(first + static_cast<int>(i), like_contains(json::quote(tags[i]))));
  }
  return {};
}

Listing filtered_listing(const std::vector<std::string>& tags, std::uint64_t limit, QuarantineFilter filter) {
  const std::size_t limit_param = tags.size() + 1;
  return {" FROM tovrels WHERE " + tags_condition(tags.size(), 1) + quarantine_clause(filter) +
              " ORDER BY created_at DESC, id DESC LIMIT ?" + std::to_string(limit_param),
          [&tags, limit, limit_param](sql::Statement& st) -> StoreResult<void> {
            TOVREL_TRY(bind_tags(st, tags, 1));
            return st.bind_int64(static_cast<int>(limit_param), clamp_to_sql_int(limit));
          }};
}

Listing layer_listing(Layer layer, std::uint64_t limit, QuarantineFilter filter) {
  return {" FROM tovrels WHERE layer = ?1" + quarantine_clause(filter) +
              " ORDER BY strength DESC, created_at DESC, id DESC LIMIT ?2",
          [=](sql::Statement& st) -> StoreResult<void> {
            TOVREL_TRY(st.bind_text(1, layer_text(layer)));
            return st.bind_int64(2, clamp_to_sql_int(limit));
          }};
}

StoreResult<std::vector<Tovrel>> list_memories(sql::Connection& conn, const Listing& listing) {
  auto st = conn.prepare(memory_select() + listing.tail);
  if (!st) return std::unexpected(st.error());
  TOVREL_TRY(listing.bind(*st));
  return with_links(conn, query_tovrel_rows(*st));
}

}  // namespace

StoreResult<std::vector<Tovrel>> list_recent(sql::Connection& conn, std::uint64_t limit, std::uint64_t offset,
                                             QuarantineFilter filter) {
  return list_memories(conn, recent_listing(limit, offset, filter));
}

StoreResult<std::vector<Tovrel>> list_filtered(sql::Connection& conn, const std::vector<std::string>& tags,
                                               std::uint64_t limit, QuarantineFilter filter) {
  return list_memories(conn, filtered_listing(tags, limit, filter));
}

StoreResult<std::vector<Tovrel>> list_by_layer(sql::Connection& conn, Layer layer, std::uint64_t limit,
                                               QuarantineFilter filter) {
  return list_memories(conn, layer_listing(layer, limit, filter));
}

IdListing IdListing::recent(std::uint64_t limit) { return IdListing(Way::Recent, limit); }

IdListing IdListing::filtered(std::vector<std::string> tags, std::uint64_t limit) {
  IdListing listing(Way::Filtered, limit);
  listing.tags_ = std::move(tags);
  return listing;
}

IdListing IdListing::by_layer(Layer layer, std::uint64_t limit, QuarantineFilter filter) {
  IdListing listing(Way::ByLayer, limit);
  listing.layer_ = layer;
  listing.filter_ = filter;
  return listing;
}

StoreResult<bool> IdListing::step(sql::Connection& conn, std::size_t rows) {
  if (complete_) return true;
  const std::size_t want = std::max<std::size_t>(rows, 1);
  TOVREL_TRY(way_ == Way::ByLayer ? step_by_layer(conn, want) : step_by_time(conn, want));
  return complete_;
}

// A step goes on from the last entry read, down the index in the listing's order: a row value
// names where, so the step starts there instead of walking the entries before it. A tag filter
// is a column, not a condition of the statement, so that a step reads at most `rows` entries
// however few of them match. The statement has no LIMIT: the index gives its entries in order as
// they are stepped through, and a LIMIT bound as a parameter would have SQLite prepare the
// statement again whenever its value changes. Parameters: ?1 and ?2 the last entry's creation
// time and id, the tags from ?3.
StoreResult<void> IdListing::step_by_time(sql::Connection& conn, std::size_t rows) {
  std::string sql = "SELECT rowid, id, created_at";
  if (way_ == Way::Filtered) sql += ", " + tags_condition(tags_.size(), 3);
  sql += " FROM tovrels INDEXED BY " TOVREL_INDEX_BY_TIME;
  if (after_) sql += " WHERE (created_at, id) < (?1, ?2)";
  sql += " ORDER BY created_at DESC, id DESC";
  // The filter's statement differs with the number of tags: only those of a few tags, the usual
  // filters, are kept.
  constexpr std::size_t kKeptTagStatements = 8;
  std::optional<sql::Statement> owned;
  auto prepared = detail::prepare_statement(conn, sql, tags_.size() <= kKeptTagStatements, owned);
  if (!prepared) return std::unexpected(prepared.error());
  sql::Statement& statement = **prepared;
  statement.reset();
  if (after_) {
    TOVREL_TRY(statement.bind_text(1, after_->created_at));
    TOVREL_TRY(statement.bind_text(2, after_->id));
  }
  TOVREL_TRY(bind_tags(statement, tags_, 3));

  // An entry is read for its id when it is listed, and for its place in the order only when it
  // is the step's last, where the next step goes on.
  const auto read_row = [&](const sql::Statement& row, bool last) -> StoreResult<void> {
    bool matched = true;
    if (way_ == Way::Filtered) {
      auto type = row.column_type(3);
      if (!type) return std::unexpected(type.error());
      std::int64_t flag = 0;
      if (*type != sql::ColumnType::Null) TOVREL_TRY(detail::column_into(row, 3, flag));
      matched = flag != 0;
      if (!matched && !last) return {};
    }
    std::string id;
    TOVREL_TRY(detail::column_into(row, 1, id));
    if (last) {
      Key key;
      TOVREL_TRY(detail::column_into(row, 2, key.created_at));
      key.id = id;
      after_ = std::move(key);
    }
    if (!matched) return {};
    std::int64_t rowid = 0;
    TOVREL_TRY(detail::column_into(row, 0, rowid));
    if (auto [listed, added] = listed_.insert(std::move(id)); added) {
      ids_.push_back(*listed);
      rowids_.push_back(rowid);
      if (ids_.size() >= limit_) complete_ = true;
    }
    return {};
  };
  StoreResult<void> read;
  for (std::size_t seen = 0; read && !complete_ && seen < rows; ++seen) {
    auto more = statement.step();
    if (!more) {
      read = std::unexpected(more.error());
    } else if (!*more) {
      complete_ = true;  // no entry after the last one read
    } else {
      read = read_row(statement, seen + 1 == rows);
    }
  }
  statement.reset();
  return read;
}

namespace {

// Whether `a` comes before `b` in a layer: stronger, then newer, then the greater id.
template <class Ranked>
bool comes_first_in_layer(const Ranked& a, const Ranked& b) {
  if (a.strength != b.strength) return a.strength > b.strength;
  if (a.created_at != b.created_at) return a.created_at > b.created_at;
  return a.id > b.id;
}

}  // namespace

// A step reads the layer's rows in rowid order through the layer's index, from the last row
// read on; the rank of each is taken from its row. A memory's strength is stored after its
// content and context, so reading it reads them (every overflow page of a large content): a step
// also stops once the contents and contexts it went through reach kLayerStepBytes, their lengths
// read from the rows' headers, so that a step over large memories stays short. Only what can
// still be among the first `limit_` is kept (trim_ranked), so a small limit holds little however
// large the layer.
StoreResult<void> IdListing::step_by_layer(sql::Connection& conn, std::size_t rows) {
  constexpr std::int64_t kLayerStepBytes = 4 << 20;
  // The quarantine filter is a column, not a condition, so that a step reads at most `rows` rows
  // however few of them pass it (as the tag filter of the listings by time).
  std::string sql = "SELECT rowid, id, created_at, strength, "
                    "ifnull(octet_length(content), 0) + ifnull(octet_length(context), 0)";
  if (filter_ != QuarantineFilter::Any) sql += ", ifnull(1" + quarantine_clause(filter_) + ", 0)";
  sql += " FROM tovrels INDEXED BY " TOVREL_INDEX_BY_LAYER " WHERE layer = ?1";
  if (after_rowid_) sql += " AND rowid > ?2";
  sql += " ORDER BY rowid";
  auto prepared = conn.prepare_cached(sql);
  if (!prepared) return std::unexpected(prepared.error());
  sql::Statement& statement = **prepared;
  statement.reset();
  TOVREL_TRY(statement.bind_text(1, layer_text(layer_)));
  if (after_rowid_) TOVREL_TRY(statement.bind_int64(2, *after_rowid_));

  std::int64_t bytes = 0;
  const auto read_row = [&](const sql::Statement& row) -> StoreResult<void> {
    Ranked ranked;
    TOVREL_TRY(detail::column_into(row, 0, ranked.rowid));
    after_rowid_ = ranked.rowid;
    TOVREL_TRY(detail::column_into(row, 1, ranked.id));
    TOVREL_TRY(detail::column_into(row, 2, ranked.created_at));
    TOVREL_TRY(detail::column_into(row, 3, ranked.strength));
    std::int64_t weight = 0;
    TOVREL_TRY(detail::column_into(row, 4, weight));
    bytes += std::max<std::int64_t>(weight, 0);
    if (filter_ != QuarantineFilter::Any) {
      std::int64_t passes = 0;
      TOVREL_TRY(detail::column_into(row, 5, passes));
      if (passes == 0) return {};
    }
    // A memory saved again meanwhile under a new row: its first entry stands.
    if (!listed_.insert(ranked.id).second) return {};
    ranked_.push_back(std::move(ranked));
    return {};
  };
  StoreResult<void> read;
  bool more_rows = true;
  for (std::size_t seen = 0; read && seen < rows && bytes < kLayerStepBytes; ++seen) {
    auto more = statement.step();
    if (!more) {
      read = std::unexpected(more.error());
    } else if (!*more) {
      more_rows = false;
      break;
    } else {
      read = read_row(statement);
    }
  }
  statement.reset();
  if (!read) return read;
  trim_ranked();
  if (!more_rows) finish_ranked();
  return {};
}

void IdListing::trim_ranked() {
  if (ranked_.size() <= limit_ || ranked_.size() - limit_ < std::max<std::uint64_t>(limit_, 1024)) return;
  const auto keep = static_cast<std::ptrdiff_t>(limit_);
  std::nth_element(ranked_.begin(), ranked_.begin() + keep, ranked_.end(), comes_first_in_layer<Ranked>);
  ranked_.erase(ranked_.begin() + keep, ranked_.end());
  listed_.clear();
  for (const Ranked& r : ranked_) listed_.insert(r.id);
}

void IdListing::finish_ranked() {
  std::sort(ranked_.begin(), ranked_.end(), comes_first_in_layer<Ranked>);
  if (ranked_.size() > limit_) ranked_.resize(static_cast<std::size_t>(limit_));
  ids_.reserve(ranked_.size());
  rowids_.reserve(ranked_.size());
  for (Ranked& r : ranked_) {
    ids_.push_back(std::move(r.id));
    rowids_.push_back(r.rowid);
  }
  ranked_ = {};
  complete_ = true;
}

std::vector<std::string> IdListing::take_ids() {
  listed_.clear();
  return std::move(ids_);
}

std::vector<std::int64_t> IdListing::take_rowids() { return std::move(rowids_); }

StoreResult<std::vector<std::string>> list_recent_ids(sql::Connection& conn, std::uint64_t limit) {
  IdListing listing = IdListing::recent(limit);
  TOVREL_TRY(listing.step(conn, std::numeric_limits<std::size_t>::max()));
  return listing.take_ids();
}

StoreResult<std::vector<Tovrel>> tovrels_by_ids(sql::Connection& conn, std::span<const std::string> ids) {
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) position.try_emplace(ids[i], i);
  std::vector<std::optional<Tovrel>> found(ids.size());
  // At most this many ids in one statement (SQLite allows 32 766 parameters).
  constexpr std::size_t kChunk = 500;
  for (std::size_t start = 0; start < ids.size(); start += kChunk) {
    const std::size_t end = std::min(ids.size(), start + kChunk);
    std::string sql = memory_select() + " FROM tovrels WHERE id IN (";
    for (std::size_t i = start; i < end; ++i) sql += i > start ? ",?" : "?";
    sql += ')';
    // Full chunks share one cached statement; the last, shorter one is prepared for once.
    std::optional<sql::Statement> owned;
    auto prepared = detail::prepare_statement(conn, sql, end - start == kChunk, owned);
    if (!prepared) return std::unexpected(prepared.error());
    sql::Statement* statement = *prepared;
    for (std::size_t i = start; i < end; ++i) TOVREL_TRY(statement->bind_text(static_cast<int>(i - start + 1), ids[i]));
    auto rows = query_tovrel_rows(*statement);
    statement->reset();
    if (!rows) return std::unexpected(rows.error());
    for (Tovrel& memory : *rows) {
      if (auto it = position.find(memory.id); it != position.end()) found[it->second] = std::move(memory);
    }
  }
  std::vector<Tovrel> out;
  out.reserve(ids.size());
  for (auto& memory : found) {
    if (memory) out.push_back(std::move(*memory));
  }
  TOVREL_TRY(load_link_graph(conn, out));
  return out;
}

StoreResult<MemoryPage> tovrels_page_by_rowids(sql::Connection& conn, std::span<const std::int64_t> rowids,
                                               std::size_t max_rows, std::size_t max_bytes) {
  MemoryPage page;
  if (rowids.empty()) return page;
  max_rows = std::max<std::size_t>(max_rows, 1);
  // The row and what its stored texts weigh, which the page counts against its bound.
  constexpr int kWeightColumn = 20;  // after the twenty memory columns
  auto st = conn.prepare_cached(memory_select() +
                                ", ifnull(octet_length(content), 0) + ifnull(octet_length(context), 0) + "
                                "ifnull(octet_length(tags), 0) FROM tovrels WHERE rowid = ?1");
  if (!st) return std::unexpected(st.error());
  sql::Statement& row = **st;
  while (page.taken < rowids.size() && page.memories.size() < max_rows && page.bytes < max_bytes) {
    row.reset();
    TOVREL_TRY(row.bind_int64(1, rowids[page.taken]));
    auto found = row.step();
    if (!found) {
      row.reset();
      return std::unexpected(found.error());
    }
    ++page.taken;
    if (!*found) {
      ++page.missing;
      continue;
    }
    auto memory = row_to_tovrel(row);
    auto weight = row.column_int64(kWeightColumn);
    row.reset();
    if (!memory) return std::unexpected(memory.error());
    if (!weight) return std::unexpected(weight.error());
    page.bytes += static_cast<std::size_t>(std::max<std::int64_t>(*weight, 0));
    page.memories.push_back(std::move(*memory));
  }
  row.reset();
  TOVREL_TRY(load_link_graph(conn, page.memories));
  return page;
}

StoreResult<std::vector<Tovrel>> list_unsynced(sql::Connection& conn, std::uint64_t limit) {
  auto st = conn.prepare(memory_select() +
                         " FROM (SELECT id AS waiting_id, change FROM unsynced INDEXED BY idx_unsynced_change ORDER BY "
                         "change LIMIT ?1) AS waiting JOIN tovrels ON tovrels.id = waiting.waiting_id ORDER BY "
                         "waiting.change");
  if (!st) return std::unexpected(st.error());
  TOVREL_TRY(st->bind_int64(1, clamp_to_sql_int(limit)));
  return with_links(conn, query_tovrel_rows(*st));
}

StoreResult<std::int64_t> count_tovrels(sql::Connection& conn) { return conn.query_int64("SELECT COUNT(*) FROM tovrels"); }

}  // namespace tovrel
