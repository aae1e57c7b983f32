#pragma once
// The API's error value and its two body shapes, and the response mapper that turns plain-text
// rejections into JSON.
//
// Nested body (every ApiError):   {"error":{"code":...,"message":...}}
//   from a storage failure:       {"error":{"code":"database_error","details":{"debug":...},"message":...}}
// Flat body (API-key layer, event socket refusals): {"code":...,"error":...}
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "http/message.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

struct ApiError {
  std::uint16_t status = 500;
  nlohmann::json body;  // the whole response body
};

// The nested body with exactly "code" and "message".
ApiError new_api_error(std::string_view code, std::string message, std::uint16_t status);
ApiError new_api_error_static(std::string_view code, std::string_view message, std::uint16_t status);
// The nested body {"error":{"code":...,"message":...}}, for errors that add members to it.
nlohmann::json nested_error_body(std::string_view code, std::string message);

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

// The 400 "bad_request" error of an unreadable query string or path.
ApiError bad_request_error(std::uint16_t status = 400);
// The rejection of a body that is JSON but not of the expected shape: 422 "bad_request".
ApiError json_shape_error(const json::ParseError& error);

}  // namespace tovrel
