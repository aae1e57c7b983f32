/*
 * Runs decay and consolidation of the vault on two independent repeating timers. spawn_schedulers
 * starts one coroutine for each task; its loop reads the configured period, turns it into a
 * spacing and hands the matching pass to run_ticks, which awaits that pass after each deadline. A
 * pass reads the flags, takes the store lock and leaves the work to the hygiene code. Both tasks
 * reach one store through their copies of AppState, so they meet at its lock.
 */
#include "daemon/schedulers.hpp"

#include <exception>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config_loose.hpp"
#include "hygiene/passes.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-format/hygiene.hpp"

namespace tovrel {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kTarget = "tovreld";

std::chrono::steady_clock::duration spacing_of(const SchedulerTiming& timing, std::chrono::seconds period) {
  // An empty std::function tests false; calling it would throw std::bad_function_call.
  if (timing.spacing) return timing.spacing(period);
  return period;
}

// A repeating timer whose first tick (at once) is consumed without work; missed ticks fire
// back to back, then the regular spacing resumes.
template <class Pass>
asio::awaitable<void> run_ticks(AppState state, std::chrono::steady_clock::duration spacing, Pass pass,
                                std::string_view failure_message) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  auto next = std::chrono::steady_clock::now() + spacing;
  for (;;) {
    // The deadline is absolute, and one already past completes the wait at once. With a 1 h
    // spacing, a pass begun at 1:00 and ending at 3:30 is followed by the ticks of 2:00 and 3:00
    // without a wait, then by a real wait until 4:00.
    timer.expires_at(next);
    co_await timer.async_wait(asio::use_awaitable);
    try {
      // Awaiting the pass keeps two passes of one task from overlapping. The pass gets a copy of
      // the state, so the loop's own stays usable for the next tick.
      co_await pass(state);
    } catch (const std::exception& e) {
      // Anything unexpected is logged like a store failure; the task waits for its next tick.
      log::error(kTarget, failure_message, {{"error", e.what()}});
    }
    // Counted from the last deadline, not from now, so the length of a pass never shifts the
    // schedule. It is reached after a failed pass too. The spacing must be positive, or the loop
    // would run passes without pause.
    next += spacing;
  }
}

}  // namespace

asio::awaitable<void> daily_hygiene_pass(AppState state) {
  const ScheduleFlags flags = read_schedule_flags(state.vault_dir);
  if (flags.keep_all) {
    log::debug(kTarget, "Keep-all enabled \u2014 daily hygiene skipped");
    co_return;
  }
  if (!flags.auto_decay) {
    log::debug(kTarget, "Auto-decay disabled \u2014 daily hygiene skipped");
    co_return;
  }
  // Taken after the flag checks, so a skipped pass never waits for the store.
  SharedStore::Guard store = co_await state.store->lock();
  // The daily task documents nothing in the run history, and speaks only when it changed something.
  const hygiene::DecayOptions options{
      .record_run = false,
      .announce = hygiene::Announce::OnChange,
      .before_event =
          [](const DecayCounts& counts) {
            log::info(kTarget, "Daily hygiene",
                      {{"daily_strengthened", std::to_string(counts.strengthened)},
                       {"daily_decayed", std::to_string(counts.decayed)}});
          },
      .log_target = kTarget};
  auto pass = co_await hygiene::run_decay(state, store, options);
  // A failure returned as a value is logged here and the pass ends normally; a thrown one reaches
  // the catch in run_ticks, which logs the same message.
  if (!pass) {
    log::error(kTarget, "Background hygiene failed \u2014 memory decay not applied",
               {{"error", pass.error().error.to_string()}});
  }
}

asio::awaitable<void> weekly_consolidation_pass(AppState state) {
  // Only keep_all matters here; auto_decay does not stop consolidation.
  if (read_schedule_flags(state.vault_dir).keep_all) {
    log::debug(kTarget, "Keep-all enabled \u2014 weekly consolidation skipped");
    co_return;
  }
  SharedStore::Guard store = co_await state.store->lock();
  const hygiene::WeeklyOptions options{
      .scheduled = true,
      .announce = hygiene::Announce::OnChange,
      .before_event =
          [](const WeeklyCounts& counts) {
            log::info(kTarget, "Weekly consolidation (scheduled)",
                      {{"promoted", std::to_string(counts.promoted)}, {"pruned", std::to_string(counts.pruned)}});
          },
      .log_target = kTarget};
  auto consolidated = co_await hygiene::run_weekly(state, store, options);
  if (!consolidated) {
    log::error(kTarget, "Background consolidation failed \u2014 tovrels not consolidated",
               {{"error", consolidated.error().error.to_string()}});
  }
}

asio::awaitable<void> daily_hygiene_loop(AppState state, SchedulerTiming timing) {
  // Read in a statement of its own, because the call below moves the state away.
  const std::chrono::seconds period = read_hygiene_period(state.vault_dir);
  co_await run_ticks(std::move(state), spacing_of(timing, period), daily_hygiene_pass,
                     "Background hygiene failed \u2014 memory decay not applied");
}

asio::awaitable<void> weekly_consolidation_loop(AppState state, SchedulerTiming timing) {
  const ConsolidationSchedule start = read_consolidation_schedule(state.vault_dir);
  if (!start.auto_consolidation) {
    log::info(kTarget, "Auto-consolidation disabled by config \u2014 background consolidator not running");
    co_return;
  }
  co_await run_ticks(std::move(state), spacing_of(timing, start.period), weekly_consolidation_pass,
                     "Background consolidation failed \u2014 tovrels not consolidated");
}

void spawn_schedulers(const asio::any_io_executor& executor, const AppState& state, SchedulerTiming timing) {
  // The coroutine parameters are values, so each task holds a snapshot: fields that serve()
  // assigns later are not seen, while the store behind the shared pointer is. The timing is copied
  // here and moved only in the last call.
  asio::co_spawn(executor, daily_hygiene_loop(state, timing), asio::detached);
  asio::co_spawn(executor, weekly_consolidation_loop(state, std::move(timing)), asio::detached);
}

}  // namespace tovrel
