#pragma once
// Blocking work that is not the store (outgoing HTTP requests to language models) runs on a
// small pool of its own threads, so that a slow or silent server never holds a worker of the
// daemon's io_context. The calling coroutine suspends until the work ends or a time limit
// passes, whichever comes first.
//
// The work receives a std::stop_token. When the limit passes first, a stop is requested on
// it and the caller goes on at once; the work keeps its thread until it notices the stop (the
// language-model client abandons its transfer then), and its result is dropped.
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "tovrel-core/async.hpp"

namespace tovrel::async {

// The process-wide pool for blocking work (a few threads, started on first use).
asio::thread_pool& blocking_pool();

namespace detail {

template <class Result>
struct BlockingCall {
  std::mutex mutex;
  std::optional<Result> result;
  std::exception_ptr failure;
  std::stop_source stop;
  Notify done;
};

template <class Result>
asio::awaitable<std::optional<Result>> await_blocking_call(std::shared_ptr<BlockingCall<Result>> call,
                                                           std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto first = co_await (call->done.notified() || timer.async_wait(asio::use_awaitable));
  if (first.index() == 1) {
    call->stop.request_stop();
    co_return std::nullopt;
  }
  std::lock_guard lock(call->mutex);
  if (call->failure) std::rethrow_exception(call->failure);
  co_return std::move(call->result);
}

}  // namespace detail

// Starts `work(std::stop_token)` on the blocking pool at once and returns the wait for it: the
// result of the work, or nothing when `limit` passed first. An exception thrown by the work is
// rethrown in the caller.
//
// Not a coroutine itself, so `work` never becomes a coroutine parameter; pass it as a named
// variable (std::move) rather than a temporary lambda inside the co_await expression.
template <class F>
asio::awaitable<std::optional<std::invoke_result_t<F&, std::stop_token>>> run_blocking_for(
    std::chrono::steady_clock::duration limit, F work) {
  using Result = std::invoke_result_t<F&, std::stop_token>;
  auto call = std::make_shared<detail::BlockingCall<Result>>();
  asio::post(blocking_pool(), [call, work = std::move(work)]() mutable {
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
      result.emplace(std::invoke(work, call->stop.get_token()));
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(call->mutex);
      call->result = std::move(result);
      call->failure = failure;
    }
    call->done.notify_one();  // stores a permit when the caller has not started waiting
  });
  return detail::await_blocking_call<Result>(std::move(call), limit);
}

}  // namespace tovrel::async
