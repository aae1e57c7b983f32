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

// One piece of work handed to a pool: the pool's thread runs it and keeps its result (or what it
// threw), then wakes the caller, which takes it on its own executor.
template <class Result>
struct PoolCall {
  std::mutex mutex;
  std::optional<Result> result;
  std::exception_ptr failure;
  Notify done;

  template <class F>
  void run(F& work) {
    std::optional<Result> ran;
    std::exception_ptr threw;
    try {
      ran.emplace(std::invoke(work));
    } catch (...) {
      threw = std::current_exception();
    }
    {
      std::lock_guard lock(mutex);
      result = std::move(ran);
      failure = threw;
    }
    done.notify_one();  // stores a permit when the caller has not started waiting
  }

  // Once `done` has been notified: the result, or the work's exception rethrown.
  Result take() {
    std::lock_guard lock(mutex);
    if (failure) std::rethrow_exception(failure);
    return std::move(*result);
  }
};

template <class Result>
struct BlockingCall : PoolCall<Result> {
  std::stop_source stop;
};

template <class Result>
asio::awaitable<Result> await_pool_call(std::shared_ptr<PoolCall<Result>> call) {
  co_await call->done.notified();
  co_return call->take();
}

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
  co_return call->take();
}

}  // namespace detail

// Runs `work()` on `pool` and returns its result on the caller's executor (an exception it throws
// is thrown here). `work` owns what it uses (shared pointers, copies): it ends on its own if the
// caller's coroutine is destroyed first.
//
// Not a coroutine itself, so `work` never becomes a coroutine parameter; pass it as a named
// variable (std::move) rather than a temporary lambda inside the co_await expression.
template <class F>
asio::awaitable<std::invoke_result_t<F&>> run_on_pool(asio::thread_pool& pool, F work) {
  using Result = std::invoke_result_t<F&>;
  auto call = std::make_shared<detail::PoolCall<Result>>();
  asio::post(pool, [call, work = std::move(work)]() mutable { call->run(work); });
  return detail::await_pool_call<Result>(std::move(call));
}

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
    auto with_token = [&] { return std::invoke(work, call->stop.get_token()); };
    call->run(with_token);
  });
  return detail::await_blocking_call<Result>(std::move(call), limit);
}

}  // namespace tovrel::async
