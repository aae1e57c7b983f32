#pragma once
// Reads that go through much of the vault on behalf of one request (the ranking of a layer, which
// reads each memory of the layer up to its strength) run their steps on a few threads of their
// own. However many such reads run at once, they take no more of the processors than these
// threads get, and the threads that serve requests stay free for captures and every other
// request. A step is short (see IdListing::step); the caller goes back to its own thread between
// steps, where it can notice a shutdown or a client that went away.
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tovrel-core/async.hpp"

namespace tovrel {

// The listing threads: half the logical processors, at least one (started on first use), so that
// however busy they are, the other half is left to the threads that serve requests.
boost::asio::thread_pool& listing_pool();

namespace detail {

template <class Result>
struct ListingStep {
  std::mutex mutex;
  std::optional<Result> result;
  std::exception_ptr failure;
  async::Notify done;
};

}  // namespace detail

// Runs `work()` on the listing threads, in the order steps are asked for, and returns its result
// on the caller's executor (an exception it throws is thrown here). `work` owns what it uses
// (shared pointers, copies): it ends on its own if the caller's coroutine is destroyed first.
//
// Not a coroutine itself, so `work` never becomes a coroutine parameter; pass it as a named
// variable (std::move) rather than a temporary lambda inside the co_await expression.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_listing_step(F work) {
  using Result = std::invoke_result_t<F&>;
  auto step = std::make_shared<detail::ListingStep<Result>>();
  boost::asio::post(listing_pool(), [step, work = std::move(work)]() mutable {
    std::optional<Result> result;
    std::exception_ptr failure;
    try {
      result.emplace(std::invoke(work));
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(step->mutex);
      step->result = std::move(result);
      step->failure = failure;
    }
    step->done.notify_one();  // stores a permit when the caller has not started waiting
  });
  return [](std::shared_ptr<detail::ListingStep<Result>> step) -> boost::asio::awaitable<Result> {
    co_await step->done.notified();
    std::lock_guard lock(step->mutex);
    if (step->failure) std::rethrow_exception(step->failure);
    co_return std::move(*step->result);
  }(std::move(step));
}

}  // namespace tovrel
