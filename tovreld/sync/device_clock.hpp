#pragma once
// The device clock: one counter shared by everything that holds the same sync client. Every
// sealed blob takes one tick; the pull raises it to the largest clock it received. Ticks are
// atomic, so two seals never get the same value and nothing waits for a lock.
#include <atomic>
#include <cstdint>
#include <optional>

namespace tovrel::sync {

class DeviceClock {
 public:
  explicit DeviceClock(std::uint64_t start = 0) : value_(start) {}
  DeviceClock(const DeviceClock&) = delete;
  DeviceClock& operator=(const DeviceClock&) = delete;

  // Adds one and returns the new value; no value (and no change) at the largest value, so the
  // clock never wraps around to values other devices have already seen.
  std::optional<std::uint64_t> tick();
  std::uint64_t value() const { return value_.load(std::memory_order_acquire); }
  // Sets the clock to `at_least` when it is lower; never lowers it.
  void raise_to(std::uint64_t at_least);

 private:
  std::atomic<std::uint64_t> value_;
};

}  // namespace tovrel::sync
