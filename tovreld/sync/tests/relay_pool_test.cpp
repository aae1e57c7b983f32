#include "sync/relay_http.hpp"

#include <chrono>
#include <cstdlib>
#include <future>
#include <latch>
#include <memory>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "support/stand_in_relay.hpp"
#include "support/wait.hpp"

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
        std::latch all_busy(tovrel::sync::kRelayThreads);
        std::promise<void> release;
        std::shared_future<void> released = release.get_future().share();
        bool caller_gone = false;
        struct Sentinel {
          bool* gone;
          ~Sentinel() { *gone = true; }
        };
        // The pool's threads block on the first calls, one each; the next waits in its queue.
        for (int i = 0; i < tovrel::sync::kRelayThreads; ++i) {
          boost::asio::co_spawn(
              *ioc,
              [&]() -> awaitable<int> {
                co_return co_await run_off_workers([&] {
                  all_busy.count_down();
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
        all_busy.wait();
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

// An exchange bounded only by its progress may crawl for as long as the link does; the end of
// the process stops it instead of waiting for it. (In a child process: closing is for good.)
TEST(RelayPool, ClosingStopsAnExchangeUnderWay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        tovrel::test::StandInRelay relay;
        // 60 KB at 200 bytes a second: five minutes.
        relay.set_fault("pull", tovrel::test::RelayFault::raw_body(std::string(60'000, ' ')));
        relay.set_rate("pull", tovrel::test::RelayRate{200, std::nullopt});
        auto pending = std::async(std::launch::async, [&] {
          tovrel::sync::HttpCall call;
          call.url = relay.url() + "/v1/vaults/v/pull";
          return tovrel::sync::perform_http(call);
        });
        if (!tovrel::test::eventually([&] { return !relay.requests_to("pull").empty(); })) std::exit(2);
        close_relay_pool();
        if (pending.wait_for(std::chrono::seconds(30)) != std::future_status::ready) std::exit(3);
        const auto reply = pending.get();
        std::exit(!reply || reply->incomplete ? 0 : 4);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
