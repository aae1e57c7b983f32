#pragma once
// A daemon of the built program for black-box tests: its own scratch home, vault and loopback
// port, an optional config.json written before it starts, and a small HTTP client for its API
// (loopback only, no proxy).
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

struct HttpReply {
  long status = 0;  // 0: no reply (connection refused, time-out)
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

// One reused connection to http://127.0.0.1:<port>.
class DaemonClient {
 public:
  explicit DaemonClient(std::uint16_t port, std::chrono::seconds timeout = std::chrono::seconds(60));
  ~DaemonClient();
  DaemonClient(const DaemonClient&) = delete;
  DaemonClient& operator=(const DaemonClient&) = delete;

  // `headers` as "Name: value" lines.
  HttpReply send(const std::string& method, const std::string& path, const std::string& body = {},
                 const std::vector<std::string>& headers = {});
  HttpReply get(const std::string& path) { return send("GET", path); }
  HttpReply post_json(const std::string& path, const nlohmann::json& body) {
    return send("POST", path, body.dump(), {"Content-Type: application/json"});
  }

 private:
  std::string base_;
  std::chrono::seconds timeout_;
  void* curl_;
};

struct DaemonOptions {
  // Written to <vault>/config.json before the start, when given.
  std::optional<std::string> config_json;
  // Added to (or, with nothing, removed from) the daemon's environment.
  EnvChanges env;
};

class RunningDaemon {
 public:
  // Starts tovreld on a fresh loopback port with a machine-keyed vault under a scratch root
  // and waits until it answers GET /health; `started()` tells whether it did.
  explicit RunningDaemon(const std::string& program, DaemonOptions options = {});
  ~RunningDaemon();  // stops the daemon and removes the scratch root
  RunningDaemon(const RunningDaemon&) = delete;
  RunningDaemon& operator=(const RunningDaemon&) = delete;

  bool started() const { return started_; }
  std::uint16_t port() const { return port_; }
  const std::filesystem::path& vault() const { return vault_; }
  Process& process() { return *process_; }
  // Everything the daemon wrote so far (standard output holds the log lines).
  std::string output() const { return process_->out() + process_->err(); }

 private:
  std::filesystem::path root_;
  std::filesystem::path vault_;
  std::uint16_t port_ = 0;
  std::unique_ptr<Process> process_;
  bool started_ = false;
};

}  // namespace tovrel::test
