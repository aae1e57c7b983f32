#pragma once
// The API's error value and its two body shapes, the response mapper that turns plain-text
// rejections into JSON, and the readers of request bodies and query strings that handlers use.
//
// Nested body (every ApiError):   {"error":{"code":...,"message":...}}
//   from a storage failure:       {"error":{"code":"database_error","details":{"debug":...},"message":...}}
// Flat body (API-key layer, event socket refusals): {"code":...,"error":...}
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/message.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

struct ApiError {
  std::uint16_t status = 500;
  nlohmann::json body;  // the whole response body
};

// The nested body with exactly "code" and "message".
ApiError new_api_error(std::string_view code, std::string message, std::uint16_t status);
ApiError new_api_error_static(std::string_view code, std::string_view message, std::uint16_t status);
// Status 500, code "database_error", a message a user can act on, and the store error's whole
// display text under "details"."debug".
ApiError api_error_from_db(StoreError error);

// The error as a response: its status, content-type application/json, the body compact.
http::Response to_response(const ApiError& error);
// A JSON value as a 200 reply (compact, content-type application/json).
http::Response json_reply(const nlohmann::json& value);
http::Response json_reply(const nlohmann::ordered_json& value);

// The flat body {"code":...,"error":message}; the code is "rate_limited" for 429 and
// "unauthorized" for every other status.
http::Response auth_error_body(unsigned status, std::string_view message);
// The flat body with a code of the caller's choice (the "forbidden" refusals).
http::Response flat_error_response(unsigned status, std::string_view code, std::string_view message);

inline constexpr std::string_view kBadRequestMessage =
    "Invalid request body \u2014 expected valid JSON with correct Content-Type.";
inline constexpr std::string_view kTooLargeMessage = "Request body too large. Maximum is 10 MiB.";

// The outermost response layer: a 4xx answer without a JSON content type gets the nested body
// ("content_too_large" for 413; "bad_request" for the others but 401, 403, 404 and 429). Other
// responses pass unchanged.
http::Response map_json_rejection(http::Response response);

// ---- request bodies ---------------------------------------------------------

// "application/json", or any application type whose subtype ends in "+json"; parameters may
// follow. Type and subtype compare without regard to case.
bool is_json_content_type(std::string_view value);

// The body read as JSON, or the rejection: 413 when the front end dropped an oversized body,
// 415 without a JSON content type, 400 for text that is not one JSON value, 422 for a member
// named twice. Every rejection carries the "bad_request" (or "content_too_large") body.
std::expected<json::Value, ApiError> read_json_value(const http::Request& request);

// The raw body, or 413 "content_too_large" when the front end dropped it as oversized. For
// handlers that read a body other than JSON.
std::expected<std::string_view, ApiError> read_body(const http::Request& request);

// The rejection of a body that is JSON but not of the expected shape: 422 "bad_request".
ApiError json_shape_error(const json::ParseError& error);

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

// ---- query strings ------------------------------------------------------------

// Decodes one form-urlencoded component: "+" is a space, "%XX" a byte (a "%" not followed by
// two hexadecimal digits stays as it is); bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view component);
// Decodes "%XX" escapes only ("+" stays); no value when the result is not UTF-8. For path
// parameters.
std::optional<std::string> percent_decode_utf8(std::string_view component);

// A query string read in form-urlencoded form. Pairs are separated by "&" (empty pieces
// skipped), name and value by the first "="; a piece without "=" has the empty value.
// Parameters the handler does not declare are ignored.
class Query {
 public:
  // 400 "bad_request" when one of the declared parameters is given twice.
  static std::expected<Query, ApiError> parse(std::string_view raw,
                                              std::initializer_list<std::string_view> declared);

  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& params() const { return params_; }

  // Typed reads: absent gives no value; present but not of the type answers 400 (an empty
  // value is not a number).
  std::expected<std::optional<std::uint64_t>, ApiError> get_u64(std::string_view name) const;
  std::expected<std::optional<std::uint32_t>, ApiError> get_u32(std::string_view name) const;
  std::expected<std::optional<std::int64_t>, ApiError> get_i64(std::string_view name) const;
  std::expected<std::optional<std::int32_t>, ApiError> get_i32(std::string_view name) const;
  std::expected<std::optional<double>, ApiError> get_f64(std::string_view name) const;
  // "true" or "false" only.
  std::expected<std::optional<bool>, ApiError> get_bool(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> params_;
};

// The 400 "bad_request" error of an unreadable query string or path.
ApiError bad_request_error(std::uint16_t status = 400);

}  // namespace tovrel
