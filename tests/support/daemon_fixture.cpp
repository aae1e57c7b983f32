/*
 * Launches the built daemon in a scratch directory and talks to it over HTTP with libcurl.
 * RunningDaemon lays out the directories, writes the config, picks a port and starts the process,
 * then waits in two stages: for the ready line on standard output, and for /health to answer a
 * short-lived client. If either wait fails, started() stays false. DaemonClient keeps one curl
 * handle for its lifetime and sets the options anew for each request.
 */
#include "support/daemon_fixture.hpp"

#include <curl/curl.h>

#include <fstream>
#include <thread>

#include "tovrel-core/crypto.hpp"

namespace tovrel::test {

namespace {

// curl may deliver a body in several pieces, hence the append. Returning a number other than the
// bytes received would abort the transfer.
std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

DaemonClient::DaemonClient(std::uint16_t port, std::chrono::seconds timeout)
    : base_("http://127.0.0.1:" + std::to_string(port)), timeout_(timeout), curl_(curl_easy_init()) {}

DaemonClient::~DaemonClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpReply DaemonClient::send(const std::string& method, const std::string& path, const std::string& body,
                             const std::vector<std::string>& headers) {
  CURL* curl = static_cast<CURL*>(curl_);
  HttpReply reply;
  // The reset clears the last request's options, such as its POSTFIELDS, but keeps the open
  // connection for reuse.
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, (base_ + path).c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(timeout_.count()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_slist* list = nullptr;
  bool content_type = false;
  for (const std::string& h : headers) {
    list = curl_slist_append(list, h.c_str());
    content_type = content_type || h.rfind("Content-Type:", 0) == 0;
  }
  // A body without a type of the caller's is sent without any: curl would add a form type.
  if (!content_type) list = curl_slist_append(list, "Content-Type:");
  // A name with nothing after the colon makes curl leave that header out, so larger bodies go out
  // without waiting for a 100 Continue.
  list = curl_slist_append(list, "Expect:");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
  if (!body.empty() || method == "POST" || method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  }
  // If the transfer breaks off, status stays 0 even though body may already hold some bytes.
  if (curl_easy_perform(curl) == CURLE_OK) curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  return reply;
}

RunningDaemon::RunningDaemon(const std::string& program, DaemonOptions options) {
  root_ = std::filesystem::temp_directory_path() / ("tovrel-daemon-test-" + new_uuid_v4_simple().substr(0, 12));
  vault_ = root_ / "vault";
  std::filesystem::create_directories(root_ / "home");
  std::filesystem::create_directories(vault_);
  if (options.config_json) {
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // daemon starts.
    std::ofstream(vault_ / "config.json", std::ios::binary | std::ios::trunc) << *options.config_json;
  }
  port_ = free_port();
  ProcessOptions o;
  o.args = {"--vault", vault_.string(), "--bind", "127.0.0.1:" + std::to_string(port_)};
  o.env = EnvChanges{
      {"HOME", (root_ / "home").string()},
      {"NO_COLOR", "1"},
      {"TOVREL_LOG", std::nullopt},
      {"TOVREL_VAULT", std::nullopt},
      {"TOVREL_BIND", std::nullopt},
      {"TOVREL_PASSPHRASE", std::nullopt},
      {"TOVREL_ENV_FILE", std::nullopt},
      {"TOVRELD_API_KEY", std::nullopt},
      {"USERPROFILE", std::nullopt},
      {"TOVREL_MACHINE_FALLBACK_ID", "daemon-fixture-machine"},
      // A missing embedding model would be fetched from the hub: point it where nothing listens.
      {"HF_ENDPOINT", "http://127.0.0.1:9"},
  };
  // Applied last, so a test's own entries win over the defaults above.
  for (auto& [name, value] : options.env) o.env[name] = value;
  o.cwd = root_;
  process_ = std::make_unique<Process>(program, o);
  if (!process_->wait_for_stdout("daemon ready", std::chrono::seconds(60))) return;
  DaemonClient probe(port_, std::chrono::seconds(5));
  for (int i = 0; i < 500; ++i) {
    if (probe.get("/health").status == 200) {
      started_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

RunningDaemon::~RunningDaemon() {
  // The process has to end before its directory is deleted, or it could still be writing there.
  process_.reset();
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

}  // namespace tovrel::test
