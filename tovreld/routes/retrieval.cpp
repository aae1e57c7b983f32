#include "routes/retrieval.hpp"

#include <utility>

namespace tovrel {

std::expected<void, json::ParseError> read_count(const json::RecordFields& fields, std::size_t i,
                                                 std::uint64_t& out) {
  if (const json::Value* v = fields.get(i)) {
    auto value = json::read_u64(*v);
    if (!value) return std::unexpected(value.error());
    out = *value;
  }
  return {};
}

void add_or_insert(HitMap& map, Tovrel memory, double score) {
  auto it = map.find(memory.id);
  if (it != map.end()) {
    it->second.score += score;
    return;
  }
  std::string id = memory.id;
  map.emplace(std::move(id), ScoredHit{std::move(memory), score});
}

std::vector<ScoredHit> take_ranked(HitMap& map, std::uint64_t limit) {
  std::vector<ScoredHit> hits;
  hits.reserve(map.size());
  for (auto& [id, hit] : map) hits.push_back(std::move(hit));
  map.clear();
  if (hits.size() >= 2) sort_hits_by_score(hits);
  if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
  return hits;
}

}  // namespace tovrel
