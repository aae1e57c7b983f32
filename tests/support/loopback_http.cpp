/*
 * Performs one blocking HTTP request with a fresh libcurl handle and returns the status and body.
 * A failed transfer does not throw: the status stays 0, though the body may hold what arrived
 * before the failure.
 */
#include "support/loopback_http.hpp"

#include <curl/curl.h>

#include <stdexcept>

namespace tovrel::test {

namespace {

// Returning anything but the full byte count would make libcurl abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpReply http_request(const std::string& method, const std::string& url, const std::string& body,
                       const std::vector<std::pair<std::string, std::string>>& headers) {
  if (!url.starts_with("http://127.0.0.1:") && !url.starts_with("http://[::1]:")) {
    throw std::invalid_argument("tests speak to loopback only: " + url);
  }
  HttpReply reply;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // Keeps proxy settings in the environment from diverting the request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_slist* list = nullptr;
  if (method == "POST" || method == "PATCH" || !body.empty()) {
    // libcurl keeps only the pointer, so `body` must outlive the transfer. The explicit size lets
    // it contain NUL bytes.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    list = curl_slist_append(list, "Content-Type: application/json");
  }
  for (const auto& [name, value] : headers) list = curl_slist_append(list, (name + ": " + value).c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(curl);
  return reply;
}

}  // namespace tovrel::test
