#pragma once
// Themes of the weekly digest: first greedy clusters of memories whose vectors point the same
// way (each seeded by the most central memory left), then groups of memories that share their
// first tag. A pure computation over what the digest has already read.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tovrel-format/tovrel.hpp"

namespace tovrel {

inline constexpr std::size_t kDigestMaxThemes = 5;
inline constexpr double kThemeMinSimilarity = 0.35;
inline constexpr std::size_t kThemeLabelChars = 48;
inline constexpr std::size_t kThemeExampleChars = 80;
inline constexpr std::size_t kThemeExamples = 3;

struct DigestTheme {
  std::string label;
  std::uint64_t count = 0;
  std::vector<std::string> examples;
  bool operator==(const DigestTheme&) const = default;
};

// More than n characters: the first n and "…"; otherwise the text unchanged.
std::string truncate_with_ellipsis(std::string_view text, std::size_t n);

// At most five themes over the pool (in its order: strongest first). A memory without an
// entry in `vectors` has no vector. Vectors of different lengths are compared over their
// common prefix; a zero vector is similar to nothing.
std::vector<DigestTheme> build_digest_themes(std::span<const Tovrel> pool,
                                             const std::unordered_map<std::string, std::vector<double>>& vectors);

}  // namespace tovrel
