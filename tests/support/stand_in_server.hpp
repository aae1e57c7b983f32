#pragma once
// A stand-in for an HTTP service (the daemon, the version endpoint): a loopback HTTP/1.1 server
// that records every request and answers each with the canned reply currently set, after a
// chosen delay, or breaks the exchange on purpose.
#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tovrel::test {

struct RecordedRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  int connection = 0;  // 1 for the first accepted connection, 2 for the next, ...

  bool has_header(const std::string& name) const { return headers.contains(name); }
};

struct CannedReply {
  enum class Fault {
    None,
    CloseBeforeReply,  // read the request, then close without a word
    BreakBody,         // send the head and part of the body, then close
  };
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::string location;  // sent as the Location header when not empty
  Fault fault = Fault::None;
  std::chrono::milliseconds delay{0};  // wait this long before answering
};

class StandInServer {
 public:
  StandInServer();
  ~StandInServer();
  StandInServer(const StandInServer&) = delete;
  StandInServer& operator=(const StandInServer&) = delete;

  // "http://127.0.0.1:<port>"
  std::string url() const;
  int port() const { return port_; }

  // The reply to every request that no route below names.
  void set_reply(CannedReply reply);
  void set_reply(int status, std::string body);
  // The reply to requests with exactly this method and target ("POST", "/memories").
  void set_route(const std::string& method, const std::string& target, int status, std::string body);
  void set_route(const std::string& method, const std::string& target, CannedReply reply);
  std::vector<RecordedRequest> requests() const;
  void clear_requests();

 private:
  void accept_loop();
  void serve_connection(int fd, int connection);

  int listen_fd_ = -1;
  int port_ = 0;
  int wake_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  CannedReply reply_;
  std::map<std::string, CannedReply> routes_;  // "METHOD target"
  std::vector<RecordedRequest> requests_;
  std::vector<std::thread> workers_;
  std::vector<int> open_fds_;
};

}  // namespace tovrel::test
