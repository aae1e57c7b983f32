#pragma once
// The raw connection handed to a handler that upgrades (WebSocket). Only the translation units
// that speak WebSocket include this header: Beast is heavy to compile.
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include "http/message.hpp"

namespace tovrel::http {

struct UpgradeContext {
  boost::beast::tcp_stream* stream = nullptr;  // the connection; move from it to take it over
  boost::beast::http::request<boost::beast::http::string_body> request;
  bool taken = false;  // set by the handler that moved the stream out
};

}  // namespace tovrel::http
