#pragma once
// What the parts of the sync task share and nothing else includes: the log target, the store as
// every part reaches it, and the device clock on disk. It lies below every part, with the task's
// context and state (sync_loop_state.hpp); the cycle (sync_task.hpp) is above them all.
//
// Work handed to run_off_workers captures by reference only: the awaiting coroutine keeps what
// it refers to alive, and GCC 12 mis-destroys owning captures of a lambda handed to a coroutine
// inside a co_await expression.
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "daemon/sync_loop_state.hpp"

namespace tovrel::sync::detail {

inline constexpr std::string_view kTarget = "tovreld::sync";

// The most of a blob's date that is remembered (in the seen set, and of a blob known to take
// long), whatever its sender wrote: "2024-01-01T00:00:00.123456789+00:00" is 35 bytes; a longer
// text is no date anyway.
inline constexpr std::size_t kMaxRememberedDateBytes = 64;

// Runs one store operation under the store lock and, inside it, the connection lock.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&, sql::Connection&>> with_store(const SyncContext& context, F f) {
  auto guard = co_await context.store->lock();
  co_return co_await guard->with_connection_async(std::move(f));
}

// Keeps the clock on disk at or above every clock that may have left: after a crash the task
// never reuses a value that another device has already seen for a memory. Error: why device.json
// does not hold it (logged as a WARN already).
boost::asio::awaitable<std::expected<void, std::string>> persist_clock(const SyncContext& context);

}  // namespace tovrel::sync::detail
