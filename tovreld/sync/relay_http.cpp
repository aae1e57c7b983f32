#include "sync/relay_http.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>

#include "tovrel-core/redirects.hpp"
#include "tovrel-core/version.hpp"

namespace tovrel::sync {
namespace {

void curl_ready() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A header value must be visible ASCII, blanks or tabs: anything else could end the header
// early and smuggle another one into the request.
bool is_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

struct Sink {
  CURL* easy = nullptr;
  std::string body;
  std::size_t cap = 0;
  bool too_large = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto& sink = *static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink.body.empty()) {
    // A refusal needs no more than a few words: whatever a success may hold, its body is read up
    // to kMaxReplyBytes.
    long status = 0;
    if (curl_easy_getinfo(sink.easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && (status < 200 || status > 299)) {
      sink.cap = std::min(sink.cap, kMaxReplyBytes);
    }
    // A reply that announces more than the cap is refused before its body travels.
    curl_off_t announced = -1;
    if (curl_easy_getinfo(sink.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK &&
        announced > static_cast<curl_off_t>(sink.cap)) {
      sink.too_large = true;
      return 0;
    }
    if (announced > 0) sink.body.reserve(static_cast<std::size_t>(announced));
  }
  if (sink.body.size() + n > sink.cap) {
    sink.too_large = true;
    return 0;  // ends the transfer
  }
  sink.body.append(data, n);
  return n;
}

std::string cap_text(std::size_t cap) {
  if (cap % (std::size_t{1} << 20) == 0) return std::to_string(cap >> 20) + " MiB";
  return std::to_string(cap) + " bytes";
}

}  // namespace

std::expected<HttpReply, HttpFailure> perform_http(const HttpCall& call) {
  curl_ready();
  if (call.bearer && !is_header_value(*call.bearer)) {
    return std::unexpected(
        HttpFailure{HttpFailure::Kind::Transport, "the API key holds characters that an HTTP header cannot carry"});
  }
  std::optional<std::chrono::steady_clock::time_point> deadline = call.deadline;
  if (call.timeout.count() > 0) {
    const auto by_timeout = std::chrono::steady_clock::now() + call.timeout;
    if (!deadline || by_timeout < *deadline) deadline = by_timeout;
  }
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), curl_easy_cleanup);
  if (!easy) return std::unexpected(HttpFailure{HttpFailure::Kind::Client, "cannot create an HTTP client"});
  CURL* h = easy.get();

  curl_slist* raw_headers = nullptr;
  std::string auth_header;
  if (call.bearer) {
    auth_header = "Authorization: Bearer " + *call.bearer;
    raw_headers = curl_slist_append(raw_headers, auth_header.c_str());
  }
  if (call.json_body) raw_headers = curl_slist_append(raw_headers, "Content-Type: application/json");
  // Large bodies would otherwise wait for a "100 Continue" the relay need not send.
  raw_headers = curl_slist_append(raw_headers, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(raw_headers, curl_slist_free_all);

  Sink sink;
  sink.easy = h;
  sink.cap = call.max_reply_bytes;
  char error_buffer[CURL_ERROR_SIZE] = {0};
  const std::string agent = "tovreld/" + std::string(kVersion);

  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are decided below, one at a time.
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
  if (call.json_body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, call.json_body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(call.json_body->size()));
    if (call.method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  } else if (call.method == "POST") {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
  } else if (call.method == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, call.method.c_str());
  }

  RedirectChain chain(call.url, call.method, call.json_body.has_value());
  CURLcode code = CURLE_OK;
  long status = 0;
  for (;;) {
    if (deadline) {
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, "timed out before the request was sent"});
      }
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    }
    curl_easy_setopt(h, CURLOPT_URL, chain.url().c_str());
    sink.body.clear();
    sink.cap = call.max_reply_bytes;
    sink.too_large = false;
    error_buffer[0] = '\0';
    code = curl_easy_perform(h);
    status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    char* location = nullptr;
    const bool located = curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) == CURLE_OK && location != nullptr;
    const auto step = chain.next(status, located ? std::optional<std::string_view>(location) : std::nullopt);
    if (!step) return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, step.error()});
    if (*step == RedirectChain::Step::Final) break;
    if (!chain.sends_body()) {
      // A 303: the resource it names is fetched.
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, nullptr);
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    }
  }

  const std::string reason = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(code);
  if (status == 0) {
    if (code == CURLE_OK) return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, "no reply"});
    return std::unexpected(HttpFailure{HttpFailure::Kind::Transport, reason});
  }
  HttpReply reply;
  reply.status = status;
  if (sink.too_large) {
    reply.body_error = "reply body larger than " + cap_text(sink.cap);
  } else if (code != CURLE_OK) {
    reply.body_error = "reading the reply body failed: " + reason;
    reply.incomplete = true;
  } else {
    reply.body = std::move(sink.body);
  }
  return reply;
}

namespace {

// A pool that can be emptied before the process ends (see close_relay_pool): what is still
// queued holds work on the caller's io_context, so it must go while that io_context lives.
class RelayPool final : public boost::asio::thread_pool {
 public:
  using boost::asio::thread_pool::thread_pool;

  void close() {
    stop();
    join();
    shutdown();  // destroys the work that never started
  }
};

// Set once the pool exists: a process that never spoke to the relay has nothing to close and
// starts no threads at its end to do so.
std::atomic<RelayPool*> g_relay_pool{nullptr};

RelayPool& the_relay_pool() {
  // The sync task sends one request at a time; the second thread serves the status routes'
  // relay probes meanwhile.
  static RelayPool pool(2);
  g_relay_pool.store(&pool, std::memory_order_release);
  return pool;
}

}  // namespace

boost::asio::thread_pool& relay_pool() { return the_relay_pool(); }

void close_relay_pool() {
  if (RelayPool* pool = g_relay_pool.load(std::memory_order_acquire)) pool->close();
}

}  // namespace tovrel::sync
