#pragma once
// What the search and the context assembly share: hits from several lookups summed into one
// score per memory, then ranked and cut; the memories nearest to the query's embedding; and the
// access-ledger rows of the memories a reply delivers.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "routes/orderings.hpp"
#include "state/pending_embedding.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tombstones.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// Hits by memory id.
using HitMap = std::unordered_map<std::string, ScoredHit>;

// Adds `score` to the memory's hit, or makes it its first hit.
void add_or_insert(HitMap& map, Tovrel memory, double score);

// The hits ordered by sort_hits_by_score, at most `limit` of them; the map is left empty.
std::vector<ScoredHit> take_ranked(HitMap& map, std::uint64_t limit);

// The warnings a route logs when its vector part fails: the log target and the two message
// prefixes, each followed by the error's text.
struct VectorWarnings {
  std::string_view target;
  std::string_view embedding_failed;
  std::string_view search_failed;
};

// Adds `weight` times the similarity of each of the `limit` memories nearest to the query's
// embedding. True when the vector search ran, hits or not; a failed or empty embedding or a
// failed vector search leaves the hits as they were (the failures logged at WARN).
boost::asio::awaitable<bool> add_nearest_hits(TovrelStore& store, PendingEmbedding& embedding, std::uint64_t limit,
                                             double weight, HitMap& map, const VectorWarnings& warnings);

// One access-ledger row per delivered memory, in order, naming the client of the request. A
// failure does not fail the request, and the reply does not wait for these rows to reach the
// disk: they commit without an fsync of their own (synchronous NORMAL). They are written whole
// or not at all, a crash of the process keeps them, and the next synced commit of the vault or
// checkpoint makes them durable with everything before them; a power cut before that can lose
// these ledger rows, never a memory.
boost::asio::awaitable<void> record_deliveries(TovrelStore& store, const http::Headers& headers, AccessOp op,
                                               std::span<const std::string> ids);

}  // namespace tovrel
