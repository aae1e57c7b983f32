#pragma once
// WebSockets without the wire: the upgrade checks a handler runs, the response that accepts,
// and the open socket a session talks to. The front ends (HTTP/1.1 upgrade, HTTP/2 extended
// CONNECT) implement the socket; handlers never see which one they have.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"

namespace tovrel::http {

// Incoming messages are never kept by the daemon's sessions: anything larger is a protocol
// error that ends the session, instead of up to 16 MiB buffered per socket.
inline constexpr std::size_t kWebSocketReadLimit = 64 * 1024;

class WebSocket {
 public:
  virtual ~WebSocket() = default;
  // Sends one text message and waits until it is written. False when the connection is broken
  // or closed, or when the client takes what the socket sends slower than the minimum rate (the
  // connection is then dropped): a client that stops reading, or reads at a crawl, cannot hold
  // a session and the event it is sending.
  virtual asio::awaitable<bool> send_text(std::string message) = 0;
  // Reads and discards what the client sends; pings are answered with pongs and a close frame
  // with a close frame. Returns when the client closed or the connection failed.
  virtual asio::awaitable<void> read_until_closed() = 0;
  // Drops the connection without a closing handshake; pending reads and writes end.
  virtual void drop() = 0;
};

// The upgrade checks, in order. HTTP/1.x: method GET (405), Connection holds the token
// "upgrade" (400), Upgrade is "websocket" (400), Sec-WebSocket-Key present (400),
// Sec-WebSocket-Version "13" (400), an upgradable connection (426). HTTP/2: method CONNECT
// (405), :protocol "websocket" (400), Sec-WebSocket-Version "13" (400), an upgradable stream
// (426). The refusal carries a plain-text body; nothing when the request may be accepted.
std::optional<Response> check_websocket_upgrade(const Request& request);

// The response accepting the upgrade; `session` runs once the handshake is complete.
Response accept_websocket(WebSocketSession session);

}  // namespace tovrel::http
