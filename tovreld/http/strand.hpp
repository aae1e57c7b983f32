#pragma once
// Strands for the front ends: one per connection (and per HTTP/2 stream handler).
#include <boost/asio/any_io_executor.hpp>

namespace tovrel::http {

// A new strand on `executor`. On an io_context the strand wraps the context's own executor
// rather than the type-erased one: it then fits inside an any_io_executor without a heap copy,
// and every hand-over on the strand skips a layer of type erasure.
boost::asio::any_io_executor new_strand(const boost::asio::any_io_executor& executor);

}  // namespace tovrel::http
