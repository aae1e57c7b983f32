/*
 * Answers a recall without any query text: the strength floor and the limit alone decide what
 * comes back. recall_query reads a page through list_recent, moves the rows that are strong enough
 * into candidates, sorts them strongest first and cuts the list. Equal strengths keep the order in
 * which list_recent returned them, because the sort is stable.
 */
#include "tovrel-format/adapter.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "tovrel-format/store_read.hpp"
#include "tovrel-format/store_search.hpp"

namespace tovrel {

RecallCandidate to_recall_candidate(Tovrel&& memory) {
  return RecallCandidate{std::move(memory.id), std::move(memory.content), memory.layer, memory.strength};
}

void sort_candidates_by_strength(std::vector<RecallCandidate>& candidates) {
  // NaN goes last, so that the comparison stays a strict weak ordering.
  std::stable_sort(candidates.begin(), candidates.end(), [](const RecallCandidate& a, const RecallCandidate& b) {
    if (std::isnan(a.strength)) return false;
    if (std::isnan(b.strength)) return true;
    return a.strength > b.strength;
  });
}

StoreResult<std::vector<RecallCandidate>> recall_query(sql::Connection& conn, double min_strength,
                                                       std::size_t limit) {
  // The strength test runs after the read, so a small limit is raised to the floor. Reading only 5
  // rows for a limit of 5 would return 3 candidates when 2 of them are weak.
  const std::size_t fetch = std::max(limit, kRecallFetchFloor);
  auto recent = list_recent(conn, fetch, 0, QuarantineFilter::Any);
  if (!recent) return std::unexpected(std::move(recent).error());

  std::vector<RecallCandidate> candidates;
  candidates.reserve(recent->size());
  for (Tovrel& memory : *recent) {
    // NaN fails the comparison and drops out with the weak ones.
    if (memory.strength >= min_strength) candidates.push_back(to_recall_candidate(std::move(memory)));
  }
  sort_candidates_by_strength(candidates);
  if (candidates.size() > limit) candidates.resize(limit);
  return candidates;
}

}  // namespace tovrel
