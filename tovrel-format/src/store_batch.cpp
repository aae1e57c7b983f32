#include "tovrel-format/store_batch.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "save_internal.hpp"
#include "tovrel-format/embedding_index.hpp"

namespace tovrel {

namespace {

using Results = std::vector<StoreResult<SaveOutcome>>;
using Enough = std::function<bool()>;

// The group in one transaction without a savepoint per memory, the full-text rows written
// after all memories of the group. Every savepoint, also the one SQLite opens for a statement
// that may need undoing, makes the full-text index write the rows it holds out as a segment of
// their own: with a full-text row written per memory, every memory left a segment that each
// later full-text look-up and merge walked, which is where most of a bulk import's time went.
// The rows end up the same: a memory saved twice in the group has the row of its last save,
// under the same rowid. Gives nothing, with the transaction undone, when a save failed or the
// commit did: the caller then saves the memories it took (`taken`) one by one, which isolates
// the failure. No memory is begun once `enough` says so (asked after each one). Only for saves
// without an embedding.
std::optional<Results> save_group_at_once(sql::Connection& conn, std::span<const Tovrel> group,
                                          const SaveOptions& options, const Enough& enough, std::size_t& taken) {
  taken = 0;
  auto tx = sql::Transaction::begin(conn);
  if (!tx) return std::nullopt;
  Results out;
  out.reserve(group.size());
  std::vector<std::string_view> stored;
  std::unordered_set<std::string_view> seen;
  for (const Tovrel& memory : group) {
    if (taken > 0 && enough && enough()) break;
    ++taken;
    auto saved = detail::save_tovrel_in_transaction(conn, memory, options);
    if (!saved || !conn.in_transaction()) return std::nullopt;  // the transaction rolls back
    if (saved->stored() && seen.insert(memory.id).second) stored.push_back(memory.id);
    out.push_back(std::move(saved));
  }
  if (!detail::write_fulltext_rows(conn, stored) || !conn.in_transaction()) return std::nullopt;
  if (!tx->commit()) return std::nullopt;
  return out;
}

// The group memory by memory, each in a savepoint of its own inside one transaction; no memory is
// begun once `enough` says so (asked after each one).
void save_group_one_by_one(sql::Connection& conn, std::span<const Tovrel> group, const SaveOptions& options,
                           const Enough& enough, Results& results) {
  const std::size_t group_start = results.size();
  auto tx = sql::Transaction::begin(conn);
  if (!tx) {
    for (std::size_t i = 0; i < group.size(); ++i) results.emplace_back(std::unexpected(tx.error()));
    return;
  }

  std::optional<StoreError> lost;  // set when nothing of this group can be kept
  for (std::size_t i = 0; i < group.size() && !lost; ++i) {
    if (i > 0 && enough && enough()) break;
    // A savepoint: a memory whose save fails leaves no trace, also of its duplicate check.
    auto step = sql::Transaction::begin(conn);
    StoreResult<SaveOutcome> saved = step ? save_tovrel(conn, group[i], options)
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
    if (auto committed = tx->commit(); !committed) lost = committed.error();
  }
  if (lost) {
    for (std::size_t i = group_start; i < results.size(); ++i) {
      if (results[i]) results[i] = std::unexpected(*lost);
    }
    // Saves with an embedding told the in-memory index of rows that are not there.
    embedding_index_invalidate(conn);
  }
}

}  // namespace

std::vector<StoreResult<SaveOutcome>> save_tovrel_group(sql::Connection& conn, std::span<const Tovrel> memories,
                                                        const SaveOptions& options, const Enough& enough,
                                                        std::size_t per_commit) {
  Results results;
  const std::span<const Tovrel> group = memories.first(std::min(std::max<std::size_t>(per_commit, 1), memories.size()));
  if (group.empty()) return results;
  if (!options.embedding || options.embedding->empty()) {
    std::size_t taken = 0;
    if (auto saved = save_group_at_once(conn, group, options, enough, taken)) return std::move(*saved);
    // Again, one by one, exactly the memories the failed attempt took, however long they take
    // (all of the group when its transaction did not begin: each of them then gets that error).
    save_group_one_by_one(conn, taken == 0 ? group : group.first(taken), options, nullptr, results);
    return results;
  }
  save_group_one_by_one(conn, group, options, enough, results);
  return results;
}

std::vector<StoreResult<SaveOutcome>> save_tovrel_batch(sql::Connection& conn, std::span<const Tovrel> memories,
                                                        const SaveOptions& options, std::size_t per_commit) {
  Results results;
  results.reserve(memories.size());
  while (results.size() < memories.size()) {
    Results group = save_tovrel_group(conn, memories.subspan(results.size()), options, nullptr, per_commit);
    std::move(group.begin(), group.end(), std::back_inserter(results));
  }
  return results;
}

}  // namespace tovrel
