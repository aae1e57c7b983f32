#pragma once
// The daemon's protocol-neutral request and response: the HTTP/1.1 and HTTP/2 front ends turn
// wire messages into these, and the router, layers and handlers see only them.
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "tovrel-core/log.hpp"

namespace tovrel::http {

namespace asio = boost::asio;

inline constexpr std::size_t kBodyLimit = 10 * 1024 * 1024;  // 10485760 bytes

// Header names compare case-insensitively; order of insertion is kept.
class Headers {
 public:
  void add(std::string name, std::string value);
  // Replaces every header of that name with one value.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first value of the name, or nothing.
  std::optional<std::string_view> get(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<std::pair<std::string, std::string>>& entries() const { return entries_; }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
};

bool iequals(std::string_view a, std::string_view b);
// Visible ASCII, space and tab only (a header value readable as text).
bool is_header_text(std::string_view value);

// The front end's side of one request, for a handler that goes on for a while before it answers
// (one that waits for its turn, or reads much of the vault): whether its client is still there,
// and the body's share of the budget of request bodies. Each front end gives every request one;
// it lasts until the handler has answered.
class RequestLink {
 public:
  // Stopped once the client has gone: over HTTP/1.1 its connection was reset or failed (or the
  // daemon closed it), over HTTP/2 its stream was reset or its connection ended. An HTTP/1.1
  // client that shuts only its sending side after its request has not gone: it waits for its
  // answer. One that has closed its connection is told from it by the reset its system answers
  // the interim answers with that the front end then writes (an HTTP/1.0 client gets none: it is
  // found gone only when its answer cannot be written). Watching begins with the first call, so a
  // request whose handler never asks costs nothing. An answer to a client that has gone is not
  // sent. The daemon's shutdown does not stop it.
  virtual std::stop_token client_gone() = 0;
  // Gives the body's share of the budget back now instead of once the handler has answered.
  virtual void release_body() = 0;

 protected:
  ~RequestLink() = default;
};

// The status of an answer to a client that has gone: it is never sent, only logged.
inline constexpr unsigned kClientGoneStatus = 499;

class WebSocket;
// A WebSocket session: runs once the handshake is done, owns the socket until it returns.
using WebSocketSession = std::function<asio::awaitable<void>(std::shared_ptr<WebSocket>)>;

struct Request {
  std::string method;  // upper case as sent ("GET", "POST", ...)
  std::string target;  // as sent: path and query
  std::string path;    // raw path, not percent-decoded
  std::string query;   // raw query without "?", empty when none
  Headers headers;
  std::string body;
  bool body_over_limit = false;  // the body was larger than kBodyLimit and was not kept
  asio::ip::tcp::endpoint remote;
  std::map<std::string, std::string> params;  // path parameters, percent-decoded
  std::shared_ptr<log::SpanStack> spans;      // the request's trace span, when tracing
  bool http2 = false;                         // arrived on an HTTP/2 stream
  // HTTP/2 extended CONNECT: the :protocol pseudo-header, when sent.
  std::optional<std::string> connect_protocol;
  // The front end can hand this request's connection (or stream) over to a WebSocket.
  bool upgradable = false;
  // Null when no front end serves the request (a request a test builds).
  RequestLink* link = nullptr;

  // See RequestLink; a token that never stops without a front end.
  std::stop_token client_gone() const { return link != nullptr ? link->client_gone() : std::stop_token(); }
  // Lets the body go before the handler answers: its text and its share of the budget of
  // request bodies. For a handler that has read what it needs of the body and goes on long.
  void release_body() {
    std::string().swap(body);
    if (link != nullptr) link->release_body();
  }
};

// Writes the chunks of a streamed response body as they come.
class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // False when the client has gone away; the producer should stop.
  virtual asio::awaitable<bool> write(std::string_view chunk) = 0;
  // The body cannot be completed (a failure after the head went out): the front end closes the
  // connection without ending the body, so the client sees a cut-off response, never one that
  // looks whole. Nothing more should be written.
  virtual void abort() = 0;
};

struct Response {
  unsigned status = 200;
  Headers headers;
  std::string body;
  // A streamed body: called once the head is sent; the response ends when it returns.
  std::function<asio::awaitable<void>(BodyWriter&)> stream;
  // Set by a handler that accepts a WebSocket: the front end completes the handshake (101 on
  // HTTP/1.1 with the status and headers given here as extra headers, 200 on HTTP/2) and runs
  // the session in a task of its own; the connection then belongs to the session.
  WebSocketSession websocket;

  static Response json(unsigned status, std::string body);
  static Response empty(unsigned status);
};

using Handler = std::function<asio::awaitable<Response>(Request&)>;

}  // namespace tovrel::http
