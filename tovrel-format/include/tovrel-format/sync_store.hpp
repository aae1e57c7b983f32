#pragma once
// The store's side of sync with the relay: what a push reads (the memories changed since their
// last push, each with its stored embedding), what a pull writes (another device's copy of a
// memory, stamped as synced in the same transaction), and the bookkeeping around them (the
// per-memory push marks, the local deletions the relay has taken, the backlog counts).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/store_save.hpp"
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

struct UnsyncedMemory {
  Tovrel memory;  // with its outgoing links, heaviest first
  std::optional<StoredEmbedding> embedding;
};

// The ids of the memories that wait for a push (never pushed, or modified after the last push;
// oldest modification first), at most `limit`: what a push then reads a step at a time. With
// `created_after`, only those created after that time.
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

// For each of `ids`, in their order, the stored modified_at text of its memory while it waits for
// a push; nothing for one that no longer does (pushed, replaced by another device's copy, or
// gone). Reads no memory's content, whatever it weighs.
StoreResult<std::vector<std::optional<std::string>>> waiting_changes(sql::Connection& conn,
                                                                     std::span<const std::string> ids);

// Clears every memory's push mark, so every memory counts as changed and is pushed again.
StoreResult<void> reset_sync_marks(sql::Connection& conn);

// The ids of the tombstones after `after` (all when none) in id order, at most `limit`: a push
// takes the deletions a bounded step at a time.
StoreResult<std::vector<std::string>> list_tombstone_ids_after(sql::Connection& conn,
                                                               const std::optional<std::string>& after,
                                                               std::uint64_t limit);

// Removes the tombstones of these memory ids in one transaction: all of them or none.
StoreResult<void> clear_tombstones(sql::Connection& conn, std::span<const std::string> ids);

// The number of tombstones, and the number of memories waiting for a push counted up to `cap`.
StoreResult<std::uint64_t> count_tombstones(sql::Connection& conn);
StoreResult<std::uint64_t> count_unsynced(sql::Connection& conn, std::uint64_t cap);

// Marks these memories as changed here, so the next pushes send them (a relay that holds only an
// older version of them, or none). Ids without a memory are passed over.
StoreResult<void> mark_for_push(sql::Connection& conn, std::span<const std::string> ids);

// The ids of the memories after `after` (all when none) in id order, at most `limit`.
StoreResult<std::vector<std::string>> list_memory_ids_after(sql::Connection& conn,
                                                            const std::optional<std::string>& after,
                                                            std::uint64_t limit);

// What this vault holds of a memory that another device's copy or deletion meets.
struct HeldHere {
  bool stored = false;
  UtcTime modified_at{};      // stored: its modified_at (the earliest time when it does not read)
  bool changed_here = false;  // stored, and changed since its last push (or never pushed)
  // Deleted here and the deletion not pushed yet: when (the earliest time when it does not read).
  std::optional<UtcTime> deleted_at;
  bool operator==(const HeldHere&) const = default;
};
StoreResult<HeldHere> held_here(sql::Connection& conn, const std::string& id);

// Writes a memory received from another device, in one transaction with its push mark (synced_at
// = its modified_at), so a copy that came from the relay is never pushed back as a change made
// here; a deletion made here and not pushed yet is dropped with it (the copy undoes it). A memory
// whose id is already stored is a replica write of that same memory: the noise filter and the
// duplicate checks do not apply to it (an edit of its tags, layer or strength is not a "duplicate"
// of its own row). A memory new here goes through the capture checks like any capture. No
// automatic links; the links it carries are written. An empty or absent embedding stores none; its
// model is "unknown" when not named.
StoreResult<SaveOutcome> write_pulled_tovrel(sql::Connection& conn, const Tovrel& memory,
                                             std::optional<std::vector<double>> embedding,
                                             std::optional<std::string> embedding_model);

}  // namespace tovrel
