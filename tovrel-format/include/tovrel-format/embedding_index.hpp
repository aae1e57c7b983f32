#pragma once
// The in-memory copy of the vault's embeddings, and the exact similarity selections over it.
//
// Comparing a new embedding with every stored one (near-duplicate check, automatic links,
// vector search) by reading and decrypting every blob of `tovrel_embeddings` costs hundreds of
// milliseconds in a large vault. The index keeps each stored embedding as 8-bit codes of its unit
// vector (one byte a value, with the row's step and a bound of its rounding), scans them with a
// 16-bit coded query in a tight integer loop (shared with a few kept helper threads in a large
// vault), which gives every row an upper bound of its exact score, and then recomputes in
// 64-bit, from the values stored in the database, every candidate whose bound reaches a
// threshold or the k-th score of a top-k. The results (ids, scores, order, ties broken by the
// table's row order) are exactly those of a plain scan of the table with `cosine_similarity`.
//
// One index belongs to each open connection (it lives and dies with it) and is loaded from the
// table at its first use, or earlier with `warm_embedding_index`.
//
// KEEPING IT IN STEP. Every code path that changes `tovrel_embeddings` on a store connection
// must tell the index once its change is committed:
//   - a row written or replaced for memory ids (save, import, sync pull, a restore):
//       embedding_index_refresh(conn, ids)        (after the COMMIT)
//   - memories deleted (delete, weekly pruning, privacy purge, sync tombstones): the embedding
//     rows go with them through ON DELETE CASCADE; call
//       embedding_index_refresh(conn, deleted_ids) (after the COMMIT)
//   - bulk changes or a restored/migrated table where listing the ids is awkward:
//       embedding_index_invalidate(conn)           (the next use reloads the whole table)
// A transaction that rolls back needs nothing: the index still matches the table.
// `save_tovrel` already does this for its own writes.
//
// Safety nets (they make a forgotten call cheap, not harmless to rely on):
//   - commits by other connections or processes (the command line writing into a vault that
//     the daemon has open) are noticed through "PRAGMA data_version" at each use and merged;
//   - rows added on this connection without a refresh are picked up when their rowid is above
//     the largest the index knows (checked at each use outside a transaction);
//   - an entry whose row has gone is dropped as soon as a selection looks at it.
// What no net catches: an in-place UPDATE of an embedding blob on this connection. Never
// update the blob in place; write the row with INSERT OR REPLACE, or call the refresh.
//
// Take scores and selections outside a transaction of your own where you can: inside one, a
// first load would copy rows that the transaction may still roll back.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// A memory id with a similarity score.
struct ScoredId {
  std::string id;
  double score = 0.0;
  bool operator==(const ScoredId&) const = default;
};

class EmbeddingIndex {
 public:
  // What a selection keeps.
  struct Selection {
    std::size_t limit = std::numeric_limits<std::size_t>::max();  // the k of the top-k
    std::optional<double> min_similarity;  // keep only scores >= this (NaN never qualifies)
    std::string exclude_id;                // never a candidate (the memory itself)
    bool exclude_quarantined = false;      // leave out memories with imagined = 1 AND grounded = 0
  };

  // The screened bounds of every entry against one query, computed once and usable for several
  // selections as long as the index does not change in between.
  class Scores;

  EmbeddingIndex();
  ~EmbeddingIndex();
  EmbeddingIndex(const EmbeddingIndex&) = delete;
  EmbeddingIndex& operator=(const EmbeddingIndex&) = delete;

  // ---- contents (no database access) ----
  // Adds or replaces the entry of `id`; `rowid` is the row's rowid in `tovrel_embeddings`.
  void upsert(std::string_view id, std::int64_t rowid, std::span<const double> values);
  bool erase(std::string_view id);
  void clear();
  std::size_t size() const;
  bool contains(std::string_view id) const;
  // Bytes held by the coded copies, their steps and rounding bounds (for the benchmark's report).
  std::size_t value_bytes() const;

  // ---- with the database ----
  // Reloads the whole table.
  StoreResult<void> load(sql::Connection& conn);
  // Loads when not loaded yet and merges what other connections committed and rows added
  // without a refresh (see the header comment).
  StoreResult<void> sync(sql::Connection& conn);
  // Re-reads the rows of these ids: written ones are replaced, missing ones erased.
  StoreResult<void> refresh(sql::Connection& conn, std::span<const std::string> ids);
  // The next sync reloads the whole table.
  void invalidate();
  bool loaded() const;

  // ---- selections ----
  Scores score(std::span<const double> query) const;
  // The best entries by exact cosine similarity, highest first, equal scores in the table's
  // row order, cut to `limit`; every returned score is the exact 64-bit one. The database is
  // read only for the candidates that need it. Reads the database, so this may drop entries
  // whose row has gone (after it has used `scores`).
  StoreResult<std::vector<ScoredId>> select(sql::Connection& conn, const Scores& scores, const Selection& selection);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

class EmbeddingIndex::Scores {
 public:
  Scores();
  ~Scores();
  Scores(Scores&&) noexcept;
  Scores& operator=(Scores&&) noexcept;

 private:
  friend class EmbeddingIndex;
  struct Data;
  std::unique_ptr<Data> data_;
};

// The index of this connection (created empty and unloaded at first call; freed when the
// connection closes).
EmbeddingIndex& embedding_index(sql::Connection& conn);
// The index of this connection, loaded and in step (EmbeddingIndex::sync).
StoreResult<EmbeddingIndex*> synced_embedding_index(sql::Connection& conn);

// The write-path calls (see KEEPING IT IN STEP above). Both are cheap when the index has not
// been loaded yet: it will read the table as it is then.
StoreResult<void> embedding_index_refresh(sql::Connection& conn, std::span<const std::string> ids);
void embedding_index_invalidate(sql::Connection& conn);

namespace detail {
// The screening loops this processor can run, fastest first ("plain" runs everywhere); the first
// is used unless a test picks another. Their bounds are bit for bit the same.
std::vector<std::string_view> screening_kernels();
// Makes later scans use the named loop; false when it cannot run here.
bool use_screening_kernel(std::string_view name);
}  // namespace detail

// Loads the index now rather than at the first capture or vector search (daemon start-up).
StoreResult<void> warm_embedding_index(sql::Connection& conn);
inline StoreResult<void> warm_embedding_index(const TovrelStore& store) {
  return store.with_connection([](sql::Connection& c) { return warm_embedding_index(c); });
}

}  // namespace tovrel
