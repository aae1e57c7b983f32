/*
 * Calls a condition on the caller's own thread until it holds or a steady-clock deadline passes.
 */
#include "support/wait.hpp"

#include <algorithm>
#include <thread>

namespace tovrel::test {

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  std::chrono::milliseconds pause(1);
  for (;;) {
    // Asked before the clock is, so even a zero timeout tries once.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

}  // namespace tovrel::test
