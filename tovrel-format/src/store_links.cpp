/*
 * Chooses, writes and reads the weighted, typed links between memories in tovrel_links. A memory
 * gets links from its session or source, from shared tags, from similarity scores or from targets
 * the caller names, and the read functions give them back heaviest first. A link that would make a
 * memory's envelope too large is not kept: the automatic paths pass over it, while link_tovrels
 * undoes its write and reports it. link_new_tovrel and auto_link_with_scores open no transaction,
 * so several writes are one unit only if the caller has one open. Cached statements are reset
 * after their rows are read, because an unfinished one would keep its read open on the connection.
 */
#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>

#include "push_marks.hpp"
#include "row_helpers.hpp"
#include "save_internal.hpp"
#include "session_key.hpp"
#include "stored_envelope.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/links.hpp"
#include "tovrel-format/store_read.hpp"

namespace tovrel {

using detail::envelope_overflow;
using detail::link_growth;

namespace {

// The weight is a literal and there is no ?3, so insert_link must be called without a weight for
// this statement. The associative statement below needs one.
constexpr const char* kInsertTemporal =
    "INSERT OR REPLACE INTO tovrel_links (source_id, target_id, weight, link_type) VALUES (?1, ?2, 0.6, 'temporal')";
constexpr const char* kInsertAssociative =
    "INSERT OR REPLACE INTO tovrel_links (source_id, target_id, weight, link_type) VALUES (?1, ?2, ?3, "
    "'associative')";

// The targets the memory already links to. Unreadable rows are skipped and a failing step
// ends the list with what was read.
StoreResult<std::unordered_set<std::string>> existing_targets(sql::Connection& conn, std::string_view id) {
  auto st = conn.prepare_cached("SELECT target_id FROM tovrel_links WHERE source_id = ?1");
  if (!st) return std::unexpected(st.error());
  sql::Statement& s = **st;
  TOVREL_TRY(s.bind_text(1, id));
  std::unordered_set<std::string> out;
  (void)detail::for_each_row(s, [&](const sql::Statement& row) -> StoreResult<void> {
    // A null or unreadable target is left out of the set, so the callers treat it as not linked
    // yet.
    if (auto target = row.column_text(0)) out.insert(std::move(*target));
    return {};
  });
  s.reset();
  return out;
}

// Steps a cached single-column query and gives its first text value, if any.
StoreResult<std::optional<std::string>> first_text(sql::Statement& s) {
  auto more = s.step();
  if (!more) {
    // The reset comes before the error is returned too, so the cached statement is ready for its
    // next user on every path.
    s.reset();
    return std::unexpected(more.error());
  }
  std::optional<std::string> out;
  if (*more) {
    auto value = s.column_text(0);
    if (!value) {
      s.reset();
      return std::unexpected(value.error());
    }
    out = std::move(*value);
  }
  s.reset();
  return out;
}

// The newest other memory of the same source, of the same session when the context names one.
// Sessions are matched on the top-level "session_id" string, letter case of ASCII letters
// ignored, through the session index: a session first seen in a vault of 100 000 memories
// costs one index probe, not a walk over the source.
StoreResult<std::optional<std::string>> temporal_candidate(sql::Connection& conn, const Tovrel& memory) {
  // Points into memory.context and stays null when there is no usable session. A "session_id" that
  // is not a string, such as a number, counts as none, and the query then goes by source alone.
  const nlohmann::json* session = nullptr;
  if (memory.context.is_object()) {
    auto it = memory.context.find("session_id");
    if (it != memory.context.end() && it->is_string()) session = &*it;
  }
  const std::string_view source = source_kind_text(memory.source);
  if (session == nullptr) {
    // The memory itself is excluded by id because its own row may already be stored, and it would
    // often be the newest one.
    auto st = conn.prepare_cached("SELECT id FROM tovrels WHERE source = ?1 AND id != ?2 ORDER BY created_at DESC LIMIT 1");
    if (!st) return std::unexpected(st.error());
    TOVREL_TRY((*st)->bind_text(1, source));
    TOVREL_TRY((*st)->bind_text(2, memory.id));
    return first_text(**st);
  }
  // SQLite uses an index on an expression only when the query spells the same expression, hence
  // the shared macro. The parameters are numbered, so ?3 standing first in the text does not
  // change the binding order below.
  auto st = conn.prepare_cached("SELECT id FROM tovrels WHERE " TOVREL_SESSION_KEY
                                " = lower(?3) AND source = ?1 AND id != ?2 ORDER BY created_at DESC LIMIT 1");
  if (!st) return std::unexpected(st.error());
  TOVREL_TRY((*st)->bind_text(1, source));
  TOVREL_TRY((*st)->bind_text(2, memory.id));
  TOVREL_TRY((*st)->bind_text(3, session->get<std::string>()));
  return first_text(**st);
}

// Gives a list only for a JSON array made up of strings. Malformed text parses to a discarded
// value, which is no array, and one wrong item rejects the whole list: ["a", 1] gives nothing
// rather than ["a"], while [] gives an empty list.
std::optional<std::vector<std::string>> parse_tag_list(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> tags;
  for (const auto& item : value) {
    if (!item.is_string()) return std::nullopt;
    tags.push_back(item.get<std::string>());
  }
  return tags;
}

StoreResult<void> insert_link(sql::Connection& conn, const char* sql, std::string_view source, std::string_view target,
                              std::optional<double> weight) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(st.error());
  sql::Statement& s = **st;
  TOVREL_TRY(s.bind_text(1, source));
  TOVREL_TRY(s.bind_text(2, target));
  if (weight) TOVREL_TRY(s.bind_double(3, *weight));
  // The result is held until the statement has been reset, so a failed insert leaves the cached
  // statement as reusable as a successful one.
  auto ok = s.run();
  s.reset();
  return ok;
}

// The (target_id, weight, link_type) columns of a link row, from column `first` on.
StoreResult<TovrelLink> link_row(const sql::Statement& row, int first) {
  TovrelLink link;
  std::string type;
  TOVREL_TRY(detail::column_into(row, first, link.target_id));
  TOVREL_TRY(detail::column_into(row, first + 1, link.weight));
  TOVREL_TRY(detail::column_into(row, first + 2, type));
  // The text goes through read_link_type, so an unknown type in a row does not make the read fail.
  link.link_type = read_link_type(type);
  return link;
}

}  // namespace

// The comparison is exact and case-sensitive. Other text, "associative" included, reads as
// Associative, so a new LinkType needs its own line here or it will silently change type when read
// back.
LinkType read_link_type(std::string_view text) {
  if (text == "causal") return LinkType::Causal;
  if (text == "analogical") return LinkType::Analogical;
  if (text == "temporal") return LinkType::Temporal;
  return LinkType::Associative;
}

// Adds at most two links, both from the new memory outwards: one temporal, then one associative
// for the best tag match. The room callback is asked before each write; its "no" skips that link,
// but its error ends the call.
StoreResult<void> link_new_tovrel(sql::Connection& conn, const Tovrel& memory, const LinkRoom& room) {
  auto existing = existing_targets(conn, memory.id);
  if (!existing) return std::unexpected(existing.error());

  auto temporal = temporal_candidate(conn, memory);
  if (!temporal) return std::unexpected(temporal.error());
  // A target that is already linked is left alone, so an existing link keeps its weight and type.
  if (*temporal && !existing->contains(**temporal)) {
    auto fits = room(TovrelLink{**temporal, kTemporalLinkWeight, LinkType::Temporal});
    if (!fits) return std::unexpected(std::move(fits).error());
    if (*fits) TOVREL_TRY(insert_link(conn, kInsertTemporal, memory.id, **temporal, std::nullopt));
  }

  auto st = conn.prepare_cached("SELECT id, tags FROM tovrels WHERE source = ?1 AND id != ?2 ORDER BY created_at DESC LIMIT 20");
  if (!st) return std::unexpected(st.error());
  sql::Statement& s = **st;
  TOVREL_TRY(s.bind_text(1, source_kind_text(memory.source)));
  TOVREL_TRY(s.bind_text(2, memory.id));
  // The rows are copied out and the statement reset before the scoring, so no read is still open
  // when the room callback and the insert run.
  std::vector<std::pair<std::string, std::string>> candidates;
  // Unreadable rows are skipped and a failing step ends the list with what was read.
  (void)detail::for_each_row(s, [&](const sql::Statement& row) -> StoreResult<void> {
    auto id = row.column_text(0);
    auto tags = row.column_text(1);
    if (id && tags) candidates.emplace_back(std::move(*id), std::move(*tags));
    return {};
  });
  s.reset();

  std::optional<std::pair<std::string, double>> best;
  // This guard also keeps the score's divisor from being zero.
  if (!memory.tags.empty()) {
    for (const auto& [id, tags_text] : candidates) {
      auto tags = parse_tag_list(tags_text);
      if (!tags || tags->empty()) continue;
      std::size_t matches = 0;
      for (const auto& own : memory.tags) {
        if (std::find(tags->begin(), tags->end(), own) != tags->end()) ++matches;
      }
      // The score is the share of this memory's own tags that the candidate has. With 4 own tags
      // of which 3 are found it is 3/4 = 0.75; further tags on the candidate do not lower it.
      const double score = static_cast<double>(matches) / static_cast<double>(memory.tags.size());
      // Candidates come newest first and only a strictly higher score replaces the best, so on a
      // tie the newer memory wins.
      if (score >= kTagLinkMinScore && (!best || score > best->second)) best = {id, score};
    }
  }
  // Only the single best match is considered. If it is already linked, or does not fit, no
  // runner-up is tried.
  if (best && !existing->contains(best->first)) {
    auto fits = room(TovrelLink{best->first, best->second, LinkType::Associative});
    if (!fits) return std::unexpected(std::move(fits).error());
    if (*fits) TOVREL_TRY(insert_link(conn, kInsertAssociative, memory.id, best->first, best->second));
  }
  return {};
}

namespace detail {

// Links the memory both ways with the most similar ones picked from the scores. Only the other
// memories are marked unsynced here, not the one named by id.
StoreResult<std::size_t> auto_link_with_scores(sql::Connection& conn, EmbeddingIndex& index,
                                               const EmbeddingIndex::Scores& scores, std::string_view id,
                                               std::size_t max_links, double min_similarity, const LinkRoom& room) {
  if (max_links == 0) return std::size_t{0};
  EmbeddingIndex::Selection sel;
  sel.limit = max_links;
  sel.min_similarity = min_similarity;
  sel.exclude_id = std::string(id);
  sel.exclude_quarantined = true;
  auto picked = index.select(conn, scores, sel);
  if (!picked) return std::unexpected(picked.error());
  std::size_t linked = 0;
  for (const auto& p : *picked) {
    // The way back is a link the other memory gets, counted as a new one.
    auto over = envelope_overflow(conn, p.id, TovrelLink{std::string(id), p.score, LinkType::Associative});
    if (!over) return std::unexpected(std::move(over).error());
    // A pair is written in both directions or not at all, so both checks come before the first
    // insert. A skipped pick is not replaced: with max_links 5 and 2 skipped, at most 3 pairs are
    // linked.
    if (*over) continue;
    auto fits = room(TovrelLink{p.id, p.score, LinkType::Associative});
    if (!fits) return std::unexpected(std::move(fits).error());
    if (!*fits) continue;
    TOVREL_TRY(insert_link(conn, kInsertAssociative, id, p.id, p.score));
    TOVREL_TRY(insert_link(conn, kInsertAssociative, p.id, id, p.score));
    // The way back changes what the other memory's blob carries: it goes again too, as it is
    // otherwise (a link made automatically re-dates nothing).
    TOVREL_TRY(detail::mark_unsynced(conn, p.id));
    // Counts pairs, not rows: each adds one here but writes two links.
    ++linked;
  }
  return linked;
}

}  // namespace detail

StoreResult<void> load_link_graph(sql::Connection& conn, std::vector<Tovrel>& memories) {
  if (memories.empty()) return {};
  // Only the links of the listed memories are read (the source index finds them), a chunk of
  // ids at a time; within a memory they come heaviest first.
  std::vector<std::string_view> ids;
  {
    // The views point into the memories' own id strings, so the vector and its ids must not change
    // until the queries are done. Each id is kept once, which puts all links of a memory into one
    // chunk and so keeps their weight order.
    std::unordered_set<std::string_view> seen;
    for (const auto& m : memories) {
      if (seen.insert(m.id).second) ids.push_back(m.id);
    }
  }
  // SQLite limits the number of parameters in a statement, so the ids are split: 1200 of them make
  // queries of 500, 500 and 200.
  constexpr std::size_t kChunk = 500;
  std::unordered_map<std::string, std::vector<TovrelLink>> groups;
  for (std::size_t start = 0; start < ids.size(); start += kChunk) {
    const std::size_t end = std::min(ids.size(), start + kChunk);
    std::string sql = "SELECT source_id, target_id, weight, link_type FROM tovrel_links WHERE source_id IN (";
    for (std::size_t i = start; i < end; ++i) {
      if (i > start) sql += ',';
      sql += '?';
    }
    sql += ") ORDER BY weight DESC";
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    // Parameters count from 1 within each chunk, so in the second chunk the id at index 500 is
    // bound to parameter 1.
    for (std::size_t i = start; i < end; ++i) TOVREL_TRY(st->bind_text(static_cast<int>(i - start + 1), ids[i]));
    // An unreadable row or a failed step ends the whole load with an error. The memories are
    // filled only after every chunk has been read, so their links are then still untouched.
    TOVREL_TRY(detail::for_each_row(*st, [&](const sql::Statement& row) -> StoreResult<void> {
      std::string source;
      TOVREL_TRY(detail::column_into(row, 0, source));
      auto link = link_row(row, 1);
      if (!link) return std::unexpected(std::move(link).error());
      groups[std::move(source)].push_back(std::move(*link));
      return {};
    }));
  }
  for (auto& m : memories) {
    auto it = groups.find(m.id);
    if (it == groups.end()) {
      // Links a memory held before the call are dropped when the table has none for it.
      m.links.clear();
    } else {
      m.links = std::move(it->second);
      groups.erase(it);
    }
  }
  return {};
}

// Writes the given links in one transaction and returns how many were written. Targets that do not
// fit are skipped and the rest still go in.
StoreResult<std::size_t> write_associative_links(sql::Connection& conn, std::string_view source_id,
                                                 std::span<const std::pair<std::string, double>> targets) {
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  std::size_t written = 0;
  bool changed = false;
  auto same = conn.prepare_cached(
      "SELECT 1 FROM tovrel_links WHERE source_id = ?1 AND target_id = ?2 AND weight = ?3 AND link_type = 'associative'");
  if (!same) return std::unexpected(std::move(same).error());
  for (const auto& [target_id, weight] : targets) {
    const TovrelLink link{target_id, weight, LinkType::Associative};
    auto growth = link_growth(conn, source_id, link);
    if (!growth) return std::unexpected(std::move(growth).error());
    // Only a link that adds to the envelope is measured, so rewriting one without growth is not
    // refused for size.
    if (*growth > 0) {
      auto over = envelope_overflow(conn, source_id, *growth);
      if (!over) return std::unexpected(std::move(over).error());
      if (*over) continue;
    }
    (*same)->reset();
    TOVREL_TRY((*same)->bind_text(1, source_id));
    TOVREL_TRY((*same)->bind_text(2, target_id));
    TOVREL_TRY((*same)->bind_double(3, weight));
    // A row is found only if target, weight and type all match what is about to be written; a
    // different weight counts as a change. The look-up has to come before the insert, which would
    // make it match every time.
    auto found = (*same)->step();
    (*same)->reset();
    if (!found) return std::unexpected(std::move(found).error());
    if (!*found) changed = true;
    TOVREL_TRY(insert_link(conn, kInsertAssociative, source_id, target_id, weight));
    // Unchanged links are counted as well: of three targets, one skipped, one unchanged and one
    // new, the result is 2.
    ++written;
  }
  // Links are part of what the memory's blob carries: the other devices get them with its next
  // push. Links written again as they were change nothing there.
  if (changed) TOVREL_TRY(detail::mark_unsynced(conn, source_id));
  // The links and the unsynced mark are committed together, so a changed link cannot be stored
  // without its mark.
  TOVREL_TRY(tx->commit());
  return written;
}

StoreResult<LinkOutcome> link_tovrels(sql::Connection& conn, std::string_view source_id, std::string_view target_id,
                                      double weight, LinkType type) {
  // SQLITE_CONSTRAINT_FOREIGNKEY: one of the two memories does not exist.
  constexpr int kForeignKeyViolation = 787;
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  // The growth is taken before the insert, while the table still shows the old state; afterwards
  // the link would already be there.
  auto growth = link_growth(conn, source_id, TovrelLink{std::string(target_id), weight, type});
  if (!growth) return std::unexpected(std::move(growth).error());
  {
    auto st = conn.prepare_cached(
        "INSERT OR REPLACE INTO tovrel_links (source_id, target_id, weight, link_type) VALUES (?1, ?2, ?3, ?4)");
    if (!st) return std::unexpected(std::move(st).error());
    sql::Statement& s = **st;
    TOVREL_TRY(s.bind_text(1, source_id));
    TOVREL_TRY(s.bind_text(2, target_id));
    TOVREL_TRY(s.bind_double(3, weight));
    TOVREL_TRY(s.bind_text(4, link_type_text(type)));
    auto ran = s.run();
    s.reset();
    if (!ran) {
      // A missing memory is an outcome, not a database error, so the caller can tell the two
      // apart. The return leaves the transaction uncommitted.
      if (conn.last_extended_error_code() == kForeignKeyViolation) return LinkOutcome{LinkOutcome::Kind::NoSuchMemory, {}};
      return std::unexpected(std::move(ran).error());
    }
  }
  // Measured with the link in place; the transaction undone when it does not fit.
  if (*growth > 0) {
    // The added size is 0 because the link's row is already in the table; passing the growth again
    // would count it twice.
    auto over = envelope_overflow(conn, source_id, 0);
    if (!over) return std::unexpected(std::move(over).error());
    if (*over) {
      tx->rollback();
      return LinkOutcome{LinkOutcome::Kind::Unsendable, envelope_rejection(**over)};
    }
  }
  // Unlike the automatic links, this one re-dates the source memory. The target's row is not
  // touched.
  auto st = conn.prepare_cached("UPDATE tovrels SET modified_at = ?1 WHERE id = ?2");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  TOVREL_TRY(s.bind_text(1, format_store_time(clock_now())));
  TOVREL_TRY(s.bind_text(2, source_id));
  auto ran = s.run();
  s.reset();
  if (!ran) return std::unexpected(std::move(ran).error());
  TOVREL_TRY(detail::mark_unsynced(conn, source_id));
  TOVREL_TRY(tx->commit());
  return LinkOutcome{};
}

StoreResult<std::vector<TovrelLink>> links_from(sql::Connection& conn, std::string_view id) {
  // Kept prepared: every read of a memory (each capture's read-back among them) runs it.
  auto st = conn.prepare_cached(
      "SELECT target_id, weight, link_type FROM tovrel_links WHERE source_id = ?1 ORDER BY weight DESC");
  if (!st) return std::unexpected(st.error());
  sql::Statement& s = **st;
  // The bind and the read sit in a lambda so that an early return from either still reaches the
  // reset below.
  auto read = [&]() -> StoreResult<std::vector<TovrelLink>> {
    TOVREL_TRY(s.bind_text(1, id));
    return detail::collect_rows(s, [](const sql::Statement& row) { return link_row(row, 0); });
  };
  auto out = read();
  s.reset();
  return out;
}

}  // namespace tovrel
