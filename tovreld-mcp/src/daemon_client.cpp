#include "daemon_client.hpp"

#include <dlfcn.h>

#include <array>
#include <cstring>
#include <future>
#include <optional>
#include <system_error>
#include <utility>

#include <curl/curl.h>

namespace tovrel::mcp {

namespace {

// libcurl and the libraries it pulls in (TLS, Kerberos, LDAP, ...) take tens of
// milliseconds to map and initialise. An assistant times out slow servers, and initialize
// needs no HTTP at all, so libcurl is opened on a helper thread while the bridge already
// serves; the first request waits for it.
struct CurlApi {
  void* library = nullptr;
  CURLcode (*global_init)(long) = nullptr;
  CURL* (*easy_init)() = nullptr;
  void (*easy_cleanup)(CURL*) = nullptr;
  void (*easy_reset)(CURL*) = nullptr;
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...) = nullptr;
  CURLcode (*easy_perform)(CURL*) = nullptr;
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...) = nullptr;
  const char* (*easy_strerror)(CURLcode) = nullptr;
  curl_slist* (*slist_append)(curl_slist*, const char*) = nullptr;
  void (*slist_free_all)(curl_slist*) = nullptr;
};

struct LoadedCurl {
  const CurlApi* api = nullptr;
  CURL* curl = nullptr;
};

template <typename Fn>
bool resolve(void* library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(::dlsym(library, name));
  return out != nullptr;
}

// Opens libcurl once per process.
std::expected<const CurlApi*, std::string> curl_api() {
  static const std::expected<const CurlApi*, std::string> loaded = []() -> std::expected<const CurlApi*, std::string> {
    static CurlApi api;
    api.library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
    if (api.library == nullptr) {
      const char* why = ::dlerror();
      return std::unexpected(std::string("cannot load libcurl: ") + (why != nullptr ? why : "unknown reason"));
    }
    const bool ok = resolve(api.library, "curl_global_init", api.global_init) &&
                    resolve(api.library, "curl_easy_init", api.easy_init) &&
                    resolve(api.library, "curl_easy_cleanup", api.easy_cleanup) &&
                    resolve(api.library, "curl_easy_reset", api.easy_reset) &&
                    resolve(api.library, "curl_easy_setopt", api.easy_setopt) &&
                    resolve(api.library, "curl_easy_perform", api.easy_perform) &&
                    resolve(api.library, "curl_easy_getinfo", api.easy_getinfo) &&
                    resolve(api.library, "curl_easy_strerror", api.easy_strerror) &&
                    resolve(api.library, "curl_slist_append", api.slist_append) &&
                    resolve(api.library, "curl_slist_free_all", api.slist_free_all);
    if (!ok) return std::unexpected(std::string("cannot load libcurl: a function is missing"));
    if (const CURLcode code = api.global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK) {
      return std::unexpected(std::string("cannot initialise libcurl: ") + api.easy_strerror(code));
    }
    return &api;
  }();
  return loaded;
}

std::expected<LoadedCurl, std::string> open_handle() {
  auto api = curl_api();
  if (!api) return std::unexpected(api.error());
  CURL* curl = (*api)->easy_init();
  if (curl == nullptr) return std::unexpected(std::string("cannot create the HTTP client"));
  return LoadedCurl{*api, curl};
}

}  // namespace

struct DaemonClient::Handle {
  std::future<std::expected<LoadedCurl, std::string>> pending;
  std::optional<std::expected<LoadedCurl, std::string>> ready;

  std::expected<LoadedCurl, std::string>& get() {
    if (!ready) ready = pending.get();
    return *ready;
  }
  ~Handle() {
    if (!ready && pending.valid()) ready = pending.get();
    if (ready && *ready && (*ready)->curl != nullptr) (*ready)->api->easy_cleanup((*ready)->curl);
  }
};

namespace {

constexpr const char* kClientHeader = "x-tovrel-client: tovreld-mcp";

struct Transfer {
  std::string body;
  bool headers_done = false;
};

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  transfer->body.append(data, size * count);
  return size * count;
}

// The blank line that ends a header block means a reply has arrived; what fails after it
// is a broken body, not an unreachable daemon.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const std::string_view line(data, size * count);
  if (line == "\r\n" || line == "\n") transfer->headers_done = true;
  return size * count;
}

struct HeaderList {
  const CurlApi* api;
  curl_slist* list = nullptr;
  ~HeaderList() { api->slist_free_all(list); }
  bool add(const char* header) {
    curl_slist* next = api->slist_append(list, header);
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

}  // namespace

std::string strip_trailing_slashes(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

std::expected<DaemonClient, std::string> DaemonClient::create(std::string_view tovreld_url) {
  auto handle = std::make_unique<Handle>();
  try {
    handle->pending = std::async(std::launch::async, open_handle);
  } catch (const std::system_error& error) {
    return std::unexpected(std::string("cannot start the HTTP client: ") + error.what());
  }
  return DaemonClient(strip_trailing_slashes(tovreld_url), std::move(handle));
}

DaemonClient::DaemonClient(std::string base_url, std::unique_ptr<Handle> handle)
    : base_url_(std::move(base_url)), handle_(std::move(handle)) {}
DaemonClient::DaemonClient(DaemonClient&&) noexcept = default;
DaemonClient& DaemonClient::operator=(DaemonClient&&) noexcept = default;
DaemonClient::~DaemonClient() = default;

std::expected<HttpReply, TransportError> DaemonClient::send(const HttpRequest& request) {
  auto& loaded = handle_->get();
  if (!loaded) return std::unexpected(TransportError{"the HTTP client is not available", loaded.error()});
  const CurlApi& api = *loaded->api;
  CURL* curl = loaded->curl;
  // Resetting the options keeps the handle's open connections, so calls reuse them.
  api.easy_reset(curl);
  std::array<char, CURL_ERROR_SIZE> error_buffer{};
  Transfer transfer;
  HeaderList headers{&api};
  const std::string url = base_url_ + std::string(request.path);

  bool ok = headers.add("Expect:");  // no 100-continue round trip for larger bodies
  if (request.client_header) ok = ok && headers.add(kClientHeader);
  if (request.json_body) ok = ok && headers.add("Content-Type: application/json");
  if (!ok) return std::unexpected(TransportError{"cannot build the request", {}});

  // The daemon is a local HTTP service: no other scheme (file:, ftp:, ...) and no proxy from
  // the environment, which would carry memory content off the machine. A libcurl too old to
  // restrict schemes is not used at all.
  if (api.easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https") != CURLE_OK) {
    return std::unexpected(TransportError{"cannot restrict requests to HTTP", "libcurl 7.85 or later is needed"});
  }
  api.easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // The daemon never redirects: a 3xx is answered to the assistant as it is, never followed.
  api.easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, error_buffer.data());
  api.easy_setopt(curl, CURLOPT_URL, url.c_str());
  api.easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  // The path goes out as built: a memory id of ".." must not be folded into another route.
  api.easy_setopt(curl, CURLOPT_PATH_AS_IS, 1L);
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, headers.list);
  api.easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  api.easy_setopt(curl, CURLOPT_WRITEDATA, &transfer);
  api.easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  api.easy_setopt(curl, CURLOPT_HEADERDATA, &transfer);
  if (request.method == "POST") {
    api.easy_setopt(curl, CURLOPT_POST, 1L);
    // The body is not copied by the handle: it must live in `request` until the reply is in.
    static const std::string kNoBody;
    const std::string& body = request.json_body ? *request.json_body : kNoBody;
    api.easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    api.easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
  } else {
    api.easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }

  const CURLcode code = api.easy_perform(curl);
  long status = 0;
  api.easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  // The buffer must not outlive this call inside the handle.
  api.easy_setopt(curl, CURLOPT_ERRORBUFFER, nullptr);
  api.easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);

  const std::string description = api.easy_strerror(code);
  std::string cause(error_buffer.data(), ::strnlen(error_buffer.data(), error_buffer.size()));
  if (!cause.empty() && cause.back() == '\n') cause.pop_back();
  if (code != CURLE_OK && !(transfer.headers_done && status != 0)) {
    return std::unexpected(TransportError{description, cause == description ? std::string() : cause});
  }
  HttpReply reply;
  reply.status = status;
  if (code == CURLE_OK) {
    reply.body = std::move(transfer.body);
  } else {
    reply.body_error = cause.empty() ? description : cause;
  }
  return reply;
}

}  // namespace tovrel::mcp
