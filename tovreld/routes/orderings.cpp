/*
 * Sorts search hits and memory views in place by a chain of keys, each asked only when the ones
 * before it tie. The helpers return -1, 0 or 1, and each sort turns the first non-zero result into
 * the "comes before" answer that stable_order expects. The view sorts share one tail, so views
 * with equal or NaN strength or valence fall back to the recency order.
 */
#include "routes/orderings.hpp"

#include <algorithm>

namespace tovrel {

namespace {

// -1: a first, 1: b first, 0: neither decides. A NaN on either side decides nothing.
int by_float_desc(double a, double b) {
  if (a > b) return -1;
  if (b > a) return 1;
  return 0;
}

template <class T>
int by_desc(const T& a, const T& b) {
  if (b < a) return -1;
  if (a < b) return 1;
  return 0;
}

// Texts compare by their bytes as unsigned values (std::string::compare does).
int by_text_desc(const std::string& a, const std::string& b) {
  const int c = a.compare(b);
  return c > 0 ? -1 : (c < 0 ? 1 : 0);
}

bool view_tail_before(const MemoryView& a, const MemoryView& b) {
  // Two views with the same created_at and id give false both ways round, so the stable sort keeps
  // the order they came in.
  if (int c = by_text_desc(a.created_at, b.created_at)) return c < 0;
  return by_text_desc(a.id, b.id) < 0;
}

}  // namespace

void sort_hits_by_score(std::vector<ScoredHit>& hits) {
  ordering_detail::stable_order(hits, [](const ScoredHit& a, const ScoredHit& b) {
    // Scores 0.9 and 0.5 give -1, so a goes first; 0.9 and 0.9 give 0, and the creation time
    // decides.
    if (int c = by_float_desc(a.score, b.score)) return c < 0;
    if (int c = by_desc(a.memory.created_at, b.memory.created_at)) return c < 0;
    return by_text_desc(a.memory.id, b.memory.id) < 0;
  });
}

void sort_views_by_strength(std::vector<MemoryView>& views) {
  ordering_detail::stable_order(views, [](const MemoryView& a, const MemoryView& b) {
    if (int c = by_float_desc(a.strength, b.strength)) return c < 0;
    return view_tail_before(a, b);
  });
}

void sort_views_by_valence(std::vector<MemoryView>& views) {
  ordering_detail::stable_order(views, [](const MemoryView& a, const MemoryView& b) {
    if (int c = by_float_desc(a.valence, b.valence)) return c < 0;
    return view_tail_before(a, b);
  });
}

void sort_views_by_recency(std::vector<MemoryView>& views) {
  ordering_detail::stable_order(views, view_tail_before);
}

}  // namespace tovrel
