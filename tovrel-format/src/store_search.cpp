#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_map>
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

namespace {

// A listing's statement after its select list, shared by the listing of whole memories and the
// listing of their ids, so both select and order alike. `bind` binds the parameters it numbers.

struct Listing {
  std::string tail;  // " FROM tovrels WHERE ... LIMIT ..."
  std::function<StoreResult<void>(sql::Statement&)> bind;
};

Listing recent_listing(std::uint64_t limit, std::uint64_t offset, QuarantineFilter filter) {
  return {" FROM tovrels WHERE 1=1" + quarantine_clause(filter) + " ORDER BY created_at DESC LIMIT ?1 OFFSET ?2",
          [=](sql::Statement& st) -> StoreResult<void> {
            TOVREL_TRY(st.bind_int64(1, clamp_to_sql_int(limit)));
            return st.bind_int64(2, clamp_to_sql_int(offset));
          }};
}

Listing filtered_listing(const std::vector<std::string>& tags, std::uint64_t limit, QuarantineFilter filter) {
  // Each tag must be a whole element of the stored JSON array: it is looked for as the JSON
  // string the array holds, its LIKE wildcards escaped.
  std::string conditions;
  for (std::size_t i = 0; i < tags.size(); ++i) {
    if (i > 0) conditions += " AND ";
    conditions += "tags LIKE ?" + std::to_string(i + 1) + " ESCAPE '\\'";
  }
  if (conditions.empty()) conditions = "1=1";
  const std::size_t limit_param = tags.size() + 1;
  return {" FROM tovrels WHERE " + conditions + quarantine_clause(filter) + " ORDER BY created_at DESC LIMIT ?" +
              std::to_string(limit_param),
          [&tags, limit, limit_param](sql::Statement& st) -> StoreResult<void> {
            for (std::size_t i = 0; i < tags.size(); ++i) {
              TOVREL_TRY(st.bind_text(static_cast<int>(i + 1), like_contains(json::quote(tags[i]))));
            }
            return st.bind_int64(static_cast<int>(limit_param), clamp_to_sql_int(limit));
          }};
}

Listing layer_listing(Layer layer, std::uint64_t limit, QuarantineFilter filter) {
  return {" FROM tovrels WHERE layer = ?1" + quarantine_clause(filter) +
              " ORDER BY strength DESC, created_at DESC LIMIT ?2",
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

StoreResult<std::vector<std::string>> list_ids(sql::Connection& conn, const Listing& listing) {
  auto st = conn.prepare("SELECT id" + listing.tail);
  if (!st) return std::unexpected(st.error());
  TOVREL_TRY(listing.bind(*st));
  std::vector<std::string> ids;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error());
    if (!*more) return ids;
    auto id = st->column_text(0);
    if (!id) return std::unexpected(id.error());
    ids.push_back(std::move(*id));
  }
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

StoreResult<std::vector<std::string>> list_recent_ids(sql::Connection& conn, std::uint64_t limit) {
  return list_ids(conn, recent_listing(limit, 0, QuarantineFilter::Any));
}

StoreResult<std::vector<std::string>> list_filtered_ids(sql::Connection& conn, const std::vector<std::string>& tags,
                                                        std::uint64_t limit) {
  return list_ids(conn, filtered_listing(tags, limit, QuarantineFilter::Any));
}

StoreResult<std::vector<std::string>> list_by_layer_ids(sql::Connection& conn, Layer layer, std::uint64_t limit) {
  return list_ids(conn, layer_listing(layer, limit, QuarantineFilter::Any));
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
    sql::Statement* statement = nullptr;
    if (end - start == kChunk) {
      auto cached = conn.prepare_cached(sql);
      if (!cached) return std::unexpected(cached.error());
      statement = *cached;
    } else {
      auto prepared = conn.prepare(sql);
      if (!prepared) return std::unexpected(prepared.error());
      statement = &owned.emplace(std::move(*prepared));
    }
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
