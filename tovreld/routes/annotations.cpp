/*
 * Serves text notes attached to a memory, turning the path id and body of a request into one store
 * call and its result into a reply. Each handler awaits the store lock, runs its statement through
 * with_connection_async on the locked store and answers an unexpected store error with a 500. The
 * route table at the end ties each method and path to a lambda that owns a copy of the state.
 */
#include "routes/annotations.hpp"

#include <utility>

#include "http/api_error.hpp"
#include "http/request_body.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel {

namespace {

ApiError database_error(const StoreError& error) { return new_api_error("internal_error", error.to_string(), 500); }

// ordered_json keeps members in the order they are assigned, so swapping two of these lines
// changes the reply's bytes.
nlohmann::ordered_json to_json(const Annotation& a) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["id"] = a.id;
  o["memory_id"] = a.memory_id;
  o["content"] = a.content;
  o["created_at"] = a.created_at;
  return o;
}

// A parameter the router did not set comes back as the empty text, which the handlers pass on like
// any other id.
std::string path_param(const http::Request& r, const std::string& name) {
  auto it = r.params.find(name);
  return it == r.params.end() ? std::string() : it->second;
}

}  // namespace

std::expected<CreateAnnotation, json::ParseError> read_create_annotation(const json::Value& value) {
  auto fields = json::RecordFields::read(value, "CreateAnnotation", {"content"});
  if (!fields) return std::unexpected(fields.error());
  // The 0 is the place of "content" in the name list given to RecordFields::read above, so the two
  // must change together.
  auto text = json::read_required(value, *fields, 0, "content", json::read_string);
  if (!text) return std::unexpected(text.error());
  return CreateAnnotation{std::move(*text)};
}

std::string serialize_annotation(const Annotation& annotation) { return json::dump_compact(to_json(annotation)); }

boost::asio::awaitable<http::Response> create_annotation(AppState state, std::string memory_id,
                                                         const http::Request& request) {
  auto body = read_json_body<CreateAnnotation>(request, read_create_annotation);
  if (!body) co_return to_response(body.error());
  // Only the empty text is refused; a note of blanks is kept as sent.
  if (body->content.empty()) co_return to_response(new_api_error_static("bad_request", "content is required", 400));

  // The note is complete before the lock is requested, and the same object is serialized for the
  // reply, so the client gets the very id and time handed to the store. body->content is moved
  // from here and must not be read afterwards.
  Annotation note{new_annotation_id(), std::move(memory_id), std::move(body->content), format_store_time(clock_now())};
  {
    SharedStore::Guard guard = co_await state.store->lock();
    auto added = co_await guard->with_connection_async([&](sql::Connection& c) { return add_annotation(c, note); });
    if (!added) {
      // No separate lookup of the memory comes first: its absence arrives as the NotFound kind of
      // the insert's error. Every other kind falls through to the 500.
      if (added.error().kind() == StoreError::Kind::NotFound) {
        co_return to_response(new_api_error_static("not_found", "memory not found", 404));
      }
      co_return to_response(database_error(added.error()));
    }
  }
  co_return http::Response::json(200, serialize_annotation(note));
}

boost::asio::awaitable<http::Response> list_annotations(AppState state, std::string memory_id) {
  SharedStore::Guard guard = co_await state.store->lock();
  // The inner call picks the store's overload by its sql::Connection argument; it is not a
  // recursion into this handler.
  auto listed =
      co_await guard->with_connection_async([&](sql::Connection& c) { return list_annotations(c, memory_id); });
  guard.unlock();
  if (!listed) co_return to_response(database_error(listed.error()));
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  // An empty result still replies with [], because the array is created up front and not by the
  // first push_back.
  for (const Annotation& a : *listed) array.push_back(to_json(a));
  co_return json_reply(array);
}

boost::asio::awaitable<http::Response> delete_annotation(AppState state, std::string annotation_id) {
  SharedStore::Guard guard = co_await state.store->lock();
  auto removed =
      co_await guard->with_connection_async([&](sql::Connection& c) { return delete_annotation(c, annotation_id); });
  guard.unlock();
  if (!removed) co_return to_response(database_error(removed.error()));
  // One result takes two checks: the expected fails on a store error, while the bool inside it is
  // false when there was no such annotation.
  if (!*removed) co_return to_response(new_api_error_static("not_found", "annotation not found", 404));
  co_return http::Response::empty(204);
}

std::vector<http::Route> annotation_routes(const AppState& state) {
  std::vector<http::Route> routes;
  // The request is passed on by reference, so it must outlive the coroutine; the id is a temporary
  // and is therefore taken by value.
  routes.push_back({"POST", "/memories/{id}/annotations",
                    [state](http::Request& r) { return create_annotation(state, path_param(r, "id"), r); }});
  routes.push_back({"GET", "/memories/{id}/annotations",
                    [state](http::Request& r) { return list_annotations(state, path_param(r, "id")); }});
  routes.push_back({"DELETE", "/annotations/{annotation_id}", [state](http::Request& r) {
                      return delete_annotation(state, path_param(r, "annotation_id"));
                    }});
  return routes;
}

}  // namespace tovrel
