#pragma once
// Saving many memories at once (a bulk import): each memory is saved exactly as save_tovrel
// saves it, all or nothing, but the disk is waited for once per group of memories rather than
// once per memory.
#include <cstddef>
#include <functional>
#include <span>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// How many memories share one commit by default. A group's commit writes every page its
// memories touched, and the ids and hashes of the indexes spread them over the whole file: a
// few thousand memories touch hardly more pages than a few hundred do (an import of 100 000
// took half the time with groups of 4096 as with groups of 256).
inline constexpr std::size_t kSaveBatchSize = 4096;

// Saves the memories in order with `options`, one result per memory. Each memory is one
// savepoint inside a transaction that commits every `per_commit` memories, so a memory that
// fails leaves nothing behind and the others go on; a later memory sees the earlier ones (a
// repeated content is a duplicate of the first). When a commit fails, or the database drops
// the open transaction after an error, every memory of that group reports the failure: none of
// them was kept. Runs on a connection whose lock the caller holds, outside any transaction.
std::vector<StoreResult<SaveOutcome>> save_tovrel_batch(sql::Connection& conn, std::span<const Tovrel> memories,
                                                        const SaveOptions& options,
                                                        std::size_t per_commit = kSaveBatchSize);

// One group of save_tovrel_batch from the front of `memories`, which ends early once `enough()`
// says so: it is asked after each memory (the first is always taken), so that a caller holding a
// lock for the group can let others in when they wait. One result per memory taken, in order; the
// caller goes on with the rest. The group commits once at its end, and writes its full-text rows
// then: a group ended early is quicker to finish too.
std::vector<StoreResult<SaveOutcome>> save_tovrel_group(sql::Connection& conn, std::span<const Tovrel> memories,
                                                        const SaveOptions& options,
                                                        const std::function<bool()>& enough,
                                                        std::size_t per_commit = kSaveBatchSize);

}  // namespace tovrel
