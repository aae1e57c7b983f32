#pragma once
// Reads that go through much of the vault on behalf of one request (the ranking of a layer, which
// reads each memory of the layer up to its strength) run their steps on a few threads of their
// own. However many such reads run at once, they take no more of the processors than these
// threads get, and the threads that serve requests stay free for captures and every other
// request. A step is short (see IdListing::step).
#include <chrono>
#include <optional>
#include <stop_token>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tovrel-core/blocking.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// The listing threads: half the logical processors, at least one (started on first use), so that
// however busy they are, the other half is left to the threads that serve requests.
boost::asio::thread_pool& listing_pool();

// Runs `work()` on the listing threads, in the order steps are asked for, and returns its result
// on the caller's executor (an exception it throws is thrown here); as async::run_on_pool.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> run_listing_step(F work) {
  return async::run_on_pool(listing_pool(), std::move(work));
}

// How long a listing keeps a listing thread before it lets the listings queued behind it take a
// turn: a short listing (a tag's few memories among thousands) goes there and back once, a long
// one (a layer's ranking) takes turns with the others.
inline constexpr std::chrono::milliseconds kListingSlice{20};

// Runs a listing to its end on the listing threads: `step()` (a StoreResult<bool>, true once the
// listing is complete) again and again, on one thread for as long as `slice` lasts (at least one
// step), and then again after the listings queued meanwhile have had a turn. True once a step
// said the listing is complete; false when `stop` was requested before it was (it is looked at
// before every step, also on the listing thread); a step's error ends it. `step` stays the
// caller's, which awaits every turn to its end: the work handed to the threads refers to it and
// owns nothing (g++ 12 mis-destroys owning captures of work handed on inside a co_await).
template <class Step>
boost::asio::awaitable<StoreResult<bool>> run_listing(Step& step, std::stop_token stop,
                                                      std::chrono::steady_clock::duration slice = kListingSlice) {
  using Clock = std::chrono::steady_clock;
  // Complete (true), stopped (false), or its turn over (nothing).
  const auto turn = [&step, &stop, slice]() -> StoreResult<std::optional<bool>> {
    const Clock::time_point until = Clock::now() + slice;
    for (;;) {
      if (stop.stop_requested()) return false;
      StoreResult<bool> done = step();
      if (!done) return std::unexpected(std::move(done.error()));
      if (*done) return true;
      if (Clock::now() >= until) return std::nullopt;
    }
  };
  for (;;) {
    StoreResult<std::optional<bool>> ran = co_await run_listing_step(turn);
    if (!ran) co_return std::unexpected(std::move(ran.error()));
    if (*ran) co_return **ran;
  }
}

}  // namespace tovrel
