/*
 * Runs the daemon on a vault and home chosen by the caller and exchanges HTTP requests with it.
 * For each request, send() gives curl two callbacks that fill the same DaemonReply, one for the
 * body and one for the headers. The RunningDaemon constructor waits for the ready line and then
 * polls /health, so callers check started() before they send requests. The directories are left in
 * place, so a later daemon can be started on the same vault.
 */
#include "support/daemon_http.hpp"

#include <curl/curl.h>
#include <signal.h>

#include <algorithm>
#include <cctype>
#include <thread>

namespace tovrel::test {

namespace {

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// curl passes one whole header line per call. Lines without a colon, such as "HTTP/1.1 200 OK" and
// the closing blank line, are skipped; "Content-Type: text/plain" is stored as "content-type" and
// "text/plain".
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* out) {
  std::string line(data, size * count);
  const auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n' || value.back() == ' ')) value.pop_back();
    static_cast<DaemonReply*>(out)->headers.emplace_back(std::move(name), std::move(value));
  }
  return size * count;
}

}  // namespace

// The comparison is exact, so `name` must be in lower case. When a header is repeated, the first
// one is returned.
std::optional<std::string> DaemonReply::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (n == name) return v;
  }
  return std::nullopt;
}

DaemonClient::DaemonClient(std::uint16_t port)
    : base_("http://127.0.0.1:" + std::to_string(port)), curl_(curl_easy_init()) {}

DaemonClient::~DaemonClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

DaemonReply DaemonClient::send(const std::string& method, const std::string& path, const std::string& body,
                             const std::string& content_type, const std::vector<std::string>& extra_headers) {
  CURL* curl = static_cast<CURL*>(curl_);
  DaemonReply reply;
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, (base_ + path).c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  // Keeps curl from using signals for its time-outs, which would not suit a program with several
  // threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &reply);
  curl_slist* headers = nullptr;
  // A GET without a body skips this block, so the default content type is not sent with it. An
  // empty POST or PATCH still enters and sends a body of length zero.
  if (!body.empty() || method == "POST" || method == "PATCH") {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    // No "Expect: 100-continue" round trip for large bodies.
    headers = curl_slist_append(headers, "Expect:");
    headers = curl_slist_append(headers, content_type.empty() ? "Content-Type:"
                                                             : ("Content-Type: " + content_type).c_str());
  }
  for (const auto& h : extra_headers) headers = curl_slist_append(headers, h.c_str());
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode rc = curl_easy_perform(curl);
  // Read whatever the result was: a response cut off in its body keeps its status, say 200, and
  // only `complete` tells that it is partial.
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
  reply.complete = rc == CURLE_OK;
  curl_slist_free_all(headers);
  return reply;
}

RunningDaemon::RunningDaemon(const std::string& program, const RunningDaemonOptions& options,
                             std::chrono::milliseconds timeout)
    : port_(free_port()) {
  std::filesystem::create_directories(options.home);
  ProcessOptions o;
  o.args = {"--vault", options.vault.string(), "--bind", "127.0.0.1:" + std::to_string(port_)};
  o.args.insert(o.args.end(), options.args.begin(), options.args.end());
  o.env = EnvChanges{
      {"HOME", options.home.string()},
      {"NO_COLOR", "1"},
      {"TOVREL_LOG", std::nullopt},
      {"TOVREL_VAULT", std::nullopt},
      {"TOVREL_BIND", std::nullopt},
      {"TOVREL_PASSPHRASE", std::nullopt},
      {"TOVREL_ENV_FILE", std::nullopt},
      {"TOVRELD_API_KEY", std::nullopt},
      {"USERPROFILE", std::nullopt},
      {"TOVREL_MACHINE_FALLBACK_ID", "black-box-test-machine"},
      // A missing model is fetched from the hub: point it where nothing listens.
      {"HF_ENDPOINT", "http://127.0.0.1:9"},
  };
  // Later assignments win, so the caller can replace a default or, with an empty value, remove a
  // variable.
  for (const auto& [name, value] : options.env) o.env[name] = value;
  o.cwd = options.home;
  process_ = std::make_unique<Process>(program, o);
  if (!process_->wait_for_stdout("daemon ready", timeout)) return;
  DaemonClient probe(port_);
  // `timeout` covers only the ready line. This loop has its own limit of 500 pauses of 10 ms, so 5
  // seconds plus the time the probes take.
  for (int i = 0; i < 500; ++i) {
    if (probe.get("/health").status == 200) {
      started_ = true;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::optional<int> RunningDaemon::stop(std::chrono::milliseconds timeout) {
  process_->signal(SIGINT);
  return process_->wait(timeout);
}

}  // namespace tovrel::test
