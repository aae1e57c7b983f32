/*
 * Keeps the books of a vault's sync: which memories wait to be pushed, which version of each is
 * known, and which deletions are still to go out. A local change takes a number from the
 * local_changes counter and leaves it in unsynced; a push lists ids in that order, reads them in
 * pages and hands the numbers back to mark_pushed, which clears only marks that still carry them.
 * Rows of known_versions are replaced by later versions only. A pushed deletion moves from
 * tombstones to known_versions, where it can be marked to go out again. Pulled copies enter
 * through write_pulled_tovrel.
 */
#include "tovrel-format/sync_store.hpp"

#include <algorithm>
#include <utility>

#include "push_marks.hpp"
#include "save_internal.hpp"
#include "row_helpers.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/links.hpp"
#include "tovrel-format/memory_checks.hpp"
#include "tovrel-format/store_read.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/tombstones.hpp"

namespace tovrel {

namespace {

// Runs a query whose answer is one number. `cap` is bound to ?1 and may be given only when the
// query has that parameter; no row, or a negative number, counts as 0.
StoreResult<std::uint64_t> count_of(sql::Connection& conn, std::string_view sql, std::optional<std::uint64_t> cap) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  // SQLite refuses to bind to a statement that was stepped and not reset, and a cached one may
  // have been left so by an earlier use that returned early.
  s.reset();
  if (cap) TOVREL_TRY(s.bind_int64(1, clamp_to_sql_int(*cap)));
  auto row = s.step();
  if (!row) {
    s.reset();
    return std::unexpected(std::move(row).error());
  }
  auto n = *row ? s.column_int64(0) : StoreResult<std::int64_t>(0);
  s.reset();
  if (!n) return std::unexpected(std::move(n).error());
  return static_cast<std::uint64_t>(*n < 0 ? 0 : *n);
}

// `sql` (an id after ?1, or from the first when it is NULL; ?2 rows at most) prepared and bound,
// ready to step; the caller resets it once read.
StoreResult<sql::Statement*> page_of_ids(sql::Connection& conn, std::string_view sql,
                                         const std::optional<std::string>& after, std::uint64_t limit) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  s.reset();
  if (after) {
    TOVREL_TRY(s.bind_text(1, *after));
  } else {
    // SQLite's reset keeps old bindings, so the NULL is bound outright; otherwise the first page
    // could start after the id of an earlier listing.
    TOVREL_TRY(s.bind_null(1));
  }
  TOVREL_TRY(s.bind_int64(2, clamp_to_sql_int(limit)));
  return &s;
}

// Runs the connection's cached statement of `sql` once, bound by `bind(statement)`; the statement
// is reset after, whatever happened.
template <class Bind>
StoreResult<void> run_cached(sql::Connection& conn, std::string_view sql, Bind bind) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  s.reset();
  // A failed bind skips the run but still passes the reset below, and its error is what the caller
  // gets.
  StoreResult<void> ok = bind(s);
  if (ok) ok = s.run();
  s.reset();
  return ok;
}

// Runs `sql` for each of `items`, bound by `bind(statement, item)`, in one transaction: all of
// them or none.
template <class Item, class Bind>
StoreResult<void> run_for_each(sql::Connection& conn, std::string_view sql, std::span<const Item> items, Bind bind) {
  // With nothing to do, no transaction is opened.
  if (items.empty()) return {};
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(std::move(st).error());
  for (const Item& item : items) {
    (*st)->reset();
    // `bind` may run other statements on the connection, as mark_pushed does; they fall in this
    // same transaction and are undone with it. It must not use the same `sql` text, which would
    // hand it this very statement in the middle of being bound.
    TOVREL_TRY(bind(**st, item));
    auto ok = (*st)->run();
    (*st)->reset();
    if (!ok) return ok;
  }
  return tx->commit();
}

}  // namespace

namespace detail {

// Takes `count` numbers off the counter in one statement and returns the first; the caller owns
// the run up to first + count - 1. With the counter at 7 and a count of 3 the stored value becomes
// 10 and 8 is returned, for 8, 9 and 10. In a vault with no counter yet the insert stores 3 and
// the answer is 1.
StoreResult<std::int64_t> reserve_changes(sql::Connection& conn, std::int64_t count) {
  auto st = conn.prepare_cached(
      "INSERT INTO app_metrics (key, value) VALUES ('local_changes', ?1) ON CONFLICT(key) DO UPDATE SET value = value "
      "+ ?1 RETURNING value");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  s.reset();
  TOVREL_TRY(s.bind_int64(1, count));
  // SQLite makes the whole change before it returns the first RETURNING row, so a single step is
  // enough.
  auto row = s.step();
  auto last = row && *row ? s.column_int64(0) : StoreResult<std::int64_t>(0);
  s.reset();
  if (!row) return std::unexpected(std::move(row).error());
  if (!last) return last;
  return *last - count + 1;
}

// Marking a memory that already waits gives it a new, higher number: it moves to the end of the
// push order, and a push that read it under the old number can no longer clear the mark. A mark
// set for the relay (changed_here = 0) becomes one for a change made here.
StoreResult<void> mark_unsynced(sql::Connection& conn, std::string_view id) {
  auto change = reserve_changes(conn, 1);
  if (!change) return std::unexpected(std::move(change).error());
  auto st = conn.prepare_cached(
      "INSERT INTO unsynced (id, change, changed_here) VALUES (?1, ?2, 1) ON CONFLICT(id) DO UPDATE SET change = "
      "excluded.change, changed_here = 1");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  s.reset();
  TOVREL_TRY(s.bind_text(1, id));
  TOVREL_TRY(s.bind_int64(2, *change));
  auto ok = s.run();
  s.reset();
  return ok;
}

// Raises the counter to the highest number in use, so that reserve_changes hands out none twice.
// The max never lowers it, and with unsynced empty the inner max is NULL, which the WHERE drops,
// leaving the counter alone.
StoreResult<void> catch_up_change_counter(sql::Connection& conn) {
  return conn.exec(
      "INSERT INTO app_metrics (key, value) SELECT 'local_changes', last FROM (SELECT max(change) AS last FROM "
      "unsynced) WHERE last IS NOT NULL ON CONFLICT(key) DO UPDATE SET value = max(value, excluded.value);");
}

// `select` must yield columns named id and modified_at; it is pasted into the statement as it
// stands, so it has to be SQL of the program's own. Memories that already wait keep their number
// and their changed_here. The rest are numbered from the higher of the counter and the largest
// number in use: with the counter at 10 and a mark at 12, three memories get 13, 14 and 15, oldest
// change first, and the counter is then brought up to 15.
StoreResult<void> mark_unsynced_by_query(sql::Connection& conn, std::string_view select, bool changed_here) {
  TOVREL_TRY(conn.exec(
      "INSERT INTO unsynced (id, change, changed_here) SELECT id, base + row_number() OVER (ORDER BY modified_at, id), " +
      std::string(changed_here ? "1" : "0") + " FROM (" + std::string(select) +
      ") AS changed, (SELECT max(ifnull((SELECT value FROM app_metrics WHERE key = 'local_changes'), 0), "
      "ifnull((SELECT max(change) FROM unsynced), 0)) AS base) WHERE changed.id NOT IN (SELECT id FROM unsynced) "
      "ORDER BY 2;"));
  return catch_up_change_counter(conn);
}

}  // namespace detail

StoreResult<std::optional<StoredEmbedding>> read_stored_embedding(sql::Connection& conn, std::string_view id) {
  auto st = conn.prepare_cached("SELECT model, embedding FROM tovrel_embeddings WHERE tovrel_id = ?1");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  s.reset();
  TOVREL_TRY(s.bind_text(1, id));
  auto row = s.step();
  if (!row) {
    s.reset();
    return std::unexpected(std::move(row).error());
  }
  if (!*row) {
    s.reset();
    return std::optional<StoredEmbedding>{};
  }
  // Both columns are read while the statement stands on its row; their errors are looked at only
  // after the reset, so no path leaves the cached statement open.
  auto model = s.column_text(0);
  auto blob = s.column_blob(1);
  s.reset();
  if (!model) return std::unexpected(std::move(model).error());
  if (!blob) return std::unexpected(std::move(blob).error());
  return std::optional<StoredEmbedding>(StoredEmbedding{std::move(*model), blob_to_embedding(*blob)});
}

StoreResult<std::vector<std::string>> list_unsynced_ids(sql::Connection& conn, std::uint64_t limit,
                                                        std::optional<UtcTime> created_after) {
  // INDEXED BY makes the prepare fail if the index is gone, rather than fall back to sorting the
  // whole table. With a date given, a mark whose memory is not stored has a NULL created_at and
  // drops out; without one it is listed, and read_unsynced_page passes over it.
  auto st = conn.prepare_cached(
      "SELECT unsynced.id FROM unsynced INDEXED BY idx_unsynced_change WHERE ?2 IS NULL OR (SELECT created_at FROM "
      "tovrels WHERE tovrels.id = unsynced.id) > ?2 ORDER BY change LIMIT ?1");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  s.reset();
  TOVREL_TRY(s.bind_int64(1, clamp_to_sql_int(limit)));
  if (created_after) {
    TOVREL_TRY(s.bind_text(2, format_store_time(*created_after)));
  } else {
    TOVREL_TRY(s.bind_null(2));
  }
  auto ids = detail::collect_rows(s, [](const sql::Statement& row) { return row.column_text(0); });
  s.reset();
  return ids;
}

StoreResult<UnsyncedPage> read_unsynced_page(sql::Connection& conn, std::span<const std::string> ids,
                                             std::size_t max_bytes) {
  UnsyncedPage page;
  // The row, what its stored texts weigh (which the page counts against its bound) and the number
  // of its change.
  constexpr int kWeightColumn = 20;  // after the twenty memory columns
  // These positions follow the columns appended to kTovrelColumns below; adding a memory column
  // there shifts all of them.
  constexpr int kChangeColumn = 21;
  constexpr int kChangedHereColumn = 22;
  constexpr int kKnownColumn = 23;  // the known version's clock, device, deleted flag and time
  // Joining `waiting` without an outer join means a memory that lost its mark since it was listed
  // gives no row and is skipped. The left join keeps a memory with no known version. Content and
  // change number come from one statement, so the number belongs to the content read, which is
  // what lets mark_pushed tell a later edit apart.
  auto st = conn.prepare_cached("SELECT " + std::string(kTovrelColumns) +
                                ", ifnull(octet_length(content), 0) + ifnull(octet_length(context), 0) + "
                                "ifnull(octet_length(tags), 0), waiting.change, waiting.changed_here, known.clock, "
                                "known.device, known.deleted, known.deleted_at FROM tovrels, (SELECT change, "
                                "changed_here FROM unsynced WHERE id = ?1) AS waiting LEFT JOIN (SELECT clock, device, "
                                "deleted, deleted_at FROM known_versions WHERE id = ?1) AS known WHERE tovrels.id = ?1");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& row = **st;
  std::vector<Tovrel> memories;
  std::vector<std::optional<StoredEmbedding>> embeddings;
  std::vector<UnsyncedMemory> marks;  // each memory's mark and known version
  // The bound is checked before a memory is read, so the last one may run past it: with max_bytes
  // 100 and memories of 60 bytes, two are taken and bytes ends at 120. The first id is taken
  // whatever the bound, so one large memory cannot hold up the push for good.
  while (page.taken < ids.size() && (page.taken == 0 || page.bytes < max_bytes)) {
    // `taken` also counts ids that turn out to have no row, so the caller goes on from ids[taken]
    // and does not meet them again.
    const std::string& id = ids[page.taken++];
    row.reset();
    TOVREL_TRY(row.bind_text(1, id));
    auto found = row.step();
    if (!found) {
      row.reset();
      return std::unexpected(std::move(found).error());
    }
    if (!*found) continue;
    auto memory = row_to_tovrel(row);
    auto weight = row.column_int64(kWeightColumn);
    auto change = row.column_int64(kChangeColumn);
    UnsyncedMemory mark;
    // A flag that cannot be read counts as a change made here.
    mark.changed_here = row.column_int64(kChangedHereColumn).value_or(1) != 0;
    // With no known version the left join leaves these columns NULL, and a clock that cannot be
    // read as an integer leaves mark.known empty.
    if (auto clock = row.column_int64(kKnownColumn)) {
      KnownVersion known;
      known.id = id;
      known.clock = static_cast<std::uint64_t>(*clock);
      known.device = row.column_text(kKnownColumn + 1).value_or(std::string());
      known.deleted = row.column_int64(kKnownColumn + 2).value_or(0) != 0;
      known.deleted_at = row.column_text_opt(kKnownColumn + 3).value_or(std::nullopt);
      mark.known = std::move(known);
    }
    // All columns are copied out by now. Resetting before the checks closes the statement on the
    // error returns as well.
    row.reset();
    if (!memory) return std::unexpected(std::move(memory).error());
    if (!weight) return std::unexpected(std::move(weight).error());
    if (!change) return std::unexpected(std::move(change).error());
    mark.change = *change;
    auto embedding = read_stored_embedding(conn, id);
    std::optional<StoredEmbedding> stored = embedding ? std::move(*embedding) : std::nullopt;
    page.bytes += static_cast<std::size_t>(std::max<std::int64_t>(*weight, 0));
    // Values are counted at their size in memory, eight bytes each: 768 of them add 6144 bytes,
    // besides the model's name. Links are not counted.
    if (stored) page.bytes += stored->model.size() + stored->values.size() * sizeof(double);
    memories.push_back(std::move(*memory));
    embeddings.push_back(std::move(stored));
    marks.push_back(std::move(mark));
  }
  row.reset();
  // Links are filled in with one call for the whole page, which is why the memories are gathered
  // in a vector of their own.
  TOVREL_TRY(load_link_graph(conn, memories));
  page.memories.reserve(memories.size());
  // The three vectors grew together in the loop above, one entry per row found, so index i means
  // the same memory in each.
  for (std::size_t i = 0; i < memories.size(); ++i) {
    UnsyncedMemory& item = page.memories.emplace_back(std::move(marks[i]));
    item.memory = std::move(memories[i]);
    item.embedding = std::move(embeddings[i]);
  }
  return page;
}

// Answers in the order of `ids`, one entry for each, so the caller can match by position. An id
// that no longer waits gives nullopt, not a shorter list.
StoreResult<std::vector<std::optional<std::int64_t>>> waiting_changes(sql::Connection& conn,
                                                                      std::span<const std::string> ids) {
  auto st = conn.prepare_cached("SELECT change FROM unsynced WHERE id = ?1");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& row = **st;
  std::vector<std::optional<std::int64_t>> changes;
  changes.reserve(ids.size());
  for (const std::string& id : ids) {
    row.reset();
    TOVREL_TRY(row.bind_text(1, id));
    auto found = row.step();
    if (!found) {
      row.reset();
      return std::unexpected(std::move(found).error());
    }
    changes.push_back(*found ? std::optional<std::int64_t>(row.column_int64(0).value_or(0)) : std::nullopt);
  }
  row.reset();
  return changes;
}

namespace {

// A row of known_versions: its id, clock, device, deleted and deleted_at columns.
StoreResult<KnownVersion> known_version_of(const sql::Statement& row) {
  // Columns are read by position, in the order of kKnownVersionColumns.
  KnownVersion version;
  TOVREL_TRY(detail::column_into(row, 0, version.id));
  auto clock = row.column_int64(1);
  if (!clock) return std::unexpected(std::move(clock).error());
  // SQLite holds signed 64-bit integers; the clock is cast on writing and cast back here, which
  // returns the same unsigned value even above the signed range.
  version.clock = static_cast<std::uint64_t>(*clock);
  TOVREL_TRY(detail::column_into(row, 2, version.device));
  version.deleted = row.column_int64(3).value_or(0) != 0;
  if (version.deleted) version.deleted_at = row.column_text_opt(4).value_or(std::nullopt);
  return version;
}

// known_version_of depends on this order, so the two must change together.
constexpr std::string_view kKnownVersionColumns = "id, clock, device, deleted, deleted_at";

// The version the vault holds of memory `id`; nothing when none.
StoreResult<std::optional<KnownVersion>> known_version(sql::Connection& conn, const std::string& id) {
  auto st = conn.prepare_cached("SELECT " + std::string(kKnownVersionColumns) + " FROM known_versions WHERE id = ?1");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  s.reset();
  TOVREL_TRY(s.bind_text(1, id));
  auto found = detail::collect_rows(s, known_version_of);
  s.reset();
  if (!found) return std::unexpected(std::move(found).error());
  if (found->empty()) return std::optional<KnownVersion>{};
  // The id is a conflict target in raise_known_version's insert and so unique: there is at most
  // one row.
  return std::optional<KnownVersion>(std::move(found->front()));
}

// Takes memory `id`'s push mark away: whatever it is, or only the one numbered `change`.
StoreResult<void> unmark(sql::Connection& conn, std::string_view id, std::optional<std::int64_t> change = std::nullopt) {
  // Finding nothing to delete is not an error. If a memory was read for a push under change 5 and
  // edited meanwhile, its mark now says 9: clearing 5 matches no row and the edit still goes out.
  return run_cached(conn, "DELETE FROM unsynced WHERE id = ?1 AND (?2 IS NULL OR change = ?2)",
                    [&](sql::Statement& s) -> StoreResult<void> {
                      TOVREL_TRY(s.bind_text(1, id));
                      return change ? s.bind_int64(2, *change) : s.bind_null(2);
                    });
}

// Records one version where it is later than the one held (a new version is none the relay is
// known to lack); inside the caller's transaction.
StoreResult<void> raise_known_version(sql::Connection& conn, const KnownVersion& version) {
  auto held = known_version(conn, version.id);
  if (!held) return std::unexpected(std::move(held).error());
  // An equal or older version changes nothing and counts as success, so recording the same one
  // twice does no harm and leaves a resend mark in place.
  if (*held && version_order(version.clock, version.device, (*held)->clock, (*held)->device) <= 0) return {};
  // A later version replaces the whole row: a live version after a deletion clears deleted and
  // deleted_at, and resend falls back to 0.
  return run_cached(
      conn,
      "INSERT INTO known_versions (id, clock, device, deleted, deleted_at) VALUES (?1, ?2, ?3, ?4, ?5) ON "
      "CONFLICT(id) DO UPDATE SET clock = excluded.clock, device = excluded.device, deleted = excluded.deleted, "
      "deleted_at = excluded.deleted_at, resend = 0",
      [&](sql::Statement& s) -> StoreResult<void> {
        TOVREL_TRY(s.bind_text(1, version.id));
        TOVREL_TRY(s.bind_int64(2, static_cast<std::int64_t>(version.clock)));
        TOVREL_TRY(s.bind_text(3, version.device));
        TOVREL_TRY(s.bind_int64(4, version.deleted ? 1 : 0));
        return version.deleted && version.deleted_at ? s.bind_text(5, *version.deleted_at) : s.bind_null(5);
      });
}

}  // namespace

StoreResult<void> record_known_versions(sql::Connection& conn, std::span<const KnownVersion> versions) {
  if (versions.empty()) return {};
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  // Each version is compared with what the ones before it left, so an id given twice ends at its
  // later version in either order. An early return here skips the commit.
  for (const KnownVersion& version : versions) TOVREL_TRY(raise_known_version(conn, version));
  return tx->commit();
}

StoreResult<std::vector<KnownVersion>> read_known_versions(sql::Connection& conn) {
  auto st = conn.prepare("SELECT " + std::string(kKnownVersionColumns) + " FROM known_versions ORDER BY id");
  if (!st) return std::unexpected(st.error());
  return detail::collect_rows(*st, known_version_of);
}

// The clearing of the mark and the raising of the known version run inside the bind step, ahead of
// the synced_at update and in the same transaction. If the memory was edited during the push its
// mark stays, but the version is still recorded, since that is the one that was sent.
StoreResult<void> mark_pushed(sql::Connection& conn, std::span<const PushedChange> pushed) {
  return run_for_each(conn, "UPDATE tovrels SET synced_at = ?2 WHERE id = ?1", pushed,
                      [&](sql::Statement& s, const PushedChange& change) -> StoreResult<void> {
                        TOVREL_TRY(unmark(conn, change.id, change.change));
                        TOVREL_TRY(
                            raise_known_version(conn, KnownVersion{change.id, change.clock, change.device, false, std::nullopt}));
                        TOVREL_TRY(s.bind_text(1, change.id));
                        return s.bind_text(2, change.modified_at);
                      });
}

// Puts the whole vault up for pushing again without claiming that anything was changed here.
// Memories that already wait keep their marks; the others are numbered oldest change first.
StoreResult<void> reset_sync_marks(sql::Connection& conn) {
  return detail::mark_unsynced_by_query(conn, "SELECT id, modified_at FROM tovrels", false);
}

StoreResult<std::vector<Tombstone>> list_tombstones_after(sql::Connection& conn, const std::optional<std::string>& after,
                                                          std::uint64_t limit) {
  // Paging goes by the last id seen, not by an offset, so rows that are pushed and removed between
  // two pages do not make the next one skip any.
  auto st = page_of_ids(conn, "SELECT id, deleted_at FROM tombstones WHERE ?1 IS NULL OR id > ?1 ORDER BY id LIMIT ?2",
                        after, limit);
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  // A row whose id or time is not text is passed over, as list_tombstones passes it over.
  std::vector<Tombstone> tombstones;
  auto walked = detail::for_each_row(s, [&](const sql::Statement& row) -> StoreResult<void> {
    // A row passed over has still used up one of the `limit` rows, so a page shorter than the
    // limit does not by itself mean the end.
    if (auto tombstone = tombstone_row(row)) tombstones.push_back(std::move(*tombstone));
    return {};
  });
  s.reset();
  if (!walked) return std::unexpected(std::move(walked).error());
  return tombstones;
}

StoreResult<std::vector<KnownVersion>> list_deletions_for_relay(sql::Connection& conn,
                                                                const std::optional<std::string>& after,
                                                                std::uint64_t limit) {
  // A deletion that still has a tombstone is left out, since list_tombstones_after already gives
  // it and it would otherwise go out twice.
  auto st = page_of_ids(conn,
                        "SELECT " + std::string(kKnownVersionColumns) +
                            " FROM known_versions WHERE resend = 1 AND deleted = 1 AND (?1 IS NULL OR id > ?1) AND "
                            "NOT EXISTS (SELECT 1 FROM tombstones WHERE tombstones.id = known_versions.id) ORDER BY id "
                            "LIMIT ?2",
                        after, limit);
  if (!st) return std::unexpected(std::move(st).error());
  auto listed = detail::collect_rows(**st, known_version_of);
  (*st)->reset();
  return listed;
}

StoreResult<void> mark_deletions_pushed(sql::Connection& conn, std::span<const PushedDeletion> pushed) {
  // A new deletion leaves the tombstones and becomes the version held; one sent again loses its
  // mark unless a later version came meanwhile (recording one took the mark already).
  return run_for_each(
      conn,
      "DELETE FROM tombstones WHERE id = ?1 AND ?2 = 0",
      pushed, [&](sql::Statement& s, const PushedDeletion& deletion) -> StoreResult<void> {
        if (deletion.resent) {
          // Clock and device must both match, so the mark is cleared only for the very version
          // that was sent.
          TOVREL_TRY(run_cached(conn, "UPDATE known_versions SET resend = 0 WHERE id = ?1 AND clock = ?2 AND device = ?3",
                                [&](sql::Statement& cleared) -> StoreResult<void> {
                                  TOVREL_TRY(cleared.bind_text(1, deletion.id));
                                  TOVREL_TRY(cleared.bind_int64(2, static_cast<std::int64_t>(deletion.clock)));
                                  return cleared.bind_text(3, deletion.device);
                                }));
        } else {
          // The version is recorded in the same transaction that removes the tombstone, so a
          // failure between the two cannot lose the deletion.
          TOVREL_TRY(raise_known_version(
              conn, KnownVersion{deletion.id, deletion.clock, deletion.device, true, deletion.deleted_at}));
        }
        TOVREL_TRY(s.bind_text(1, deletion.id));
        // Both kinds pass through the one DELETE: a resent deletion binds 1, which makes `?2 = 0`
        // false, so a tombstone under that id stays.
        return s.bind_int64(2, deletion.resent ? 1 : 0);
      });
}

// An id with no known version, or whose version is not a deletion, matches no row and is passed
// over without an error.
StoreResult<void> mark_deletions_for_relay(sql::Connection& conn, std::span<const std::string> ids) {
  return run_for_each(conn, "UPDATE known_versions SET resend = 1 WHERE id = ?1 AND deleted = 1", ids,
                      [](sql::Statement& s, const std::string& id) { return s.bind_text(1, id); });
}

// Adds the new deletions to those marked to go out again. The query takes no parameter, hence no
// cap.
StoreResult<std::uint64_t> count_tombstones(sql::Connection& conn) {
  return count_of(conn,
                  "SELECT (SELECT COUNT(*) FROM tombstones) + (SELECT COUNT(*) FROM known_versions WHERE resend = 1 AND "
                  "deleted = 1)",
                  std::nullopt);
}

// The LIMIT sits in the inner query, so SQLite stops at `cap` rows: with 5000 waiting and a cap of
// 1000 the answer is 1000, which then means that many or more.
StoreResult<std::uint64_t> count_unsynced(sql::Connection& conn, std::uint64_t cap) {
  return count_of(conn, "SELECT COUNT(*) FROM (SELECT 1 FROM unsynced LIMIT ?1)", cap);
}

StoreResult<void> mark_unsynced_for_relay(sql::Connection& conn, std::span<const std::string> ids) {
  // Numbered in the order the memories were last changed, as changes made here are, so that a
  // memory goes after the memories it links to when they are older (a receiving device writes
  // only the links whose target it holds).
  struct Marked {
    std::string modified_at;
    std::string id;
    std::int64_t change = 0;
    // The defaulted comparison goes by the members in their order of declaration: modified_at
    // first, then id for equal times. Moving a member changes the push order.
    auto operator<=>(const Marked&) const = default;
  };
  std::vector<Marked> held;
  {
    // Memories that already wait are left out, so a change made here keeps its number and its
    // changed_here flag. An id that is not stored gives no row either.
    auto st = conn.prepare_cached(
        "SELECT modified_at FROM tovrels WHERE id = ?1 AND NOT EXISTS (SELECT 1 FROM unsynced WHERE unsynced.id = ?1)");
    if (!st) return std::unexpected(std::move(st).error());
    for (const std::string& id : ids) {
      (*st)->reset();
      TOVREL_TRY((*st)->bind_text(1, id));
      auto found = (*st)->step();
      if (!found) {
        (*st)->reset();
        return std::unexpected(std::move(found).error());
      }
      // A time that cannot be read becomes an empty text, which sorts ahead of the others.
      if (*found) held.push_back(Marked{(*st)->column_text(0).value_or(std::string()), id});
    }
    (*st)->reset();
  }
  // Returns before any number is taken from the counter.
  if (held.empty()) return {};
  std::sort(held.begin(), held.end());
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());
  auto first = detail::reserve_changes(conn, static_cast<std::int64_t>(held.size()));
  if (!first) return std::unexpected(std::move(first).error());
  // The reserved run is dealt out in sorted order: with a first number of 41, three memories get
  // 41, 42 and 43.
  for (std::size_t i = 0; i < held.size(); ++i) held[i].change = *first + static_cast<std::int64_t>(i);
  // An id given twice in `ids` is in `held` twice; the second insert is ignored and its number
  // goes unused, which leaves a harmless gap in the order. run_for_each begins a transaction
  // inside the one opened above, so Transaction has to allow nesting. The outer one ties the
  // counter's advance to the marks.
  TOVREL_TRY(run_for_each(conn, "INSERT OR IGNORE INTO unsynced (id, change, changed_here) VALUES (?1, ?2, 0)",
                          std::span<const Marked>(held), [](sql::Statement& s, const Marked& marked) -> StoreResult<void> {
                            TOVREL_TRY(s.bind_text(1, marked.id));
                            return s.bind_int64(2, marked.change);
                          }));
  return tx->commit();
}

StoreResult<void> mark_changed_here(sql::Connection& conn, std::string_view id) {
  return detail::mark_unsynced(conn, id);
}

StoreResult<std::vector<std::string>> list_memory_ids_after(sql::Connection& conn,
                                                            const std::optional<std::string>& after,
                                                            std::uint64_t limit) {
  auto st = page_of_ids(conn, "SELECT id FROM tovrels WHERE ?1 IS NULL OR id > ?1 ORDER BY id LIMIT ?2", after, limit);
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  auto ids = detail::collect_rows(s, [](const sql::Statement& row) { return row.column_text(0); });
  s.reset();
  return ids;
}

StoreResult<HeldHere> held_here(sql::Connection& conn, const std::string& id) {
  HeldHere here;
  // A time that is missing or does not parse becomes the default UtcTime instead of an error, so a
  // damaged time does not stop the lookup.
  const auto time_of = [](const std::optional<std::string>& text) {
    std::optional<UtcTime> parsed = text ? parse_rfc3339(*text) : std::nullopt;
    return parsed.value_or(UtcTime{});
  };
  {
    // The inner query gives NULL when the memory does not wait, read as 0 here; a mark set only
    // for the relay is 0 too. So changed_here is true just for a waiting change of this device.
    auto st = conn.prepare_cached(
        "SELECT modified_at, ifnull((SELECT changed_here FROM unsynced WHERE unsynced.id = ?1), 0) FROM tovrels WHERE "
        "id = ?1");
    if (!st) return std::unexpected(std::move(st).error());
    sql::Statement& s = **st;
    s.reset();
    TOVREL_TRY(s.bind_text(1, id));
    auto row = s.step();
    if (!row) {
      s.reset();
      return std::unexpected(std::move(row).error());
    }
    if (*row) {
      here.stored = true;
      here.modified_at = time_of(s.column_text_opt(0).value_or(std::nullopt));
      here.changed_here = s.column_int64(1).value_or(1) != 0;
    }
    s.reset();
  }
  // Looked up whether or not the memory was found; the two answers do not exclude each other.
  auto st = conn.prepare_cached("SELECT deleted_at FROM tombstones WHERE id = ?1");
  if (!st) return std::unexpected(std::move(st).error());
  sql::Statement& s = **st;
  s.reset();
  TOVREL_TRY(s.bind_text(1, id));
  auto row = s.step();
  if (!row) {
    s.reset();
    return std::unexpected(std::move(row).error());
  }
  // Set whenever a tombstone exists, even with an unreadable time, so the caller still learns of
  // the deletion.
  if (*row) here.deleted_at = time_of(s.column_text_opt(0).value_or(std::nullopt));
  s.reset();
  return here;
}

StoreResult<SaveOutcome> write_pulled_tovrel(sql::Connection& conn, const Tovrel& memory,
                                             std::optional<std::vector<double>> embedding,
                                             std::optional<std::string> embedding_model) {
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx).error());

  // A pulled copy undoes a deletion waiting here; were the tombstone left, it would still be
  // listed to go out.
  TOVREL_TRY(run_cached(conn, "DELETE FROM tombstones WHERE id = ?1",
                        [&](sql::Statement& undone) { return undone.bind_text(1, memory.id); }));

  SaveOptions options;
  // An embedding longer than any this vault's devices make is left out: the memory is kept without
  // one, as if it had none, rather than a vector of millions of values in the vault and its index.
  if (embedding && !embedding->empty() && embedding->size() <= kMaxEmbeddingValues) {
    // The model is handed on only along with its vector, so a vector left out takes its model's
    // name with it.
    options.embedding = std::move(embedding);
    options.embedding_model = std::move(embedding_model);
  }
  options.from_another_device = true;
  // Another device kept it and sealed it: its envelope fitted there, and turning it away here
  // would lose it on this device.
  options.refuse_unsendable = false;
  auto saved = save_tovrel(conn, memory, options);
  if (!saved) return std::unexpected(std::move(saved).error());

  // Failures from here on are gathered in `finished` instead of returned at once, because each
  // must pass the rollback and the index step below.
  StoreResult<void> finished;
  // When the save stored nothing, synced_at and any waiting mark stay as they were, and the
  // outcome returned tells the caller.
  if (saved->stored()) {
    // The copy replaces whatever waited here: a change made here that it stands over (the caller
    // settled that), or a mark for the relay that it makes moot. synced_at is kept equal to the
    // modified_at exchanged, for earlier versions that read the vault.
    finished = run_cached(conn, "UPDATE tovrels SET synced_at = ?2 WHERE id = ?1",
                          [&](sql::Statement& stamp) -> StoreResult<void> {
                            TOVREL_TRY(stamp.bind_text(1, memory.id));
                            return stamp.bind_text(2, format_store_time(memory.modified_at));
                          });
    if (finished) finished = unmark(conn, memory.id);
  }
  if (finished) finished = tx->commit();
  if (!finished) {
    // Rolled back before the index is invalidated, so that an index built again from the tables
    // sees the rows as they were before the copy.
    tx->rollback();
    // The save brought the in-memory embedding index in step with rows that are now gone.
    embedding_index_invalidate(conn);
    return std::unexpected(std::move(finished).error());
  }
  return std::move(*saved);
}

// A link is written only where its target is held, so this is best called once the memories it
// points to are stored.
StoreResult<void> write_pulled_links(sql::Connection& conn, const Tovrel& memory) {
  return detail::write_carried_links(conn, memory);
}

}  // namespace tovrel
