/*
 * Moves a shared atomic counter upward through compare-exchange loops, so concurrent callers need
 * no lock.
 */
#include "sync/device_clock.hpp"

#include <limits>

namespace tovrel::sync {

std::optional<std::uint64_t> DeviceClock::tick() {
  std::uint64_t current = value_.load(std::memory_order_acquire);
  do {
    if (current == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
  } while (!value_.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel, std::memory_order_acquire));
  // A failed exchange reloads `current`, so the limit is tested afresh; on success it still holds
  // the replaced value.
  return current + 1;
}

void DeviceClock::raise_to(std::uint64_t at_least) {
  std::uint64_t current = value_.load(std::memory_order_acquire);
  while (current < at_least &&
         !value_.compare_exchange_weak(current, at_least, std::memory_order_acq_rel, std::memory_order_acquire)) {
  }
}

}  // namespace tovrel::sync
