#pragma once
// What the search and the context assembly share: the counts of their request bodies, and hits
// from several lookups summed into one score per memory, then ranked and cut.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <unordered_map>
#include <vector>

#include "routes/orderings.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// Member i of a record when given at all: an unsigned integer (null is refused); `out` keeps its
// default when the member is absent.
std::expected<void, json::ParseError> read_count(const json::RecordFields& fields, std::size_t i, std::uint64_t& out);

// Hits by memory id.
using HitMap = std::unordered_map<std::string, ScoredHit>;

// Adds `score` to the memory's hit, or makes it its first hit.
void add_or_insert(HitMap& map, Tovrel memory, double score);

// The hits ordered by sort_hits_by_score, at most `limit` of them; the map is left empty.
std::vector<ScoredHit> take_ranked(HitMap& map, std::uint64_t limit);

}  // namespace tovrel
