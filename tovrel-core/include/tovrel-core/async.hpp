#pragma once
// Asynchronous building blocks on Boost.Asio for the daemon's coroutines:
//   AsyncMutex  a FIFO mutex: waiters suspend (never block a worker thread) and are served in
//               arrival order; plain threads (the command line) can take it with a blocking call.
//   Broadcast   a bounded multi-consumer channel: every subscriber sees every value sent after it
//               subscribed; a subscriber that falls more than `capacity` values (or, with a
//               weight, more than the kept bytes) behind is told how many values it missed
//               (lagged) and continues with the oldest value still kept; values sent without
//               subscribers are dropped.
//   Watch       a cell holding the latest value; waiters are woken when it changes.
//   BoundedQueue a bounded FIFO between one producer and one consumer, bounded in items and, with a
//               weight, in bytes: the producer waits while it is full; either side can end it.
//   Notify      a wake-up signal: one stored permit when nobody waits.
//
// Common rules for every waiting operation below (lock, recv, changed, notified):
//   - The waiting coroutine suspends; it is resumed on its own executor through a post, never
//     inline inside the call that woke it (unlock, send, set, notify). So does the mutex's
//     hand-over: the new owner may run on another thread while the releaser goes on with
//     whatever it does after unlocking.
//   - A waiting operation counts as outstanding work of its executor, like a timer wait:
//     io_context::run() does not return while a coroutine waits on one of these.
//   - Per-operation cancellation (asio cancellation slots, so `x.recv() || timer.async_wait()`
//     works): a cancelled wait leaves its queue at once and throws
//     boost::system::system_error(operation_aborted) in the waiting coroutine.
//   - Shutdown: when the execution context of a waiting coroutine is destroyed, its pending
//     waits are destroyed with it (the coroutine frames are freed, nothing is resumed) and the
//     queues forget them, whether or not the primitive still exists; the primitive stays usable
//     from other contexts and threads. As with any asio object, no other thread may wake a
//     waiter of a context while that context is being destroyed.
//   - Every primitive's state is shared with its guards, receivers and waiters, so destroying
//     the primitive object first is safe.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>
#include <boost/system/system_error.hpp>

namespace tovrel::async {

namespace asio = boost::asio;

namespace detail {

class WaitList;
class WaitService;

// One suspended operation queued on a WaitList. Exactly one party "claims" it (the waker, a
// canceller, the shutdown of its execution context, or the destruction of its list) and only
// that party completes or destroys it.
class WaitNode {
 public:
  WaitNode(const WaitNode&) = delete;
  WaitNode& operator=(const WaitNode&) = delete;
  virtual ~WaitNode() = default;

  bool try_claim() noexcept { return !claimed_.exchange(true, std::memory_order_acq_rel); }
  bool claimed() const noexcept { return claimed_.load(std::memory_order_acquire); }

  // Resumes the operation with `ec` on its own executor (a post). Called once, by the claimer,
  // without any list lock held.
  virtual void complete(boost::system::error_code ec) = 0;
  // Destroys the operation without resuming it: its execution context is shutting down.
  virtual void abandon() noexcept = 0;

 protected:
  // `ex` is the executor of the waiting operation (its context's registry learns about the
  // node); a node without an executor (a blocked thread) passes none.
  WaitNode(const std::shared_ptr<WaitList>& list, const asio::any_io_executor* ex);

 private:
  friend class WaitList;
  friend class WaitService;
  friend void cancel_wait(const std::weak_ptr<WaitNode>& node);
  friend bool claim_and_unlist(WaitNode& node);
  friend bool park(const std::shared_ptr<WaitNode>& node, const std::function<bool()>& ready,
                   std::weak_ptr<WaitNode>* parked);

  std::atomic<bool> claimed_{false};
  std::weak_ptr<WaitList> list_;  // set once at construction
  // Guarded by the list's mutex.
  bool listed_ = false;
  std::list<std::shared_ptr<WaitNode>>::iterator list_pos_;
  // Guarded by the service's mutex.
  WaitService* service_ = nullptr;
  bool registered_ = false;
  std::list<std::weak_ptr<WaitNode>>::iterator service_pos_;
};

// A FIFO of suspended operations plus the mutex that guards it and the owning primitive's state.
class WaitList {
 public:
  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Operations still queued (their coroutines could no longer be woken) are cancelled.
  ~WaitList();

  std::mutex& mutex() { return mutex_; }

  // The following require mutex() to be held.
  // Removes and returns the first operation still waiting (claimed), or null when none.
  std::shared_ptr<WaitNode> take_one();
  // Removes and returns every operation still waiting (claimed), oldest first.
  std::vector<std::shared_ptr<WaitNode>> take_all();
  // Queues an operation that no execution context knows about (a blocked thread).
  void push(const std::shared_ptr<WaitNode>& node);
  std::size_t size() const;

 private:
  friend class WaitService;
  friend void cancel_wait(const std::weak_ptr<WaitNode>& node);
  friend bool claim_and_unlist(WaitNode& node);
  friend bool park(const std::shared_ptr<WaitNode>& node, const std::function<bool()>& ready,
                   std::weak_ptr<WaitNode>* parked);
  void erase(WaitNode& node);  // mutex held

  std::mutex mutex_;
  std::list<std::shared_ptr<WaitNode>> nodes_;
};

// Queues `node` on its list unless `ready()` (evaluated under the list's mutex) returns true; in
// that case the node is claimed and park returns true: the caller completes it. Returns false
// when the node was queued (or already cancelled). `*parked` (when given) is set, under the
// mutex, to the queued node so its owner can cancel it later.
bool park(const std::shared_ptr<WaitNode>& node, const std::function<bool()>& ready,
          std::weak_ptr<WaitNode>* parked);

// Cancels a queued operation: it leaves its list and completes with operation_aborted. Does
// nothing when the operation is gone or already claimed.
void cancel_wait(const std::weak_ptr<WaitNode>& node);

// Arms the cancellation slot of a waiting operation (when connected) to cancel `node`. Call it
// before the node is parked.
void install_cancellation(asio::cancellation_slot slot, const std::shared_ptr<WaitNode>& node);

// Resumes taken operations with success.
void resume_all(std::vector<std::shared_ptr<WaitNode>>& nodes);

using WakeHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// Creates and parks a wake-up wait (see park); completes it at once when `ready()` holds.
void park_wake(const std::shared_ptr<WaitList>& list, asio::any_io_executor ex,
               WakeHandler handler, const std::function<bool()>& ready,
               std::weak_ptr<WaitNode>* parked);

// Suspends the calling coroutine until woken through `list` (take_one/take_all), unless
// `ready()` already holds under the list's mutex. `ready` may have side effects (take a value)
// and must stay valid until the returned awaitable finishes.
template <class Ready>
asio::awaitable<void> async_wake(const std::shared_ptr<WaitList>& list, Ready& ready,
                                 std::weak_ptr<WaitNode>* parked = nullptr) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(boost::system::error_code)>(
      [list, &ready, parked](auto handler) {
        asio::any_io_executor ex = asio::get_associated_executor(handler);
        park_wake(list, std::move(ex), WakeHandler(std::move(handler)),
                  std::function<bool()>([&ready] { return static_cast<bool>(ready()); }), parked);
      },
      asio::use_awaitable);
}

}  // namespace detail

class AsyncMutex {
 private:
  struct State;

 public:
  // Owns the mutex while it holds it; releasing hands the mutex directly to the next waiter.
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    void unlock();
    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  // The state is shared with guards and waiters: a guard outliving the mutex object still
  // releases correctly and queued waiters are still served in order.
  ~AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  // Suspends the calling coroutine until the mutex is its own; waiters are served first come,
  // first served. The coroutine resumes on its own executor. Cancellable (throws
  // system_error(operation_aborted) and leaves the queue).
  asio::awaitable<Guard> lock();
  // Blocks the calling thread; queued in the same FIFO order as the coroutines. Never call it
  // on a thread that runs the io_context.
  Guard lock_blocking();
  // Takes the mutex only when it is free (never ahead of queued waiters: a free mutex has none).
  std::optional<Guard> try_lock();
  // Number of queued waiters (coroutines and threads); for diagnostics and tests.
  std::size_t waiting() const;

 private:
  static void release(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

// A multi-producer, multi-consumer broadcast channel of T (copied to every receiver).
template <class T>
class Broadcast {
 public:
  // The receiver fell behind: `missed` values were dropped before it could read them.
  struct Lagged {
    std::uint64_t missed = 0;
  };
  // The Broadcast was closed (or destroyed) and this receiver has read everything sent before.
  struct Closed {};
  using RecvResult = std::variant<T, Lagged, Closed>;
  // How many bytes a value holds, for a channel bounded in bytes.
  using Weigh = std::function<std::size_t(const T&)>;

 private:
  struct Shared {
    Shared(std::size_t cap, std::size_t bytes, Weigh w)
        : capacity(cap == 0 ? 1 : cap), max_bytes(bytes), weigh(std::move(w)) {}
    std::shared_ptr<detail::WaitList> waiters = std::make_shared<detail::WaitList>();
    std::size_t capacity;
    std::size_t max_bytes;
    Weigh weigh;                 // none: values weigh nothing
    std::size_t bytes = 0;       // the weight of what `buffer` keeps
    std::deque<T> buffer;        // the last values kept; buffer[0] has number `head`
    std::deque<std::size_t> weights;  // the weight of each kept value (with a weigh only)
    std::uint64_t head = 0;      // number of the oldest value kept
    std::uint64_t tail = 0;      // number the next value sent gets
    std::size_t receivers = 0;
    bool closed = false;
  };

  struct ReceiverCore {
    std::shared_ptr<Shared> shared;
    std::uint64_t next = 0;  // number of the next value to read
    std::weak_ptr<detail::WaitNode> parked;
    bool detached = false;

    // Under the mutex: the next result, when there is one.
    std::optional<RecvResult> take() {
      Shared& s = *shared;
      if (next < s.head) {
        const std::uint64_t missed = s.head - next;
        next = s.head;
        return RecvResult(std::in_place_index<1>, Lagged{missed});
      }
      if (next < s.tail) {
        const auto index = static_cast<std::size_t>(next - s.head);
        ++next;
        return RecvResult(std::in_place_index<0>, s.buffer[index]);
      }
      if (s.closed) return RecvResult(std::in_place_index<2>);
      return std::nullopt;
    }
  };

 public:
  class Receiver {
   public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
      if (this != &other) {
        detach();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    // A recv still waiting on this receiver is cancelled (it throws operation_aborted).
    ~Receiver() { detach(); }

    // The next value in publication order, Lagged once after falling behind, or Closed. One
    // recv at a time per receiver. A default-constructed or moved-from receiver is Closed.
    asio::awaitable<RecvResult> recv() {
      std::shared_ptr<ReceiverCore> core = core_;  // keeps the state alive while we wait
      if (!core) co_return RecvResult(std::in_place_index<2>);
      const std::shared_ptr<detail::WaitList> waiters = core->shared->waiters;
      for (;;) {
        std::optional<RecvResult> out;
        auto take = [&] {
          out = core->take();
          return out.has_value();
        };
        {
          std::lock_guard lock(waiters->mutex());
          if (core->detached)
            throw boost::system::system_error(asio::error::operation_aborted);
          take();
        }
        if (!out) co_await detail::async_wake(waiters, take, &core->parked);
        if (out) co_return std::move(*out);
      }
    }

   private:
    friend class Broadcast;
    explicit Receiver(std::shared_ptr<ReceiverCore> core) : core_(std::move(core)) {}
    void detach() {
      if (!core_) return;
      std::weak_ptr<detail::WaitNode> parked;
      std::deque<T> unread;  // freed outside the lock
      {
        std::lock_guard lock(core_->shared->waiters->mutex());
        Shared& s = *core_->shared;
        core_->detached = true;
        parked = core_->parked;
        if (--s.receivers == 0) {
          // Nobody can read the kept values any more: a later subscriber starts after them.
          unread.swap(s.buffer);
          s.weights.clear();
          s.bytes = 0;
          s.head = s.tail;
        }
      }
      detail::cancel_wait(parked);
      core_.reset();
    }
    std::shared_ptr<ReceiverCore> core_;
  };

  // Keeps at most `capacity` values (at least 1) for receivers that are behind and, with a
  // `weigh`, at most `max_bytes` of them: the oldest go first, as if more values had been sent.
  // The newest value is always kept, however heavy.
  explicit Broadcast(std::size_t capacity, std::size_t max_bytes = SIZE_MAX, Weigh weigh = nullptr)
      : shared_(std::make_shared<Shared>(capacity, max_bytes, std::move(weigh))) {}
  ~Broadcast() { close(); }
  Broadcast(const Broadcast&) = delete;
  Broadcast& operator=(const Broadcast&) = delete;

  // Hands `value` to every current receiver without waiting; returns their number, 0 when there
  // is none (or the channel is closed) and the value was dropped.
  std::size_t send(T value) {
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    std::size_t receivers = 0;
    std::size_t weight = 0;
    if (shared_->weigh) {
      // A value nobody will read is dropped unweighed (the daemon sends an event per capture,
      // mostly with no subscriber).
      {
        std::lock_guard lock(shared_->waiters->mutex());
        if (shared_->closed || shared_->receivers == 0) return 0;
      }
      // Weighed outside the lock: a heavy value does not hold up senders and receivers.
      weight = shared_->weigh(value);
    }
    {
      std::lock_guard lock(shared_->waiters->mutex());
      Shared& s = *shared_;
      if (s.closed || s.receivers == 0) return 0;
      s.buffer.push_back(std::move(value));
      if (s.weigh) s.weights.push_back(weight);
      s.bytes += weight;
      ++s.tail;
      while (s.buffer.size() > s.capacity || (s.bytes > s.max_bytes && s.buffer.size() > 1)) {
        s.buffer.pop_front();
        if (s.weigh) {
          s.bytes -= s.weights.front();
          s.weights.pop_front();
        }
        ++s.head;
      }
      receivers = s.receivers;
      woken = shared_->waiters->take_all();
    }
    detail::resume_all(woken);
    return receivers;
  }

  // A receiver of every value sent from now on.
  Receiver subscribe() {
    auto core = std::make_shared<ReceiverCore>();
    core->shared = shared_;
    std::lock_guard lock(shared_->waiters->mutex());
    core->next = shared_->tail;
    ++shared_->receivers;
    return Receiver(std::move(core));
  }

  std::size_t receivers_count() const {
    std::lock_guard lock(shared_->waiters->mutex());
    return shared_->receivers;
  }

  // Ends the channel: later sends are dropped; receivers read what is left, then Closed.
  void close() {
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    {
      std::lock_guard lock(shared_->waiters->mutex());
      if (shared_->closed) return;
      shared_->closed = true;
      woken = shared_->waiters->take_all();
    }
    detail::resume_all(woken);
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// A cell holding the latest value of T with a version that grows with every change.
template <class T>
class Watch {
  struct Shared {
    explicit Shared(T v) : value(std::move(v)) {}
    std::shared_ptr<detail::WaitList> waiters = std::make_shared<detail::WaitList>();
    T value;
    std::uint64_t version = 0;
    bool closed = false;
  };

  struct SubscriberCore {
    std::shared_ptr<Shared> shared;
    std::uint64_t seen = 0;
    std::weak_ptr<detail::WaitNode> parked;
    bool detached = false;
  };

 public:
  // Follows one Watch: remembers the last version it saw. Apart from changed(), its members
  // need a subscriber obtained from subscribe() (not default-constructed or moved-from).
  class Subscriber {
   public:
    Subscriber() = default;
    Subscriber(Subscriber&&) noexcept = default;
    Subscriber& operator=(Subscriber&& other) noexcept {
      if (this != &other) {
        detach();
        core_ = std::move(other.core_);
      }
      return *this;
    }
    Subscriber(const Subscriber&) = delete;
    Subscriber& operator=(const Subscriber&) = delete;
    // A changed() still waiting on this subscriber is cancelled.
    ~Subscriber() { detach(); }

    // Waits until the value has a version newer than the last one this subscriber saw, marks
    // it seen and returns the value. Several changes before the call count as one. Throws
    // system_error(operation_aborted) when cancelled, when the Watch is closed with nothing new,
    // and on a default-constructed or moved-from subscriber.
    asio::awaitable<T> changed() {
      std::shared_ptr<SubscriberCore> core = core_;
      if (!core) throw boost::system::system_error(asio::error::operation_aborted);
      const std::shared_ptr<detail::WaitList> waiters = core->shared->waiters;
      for (;;) {
        std::optional<T> out;
        bool closed = false;
        auto take = [&] {
          Shared& s = *core->shared;
          if (s.version != core->seen) {
            core->seen = s.version;
            out.emplace(s.value);
          } else if (s.closed || core->detached) {
            closed = true;
          }
          return out.has_value() || closed;
        };
        {
          std::lock_guard lock(waiters->mutex());
          take();
        }
        if (!out && !closed) co_await detail::async_wake(waiters, take, &core->parked);
        if (out) co_return std::move(*out);
        if (closed) throw boost::system::system_error(asio::error::operation_aborted);
      }
    }

    // The current value, marked as seen.
    T get() {
      std::lock_guard lock(core_->shared->waiters->mutex());
      core_->seen = core_->shared->version;
      return core_->shared->value;
    }
    // The version last seen by this subscriber.
    std::uint64_t seen_version() const {
      std::lock_guard lock(core_->shared->waiters->mutex());
      return core_->seen;
    }
    // True when the value changed since this subscriber last looked.
    bool has_changed() const {
      std::lock_guard lock(core_->shared->waiters->mutex());
      return core_->seen != core_->shared->version;
    }

   private:
    friend class Watch;
    explicit Subscriber(std::shared_ptr<SubscriberCore> core) : core_(std::move(core)) {}
    void detach() {
      if (!core_) return;
      std::weak_ptr<detail::WaitNode> parked;
      {
        std::lock_guard lock(core_->shared->waiters->mutex());
        core_->detached = true;
        parked = core_->parked;
      }
      detail::cancel_wait(parked);
      core_.reset();
    }
    std::shared_ptr<SubscriberCore> core_;
  };

  explicit Watch(T initial = T{}) : shared_(std::make_shared<Shared>(std::move(initial))) {}
  // Closes: waiting subscribers are released (their changed() throws operation_aborted).
  ~Watch() {
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    {
      std::lock_guard lock(shared_->waiters->mutex());
      shared_->closed = true;
      woken = shared_->waiters->take_all();
    }
    detail::resume_all(woken);
  }
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Replaces the value, bumps the version and wakes every waiting subscriber.
  void set(T value) {
    modify([&value](T& v) { v = std::move(value); });
  }
  // Applies `f(T&)` under the lock (e.g. to add 1 to a counter), bumps the version and wakes
  // every waiting subscriber.
  template <class F>
  void modify(F&& f) {
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    {
      std::lock_guard lock(shared_->waiters->mutex());
      std::forward<F>(f)(shared_->value);
      ++shared_->version;
      woken = shared_->waiters->take_all();
    }
    detail::resume_all(woken);
  }
  T get() const {
    std::lock_guard lock(shared_->waiters->mutex());
    return shared_->value;
  }
  std::uint64_t version() const {
    std::lock_guard lock(shared_->waiters->mutex());
    return shared_->version;
  }
  // A subscriber that has seen the current version.
  Subscriber subscribe() {
    auto core = std::make_shared<SubscriberCore>();
    core->shared = shared_;
    std::lock_guard lock(shared_->waiters->mutex());
    core->seen = shared_->version;
    return Subscriber(std::move(core));
  }

 private:
  std::shared_ptr<Shared> shared_;
};

// A bounded FIFO queue of T between one producer and one consumer, each on any thread: the
// producer waits while it is full, the consumer takes what is queued and waits for more. Either
// side can end it: the producer's finish() lets the consumer read what is left and then see the
// end; the consumer's close_consumer() drops what is queued and makes every push return false,
// so a producer never waits for ever on a consumer that has gone.
template <class T>
class BoundedQueue {
 public:
  // How many bytes an item holds, for a queue bounded in bytes.
  using Weigh = std::function<std::size_t(const T&)>;

 private:
  enum class Push { Pushed, Full, Gone };

  struct Shared {
    Shared(std::size_t cap, std::size_t bytes, Weigh w)
        : capacity(cap == 0 ? 1 : cap), max_bytes(bytes), weigh(std::move(w)) {}
    std::shared_ptr<detail::WaitList> waiters = std::make_shared<detail::WaitList>();
    // Guarded by waiters->mutex().
    std::deque<T> items;
    std::size_t capacity;
    std::size_t max_bytes;
    Weigh weigh;            // none: items weigh nothing
    std::size_t bytes = 0;  // the weight of `items`
    bool finished = false;
    bool consumer_gone = false;

    std::size_t weight_of(const T& item) const { return weigh ? weigh(item) : 0; }
    // Under the mutex. An empty queue takes any one item, however heavy: an item over the
    // bound is never refused for ever.
    bool has_room(std::size_t weight) const {
      if (items.empty()) return true;
      return items.size() < capacity && weight <= max_bytes && bytes <= max_bytes - weight;
    }
  };

 public:
  enum class Pop { Item, Empty, Finished };

  // Holds at most `capacity` items (at least 1) and, with a `weigh`, at most `max_bytes` of them
  // (but always one item).
  explicit BoundedQueue(std::size_t capacity, std::size_t max_bytes = SIZE_MAX, Weigh weigh = nullptr)
      : shared_(std::make_shared<Shared>(capacity, max_bytes, std::move(weigh))) {}
  BoundedQueue(const BoundedQueue&) = delete;
  BoundedQueue& operator=(const BoundedQueue&) = delete;

  // Waits for room; false when the consumer has gone (the item is dropped).
  asio::awaitable<bool> push(T item) {
    const std::shared_ptr<Shared> shared = shared_;
    const std::size_t weight = shared->weight_of(item);
    for (;;) {
      Push result = Push::Full;
      auto ready = [&] {
        result = shared->consumer_gone ? Push::Gone : place(*shared, item, weight);
        return result != Push::Full;
      };
      bool done = false;
      {
        std::lock_guard lock(shared->waiters->mutex());
        done = ready();
      }
      if (!done) co_await detail::async_wake(shared->waiters, ready);
      if (result == Push::Gone) co_return false;
      if (result == Push::Pushed) {
        wake_all(*shared);
        co_return true;
      }
    }
  }

  // The producer is done: the consumer reads what is left, then sees Finished.
  void finish() {
    {
      std::lock_guard lock(shared_->waiters->mutex());
      shared_->finished = true;
    }
    wake_all(*shared_);
  }

  // Moves the oldest item into `out` (Item), or says there is none yet (Empty) or will be none
  // (Finished).
  Pop try_pop(T& out) {
    {
      std::lock_guard lock(shared_->waiters->mutex());
      if (shared_->items.empty()) return shared_->finished ? Pop::Finished : Pop::Empty;
      out = std::move(shared_->items.front());
      shared_->items.pop_front();
      // Weighed again rather than remembered: an item's weight depends only on the item.
      shared_->bytes -= std::min(shared_->bytes, shared_->weight_of(out));
      if (shared_->items.empty()) shared_->bytes = 0;
    }
    wake_all(*shared_);
    return Pop::Item;
  }

  // Returns once an item is queued or the producer finished. Cancellable.
  asio::awaitable<void> wait_readable() {
    const std::shared_ptr<Shared> shared = shared_;
    auto ready = [&shared] { return !shared->items.empty() || shared->finished; };
    bool done = false;
    {
      std::lock_guard lock(shared->waiters->mutex());
      done = ready();
    }
    if (!done) co_await detail::async_wake(shared->waiters, ready);
  }

  // The consumer has gone: what is queued is dropped, a waiting and every later push return false.
  void close_consumer() {
    std::deque<T> dropped;
    {
      std::lock_guard lock(shared_->waiters->mutex());
      shared_->consumer_gone = true;
      dropped.swap(shared_->items);
      shared_->bytes = 0;
    }
    wake_all(*shared_);
  }

 private:
  // Under the mutex, the consumer still there.
  static Push place(Shared& shared, T& item, std::size_t weight) {
    if (!shared.has_room(weight)) return Push::Full;
    shared.items.push_back(std::move(item));
    shared.bytes += weight;
    return Push::Pushed;
  }

  static void wake_all(Shared& shared) {
    std::vector<std::shared_ptr<detail::WaitNode>> woken;
    {
      std::lock_guard lock(shared.waiters->mutex());
      woken = shared.waiters->take_all();
    }
    detail::resume_all(woken);
  }

  std::shared_ptr<Shared> shared_;
};

// A wake-up signal. notify_one wakes the longest waiting notified() or, when nobody waits,
// stores one permit (at most one) that the next notified() consumes at once. A notification
// delivered to a wait that is being cancelled at the same moment is consumed by that wait.
class Notify {
 public:
  Notify();
  // Waiters still queued are released with operation_aborted.
  ~Notify();
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one();
  // Wakes every current waiter; stores no permit.
  void notify_all();
  // Returns when notified (or at once when a permit is stored, consuming it). Cancellable.
  asio::awaitable<void> notified();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace tovrel::async
