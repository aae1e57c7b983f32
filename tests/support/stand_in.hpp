#pragma once
// A tiny HTTP/1.1 server on loopback that records each request and answers with a reply
// chosen by the test: fixed length, chunked (each piece one chunk), or until close, with
// optional pauses between pieces and an optional cut before the end. The one stand-in for
// language-model servers (Ollama-like and OpenAI-compatible), shared by the client's tests and
// the daemon's black-box tests. A handler may block (a server that never answers); it must
// return before the server is destroyed.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace standin {

struct Request {
  std::string method;
  std::string target;
  // Names as sent; values without the blanks after the colon (trailing ones kept).
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  std::optional<std::string> header(std::string_view name) const;  // first match, any case
  std::size_t header_count(std::string_view name) const;
};

struct Reply {
  enum class Framing { Length, Chunked, UntilClose };
  int status = 200;
  std::string reason = "OK";
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::string> pieces;
  Framing framing = Framing::Length;
  std::chrono::milliseconds gap{0};  // pause before each piece after the first
  bool cut = false;                  // close before the body is complete
  std::function<void()> before_end;  // runs after the pieces, before the end is written

  static Reply json(int status, std::string reason, std::string body);
  static Reply chunked(int status, std::string reason, std::string content_type, std::vector<std::string> pieces);
};

using Handler = std::function<Reply(const Request&)>;

class Server {
 public:
  // Listens on host:port (port 0: any free port). nullptr when binding fails.
  static std::unique_ptr<Server> start(const std::string& host, std::uint16_t port, Handler handler);
  ~Server();

  std::uint16_t port() const { return port_; }
  std::string base_url() const;  // "http://host:port"
  std::vector<Request> requests() const;
  std::size_t request_count() const;

 private:
  Server() = default;
  void accept_loop();
  void serve_connection(int fd);

  std::string host_;
  std::uint16_t port_ = 0;
  int listen_fd_ = -1;
  Handler handler_;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  mutable std::mutex mutex_;
  std::vector<std::thread> connections_;
  std::vector<Request> requests_;
};

// The Ollama-like stand-in on 127.0.0.1:11434, for the client's default address (which alone
// picks the native dialect). Waits a little for the port (another test may be releasing it);
// nullptr when it stays taken.
std::unique_ptr<Server> start_on_ollama_port(Handler handler);

}  // namespace standin
