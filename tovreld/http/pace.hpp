#pragma once
// The minimum rate of a transfer, kept as one deadline: the time by which its next bytes must
// have moved. Every byte that moves pushes the deadline 1/rate seconds on, but never further
// than `slack` past the moment it moved, so going fast for a while banks no time for a crawl
// later: a transfer slower than the rate falls behind and misses its deadline within about
// `slack` of slowing down.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace tovrel::http {

class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  Pace() = default;
  Pace(std::size_t bytes_per_second, Clock::duration slack)
      : rate_(std::max<std::size_t>(bytes_per_second, 1)), slack_(slack) {}

  // The transfer starts (or starts waiting again) at `now`: it has `slack` before it must move.
  void restart(Clock::time_point now) { due_ = now + slack_; }
  // `bytes` moved at `now`.
  void moved(std::size_t bytes, Clock::time_point now) {
    const auto earned = std::chrono::nanoseconds(static_cast<std::uint64_t>(bytes) * 1'000'000'000ull / rate_);
    const auto latest = now + slack_;
    due_ = std::min(std::min(due_, latest) + std::chrono::duration_cast<Clock::duration>(earned), latest);
  }
  Clock::time_point due() const { return due_; }

 private:
  std::size_t rate_ = 1;
  Clock::duration slack_{};
  Clock::time_point due_ = Clock::time_point::max();
};

}  // namespace tovrel::http
