#pragma once
// The running daemon for black-box tests: a fresh vault under a temporary root with its own
// HOME, a free loopback port, an environment cleared of the user's settings, the ready line
// awaited; an HTTP client for it; and a raw socket exchange for what an HTTP client cannot send.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace tovrel::test {

struct HttpReply {
  long status = 0;  // 0: no answer (refused, reset, timed out)
  std::string body;
  // False when the connection closed before the body ended (a cut-off response).
  bool complete = false;
  std::multimap<std::string, std::string> headers;  // names in lower case
  long http_version = 0;  // the protocol the answer came in: 11 for HTTP/1.1, 2 for HTTP/2
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  bool has(const std::string& name) const { return headers.count(name) > 0; }
  std::string header(const std::string& name) const;
};

// A reused libcurl handle talking to one base URL; never through a proxy.
class HttpClient {
 public:
  explicit HttpClient(std::string base_url);
  // A client of 127.0.0.1:`port`.
  explicit HttpClient(std::uint16_t port) : HttpClient("http://127.0.0.1:" + std::to_string(port)) {}
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // `headers` are "Name: value" lines. A body (or a POST/PATCH/PUT) is sent with
  // "Content-Type: application/json" unless `headers` names another content type ("Content-Type:"
  // alone sends none).
  HttpReply send(const std::string& method, const std::string& path, const std::string& body = {},
                 const std::vector<std::string>& headers = {});
  HttpReply get(const std::string& path) { return send("GET", path); }
  HttpReply post(const std::string& path, const nlohmann::json& body) { return send("POST", path, body.dump()); }
  HttpReply patch(const std::string& path, const nlohmann::json& body) { return send("PATCH", path, body.dump()); }
  HttpReply del(const std::string& path) { return send("DELETE", path); }
  void set_timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  // Speak cleartext HTTP/2 from the first byte (prior knowledge) instead of HTTP/1.1.
  void use_http2(bool on = true) { http2_ = on; }

 private:
  std::string base_;
  void* curl_;
  std::chrono::milliseconds timeout_{std::chrono::seconds(60)};
  bool http2_ = false;
};

struct DaemonOptions {
  std::vector<std::string> args;  // more arguments after --vault and --bind
  EnvChanges env;                 // applied over the cleared environment
  // Use this vault directory instead of <root>/vault (e.g. one prepared by the test).
  std::optional<std::filesystem::path> vault;
  bool wait_ready = true;  // wait for the ready line and a /health that names the vault
  std::optional<std::string> program;  // another daemon binary than the one of this build
  std::optional<std::uint16_t> port;   // bind this port instead of a free one
  // Run as root, the daemon obeys the modes of files and folders (ProcessOptions).
  bool without_permission_overrides = false;
};

class TestDaemon {
 public:
  explicit TestDaemon(DaemonOptions options = {});
  ~TestDaemon();  // stops the daemon, removes the root
  TestDaemon(const TestDaemon&) = delete;
  TestDaemon& operator=(const TestDaemon&) = delete;

  const std::filesystem::path& root() const { return root_.path(); }
  const std::filesystem::path& vault() const { return vault_; }
  std::filesystem::path home() const { return root_ / "home"; }
  std::uint16_t port() const { return port_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Process& process() { return *process_; }
  const Process& process() const { return *process_; }
  // A new client of this daemon.
  std::unique_ptr<HttpClient> client() const { return std::make_unique<HttpClient>(base_url()); }

  // Starts (again) on the same vault and port (another one when a port picked here was taken
  // meanwhile); false when the daemon does not come up: its ready line, and then a /health that
  // names its vault, are what only it can give.
  bool start();
  // SIGTERM and wait; the exit status, or nothing when it did not end in time (then killed).
  std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  DaemonOptions options_;
  testing::TempDir root_;
  std::filesystem::path vault_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;

  // Whether the port answers GET /health naming this vault while the process runs.
  bool serves_this_vault();
};

// Sends `bytes` on a new connection to 127.0.0.1:`port` and reads until the peer closes or
// `timeout` passes; what arrived. With `close_write`, the sending side is shut after the bytes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10), bool close_write = false);

// The status code of the first response line of `reply` ("HTTP/1.1 400 ..."), 0 when none.
int raw_status(const std::string& reply);

// An ordinary text of `bytes` bytes, different for each `n`: the content of a memory that
// neither de-duplication nor the noise filter turns away.
std::string memory_text(std::size_t n, std::size_t bytes);

// The access ledger of a daemon's vault, read on a connection of its own while the daemon runs.
// Opening the vault writes to it, so open it while the daemon is idle.
class Ledger {
 public:
  explicit Ledger(const std::filesystem::path& vault);
  ~Ledger();
  Ledger(const Ledger&) = delete;
  Ledger& operator=(const Ledger&) = delete;
  // Rows of the ledger, all of them or those of one operation ("export"); -1 on a failure.
  std::int64_t rows(const std::string& op = {}) const;

 private:
  struct Store;
  std::unique_ptr<Store> store_;
};

// The same once, for a stopped daemon's vault.
std::int64_t ledger_rows(const std::filesystem::path& vault, const std::string& op = {});

// The memories the daemon's /health counts; -1 when it does not answer.
std::int64_t memories_total(const TestDaemon& daemon);

// Stores `count` memories of `content_bytes` bytes of content each (memory_text) through
// POST /import, in as few bodies as the body limit allows; false when an import failed or
// stored fewer.
bool import_memories(const TestDaemon& daemon, std::size_t count, std::size_t content_bytes);

}  // namespace tovrel::test
