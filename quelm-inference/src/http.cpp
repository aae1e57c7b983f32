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

bool is_redirect_status(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

struct Hop {
  CURL* easy = nullptr;
  HttpReceiver* receiver = nullptr;
  std::stop_token stop;
  bool may_redirect = true;

  bool head_done = false;
  bool delivered = false;   // the head went to the receiver
  bool redirect = false;    // this reply is a redirect the transport follows
  bool too_many = false;    // a redirect beyond the limit
  bool stopped = false;     // the receiver said stop
  bool cancelled = false;   // the stop token fired
  long status = 0;
  std::string content_type;
  std::string location;
};

bool finish_head(Hop& hop) {
  hop.head_done = true;
  long status = 0;
  curl_easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
  hop.status = status;
  if (is_redirect_status(status) && !hop.location.empty()) {
    if (!hop.may_redirect) {
      hop.too_many = true;
      return false;
    }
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
    hop.location.clear();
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
    hop.location = std::string(tovrel::utf8::trim_white_space(line.substr(9)));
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

struct UrlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

std::optional<std::string> url_part(CURLU* url, CURLUPart part, unsigned flags = 0) {
  char* out = nullptr;
  if (curl_url_get(url, part, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
  std::string value(out);
  curl_free(out);
  return value;
}

std::string origin_of(CURLU* url) {
  std::string scheme = url_part(url, CURLUPART_SCHEME).value_or("");
  std::string host = url_part(url, CURLUPART_HOST).value_or("");
  std::string port = url_part(url, CURLUPART_PORT, CURLU_DEFAULT_PORT).value_or("");
  for (auto& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return scheme + "://" + host + ":" + port;
}

struct NextHop {
  std::string url;
  bool same_origin = false;
  std::string error;
};

NextHop resolve_redirect(const std::string& current, const std::string& location) {
  NextHop next;
  UrlHandle from(curl_url());
  UrlHandle to(curl_url());
  if (!from || !to || curl_url_set(from.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK ||
      curl_url_set(to.get(), CURLUPART_URL, current.c_str(), 0) != CURLUE_OK ||
      curl_url_set(to.get(), CURLUPART_URL, location.c_str(), 0) != CURLUE_OK) {
    next.error = "error following redirect: invalid location";
    return next;
  }
  const std::string scheme = url_part(to.get(), CURLUPART_SCHEME).value_or("");
  if (scheme != "http" && scheme != "https") {
    next.error = "error following redirect: unsupported scheme";
    return next;
  }
  next.url = url_part(to.get(), CURLUPART_URL).value_or("");
  next.same_origin = origin_of(from.get()) == origin_of(to.get());
  return next;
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

  for (int redirects = 0;; ++redirects) {
    curl_easy_reset(easy);
    Hop hop;
    hop.easy = easy;
    hop.receiver = &receiver;
    hop.stop = stop;
    hop.may_redirect = redirects < kMaxRedirects;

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
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_UNRESTRICTED_AUTH, 0L);
    // A proxy's reply to CONNECT is not the server's reply head.
    curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.list);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
    if (request.post) {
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
    if (hop.too_many) return {HttpOutcome::Kind::SendFailed, "error following redirect: too many redirects"};
    if (rc != CURLE_OK) {
      std::string text = error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
      return {hop.delivered ? HttpOutcome::Kind::ReadFailed : HttpOutcome::Kind::SendFailed, std::move(text)};
    }
    if (!hop.head_done && !finish_head(hop)) {
      if (hop.stopped) return {HttpOutcome::Kind::Stopped, {}};
      return {HttpOutcome::Kind::SendFailed, "error following redirect: too many redirects"};
    }
    if (!hop.redirect) return {HttpOutcome::Kind::Complete, {}};

    NextHop next = resolve_redirect(request.url, hop.location);
    if (!next.error.empty()) return {HttpOutcome::Kind::SendFailed, std::move(next.error)};
    // The credential is meant for the origin it was configured for: once a redirect leaves
    // that origin it is not sent again, also if a later redirect comes back.
    if (!next.same_origin) request.send_authorization = false;
    if (hop.status == 303 || ((hop.status == 301 || hop.status == 302) && request.post)) {
      request.post = false;
      request.body.clear();
    }
    request.url = std::move(next.url);
  }
}

}  // namespace quelm
