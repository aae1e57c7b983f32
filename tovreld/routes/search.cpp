#include "routes/search.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/this_coro.hpp>

#include "routes/orderings.hpp"
#include "routes/retrieval.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/utf8.hpp"
#include "tovrel-format/qem.hpp"
#include "tovrel-format/store_fetch.hpp"
#include "tovrel-format/store_search.hpp"
#include "http/api_error.hpp"
#include "http/request_body.hpp"
#include "routes/request_waits.hpp"
#include "routes/store_errors.hpp"
#include "state/listing_threads.hpp"
#include "state/pending_embedding.hpp"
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

std::string_view rename_for_novelty(const std::string& type) {
  return type == "list" || type == "fts5" ? std::string_view("qem_associative") : std::string_view();
}

constexpr std::string_view kShuttingDown = "The daemon is shutting down: search again once it runs.";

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
  TOVREL_TRY(json::read_given(*fields, 3, q.limit, json::read_u64));
  TOVREL_TRY(json::read_given(*fields, 4, q.offset, json::read_u64));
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

namespace {

// Where a search takes its candidates from: the first of a layer, a query that is not all
// white space, tags, else the newest memories.
enum class CandidatePath { Layer, Text, Tags, Recent };

// What a search does, read from its body before anything is read from the vault.
struct SearchPlan {
  bool hybrid = false;
  bool want_vector = false;   // mode "vector" or "hybrid"
  bool text_allowed = false;  // mode "fts5" or "hybrid"
  QuarantineFilter filter = QuarantineFilter::Exclude;
  CandidatePath path = CandidatePath::Recent;
  std::optional<Layer> layer;  // set for CandidatePath::Layer
};

std::expected<SearchPlan, ApiError> plan_search(const AppState& state, const SearchQuery& query) {
  SearchPlan plan;
  std::string mode = query.search_mode.value_or("auto");
  if (mode == "auto") mode = state.embedder && state.embedder->dimensions() != 0 ? "hybrid" : "fts5";
  plan.hybrid = mode == "hybrid";
  plan.want_vector = mode == "vector" || plan.hybrid;
  plan.text_allowed = mode == "fts5" || plan.hybrid;

  if (query.quarantined) {
    plan.filter = *query.quarantined ? QuarantineFilter::Only : QuarantineFilter::Exclude;
  } else if (query.layer && *query.layer == "imagined") {
    plan.filter = QuarantineFilter::Any;
  }

  if (query.layer) {
    plan.path = CandidatePath::Layer;
  } else if (query.query && !utf8::trim_white_space(*query.query).empty()) {
    plan.path = CandidatePath::Text;
  } else if (query.query) {
    plan.path = CandidatePath::Recent;  // a query of white space lists the newest, tags or not
  } else if (query.tags) {
    plan.path = CandidatePath::Tags;
  }

  if (plan.path == CandidatePath::Layer) {
    const std::string& name = *query.layer;
    plan.layer = parse_layer(name);
    if (!plan.layer) {
      return std::unexpected(new_api_error(
          "invalid_layer", "Unknown memory layer: " + name + ". Valid layers: episodic, semantic, imagined", 400));
    }
  }
  return plan;
}

// The query's embedding needs nothing from the candidates: it starts on the embedding pool
// before they are read and is collected for the vector part.
std::optional<PendingEmbedding> start_query_embedding(const AppState& state, const SearchQuery& query,
                                                      const SearchPlan& plan) {
  std::optional<PendingEmbedding> embedding;
  if (plan.want_vector && state.embedder) {
    const std::optional<std::string>& text = query.vector_query ? query.vector_query : query.query;
    if (text && !text->empty()) embedding.emplace(state.embedder, *text);
  }
  return embedding;
}

// Whether a memory read after its layer was ranked still belongs in the listing.
bool still_listed(const Tovrel& memory, Layer layer, QuarantineFilter filter) {
  if (memory.layer != layer) return false;
  const bool quarantined = memory.imagined && !memory.grounded;
  switch (filter) {
    case QuarantineFilter::Any: return true;
    case QuarantineFilter::Exclude: return !quarantined;
    case QuarantineFilter::Only: return quarantined;
  }
  return true;
}

// The memories of a layer as list_by_layer gives them (strongest, then newest, then the greatest
// id first), on a connection of the listing reads and never under the store lock: ranking a layer
// reads each of its memories up to its strength, which for a layer of thousands of long memories
// takes a second, and captures and every other request go on meanwhile. The steps and the read of
// the memories listed run on the listing threads. Each step reads what is committed when it runs,
// so a memory saved, changed or deleted while the listing is under way may be listed or not; one
// that left the layer (or the filter) before its row is read is not. Nothing once `stop` is
// requested (the daemon's shutdown, the client's leaving, the search's deadline) before the
// listing is complete.
asio::awaitable<StoreResult<std::optional<std::vector<Tovrel>>>> list_layer_aside(
    const AppState& state, Layer layer, std::uint64_t limit, QuarantineFilter filter, const SearchSettings& settings,
    std::stop_token stop) {
  auto read = co_await state.store->listing_read(stop);
  if (stop.stop_requested()) co_return std::nullopt;
  if (!read) co_return std::unexpected(std::move(read.error()));
  // What the steps use is theirs: a step under way when this request goes finishes on its own.
  struct Listing {
    SnapshotRead read;
    IdListing ids;
    std::vector<Tovrel> memories;
  };
  auto listing = std::make_shared<Listing>(Listing{std::move(*read), IdListing::by_layer(layer, limit, filter), {}});
  const std::size_t rows = std::max<std::size_t>(settings.listing_rows, 1);
  auto step = [listing, rows, layer, filter, hook = settings.after_listing_step]() -> StoreResult<bool> {
    if (!listing->ids.complete()) {
      StoreResult<bool> stepped = listing->ids.step(listing->read.connection(), rows);
      if (hook) hook();
      if (!stepped || !*stepped) return stepped;
    }
    // Complete: the memories are read in the same turn on the listing threads.
    const std::vector<std::string> ids = listing->ids.take_ids();
    auto memories = tovrels_by_ids(listing->read.connection(), ids);
    if (!memories) return std::unexpected(std::move(memories.error()));
    std::erase_if(*memories, [&](const Tovrel& m) { return !still_listed(m, layer, filter); });
    listing->memories = std::move(*memories);
    return true;
  };
  auto listed = co_await run_listing(step, std::move(stop));
  if (!listed) co_return std::unexpected(std::move(listed.error()));
  if (!*listed) co_return std::nullopt;
  co_return std::move(listing->memories);
}

// Reads the candidates of the plan's path into the map, each scored by its strength and rank,
// and names the search type after the path. A text path in "vector" mode reads none. A layer's
// candidates were listed before the store lock was taken: `layer_listed`.
asio::awaitable<StoreResult<void>> add_candidates(TovrelStore& store, const SearchQuery& query, const SearchPlan& plan,
                                                  std::uint64_t limit, std::vector<Tovrel> layer_listed, HitMap& map,
                                                  std::string& search_type) {
  StoreResult<std::vector<Tovrel>> candidates = std::vector<Tovrel>{};
  switch (plan.path) {
    case CandidatePath::Layer:
      search_type = "layer";
      candidates = std::move(layer_listed);
      break;
    case CandidatePath::Text:
      if (plan.text_allowed) {
        search_type = "fts5";
        candidates = co_await store.with_connection_async(
            [&](sql::Connection& c) { return search_tovrels(c, *query.query, limit, plan.filter); });
      }
      break;
    case CandidatePath::Tags:
      search_type = "tags";
      candidates = co_await store.with_connection_async(
          [&](sql::Connection& c) { return list_filtered(c, *query.tags, limit, plan.filter); });
      break;
    case CandidatePath::Recent:
      search_type = "list";
      candidates = co_await store.with_connection_async(
          [&](sql::Connection& c) { return list_recent(c, limit, query.offset, plan.filter); });
      break;
  }
  if (!candidates) co_return std::unexpected(std::move(candidates.error()));

  for (std::size_t i = 0; i < candidates->size(); ++i) {
    Tovrel& memory = (*candidates)[i];
    double score = memory.strength + (1.0 / static_cast<double>(i + 1)) * 0.5;
    if (plan.hybrid) score *= kHybridTextWeight;
    std::string id = memory.id;
    map.insert_or_assign(std::move(id), ScoredHit{std::move(memory), score});
  }
  co_return StoreResult<void>{};
}

constexpr VectorWarnings kVectorWarnings{kTarget, "Embedding generation failed: ", "Vector search failed: "};

// Adds the memories nearest to the query's embedding; once the vector search ran, the search
// type says so ("list" becomes "vector", a hybrid search is "hybrid").
asio::awaitable<void> add_vector_hits(TovrelStore& store, PendingEmbedding& embedding, bool hybrid,
                                      std::uint64_t limit, HitMap& map, std::string& search_type) {
  const double weight = hybrid ? kHybridVectorWeight : 1.0;
  const bool added = co_await add_nearest_hits(store, embedding, limit, weight, map, kVectorWarnings);
  if (!added) co_return;
  if (search_type == "list") {
    search_type = "vector";
  } else if (hybrid) {
    search_type = "hybrid";
  }
}

// Adds the memories the novelty cache names for the query's "qem:0x..." tags; when any is
// named, the search type says so.
asio::awaitable<void> add_novelty_hits(QemFilter& qem, TovrelStore& store, const std::vector<std::string>& tags,
                                       HitMap& map, std::string& search_type) {
  std::vector<std::uint32_t> codes;
  for (const std::string& tag : tags) {
    if (auto code = parse_qem_tag(tag)) codes.push_back(*code);
  }
  std::vector<std::string> novelty_ids;
  for (std::uint32_t code : codes) {
    auto id = qem.qem_lookup_code(code);
    if (id && std::find(novelty_ids.begin(), novelty_ids.end(), *id) == novelty_ids.end()) {
      novelty_ids.push_back(std::move(*id));
    }
  }
  if (novelty_ids.empty()) co_return;
  for (const std::string& id : novelty_ids) {
    auto fetched = co_await store.with_connection_async([&](sql::Connection& c) { return get_tovrel(c, id); });
    if (!fetched) continue;
    add_or_insert(map, std::move(*fetched), kNoveltyScore);
  }
  const std::string_view renamed = rename_for_novelty(search_type);
  search_type = renamed.empty() ? search_type + "+qem_associative" : std::string(renamed);
}

// The views of the ranked hits, each with its score, less those under min_strength, ordered as
// sort_by asks (the ranking stays for any other value).
std::vector<MemoryView> result_views(std::vector<ScoredHit> hits, const SearchQuery& query) {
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
  return views;
}

// Exactly one novelty counter per search: a hit when any result is in the novelty cache.
void count_novelty(QemFilter& qem, const std::vector<MemoryView>& views) {
  const bool hit =
      std::any_of(views.begin(), views.end(), [&](const MemoryView& v) { return qem.qem_contains_id(v.id); });
  if (hit) {
    qem.qem_record_hit();
  } else {
    qem.qem_record_miss();
  }
}

// One "search_hit" ledger row per result.
asio::awaitable<void> record_search_hits(TovrelStore& store, const http::Headers& headers,
                                         const std::vector<MemoryView>& views) {
  std::vector<std::string> ids;
  ids.reserve(views.size());
  for (const MemoryView& v : views) ids.push_back(v.id);
  co_await record_deliveries(store, headers, AccessOp::SearchHit, ids);
}

}  // namespace

asio::awaitable<std::expected<SearchResponse, http::Response>> search_memories(
    AppState state, http::Headers headers, SearchQuery query, SearchSettings settings,
    std::function<std::stop_token()> client_gone, std::chrono::steady_clock::time_point deadline) {
  const std::uint64_t limit = std::min(query.limit, kSearchMaxLimit);

  auto plan = plan_search(state, query);
  if (!plan) co_return std::unexpected(to_response(plan.error()));
  std::optional<PendingEmbedding> embedding = start_query_embedding(state, query, *plan);

  // The retrieval's time counts from its first read: a layer's listing, else the store's.
  auto started = std::chrono::steady_clock::now();
  std::vector<Tovrel> layer_listed;
  if (plan->path == CandidatePath::Layer) {
    // A layer's listing waits for a listing read and for turns on the listing threads, behind
    // other clients' listings: like an export's turn, it ends when the daemon shuts down or the
    // client goes, and answers 503 with Retry-After when it is not done by the request deadline.
    const GiveUp give_up(state.shutdown.get_token(), client_gone ? client_gone() : std::stop_token());
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    const BoundedWait waiting(executor, give_up, deadline);
    auto listed = co_await list_layer_aside(state, *plan->layer, limit, plan->filter, settings, waiting.token());
    if (!listed) co_return std::unexpected(to_response(api_error_from_db(std::move(listed.error()))));
    if (!*listed) {
      if (give_up.requested()) co_return std::unexpected(give_up.answer(kShuttingDown));
      co_return std::unexpected(
          busy("Other clients' listings of a layer kept this search waiting past the request deadline; "
               "search again shortly."));
    }
    layer_listed = std::move(**listed);
  }

  SharedStore::Guard guard = co_await state.store->lock();
  TovrelStore& store = *guard;
  if (plan->path != CandidatePath::Layer) started = std::chrono::steady_clock::now();

  std::string search_type = "list";
  HitMap map;
  auto read = co_await add_candidates(store, query, *plan, limit, std::move(layer_listed), map, search_type);
  if (!read) co_return std::unexpected(to_response(api_error_from_db(std::move(read.error()))));
  if (embedding) co_await add_vector_hits(store, *embedding, plan->hybrid, limit, map, search_type);
  if (query.tags && state.qem) co_await add_novelty_hits(*state.qem, store, *query.tags, map, search_type);

  std::vector<ScoredHit> hits = take_ranked(map, limit);
  SearchResponse response;
  response.total = hits.size();
  response.took_ms = static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count());
  std::vector<MemoryView> views = result_views(std::move(hits), query);
  if (state.qem) count_novelty(*state.qem, views);

  auto counted = co_await store.with_connection_async([](sql::Connection& c) { return count_tovrels(c); });
  response.vault_total = counted && *counted > 0 ? static_cast<std::uint64_t>(*counted) : 0;
  if (state.sync_keys) response.vault_id = state.sync_keys->vault_id;

  co_await record_search_hits(store, headers, views);

  response.results = std::move(views);
  response.search_type = std::move(search_type);
  guard.unlock();
  co_return response;
}

asio::awaitable<http::Response> search_memories_route(AppState state, const http::Request& request,
                                                      SearchSettings settings) {
  // The deadline counts from the request's arrival here.
  const auto deadline = std::chrono::steady_clock::now() + settings.deadline;
  auto read = read_json_body<SearchQuery>(request, read_search_query);
  if (!read) co_return to_response(read.error());
  if (auto refused = tag_filter_error(read->tags)) co_return to_response(*refused);
  http::Headers headers = request.headers;
  // Watching the client costs the front end: only a search that lists a layer asks for it.
  auto client_gone = [&request] { return request.client_gone(); };
  auto result = co_await search_memories(std::move(state), std::move(headers), std::move(*read), std::move(settings),
                                         client_gone, deadline);
  if (!result) co_return std::move(result.error());
  co_return http::Response::json(200, serialize_search_response(*result));
}

std::vector<http::Route> search_routes(const AppState& state, SearchSettings settings) {
  std::vector<http::Route> routes;
  routes.push_back({"POST", "/memories/search",
                    [state, settings](http::Request& r) { return search_memories_route(state, r, settings); }});
  return routes;
}

}  // namespace tovrel
