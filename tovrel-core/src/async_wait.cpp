// The waiting machinery shared by the asynchronous primitives: queues of suspended operations,
// their cancellation, and a per-execution-context registry that destroys the operations still
// waiting when their context shuts down.
#include "tovrel-core/async.hpp"

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>

namespace tovrel::async::detail {

// Knows every operation waiting on behalf of one execution context. The context shuts its
// services down (newest first, so before its scheduler) when it is destroyed; the operations
// still waiting are then destroyed like any other pending asio operation would be.
bool claim_and_unlist(WaitNode& node);

class WaitService final : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;

  explicit WaitService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<WaitNode>& node) {
    std::lock_guard lock(mutex_);
    node->service_pos_ = nodes_.insert(nodes_.end(), node);
    node->registered_ = true;
  }

  void remove(WaitNode& node) {
    std::lock_guard lock(mutex_);
    if (!node.registered_) return;
    nodes_.erase(node.service_pos_);
    node.registered_ = false;
  }

 private:
  void shutdown() override {
    std::list<std::weak_ptr<WaitNode>> nodes;
    {
      std::lock_guard lock(mutex_);
      nodes.swap(nodes_);
      for (auto& weak : nodes)
        if (auto node = weak.lock()) node->registered_ = false;
    }
    // Destroying a coroutine frame may run destructors that use the primitives again (a guard
    // handing the mutex on); no lock is held here.
    for (auto& weak : nodes) {
      auto node = weak.lock();
      if (node && claim_and_unlist(*node)) node->abandon();
    }
  }

  std::mutex mutex_;
  std::list<std::weak_ptr<WaitNode>> nodes_;
};

// Every claim of a queued node happens under its list's mutex, so a party that decides under
// that mutex (park evaluating readiness, a waker taking the first waiter) never races with a
// canceller: a value taken or a mutex granted always reaches the operation.
bool claim_and_unlist(WaitNode& node) {
  std::shared_ptr<WaitList> list = node.list_.lock();
  if (!list) return node.try_claim();
  std::lock_guard lock(list->mutex_);
  if (!node.try_claim()) return false;
  list->erase(node);
  return true;
}

namespace {

void unregister(WaitNode& node, WaitService* service) {
  if (service != nullptr) service->remove(node);
}

// Installed in the cancellation slot of a waiting operation.
struct CancelWait {
  std::weak_ptr<WaitNode> node;
  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) != asio::cancellation_type::none)
      cancel_wait(node);
  }
};

// A coroutine waiting to be woken.
class WakeNode final : public WaitNode {
 public:
  WakeNode(const std::shared_ptr<WaitList>& list, const asio::any_io_executor& ex,
           WakeHandler handler)
      : WaitNode(list, &ex),
        handler_(std::move(handler)),
        work_(asio::prefer(ex, asio::execution::outstanding_work.tracked)) {}

  void complete(boost::system::error_code ec) override {
    asio::any_io_executor ex = std::move(work_);
    asio::post(ex, [handler = std::move(handler_), ec]() mutable { std::move(handler)(ec); });
  }

  void abandon() noexcept override {
    WakeHandler handler(std::move(handler_));
    // The handler (and the coroutine it owns) goes first, while the work is still counted.
    handler = nullptr;
    work_ = asio::any_io_executor();
  }

  asio::cancellation_slot slot() const { return handler_.get_cancellation_slot(); }

 private:
  WakeHandler handler_;
  asio::any_io_executor work_;
};

}  // namespace

WaitNode::WaitNode(const std::shared_ptr<WaitList>& list, const asio::any_io_executor* ex)
    : list_(list) {
  if (ex != nullptr) {
    asio::execution_context& ctx = asio::query(*ex, asio::execution::context);
    service_ = &asio::use_service<WaitService>(ctx);
  }
}

WaitList::~WaitList() {
  std::vector<std::shared_ptr<WaitNode>> left = take_all();
  for (auto& node : left) {
    unregister(*node, node->service_);
    node->complete(asio::error::operation_aborted);
  }
}

void WaitList::erase(WaitNode& node) {
  if (!node.listed_) return;
  nodes_.erase(node.list_pos_);
  node.listed_ = false;
}

void WaitList::push(const std::shared_ptr<WaitNode>& node) {
  node->list_pos_ = nodes_.insert(nodes_.end(), node);
  node->listed_ = true;
}

std::shared_ptr<WaitNode> WaitList::take_one() {
  while (!nodes_.empty()) {
    std::shared_ptr<WaitNode> node = nodes_.front();
    nodes_.pop_front();
    node->listed_ = false;
    // A node claimed by someone else is being cancelled or abandoned; that party finishes it.
    if (node->try_claim()) {
      unregister(*node, node->service_);
      return node;
    }
  }
  return nullptr;
}

std::vector<std::shared_ptr<WaitNode>> WaitList::take_all() {
  std::vector<std::shared_ptr<WaitNode>> out;
  while (auto node = take_one()) out.push_back(std::move(node));
  return out;
}

std::size_t WaitList::size() const {
  std::size_t n = 0;
  for (const auto& node : nodes_)
    if (!node->claimed()) ++n;
  return n;
}

bool park(const std::shared_ptr<WaitNode>& node, const std::function<bool()>& ready,
          std::weak_ptr<WaitNode>* parked) {
  std::shared_ptr<WaitList> list = node->list_.lock();
  if (!list) {
    // The owner is gone (only possible for a misused primitive): do not leave it hanging.
    if (node->try_claim()) {
      unregister(*node, node->service_);
      node->complete(asio::error::operation_aborted);
    }
    return false;
  }
  std::lock_guard lock(list->mutex_);
  if (node->claimed()) return false;  // cancelled before it could be queued
  if (ready && ready()) return node->try_claim();
  list->push(node);
  if (node->service_ != nullptr) node->service_->add(node);
  if (parked != nullptr) *parked = node;
  return false;
}

void cancel_wait(const std::weak_ptr<WaitNode>& weak) {
  std::shared_ptr<WaitNode> node = weak.lock();
  if (!node || !claim_and_unlist(*node)) return;
  unregister(*node, node->service_);
  node->complete(asio::error::operation_aborted);
}

void resume_all(std::vector<std::shared_ptr<WaitNode>>& nodes) {
  for (auto& node : nodes) node->complete({});
  nodes.clear();
}

void park_wake(const std::shared_ptr<WaitList>& list, asio::any_io_executor ex,
               WakeHandler handler, const std::function<bool()>& ready,
               std::weak_ptr<WaitNode>* parked) {
  auto node = std::make_shared<WakeNode>(list, ex, std::move(handler));
  // The slot is armed before the node can be woken: once queued, another thread may resume the
  // coroutine, which then owns its slot again.
  install_cancellation(node->slot(), node);
  if (park(node, ready, parked)) node->complete({});
}

void install_cancellation(asio::cancellation_slot slot, const std::shared_ptr<WaitNode>& node) {
  if (slot.is_connected()) slot.emplace<CancelWait>(CancelWait{node});
}

}  // namespace tovrel::async::detail
