/*
 * Builds the JSON bodies of error replies and turns them, and plain JSON values, into responses.
 * The nested errors made here all get their body from nested_error_body and stay JSON values until
 * to_response serialises them, which is also where file paths in their text are rewritten for the
 * client. Flat bodies skip that step and are written straight to text. map_json_rejection works on
 * a finished response instead, and may replace its body.
 */
#include "http/api_error.hpp"

#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

namespace {

// Every text in `value` with its paths as the user gave them (fs::shown_paths).
void show_paths_in(nlohmann::json& value) {
  if (value.is_string()) {
    value = fs::shown_paths(value.get<std::string>());
  } else if (value.is_structured()) {
    // Iterating an object yields its values, so member names stay as they are; numbers, booleans
    // and null match neither branch.
    for (auto& member : value) show_paths_in(member);
  }
}

}  // namespace

nlohmann::json nested_error_body(std::string_view code, std::string message) {
  nlohmann::json inner = nlohmann::json::object();
  inner["code"] = std::string(code);
  inner["message"] = std::move(message);
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(inner);
  return body;
}

ApiError new_api_error(std::string_view code, std::string message, std::uint16_t status) {
  return ApiError{status, nested_error_body(code, std::move(message))};
}

ApiError new_api_error_static(std::string_view code, std::string_view message, std::uint16_t status) {
  return ApiError{status, nested_error_body(code, std::string(message))};
}

http::Response to_response(const ApiError& error) {
  std::string body = json::dump_compact(error.body);
  // An error's text may name a file of the daemon's vault, which it reaches through a
  // descriptor: the reply names it by the path the user gave.
  if (fs::mentions_path_through_descriptor(body)) {
    // The error is const, so a copy is rewritten, string by string, and serialised again.
    nlohmann::json shown = error.body;
    show_paths_in(shown);
    body = json::dump_compact(shown);
  }
  return http::Response::json(error.status, std::move(body));
}

http::Response json_reply(const nlohmann::json& value) { return http::Response::json(200, json::dump_compact(value)); }

http::Response json_reply(const nlohmann::ordered_json& value) {
  return http::Response::json(200, json::dump_compact(value));
}

http::Response flat_error_response(unsigned status, std::string_view code, std::string_view message) {
  std::string body = "{\"code\":";
  json::append_quoted(body, code);
  body += ",\"error\":";
  json::append_quoted(body, message);
  body += '}';
  return http::Response::json(status, std::move(body));
}

http::Response auth_error_body(unsigned status, std::string_view message) {
  return flat_error_response(status, status == 429 ? "rate_limited" : "unauthorized", message);
}

http::Response map_json_rejection(http::Response response) {
  if (auto type = response.headers.get("content-type")) {
    // A prefix test, so "application/json; charset=utf-8" passes too; a response without the
    // header goes on to the status test.
    if (http::is_header_text(*type) && type->size() >= 16 && type->substr(0, 16) == "application/json") return response;
  }
  const unsigned status = response.status;
  std::string_view code;
  std::string_view message;
  // Tested before the range check, since 413 is itself a 4xx: 415 ends as "bad_request", while 404
  // and 500 return unchanged.
  if (status == 413) {
    code = "content_too_large";
    message = kTooLargeMessage;
  } else if (status < 400 || status > 499 || status == 401 || status == 403 || status == 404 || status == 429) {
    return response;
  } else {
    code = "bad_request";
    message = kBadRequestMessage;
  }
  response.headers.set("content-type", "application/json");
  response.body = json::dump_compact(nested_error_body(code, std::string(message)));
  // The HTTP/2 sender ignores the body of a response that has a stream, so one left set would hide
  // the new text.
  response.stream = nullptr;
  return response;
}

ApiError bad_request_error(std::uint16_t status) { return new_api_error_static("bad_request", kBadRequestMessage, status); }

// The parse error's details are dropped; the client gets only the general message.
ApiError json_shape_error(const json::ParseError&) { return bad_request_error(422); }

}  // namespace tovrel
