#pragma once
// Runs a coroutine to completion on an io_context of its own, for tests of asynchronous code.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace tovrel::testing {

template <class T>
T run_awaitable(boost::asio::awaitable<T> work) {
  boost::asio::io_context ioc;
  auto result = boost::asio::co_spawn(ioc, std::move(work), boost::asio::use_future);
  ioc.run();
  return result.get();
}

}  // namespace tovrel::testing
