#pragma once
// Waiting in tests for what another thread or process does: poll the condition, with a bound
// that only a failure ever reaches. Shared CI machines can be slow at any moment, so a test
// waits for the state it needs instead of sleeping and hoping it has come.
#include <chrono>
#include <functional>

namespace tovrel::test {

// Polls `done` until it holds: true then, false once `timeout` has passed. The pause between
// polls starts at a millisecond and grows to 50 ms, so a quick condition is seen at once and a
// slow one (an HTTP request, say) is not asked hundreds of times a second.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace tovrel::test
