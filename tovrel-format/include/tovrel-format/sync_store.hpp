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

// list_unsynced (never pushed, or modified after the last push; oldest modification first, at
// most `limit`), each memory with its embedding. An embedding that cannot be read counts as
// none: the memory still goes.
StoreResult<std::vector<UnsyncedMemory>> list_unsynced_with_embeddings(sql::Connection& conn, std::uint64_t limit);

// Clears every memory's push mark, so every memory counts as changed and is pushed again.
StoreResult<void> reset_sync_marks(sql::Connection& conn);

// Removes the tombstones of these memory ids in one transaction: all of them or none.
StoreResult<void> clear_tombstones(sql::Connection& conn, std::span<const std::string> ids);

// The number of tombstones, and the number of memories waiting for a push counted up to `cap`.
StoreResult<std::uint64_t> count_tombstones(sql::Connection& conn);
StoreResult<std::uint64_t> count_unsynced(sql::Connection& conn, std::uint64_t cap);

// What happened to a memory received from another device.
struct PulledApply {
  enum class Kind {
    Saved,        // `outcome` says how the save went (the capture checks may have declined it)
    DeletedHere,  // this device deleted the memory and has not pushed the deletion yet: the
                  // deletion stands (it goes out later than the received copy) and nothing is written
    ChangedHere,  // a copy this device sealed itself, while the memory has changed here since its
                  // last push: the change here is the newer one and nothing is written
  };
  Kind kind = Kind::Saved;
  SaveOutcome outcome;
};

// Writes a memory received from another device, in one transaction with its push mark (synced_at
// = its modified_at), so a copy that came from the relay is never pushed back as a change made
// here. A memory whose id is already stored is a replica write of that same memory: the noise
// filter and the duplicate checks do not apply to it (an edit of its tags, layer or strength is
// not a "duplicate" of its own row). A memory new here goes through the capture checks like any
// capture. No automatic links; the links it carries are written. An empty or absent embedding
// stores none; its model is "unknown" when not named. `sealed_here`: the copy came from this
// device (a push whose answer was lost, or a state reset), so it is older than any change made
// here since.
StoreResult<PulledApply> apply_pulled_tovrel(sql::Connection& conn, const Tovrel& memory,
                                             std::optional<std::vector<double>> embedding,
                                             std::optional<std::string> embedding_model, bool sealed_here);

}  // namespace tovrel
