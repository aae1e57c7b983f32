#pragma once
// The HTTP/2 front end (cleartext, prior knowledge), used by the server when a connection opens
// with the HTTP/2 connection preface. It feeds the same Handler as HTTP/1.1: one request and one
// response model, so no route knows the protocol.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "http/message.hpp"

namespace tovrel::http {

inline constexpr std::string_view kHttp2Preface = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n";

struct Http2Limits {
  // Where request handlers run, each stream on a strand of its own: the streams of one
  // connection are served in parallel, as separate HTTP/1.1 connections would be. A handler
  // never starts on the thread that read its request.
  asio::any_io_executor handler_executor;
  // A request head (its header block) must be in this long after it began; past it the
  // connection ends, since it cannot go on without the header block. A body has no deadline of
  // its own, only the minimum rate.
  std::chrono::milliseconds head_timeout{std::chrono::seconds(30)};
  // Each write to the socket, and each stream's reply: a reply whose client takes its bytes
  // slower than min_rate falls behind, and one this far behind gets its stream reset and its
  // bytes freed. A complete request that cannot start because the connection's replies wait for
  // its client is refused after this long, and a tunnel's frame or fragmented message must be
  // complete this long after its first byte.
  std::chrono::milliseconds write_timeout{std::chrono::seconds(30)};
  // A connection with nothing under way (streams that wait for the client's request count as
  // nothing) is shut down after this long.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(30)};
  // The slowest transfer served, in bytes a second. A request body must keep up with it after
  // `rate_grace`; a reply's bytes, streamed or not, must be taken at that rate, falling behind by
  // at most `write_timeout` (only the time the daemon has nothing queued for the stream is not
  // counted). A stream that falls behind is reset.
  std::size_t min_rate = 64 * 1024;
  std::chrono::milliseconds rate_grace{std::chrono::seconds(5)};
  std::size_t max_concurrent_streams = 100;
  std::size_t max_header_list = 64 * 1024;  // bytes of names and values, 32 more per field
  // The shared budget of buffered request bodies: take `bytes` (false: none left) and give back.
  std::function<bool(std::size_t)> take_body_budget;
  std::function<void(std::size_t)> give_body_budget;
  // The most of that budget one connection may hold at once.
  std::size_t connection_body_share = 4 * kBodyLimit;
};

// Set by serve_http2 while it runs: called on the connection's executor, it starts a graceful
// shutdown (GOAWAY; streams under way finish, nothing new is taken).
struct Http2Control {
  std::function<void()> shutdown;
};

// Serves one connection; `received` holds the bytes already read (the preface and whatever
// followed it). Returns when the connection is done; the caller closes the socket.
asio::awaitable<void> serve_http2(asio::ip::tcp::socket& socket, std::string received, const Handler& handler,
                                  const Http2Limits& limits, Http2Control& control);

}  // namespace tovrel::http
