#pragma once
// The recall query: the strongest of the vault's newest memories, reduced to what the novelty
// filter records of a memory.
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// A memory as the novelty filter sees it.
struct RecallCandidate {
  std::string id;
  std::string content;
  Layer layer = Layer::Episodic;
  double strength = 0.0;
  bool operator==(const RecallCandidate&) const = default;
};

// How many of the newest memories the recall query reads at least, whatever its limit.
inline constexpr std::size_t kRecallFetchFloor = 2000;

// Moves the id and content out of the memory.
RecallCandidate to_recall_candidate(Tovrel&& memory);

// Strongest first; a stable sort, so equal strengths keep their order. A NaN strength goes
// after every number.
void sort_candidates_by_strength(std::vector<RecallCandidate>& candidates);

// The newest max(limit, 2000) memories (quarantined ones included), those with a strength of at
// least `min_strength`, strongest first (equal strengths newest first), cut to `limit`. Older
// memories are never considered, however strong. A listing failure is returned unchanged.
StoreResult<std::vector<RecallCandidate>> recall_query(sql::Connection& conn, double min_strength,
                                                       std::size_t limit);
inline StoreResult<std::vector<RecallCandidate>> recall_query(const TovrelStore& store, double min_strength,
                                                              std::size_t limit) {
  return store.with_connection([&](sql::Connection& c) { return recall_query(c, min_strength, limit); });
}
// For coroutines. In the daemon the caller holds the application store lock around it, so no
// request handler uses the store while the query runs.
inline boost::asio::awaitable<StoreResult<std::vector<RecallCandidate>>> recall_query_async(
    const TovrelStore& store, double min_strength, std::size_t limit) {
  return store.with_connection_async(
      [min_strength, limit](sql::Connection& c) { return recall_query(c, min_strength, limit); });
}

}  // namespace tovrel
