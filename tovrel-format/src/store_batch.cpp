#include "tovrel-format/store_batch.hpp"

#include <algorithm>
#include <utility>

#include "tovrel-format/embedding_index.hpp"

namespace tovrel {

std::vector<StoreResult<SaveOutcome>> save_tovrel_batch(sql::Connection& conn, std::span<const Tovrel> memories,
                                                        const SaveOptions& options, std::size_t per_commit) {
  std::vector<StoreResult<SaveOutcome>> results;
  results.reserve(memories.size());
  per_commit = std::max<std::size_t>(per_commit, 1);

  while (results.size() < memories.size()) {
    const std::size_t group_start = results.size();
    const std::size_t group_end = std::min(memories.size(), group_start + per_commit);
    auto group = sql::Transaction::begin(conn);
    if (!group) {
      for (std::size_t i = group_start; i < group_end; ++i) results.emplace_back(std::unexpected(group.error()));
      continue;
    }

    std::optional<StoreError> lost;  // set when nothing of this group can be kept
    for (std::size_t i = group_start; i < group_end && !lost; ++i) {
      // A savepoint: a memory whose save fails leaves no trace, also of its duplicate check.
      auto step = sql::Transaction::begin(conn);
      StoreResult<SaveOutcome> saved = step ? save_tovrel(conn, memories[i], options)
                                            : StoreResult<SaveOutcome>(std::unexpected(step.error()));
      if (saved && step) {
        if (auto released = step->commit(); !released) saved = std::unexpected(released.error());
      } else if (step) {
        step->rollback();
      }
      if (!conn.in_transaction()) {
        // Some failures (a full disk, an I/O error) make the database roll the whole
        // transaction back: the memories saved before in this group are gone with it.
        lost = saved ? StoreError::database("the transaction was rolled back by the database") : saved.error();
      }
      results.push_back(std::move(saved));
    }
    if (!lost) {
      if (auto committed = group->commit(); !committed) lost = committed.error();
    }
    if (lost) {
      for (std::size_t i = group_start; i < results.size(); ++i) {
        if (results[i]) results[i] = std::unexpected(*lost);
      }
      // Saves with an embedding told the in-memory index of rows that are not there.
      embedding_index_invalidate(conn);
    }
  }
  return results;
}

}  // namespace tovrel
