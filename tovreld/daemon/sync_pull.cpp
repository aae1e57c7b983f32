#include "daemon/sync_pull.hpp"

#include <expected>
#include <optional>
#include <string>

#include "daemon/sync_apply.hpp"
#include "daemon/sync_loop_state.hpp"
#include "daemon/sync_parts.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel::sync {

namespace asio = boost::asio;
using detail::AppliedPage;
using detail::apply_page;
using detail::fetch_page;
using detail::forget_long_blobs;
using detail::kTarget;
using detail::PagePushes;
using detail::pull_runs;
using detail::Steady;

namespace {

// What one page did.
struct PageOutcome {
  bool only_taken_before = false;  // every blob on it was taken before: nothing to open, nothing to tell
  // It ended a stretch of the forward run (pull_window.hpp): a page of few blobs, after which the
  // run goes on elsewhere.
  bool ended_stretch = false;
  PageMove move = PageMove::RunEnded;
  std::size_t bytes = 0;  // its body
};

// Moves `run` on by the page's dates (pull_window.hpp). A run that ended lets go of what no run
// may ask for again; the forward run that ended while the first pull after a set-up is awaited
// has reached the relay's present.
PageMove move_run(LoopState& state, PullRun& run, const PageDates& dates, UtcTime asked_at) {
  const PageMove move = advance_cursor(state.pull, run, dates, asked_at);
  if (state.awaiting_first_pull && &run == &state.pull.forward && move == PageMove::RunEnded) {
    state.first_pull_reached_present = true;
  }
  if (move == PageMove::RunEnded) {
    const std::optional<std::string> earliest = earliest_needed(state.pull);
    trim_seen(state.seen_blobs, earliest);
    forget_long_blobs(state, earliest);
  } else {
    trim_seen(state.seen_blobs, std::nullopt);
  }
  return move;
}

// One page of `run`, applied. Nothing: the cycle's pull had no time left for it.
asio::awaitable<std::expected<std::optional<PageOutcome>, std::string>> pull_one_page(
    const SyncContext& context, LoopState& state, PullRun& run, Steady::time_point deadline, PagePushes* pushes) {
  UtcTime asked_at = clock_now();
  RunPages& pages = run.walks_back ? state.look_back_pages : state.forward_pages;
  // A stretch of the forward run needs few blobs to reach its end (pull_window.hpp).
  const std::optional<std::size_t> at_most =
      &run == &state.pull.forward ? stretch_page_blobs(state.pull, state.seen_blobs, asked_at) : std::nullopt;
  std::size_t spent = 0;
  auto fetched = co_await fetch_page(context, state, run.since, pages, at_most, asked_at, spent, deadline, pushes);
  if (!fetched) co_return std::unexpected(fetched.error());
  if (!*fetched) co_return std::optional<PageOutcome>{};
  PullResponse& page = **fetched;
  const AppliedPage applied = co_await apply_page(context, state, page, clock_now());
  PageOutcome outcome;
  outcome.only_taken_before = applied.taken == 0;
  outcome.bytes = page.bytes + spent;
  outcome.move = move_run(state, run, applied.dates, asked_at);
  outcome.ended_stretch = at_most && run.began && run.stretch_pages == 0;
  co_return std::optional<PageOutcome>(outcome);
}

// What the pages walked in one cycle downloaded.
struct CycleWalk {
  std::size_t pages = 0;
  std::size_t bytes = 0;
};

// Walks `run` on while its pages hold only blobs taken before (any blobs, while the first pull
// after a set-up is awaited, or on a page that ended a stretch of the forward run: what was sealed
// since the last cycle still arrives with this one) and move it by an authentic date, within what
// the cycle may walk and by `deadline`. False when the cycle's pull is over: a page could not be
// had (logged), or its time is spent.
asio::awaitable<bool> walk(const SyncContext& context, LoopState& state, PullRun& run, CycleWalk& walked,
                           Steady::time_point deadline, PagePushes* pushes) {
  for (;;) {
    auto page = co_await pull_one_page(context, state, run, deadline, pushes);
    if (!page) {
      log::warn(kTarget, "sync pull error: " + page.error());
      co_return false;
    }
    if (!*page) co_return false;
    ++walked.pages;
    walked.bytes += (*page)->bytes;
    if ((*page)->move != PageMove::Authentic) co_return true;
    // While the first pull after a set-up is awaited, the push waits for the run to end: it walks
    // on whatever its pages bring.
    if (!(*page)->only_taken_before && !(*page)->ended_stretch && !state.awaiting_first_pull) co_return true;
    if (walked.pages >= kMaxPagesPerCycle || walked.bytes >= kMaxPullBytesPerCycle) co_return true;
  }
}

}  // namespace

namespace detail {

asio::awaitable<void> pull_runs(const SyncContext& context, LoopState& state, PagePushes* pushes) {
  const Steady::time_point deadline = Steady::now() + context.page_time;
  const bool looks_back = begin_cycle(state.pull, clock_now(), context.look_back_period);
  CycleWalk walked;
  // Forward first: what was sealed since the last cycle arrives whatever the look back costs.
  const bool go_on = co_await walk(context, state, state.pull.forward, walked, deadline, pushes);
  if (!go_on) co_return;
  if (looks_back) co_await walk(context, state, state.pull.look_back, walked, deadline, pushes);
}

}  // namespace detail

asio::awaitable<std::optional<std::string>> pull_page(const SyncContext& context, LoopState& state) {
  begin_forward(state.pull, clock_now());
  auto page = co_await pull_one_page(context, state, state.pull.forward, Steady::now() + context.page_time, nullptr);
  if (!page) co_return page.error();
  co_return std::nullopt;
}

asio::awaitable<void> pull_changes(const SyncContext& context, LoopState& state) {
  co_await pull_runs(context, state, nullptr);
}

}  // namespace tovrel::sync
