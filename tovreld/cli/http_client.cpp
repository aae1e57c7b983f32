/*
 * Adapts the shared outgoing client to the command line's own request and response types. build
 * has to succeed first, as it runs outgoing::load before a client is constructed. send then makes
 * one blocking fetch and keeps two failures apart: no usable reply is the returned error, while a
 * body that is incomplete comes back beside its status in body_error, which callers check before
 * they parse.
 */
#include "cli/http_client.hpp"

#include <memory>

#include "tovrel-core/json.hpp"
#include "tovrel-outgoing/http.hpp"

namespace tovrel {

namespace {

constexpr std::size_t kMaxNesting = 64;

// libcurl's account of a failure: its description of the code, then its own detail.
std::string failure_text(const outgoing::Fault& fault) {
  if (fault.kind != outgoing::Fault::Kind::Transport || fault.detail.empty()) return fault.text;
  return fault.text + ": " + fault.detail;
}

}  // namespace

std::expected<HttpClient, std::string> HttpClient::build(std::chrono::milliseconds total_timeout) {
  if (auto loaded = outgoing::load(); !loaded) return std::unexpected(loaded.error());
  return HttpClient(total_timeout);
}

// The client is held by shared_ptr, so copies of an HttpClient share it.
HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : timeout_(timeout), client_(std::make_shared<const outgoing::Client>()) {}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) const {
  outgoing::Request out;
  out.method = request.method;
  out.url = request.url;
  out.authorization = request.authorization;
  out.body = request.json_body;
  if (request.json_body) {
    out.headers.emplace_back("Content-Type: application/json");
  } else if (request.method == "POST") {
    // In libcurl, a header name with nothing after the colon removes the header it would otherwise
    // add to a POST by itself.
    out.headers.emplace_back("Content-Type:");  // no body, and so no content type for one
  }
  out.redirects = request.redirects;
  out.timeout = timeout_;

  auto reply = client_->fetch(out, {kMaxReplyBytes, kMaxReplyBytes});
  if (!reply) return std::unexpected(failure_text(reply.error()));
  HttpResponse response;
  response.status = reply->status;
  response.body = std::move(reply->body);
  // Tested first, so a reply that is over the limit is reported by size even if it is also marked
  // as cut off.
  if (reply->too_large) {
    response.body_error = "the reply is larger than " + std::to_string(kMaxReplyBytes) + " bytes";
  } else if (reply->cut_off) {
    response.body_error = failure_text(*reply->cut_off);
  }
  return response;
}

std::optional<nlohmann::json> parse_reply_json(std::string_view body) {
  json::ParseOptions options;
  options.max_depth = kMaxNesting;
  options.allow_duplicate_members = true;
  auto value = json::parse_strict(body, options);
  if (!value) return std::nullopt;
  return json::to_nlohmann(*value);
}

std::string trim_trailing_slashes(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  return std::string(url);
}

}  // namespace tovrel
