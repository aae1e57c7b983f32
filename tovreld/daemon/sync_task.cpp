#include "daemon/sync_task.hpp"

#include <cstdint>
#include <exception>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "daemon/sync_parts.hpp"
#include "sync/relay_http.hpp"
#include "sync/state_files.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel::sync {

namespace asio = boost::asio;
using detail::end_first_pull;
using detail::kTarget;
using detail::load_known_versions;
using detail::PagePushes;
using detail::persist_clock;
using detail::pull_runs;
using detail::save_pushed_state;
using detail::save_state;
using detail::Steady;

namespace {

// Records the versions this device sent and the relay accepted (deletions, or memories), pushed
// from `sent_at` on; the vault recorded them when it stamped the push. A version sent again is the
// one known already, and changes nothing here.
void raise_sent(LoopState& state, const std::map<std::string, detail::SentVersion>& sent, bool deletions,
                UtcTime sent_at) {
  for (const auto& [id, sent_version] : sent) {
    const Version version{sent_version.clock, sent_version.device};
    state.known.raise(id, version, deletions, sent_at);
    if (state.awaiting_first_pull) state.relay_latest.raise(id, version, deletions);
  }
}

// The push half of a cycle: memories, then deletions. While the first pull after a set-up is
// awaited, only the memories created since.
asio::awaitable<void> push_changes(const SyncContext& context, LoopState& state) {
  const UtcTime began = clock_now();
  auto pushed = co_await push_local_changes(context, state.last_push, &state.push, state.awaiting_first_pull);
  if (!pushed) {
    log::warn(kTarget, "sync push error: " + pushed.error());
  } else {
    if (pushed->error) log::warn(kTarget, "sync push error: " + *pushed->error);
    raise_sent(state, pushed->accepted, false, began);
    if (pushed->last_push) state.last_push = pushed->last_push;
    // Every request wrote the clock it carried before it went; this also keeps what the pull
    // raised it to. A failure is logged, and stops the next request, not this cycle.
    (void)co_await persist_clock(context);
  }

  if (state.awaiting_first_pull) co_return;
  const UtcTime deletions_began = clock_now();
  const auto deletions = co_await push_tombstones(context, &state.push.bound);
  if (!deletions.empty()) {
    raise_sent(state, deletions, true, deletions_began);
    (void)co_await persist_clock(context);
  }
}

// A push beside a page under way, and the save of what it made known.
asio::awaitable<void> push_and_save(const SyncContext& context, LoopState& state) {
  co_await push_changes(context, state);
  co_await save_pushed_state(context, state);
}

// Extra time before the first push beside a page: a page cut at the cycle's time ends then, and
// the cycle's own push follows it.
constexpr std::chrono::seconds kPushBesidePageAfter{1};

// The pull of a cycle, with a push (memories, then deletions) once a page time has passed since
// the pull began while a page is still under way, and again each page time after that, for as
// long as one is: a page given longer than the page time (a blob the link carries slowly) would
// otherwise hold what is captured meanwhile until it ends.
asio::awaitable<void> pull_beside_pushes(const SyncContext& context, LoopState& state) {
  PagePushes pushes;
  pushes.every = context.page_time;
  pushes.next = Steady::now() + context.page_time + kPushBesidePageAfter;
  pushes.push = [&context, &state]() -> asio::awaitable<void> { return push_and_save(context, state); };
  co_await pull_runs(context, state, &pushes);
}

// A run whose next page is one blob given longer than the page time: its pull can take longer
// than a push may wait behind it.
bool pull_may_outlast_page_time(const SyncContext& context, const LoopState& state) {
  const auto longer = [&](const RunPages& pages) {
    return pages.lone_page_time && *pages.lone_page_time > context.page_time;
  };
  return longer(state.forward_pages) || longer(state.look_back_pages);
}

// The first pull after a set-up holds back every memory held before it; once that has lasted
// kFirstPullWarnAfter (a relay that fails or crawls every pull), a WARN says so, once a process.
void tell_long_first_pull(LoopState& state) {
  if (!state.awaiting_first_pull || state.told_first_pull_wait) return;
  const UtcTime now = clock_now();
  if (now - *state.awaiting_first_pull < kFirstPullWarnAfter) return;
  state.told_first_pull_wait = true;
  log::warn(kTarget, fmt::format("sync: the first pull after sync was set up has not reached the relay's present since "
                                 "{} ({}): until it has, only the memories created here since then are pushed",
                                 format_store_time(*state.awaiting_first_pull),
                                 state.last_pull_error ? "the last pull failed: " + *state.last_pull_error
                                                       : "its pages are still being walked"));
}

}  // namespace

asio::awaitable<void> run_sync_cycle(const SyncContext& context, LoopState& state) {
  // Without the versions the vault holds, every copy at the relay would look newer than it.
  const bool versions_read = co_await load_known_versions(context, state);
  if (!versions_read) co_return;
  // Pulling first applies what others sent before this device's changes go. A blob the link
  // cannot carry within the page time is given the time it needs, so while one waits the push goes
  // first, and beside the page each page time while it is under way. (Each co_await stands in a
  // statement of its own: g++ 12 miscompiles one inside a condition.)
  const bool push_first = pull_may_outlast_page_time(context, state);
  if (push_first) co_await push_changes(context, state);
  co_await pull_beside_pushes(context, state);
  if (state.awaiting_first_pull && state.first_pull_reached_present && state.pull.unwritten.empty()) {
    const bool ended = co_await end_first_pull(context, state);
    (void)ended;
  }
  tell_long_first_pull(state);
  if (push_first) {
    // What the pull raised the clock to is kept, as a push keeps it in the usual order.
    (void)co_await persist_clock(context);
  } else {
    co_await push_changes(context, state);
  }
  co_await save_state(context, state);
}

asio::awaitable<void> sync_loop(SyncContext context, SyncTiming timing, SyncTrigger::Subscriber trigger) {
  using namespace asio::experimental::awaitable_operators;
  const auto executor = co_await asio::this_coro::executor;
  try {
    // No page is under way yet, whatever the file tells of a daemon that stopped during one.
    co_await run_off_workers([&context] { return remove_pull_under_way(context.vault_dir); });
  } catch (const std::exception& e) {
    log::error(kTarget, "sync: start of the sync task failed", {{"error", e.what()}});
  }
  asio::steady_timer timer(executor, timing.start_delay);
  co_await timer.async_wait(asio::use_awaitable);

  LoopState state;
  try {
    co_await register_device(context);
    state = co_await load_loop_state(context);
  } catch (const std::exception& e) {
    log::error(kTarget, "sync: start of the sync task failed", {{"error", e.what()}});
  }
  bool trigger_open = true;
  // Cycles are numbered from 1 in the debug log, at their start and their end: a trigger that
  // arrives during a cycle runs the next one, so whoever asked for a cycle knows which end to
  // wait for.
  for (std::uint64_t cycle = 1;; ++cycle) {
    log::debug(kTarget, fmt::format("sync: cycle {} began", cycle));
    try {
      co_await run_sync_cycle(context, state);
    } catch (const std::exception& e) {
      // Anything unexpected is logged; the next cycle tries again.
      log::error(kTarget, "sync: cycle failed", {{"error", e.what()}});
    }
    log::debug(kTarget, fmt::format("sync: cycle {} ended", cycle));
    timer.expires_after(timing.interval);
    if (trigger_open) {
      try {
        co_await (trigger.changed() || timer.async_wait(asio::use_awaitable));
        continue;
      } catch (const std::exception&) {
        // The trigger is gone (its sender was dropped): only the interval remains.
        trigger_open = false;
        timer.expires_after(timing.interval);
      }
    }
    co_await timer.async_wait(asio::use_awaitable);
  }
}

void spawn_sync_loop(const asio::any_io_executor& executor, SyncContext context, std::chrono::seconds interval,
                     SyncTrigger::Subscriber trigger) {
  SyncTiming timing;
  timing.interval = interval;
  asio::co_spawn(executor, sync_loop(std::move(context), timing, std::move(trigger)), asio::detached);
}

}  // namespace tovrel::sync
