#include "cli/http_client.hpp"

#include <curl/curl.h>

#include <memory>
#include <mutex>

#include "tovrel-core/json.hpp"
#include "tovrel-core/redirects.hpp"

namespace tovrel {

namespace {

constexpr std::size_t kMaxNesting = 64;

void ensure_curl_global() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string body;
  bool too_large = false;
};

std::size_t collect(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body.size() + n > kMaxReplyBytes) {
    sink->too_large = true;
    return 0;  // aborts the transfer
  }
  sink->body.append(data, n);
  return n;
}

bool names_loopback(const std::string& url) {
  CURLU* parsed = curl_url();
  bool loopback = false;
  char* host = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
      curl_url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    const std::string_view h(host);
    loopback = h == "localhost" || h.starts_with("127.") || h == "[::1]";
  }
  curl_free(host);
  curl_url_cleanup(parsed);
  return loopback;
}

}  // namespace

std::expected<HttpClient, std::string> HttpClient::build(std::chrono::milliseconds total_timeout) {
  ensure_curl_global();
  const curl_version_info_data* info = curl_version_info(CURLVERSION_NOW);
  if (info == nullptr) return std::unexpected(std::string("the HTTP transfer library is not available"));
  return HttpClient(total_timeout);
}

std::expected<HttpResponse, std::string> HttpClient::send(const HttpRequest& request) const {
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl_easy_init(), curl_easy_cleanup);
  if (!handle) return std::unexpected(std::string("cannot create an HTTP transfer"));
  CURL* curl = handle.get();
  char error_text[CURL_ERROR_SIZE] = {0};
  Sink sink;
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
  // Only web addresses: a --url of file:// or another scheme is refused by the transfer itself.
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed below, under the one rule for every outgoing request.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  // The daemon is on this machine: never send its traffic (or a credential) through a proxy.
  if (names_loopback(request.url)) curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_slist* headers = nullptr;
  if (request.json_body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.json_body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(request.json_body->size()));
    headers = curl_slist_append(headers, "Content-Type: application/json");
  } else if (request.method == "POST") {
    // No body, and so no content type for one.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, 0L);
    headers = curl_slist_append(headers, "Content-Type:");
  }
  if (request.authorization) headers = curl_slist_append(headers, ("Authorization: " + *request.authorization).c_str());
  // No "Expect: 100-continue" round trip for bodies.
  headers = curl_slist_append(headers, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);

  RedirectChain chain(request.url, request.method, request.json_body.has_value());
  CURLcode code = CURLE_OK;
  long status = 0;
  std::optional<std::string> refused;
  const auto deadline = std::chrono::steady_clock::now() + timeout_;
  for (;;) {
    curl_easy_setopt(curl, CURLOPT_URL, chain.url().c_str());
    sink = Sink{};
    error_text[0] = '\0';
    code = curl_easy_perform(curl);
    status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    const bool located = curl_easy_getinfo(curl, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr;
    const auto step = chain.next(status, located ? std::optional<std::string_view>(location) : std::nullopt);
    if (!step) {
      refused = step.error();
      break;
    }
    if (*step == RedirectChain::Step::Final) break;
    // The time-out bounds the whole request, redirects included.
    if (timeout_.count() > 0) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        refused = "timed out while following a redirect";
        break;
      }
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    if (!chain.sends_body()) {
      // A 303: the resource it names is fetched.
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    }
  }
  curl_slist_free_all(headers);
  if (refused) return std::unexpected(std::move(*refused));
  const std::string reason = error_text[0] != '\0' ? std::string(curl_easy_strerror(code)) + ": " + error_text
                                                   : std::string(curl_easy_strerror(code));
  if (status == 0) return std::unexpected(code == CURLE_OK ? std::string("no HTTP reply") : reason);
  HttpResponse response;
  response.status = status;
  response.body = std::move(sink.body);
  if (sink.too_large) {
    response.body_error = "the reply is larger than " + std::to_string(kMaxReplyBytes) + " bytes";
  } else if (code != CURLE_OK) {
    response.body_error = reason;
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
