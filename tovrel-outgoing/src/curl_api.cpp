/*
 * Opens libcurl at run time and fills a table of its functions, so the program can start without
 * the library and report its absence as an error string. The first call to curl_api() does the
 * work: open the library, look up each function, check the version, then initialise. Its result,
 * table or error, is kept for the life of the process, and both load functions merely trigger that
 * call.
 */
#include "curl_api.hpp"

#include <dlfcn.h>

#include <future>
#include <system_error>

#include "tovrel-outgoing/http.hpp"

namespace tovrel::outgoing {
namespace {

template <typename Fn>
bool resolve(void* library, const char* name, Fn& out) {
  out = reinterpret_cast<Fn>(::dlsym(library, name));
  return out != nullptr;
}

std::expected<const CurlApi*, std::string> open_curl() {
  // Static because callers keep a pointer to it. The library handle is not closed after success,
  // since these pointers lead into it.
  static CurlApi api;
  void* library = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    return std::unexpected(std::string("cannot load libcurl: ") + (why != nullptr ? why : "unknown reason"));
  }
  // Needed only while opening, so these two stay out of the table.
  CURLcode (*global_init)(long) = nullptr;
  curl_version_info_data* (*version_info)(CURLversion) = nullptr;
  // The chain stops at the first missing name, leaving later entries null; the error return below
  // keeps such a table from callers.
  const bool found = resolve(library, "curl_global_init", global_init) &&
                     resolve(library, "curl_version_info", version_info) &&
                     resolve(library, "curl_easy_init", api.easy_init) &&
                     resolve(library, "curl_easy_cleanup", api.easy_cleanup) &&
                     resolve(library, "curl_easy_reset", api.easy_reset) &&
                     resolve(library, "curl_easy_setopt", api.easy_setopt) &&
                     resolve(library, "curl_easy_perform", api.easy_perform) &&
                     resolve(library, "curl_easy_getinfo", api.easy_getinfo) &&
                     resolve(library, "curl_easy_strerror", api.easy_strerror) &&
                     resolve(library, "curl_slist_append", api.slist_append) &&
                     resolve(library, "curl_slist_free_all", api.slist_free_all) &&
                     resolve(library, "curl_url", api.url) && resolve(library, "curl_url_set", api.url_set) &&
                     resolve(library, "curl_url_get", api.url_get) &&
                     resolve(library, "curl_url_cleanup", api.url_cleanup) && resolve(library, "curl_free", api.free);
  if (!found) return std::unexpected(std::string("cannot load libcurl: a function is missing"));
  // Restricting a transfer to http and https (CURLOPT_PROTOCOLS_STR) needs 7.85; an older
  // libcurl would speak whatever scheme a URL names.
  const curl_version_info_data* version = version_info(CURLVERSION_NOW);
  // version_num holds one byte each for major, minor and patch: 0x075500 is 7, 0x55 = 85, 0.
  if (version == nullptr || version->version_num < 0x075500) {
    const std::string found = version != nullptr && version->version != nullptr ? version->version : "unknown";
    return std::unexpected("cannot load libcurl: libcurl 7.85 or later is needed (found " + found + ")");
  }
  if (const CURLcode code = global_init(CURL_GLOBAL_DEFAULT); code != CURLE_OK)
    return std::unexpected(std::string("cannot initialise libcurl: ") + api.easy_strerror(code));
  return &api;
}

}  // namespace

std::expected<const CurlApi*, std::string> curl_api() {
  // Concurrent first callers wait here until one of them has finished opening. A failure is kept
  // too, so later calls return the same error without retrying.
  static const std::expected<const CurlApi*, std::string> opened = open_curl();
  return opened;
}

std::expected<void, std::string> load() {
  auto api = curl_api();
  if (!api) return std::unexpected(api.error());
  return {};
}

std::expected<std::future<void>, std::string> load_in_background() {
  try {
    // The future's destructor waits for the task, so a caller that drops it at once blocks until
    // loading ends. The outcome is discarded here; curl_api() hands it out again.
    return std::async(std::launch::async, [] { (void)curl_api(); });
  } catch (const std::system_error& error) {
    return std::unexpected(std::string(error.what()));
  }
}

}  // namespace tovrel::outgoing
