#pragma once
// The orderings of result lists: search hits and memory views.
//
// Every ordering is stable and in place. Their comparisons are not strict weak orders once a
// float key is NaN (NaN is "neither greater" against everything, so the next key decides),
// which std::sort and std::stable_sort do not allow; the sorts here are written so that they
// stay well-defined for any "comes before" relation: insertion for short lists, a stable merge
// with a scratch buffer above that. An element moves ahead of another only when it strictly
// comes before it.
#include <algorithm>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "routes/memory_json.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// A memory with its relevance score.
struct ScoredHit {
  Tovrel memory;
  double score = 0.0;
};

// Lists up to this length are sorted by insertion.
inline constexpr std::size_t kInsertionSortMax = 20;

// Score descending, then created_at descending (as instants), then id descending (bytes).
void sort_hits_by_score(std::vector<ScoredHit>& hits);
// strength / valence descending, then the created_at text descending, then id descending.
void sort_views_by_strength(std::vector<MemoryView>& views);
void sort_views_by_valence(std::vector<MemoryView>& views);
// The created_at text descending, then id descending.
void sort_views_by_recency(std::vector<MemoryView>& views);

namespace ordering_detail {

// Stable in-place sort by `before(a, b)`: true when a must come ahead of b.
template <class T, class Before>
void stable_order(std::vector<T>& items, Before before) {
  const std::size_t n = items.size();
  if (n < 2) return;
  if (n <= kInsertionSortMax) {
    for (std::size_t i = 1; i < n; ++i) {
      std::size_t j = i;
      if (!before(items[j], items[j - 1])) continue;
      T moving = std::move(items[i]);
      while (j > 0 && before(moving, items[j - 1])) {
        items[j] = std::move(items[j - 1]);
        --j;
      }
      items[j] = std::move(moving);
    }
    return;
  }
  // Bottom-up merge between the list and one scratch buffer.
  std::vector<T> scratch(n);
  std::vector<T>* from = &items;
  std::vector<T>* to = &scratch;
  for (std::size_t width = 1; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(lo + width, n);
      const std::size_t hi = std::min(lo + 2 * width, n);
      std::size_t l = lo, r = mid, o = lo;
      while (l < mid && r < hi) {
        // The right-hand element goes first only when it strictly comes before.
        if (before((*from)[r], (*from)[l])) {
          (*to)[o++] = std::move((*from)[r++]);
        } else {
          (*to)[o++] = std::move((*from)[l++]);
        }
      }
      while (l < mid) (*to)[o++] = std::move((*from)[l++]);
      while (r < hi) (*to)[o++] = std::move((*from)[r++]);
    }
    std::swap(from, to);
  }
  if (from != &items) items = std::move(*from);
}

}  // namespace ordering_detail

}  // namespace tovrel
