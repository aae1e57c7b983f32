/*
 * Sorts memories into themes in two passes over one shrinking pool. build_digest_themes pairs each
 * memory with its vector, then add_vector_theme takes one cluster at a time out of the pool until
 * it fails or the cap is reached. What remains is grouped by first tag, so no pool entry lands in
 * two themes.
 */
#include "routes/digest_themes.hpp"

#include <cmath>
#include <map>
#include <optional>

#include "tovrel-core/text.hpp"

namespace tovrel {

namespace {

// Both pointers borrow from the caller's containers, which must stay unchanged while the pool is
// in use.
struct PoolEntry {
  const Tovrel* memory = nullptr;
  const std::vector<double>* vector = nullptr;  // null: no vector
};

// The cosine over the common prefix, or nothing when either part has a zero norm.
std::optional<double> prefix_similarity(const std::vector<double>& a, const std::vector<double>& b) {
  // For example, {1, 0} against {1, 0, 5} compares two places and gives 1.
  const std::size_t n = std::min(a.size(), b.size());
  double dot = 0.0;
  double na = 0.0;
  double nb = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    dot += a[i] * b[i];
    na += a[i] * a[i];
    nb += b[i] * b[i];
  }
  // Avoids dividing by zero; two empty vectors end here too.
  if (na == 0.0 || nb == 0.0) return std::nullopt;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

// Moves the last entry into position i (the pool shrinks by one).
void swap_remove(std::vector<PoolEntry>& pool, std::size_t i) {
  if (i + 1 != pool.size()) pool[i] = pool.back();
  pool.pop_back();
}

// The count covers all members, the examples just the first few: seven members give count 7 and
// three examples.
DigestTheme make_theme(std::string label, const std::vector<const Tovrel*>& members) {
  DigestTheme theme;
  theme.label = std::move(label);
  theme.count = members.size();
  for (std::size_t i = 0; i < members.size() && i < kThemeExamples; ++i) {
    theme.examples.push_back(truncate_with_ellipsis(members[i]->content, kThemeExampleChars));
  }
  return theme;
}

// One greedy cluster: false when none could be formed (the seed then goes back to the end of
// the pool and clustering is over).
bool add_vector_theme(std::vector<PoolEntry>& pool, std::vector<DigestTheme>& themes) {
  std::size_t with_vector = 0;
  for (const PoolEntry& e : pool) with_vector += e.vector != nullptr;
  if (with_vector < 2) return false;

  std::optional<std::size_t> seed_at;
  double best = 0.0;
  for (std::size_t i = 0; i < pool.size(); ++i) {
    if (pool[i].vector == nullptr) continue;
    double centrality = 0.0;
    for (std::size_t j = 0; j < pool.size(); ++j) {
      if (j == i || pool[j].vector == nullptr) continue;
      centrality += prefix_similarity(*pool[i].vector, *pool[j].vector).value_or(0.0);
    }
    // The first candidate is taken whatever its score, since all sums can be negative; on a tie
    // the earlier entry stays.
    if (!seed_at || centrality > best) {
      seed_at = i;
      best = centrality;
    }
  }

  // A copy, because swap_remove overwrites or drops that slot.
  const PoolEntry seed = pool[*seed_at];
  swap_remove(pool, *seed_at);
  std::vector<const Tovrel*> cluster{seed.memory};
  std::size_t i = 0;
  while (i < pool.size()) {
    const PoolEntry& e = pool[i];
    const std::optional<double> similarity =
        e.vector != nullptr ? prefix_similarity(*e.vector, *seed.vector) : std::nullopt;
    // Members are compared with the seed alone, so two of them may be less alike than the
    // threshold.
    if (similarity && *similarity >= kThemeMinSimilarity) {
      // Must come before swap_remove, which changes what e refers to. Then i stays put: removing B
      // from [A, B, C] leaves [A, C], and C is looked at next.
      cluster.push_back(e.memory);
      swap_remove(pool, i);
    } else {
      ++i;
    }
  }
  if (cluster.size() == 1) {
    pool.push_back(seed);
    return false;
  }
  themes.push_back(make_theme(truncate_with_ellipsis(seed.memory->content, kThemeLabelChars), cluster));
  return true;
}

}  // namespace

// Counts characters, not bytes, and the ellipsis comes on top: "abcdef" cut to 5 has six
// characters.
std::string truncate_with_ellipsis(std::string_view text, std::size_t n) {
  if (unicode_length(text) <= n) return std::string(text);
  return unicode_truncate(text, n) + "\u2026";
}

std::vector<DigestTheme> build_digest_themes(std::span<const Tovrel> pool_memories,
                                             const std::unordered_map<std::string, std::vector<double>>& vectors) {
  std::vector<PoolEntry> pool;
  pool.reserve(pool_memories.size());
  for (const Tovrel& memory : pool_memories) {
    auto found = vectors.find(memory.id);
    pool.push_back(PoolEntry{&memory, found == vectors.end() ? nullptr : &found->second});
  }

  std::vector<DigestTheme> themes;
  while (themes.size() < kDigestMaxThemes && add_vector_theme(pool, themes)) {
  }

  // Tag themes over what is left, by first tag in byte order of the tag text.
  std::map<std::string, std::vector<const Tovrel*>> by_tag;
  for (const PoolEntry& e : pool) {
    if (!e.memory->tags.empty()) by_tag[e.memory->tags.front()].push_back(e.memory);
  }
  // When places run short, tag order decides, not size: with four vector themes, tag "a" with two
  // memories beats "b" with nine.
  for (const auto& [tag, members] : by_tag) {
    if (themes.size() >= kDigestMaxThemes) break;
    if (members.size() < 2) continue;
    themes.push_back(make_theme(tag, members));
  }
  return themes;
}

}  // namespace tovrel
