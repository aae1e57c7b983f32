#include "http.hpp"

#include "quelm-inference/json_post.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

#include "tovrel-core/redirects.hpp"
#include "tovrel-core/utf8.hpp"

namespace quelm {
namespace {

constexpr std::size_t kMaxIdleHandles = 8;

bool ascii_iequals_prefix(std::string_view line, std::string_view prefix) {
  if (line.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = line[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

struct Hop {
  CURL* easy = nullptr;
  HttpReceiver* receiver = nullptr;
  std::stop_token stop;

  bool head_done = false;
  bool delivered = false;   // the head went to the receiver
  bool redirect = false;    // this reply is a redirect: the chain decides, the receiver never sees it
  bool stopped = false;     // the receiver said stop
  bool cancelled = false;   // the stop token fired
  long status = 0;
  std::string content_type;
  bool has_location = false;
};

bool finish_head(Hop& hop) {
  hop.head_done = true;
  long status = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
  hop.status = status;
  if (tovrel::is_redirect_status(status) && hop.has_location) {
    hop.redirect = true;
    return true;
  }
  hop.delivered = true;
  if (!hop.receiver->on_head(HttpHead{status, hop.content_type})) {
    hop.stopped = true;
    return false;
  }
  return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (hop.head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) reply's fields do not carry over.
    hop.content_type.clear();
    hop.has_location = false;
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;  // an interim reply; the final one follows
    return finish_head(hop) ? n : 0;
  }
  if (ascii_iequals_prefix(line, "content-type:")) {
    hop.content_type = std::string(tovrel::utf8::trim_white_space(line.substr(13)));
  } else if (ascii_iequals_prefix(line, "location:")) {
    hop.has_location = !tovrel::utf8::trim_white_space(line.substr(9)).empty();
  }
  return n;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (hop.stop.stop_requested()) {
    hop.cancelled = true;
    return 0;
  }
  if (!hop.head_done && !finish_head(hop)) return 0;
  if (hop.redirect) return n;  // the body of a redirect is not read
  if (!hop.receiver->on_data(std::string_view(data, n))) {
    hop.stopped = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(user);
  if (hop.stop.stop_requested()) {
    hop.cancelled = true;
    return 1;
  }
  return 0;
}

}  // namespace

void ensure_curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      std::fputs("fatal: the HTTP client library could not be initialised\n", stderr);
      std::abort();
    }
  });
}

HttpTransport::HttpTransport() { ensure_curl_ready(); }

HttpTransport::~HttpTransport() {
  for (void* easy : idle_) curl_easy_cleanup(static_cast<CURL*>(easy));
}

void* HttpTransport::acquire() const {
  {
    std::lock_guard lock(mutex_);
    if (!idle_.empty()) {
      void* easy = idle_.back();
      idle_.pop_back();
      return easy;
    }
  }
  CURL* easy = curl_easy_init();
  if (easy == nullptr) {
    std::fputs("fatal: the HTTP client could not be created\n", stderr);
    std::abort();
  }
  return easy;
}

void HttpTransport::release(void* easy) const {
  // Resetting keeps the handle's live connections, which is the point of keeping it.
  curl_easy_reset(static_cast<CURL*>(easy));
  std::lock_guard lock(mutex_);
  if (idle_.size() < kMaxIdleHandles) {
    idle_.push_back(easy);
    return;
  }
  curl_easy_cleanup(static_cast<CURL*>(easy));
}

HttpOutcome HttpTransport::perform(HttpRequest request, HttpReceiver& receiver, std::stop_token stop) const {
  if (stop.stop_requested()) return {HttpOutcome::Kind::Cancelled, {}};
  // A credential with CR or LF would end its header line and start another of the server's choosing.
  if (request.send_authorization && !fits_header_value(request.authorization))
    return {HttpOutcome::Kind::SendFailed, std::string(kUnsafeKeyText)};
  struct Lease {
    const HttpTransport& owner;
    CURL* easy;
    ~Lease() { owner.release(easy); }
  } lease{*this, static_cast<CURL*>(acquire())};
  CURL* easy = lease.easy;
  const auto deadline = std::chrono::steady_clock::now() + request.timeout;
  tovrel::RedirectChain chain(request.url, request.post ? "POST" : "GET", request.post);

  for (;;) {
    curl_easy_reset(easy);
    Hop hop;
    hop.easy = easy;
    hop.receiver = &receiver;
    hop.stop = stop;

    struct HeaderList {
      curl_slist* list = nullptr;
      ~HeaderList() { curl_slist_free_all(list); }
      void add(const std::string& line) {
        curl_slist* grown = curl_slist_append(list, line.c_str());
        if (grown != nullptr) list = grown;
      }
    } headers;
    headers.add("Content-Type: application/json");
    if (request.send_authorization) headers.add("Authorization: " + request.authorization);
    headers.add("Expect:");  // no 100-continue round trip

    char error_buffer[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(easy, CURLOPT_URL, chain.url().c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // A proxy's reply to CONNECT is not the server's reply head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    if (chain.sends_body()) {
      curl_easy_setopt(easy, CURLOPT_POST, 1L);
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    }
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_write);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
    curl_easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
    curl_easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
    if (request.timeout.count() > 0) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // A redirect followed at the last moment still gets a millisecond (0 would mean no limit).
      curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(left.count(), 1)));
    }

    const CURLcode rc = curl_easy_perform(easy);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, nullptr);

    if (hop.cancelled || stop.stop_requested()) return {HttpOutcome::Kind::Cancelled, {}};
    if (hop.stopped) return {HttpOutcome::Kind::Stopped, {}};
    if (rc != CURLE_OK) {
      std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
      return {hop.delivered ? HttpOutcome::Kind::ReadFailed : HttpOutcome::Kind::SendFailed, std::move(text)};
    }
    if (!hop.head_done && !finish_head(hop)) return {HttpOutcome::Kind::Stopped, {}};
    if (!hop.redirect) return {HttpOutcome::Kind::Complete, {}};

    // The reply named a Location: where libcurl resolved it against this request's URL, or an
    // empty text when it could not.
    char* resolved = nullptr;
    if (curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &resolved) != CURLE_OK) resolved = nullptr;
    const auto step = chain.next(hop.status, std::string_view(resolved != nullptr ? resolved : ""));
    if (!step) return {HttpOutcome::Kind::SendFailed, step.error()};
    // A redirect status with a Location is never the final reply here (see finish_head).
  }
}

}  // namespace quelm
