/*
 * Makes, lists and follows links between memories for three HTTP routes. A bad body or query is
 * answered before the store lock is taken; after that the store work goes through
 * with_connection_async and its errors become replies. The related route works in two stages:
 * memories the given one links to come first, and room left under the limit is filled with
 * memories whose stored embeddings are close to its own. Handlers that take the request by
 * reference are coroutines, so the caller must keep the request alive until they have finished.
 */
#include "routes/memory_links.hpp"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "http/api_error.hpp"
#include "http/query.hpp"
#include "http/request_body.hpp"
#include "routes/memory_json.hpp"
#include "routes/store_errors.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/links.hpp"
#include "tovrel-format/store_fetch.hpp"
#include "tovrel-format/stored_embeddings.hpp"

namespace tovrel {

namespace {

namespace asio = boost::asio;

}  // namespace

// ---- body reader -------------------------------------------------------------------

std::expected<LinkBody, json::ParseError> read_link_body(const json::Value& value) {
  // Positions in this name list are the numbers passed to the readers below: 0 is source_id, 3 is
  // link_type. Reordering the list without changing those numbers would read the wrong member.
  auto fields = json::RecordFields::read(value, "LinkBody", {"source_id", "target_id", "weight", "link_type"});
  if (!fields) return std::unexpected(fields.error());
  LinkBody body;
  auto source = json::read_required(value, *fields, 0, "source_id", json::read_string);
  if (!source) return std::unexpected(source.error());
  body.source_id = std::move(*source);
  auto target = json::read_required(value, *fields, 1, "target_id", json::read_string);
  if (!target) return std::unexpected(target.error());
  body.target_id = std::move(*target);
  // A missing weight or link_type stays empty here; link_memories supplies the defaults, 0.5 and
  // an empty link type text.
  TOVREL_TRY(read_optional(*fields, 2, body.weight, json::read_f64));
  TOVREL_TRY(read_optional(*fields, 3, body.link_type, json::read_string));
  return body;
}

// ---- POST /memories/link and GET /memories/{id}/links ----------------------------------

asio::awaitable<http::Response> link_memories(AppState state, const http::Request& request) {
  auto read = read_json_body<LinkBody>(request, read_link_body);
  if (!read) co_return to_response(read.error());
  const LinkBody& body = *read;

  SharedStore::Guard guard = co_await state.store->lock();
  const LinkType type = read_link_type(body.link_type.value_or(""));
  auto linked = co_await guard->with_connection_async([&](sql::Connection& conn) {
    return link_tovrels(conn, body.source_id, body.target_id, body.weight.value_or(0.5), type);
  });
  if (!linked) co_return to_response(api_error_from_db(std::move(linked).error()));
  // A missing source or target is an outcome, not a database error, so it comes back in the value
  // and needs its own 404 here.
  if (linked->kind == LinkOutcome::Kind::NoSuchMemory) {
    co_return to_response(new_api_error_static("memory_not_found", "Source or target memory not found", 404));
  }
  if (linked->kind == LinkOutcome::Kind::Unsendable) co_return to_response(unsendable_error(*linked->refused));
  guard.unlock();
  co_return json_reply(nlohmann::json{{"ok", true}});
}

// The id is taken by value because the route passes a temporary string, and the coroutine still
// needs it after waiting for the lock.
asio::awaitable<http::Response> list_memory_links(AppState state, std::string id) {
  SharedStore::Guard guard = co_await state.store->lock();
  auto links = co_await guard->with_connection_async([&](sql::Connection& conn) { return links_from(conn, id); });
  if (!links) co_return to_response(internal_store_error(links.error()));
  // Starts as an explicit array so that a memory without links answers with [] rather than null.
  nlohmann::json outgoing = nlohmann::json::array();
  for (const TovrelLink& link : *links) {
    outgoing.push_back(nlohmann::json{
        {"link_type", std::string(link_type_text(link.link_type))}, {"target_id", link.target_id}, {"weight", link.weight}});
  }
  guard.unlock();
  co_return json_reply(nlohmann::json{{"incoming", nlohmann::json::array()}, {"outgoing", std::move(outgoing)}});
}

// ---- GET /memories/{id}/related -----------------------------------------------------------

namespace {

// The linked memories, then the most similar ones, as records with their outgoing links.
StoreResult<std::vector<Tovrel>> collect_related(sql::Connection& conn, const std::string& id,
                                                 const std::vector<TovrelLink>& links, std::uint64_t limit) {
  std::vector<Tovrel> answer;
  std::vector<std::string> linked_ids;
  // Links past the limit are not looked up. With a limit of 2 and five links, the first two are
  // tried; if one cannot be read, its place goes to a similar memory, not to the third link.
  const std::uint64_t linked_tries = std::min<std::uint64_t>(limit, links.size());
  for (std::uint64_t i = 0; i < linked_tries; ++i) {
    // A peek counts no retrieval: listing related memories is not a fetch of them.
    auto target = peek_tovrel(conn, links[i].target_id);
    if (!target) continue;
    linked_ids.push_back(target->id);
    answer.push_back(std::move(*target));
  }

  if (answer.size() < limit) {
    // Without a readable embedding the related list is the linked memories alone.
    if (auto own = stored_embedding(conn, id); own && *own) {
      auto index = synced_embedding_index(conn);
      if (!index) return std::unexpected(index.error());
      // Cannot wrap, as the branch requires answer.size() below limit. With a limit of 5 and 2
      // linked memories read, 3 places remain and 5 candidates are asked for: even if both linked
      // ones are among them, 3 others are left.
      const std::uint64_t remaining = limit - answer.size();
      // The sum below is capped because a request may give a limit close to the 64-bit maximum,
      // where adding the linked count would wrap to a small number.
      EmbeddingIndex::Selection selection;
      // Linked memories are left out after the selection, so ask for enough to cover them.
      const std::uint64_t wanted = remaining > std::numeric_limits<std::uint64_t>::max() - linked_ids.size()
                                       ? std::numeric_limits<std::uint64_t>::max()
                                       : remaining + linked_ids.size();
      selection.limit = static_cast<std::size_t>(std::min<std::uint64_t>(wanted, std::numeric_limits<std::size_t>::max()));
      selection.min_similarity = kRelatedMinSimilarity;
      selection.exclude_id = id;
      selection.exclude_quarantined = true;
      const EmbeddingIndex::Scores scores = (*index)->score(**own);
      auto picked = (*index)->select(conn, scores, selection);
      if (!picked) return std::unexpected(picked.error());
      std::uint64_t tried = 0;
      for (const ScoredId& candidate : *picked) {
        if (tried >= remaining) break;
        if (std::find(linked_ids.begin(), linked_ids.end(), candidate.id) != linked_ids.end()) continue;
        // Counts attempts, not successes, so a candidate that cannot be read uses up a place and
        // the answer may end shorter than the limit.
        ++tried;
        auto similar = peek_tovrel(conn, candidate.id);
        if (similar) answer.push_back(std::move(*similar));
      }
    }
  }

  auto loaded = load_link_graph(conn, answer);
  if (!loaded) return std::unexpected(loaded.error());
  return answer;
}

}  // namespace

asio::awaitable<http::Response> related_memories(AppState state, std::string id, const http::Request& request) {
  auto query = Query::parse(request.query, {"limit"});
  if (!query) co_return to_response(query.error());
  auto limit = query->get_u64("limit");
  if (!limit) co_return to_response(limit.error());
  const std::uint64_t wanted = limit->value_or(20);

  SharedStore::Guard guard = co_await state.store->lock();
  TovrelStore& store = *guard;
  auto links = co_await store.with_connection_async([&](sql::Connection& conn) { return links_from(conn, id); });
  if (!links) co_return to_response(internal_store_error(links.error()));

  // Both calls run under the same hold of the store lock, so no other holder can change the links
  // between reading them and following them.
  auto related = co_await store.with_connection_async(
      [&](sql::Connection& conn) { return collect_related(conn, id, *links, wanted); });
  if (!related) co_return to_response(internal_store_error(related.error()));

  std::vector<MemoryView> views;
  views.reserve(related->size());
  for (Tovrel& memory : *related) views.push_back(memory_view(std::move(memory)));
  guard.unlock();
  std::string out;
  serialize_memory_views(out, views);
  co_return http::Response::json(200, std::move(out));
}

// ---- the route group -----------------------------------------------------------------

std::vector<http::Route> memory_link_routes(const AppState& state) {
  // A route without the parameter yields an empty id instead of an exception.
  auto param = [](const http::Request& r) {
    auto it = r.params.find("id");
    return it == r.params.end() ? std::string() : it->second;
  };
  std::vector<http::Route> routes;
  routes.push_back({"POST", "/memories/link", [state](http::Request& r) { return link_memories(state, r); }});
  routes.push_back({"GET", "/memories/{id}/links",
                    [state, param](http::Request& r) { return list_memory_links(state, param(r)); }});
  routes.push_back({"GET", "/memories/{id}/related",
                    [state, param](http::Request& r) { return related_memories(state, param(r), r); }});
  return routes;
}

}  // namespace tovrel
