#pragma once
// What waits for a push from this device, and which version of each memory the vault holds.
//
// A memory waits for a push while it has a row in `unsynced`. Every write of this device that
// changes what a memory's blob carries (its fields, its outgoing links) gives it the next number
// of the vault's own sequence ("local_changes" in app_metrics, never handed out twice) with
// `changed_here` set; a copy pulled from another device takes the row away; a push takes it away
// only when the relay took the very change it numbered. Nothing another device's clock says can
// hide a change: an earlier mark compared a memory's `modified_at` with the `synced_at` stamp of its
// last exchange, and a copy stamped by a device whose clock ran ahead hid every edit made here
// after it. A memory is also marked without `changed_here` when the relay turns out to lack the
// version held here (a relay that lost a push, a vault moved to another relay): it goes again,
// but a later version made elsewhere replaces it as it would any copy held here, with no warning
// of a change lost, since none was made here. The push goes in the order of the numbers, oldest
// change first.
//
// The marks live in a narrow table of their own: marking many memories (a vault an earlier
// version wrote, a relay that lost a vault) writes the marks, not every memory's row, and the
// memories' rows and indexes stay as every other write of them leaves them.
//
// `known_versions` holds, for every memory this vault has exchanged with the relay, the version
// it holds: the clock and sealing device of the blob last pushed from here, or last written from
// a pull (or kept here over, when a change made here stood), and whether that version is a
// deletion. The sync task reads it at its start, so a lost or removed sync_state.json loses no
// version: a re-link weighs what the relay holds against it by the order every device shares.
// It is written in the same transaction as what it describes, and only ever raised. Clocks are
// 64-bit unsigned values, kept in SQLite's signed integers bit for bit and compared in C++.
// A deletion's row also holds when the deletion was made (`deleted_at`, by the clock of the device
// that made it; NULL where an earlier version recorded the row), and `resend` marks a deletion the
// relay turned out to lack: it goes again as the version it is, carrying that time. Marks for the
// relay of memories are push marks without `changed_here`; both go out under the clock and device
// of the version held, never under a new clock of this device, so that a version made elsewhere
// after it still wins wherever the two meet.
#include <cstdint>
#include <string_view>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"

#define TOVREL_CREATE_SYNC_TABLES                                                                       \
  "CREATE TABLE IF NOT EXISTS unsynced (id TEXT PRIMARY KEY REFERENCES tovrels(id) ON DELETE CASCADE, " \
  "change INTEGER NOT NULL, changed_here INTEGER NOT NULL) WITHOUT ROWID;"                              \
  "CREATE INDEX IF NOT EXISTS idx_unsynced_change ON unsynced(change);"                                 \
  "CREATE TABLE IF NOT EXISTS known_versions (id TEXT PRIMARY KEY, clock INTEGER NOT NULL, "            \
  "device TEXT NOT NULL, deleted INTEGER NOT NULL, deleted_at TEXT, resend INTEGER NOT NULL DEFAULT 0) "   \
  "WITHOUT ROWID;"

namespace tovrel::detail {

// The numbers of the next `count` changes made here, the first of them returned. A change made
// while an earlier one of the same memory is being pushed (or after a pulled copy took its mark
// away) never carries the number a push will take off.
StoreResult<std::int64_t> reserve_changes(sql::Connection& conn, std::int64_t count);

// Memory `id` was changed here: it is unsynced under the next number, as a change made here.
StoreResult<void> mark_unsynced(sql::Connection& conn, std::string_view id);

// Marks unsynced the memories that `select` (an SQL query of ids and modified_at texts) lists and
// that wait for no push yet, oldest `modified_at` first, after every change already numbered: as
// changed here (an earlier version's changes, found at an open), or not (a push of everything again).
StoreResult<void> mark_unsynced_by_query(sql::Connection& conn, std::string_view select, bool changed_here);

// Brings the vault's sequence up to the largest number a mark carries, so that none is handed out
// again: after marks numbered in SQL, or taken over from an earlier version.
StoreResult<void> catch_up_change_counter(sql::Connection& conn);

}  // namespace tovrel::detail
