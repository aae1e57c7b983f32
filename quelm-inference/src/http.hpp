#pragma once
// The client's HTTP layer: blocking transfers of the programs' one outgoing client
// (tovrel-outgoing/http.hpp), whose idle transfers keep their connections alive between
// requests, with redirects followed under the programs' one rule only within the origin of the
// configured URL, so that neither the body nor the credential reaches another service; a
// refused redirect fails the request.
#include <chrono>
#include <stop_token>
#include <string>

#include "quelm-inference/inference.hpp"
#include "tovrel-outgoing/http.hpp"

namespace quelm {

struct HttpRequest {
  bool post = false;
  std::string url;
  std::string body;           // POST only
  std::string authorization;  // full header value; sent only when send_authorization
  bool send_authorization = false;
  // The whole exchange, redirects included (connect, send, the reply to its last byte); zero
  // sets no limit. A transfer that runs out of time fails with libcurl's time-out text, or with
  // "timed out while following a redirect" when the time is gone before a redirect's next hop.
  std::chrono::milliseconds timeout{0};
};

// The final reply's head, and the receiver of its body (redirect replies are consumed by the
// transport).
using HttpHead = tovrel::outgoing::Head;
using HttpReceiver = tovrel::outgoing::Receiver;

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

// A transport whose HTTP library cannot be loaded fails each request with the reason
// (SendFailed); nothing else of the program depends on it.
class HttpTransport {
 public:
  HttpOutcome perform(HttpRequest request, HttpReceiver& receiver, std::stop_token stop) const;

 private:
  tovrel::outgoing::Client client_;
};

}  // namespace quelm
