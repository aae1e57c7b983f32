#include "routes/search.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <unordered_map>
#include <utility>

#include "routes/orderings.hpp"
#include "routes/memories.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/utf8.hpp"
#include "tovrel-format/qem.hpp"
#include "tovrel-format/store_fetch.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/store_sync.hpp"
#include "tovrel-format/tombstones.hpp"
#include "http/api_error.hpp"
#include "http/request_body.hpp"
#include "routes/store_errors.hpp"
#include "routes/tag_filter.hpp"

namespace tovrel {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tovreld::routes::memories";
// The weights of text hits and vector hits in a hybrid search.
constexpr double kHybridTextWeight = 0.4;
constexpr double kHybridVectorWeight = 0.6;
// A memory named by a novelty tag.
constexpr double kNoveltyScore = 3.0;



// A member that must be an unsigned integer when given at all (null included).
std::expected<void, json::ParseError> read_count(const json::RecordFields& fields, std::size_t i,
                                                 std::uint64_t& out) {
  if (const json::Value* v = fields.get(i)) {
    auto value = json::read_u64(*v);
    if (!value) return std::unexpected(value.error());
    out = *value;
  }
  return {};
}

std::string_view rename_for_novelty(const std::string& type) {
  return type == "list" || type == "fts5" ? std::string_view("qem_associative") : std::string_view();
}

void add_or_insert(std::unordered_map<std::string, ScoredHit>& map, Tovrel memory, double score) {
  auto it = map.find(memory.id);
  if (it != map.end()) {
    it->second.score += score;
    return;
  }
  std::string id = memory.id;
  map.emplace(std::move(id), ScoredHit{std::move(memory), score});
}

}  // namespace

std::expected<SearchQuery, json::ParseError> read_search_query(const json::Value& value) {
  auto fields = json::RecordFields::read(value, "SearchQuery",
                                         {"query", "layer", "tags", "limit", "offset", "sort_by", "min_strength",
                                          "vector_query", "search_mode", "quarantined"});
  if (!fields) return std::unexpected(fields.error());
  SearchQuery q;
  TOVREL_TRY(read_optional(*fields, 0, q.query, json::read_string));
  TOVREL_TRY(read_optional(*fields, 1, q.layer, json::read_string));
  TOVREL_TRY(read_optional(*fields, 2, q.tags, read_tag_filter));
  TOVREL_TRY(read_count(*fields, 3, q.limit));
  TOVREL_TRY(read_count(*fields, 4, q.offset));
  TOVREL_TRY(read_optional(*fields, 5, q.sort_by, json::read_string));
  TOVREL_TRY(read_optional(*fields, 6, q.min_strength, json::read_f64));
  TOVREL_TRY(read_optional(*fields, 7, q.vector_query, json::read_string));
  TOVREL_TRY(read_optional(*fields, 8, q.search_mode, json::read_string));
  TOVREL_TRY(read_optional(*fields, 9, q.quarantined, json::read_bool));
  return q;
}

std::string serialize_search_response(const SearchResponse& r) {
  std::string out = "{\"results\":";
  serialize_memory_views(out, r.results);
  out += ",\"total\":" + std::to_string(r.total);
  out += ",\"vault_total\":" + std::to_string(r.vault_total);
  if (r.vault_id) {
    out += ",\"vault_id\":";
    json::append_quoted(out, *r.vault_id);
  }
  out += ",\"search_type\":";
  json::append_quoted(out, r.search_type);
  out += ",\"took_ms\":" + std::to_string(r.took_ms) + "}";
  return out;
}

asio::awaitable<std::expected<SearchResponse, ApiError>> search_memories(AppState state, http::Headers headers,
                                                                         SearchQuery query) {
  const std::uint64_t limit = std::min(query.limit, kSearchMaxLimit);

  SharedStore::Guard guard = co_await state.store->lock();
  TovrelStore& store = *guard;
  const auto started = std::chrono::steady_clock::now();

  std::string mode = query.search_mode.value_or("auto");
  if (mode == "auto") mode = state.embedder && state.embedder->dimensions() != 0 ? "hybrid" : "fts5";
  const bool hybrid = mode == "hybrid";
  const bool want_vector = mode == "vector" || hybrid;
  const bool text_allowed = mode == "fts5" || hybrid;

  std::string search_type = "list";
  std::unordered_map<std::string, ScoredHit> map;

  QuarantineFilter filter = QuarantineFilter::Exclude;
  if (query.quarantined) {
    filter = *query.quarantined ? QuarantineFilter::Only : QuarantineFilter::Exclude;
  } else if (query.layer && *query.layer == "imagined") {
    filter = QuarantineFilter::Any;
  }

  // ---- candidates ----
  StoreResult<std::vector<Tovrel>> candidates = std::vector<Tovrel>{};
  enum class Path { Layer, Text, Tags, Recent };
  Path path = Path::Recent;
  if (query.layer) {
    path = Path::Layer;
  } else if (query.query && !utf8::trim_white_space(*query.query).empty()) {
    path = Path::Text;
  } else if (query.query) {
    path = Path::Recent;  // a query of white space lists the newest, tags or not
  } else if (query.tags) {
    path = Path::Tags;
  }

  std::optional<Layer> layer;
  if (path == Path::Layer) {
    const std::string& name = *query.layer;
    if (name == "episodic") layer = Layer::Episodic;
    if (name == "semantic") layer = Layer::Semantic;
    if (name == "imagined") layer = Layer::Imagined;
    if (!layer) {
      co_return std::unexpected(new_api_error(
          "invalid_layer", "Unknown memory layer: " + name + ". Valid layers: episodic, semantic, imagined", 400));
    }
  }

  // The query's embedding needs nothing from the candidates: it runs on the embedding pool while
  // the candidates are read here, and is collected for the vector part below.
  std::optional<PendingEmbedding> embedding;
  if (want_vector && state.embedder) {
    const std::optional<std::string>& text = query.vector_query ? query.vector_query : query.query;
    if (text && !text->empty()) embedding.emplace(state.embedder, *text);
  }

  switch (path) {
    case Path::Layer: {
      search_type = "layer";
      candidates = co_await store.with_connection_async(
          [&](sql::Connection& c) { return list_by_layer(c, *layer, limit, filter); });
      break;
    }
    case Path::Text:
      if (text_allowed) {
        search_type = "fts5";
        candidates = co_await store.with_connection_async(
            [&](sql::Connection& c) { return search_tovrels(c, *query.query, limit, filter); });
      }
      break;
    case Path::Tags:
      search_type = "tags";
      candidates = co_await store.with_connection_async(
          [&](sql::Connection& c) { return list_filtered(c, *query.tags, limit, filter); });
      break;
    case Path::Recent:
      search_type = "list";
      candidates = co_await store.with_connection_async(
          [&](sql::Connection& c) { return list_recent(c, limit, query.offset, filter); });
      break;
  }
  if (!candidates) co_return std::unexpected(api_error_from_db(std::move(candidates.error())));

  for (std::size_t i = 0; i < candidates->size(); ++i) {
    Tovrel& memory = (*candidates)[i];
    double score = memory.strength + (1.0 / static_cast<double>(i + 1)) * 0.5;
    if (hybrid) score *= kHybridTextWeight;
    std::string id = memory.id;
    map.insert_or_assign(std::move(id), ScoredHit{std::move(memory), score});
  }

  // ---- vector part ----
  if (embedding) {
    auto embedded = co_await embedding->get();
    if (!embedded) {
      log::warn(kTarget, "Embedding generation failed: " + embedded.error());
    } else if (!embedded->empty()) {
      auto hits = co_await store.with_connection_async(
          [&](sql::Connection& c) { return vector_search(c, *embedded, limit); });
      if (!hits) {
        log::warn(kTarget, "Vector search failed: " + hits.error().to_string());
      } else {
        if (search_type == "list") {
          search_type = "vector";
        } else if (hybrid) {
          search_type = "hybrid";
        }
        const double weight = hybrid ? kHybridVectorWeight : 1.0;
        for (auto& [memory, similarity] : *hits) add_or_insert(map, std::move(memory), weight * similarity);
      }
    }
  }

  // ---- novelty codes ----
  if (query.tags && state.qem) {
    std::vector<std::uint32_t> codes;
    for (const std::string& tag : *query.tags) {
      if (auto code = parse_qem_tag(tag)) codes.push_back(*code);
    }
    std::vector<std::string> novelty_ids;
    for (std::uint32_t code : codes) {
      auto id = state.qem->qem_lookup_code(code);
      if (id && std::find(novelty_ids.begin(), novelty_ids.end(), *id) == novelty_ids.end()) {
        novelty_ids.push_back(std::move(*id));
      }
    }
    if (!novelty_ids.empty()) {
      for (const std::string& id : novelty_ids) {
        auto fetched = co_await store.with_connection_async([&](sql::Connection& c) { return get_tovrel(c, id); });
        if (!fetched) continue;
        add_or_insert(map, std::move(*fetched), kNoveltyScore);
      }
      const std::string_view renamed = rename_for_novelty(search_type);
      search_type = renamed.empty() ? search_type + "+qem_associative" : std::string(renamed);
    }
  }

  // ---- order, cut ----
  std::vector<ScoredHit> hits;
  hits.reserve(map.size());
  for (auto& [id, hit] : map) hits.push_back(std::move(hit));
  map.clear();
  if (hits.size() >= 2) sort_hits_by_score(hits);
  if (hits.size() > limit) hits.resize(static_cast<std::size_t>(limit));

  SearchResponse response;
  response.total = hits.size();
  response.took_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());

  std::vector<MemoryView> views;
  views.reserve(hits.size());
  for (ScoredHit& hit : hits) {
    MemoryView view = memory_view(std::move(hit.memory));
    view.score = hit.score;
    views.push_back(std::move(view));
  }
  if (query.min_strength) {
    const double floor = *query.min_strength;
    std::erase_if(views, [floor](const MemoryView& v) { return !(v.strength >= floor); });
  }
  if (views.size() >= 2 && query.sort_by) {
    if (*query.sort_by == "strength") sort_views_by_strength(views);
    if (*query.sort_by == "valence") sort_views_by_valence(views);
    if (*query.sort_by == "recency") sort_views_by_recency(views);
  }

  // ---- novelty counters: exactly one per search ----
  if (state.qem) {
    const bool hit = std::any_of(views.begin(), views.end(),
                                 [&](const MemoryView& v) { return state.qem->qem_contains_id(v.id); });
    if (hit) {
      state.qem->qem_record_hit();
    } else {
      state.qem->qem_record_miss();
    }
  }

  auto counted = co_await store.with_connection_async([](sql::Connection& c) { return count_tovrels(c); });
  response.vault_total = counted && *counted > 0 ? static_cast<std::uint64_t>(*counted) : 0;
  if (state.sync_keys) response.vault_id = state.sync_keys->vault_id;

  if (!views.empty()) {
    const std::string client = request_client_name(headers);
    std::vector<AccessEvent> events;
    events.reserve(views.size());
    for (const MemoryView& v : views) events.push_back(AccessEvent{v.id, client, AccessOp::SearchHit, std::nullopt});
    // A ledger failure does not fail the search, and the reply does not wait for these rows to
    // reach the disk: they commit without an fsync of their own (synchronous NORMAL). They are
    // written whole or not at all, a crash of the process keeps them, and the next synced commit
    // of the vault or checkpoint makes them durable with everything before them; a power cut
    // before that can lose these ledger rows, never a memory.
    (void)co_await store.with_connection_async([&](sql::Connection& c) {
      // Should the setting fail to change, the rows are written with a synced commit as before.
      auto unsynced = UnsyncedCommits::begin(c);
      return record_access_events(c, events);
    });
  }

  response.results = std::move(views);
  response.search_type = std::move(search_type);
  guard.unlock();
  co_return response;
}

asio::awaitable<http::Response> search_memories_route(AppState state, const http::Request& request) {
  auto read = read_json_body<SearchQuery>(request, read_search_query);
  if (!read) co_return to_response(read.error());
  if (auto refused = tag_filter_error(read->tags)) co_return to_response(*refused);
  http::Headers headers = request.headers;
  auto result = co_await search_memories(std::move(state), std::move(headers), std::move(*read));
  if (!result) co_return to_response(result.error());
  co_return http::Response::json(200, serialize_search_response(*result));
}

std::vector<http::Route> search_routes(const AppState& state) {
  std::vector<http::Route> routes;
  routes.push_back(
      {"POST", "/memories/search", [state](http::Request& r) { return search_memories_route(state, r); }});
  return routes;
}

}  // namespace tovrel
