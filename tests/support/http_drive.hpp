#pragma once
// Drives a request handler without sockets: builds a Request the way a front end does and runs
// the handler to completion on a private io_context.
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/message.hpp"
#include "support/run_awaitable.hpp"

namespace tovrel::testing {

inline http::Request make_request(std::string method, std::string target,
                                  std::vector<std::pair<std::string, std::string>> headers = {},
                                  std::string body = {}) {
  http::Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  const auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  if (q != std::string::npos) r.query = r.target.substr(q + 1);
  for (auto& [name, value] : headers) r.headers.add(std::move(name), std::move(value));
  r.body = std::move(body);
  return r;
}

// Every value of the header `name`, in order: a response must not carry a header twice where a
// layer replaces it.
inline std::vector<std::string_view> header_values(const http::Headers& headers, std::string_view name) {
  std::vector<std::string_view> values;
  for (const auto& [n, v] : headers.entries()) {
    if (http::iequals(n, name)) values.emplace_back(v);
  }
  return values;
}

inline boost::asio::awaitable<http::Response> call_handler(const http::Handler& handler, http::Request& request) {
  http::Response response = co_await handler(request);
  co_return response;
}

inline http::Response run(const http::Handler& handler, http::Request& request) {
  boost::asio::io_context ioc;
  auto result = boost::asio::co_spawn(ioc, call_handler(handler, request), boost::asio::use_future);
  ioc.run();
  return result.get();
}

inline http::Response run(const http::Handler& handler, http::Request&& request) {
  http::Request r = std::move(request);
  return run(handler, r);
}

// Collects what a streamed body writes; stops accepting after `accept` writes (a client that
// went away) and records an abort.
class CollectingWriter final : public http::BodyWriter {
 public:
  boost::asio::awaitable<bool> write(std::string_view chunk) override {
    if (aborted || writes >= accept) co_return false;
    ++writes;
    text += chunk;
    co_return true;
  }
  void abort() override { aborted = true; }
  std::string text;
  std::size_t writes = 0;
  std::size_t accept = static_cast<std::size_t>(-1);
  bool aborted = false;
};

// Runs a streamed response's body into a CollectingWriter.
inline void run_stream(const http::Response& response, CollectingWriter& writer) {
  if (!response.stream) return;
  boost::asio::io_context ioc;
  auto done = boost::asio::co_spawn(ioc, response.stream(writer), boost::asio::use_future);
  ioc.run();
  done.get();
}

}  // namespace tovrel::testing
