#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <unordered_set>
#include <utility>

#include "store_internal.hpp"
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

StoreResult<std::vector<Tovrel>> list_recent(sql::Connection& conn, std::uint64_t limit, std::uint64_t offset,
                                             QuarantineFilter filter) {
  auto st = conn.prepare(memory_select() + " FROM tovrels WHERE 1=1" + quarantine_clause(filter) +
                         " ORDER BY created_at DESC LIMIT ?1 OFFSET ?2");
  if (!st) return std::unexpected(st.error());
  TOVREL_TRY(st->bind_int64(1, clamp_to_sql_int(limit)));
  TOVREL_TRY(st->bind_int64(2, clamp_to_sql_int(offset)));
  return with_links(conn, query_tovrel_rows(*st));
}

StoreResult<std::vector<Tovrel>> list_filtered(sql::Connection& conn, const std::vector<std::string>& tags,
                                               std::uint64_t limit, QuarantineFilter filter) {
  // Each tag must be a whole element of the stored JSON array: it is looked for as the JSON
  // string the array holds, its LIKE wildcards escaped.
  std::string conditions;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) conditions += " AND ";
    conditions += "tags LIKE ?" + std::to_string(i + 1) + " ESCAPE '\\'";
  }
  if (conditions.empty()) conditions = "1=1";
  const std::size_t limit_param = tags.size() + 1;
  auto st = conn.prepare(memory_select() + " FROM tovrels WHERE " + conditions + quarantine_clause(filter) +
                         " ORDER BY created_at DESC LIMIT ?" + std::to_string(limit_param));
  if (!st) return std::unexpected(st.error());
  for (std::size_t i = 0; i < tags.size(); ++i) {
    TOVREL_TRY(st->bind_text(static_cast<int>(i + 1), like_contains(json::quote(tags[i]))));
  }
  TOVREL_TRY(st->bind_int64(static_cast<int>(limit_param), clamp_to_sql_int(limit)));
  return with_links(conn, query_tovrel_rows(*st));
}

StoreResult<std::vector<Tovrel>> list_by_layer(sql::Connection& conn, Layer layer, std::uint64_t limit,
                                               QuarantineFilter filter) {
  auto st = conn.prepare(memory_select() + " FROM tovrels WHERE layer = ?1" + quarantine_clause(filter) +
                         " ORDER BY strength DESC, created_at DESC LIMIT ?2");
  if (!st) return std::unexpected(st.error());
  TOVREL_TRY(st->bind_text(1, layer_text(layer)));
  TOVREL_TRY(st->bind_int64(2, clamp_to_sql_int(limit)));
  return with_links(conn, query_tovrel_rows(*st));
}

StoreResult<std::vector<Tovrel>> list_unsynced(sql::Connection& conn, std::uint64_t limit) {
  auto st = conn.prepare(memory_select() +
                         " FROM tovrels WHERE synced_at IS NULL OR modified_at > synced_at ORDER BY modified_at ASC "
                         "LIMIT ?1");
  if (!st) return std::unexpected(st.error());
  TOVREL_TRY(st->bind_int64(1, clamp_to_sql_int(limit)));
  return with_links(conn, query_tovrel_rows(*st));
}

StoreResult<std::int64_t> count_tovrels(sql::Connection& conn) { return conn.query_int64("SELECT COUNT(*) FROM tovrels"); }

}  // namespace tovrel
