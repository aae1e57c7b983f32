/*
 * Serves the saved-search routes: create, list, get, delete and update. Create and update read
 * their bodies with the same reader, before taking the store lock, so a bad body never waits for
 * it. Each statement then runs on the store's connection under a guard. Get and update share
 * load_saved_search for the record they answer with, and every record sent out goes through one
 * JSON builder, so all replies have the same fields.
 */
#include "routes/saved_searches.hpp"

#include <utility>

#include "http/request_body.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel {

namespace {

ApiError database_error(const StoreError& error) { return new_api_error("internal_error", error.to_string(), 500); }

// The ordered JSON type keeps insertion order, so the order of these assignments is the key order
// clients see.
nlohmann::ordered_json to_json(const SavedSearch& s) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = s.id;
  o["query"] = s.query;
  o["layer"] = json::or_null<nlohmann::ordered_json>(s.layer);
  o["tags"] = json::or_null<nlohmann::ordered_json>(s.tags);
  o["notify"] = s.notify;
  o["created_at"] = s.created_at;
  o["last_checked_at"] = json::or_null<nlohmann::ordered_json>(s.last_checked_at);
  return o;
}

// Gives an empty id when the route matched without one, rather than failing.
std::string path_id(const http::Request& r) {
  auto it = r.params.find("id");
  return it == r.params.end() ? std::string() : it->second;
}

}  // namespace

std::expected<CreateSavedSearch, json::ParseError> read_create_saved_search(const json::Value& value) {
  // The order of this list fixes the positions 0 to 3 used in the reads below.
  auto fields = json::RecordFields::read(value, "CreateSavedSearch", {"query", "layer", "tags", "notify"});
  if (!fields) return std::unexpected(fields.error());
  CreateSavedSearch body;
  // query and notify may be missing but not null: null is not a text or a boolean.
  TOVREL_TRY(json::read_given(*fields, 0, body.query, json::read_string));
  TOVREL_TRY(json::read_optional(*fields, 1, body.layer, json::read_string));
  TOVREL_TRY(json::read_optional(*fields, 2, body.tags, json::read_string));
  TOVREL_TRY(json::read_given(*fields, 3, body.notify, json::read_bool));
  return body;
}

std::string serialize_saved_search(const SavedSearch& search) { return json::dump_compact(to_json(search)); }

// The id is taken by value because the lambda refers to it while the coroutine is suspended; a
// reference to a caller's temporary could be gone by then.
boost::asio::awaitable<std::expected<SavedSearch, ApiError>> load_saved_search(AppState state, std::string id) {
  SharedStore::Guard guard = co_await state.store->lock();
  auto found = co_await guard->with_connection_async([&](sql::Connection& c) { return get_saved_search(c, id); });
  if (!found) co_return std::unexpected(new_api_error("not_found", "saved search not found: " + found.error().detail(), 404));
  co_return std::move(*found);
}

boost::asio::awaitable<http::Response> create_saved_search(AppState state, const http::Request& request) {
  auto body = read_json_body<CreateSavedSearch>(request, read_create_saved_search);
  if (!body) co_return to_response(body.error());
  SavedSearch search;
  search.query = std::move(body->query);
  search.layer = std::move(body->layer);
  search.tags = std::move(body->tags);
  search.notify = body->notify;
  {
    SharedStore::Guard guard = co_await state.store->lock();
    // The id and the creation time must be set before the insert, because this same object is both
    // what is stored and what is answered.
    search.id = new_saved_search_id();
    search.created_at = format_store_time(clock_now());
    auto inserted =
        co_await guard->with_connection_async([&](sql::Connection& c) { return insert_saved_search(c, search); });
    // Leaving here also releases the store lock, as the guard is destroyed with the block.
    if (!inserted) co_return to_response(database_error(inserted.error()));
  }
  // The record as inserted, not read back.
  co_return http::Response::json(200, serialize_saved_search(search));
}

boost::asio::awaitable<http::Response> list_saved_searches(AppState state) {
  SharedStore::Guard guard = co_await state.store->lock();
  auto listed = co_await guard->with_connection_async([](sql::Connection& c) { return list_saved_searches(c); });
  // The listing is already in hand, so the lock is given back before the array is built and other
  // requests need not wait for that.
  guard.unlock();
  if (!listed) co_return to_response(database_error(listed.error()));
  // Starting from an explicit array makes an empty list answer [] rather than null.
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const SavedSearch& s : *listed) array.push_back(to_json(s));
  co_return json_reply(array);
}

boost::asio::awaitable<http::Response> get_saved_search(AppState state, std::string id) {
  // No guard is taken here, since load_saved_search takes the store lock itself.
  auto found = co_await load_saved_search(std::move(state), std::move(id));
  if (!found) co_return to_response(found.error());
  co_return http::Response::json(200, serialize_saved_search(*found));
}

boost::asio::awaitable<http::Response> delete_saved_search(AppState state, std::string id) {
  SharedStore::Guard guard = co_await state.store->lock();
  auto removed = co_await guard->with_connection_async([&](sql::Connection& c) { return delete_saved_search(c, id); });
  guard.unlock();
  if (!removed) co_return to_response(database_error(removed.error()));
  // Two levels are checked: a failed statement was answered with 500 above, while a statement that
  // ran but reported false means there was nothing to delete.
  if (!*removed) co_return to_response(new_api_error_static("not_found", "saved search not found", 404));
  co_return http::Response::json(200, R"({"ok":true})");
}

boost::asio::awaitable<http::Response> update_saved_search(AppState state, std::string id,
                                                           const http::Request& request) {
  // Sharing the reader of create means that a notify left out arrives as false, not as
  // "unchanged".
  auto body = read_json_body<CreateSavedSearch>(request, read_create_saved_search);
  if (!body) co_return to_response(body.error());
  // An empty query and absent filters leave the stored values; notify is always written.
  SavedSearchChanges changes;
  // The body {"query":"","layer":"work"} keeps the stored query, sets the layer to work and turns
  // notify off. A query therefore cannot be blanked through this route.
  if (!body->query.empty()) changes.query = std::move(body->query);
  // A null layer or tags reads the same as an absent one, so it leaves the stored value too.
  changes.layer = std::move(body->layer);
  changes.tags = std::move(body->tags);
  changes.notify = body->notify;
  {
    // This guard must end with its block: the read-back below takes the same lock, and would wait
    // for it forever if it were still held here.
    SharedStore::Guard guard = co_await state.store->lock();
    // The lambda only refers to id and changes, so id must not be moved away until the read-back,
    // after this wait is over.
    auto updated =
        co_await guard->with_connection_async([&](sql::Connection& c) { return update_saved_search(c, id, changes); });
    if (!updated) co_return to_response(database_error(updated.error()));
  }
  // Read back under a lock of its own: an id that names nothing answers 404 here.
  auto found = co_await load_saved_search(std::move(state), std::move(id));
  // The lock is free between the update and the read-back, so another request may change or delete
  // the record in that gap. The reply shows the record as it stands at the read.
  if (!found) co_return to_response(found.error());
  co_return http::Response::json(200, serialize_saved_search(*found));
}

std::vector<http::Route> saved_search_routes(const AppState& state) {
  std::vector<http::Route> routes;
  // Each handler keeps its own copy of the state. The request goes by reference, so it must
  // outlive the coroutine's reading of the body.
  routes.push_back({"POST", "/searches", [state](http::Request& r) { return create_saved_search(state, r); }});
  routes.push_back({"GET", "/searches", [state](http::Request&) { return list_saved_searches(state); }});
  routes.push_back({"GET", "/searches/{id}", [state](http::Request& r) { return get_saved_search(state, path_id(r)); }});
  routes.push_back(
      {"DELETE", "/searches/{id}", [state](http::Request& r) { return delete_saved_search(state, path_id(r)); }});
  // The id is copied out of the path as a string of its own, while the same request is passed on
  // for its body.
  routes.push_back({"POST", "/searches/{id}/update",
                    [state](http::Request& r) { return update_saved_search(state, path_id(r), r); }});
  return routes;
}

}  // namespace tovrel
