// The hygiene passes against a real vault in a scratch directory: what each parameter decides
// (the run row, when the event goes out, the report, the log target of an unwritable run row),
// and what a failed pass leaves behind. The replies and log lines built from a pass are the
// routes' and the schedulers' tests.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <gtest/gtest.h>

#include "hygiene/passes.hpp"
#include "support/run_awaitable.hpp"
#include "support/shared_vault.hpp"
#include "support/store_test_support.hpp"

namespace tovrel::hygiene {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

// Subscribes to the event channel before any pass runs, so that what a pass sends waits in
// `receiver_` until the test drains it. Tests fill the vault with put_aged, run a pass through
// decay or weekly, and compare the drained events as short strings.
class HygienePasses : public test::StoreTest {
 protected:
  void SetUp() override {
    StoreTest::SetUp();
    // The state is built on the base fixture's store, so the base SetUp has to come first.
    state_ = test::shared_state(store());
    receiver_ = state_.events->subscribe();
  }

  // An episodic memory created `age` ago: ten days old decays, an hour old does not.
  void put_aged(std::chrono::hours age, std::int32_t retrievals = 0) {
    // The counter gives each memory of a test its own text: "memory 1", "memory 2" and so on.
    Tovrel t = memory("memory " + std::to_string(++made_));
    t.retrievals = retrievals;
    t.created_at = t.modified_at = now() - age;
    put(t);
  }

  std::expected<DecayPass, PassError> decay(const DecayOptions& options) {
    // State and options are parameters, not captures: a coroutine's frame keeps its parameters,
    // while captures stay behind in the lambda object. Both references point to objects that
    // outlive this call.
    return testing::run_awaitable([](AppState& state, const DecayOptions& o) -> asio::awaitable<std::expected<DecayPass, PassError>> {
      // The pass expects a guard that is already held; this one lives until the coroutine ends, so
      // it also covers the event.
      SharedStore::Guard store = co_await state.store->lock();
      co_return co_await run_decay(state, store, o);
    }(state_, options));
  }
  std::expected<WeeklyCounts, PassError> weekly(const WeeklyOptions& options) {
    return testing::run_awaitable([](AppState& state, const WeeklyOptions& o) -> asio::awaitable<std::expected<WeeklyCounts, PassError>> {
      SharedStore::Guard store = co_await state.store->lock();
      co_return co_await run_weekly(state, store, o);
    }(state_, options));
  }

  std::vector<VaultEvent> drain_events() { return test::drain_events(state_, receiver_); }

  // A capture event with `tag` as its timestamp, to see where a hook ran among the events.
  void mark(const char* tag) { state_.events->send(CaptureEvent{nullptr, tag}); }
  // Turns an event into text that a table can list: a marker becomes its tag, and a DecayEvent
  // with 0 strengthened and 1 decayed becomes "decay 0/1".
  static std::string describe(const VaultEvent& event) {
    if (const auto* c = std::get_if<CaptureEvent>(&event)) return c->timestamp;
    if (const auto* d = std::get_if<DecayEvent>(&event)) {
      return "decay " + std::to_string(d->strengthened) + "/" + std::to_string(d->decayed);
    }
    // An event of any other kind makes std::get throw, which fails the test instead of passing
    // unnoticed.
    const auto& w = std::get<ConsolidationEvent>(event);
    return "consolidation " + std::to_string(w.promoted) + "/" + std::to_string(w.pruned);
  }
  // Takes the waiting events out of the receiver, so a second call returns only what was sent in
  // between. The loops below rely on this to start each case with nothing left over.
  std::vector<std::string> drained() {
    std::vector<std::string> out;
    for (const VaultEvent& e : drain_events()) out.push_back(describe(e));
    return out;
  }

  AppState state_;
  EventChannel::Receiver receiver_;
  int made_ = 0;
};

// Runs one pass per table row and checks the counts, the run row, the events and the hook
// together. The rows vary `record_run` and `announce` separately, which shows that a run can be
// recorded without an event and announced without a row.
TEST_F(HygienePasses, DecayRunRowAndEventFollowTheirParameters) {
  struct Case {
    const char* name;
    bool record_run;
    Announce announce;
    bool work;  // something old enough to decay
    const char* notes;  // of the run row, or none
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"recorded, announced", true, Announce::EveryPass, true, "Daily hygiene: strengthened 0, decayed 1",
       {"before", "decay 0/1"}},
      {"no change is still recorded and announced", true, Announce::EveryPass, false,
       "Daily hygiene: strengthened 0, decayed 0", {"before", "decay 0/0"}},
      {"no run row", false, Announce::EveryPass, true, nullptr, {"before", "decay 0/1"}},
      {"announced on a change", false, Announce::OnChange, true, nullptr, {"before", "decay 0/1"}},
      {"silent without a change", true, Announce::OnChange, false, "Daily hygiene: strengthened 0, decayed 0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty vault and history; otherwise the memory of an earlier case
    // would add to the counts and its run row would show up in the query.
    ASSERT_TRUE(exec("DELETE FROM tovrels_fts; DELETE FROM tovrels; DELETE FROM consolidation_runs;"));
    // 240 hours are the ten days that decay; the one-hour-old memory gives the pass something to
    // look at but nothing to change.
    put_aged(c.work ? 240h : 1h);
    std::vector<DecayCounts> hooked;
    // `report_limit` is not named here and keeps its default of 0, so these cases read no report.
    const DecayOptions options{.record_run = c.record_run,
                               .announce = c.announce,
                               .before_event =
                                   [&](const DecayCounts& counts) {
                                     // The hook sends a marker through the same channel as the
                                     // pass. Finding "before" ahead of "decay 0/1" in the drained
                                     // list therefore proves that the hook ran before the event
                                     // was published.
                                     hooked.push_back(counts);
                                     mark("before");
                                   },
                               .log_target = "test"};
    auto pass = decay(options);
    ASSERT_TRUE(pass.has_value()) << pass.error().error.to_string();
    EXPECT_EQ(pass->counts, (DecayCounts{0, c.work ? 1u : 0u}));
    // The id prefix picks out decay runs; a case without notes expects no row at all, not a row
    // with empty notes.
    EXPECT_EQ(rows("SELECT notes FROM consolidation_runs WHERE id LIKE 'decay%'"),
              c.notes != nullptr ? Rows{{c.notes}} : Rows{});
    EXPECT_EQ(drained(), c.events);
    // The hook is tied to the event: it runs once when the event goes out and not at all when the
    // pass stays silent.
    EXPECT_EQ(hooked.size(), c.events.empty() ? 0u : 1u);
  }
}

// Weekly runs have no switch for the run row, so each case expects one, including the last, where
// nothing changes and no event is sent. The notes differ by `scheduled` alone.
TEST_F(HygienePasses, WeeklyAlwaysRecordsItsRunNamingTheScheduledTask) {
  struct Case {
    const char* name;
    bool scheduled;
    Announce announce;
    bool work;  // an episode retrieved five times
    const char* notes;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"requested", false, Announce::EveryPass, false, "Weekly consolidation: promoted 0, pruned 0",
       {"before", "consolidation 0/0"}},
      {"scheduled, a change", true, Announce::OnChange, true,
       "Weekly consolidation (scheduled): promoted 1, pruned 0", {"before", "consolidation 1/0"}},
      {"scheduled, no change", true, Announce::OnChange, false,
       "Weekly consolidation (scheduled): promoted 0, pruned 0", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(exec("DELETE FROM tovrels_fts; DELETE FROM tovrels; DELETE FROM consolidation_runs;"));
    // Both kinds of case use a day-old memory; only the retrieval count differs, and five
    // retrievals are enough for a promotion while none are not.
    put_aged(24h, c.work ? 5 : 0);
    const WeeklyOptions options{.scheduled = c.scheduled,
                                .announce = c.announce,
                                .before_event = [&](const WeeklyCounts&) { mark("before"); },
                                .log_target = "test"};
    auto counts = weekly(options);
    ASSERT_TRUE(counts.has_value()) << counts.error().error.to_string();
    EXPECT_EQ(*counts, (WeeklyCounts{c.work ? 1u : 0u, 0}));
    EXPECT_EQ(rows("SELECT notes FROM consolidation_runs WHERE id LIKE 'weekly%'"), Rows{{c.notes}});
    EXPECT_EQ(drained(), c.events);
  }
}

// Uses one vault for two passes, first without and then with a limit, so the empty report of the
// first cannot come from a lack of duplicates or stale items.
TEST_F(HygienePasses, TheReportIsReadOnlyWhenAsked) {
  for (int i = 0; i < 3; ++i) {
    Tovrel t = memory("WIP: the same draft " + std::to_string(i));
    t.created_at = t.modified_at = now() - 240h;
    // The same vector for all three memories makes every pair a near-duplicate: 0-1, 0-2 and 1-2,
    // so 3 pairs. A limit of 2 must then cut both lists, as there are also 3 items starting with
    // "WIP:".
    put(t, std::vector<double>{1, 2, 3});
  }
  const DecayOptions none{.log_target = "test"};
  auto plain = decay(none);
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->near_duplicates.empty());
  EXPECT_TRUE(plain->stale_state.empty());

  const DecayOptions two{.report_limit = 2, .log_target = "test"};
  auto reported = decay(two);
  ASSERT_TRUE(reported.has_value());
  EXPECT_EQ(reported->near_duplicates.size(), 2u);  // of 3 pairs
  EXPECT_EQ(reported->stale_state.size(), 2u);      // of 3 items
}

// Makes only the write to the history fail and checks that both passes still succeed, send their
// events and log one warning each under their own target.
TEST_F(HygienePasses, UnwritableRunRowIsLoggedUnderTheCallersTargetAndThePassStands) {
  put_aged(240h, /*retrievals=*/5);
  // The trigger aborts inserts into the run table alone, so the updates of the memories go
  // through.
  ASSERT_TRUE(
      exec("CREATE TRIGGER refuse_runs BEFORE INSERT ON consolidation_runs BEGIN SELECT RAISE(ABORT, 'runs are "
           "read-only'); END;"));
  test::LogCapture logs;
  const DecayOptions decay_options{.log_target = "decay::target"};
  const WeeklyOptions weekly_options{.log_target = "weekly::target"};
  EXPECT_TRUE(decay(decay_options).has_value());
  EXPECT_TRUE(weekly(weekly_options).has_value());
  // The same memory serves both passes: its age makes it decay, and its five retrievals then get
  // it promoted.
  EXPECT_EQ(drained(), (std::vector<std::string>{"decay 0/1", "consolidation 1/0"}));

  std::vector<std::string> warnings;
  for (const std::string& line : logs.lines()) {
    // Other lines may be captured as well, so both the level and the message have to match.
    if (line.find("WARN") != std::string::npos && line.find("Failed to record consolidation run") != std::string::npos) {
      warnings.push_back(line);
    }
  }
  // This has to be an ASSERT, because the checks below index both entries. The warnings stand in
  // the order the passes ran, decay first.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_NE(warnings[0].find("decay::target"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("id=decay_"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("runs are read-only"), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[1].find("weekly::target"), std::string::npos) << warnings[1];
  EXPECT_NE(warnings[1].find("id=weekly_"), std::string::npos) << warnings[1];
}

// Lets the change itself fail and checks that nothing after it happened: no hook, no run row, no
// event.
TEST_F(HygienePasses, AFailedPassLeavesNoRunAndNoEvent) {
  // The memory must give both passes work and must be stored before the trigger exists. Without a
  // row to update the trigger would not fire and the passes would succeed.
  put_aged(240h, /*retrievals=*/9);
  ASSERT_TRUE(
      exec("CREATE TRIGGER refuse BEFORE UPDATE ON tovrels BEGIN SELECT RAISE(ABORT, 'vault is read-only'); END;"));
  bool hooked = false;
  const DecayOptions decay_options{.before_event = [&](const DecayCounts&) { hooked = true; }, .log_target = "test"};
  const WeeklyOptions weekly_options{.before_event = [&](const WeeklyCounts&) { hooked = true; }, .log_target = "test"};

  auto decayed = decay(decay_options);
  ASSERT_FALSE(decayed.has_value());
  EXPECT_EQ(decayed.error().error.to_string(), "Database error: vault is read-only");
  EXPECT_FALSE(decayed.error().stopped);
  auto consolidated = weekly(weekly_options);
  ASSERT_FALSE(consolidated.has_value());
  EXPECT_EQ(consolidated.error().error.to_string(), "Database error: vault is read-only");

  // Once the daemon shuts down, a failed decay says so.
  state_.shutdown.request_stop();
  // The trigger is still in place, but the outcome does not depend on which cause ends the decay:
  // `stopped` is taken from the state's stop token once the pass has failed.
  decayed = decay(decay_options);
  ASSERT_FALSE(decayed.has_value());
  EXPECT_TRUE(decayed.error().stopped);

  // Checked once at the end, these three cover both decay runs and the weekly run.
  EXPECT_FALSE(hooked);
  EXPECT_TRUE(rows("SELECT id FROM consolidation_runs").empty());
  EXPECT_TRUE(drained().empty());
}

}  // namespace
}  // namespace tovrel::hygiene
