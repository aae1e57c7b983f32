#pragma once
// Asynchronous building blocks on Boost.Asio for the daemon's coroutines:
//   AsyncMutex  a FIFO mutex: waiters suspend (never block a worker thread) and are served in
//               arrival order; plain threads (the command line) can take it with a blocking call.
//   Broadcast   a bounded multi-consumer channel: every subscriber sees every value sent after it
//               subscribed; a subscriber that falls more than `capacity` behind is told how many
//               values it missed (lagged) and continues with the oldest value still kept; values
//               sent without subscribers are dropped.
//   Watch       a cell holding the latest value; waiters are woken when it changes.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

namespace tovrel::async {

namespace asio = boost::asio;

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    void unlock();
    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* m) : mutex_(m) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex();
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends the calling coroutine until the mutex is its own; waiters are served first come,
  // first served. The coroutine resumes on its own executor.
  asio::awaitable<Guard> lock();
  // Blocks the calling thread; queued in the same FIFO order as the coroutines. Never call it
  // on a thread that runs the io_context.
  Guard lock_blocking();
  std::optional<Guard> try_lock();

 private:
  struct State;
  void release();
  std::unique_ptr<State> state_;
};

}  // namespace tovrel::async
