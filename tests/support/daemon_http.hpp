#pragma once
// A built daemon on a scratch vault and a plain HTTP client for it, for black-box route tests:
// the daemon listens on 127.0.0.1 only, with a private HOME and no environment settings of the
// developer's shell leaking in.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace tovrel::test {

struct HttpReply {
  long status = 0;  // 0 when no answer came
  std::string body;
  std::string content_type;
  // The body as JSON; a discarded value when it is not JSON.
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One connection-reusing client for http://127.0.0.1:<port>.
class HttpClient {
 public:
  explicit HttpClient(std::uint16_t port);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Sends `body` (when given) with `content_type` (when given) and returns the answer.
  HttpReply send(std::string_view method, std::string_view path, const std::optional<std::string>& body = std::nullopt,
                 const std::optional<std::string>& content_type = std::string("application/json"));
  HttpReply get(std::string_view path) { return send("GET", path); }
  HttpReply del(std::string_view path) { return send("DELETE", path); }
  HttpReply post(std::string_view path, const nlohmann::json& body) { return send("POST", path, body.dump()); }
  HttpReply patch(std::string_view path, const nlohmann::json& body) { return send("PATCH", path, body.dump()); }
  // A header ("Name: value") sent with every later request.
  void add_header(std::string line) { headers_.push_back(std::move(line)); }

 private:
  std::string base_;
  std::vector<std::string> headers_;
  void* curl_;
};

// The daemon `program` started on `vault` (created by the daemon when missing) and a fresh port.
class DaemonUnderTest {
 public:
  // Starts and waits until it answers GET /health; `env` adds to (or unsets in) the daemon's
  // environment. `home` is the HOME the daemon sees and its working directory.
  DaemonUnderTest(const std::string& program, const std::filesystem::path& vault, const std::filesystem::path& home,
                  EnvChanges env = {});
  ~DaemonUnderTest();
  DaemonUnderTest(const DaemonUnderTest&) = delete;
  DaemonUnderTest& operator=(const DaemonUnderTest&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& vault() const { return vault_; }
  Process& process() { return *process_; }
  // Standard output and error so far, for failure messages.
  std::string output() const;

 private:
  std::filesystem::path vault_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool ready_ = false;
};

}  // namespace tovrel::test
