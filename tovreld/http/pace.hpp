#pragma once
// The minimum rate of a transfer, kept as one deadline: the time by which its next bytes must
// have moved. Every byte that moves pushes the deadline 1/rate seconds on, but never further
// than `slack` past the moment it moved, so going fast for a while banks no time for a crawl
// later: a transfer slower than the rate falls behind and misses its deadline within about
// `slack` of slowing down.
//
// Only the sender's own idleness is forgiven: while it has nothing to send (a stream waiting
// for its next event) the pace is paused and that time is not counted. The time a client takes
// over bytes that are there for it always counts, however the transfer is cut up: taking a
// large piece late earns what the piece is worth at the rate, never a fresh start.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>

namespace tovrel::http {

class Pace {
 public:
  using Clock = std::chrono::steady_clock;

  // A pace that is never due.
  Pace() = default;
  Pace(std::size_t bytes_per_second, Clock::duration slack)
      : rate_(std::max<std::size_t>(bytes_per_second, 1)), slack_(slack) {}

  // The transfer starts at `now`, with something to send: it has `slack` before it must move.
  void restart(Clock::time_point now) {
    due_ = now + slack_;
    paused_since_.reset();
  }
  // `bytes` moved at `now`.
  void moved(std::size_t bytes, Clock::time_point now) {
    const auto earned = std::chrono::nanoseconds(static_cast<std::uint64_t>(bytes) * 1'000'000'000ull / rate_);
    const auto latest = now + slack_;
    due_ = std::min(std::min(due_, latest) + std::chrono::duration_cast<Clock::duration>(earned), latest);
  }
  // The sender has nothing left to send at `now`: until `resume`, the transfer is not due.
  void pause(Clock::time_point now) {
    if (!paused_since_) paused_since_ = now;
  }
  // The sender has bytes again at `now`: the deadline moves on by the time it had none.
  void resume(Clock::time_point now) {
    if (!paused_since_) return;
    if (due_ != Clock::time_point::max()) due_ = std::min(due_ + (now - *paused_since_), now + slack_);
    paused_since_.reset();
  }
  // When the transfer must next have moved; never while paused.
  Clock::time_point due() const { return paused_since_ ? Clock::time_point::max() : due_; }

 private:
  std::size_t rate_ = 1;
  Clock::duration slack_{};
  Clock::time_point due_ = Clock::time_point::max();
  std::optional<Clock::time_point> paused_since_;
};

}  // namespace tovrel::http
