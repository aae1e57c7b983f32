#pragma once
// The two background tasks that keep the vault in shape without a client asking:
//   daily_hygiene_loop         decay and strengthening (no run row, no report)
//   weekly_consolidation_loop  promotion of often-retrieved episodes and pruning of weak
//                              imagined memories, with one run row per successful pass
//
// Each reads its period once at start from the vault's config.json ("schedule" section,
// decay_interval_hours / consolidation_interval_hours; a non-negative integer of hours held
// to 1 hour .. 1 week, else 24 hours). No pass runs at start: the first comes one full period
// later; ticks missed while a pass ran long are made up back to back. keep_all and auto_decay
// are read afresh at every pass; auto_consolidation only at start (false: the weekly task ends).
// A pass holds the store lock from before its store call until its event is sent, and
// publishes a "decay" / "consolidation" event only when it changed at least one memory.
#include <chrono>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"

namespace tovrel {

struct SchedulerTiming {
  // The timer's spacing for the configured period: the period itself when empty (the daemon);
  // tests map it to a few milliseconds and can observe which period was configured.
  std::function<std::chrono::steady_clock::duration(std::chrono::seconds configured)> spacing;
};

// One pass of each task, as a tick runs it.
boost::asio::awaitable<void> daily_hygiene_pass(AppState state);
boost::asio::awaitable<void> weekly_consolidation_pass(AppState state);

// Run until the process ends (the weekly task returns at once when auto_consolidation is false).
boost::asio::awaitable<void> daily_hygiene_loop(AppState state, SchedulerTiming timing = {});
boost::asio::awaitable<void> weekly_consolidation_loop(AppState state, SchedulerTiming timing = {});

// Starts both tasks on `executor`, each with its own copy of the state; nothing keeps a handle.
void spawn_schedulers(const boost::asio::any_io_executor& executor, const AppState& state,
                      SchedulerTiming timing = {});

}  // namespace tovrel
