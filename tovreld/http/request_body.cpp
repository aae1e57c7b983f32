/*
 * Decides whether a request's body may be read and hands it on as raw text, JSON text or a parsed
 * value. Each reader builds on the one before it, so the content type is checked first, then the
 * size, then the syntax, and the first failure is the answer.
 */
#include "http/request_body.hpp"

#include <string_view>

#include "tovrel-core/utf8.hpp"

namespace tovrel {

namespace {

bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  constexpr std::string_view separators = "()<>@,;:\\\"/[]?={}";
  return separators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  // An empty type or subtype has already failed, so "application/" is refused.
  return true;
}

}  // namespace

bool is_json_content_type(std::string_view value) {
  if (!http::is_header_text(value)) return false;
  // Parameters are cut off unread: "application/json; charset=utf-8" leaves "application/json".
  const std::string_view essence = utf8::trim_white_space(value.substr(0, value.find(';')));
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !http::iequals(type, "application")) return false;
  if (http::iequals(subtype, "json")) return true;
  const auto plus = subtype.find('+');
  return plus != std::string_view::npos && http::iequals(subtype.substr(plus + 1), "json");
}

std::expected<std::string_view, ApiError> read_body(const http::Request& request) {
  // The flag is needed beside the size, since a dropped body is not kept and would pass as a short
  // one.
  if (request.body_over_limit || request.body.size() > http::kBodyLimit) {
    return std::unexpected(new_api_error_static("content_too_large", kTooLargeMessage, 413));
  }
  // A view into the request: it dangles once the request is gone or release_body has run.
  return std::string_view(request.body);
}

std::expected<std::string_view, ApiError> read_json_text(const http::Request& request) {
  auto type = request.headers.get("content-type");
  // Comes before the size check, so an oversized body of another type answers 415, not 413.
  if (!type || !is_json_content_type(*type)) return std::unexpected(bad_request_error(415));
  return read_body(request);
}

std::expected<json::Value, ApiError> read_json_value(const http::Request& request) {
  auto body = read_json_text(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = json::parse_strict(*body);
  if (!value) return std::unexpected(bad_request_error(value.error().duplicate_member ? 422 : 400));
  return std::move(*value);
}

}  // namespace tovrel
