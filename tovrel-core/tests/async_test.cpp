#include "tovrel-core/async.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>

#include "support/wait.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace boost::asio::experimental::awaitable_operators;
using tovrel::async::AsyncMutex;
using tovrel::async::BoundedQueue;
using tovrel::async::Broadcast;
using tovrel::async::Notify;
using tovrel::async::Watch;
using tovrel::test::eventually;

// Runs `ioc` on `threads` threads until it runs out of work. A watchdog stops it and fails the
// test if that takes longer than `limit`, so a lost wake-up cannot hang the suite.
void run_bounded(asio::io_context& ioc, int threads, std::chrono::seconds limit = 60s) {
  ioc.restart();
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread watchdog([&] {
    std::unique_lock lock(m);
    if (!cv.wait_for(lock, limit, [&] { return done; })) {
      ADD_FAILURE() << "io_context still busy after " << limit.count() << " s";
      ioc.stop();
    }
  });
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i) pool.emplace_back([&] { ioc.run(); });
  for (auto& t : pool) t.join();
  {
    std::lock_guard lock(m);
    done = true;
  }
  cv.notify_one();
  watchdog.join();
}

// Runs what is ready now on the calling thread (an io_context that ran out of work before
// must be restarted first).
void drain(asio::io_context& ioc) {
  ioc.restart();
  ioc.poll();
}

// The result of an operation that must have finished by now; fails instead of blocking.
template <class T>
T take(std::future<T>& f) {
  if (f.wait_for(10s) != std::future_status::ready)
    throw std::runtime_error("the operation never completed");
  return f.get();
}

asio::awaitable<void> yield_once() {
  const auto executor = co_await asio::this_coro::executor;
  co_await asio::post(executor, asio::use_awaitable);
}

// Counts destroyed coroutine frames.
struct FrameProbe {
  std::atomic<int>* destroyed;
  ~FrameProbe() { destroyed->fetch_add(1); }
};

// ---------------------------------------------------------------------------------------------
// AsyncMutex

TEST(AsyncMutex, ExclusiveUnderContentionFromCoroutinesAndThreads) {
  constexpr int kCoroutines = 2000;
  constexpr int kRounds = 5;
  constexpr int kThreads = 3;
  constexpr int kThreadRounds = 2000;

  AsyncMutex mutex;
  std::int64_t counter = 0;  // deliberately not atomic: the mutex is the only protection
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  auto enter = [&] {
    if (inside.fetch_add(1) != 0) overlaps.fetch_add(1);
  };
  auto leave = [&] { inside.fetch_sub(1); };

  asio::io_context ioc(8);
  for (int c = 0; c < kCoroutines; ++c) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          for (int r = 0; r < kRounds; ++r) {
            auto guard = co_await mutex.lock();
            enter();
            const auto seen = counter;
            co_await yield_once();  // suspend while holding the mutex
            counter = seen + 1;
            leave();
          }
        },
        asio::detached);
  }
  std::vector<std::thread> blocking;
  for (int t = 0; t < kThreads; ++t) {
    blocking.emplace_back([&] {
      for (int r = 0; r < kThreadRounds; ++r) {
        auto guard = mutex.lock_blocking();
        enter();
        ++counter;
        leave();
      }
    });
  }
  run_bounded(ioc, 8);
  for (auto& t : blocking) t.join();

  EXPECT_EQ(overlaps.load(), 0);
  EXPECT_EQ(counter, std::int64_t{kCoroutines} * kRounds + std::int64_t{kThreads} * kThreadRounds);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, ServesCoroutinesAndThreadsInArrivalOrder) {
  constexpr int kWaiters = 40;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  ASSERT_TRUE(held.has_value());

  asio::io_context ioc(4);
  auto work = asio::make_work_guard(ioc);
  std::vector<std::thread> pool;
  for (int i = 0; i < 4; ++i) pool.emplace_back([&] { ioc.run(); });

  std::mutex order_mutex;
  std::vector<int> order;
  auto record = [&](int i) {
    std::lock_guard lock(order_mutex);
    order.push_back(i);
  };
  std::vector<std::thread> blocking;
  std::vector<std::future<void>> done;
  Notify first_may_go;  // the first waiter keeps the mutex until the barging check is done
  for (int i = 0; i < kWaiters; ++i) {
    if (i == 0) {
      done.push_back(asio::co_spawn(
          ioc,
          [&]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            co_await first_may_go.notified();
            record(0);
          },
          asio::use_future));
    } else if (i % 4 == 3) {
      blocking.emplace_back([&, i] {
        auto guard = mutex.lock_blocking();
        record(i);
      });
    } else {
      done.push_back(asio::co_spawn(
          ioc,
          [&, i]() -> asio::awaitable<void> {
            auto guard = co_await mutex.lock();
            co_await yield_once();  // hold it across a suspension; nobody may barge in
            record(i);
          },
          asio::use_future));
    }
    // The next waiter arrives only once this one is queued.
    if (!eventually([&] { return mutex.waiting() == static_cast<std::size_t>(i + 1); })) {
      ADD_FAILURE() << "waiter " << i << " never queued";
      break;
    }
  }

  held->unlock();
  // The mutex went straight to the first waiter: it is not free for a newcomer.
  EXPECT_FALSE(mutex.try_lock().has_value());
  first_may_go.notify_one();

  for (auto& f : done) EXPECT_EQ(f.wait_for(30s), std::future_status::ready);
  for (auto& t : blocking) t.join();
  work.reset();
  for (auto& t : pool) t.join();

  std::vector<int> expected;
  for (int i = 0; i < kWaiters; ++i) expected.push_back(i);
  EXPECT_EQ(order, expected);
  EXPECT_EQ(mutex.waiting(), 0u);
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, TryLockAndGuardOwnership) {
  AsyncMutex a;
  AsyncMutex b;

  auto ga = a.try_lock();
  ASSERT_TRUE(ga && ga->owns_lock());
  EXPECT_FALSE(a.try_lock().has_value());

  // Moving carries ownership; the source no longer releases anything.
  AsyncMutex::Guard moved(std::move(*ga));
  EXPECT_FALSE(ga->owns_lock());
  EXPECT_TRUE(moved.owns_lock());
  ga.reset();
  EXPECT_FALSE(a.try_lock().has_value());

  // Move-assigning over a guard releases what that guard held.
  auto gb = b.try_lock();
  ASSERT_TRUE(gb.has_value());
  moved = std::move(*gb);
  EXPECT_TRUE(a.try_lock().has_value());  // a was released (and this temporary guard frees it)
  EXPECT_FALSE(b.try_lock().has_value());

  moved.unlock();
  EXPECT_FALSE(moved.owns_lock());
  moved.unlock();  // a second unlock does nothing
  EXPECT_TRUE(b.try_lock().has_value());

  // A guard may outlive the mutex object.
  auto gone = std::make_unique<AsyncMutex>();
  auto late = gone->try_lock();
  gone.reset();
  late->unlock();
}

TEST(AsyncMutex, CancelledLockLeavesTheQueue) {
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  asio::io_context ioc;
  auto result = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto winner = co_await (mutex.lock() || timer.async_wait(asio::use_awaitable));
        co_return winner.index();
      },
      asio::use_future);
  run_bounded(ioc, 1);
  EXPECT_EQ(take(result), 1u);  // the timer won
  EXPECT_EQ(mutex.waiting(), 0u);
  held->unlock();
  // The cancelled waiter was not handed the mutex.
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, DestroyedContextFreesItsWaitersAndTheMutex) {
  // The mutex is held either by a coroutine of the dying context (its frame releases it on the
  // way out) or by a thread that releases it only after the context is gone.
  for (const bool holder_in_context : {true, false}) {
    SCOPED_TRACE(holder_in_context ? "holder in the context" : "holder outside");
    constexpr int kWaiters = 5;
    AsyncMutex mutex;
    std::atomic<int> destroyed{0};
    auto ioc = std::make_unique<asio::io_context>(1);

    std::optional<AsyncMutex::Guard> outside;
    if (holder_in_context) {
      asio::co_spawn(
          *ioc,
          [&]() -> asio::awaitable<void> {
            FrameProbe probe{&destroyed};
            auto guard = co_await mutex.lock();
            asio::steady_timer forever(co_await asio::this_coro::executor, 24h);
            co_await forever.async_wait(asio::use_awaitable);
          },
          asio::detached);
    } else {
      outside = mutex.try_lock();
    }
    for (int i = 0; i < kWaiters; ++i) {
      asio::co_spawn(
          *ioc,
          [&]() -> asio::awaitable<void> {
            FrameProbe probe{&destroyed};
            auto guard = co_await mutex.lock();
            ADD_FAILURE() << "a waiter got the mutex";
          },
          asio::detached);
    }
    ASSERT_TRUE(eventually([&] {
      drain(*ioc);
      return mutex.waiting() == static_cast<std::size_t>(kWaiters);
    }));
    ioc->stop();
    ioc.reset();

    // Every frame was freed, none resumed, and the queue forgot them.
    EXPECT_EQ(destroyed.load(), kWaiters + (holder_in_context ? 1 : 0));
    EXPECT_EQ(mutex.waiting(), 0u);
    outside.reset();
    EXPECT_TRUE(mutex.try_lock().has_value());
  }
}

TEST(AsyncMutex, TheNextOwnerRunsWhileTheReleaserKeepsItsThread) {
  // A releaser that goes on working after unlocking (a big reply built once the store is
  // released) keeps its thread busy; the waiter it handed the mutex to must not wait for that
  // work to end. Here the releaser blocks its thread until the waiter reports in.
  AsyncMutex mutex;
  asio::io_context ioc(2);
  std::atomic<bool> waiter_ran{false};
  std::atomic<bool> seen_while_busy{false};
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        auto guard = co_await mutex.lock();
        asio::co_spawn(
            co_await asio::this_coro::executor,
            [&]() -> asio::awaitable<void> {
              auto mine = co_await mutex.lock();
              waiter_ran = true;
            },
            asio::detached);
        while (mutex.waiting() == 0) co_await yield_once();
        guard.unlock();
        seen_while_busy = eventually([&] { return waiter_ran.load(); }, 20s);
      },
      asio::detached);
  run_bounded(ioc, 2);
  EXPECT_TRUE(seen_while_busy.load());
  EXPECT_TRUE(waiter_ran.load());
  EXPECT_TRUE(mutex.try_lock().has_value());
}

TEST(AsyncMutex, LongHandOverChainDoesNotRecurse) {
  // Each waiter releases as soon as it is resumed; resuming inline would nest one frame per
  // waiter inside the first unlock.
  constexpr int kWaiters = 100000;
  AsyncMutex mutex;
  auto held = mutex.try_lock();
  asio::io_context ioc(1);
  int served = 0;
  for (int i = 0; i < kWaiters; ++i) {
    asio::co_spawn(
        ioc,
        [&]() -> asio::awaitable<void> {
          auto guard = co_await mutex.lock();
          ++served;
        },
        asio::detached);
  }
  drain(ioc);
  ASSERT_EQ(mutex.waiting(), static_cast<std::size_t>(kWaiters));
  held->unlock();
  run_bounded(ioc, 1);
  EXPECT_EQ(served, kWaiters);
}

// ---------------------------------------------------------------------------------------------
// Broadcast

using IntCast = Broadcast<std::int64_t>;

// `out` holds one Lagged that missed `missed` values, then exactly `values`.
template <class Cast>
void expect_lag_then(const std::vector<typename Cast::RecvResult>& out, std::uint64_t missed,
                     const std::vector<typename std::variant_alternative_t<0, typename Cast::RecvResult>>& values) {
  ASSERT_EQ(out.size(), values.size() + 1);
  ASSERT_TRUE(std::holds_alternative<typename Cast::Lagged>(out[0]));
  EXPECT_EQ(std::get<typename Cast::Lagged>(out[0]).missed, missed);
  for (std::size_t i = 0; i < values.size(); ++i) {
    ASSERT_EQ(out[i + 1].index(), 0u) << i;
    EXPECT_EQ(std::get<0>(out[i + 1]), values[i]);
  }
}

TEST(Broadcast, EverySubscriberSeesEveryValueInOneOrder) {
  constexpr int kSenders = 4;
  constexpr int kPerSender = 1000;
  constexpr int kReceivers = 3;
  IntCast cast(kSenders * kPerSender);  // room for everything: nobody lags

  asio::io_context ioc(4);
  std::vector<std::future<std::vector<std::int64_t>>> seen;
  for (int r = 0; r < kReceivers; ++r) {
    seen.push_back(asio::co_spawn(
        ioc,
        [rx = cast.subscribe()]() mutable -> asio::awaitable<std::vector<std::int64_t>> {
          std::vector<std::int64_t> values;
          for (;;) {
            auto result = co_await rx.recv();
            if (auto* v = std::get_if<0>(&result)) {
              values.push_back(*v);
            } else if (std::holds_alternative<IntCast::Lagged>(result)) {
              throw std::runtime_error("lagged");
            } else {
              co_return values;
            }
          }
        },
        asio::use_future));
  }
  EXPECT_EQ(cast.receivers_count(), static_cast<std::size_t>(kReceivers));

  std::thread runner([&] { run_bounded(ioc, 4); });
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kPerSender; ++i)
        EXPECT_EQ(cast.send(std::int64_t{s} * 1000000 + i), static_cast<std::size_t>(kReceivers));
    });
  }
  for (auto& t : senders) t.join();
  cast.close();
  runner.join();

  const auto first = take(seen[0]);
  ASSERT_EQ(first.size(), static_cast<std::size_t>(kSenders * kPerSender));
  std::vector<std::int64_t> next(kSenders, 0);
  for (auto v : first) {
    const auto s = v / 1000000;
    EXPECT_EQ(v % 1000000, next[s]) << "sender " << s << " out of order";
    next[s] = v % 1000000 + 1;
  }
  for (int r = 1; r < kReceivers; ++r) EXPECT_EQ(take(seen[r]), first);
}

TEST(Broadcast, SlowReceiverIsToldWhatItMissedThenGoesOn) {
  IntCast cast(4);
  auto rx = cast.subscribe();
  for (int i = 1; i <= 10; ++i) ASSERT_EQ(cast.send(i), 1u);
  auto late = cast.subscribe();  // sees only what comes after it

  asio::io_context ioc;
  auto got = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::vector<IntCast::RecvResult>> {
        std::vector<IntCast::RecvResult> out;
        for (int i = 0; i < 5; ++i) out.push_back(co_await rx.recv());
        cast.send(11);
        out.push_back(co_await rx.recv());
        out.push_back(co_await late.recv());
        co_return out;
      },
      asio::use_future);
  run_bounded(ioc, 1);
  expect_lag_then<IntCast>(take(got), 6, {7, 8, 9, 10, 11, 11});
}

// With a weight, the oldest values go once the kept bytes pass the bound, and a receiver that had
// not read them is told so, exactly as when it falls behind in number; the newest value is kept
// however heavy.
TEST(Broadcast, ABoundInBytesDropsTheOldestAsLagging) {
  using TextCast = Broadcast<std::string>;
  TextCast cast(256, 10, [](const std::string& v) { return v.size(); });
  auto rx = cast.subscribe();
  for (const char* v : {"aaaa", "bbbb", "cccc", "dddddddddddddddd"}) ASSERT_EQ(cast.send(v), 1u);

  asio::io_context ioc;
  auto got = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::vector<TextCast::RecvResult>> {
        std::vector<TextCast::RecvResult> out;
        for (int i = 0; i < 2; ++i) out.push_back(co_await rx.recv());
        // Read already: the heavy value makes way for the next ones without a lag.
        for (const char* v : {"ee", "ff"}) cast.send(v);
        for (int i = 0; i < 2; ++i) out.push_back(co_await rx.recv());
        co_return out;
      },
      asio::use_future);
  run_bounded(ioc, 1);
  // The 16-byte value pushed out the first three.
  expect_lag_then<TextCast>(take(got), 3, {"dddddddddddddddd", "ee", "ff"});
}

TEST(Broadcast, ValuesWithoutReceiversAreDropped) {
  IntCast cast(8);
  EXPECT_EQ(cast.send(1), 0u);
  {
    auto a = cast.subscribe();
    auto b = cast.subscribe();
    EXPECT_EQ(cast.receivers_count(), 2u);
    EXPECT_EQ(cast.send(2), 2u);
    IntCast::Receiver moved = std::move(a);  // a move is not a new receiver
    EXPECT_EQ(cast.receivers_count(), 2u);
  }
  EXPECT_EQ(cast.receivers_count(), 0u);
  EXPECT_EQ(cast.send(3), 0u);

  // Nothing sent while nobody listened reaches a later subscriber.
  auto rx = cast.subscribe();
  cast.close();
  EXPECT_EQ(cast.send(4), 0u);
  asio::io_context ioc;
  auto got = asio::co_spawn(ioc, rx.recv(), asio::use_future);
  run_bounded(ioc, 1);
  EXPECT_TRUE(std::holds_alternative<IntCast::Closed>(take(got)));
}

TEST(Broadcast, RecvCancelledByATimerLeavesTheReceiverUsable) {
  IntCast cast(4);
  auto rx = cast.subscribe();
  asio::io_context ioc;
  auto got = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::pair<bool, std::int64_t>> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        // The operator flattens the result: the receiver's alternatives, then the timer's.
        auto first = co_await (rx.recv() || timer.async_wait(asio::use_awaitable));
        cast.send(5);
        auto second = co_await rx.recv();
        co_return std::pair{std::holds_alternative<std::monostate>(first), std::get<0>(second)};
      },
      asio::use_future);
  run_bounded(ioc, 1);
  const auto [timer_won, value] = take(got);
  EXPECT_TRUE(timer_won);
  EXPECT_EQ(value, 5);
}

TEST(Broadcast, ClosingDeliversWhatIsLeftThenClosed) {
  auto cast = std::make_unique<IntCast>(4);
  auto rx = cast->subscribe();
  asio::io_context ioc;
  auto got = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::vector<std::size_t>> {
        std::vector<std::size_t> kinds;
        kinds.push_back((co_await rx.recv()).index());  // waits: the Broadcast sends, then dies
        kinds.push_back((co_await rx.recv()).index());
        kinds.push_back((co_await rx.recv()).index());
        co_return kinds;
      },
      asio::use_future);
  drain(ioc);
  cast->send(1);
  cast->send(2);
  cast.reset();
  run_bounded(ioc, 1);
  EXPECT_EQ(take(got), (std::vector<std::size_t>{0, 0, 2}));
}

TEST(Broadcast, DestroyingAReceiverCancelsItsRecv) {
  IntCast cast(4);
  auto rx = std::make_unique<IntCast::Receiver>(cast.subscribe());
  asio::io_context ioc;
  auto got = asio::co_spawn(ioc, rx->recv(), asio::use_future);
  drain(ioc);
  rx.reset();
  EXPECT_EQ(cast.receivers_count(), 0u);
  run_bounded(ioc, 1);
  try {
    take(got);
    ADD_FAILURE() << "recv returned after its receiver was destroyed";
  } catch (const boost::system::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

// ---------------------------------------------------------------------------------------------
// BoundedQueue

// A producer of more items than fit waits for the consumer; the consumer reads them all in
// order, then the end.
TEST(BoundedQueue, ProducerWaitsForRoomAndTheConsumerSeesEverythingThenTheEnd) {
  using Queue = BoundedQueue<int>;
  auto queue = std::make_shared<Queue>(2);
  asio::io_context ioc;
  std::atomic<int> pushed{0};
  asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        for (int i = 0; i < 5; ++i) {
          const bool accepted = co_await queue->push(i);
          EXPECT_TRUE(accepted);
          ++pushed;
        }
        queue->finish();
      },
      asio::detached);
  drain(ioc);
  EXPECT_EQ(pushed.load(), 2);  // full: the third push waits

  auto read = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::vector<int>> {
        std::vector<int> got;
        int item = 0;
        for (;;) {
          const Queue::Pop popped = queue->try_pop(item);
          if (popped == Queue::Pop::Finished) co_return got;
          if (popped == Queue::Pop::Item) {
            got.push_back(item);
          } else {
            co_await queue->wait_readable();
          }
        }
      },
      asio::use_future);
  run_bounded(ioc, 2);
  EXPECT_EQ(take(read), (std::vector<int>{0, 1, 2, 3, 4}));
}

// A consumer that goes away releases a waiting producer, and later pushes are refused.
TEST(BoundedQueue, ConsumerGoneReleasesTheWaitingProducer) {
  BoundedQueue<std::string> queue(1);
  asio::io_context ioc;
  auto first = asio::co_spawn(ioc, queue.push("a"), asio::use_future);
  auto second = asio::co_spawn(ioc, queue.push("b"), asio::use_future);
  drain(ioc);
  EXPECT_TRUE(take(first));
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);
  queue.close_consumer();
  run_bounded(ioc, 1);
  EXPECT_FALSE(take(second));
  auto third = asio::co_spawn(ioc, queue.push("c"), asio::use_future);
  run_bounded(ioc, 1);
  EXPECT_FALSE(take(third));
  std::string out;
  EXPECT_EQ(queue.try_pop(out), BoundedQueue<std::string>::Pop::Empty);
}

// With a weight the queue holds what fits its bytes (and always one item): a push that does not
// fit waits, and a pop makes room again.
TEST(BoundedQueue, ABoundInBytesTakesOneLargeItemAloneAndWaitsForRoom) {
  using Queue = BoundedQueue<std::string>;
  Queue queue(64, 10, [](const std::string& item) { return item.size(); });
  asio::io_context ioc;
  auto large = asio::co_spawn(ioc, queue.push(std::string(25, 'x')), asio::use_future);  // alone in an empty queue
  auto beside = asio::co_spawn(ioc, queue.push("a"), asio::use_future);                   // nothing fits beside it
  drain(ioc);
  EXPECT_TRUE(take(large));
  EXPECT_EQ(beside.wait_for(0s), std::future_status::timeout);
  std::string out;
  ASSERT_EQ(queue.try_pop(out), Queue::Pop::Item);
  EXPECT_EQ(out, std::string(25, 'x'));
  run_bounded(ioc, 1);
  EXPECT_TRUE(take(beside));
  ASSERT_EQ(queue.try_pop(out), Queue::Pop::Item);

  std::vector<std::future<bool>> fitting;
  for (const char* item : {"aaaa", "bbbb", "cc"}) {  // 10 bytes: exactly the bound
    fitting.push_back(asio::co_spawn(ioc, queue.push(item), asio::use_future));
  }
  auto blocked = asio::co_spawn(ioc, queue.push("d"), asio::use_future);  // 10 + 1 does not fit
  drain(ioc);
  for (auto& pushed : fitting) EXPECT_TRUE(take(pushed));
  EXPECT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  ASSERT_EQ(queue.try_pop(out), Queue::Pop::Item);
  EXPECT_EQ(out, "aaaa");
  run_bounded(ioc, 1);
  EXPECT_TRUE(take(blocked));
  queue.close_consumer();
  auto late = asio::co_spawn(ioc, queue.push("e"), asio::use_future);
  run_bounded(ioc, 1);
  EXPECT_FALSE(take(late));
}

// ---------------------------------------------------------------------------------------------
// Watch and Notify

TEST(Watch, ChangedWaitsForANewerVersionAndCoalesces) {
  Watch<int> watch(0);
  auto sub = watch.subscribe();
  EXPECT_FALSE(sub.has_changed());

  watch.set(1);
  watch.set(2);
  EXPECT_EQ(watch.get(), 2);
  EXPECT_EQ(watch.version(), 2u);

  asio::io_context ioc;
  std::vector<int> seen;
  auto task = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<void> {
        seen.push_back(co_await sub.changed());  // two sets before looking: one change
        seen.push_back(co_await sub.changed());  // waits for the next set
      },
      asio::use_future);
  drain(ioc);
  EXPECT_EQ(seen, std::vector<int>{2});
  EXPECT_EQ(task.wait_for(0s), std::future_status::timeout);

  std::thread setter([&] { watch.modify([](int& v) { v += 40; }); });
  setter.join();
  run_bounded(ioc, 1);
  take(task);
  EXPECT_EQ(seen, (std::vector<int>{2, 42}));
  EXPECT_EQ(sub.seen_version(), 3u);
}

TEST(Watch, ChangedCanBeCancelledAndEndsWithTheWatch) {
  auto watch = std::make_unique<Watch<int>>(7);
  auto sub = watch->subscribe();
  asio::io_context ioc;
  auto got = asio::co_spawn(
      ioc,
      [&]() -> asio::awaitable<std::size_t> {
        asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
        auto first = co_await (sub.changed() || timer.async_wait(asio::use_awaitable));
        co_return first.index();
      },
      asio::use_future);
  run_bounded(ioc, 1);
  EXPECT_EQ(take(got), 1u);

  ioc.restart();
  auto ended = asio::co_spawn(ioc, sub.changed(), asio::use_future);
  drain(ioc);
  watch.reset();
  run_bounded(ioc, 1);
  EXPECT_THROW(take(ended), boost::system::system_error);
}

TEST(Notify, PermitAndWakeOrder) {
  Notify notify;
  asio::io_context ioc;

  // One stored permit at most: two notifications before anyone waits satisfy one wait.
  notify.notify_one();
  notify.notify_one();
  auto first = asio::co_spawn(ioc, notify.notified(), asio::use_future);
  auto second = asio::co_spawn(ioc, notify.notified(), asio::use_future);
  drain(ioc);
  EXPECT_EQ(first.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(second.wait_for(0s), std::future_status::timeout);

  // notify_one wakes the longest waiting only.
  auto third = asio::co_spawn(ioc, notify.notified(), asio::use_future);
  drain(ioc);
  notify.notify_one();
  drain(ioc);
  EXPECT_EQ(second.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(third.wait_for(0s), std::future_status::timeout);

  // notify_all wakes everyone waiting and leaves no permit behind.
  auto fourth = asio::co_spawn(ioc, notify.notified(), asio::use_future);
  drain(ioc);
  notify.notify_all();
  drain(ioc);
  EXPECT_EQ(third.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(fourth.wait_for(0s), std::future_status::ready);
  auto fifth = asio::co_spawn(ioc, notify.notified(), asio::use_future);
  drain(ioc);
  EXPECT_EQ(fifth.wait_for(0s), std::future_status::timeout);
  notify.notify_one();
  run_bounded(ioc, 1);
  take(fifth);
}

}  // namespace
