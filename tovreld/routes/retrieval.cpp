/*
 * Collects the hits of several lookups in one map, so a memory found more than once gets a summed
 * score, then ranks and cuts them. The vector lookup waits for the query's embedding before it
 * uses the store, and adds its weighted similarities to the same map. Deliveries are recorded
 * separately, and the outcome of that write is dropped.
 */
#include "routes/retrieval.hpp"

#include <utility>
#include <vector>

#include "routes/memory_json.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/store_sync.hpp"

namespace tovrel {

void add_or_insert(HitMap& map, Tovrel memory, double score) {
  auto it = map.find(memory.id);
  if (it != map.end()) {
    // Scores of 0.4 and 0.3 for one memory add up to 0.7. The copy already in the map stays and
    // the new one is discarded.
    it->second.score += score;
    return;
  }
  // The id is copied out first because the memory that holds it is moved in the same call.
  std::string id = memory.id;
  map.emplace(std::move(id), ScoredHit{std::move(memory), score});
}

std::vector<ScoredHit> take_ranked(HitMap& map, std::uint64_t limit) {
  std::vector<ScoredHit> hits;
  hits.reserve(map.size());
  for (auto& [id, hit] : map) hits.push_back(std::move(hit));
  map.clear();
  if (hits.size() >= 2) sort_hits_by_score(hits);
  // The cut comes after the sort so that the best hits remain. The cast cannot lose bits, since
  // limit is below the vector's size here; a limit of 0 leaves nothing.
  if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));
  return hits;
}

boost::asio::awaitable<bool> add_nearest_hits(TovrelStore& store, PendingEmbedding& embedding, std::uint64_t limit,
                                             double weight, HitMap& map, const VectorWarnings& warnings) {
  auto embedded = co_await embedding.get();
  if (!embedded) {
    log::warn(warnings.target, std::string(warnings.embedding_failed) + embedded.error());
    co_return false;
  }
  // An empty embedding is not treated as a failure, so nothing is logged.
  if (embedded->empty()) co_return false;
  auto hits = co_await store.with_connection_async(
      [&](sql::Connection& c) { return vector_search(c, *embedded, limit); });
  if (!hits) {
    log::warn(warnings.target, std::string(warnings.search_failed) + hits.error().to_string());
    co_return false;
  }
  for (auto& [memory, similarity] : *hits) add_or_insert(map, std::move(memory), weight * similarity);
  co_return true;
}

boost::asio::awaitable<void> record_deliveries(TovrelStore& store, const http::Headers& headers, AccessOp op,
                                               std::span<const std::string> ids) {
  if (ids.empty()) co_return;
  const std::string client = request_client_name(headers);
  std::vector<AccessEvent> events;
  events.reserve(ids.size());
  for (const std::string& id : ids) events.push_back(AccessEvent{id, client, op, std::nullopt});
  (void)co_await store.with_connection_async([&](sql::Connection& c) {
    // Should the setting fail to change, the rows are written with a synced commit as before.
    auto unsynced = UnsyncedCommits::begin(c);
    // The setting is held in a named variable so that it lives until this call has returned.
    return record_access_events(c, events);
  });
}

}  // namespace tovrel
