#pragma once
// Readers of request bodies: JSON with the content-type, size and shape rejections every JSON
// route answers alike.
#include <expected>
#include <string_view>
#include <utility>

#include "http/api_error.hpp"
#include "http/message.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

// "application/json", or any application type whose subtype ends in "+json"; parameters may
// follow. Type and subtype compare without regard to case.
bool is_json_content_type(std::string_view value);

// The body's text once it may be read as JSON, or the rejection: 415 without a JSON content
// type, 413 when the front end dropped an oversized body. For records whose reader takes the
// text itself.
std::expected<std::string_view, ApiError> read_json_text(const http::Request& request);

// The body read as JSON, or the rejection: 413 when the front end dropped an oversized body,
// 415 without a JSON content type, 400 for text that is not one JSON value, 422 for a member
// named twice. Every rejection carries the "bad_request" (or "content_too_large") body.
std::expected<json::Value, ApiError> read_json_value(const http::Request& request);

// The raw body, or 413 "content_too_large" when the front end dropped it as oversized. For
// handlers that read a body other than JSON.
std::expected<std::string_view, ApiError> read_body(const http::Request& request);

// Reads the body into a declared record: `read(const json::Value&)` returns
// std::expected<T, json::ParseError> (the typed readers of tovrel-core/json.hpp); its errors
// (wrong member type, missing member, number out of range) answer 422.
template <class T, class Reader>
std::expected<T, ApiError> read_json_body(const http::Request& request, Reader&& read) {
  auto value = read_json_value(request);
  if (!value) return std::unexpected(std::move(value.error()));
  std::expected<T, json::ParseError> record = std::forward<Reader>(read)(*value);
  if (!record) return std::unexpected(json_shape_error(record.error()));
  return std::move(*record);
}

}  // namespace tovrel
