#pragma once
// Deleting memories (with or without a tombstone for the sync relay), sync marks, the list of
// tombstones, and the access ledger of memories leaving the vault.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrel-core/time.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// One tombstone: the deleted memory's id and the time of its deletion (store time text).
using Tombstone = std::pair<std::string, std::string>;

// The tombstone statement of every deletion path: one row per id, and an id deleted again
// (brought back by an import or a sync pull in between) keeps the newest deletion time rather
// than failing on the primary key. ?1 = id, ?2 = deleted_at.
inline constexpr std::string_view kUpsertTombstoneSql =
    "INSERT INTO tombstones (id, deleted_at) VALUES (?1, ?2) "
    "ON CONFLICT(id) DO UPDATE SET deleted_at = MAX(tombstones.deleted_at, excluded.deleted_at)";

// Deletes the memory, its full-text row and (through the foreign keys) its links in both
// directions, embedding, evidence and annotations, in one transaction; with `write_tombstone`
// the tombstone is written in the same transaction. NotFound carrying the id when no memory
// has it (nothing changes then). Keeps the in-memory embedding index in step.
StoreResult<void> delete_tovrel(sql::Connection& conn, std::string_view id, bool write_tombstone);
inline StoreResult<void> delete_tovrel(const TovrelStore& store, std::string_view id, bool write_tombstone) {
  return store.with_connection([&](sql::Connection& c) { return delete_tovrel(c, id, write_tombstone); });
}

// Records that each listed memory (id, stamp) was exchanged with the relay as the version whose
// modified_at is the stamp: sets its synced_at, and takes it off the push list when it still is
// that version (a change made since keeps it there). In one transaction; ids without a memory are
// ignored. Either every stamp of the call stays or none does.
StoreResult<void> mark_synced(sql::Connection& conn, std::span<const std::pair<std::string, std::string>> marks);
inline StoreResult<void> mark_synced(const TovrelStore& store,
                                     std::span<const std::pair<std::string, std::string>> marks) {
  return store.with_connection([&](sql::Connection& c) { return mark_synced(c, marks); });
}

// Adds the tombstones whose id has none yet (an id already tombstoned keeps its row), all in one
// transaction: either every new row stays or none does.
StoreResult<void> add_missing_tombstones(sql::Connection& conn, std::span<const Tombstone> tombstones);
inline StoreResult<void> add_missing_tombstones(const TovrelStore& store, std::span<const Tombstone> tombstones) {
  return store.with_connection([&](sql::Connection& c) { return add_missing_tombstones(c, tombstones); });
}

// Every tombstone, in the table's scan order (callers must not rely on it).
StoreResult<std::vector<Tombstone>> list_tombstones(sql::Connection& conn);
inline StoreResult<std::vector<Tombstone>> list_tombstones(const TovrelStore& store) {
  return store.with_connection([](sql::Connection& c) { return list_tombstones(c); });
}

// One result row (id, deleted_at) as two texts; nothing when either column is not text.
std::optional<Tombstone> tombstone_row(const sql::Statement& row);

// ---- access ledger ----

enum class AccessOp : std::uint8_t { Get = 0, SearchHit = 1, Export = 2 };
// "get", "search_hit", "export"
std::string_view access_op_text(AccessOp op);

struct AccessEvent {
  std::string memory_id;
  std::string client;  // the calling client's name
  AccessOp op = AccessOp::Get;
  std::optional<std::string> content_hash;
  bool operator==(const AccessEvent&) const = default;
};

// ?1 memory_id, ?2 op, ?3 client, ?4 content_hash, ?5 at. The single-memory route runs it itself.
inline constexpr std::string_view kInsertAccessEventSql =
    "INSERT INTO access_events (memory_id, op, client, content_hash, at) VALUES (?1, ?2, ?3, ?4, ?5)";

// One ledger row per event, all with the same `at` (the time of the call), in one transaction.
// An empty list does nothing: the store overload does not even take the lock.
StoreResult<void> record_access_events(sql::Connection& conn, std::span<const AccessEvent> events);
inline StoreResult<void> record_access_events(const TovrelStore& store, std::span<const AccessEvent> events) {
  if (events.empty()) return {};
  return store.with_connection([&](sql::Connection& c) { return record_access_events(c, events); });
}

// The same for many memories read by one client in one operation (an export): one row per id,
// no content hash, all with the time `at` (an operation recorded over several calls gives each
// the same one).
StoreResult<void> record_access_events(sql::Connection& conn, std::span<const std::string> memory_ids,
                                       std::string_view client, AccessOp op, UtcTime at);

// Ledger rows by id, first to last (the rows of one call above are numbered one after the other).
struct AccessEventIds {
  std::int64_t first = 0;
  std::int64_t last = 0;
};
// Takes back ledger rows, all of them or none, in one transaction: the rows of an operation that
// ended before anyone received what they record.
StoreResult<void> erase_access_events(sql::Connection& conn, std::span<const AccessEventIds> rows);

// The highest id a ledger row has had (0 for a ledger never written): ids are never used twice,
// so it counts every row written, those taken back since included.
StoreResult<std::int64_t> last_access_event_id(sql::Connection& conn);

}  // namespace tovrel
