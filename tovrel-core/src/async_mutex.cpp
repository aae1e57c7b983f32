// The FIFO asynchronous mutex. Ownership passes from the releasing guard straight to the first
// waiter (no barging): the mutex stays locked across the hand-over, so neither try_lock nor a
// newcomer can slip in ahead of the queue.
#include <condition_variable>

#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>

#include "tovrel-core/async.hpp"

namespace tovrel::async {

struct AsyncMutex::State {
  std::shared_ptr<detail::WaitList> waiters = std::make_shared<detail::WaitList>();
  bool locked = false;  // guarded by waiters->mutex()
};

namespace {

using LockHandler =
    asio::any_completion_handler<void(boost::system::error_code, AsyncMutex::Guard)>;

// A queued waiter of the mutex: it receives the guard that owns the mutex.
class LockNode : public detail::WaitNode {
 public:
  using detail::WaitNode::WaitNode;
  // Called with the list's mutex held for a blocked thread, without it for a coroutine.
  virtual void grant(AsyncMutex::Guard guard) = 0;
  virtual bool blocking() const = 0;
};

class CoroutineLockNode final : public LockNode {
 public:
  CoroutineLockNode(const std::shared_ptr<detail::WaitList>& list,
                    const asio::any_io_executor& ex, LockHandler handler)
      : LockNode(list, &ex),
        handler_(std::move(handler)),
        work_(asio::prefer(ex, asio::execution::outstanding_work.tracked)) {}

  // The guard travels inside the queued function: if that function is destroyed without
  // running (its context shut down), the guard hands the mutex on to the next waiter.
  //
  // A hand-over is posted, never queued as a continuation of the releasing handler: a
  // continuation (asio::defer) runs only once the releaser's handler returns, so whatever the
  // releaser does after unlocking (a reply of tens of megabytes built right after the store is
  // released) would keep the new owner, and everyone queued behind it, waiting; every owner of
  // a busy mutex would also end up on that one thread. Posted, the new owner runs on any free
  // thread while the releaser goes on.
  void grant(AsyncMutex::Guard guard) override { queue(boost::system::error_code(), std::move(guard)); }
  bool blocking() const override { return false; }
  void complete(boost::system::error_code ec) override { queue(ec, AsyncMutex::Guard()); }
  void abandon() noexcept override {
    LockHandler handler(std::move(handler_));
    handler = nullptr;
    work_ = asio::any_io_executor();
  }
  asio::cancellation_slot slot() const { return handler_.get_cancellation_slot(); }

 private:
  void queue(boost::system::error_code ec, AsyncMutex::Guard guard) {
    asio::any_io_executor ex = std::move(work_);
    asio::post(ex, [handler = std::move(handler_), ec, guard = std::move(guard)]() mutable {
      std::move(handler)(ec, std::move(guard));
    });
  }

  LockHandler handler_;
  asio::any_io_executor work_;
};

class BlockingLockNode final : public LockNode {
 public:
  explicit BlockingLockNode(const std::shared_ptr<detail::WaitList>& list)
      : LockNode(list, nullptr) {}
  void grant(AsyncMutex::Guard guard) override {
    guard_ = std::move(guard);
    granted_ = true;
    // Notified under the mutex: the thread cannot return (and free this node) before.
    ready_.notify_one();
  }
  bool blocking() const override { return true; }
  // A blocked thread is never cancelled nor tied to an execution context.
  void complete(boost::system::error_code) override {}
  void abandon() noexcept override {}

  AsyncMutex::Guard wait(std::unique_lock<std::mutex>& lock) {
    ready_.wait(lock, [this] { return granted_; });
    return std::move(guard_);
  }

 private:
  std::condition_variable ready_;
  bool granted_ = false;
  AsyncMutex::Guard guard_;
};

}  // namespace

AsyncMutex::Guard::Guard(Guard&& other) noexcept : state_(std::move(other.state_)) {}

AsyncMutex::Guard& AsyncMutex::Guard::operator=(Guard&& other) noexcept {
  if (this != &other) {
    unlock();
    state_ = std::move(other.state_);
  }
  return *this;
}

AsyncMutex::Guard::~Guard() { unlock(); }

void AsyncMutex::Guard::unlock() {
  if (state_) AsyncMutex::release(std::move(state_));
}

AsyncMutex::AsyncMutex() : state_(std::make_shared<State>()) {}

AsyncMutex::~AsyncMutex() = default;

void AsyncMutex::release(std::shared_ptr<State> state) {
  std::shared_ptr<LockNode> next;
  {
    std::lock_guard lock(state->waiters->mutex());
    next = std::static_pointer_cast<LockNode>(state->waiters->take_one());
    if (!next) {
      state->locked = false;
      return;
    }
    if (next->blocking()) {
      next->grant(Guard(state));
      return;
    }
  }
  // Resumed through a post on the waiter's executor, never inline: a chain of hand-overs
  // cannot grow the stack.
  next->grant(Guard(std::move(state)));
}

asio::awaitable<AsyncMutex::Guard> AsyncMutex::lock() {
  std::shared_ptr<State> state = state_;
  bool acquired = false;
  {
    std::lock_guard lock(state->waiters->mutex());
    if (!state->locked) {
      state->locked = true;
      acquired = true;
    }
  }
  if (acquired) co_return Guard(std::move(state));

  // A named initiation: g++ 12 destroys a temporary lambda with non-trivial captures that is
  // passed to async_initiate inside a co_await expression of a coroutine twice.
  auto initiation = [state](auto handler) {
    asio::any_io_executor ex = asio::get_associated_executor(handler);
    auto node = std::make_shared<CoroutineLockNode>(state->waiters, ex,
                                                    LockHandler(std::move(handler)));
    detail::install_cancellation(node->slot(), node);
    // The mutex may have been released since the first look; the queue is then empty.
    const bool free_now = detail::park(
        node,
        [&state] {
          if (state->locked) return false;
          state->locked = true;
          return true;
        },
        nullptr);
    if (free_now) node->grant(Guard(state));
  };
  Guard guard = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                              void(boost::system::error_code, Guard)>(
      initiation, asio::use_awaitable);
  co_return guard;
}

AsyncMutex::Guard AsyncMutex::lock_blocking() {
  std::unique_lock lock(state_->waiters->mutex());
  if (!state_->locked) {
    state_->locked = true;
    return Guard(state_);
  }
  auto node = std::make_shared<BlockingLockNode>(state_->waiters);
  state_->waiters->push(node);
  return node->wait(lock);
}

std::optional<AsyncMutex::Guard> AsyncMutex::try_lock() {
  std::lock_guard lock(state_->waiters->mutex());
  if (state_->locked) return std::nullopt;
  state_->locked = true;
  return Guard(state_);
}

std::size_t AsyncMutex::waiting() const {
  std::lock_guard lock(state_->waiters->mutex());
  return state_->waiters->size();
}

}  // namespace tovrel::async
