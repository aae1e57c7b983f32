#pragma once
// The built daemon for black-box tests: started on a vault of its own with a throwaway HOME on a
// free loopback port, and an HTTP client that talks to it (127.0.0.1 only). Its names differ
// from those of daemon.hpp, the other daemon fixture, so that both can live in one test program.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.hpp"

namespace tovrel::test {

struct DaemonReply {
  long status = 0;  // 0: no answer
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  // False when the connection closed before the body ended (a cut-off response).
  bool complete = false;
  std::optional<std::string> header(std::string_view name) const;
  // The body as JSON (discarded value when it is not JSON).
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One reused connection to 127.0.0.1:port.
class DaemonClient {
 public:
  explicit DaemonClient(std::uint16_t port);
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  // `content_type` empty sends no Content-Type header; extra headers are "Name: value" lines.
  DaemonReply send(const std::string& method, const std::string& path, const std::string& body = {},
                 const std::string& content_type = "application/json",
                 const std::vector<std::string>& extra_headers = {});
  DaemonReply get(const std::string& path) { return send("GET", path); }
  DaemonReply post(const std::string& path, const nlohmann::json& body) { return send("POST", path, body.dump()); }

 private:
  std::string base_;
  void* curl_;
};

struct RunningDaemonOptions {
  std::filesystem::path vault;  // created by the daemon when missing
  std::filesystem::path home;   // HOME of the daemon (created)
  EnvChanges env;               // on top of a clean environment for the daemon's own variables
  std::vector<std::string> args;  // after --vault and --bind
};

// Starts `tovreld` and waits for its ready line and for /health to answer; stopped (killed) when
// it goes out of scope. started() is false when it did not come up (its output says why).
class RunningDaemon {
 public:
  RunningDaemon(const std::string& program, const RunningDaemonOptions& options,
                std::chrono::milliseconds timeout = std::chrono::seconds(60));
  bool started() const { return started_; }
  std::uint16_t port() const { return port_; }
  Process& process() { return *process_; }
  // Ctrl+C, then waits for the exit status.
  std::optional<int> stop(std::chrono::milliseconds timeout = std::chrono::seconds(30));

 private:
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool started_ = false;
};

}  // namespace tovrel::test
