#pragma once
// The store's side of sync with the relay: what a push reads (the unsynced memories, each with
// its stored embedding), what a pull writes (another device's copy of a
// memory, as it came), and the bookkeeping around them (the push marks, the version of each memory
// the vault holds, the local deletions the relay has taken, the backlog counts).
//
// Whether a memory waits for a push is this device's own mark, and which version of each memory
// the vault holds is kept in the vault beside it, each written in the transaction of what it
// describes (push_marks.hpp in the library's sources says how).
#include <compare>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/tombstones.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// A memory's stored embedding with the model id saved beside it.
struct StoredEmbedding {
  std::string model;
  std::vector<double> values;
  bool operator==(const StoredEmbedding&) const = default;
};

// The embedding row of memory `id`; nothing when it has none.
StoreResult<std::optional<StoredEmbedding>> read_stored_embedding(sql::Connection& conn, std::string_view id);

// A version of a memory as the vault keeps it: the clock and sealing device of a blob, and
// whether it is a deletion (then also when it was made, when that was recorded).
struct KnownVersion {
  std::string id;
  std::uint64_t clock = 0;
  std::string device;
  bool deleted = false;
  std::optional<std::string> deleted_at;  // a deletion's time, as its device's clock told it
  bool operator==(const KnownVersion&) const = default;
};

// The order every device gives the versions of one memory: the higher clock is later, then, at
// equal clocks, the greater sealing device id (compared byte by byte).
inline std::strong_ordering version_order(std::uint64_t clock_a, std::string_view device_a, std::uint64_t clock_b,
                                          std::string_view device_b) {
  if (auto by_clock = clock_a <=> clock_b; by_clock != 0) return by_clock;
  return device_a.compare(device_b) <=> 0;
}

struct UnsyncedMemory {
  Tovrel memory;  // with its outgoing links, heaviest first
  std::optional<StoredEmbedding> embedding;
  std::int64_t change = 0;  // the number of the mark it carries (mark_pushed)
  // Changed here: it goes as a new version. Otherwise it is marked because the relay lacks the
  // version held here, which goes again as the version it is: `known` (none when the vault never
  // recorded one).
  bool changed_here = true;
  std::optional<KnownVersion> known;
};

// The ids of the memories that wait for a push (changed here since their last push, or marked
// because the relay lacks the version held here), oldest change first by its number, at most
// `limit`: what a push then reads a step at a time. With `created_after`, only those created after
// that time.
StoreResult<std::vector<std::string>> list_unsynced_ids(sql::Connection& conn, std::uint64_t limit,
                                                        std::optional<UtcTime> created_after = std::nullopt);

struct UnsyncedPage {
  std::vector<UnsyncedMemory> memories;  // in the order of the ids
  std::size_t taken = 0;                 // how many of the ids the page went through
  std::size_t bytes = 0;                 // the stored texts and embeddings of `memories`
};
// Reads the memories of `ids` from the first, each with its links and embedding, until their
// stored texts (content, context, tags) and embeddings reach `max_bytes` or the ids run out: at
// least one id is taken, and the page holds at most one memory past `max_bytes`. An id whose
// memory is gone, or no longer waits for a push (a pull wrote another device's copy meanwhile),
// is passed over. An embedding that cannot be read counts as none: the memory still goes.
StoreResult<UnsyncedPage> read_unsynced_page(sql::Connection& conn, std::span<const std::string> ids,
                                             std::size_t max_bytes);

// For each of `ids`, in their order, the number of the change made here that waits for a push;
// nothing for a memory that no longer waits (pushed, replaced by another device's copy, or gone).
// Reads no memory's content, whatever it weighs.
StoreResult<std::vector<std::optional<std::int64_t>>> waiting_changes(sql::Connection& conn,
                                                                      std::span<const std::string> ids);

// Records these versions, each only where it is later than the one the vault holds for its
// memory (version_order), in one transaction. A version recorded is not one to send again.
StoreResult<void> record_known_versions(sql::Connection& conn, std::span<const KnownVersion> versions);

// Every version the vault holds, in id order.
StoreResult<std::vector<KnownVersion>> read_known_versions(sql::Connection& conn);

// The relay took these memories, sealed at `clock` as by `device` (this device for a change made
// here, the version's own sealer for one sent again): each memory's synced_at becomes the
// modified_at text that was sent, its push mark goes when it still carries the number that was
// sent (a change made meanwhile keeps it waiting), and the version sent becomes the one it holds
// when it is later. In one transaction; ids without a memory are passed over.
struct PushedChange {
  std::string id;
  std::string modified_at;
  std::int64_t change = 0;
  std::uint64_t clock = 0;
  std::string device;
};
StoreResult<void> mark_pushed(sql::Connection& conn, std::span<const PushedChange> pushed);

// Marks every memory for a push again (not as changed here).
StoreResult<void> reset_sync_marks(sql::Connection& conn);

// The tombstones (id, when the deletion was made) after `after` (all when none) in id order, at
// most `limit`: a push takes the deletions a bounded step at a time.
StoreResult<std::vector<Tombstone>> list_tombstones_after(sql::Connection& conn, const std::optional<std::string>& after,
                                                          std::uint64_t limit);

// The deletions marked to go again because the relay lacks them (mark_deletions_for_relay), as the
// versions they are, after `after` in id order, at most `limit`. A memory deleted here again and
// not pushed yet is left to its tombstone.
StoreResult<std::vector<KnownVersion>> list_deletions_for_relay(sql::Connection& conn,
                                                                const std::optional<std::string>& after,
                                                                std::uint64_t limit);

// The relay took these deletions, sealed at `clock` as by `device`. A new deletion (`resent`
// false): its tombstone goes and the deletion, made at `deleted_at`, becomes the version its
// memory holds. One sent again: its mark goes while the memory still holds that version. In one
// transaction: all of them or none.
struct PushedDeletion {
  std::string id;
  std::uint64_t clock = 0;
  std::string device;
  std::optional<std::string> deleted_at;
  bool resent = false;
};
StoreResult<void> mark_deletions_pushed(sql::Connection& conn, std::span<const PushedDeletion> pushed);

// Marks these deletions, where the version the vault holds of them is a deletion, to go again as
// the versions they are: the relay lacks them.
StoreResult<void> mark_deletions_for_relay(sql::Connection& conn, std::span<const std::string> ids);

// The deletions waiting for a push (tombstones, and deletions to go again), and the number of
// memories waiting for a push counted up to `cap`.
StoreResult<std::uint64_t> count_tombstones(sql::Connection& conn);
StoreResult<std::uint64_t> count_unsynced(sql::Connection& conn, std::uint64_t cap);

// Marks these memories for a push (not as changed here) unless they wait for one already: the
// relay holds only an older version of them, or none. Ids without a memory are passed over.
StoreResult<void> mark_unsynced_for_relay(sql::Connection& conn, std::span<const std::string> ids);

// Marks memory `id` as changed here: it goes out as a new version.
StoreResult<void> mark_changed_here(sql::Connection& conn, std::string_view id);

// The ids of the memories after `after` (all when none) in id order, at most `limit`.
StoreResult<std::vector<std::string>> list_memory_ids_after(sql::Connection& conn,
                                                            const std::optional<std::string>& after,
                                                            std::uint64_t limit);

// What this vault holds of a memory that another device's copy or deletion meets.
struct HeldHere {
  bool stored = false;
  UtcTime modified_at{};      // stored: its modified_at (the earliest time when it does not read)
  bool changed_here = false;  // stored, and changed on this device since its last push (or never pushed)
  // Deleted here and the deletion not pushed yet: when (the earliest time when it does not read).
  std::optional<UtcTime> deleted_at;
  bool operator==(const HeldHere&) const = default;
};
StoreResult<HeldHere> held_here(sql::Connection& conn, const std::string& id);

// Writes a memory received from another device as it came, under its own id, in one transaction:
// no noise filter, no duplicate or near-duplicate check (the vault may hold the same text under
// another id, which another device made: both are kept), nothing filled in, no links made here
// beside those it carries, and no memory here strengthened or re-dated on its behalf. It carries
// no push mark (synced_at = its modified_at, for earlier versions that read the vault), so a copy
// that came from the relay is never pushed back as a change made here; a change made here and not
// pushed yet is replaced with it, and a deletion made here and not pushed yet is dropped (the copy
// undoes it). An empty or absent embedding stores none, as does one of more than
// kMaxEmbeddingValues values (memory_checks.hpp); its model is "unknown" when not named. The caller
// records the version it is (record_known_versions) in the same transaction.
StoreResult<SaveOutcome> write_pulled_tovrel(sql::Connection& conn, const Tovrel& memory,
                                             std::optional<std::vector<double>> embedding,
                                             std::optional<std::string> embedding_model);

// Writes again the links `memory` (a copy another device sealed, written here) carries whose
// targets the vault holds now: a page of copies that link to each other (a burst captured together,
// each automatic link made both ways) brings some before their targets.
StoreResult<void> write_pulled_links(sql::Connection& conn, const Tovrel& memory);

}  // namespace tovrel
