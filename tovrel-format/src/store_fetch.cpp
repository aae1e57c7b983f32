/*
 * Looks up one memory by id, in two ways that share a cached SELECT. One read counts as a
 * retrieval: it fetches the row, updates its retrieval count and time, then attaches the links.
 * The other leaves the database unchanged and does not load links.
 */
#include <string>
#include <utility>

#include "tovrel-core/error.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/links.hpp"
#include "tovrel-format/store_fetch.hpp"
#include "tovrel-format/store_read.hpp"

namespace tovrel {

namespace {

std::string select_by_id() { return "SELECT " + std::string(kTovrelColumns) + " FROM tovrels WHERE id = ?1"; }

// The row of `id`; no value when there is none.
StoreResult<std::optional<Tovrel>> read_by_id(sql::Connection& conn, std::string_view id, CreatedAtRepair repair) {
  auto st = conn.prepare_cached(select_by_id());
  if (!st) return std::unexpected(st.error());
  sql::Statement& s = **st;
  if (auto ok = s.bind_text(1, id); !ok) return std::unexpected(ok.error());
  auto more = s.step();
  if (!more) {
    s.reset();
    return std::unexpected(more.error());
  }
  if (!*more) {
    s.reset();
    return std::optional<Tovrel>{};
  }
  auto t = row_to_tovrel(s, repair);
  // Only after the conversion, which reads the columns of the current row; the reset ends the
  // cached statement's read so that it does not stay open on that row.
  s.reset();
  if (!t) return std::unexpected(t.error());
  return std::optional<Tovrel>(std::move(*t));
}

}  // namespace

StoreResult<Tovrel> get_tovrel(sql::Connection& conn, std::string_view id) {
  auto row = read_by_id(conn, id, CreatedAtRepair::Warn);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(StoreError::not_found(std::string(id)));
  Tovrel t = std::move(**row);

  // The row was read before this update, so `t` does not reflect it: with 4 stored, the row goes
  // to 5.
  auto update = conn.prepare_cached("UPDATE tovrels SET retrievals = retrievals + 1, last_retrieved = ?1 WHERE id = ?2");
  if (!update) return std::unexpected(update.error());
  TOVREL_TRY((*update)->bind_text(1, format_store_time(clock_now())));
  TOVREL_TRY((*update)->bind_text(2, id));
  auto ok = (*update)->run();
  (*update)->reset();
  if (!ok) return std::unexpected(ok.error());

  // A failure here returns an error although the update above has already run.
  auto links = links_from(conn, t.id);
  if (!links) return std::unexpected(links.error());
  t.links = std::move(*links);
  return t;
}

StoreResult<Tovrel> peek_tovrel(sql::Connection& conn, std::string_view id) {
  auto row = read_by_id(conn, id, CreatedAtRepair::Silent);
  // A failed read is also reported as not found.
  if (!row || !*row) return std::unexpected(StoreError::not_found(std::string(id)));
  return std::move(**row);
}

}  // namespace tovrel
