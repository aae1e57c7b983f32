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

#include "daemon/pull_window.hpp"
#include "sync/relay_client.hpp"
#include "sync/wire.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel::sync {

struct SyncContext;
struct LoopState;

// The most one pull page takes, and with it the most a cycle's push waits behind its pull: the
// pages of a cycle end by this time after its pull began (TOVRELD_SYNC_PAGE_SECS changes it).
// Pages are sized to take a quarter of it at the rate the last ones came, so an ordinary page
// finishes well within it; one still arriving at it is cut and the next asks for half as many.
// Two minutes: a page of 64 MiB still arrives whole over a link of about 600 KB/s, while a push
// waits less than two default intervals behind a link that crawls. A page whose first blob alone
// does not arrive within it is given the time that blob needs (RunPages); while such a page is
// under way, a push goes each page time (run_sync_cycle).
inline constexpr std::chrono::milliseconds kPullPageTime{120'000};
// A page under way longer than this (or a quarter of the page time, if less) is told in
// sync_state.json's "pull_under_way", refreshed as often, for the status routes.
inline constexpr std::chrono::milliseconds kPullNoticeAfter{10'000};

// What a run has learned of its pages (pull_window.hpp), and how long a page of one blob may
// take: none, the page time. A blob larger than the link carries in the page time would otherwise
// never arrive, and every blob dated after it with it:
//   - A page cut at its time before its first blob arrived whole is no smaller with fewer blobs:
//     the next asks for that blob alone, given the time the rate seen needs for the cut page's
//     announced length, and half as long again (so a blob the link carries in T arrives about T
//     after the next try begins, downloaded twice at most); without an announced length, or when
//     nothing of it arrived, twice the time the cut page had.
//   - A page of one blob cut at its time is given the same again, reckoned from its own try.
//   Up to 24 hours; until a page of one blob arrives.
// Pages whose head did not come in time (the request went out, no answer began before the stall
// time or the page's time) say nothing of their size, but two in a row at the same `since` say
// that the relay (or a proxy before it) builds the page whole before it answers: the next asks
// for half as many, and later pages ask for more only as pages arrive in time, and short of the
// size whose heads came late (PageLimit::late).
struct RunPages {
  PageLimit limit{kPullPageLimit, kPullPageLimit};
  std::optional<std::chrono::milliseconds> lone_page_time;
  std::size_t late_heads = 0;                   // pages in a row whose head did not come in time
  std::optional<std::string> late_heads_since;  // the `since` they were asked at
};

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

// Asks for the page after `since`, with as many blobs as the run's limit allows, ending by
// `deadline` (a page of one blob, or one that may hold a blob known to take long, by its own time:
// RunPages, LoopState::long_blobs); a page refused for its size, or cut while it arrived, is asked
// again at once with half as many, down to one. `spent`: the bytes of the pages that did not
// arrive whole. `pushes`: those that go while the page is under way. Nothing: too little of the
// cycle's pull time is left for a page (the next cycle asks).
boost::asio::awaitable<std::expected<std::optional<PullResponse>, std::string>> fetch_page(
    const SyncContext& context, LoopState& state, const std::optional<std::string>& since, RunPages& pages,
    UtcTime& asked_at, std::size_t& spent, Steady::time_point deadline, PagePushes* pushes);

// Forgets the long blobs dated at or before `since`: no page after it holds them.
void forget_long_blobs(LoopState& state, const std::optional<std::string>& since);

}  // namespace detail

}  // namespace tovrel::sync
