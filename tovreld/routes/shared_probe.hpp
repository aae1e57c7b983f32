#pragma once
// One outside probe shared by the requests that ask the same thing at about the same time. The
// status routes ask the relay on every request, and a page and a status line may ask together:
// each request would otherwise read and build the relay's reply on its own.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "tovrel-core/async.hpp"

namespace tovrel {

// How long a probe's result answers the requests that ask the same after it ended.
inline constexpr std::chrono::seconds kStatusProbeShareTime{3};

template <class Result>
class SharedProbe {
 public:
  explicit SharedProbe(std::chrono::steady_clock::duration share_for = kStatusProbeShareTime) : share_for_(share_for) {}

  // The result for `key`: the last probe's, when it was of the same key and ended at most
  // `share_for` ago, else that of `probe()` (a callable giving an awaitable of Result), run now.
  // Requests wait their turn in arrival order, so the ones that arrive while a probe runs take
  // its result. Keys hold everything the probe depends on (address, credential, ...).
  template <class Probe>
  boost::asio::awaitable<Result> get(std::string key, Probe probe) {
    auto guard = co_await mutex_.lock();
    if (last_ && last_->key == key && std::chrono::steady_clock::now() - last_->ended < share_for_) {
      co_return last_->result;
    }
    Result result = co_await probe();
    last_ = Last{std::move(key), std::chrono::steady_clock::now(), result};
    co_return result;
  }

 private:
  struct Last {
    std::string key;
    std::chrono::steady_clock::time_point ended;
    Result result;
  };
  std::chrono::steady_clock::duration share_for_;
  async::AsyncMutex mutex_;
  std::optional<Last> last_;  // guarded by mutex_
};

}  // namespace tovrel
