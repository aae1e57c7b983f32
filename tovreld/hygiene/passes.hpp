#pragma once
// The two hygiene passes over the vault, shared by the routes that run them on request and the
// background tasks that run them on a timer: the decay pass (strengthening and decay, with an
// optional report on near-duplicate memories and stale working state) and the weekly
// consolidation (promotion and pruning).
//
// A pass runs under the store lock its caller holds (callers differ in when they read the
// schedule flags: a route after taking the lock, a task before), and holds it until its event
// is sent. What differs between the callers is a parameter of the pass: whether a run row is
// written, whether the event goes out after every pass or only after one that changed a memory,
// and where a run row that cannot be written is logged.
#include <cstddef>
#include <expected>
#include <functional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "state/app_state.hpp"
#include "tovrel-format/hygiene.hpp"
#include "tovrel-format/hygiene_reports.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel::hygiene {

// When a pass publishes its event (a "decay" or "consolidation" event).
enum class Announce {
  EveryPass,  // after every successful pass, also when nothing changed
  OnChange,   // only after a pass that changed at least one memory
};

struct DecayOptions {
  // Whether the pass writes its "decay_…" row to the run history.
  bool record_run = true;
  Announce announce = Announce::EveryPass;
  // When above 0, the pass also reads up to this many near-duplicate pairs and stale working-state
  // items after the decay, under the same lock.
  std::size_t report_limit = 0;
  // Runs right before the event is published, under the lock, with the pass's counts.
  std::function<void(const DecayCounts&)> before_event = nullptr;
  // The log target of the warning about a run row that could not be written.
  std::string_view log_target;
};

struct WeeklyOptions {
  // Whether the run row's notes name the background task ("Weekly consolidation (scheduled)").
  bool scheduled = false;
  Announce announce = Announce::EveryPass;
  std::function<void(const WeeklyCounts&)> before_event = nullptr;
  std::string_view log_target;
};

struct DecayPass {
  DecayCounts counts;
  // Empty without a report.
  std::vector<NearDuplicatePair> near_duplicates;
  std::vector<StaleItem> stale_state;
};

struct PassError {
  StoreError error;
  // The decay failed after the daemon had begun to shut down (the pass was cut short, or
  // failed while the drain ran).
  bool stopped = false;
};

// Decay (stopped early when the daemon shuts down), the report, the run row, then the event. A
// failure of the decay or of the report ends the pass there: no run row and no event.
boost::asio::awaitable<std::expected<DecayPass, PassError>> run_decay(const AppState& state, SharedStore::Guard& store,
                                                                      const DecayOptions& options);

// The weekly consolidation, its run row, then the event. A failure of the consolidation ends the
// pass there: no run row and no event.
boost::asio::awaitable<std::expected<WeeklyCounts, PassError>> run_weekly(const AppState& state,
                                                                          SharedStore::Guard& store,
                                                                          const WeeklyOptions& options);

// Records a run, logging a WARN under `log_target` when the row cannot be written (the caller
// goes on unchanged: the run is only missing from the history).
void record_run_or_warn(sql::Connection& conn, const ConsolidationRun& run, std::string_view log_target);

}  // namespace tovrel::hygiene
