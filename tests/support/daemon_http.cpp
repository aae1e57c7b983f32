#include "support/daemon_http.hpp"

#include <curl/curl.h>

#include <thread>

namespace tovrel::test {

namespace {

std::size_t collect(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

}  // namespace

HttpClient::HttpClient(std::uint16_t port)
    : base_("http://127.0.0.1:" + std::to_string(port)), curl_(curl_easy_init()) {}

HttpClient::~HttpClient() { curl_easy_cleanup(static_cast<CURL*>(curl_)); }

HttpReply HttpClient::send(std::string_view method, std::string_view path, const std::optional<std::string>& body,
                           const std::optional<std::string>& content_type) {
  CURL* curl = static_cast<CURL*>(curl_);
  HttpReply reply;
  const std::string url = base_ + std::string(path);
  const std::string verb(method);
  curl_easy_reset(curl);
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, verb.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
  curl_slist* headers = nullptr;
  for (const std::string& line : headers_) headers = curl_slist_append(headers, line.c_str());
  if (body) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->c_str());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body->size()));
    // Without a content type of our own curl would send a form type: send none at all.
    const std::string type_header = content_type ? "Content-Type: " + *content_type : "Content-Type:";
    headers = curl_slist_append(headers, type_header.c_str());
  }
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  if (curl_easy_perform(curl) == CURLE_OK) {
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    char* type = nullptr;
    if (curl_easy_getinfo(curl, CURLINFO_CONTENT_TYPE, &type) == CURLE_OK && type != nullptr) reply.content_type = type;
  }
  curl_slist_free_all(headers);
  return reply;
}

DaemonUnderTest::DaemonUnderTest(const std::string& program, const std::filesystem::path& vault,
                                 const std::filesystem::path& home, EnvChanges env)
    : vault_(vault), port_(free_port()) {
  using namespace std::chrono_literals;
  std::filesystem::create_directories(home);
  ProcessOptions o;
  o.args = {"--vault", vault.string(), "--bind", "127.0.0.1:" + std::to_string(port_)};
  o.env = EnvChanges{
      {"HOME", home.string()},
      {"NO_COLOR", "1"},
      {"TOVREL_LOG", std::nullopt},
      {"TOVREL_VAULT", std::nullopt},
      {"TOVREL_BIND", std::nullopt},
      {"TOVREL_PASSPHRASE", std::nullopt},
      {"TOVREL_ENV_FILE", std::nullopt},
      {"TOVRELD_API_KEY", std::nullopt},
      {"TOVREL_CORS_ORIGINS", std::nullopt},
      {"USERPROFILE", std::nullopt},
      {"TOVREL_MACHINE_FALLBACK_ID", "daemon-under-test"},
      // A missing embedding model would be fetched from the hub: point it where nothing listens.
      {"HF_ENDPOINT", "http://127.0.0.1:9"},
  };
  for (auto& [name, value] : env) o.env[name] = value;
  o.cwd = home;
  process_ = std::make_unique<Process>(program, o);
  if (!process_->wait_for_stdout("daemon ready", 60s)) return;
  HttpClient probe(port_);
  for (int i = 0; i < 500; ++i) {
    if (probe.get("/health").status == 200) {
      ready_ = true;
      return;
    }
    std::this_thread::sleep_for(10ms);
  }
}

DaemonUnderTest::~DaemonUnderTest() = default;

std::string DaemonUnderTest::output() const { return process_->out() + process_->err(); }

}  // namespace tovrel::test
