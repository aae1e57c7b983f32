#pragma once
// The front ends' side of WebSockets: taking over an HTTP/1.1 connection after the handler
// accepted. Only the front end's translation units include this header: Beast is heavy to
// compile.
#include <chrono>
#include <cstddef>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/message.hpp"

namespace tovrel::http {

// Completes the handshake on `stream` (101 with the accept headers of RFC 6455 and `extra`,
// no sub-protocol), then runs `session` until it returns; the connection is closed after it.
// When the handshake fails no session starts. What the daemon writes (the 101 and every
// message) is one reply at `min_rate` bytes a second, falling behind by at most `timeout`; a
// message from the client must be complete `timeout` after its first byte.
asio::awaitable<void> run_websocket_h1(boost::beast::tcp_stream stream,
                                       boost::beast::http::request<boost::beast::http::string_body> request,
                                       Headers extra, WebSocketSession session, std::chrono::milliseconds timeout,
                                       std::size_t min_rate);

}  // namespace tovrel::http
