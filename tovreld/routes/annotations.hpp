#pragma once
// Annotations: POST and GET /memories/{id}/annotations, DELETE /annotations/{annotation_id}.
// Notes on a memory that leave the memory's own row untouched and go with it when it is
// deleted. Each handler holds the store lock only for its own statements.
#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-format/annotations.hpp"

namespace tovrel {

// The body of POST /memories/{id}/annotations: content, a required text.
struct CreateAnnotation {
  std::string content;
};
std::expected<CreateAnnotation, json::ParseError> read_create_annotation(const json::Value& value);

// {"id","memory_id","content","created_at"} in that order, compact.
std::string serialize_annotation(const Annotation& annotation);

boost::asio::awaitable<http::Response> create_annotation(AppState state, std::string memory_id,
                                                         const http::Request& request);
boost::asio::awaitable<http::Response> list_annotations(AppState state, std::string memory_id);
boost::asio::awaitable<http::Response> delete_annotation(AppState state, std::string annotation_id);

std::vector<http::Route> annotation_routes(const AppState& state);

}  // namespace tovrel
