#pragma once
// A page of the pull: how many blobs it asks for and how long it may take (RunPages, learned from
// the pages before it), its transfer with the pushes that go beside it, the status told while it
// is under way, the blobs known to take long, and the relay's clock read from its reply.
#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "daemon/sync_loop_state.hpp"
#include "sync/relay_client.hpp"
#include "sync/wire.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel::sync {

struct SyncContext;
struct LoopState;

// A page under way longer than this (or a quarter of the page time, if less) is told in
// sync_state.json's "pull_under_way", refreshed as often, for the status routes.
inline constexpr std::chrono::milliseconds kPullNoticeAfter{10'000};

// The most blobs LoopState::long_blobs keeps.
inline constexpr std::size_t kLongBlobsKept = 64;

// How often at most this device tells that its clock and the relay's disagree.
inline constexpr std::chrono::hours kClockWarningPeriod{1};

namespace detail {

using Steady = std::chrono::steady_clock;

// The pushes that go while a pull page is under way (run_sync_cycle): one once `next` has come,
// then one each `every` after the last began, for as long as a page is under way.
struct PagePushes {
  std::function<boost::asio::awaitable<void>()> push;
  Steady::duration every{};
  Steady::time_point next{};
};

// Asks for the page after `since`, with as many blobs as the run's limit allows (and `at_most`,
// when given: a page of fewer then teaches the limit only that it came slowly), ending by
// `deadline` (a page of one blob, or one that may hold a blob known to take long, by its own time:
// RunPages, LoopState::long_blobs); a page refused for its size, or cut while it arrived, is asked
// again at once with half as many, down to one. `spent`: the bytes of the pages that did not
// arrive whole. `pushes`: those that go while the page is under way. Nothing: too little of the
// cycle's pull time is left for a page (the next cycle asks).
boost::asio::awaitable<std::expected<std::optional<PullResponse>, std::string>> fetch_page(
    const SyncContext& context, LoopState& state, const std::optional<std::string>& since, RunPages& pages,
    std::optional<std::size_t> at_most, UtcTime& asked_at, std::size_t& spent, Steady::time_point deadline,
    PagePushes* pushes);

// Forgets the long blobs dated at or before `since`: no page after it holds them.
void forget_long_blobs(LoopState& state, const std::optional<std::string>& since);

}  // namespace detail

}  // namespace tovrel::sync
