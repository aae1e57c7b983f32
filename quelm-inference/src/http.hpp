#pragma once
// The client's HTTP layer: blocking libcurl transfers over a pool of idle easy handles (each
// keeps its own connections alive, so the pool is the connection pool), with redirects
// followed by hand under the programs' one rule (tovrel-core/redirects.hpp): only within the
// origin of the configured URL, so that neither the body nor the credential reaches another
// service; a refused redirect fails the request.
#include <chrono>
#include <mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "quelm-inference/inference.hpp"

namespace quelm {

struct HttpRequest {
  bool post = false;
  std::string url;
  std::string body;           // POST only
  std::string authorization;  // full header value; sent only when send_authorization
  bool send_authorization = false;
  // The whole exchange, redirects included (connect, send, the reply to its last byte); zero
  // sets no limit. A transfer that runs out of time fails with libcurl's time-out text.
  std::chrono::milliseconds timeout{0};
};

struct HttpHead {
  long status = 0;
  std::string content_type;
};

// Receives the final reply (redirect replies are consumed by the transport).
class HttpReceiver {
 public:
  virtual ~HttpReceiver() = default;
  // Returning false stops the transfer (outcome Stopped).
  virtual bool on_head(const HttpHead& head) = 0;
  virtual bool on_data(std::string_view bytes) = 0;
};

struct HttpOutcome {
  enum class Kind {
    Complete,    // the reply ended normally
    SendFailed,  // no reply head reached the receiver
    ReadFailed,  // the head was delivered, reading the body failed
    Stopped,     // the receiver asked to stop
    Cancelled,   // the stop token was triggered
  };
  Kind kind = Kind::Complete;
  std::string error;  // SendFailed / ReadFailed: the transfer's error text
};

class HttpTransport {
 public:
  HttpTransport();
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  HttpOutcome perform(HttpRequest request, HttpReceiver& receiver, std::stop_token stop) const;

 private:
  void* acquire() const;
  void release(void* easy) const;

  mutable std::mutex mutex_;
  mutable std::vector<void*> idle_;
};

// Makes sure libcurl's global state is set up; ends the process when it cannot be.
void ensure_curl_ready();

}  // namespace quelm
