/*
 * Runs a hygiene pass as a chain of store steps on the guard the caller already holds: the change
 * to the vault, for decay an optional report, then the run row, the hook and the event. The counts
 * of the first step feed all the later ones. An error in the change or the report returns at once,
 * while a run row that cannot be written is only logged and the chain goes on.
 */
#include "hygiene/passes.hpp"

#include <cstdint>
#include <stop_token>
#include <utility>

#include "tovrel-core/log.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel::hygiene {

namespace {

// Under OnChange a sum of 0 keeps the pass silent; EveryPass never looks at the sum.
bool goes_out(Announce announce, std::uint64_t changed) { return announce == Announce::EveryPass || changed > 0; }

void publish(const AppState& state, VaultEvent event) {
  // Nobody listening is not an error: the event is simply dropped.
  if (state.events) state.events->send(std::move(event));
}

std::string timestamp_now() { return format_store_time(clock_now()); }

}  // namespace

void record_run_or_warn(sql::Connection& conn, const ConsolidationRun& run, std::string_view log_target) {
  if (auto recorded = record_consolidation_run(conn, run); !recorded) {
    log::warn(log_target, "Failed to record consolidation run \u2014 it will be missing from the history",
              {{"id", run.id}, {"error", recorded.error().to_string()}});
  }
}

boost::asio::awaitable<std::expected<DecayPass, PassError>> run_decay(const AppState& state, SharedStore::Guard& store,
                                                                      const DecayOptions& options) {
  // Each store step takes the connection lock for its own run only.
  // By reference: g++ 12 destroys what a temporary of a co_await expression holds twice.
  const std::stop_token stop = state.shutdown.get_token();
  // `stop` lives in this coroutine's frame, so the reference holds for as long as the step is
  // awaited.
  auto decayed = co_await store->with_connection_async([&stop](sql::Connection& c) { return apply_decay(c, stop); });
  // The stop flag is read here, after the failure, so a plain database error during shutdown is
  // marked as stopped too.
  if (!decayed) co_return std::unexpected(PassError{decayed.error(), state.shutdown.stop_requested()});
  DecayPass pass{*decayed, {}, {}};

  if (options.report_limit > 0) {
    const std::size_t limit = options.report_limit;
    auto pairs = co_await store->with_connection_async(
        [limit](sql::Connection& c) { return find_near_duplicates(c, limit); });
    // Errors of the report leave `stopped` false, even when a shutdown has begun.
    if (!pairs) co_return std::unexpected(PassError{pairs.error()});
    auto stale = co_await store->with_connection_async(
        [limit](sql::Connection& c) { return find_stale_working_state(c, limit); });
    if (!stale) co_return std::unexpected(PassError{stale.error()});
    pass.near_duplicates = std::move(*pairs);
    pass.stale_state = std::move(*stale);
  }

  const DecayCounts counts = pass.counts;
  if (options.record_run) {
    const ConsolidationRun run = decay_consolidation_run(counts);
    const std::string_view target = options.log_target;
    // `run` is captured by reference and stays alive in the frame across the await. The 0 it
    // returns is ignored, since a failed write has already been logged.
    co_await store->with_connection_async([&run, target](sql::Connection& c) {
      record_run_or_warn(c, run, target);
      return 0;
    });
  }

  // Widening the first count makes the addition 64-bit, so large counts of a narrower type cannot
  // wrap to 0 and silence an OnChange pass.
  if (goes_out(options.announce, std::uint64_t{counts.strengthened} + counts.decayed)) {
    // The hook may be unset, and calling an empty std::function throws.
    if (options.before_event) options.before_event(counts);
    publish(state, DecayEvent{counts.strengthened, counts.decayed, timestamp_now()});
  }
  co_return pass;
}

boost::asio::awaitable<std::expected<WeeklyCounts, PassError>> run_weekly(const AppState& state,
                                                                          SharedStore::Guard& store,
                                                                          const WeeklyOptions& options) {
  auto consolidated = co_await store->with_connection_async([](sql::Connection& c) { return consolidate_weekly(c); });
  if (!consolidated) co_return std::unexpected(PassError{consolidated.error()});
  const WeeklyCounts counts = *consolidated;

  // The row is written even for counts of 0 and 0; only the event depends on `announce`.
  const ConsolidationRun run = weekly_consolidation_run(counts, options.scheduled);
  const std::string_view target = options.log_target;
  co_await store->with_connection_async([&run, target](sql::Connection& c) {
    record_run_or_warn(c, run, target);
    return 0;
  });

  if (goes_out(options.announce, std::uint64_t{counts.promoted} + counts.pruned)) {
    if (options.before_event) options.before_event(counts);
    publish(state, ConsolidationEvent{counts.promoted, counts.pruned, timestamp_now()});
  }
  co_return counts;
}

}  // namespace tovrel::hygiene
