#include "sync/relay_http.hpp"

#include <cstdlib>
#include <future>
#include <latch>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

namespace {

using boost::asio::awaitable;
using tovrel::sync::close_relay_pool;
using tovrel::sync::relay_pool;
using tovrel::sync::run_off_workers;

// Relay work that never started holds work on its caller's io_context and owns the caller's
// coroutine. Closing the pool must drop it while that io_context still lives, as the end of the
// process does; left to the static destructors, it was released into an io_context already
// freed. (Run in a child process: closing the pool is for good.)
TEST(RelayPool, ClosingDropsWorkThatNeverStartedWhileItsCallerStillLives) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto ioc = std::make_unique<boost::asio::io_context>();
        std::latch both_busy(2);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        bool caller_gone = false;
        struct Sentinel {
          bool* gone;
          ~Sentinel() { *gone = true; }
        };
        // The pool's two threads block on the first two calls; the third waits in its queue.
        for (int i = 0; i < 2; ++i) {
          boost::asio::co_spawn(
              *ioc,
              [&]() -> awaitable<int> {
                co_return co_await run_off_workers([&] {
                  both_busy.count_down();
                  released.wait();
                  return 0;
                });
              },
              boost::asio::detached);
        }
        boost::asio::co_spawn(
            *ioc,
            [&]() -> awaitable<int> {
              Sentinel sentinel{&caller_gone};
              co_return co_await run_off_workers([] { return 1; });
            },
            boost::asio::detached);
        ioc->poll();  // every caller has handed its call to the pool
        both_busy.wait();
        ioc->stop();
        relay_pool().stop();  // the queued call can no longer start
        release.set_value();
        close_relay_pool();
        // The dropped call hands its caller's unwinding to the caller's io_context.
        ioc->restart();
        ioc->poll();
        const bool dropped_in_time = caller_gone;
        ioc.reset();
        std::exit(dropped_in_time ? 0 : 3);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
