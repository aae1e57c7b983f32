#include "state/app_state.hpp"

namespace tovrel {

boost::asio::awaitable<SharedStore::Guard> SharedStore::lock() {
  async::AsyncMutex::Guard guard = co_await mutex_.lock();
  co_return Guard(std::move(guard), &store_);
}

SharedStore::Guard SharedStore::lock_blocking() { return Guard(mutex_.lock_blocking(), &store_); }

}  // namespace tovrel
