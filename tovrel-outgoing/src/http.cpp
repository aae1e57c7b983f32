#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>
#include <vector>

#include "curl_api.hpp"
#include "tovrel-core/credentials.hpp"
#include "tovrel-core/redirects.hpp"
#include "tovrel-core/utf8.hpp"
#include "tovrel-outgoing/http.hpp"

namespace tovrel::outgoing {
namespace {

constexpr std::size_t kMaxIdleTransfers = 8;
// A body announced longer is still read, but its buffer grows as it arrives.
constexpr std::size_t kMaxReservedBody = std::size_t{16} << 20;

// Whether the transfer of `url` would connect to this machine: the host as libcurl reads the
// URL it is given (a missing scheme guessed, as it does), judged by the one loopback rule.
bool names_loopback(const CurlApi& api, const std::string& url) {
  CURLU* parsed = api.url();
  if (parsed == nullptr) return false;
  bool loopback = false;
  char* host = nullptr;
  if (api.url_set(parsed, CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      api.url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
    loopback = is_loopback_host(host);
  }
  api.free(host);
  api.url_cleanup(parsed);
  return loopback;
}

// A Location line's value as libcurl takes it: from the first character after the colon that
// is not a blank to the line's end, blanks at its end removed.
std::string location_value(std::string_view line) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  line.remove_prefix(line.find(':') + 1);
  while (!line.empty() && blank(line.front())) line.remove_prefix(1);
  line = line.substr(0, line.find_first_of("\r\n"));
  while (!line.empty() && blank(line.back())) line.remove_suffix(1);
  return std::string(line);
}

// One request of a chain and its reply, as the transfer's callbacks see them.
struct Hop {
  Hop(const CurlApi& curl, CURL* transfer, Receiver& to, const std::stop_token& token, bool follows)
      : api(&curl), easy(transfer), receiver(&to), stop(&token), follows_redirects(follows) {}

  const CurlApi* api;
  CURL* easy;
  Receiver* receiver;
  const std::stop_token* stop;
  bool follows_redirects;

  bool head_done = false;
  bool delivered = false;  // the head went to the receiver
  bool redirect = false;   // a redirect the chain decides on: the receiver never sees it
  bool stopped = false;    // the receiver said stop
  bool cancelled = false;  // the stop token fired
  long status = 0;
  std::string content_type;
  // The first Location of the reply, as libcurl would read it for a redirect.
  std::optional<std::string> location;
  std::optional<std::string> proxy;            // beyond the origin
  std::optional<std::string> refused_address;  // a connection beyond the origin not made
  bool through_proxy = false;  // the last request line sent was one for a forwarding proxy
};

bool finish_head(Hop& hop) {
  hop.head_done = true;
  hop.api->easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &hop.status);
  if (hop.follows_redirects && is_redirect_status(hop.status) && hop.location && !hop.location->empty()) {
    hop.redirect = true;
    return true;
  }
  hop.delivered = true;
  Head head{hop.status, hop.content_type, std::nullopt, hop.through_proxy};
  curl_off_t length = -1;
  if (hop.api->easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length >= 0)
    head.content_length = static_cast<std::uint64_t>(length);
  if (!hop.receiver->on_head(head)) {
    hop.stopped = true;
    return false;
  }
  return true;
}

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  const std::string_view line(data, n);
  if (hop.head_done) return n;  // trailers
  if (line.starts_with("HTTP/")) {
    // A new status line: an interim (1xx) reply's fields do not carry over.
    hop.content_type.clear();
    hop.location.reset();
    return n;
  }
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    hop.api->easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200) return n;  // an interim reply; the final one follows
    if (!finish_head(hop)) return 0;
    // A redirect's body is never read: the hop ends at its head (which closes a connection
    // that would still carry it), unless the head says that no body follows.
    if (hop.redirect) {
      curl_off_t length = -1;
      const bool empty =
          hop.api->easy_getinfo(hop.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK && length == 0;
      if (!empty) return 0;
    }
    return n;
  }
  hop.receiver->on_header_line(line);
  if (const auto type = header_value(line, "content-type")) {
    hop.content_type = std::string(*type);
  } else if (!hop.location && header_value(line, "location")) {
    hop.location = location_value(line);
  }
  return n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& hop = *static_cast<Hop*>(user);
  const std::size_t n = size * count;
  if (hop.stop->stop_requested()) {
    hop.cancelled = true;
    return 0;
  }
  if (!hop.head_done && !finish_head(hop)) return 0;
  if (hop.redirect) return 0;  // the body of a redirect is not read (see on_header)
  if (!hop.receiver->on_data(std::string_view(data, n))) {
    hop.stopped = true;
    return 0;
  }
  return n;
}

int on_progress(void* user, curl_off_t expected, curl_off_t received, curl_off_t, curl_off_t) {
  auto& hop = *static_cast<Hop*>(user);
  if (hop.stop->stop_requested()) {
    hop.cancelled = true;
    return 1;
  }
  if (hop.delivered && received >= 0) {
    hop.receiver->on_progress(static_cast<std::uint64_t>(received),
                              expected > 0 ? static_cast<std::uint64_t>(expected) : 0);
  }
  hop.receiver->on_tick();
  return 0;
}

// Whether the environment names a proxy that libcurl may take for some request.
bool environment_names_proxy() {
  for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

// Watches the request heads that go out: a request line whose target is a whole URL
// ("GET http://host/path HTTP/1.1") goes to a proxy that forwards it and answers in its place;
// one with a path goes to the server itself, directly or through a tunnel (a CONNECT first,
// whose own line names host and port).
int on_debug(CURL*, curl_infotype type, char* data, std::size_t size, void* user) {
  if (type != CURLINFO_HEADER_OUT) return 0;
  auto& hop = *static_cast<Hop*>(user);
  const std::string_view head(data, size);
  const std::string_view line = head.substr(0, head.find("\r\n"));
  const std::size_t first = line.find(' ');
  const std::size_t last = line.rfind(' ');
  if (first == std::string_view::npos || last <= first || !line.substr(last + 1).starts_with("HTTP/")) return 0;
  const std::string_view target = line.substr(first + 1, last - first - 1);
  hop.through_proxy = !target.starts_with('/') && target != "*";
  return 0;
}

// Beyond the request's origin, a connection is made only to an address outside this machine
// and its network, whatever the target's name resolved to.
curl_socket_t open_public_socket(void* user, curlsocktype, curl_sockaddr* address) {
  auto& hop = *static_cast<Hop*>(user);
  if (auto refusal = connection_refusal(&address->addr, address->addrlen)) {
    if (!hop.refused_address) hop.refused_address = std::move(refusal);
    return CURL_SOCKET_BAD;
  }
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

// What a transfer has sent counts as sent once it is in the socket: libcurl's progress, and its
// low-speed rule (Request::stall_timeout), see nothing of it afterwards. The system lets a
// socket queue megabytes before they leave, which a slow link takes tens of seconds to carry, so
// an upload would seem to stall while it is still going out, and a transfer that has sent its last
// byte into the queue would wait for its answer with the clock already running. A connection keeps
// only this much unsent in its queue, and libcurl hands it more as it leaves.
constexpr int kUnsentQueueBytes = 128 * 1024;

int set_socket_options(void*, curl_socket_t socket, curlsocktype purpose) {
  if (purpose == CURLSOCKTYPE_IPCXN) {
    const int unsent = kUnsentQueueBytes;
    // A system without the option sends as before; nothing else depends on it.
    (void)::setsockopt(socket, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsent, sizeof unsent);
  }
  return CURL_SOCKOPT_OK;
}

// The header lines of a request's hops: with the credential, and (beyond the origin) without.
class HeaderLists {
 public:
  HeaderLists(const CurlApi& api, const Request& request) : api_(api) {
    for (const std::string& line : request.headers) add(line, true);
    if (request.authorization) add("Authorization: " + *request.authorization, false);
    add("Expect:", true);
  }
  ~HeaderLists() {
    api_.slist_free_all(plain_);
    api_.slist_free_all(credentialed_);
  }
  HeaderLists(const HeaderLists&) = delete;
  HeaderLists& operator=(const HeaderLists&) = delete;

  bool whole() const { return whole_; }
  curl_slist* lines(bool with_credential) const { return with_credential ? credentialed_ : plain_; }

 private:
  void add(const std::string& line, bool to_plain) {
    for (curl_slist** list : {&credentialed_, to_plain ? &plain_ : nullptr}) {
      if (list == nullptr) continue;
      curl_slist* grown = api_.slist_append(*list, line.c_str());
      if (grown == nullptr) whole_ = false;
      else *list = grown;
    }
  }

  const CurlApi& api_;
  curl_slist* plain_ = nullptr;
  curl_slist* credentialed_ = nullptr;
  bool whole_ = true;
};

// Sets every option of one hop on a transfer that was reset.
void configure(const CurlApi& api, CURL* easy, const Request& request, const RedirectChain& chain, Hop& hop,
               curl_slist* headers, char* error_buffer, std::optional<std::chrono::milliseconds> left) {
  api.easy_setopt(easy, CURLOPT_URL, chain.url().c_str());
  api.easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  // Only web addresses: a URL of file:// or another scheme is refused by the transfer itself.
  api.easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are followed by perform(), under the one rule for every outgoing request.
  api.easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // A proxy's reply to CONNECT is not the server's reply head.
  api.easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  api.easy_setopt(easy, CURLOPT_ERRORBUFFER, error_buffer);
  api.easy_setopt(easy, CURLOPT_HTTPHEADER, headers);

  const std::string& method = chain.method();
  if (method == "GET" && !chain.sends_body()) {
    api.easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && !chain.sends_body()) {
    api.easy_setopt(easy, CURLOPT_NOBODY, 1L);
  } else {
    if (method == "POST") api.easy_setopt(easy, CURLOPT_POST, 1L);
    else api.easy_setopt(easy, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (chain.sends_body()) {
      api.easy_setopt(easy, CURLOPT_POSTFIELDS, request.body->data());
      api.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    } else if (method == "POST") {
      api.easy_setopt(easy, CURLOPT_POSTFIELDS, "");
      api.easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
    }
  }

  if (left) api.easy_setopt(easy, CURLOPT_TIMEOUT_MS, static_cast<long>(left->count()));
  if (request.connect_timeout.count() > 0)
    api.easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  api.easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &set_socket_options);
  if (request.stall_timeout.count() > 0) {
    api.easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, static_cast<long>(std::max<std::size_t>(request.stall_rate, 1)));
    api.easy_setopt(easy, CURLOPT_LOW_SPEED_TIME, static_cast<long>(request.stall_timeout.count()));
  }

  bool may_take_proxy = false;
  if (chain.left_origin()) {
    // Set explicitly and with no exception list: the transfer either reaches the target itself,
    // and then each address is checked, or goes through the proxy that the user chose.
    hop.proxy = proxy_beyond_origin();
    may_take_proxy = hop.proxy.has_value();
    api.easy_setopt(easy, CURLOPT_PROXY, hop.proxy ? hop.proxy->c_str() : "");
    api.easy_setopt(easy, CURLOPT_NOPROXY, "");
    if (!hop.proxy) {
      api.easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &open_public_socket);
      api.easy_setopt(easy, CURLOPT_OPENSOCKETDATA, &hop);
      // A kept connection was never checked: it may have been made for another request.
      api.easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    }
  } else if (names_loopback(api, chain.url())) {
    // This machine is never reached through a proxy (tovrel-core/redirects.hpp).
    api.easy_setopt(easy, CURLOPT_NOPROXY, "*");
  } else {
    may_take_proxy = environment_names_proxy();
  }
  if (may_take_proxy) {
    // Only to learn whether the reply may be a proxy's own (Head::through_proxy): with a debug
    // function, libcurl's verbose account goes to it, and nowhere else.
    api.easy_setopt(easy, CURLOPT_DEBUGFUNCTION, &on_debug);
    api.easy_setopt(easy, CURLOPT_DEBUGDATA, &hop);
    api.easy_setopt(easy, CURLOPT_VERBOSE, 1L);
  }
  if (!request.user_agent.empty()) api.easy_setopt(easy, CURLOPT_USERAGENT, request.user_agent.c_str());
  if (request.path_as_is) api.easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);

  api.easy_setopt(easy, CURLOPT_HEADERFUNCTION, &on_header);
  api.easy_setopt(easy, CURLOPT_HEADERDATA, &hop);
  api.easy_setopt(easy, CURLOPT_WRITEFUNCTION, &on_body);
  api.easy_setopt(easy, CURLOPT_WRITEDATA, &hop);
  api.easy_setopt(easy, CURLOPT_XFERINFOFUNCTION, &on_progress);
  api.easy_setopt(easy, CURLOPT_XFERINFODATA, &hop);
  api.easy_setopt(easy, CURLOPT_NOPROGRESS, 0L);
}

// Reads a reply whole, up to its cap.
class Collector final : public Receiver {
 public:
  Collector(BodyCap cap, const std::function<void(std::size_t)>& tick) : cap_(cap), tick_(tick) {}

  void on_tick() override {
    if (tick_) tick_(received_);
  }

  bool on_head(const Head& head) override {
    head_ = head;
    limit_ = head.status >= 200 && head.status <= 299 ? cap_.success : cap_.other;
    if (head.content_length) {
      // A reply that announces more than the cap is refused before its body travels.
      if (*head.content_length > limit_) {
        too_large_ = true;
        return false;
      }
      body_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(*head.content_length, kMaxReservedBody)));
    }
    return true;
  }
  bool on_data(std::string_view bytes) override {
    received_ += bytes.size();
    if (bytes.size() > limit_ - body_.size()) {
      too_large_ = true;
      return false;
    }
    body_.append(bytes);
    return true;
  }

  // The lines of every reply of the chain come here, those of a redirect first: the final
  // reply's Date, when it has one, is the one kept.
  void on_header_line(std::string_view line) override {
    if (const auto date = header_value(line, "date")) date_ = std::string(*date);
  }

  Reply reply(bool whole) {
    Reply reply{head_.status, std::move(head_.content_type), whole ? std::move(body_) : std::string(), {}, {},
                head_.through_proxy, std::move(date_), received_, head_.content_length, {}};
    if (too_large_) reply.too_large = limit_;
    return reply;
  }
  // What arrived of a body that was cut off.
  std::string take_partial() { return too_large_ ? std::string() : std::move(body_); }
  bool too_large() const { return too_large_; }

 private:
  BodyCap cap_;
  const std::function<void(std::size_t)>& tick_;
  std::size_t limit_ = 0;
  Head head_;
  std::string body_;
  bool too_large_ = false;
  std::size_t received_ = 0;
  std::optional<std::string> date_;
};

}  // namespace

// Idle transfers; each keeps its connections (curl_easy_reset leaves them open).
struct Client::Pool {
  std::mutex mutex;
  std::vector<CURL*> idle;
  const CurlApi* api = nullptr;  // set with the first transfer

  CURL* take(const CurlApi& curl) {
    {
      std::lock_guard lock(mutex);
      api = &curl;
      if (!idle.empty()) {
        CURL* easy = idle.back();
        idle.pop_back();
        return easy;
      }
    }
    return curl.easy_init();
  }
  void give_back(CURL* easy) {
    api->easy_reset(easy);
    std::lock_guard lock(mutex);
    if (idle.size() < kMaxIdleTransfers) {
      idle.push_back(easy);
      return;
    }
    api->easy_cleanup(easy);
  }
};

namespace {

std::optional<std::chrono::steady_clock::time_point> deadline_of(const Request& request) {
  std::optional<std::chrono::steady_clock::time_point> deadline = request.deadline;
  if (request.timeout.count() > 0) {
    const auto by_timeout = std::chrono::steady_clock::now() + request.timeout;
    if (!deadline || by_timeout < *deadline) deadline = by_timeout;
  }
  return deadline;
}

// How a hop ended, unless it ended whole: as a final reply, or as a redirect for the chain.
std::optional<Fault> hop_fault(Hop& hop, CURLcode rc, const char* error_buffer) {
  using Kind = Fault::Kind;
  if (hop.cancelled || hop.stop->stop_requested()) return Fault{Kind::Cancelled, "request cancelled", {}, hop.delivered};
  if (hop.stopped) return Fault{Kind::Stopped, "stopped by the receiver", {}, hop.delivered};
  if (rc == CURLE_OK && !hop.head_done) {
    // A reply that ended with its head.
    long status = 0;
    hop.api->easy_getinfo(hop.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 0) return Fault{Kind::Transport, "no HTTP reply", {}, false};
    if (!finish_head(hop)) return Fault{Kind::Stopped, "stopped by the receiver", {}, true};
  }
  // A redirect goes to the chain whatever became of its (unread) body.
  if (rc == CURLE_OK || hop.redirect) return std::nullopt;
  if (!hop.delivered && hop.refused_address) return Fault{Kind::Refused, *hop.refused_address, {}, false};
  Fault fault{Kind::Transport, hop.api->easy_strerror(rc), error_buffer, hop.delivered};
  fault.timed_out = rc == CURLE_OPERATION_TIMEDOUT;
  // The bytes of the request heads sent: none while the connection never came up.
  long request_bytes = 0;
  fault.sent = hop.api->easy_getinfo(hop.easy, CURLINFO_REQUEST_SIZE, &request_bytes) == CURLE_OK && request_bytes > 0;
  return fault;
}

// The Location of a redirect resolved against the URL that answered it, as libcurl resolves
// one that it follows itself; empty when it cannot be. (The hop ended at the redirect's head, so
// libcurl never got as far as resolving it.)
std::string redirect_target(const CurlApi& api, const std::string& base, const std::string& location) {
  CURLU* url = api.url();
  if (url == nullptr) return {};
  std::string target;
  char* resolved = nullptr;
  if (api.url_set(url, CURLUPART_URL, base.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      api.url_set(url, CURLUPART_URL, location.c_str(), CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      api.url_get(url, CURLUPART_URL, &resolved, 0) == CURLUE_OK) {
    target = resolved;
  }
  api.free(resolved);
  api.url_cleanup(url);
  return target;
}

}  // namespace

Client::Client() : pool_(std::make_unique<Pool>()) {}

Client::~Client() {
  for (CURL* easy : pool_->idle) pool_->api->easy_cleanup(easy);
}

bool is_sendable_header_line(std::string_view line) {
  return std::none_of(line.begin(), line.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b < 0x20 && b != '\t') || b == 0x7f;
  });
}

bool is_sendable_credential(std::string_view credential) { return tovrel::is_sendable_credential(credential); }

std::optional<Fault> Client::perform(const Request& request, Receiver& receiver, std::stop_token stop) const {
  using Kind = Fault::Kind;
  if (stop.stop_requested()) return Fault{Kind::Cancelled, "request cancelled", {}, false};
  const bool sendable = std::all_of(request.headers.begin(), request.headers.end(), is_sendable_header_line) &&
                        is_sendable_header_line(request.user_agent) &&
                        (!request.authorization || is_sendable_credential(*request.authorization));
  if (!sendable) return Fault{Kind::Unsendable, std::string(kUnsendableHeaderText), {}, false};
  const auto loaded = curl_api();
  if (!loaded) return Fault{Kind::Unavailable, loaded.error(), {}, false};
  const CurlApi& api = **loaded;
  struct Lease {
    Pool& pool;
    CURL* easy;
    ~Lease() {
      if (easy != nullptr) pool.give_back(easy);
    }
  } const lease{*pool_, pool_->take(api)};
  CURL* easy = lease.easy;
  if (easy == nullptr) return Fault{Kind::Unavailable, "cannot create an HTTP transfer", {}, false};
  const HeaderLists headers(api, request);
  if (!headers.whole()) return Fault{Kind::Unavailable, "cannot build the request", {}, false};

  const auto deadline = deadline_of(request);
  RedirectChain chain(request.url, request.method, request.body.has_value(),
                      request.redirects.value_or(RedirectReach::Origin), request.authorization.has_value());
  for (;;) {
    std::optional<std::chrono::milliseconds> left;
    if (deadline) {
      left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
      if (left->count() <= 0) {
        return Fault{Kind::OutOfTime,
                     chain.followed() == 0 ? "timed out before the request was sent"
                                           : "timed out while following a redirect",
                     {},
                     false};
      }
    }
    Hop hop(api, easy, receiver, stop, request.redirects.has_value());
    char error_buffer[CURL_ERROR_SIZE] = {};
    api.easy_reset(easy);
    configure(api, easy, request, chain, hop, headers.lines(chain.sends_credential()), error_buffer, left);
    const CURLcode rc = api.easy_perform(easy);
    if (auto fault = hop_fault(hop, rc, error_buffer)) return fault;
    if (!hop.redirect) return std::nullopt;
    const auto step = chain.next(hop.status, redirect_target(api, chain.url(), *hop.location));
    if (!step) return Fault{Kind::Refused, step.error(), {}, false};
  }
}

std::expected<Reply, Fault> Client::fetch(const Request& request, BodyCap cap, std::stop_token stop,
                                         const std::function<void(std::size_t)>& tick) const {
  Collector collector(cap, tick);
  const auto fault = perform(request, collector, std::move(stop));
  if (!fault) return collector.reply(true);
  if (fault->kind == Fault::Kind::Stopped && collector.too_large()) return collector.reply(false);
  if (!fault->after_head) return std::unexpected(*fault);
  Reply reply = collector.reply(false);
  reply.partial = collector.take_partial();
  reply.cut_off = *fault;
  return reply;
}

std::optional<std::string_view> header_value(std::string_view line, std::string_view name) {
  if (line.size() <= name.size() || line[name.size()] != ':') return std::nullopt;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != name[i]) return std::nullopt;
  }
  return utf8::trim_white_space(line.substr(name.size() + 1));
}

std::optional<UrlParts> parse_url(std::string_view url) {
  const auto loaded = curl_api();
  if (!loaded) return std::nullopt;
  const CurlApi& api = **loaded;
  CURLU* parsed = api.url();
  if (parsed == nullptr) return std::nullopt;
  std::optional<UrlParts> parts;
  char* scheme = nullptr;
  char* host = nullptr;
  if (api.url_set(parsed, CURLUPART_URL, std::string(url).c_str(), 0) == CURLUE_OK &&
      api.url_get(parsed, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK) {
    parts = UrlParts{scheme, {}};
    if (api.url_get(parsed, CURLUPART_HOST, &host, 0) == CURLUE_OK) parts->host = host;
  }
  api.free(scheme);
  api.free(host);
  api.url_cleanup(parsed);
  return parts;
}

}  // namespace tovrel::outgoing
