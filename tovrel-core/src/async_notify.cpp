// Notify: a wake-up signal with at most one stored permit.
#include "tovrel-core/async.hpp"

namespace tovrel::async {

// A waiting notified() holds its own reference to this block, so the mutex and the permit outlive
// a Notify that is destroyed meanwhile.
struct Notify::Shared {
  std::shared_ptr<detail::WaitList> waiters = std::make_shared<detail::WaitList>();
  bool permit = false;  // guarded by waiters->mutex()
};

Notify::Notify() : shared_(std::make_shared<Shared>()) {}

Notify::~Notify() {
  std::vector<std::shared_ptr<detail::WaitNode>> left;
  {
    std::lock_guard lock(shared_->waiters->mutex());
    left = shared_->waiters->take_all();
  }
  for (auto& node : left) node->complete(asio::error::operation_aborted);
}

void Notify::notify_one() {
  std::shared_ptr<detail::WaitNode> node;
  {
    std::lock_guard lock(shared_->waiters->mutex());
    node = shared_->waiters->take_one();
    // A permit is stored only when no waiter could be claimed, and it is a flag, not a count:
    // three calls with nobody waiting let just one later notified() through.
    if (!node) {
      shared_->permit = true;
      return;
    }
  }
  node->complete({});
}

void Notify::notify_all() {
  std::vector<std::shared_ptr<detail::WaitNode>> woken;
  {
    std::lock_guard lock(shared_->waiters->mutex());
    woken = shared_->waiters->take_all();
  }
  detail::resume_all(woken);
}

asio::awaitable<void> Notify::notified() {
  std::shared_ptr<Shared> shared = shared_;  // a Notify destroyed meanwhile aborts the wait
  auto take_permit = [&shared] {
    if (!shared->permit) return false;
    shared->permit = false;
    return true;
  };
  {
    std::lock_guard lock(shared->waiters->mutex());
    if (take_permit()) co_return;
  }
  // The permit is tested a second time through take_permit, since a notify_one() may store it
  // between the lock above and the queueing.
  co_await detail::async_wake(shared->waiters, take_permit);
}

}  // namespace tovrel::async
