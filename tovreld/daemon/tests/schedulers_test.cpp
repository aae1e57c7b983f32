// The background hygiene tasks against a real vault in a scratch directory: single passes (what
// they change, record, log and publish for each configuration), the configured periods, and the
// loops themselves with a period of a tenth of a second.
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "daemon/schedulers.hpp"
#include "support/http_drive.hpp"
#include "support/shared_vault.hpp"
#include "support/temp_env.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store_save.hpp"

namespace tovrel {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

// The instant the tests hold the clock at. The expected run ids and event timestamps below are
// written out from it, for example weekly_1767225600000 is these seconds in milliseconds, so a
// change here means changing those texts too.
UtcTime T() { return UtcTime{std::chrono::seconds{1'767'225'600}}; }  // 2026-01-01T00:00:00Z

// Each test gets its own vault, a process clock held at now_ and an event receiver. A test
// prepares memories and config.json, runs a pass or loop on state_, then compares the log, the
// table rows and the received events. The loops wait on the steady clock, so the held clock does
// not stop them.
class Schedulers : public test::SharedVaultTest {
 protected:
  // The lambda reads now_ at each call, so a test moves time on just by changing now_.
  Schedulers() : clock_([this] { return now_; }) {}

  void SetUp() override {
    // A fatal failure in the base set-up only returns from that function; without this check the
    // next line would go on to use state_ after it.
    ASSERT_NO_FATAL_FAILURE(test::SharedVaultTest::SetUp());
    // Subscribed before the test body runs, so the receiver exists before any pass publishes.
    receiver_ = state_.events->subscribe();
  }

  // An episodic memory created `age` before T.
  std::string put(std::chrono::hours age, std::int32_t retrievals = 0) {
    // The counter makes each text different: "memory 1", "memory 2" and so on.
    Tovrel t = Tovrel::make("memory " + std::to_string(++made_), SourceKind::Interaction, nlohmann::json::object());
    t.retrievals = retrievals;
    // The age counts from T(), not from now_, so a memory put after now_ was moved on is older
    // than `age` by that much.
    t.created_at = t.modified_at = T() - age;
    SaveOptions request;
    // These short, nearly equal texts must be stored as they are, not judged as captures.
    request.apply_capture_checks = false;
    auto saved = store_->with_connection([&](sql::Connection& c) { return save_tovrel(c, t, request); });
    // ASSERT cannot be used in a function that returns a value, so a failed save is reported and
    // the test goes on with an id that is not in the vault.
    EXPECT_TRUE(saved.has_value() && saved->stored())
        << (saved ? "not stored" : saved.error().to_string());
    return t.id;
  }

  std::vector<VaultEvent> drain_events() { return test::drain_events(state_, receiver_); }

  void write_config(const std::string& text) { testing::write_text(dir_ / "config.json", text); }

  // Declared before clock_, whose lambda reads it, so it is initialised before that clock is
  // installed and outlives it.
  UtcTime now_ = T();
  ScopedClock clock_;
  EventChannel::Receiver receiver_;
  int made_ = 0;
};

// The log lines holding `text`, without the time stamp and level columns' padding concerns.
std::size_t count_lines(const testing::LogCapture& logs, std::string_view level, std::string_view text) {
  std::size_t n = 0;
  for (const std::string& line : logs.lines()) {
    // A line counts once however often it holds the text. Both are plain substring searches, so a
    // shorter text also counts every longer message that contains it.
    n += line.find(level) != std::string::npos && line.find(text) != std::string::npos;
  }
  return n;
}

// All rows share one vault and one receiver, so each row first clears the memories and the config,
// and drains the events its pass published.
TEST_F(Schedulers, DailyPassPerConfiguration) {
  struct Case {
    const char* name;
    // Without a value there is no file at all, which is a different case from a file that cannot
    // be parsed.
    std::optional<std::string> config;
    bool fresh_vault;  // nothing old enough to decay
    // Null means that no DEBUG line is looked for, not that its absence is checked.
    const char* debug_line;
    bool decays;
  };
  // A file that does not parse and a flag of the wrong type both leave decay on, as with no file.
  // With both flags set against decay, the line logged is the keep-all one.
  const Case cases[] = {
      {"no config file", std::nullopt, false, nullptr, true},
      {"config that is not JSON", "{schedule", false, nullptr, true},
      {"keep_all", R"({"schedule":{"keep_all":true}})", false, "Keep-all enabled \u2014 daily hygiene skipped", false},
      {"keep_all wins over auto_decay", R"({"schedule":{"keep_all":true,"auto_decay":false}})", false,
       "Keep-all enabled \u2014 daily hygiene skipped", false},
      {"auto_decay off", R"({"schedule":{"auto_decay":false}})", false, "Auto-decay disabled \u2014 daily hygiene skipped",
       false},
      {"auto_decay as text counts as on", R"({"schedule":{"auto_decay":"false"}})", false, nullptr, true},
      {"nothing changes", std::nullopt, true, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Memories left from the row before would be counted by this row's pass, and daily_decayed=2
    // would no longer hold.
    ASSERT_TRUE(exec("DELETE FROM tovrels_fts; DELETE FROM tovrels;"));
    // Removing a file that is not there is no error, as in the first row.
    std::filesystem::remove(dir_ / "config.json");
    if (c.config) write_config(*c.config);
    // Ages of 240 and 48 hours are old enough to decay and 2 and 3 hours are not, so a row has
    // either two memories to change or none.
    put(c.fresh_vault ? 2h : 240h);
    put(c.fresh_vault ? 3h : 48h);

    testing::LogCapture logs;
    testing::run_awaitable(daily_hygiene_pass(state_));

    const auto events = drain_events();
    if (c.decays) {
      EXPECT_EQ(count_lines(logs, "INFO", "Daily hygiene daily_strengthened=0 daily_decayed=2"), 1u);
      // Fatal, because events[0] is read next.
      ASSERT_EQ(events.size(), 1u);
      const auto* decay = std::get_if<DecayEvent>(&events[0]);
      ASSERT_NE(decay, nullptr);
      EXPECT_EQ(decay->strengthened, 0u);
      EXPECT_EQ(decay->decayed, 2u);
      EXPECT_EQ(decay->timestamp, "2026-01-01T00:00:00+00:00");
    } else {
      EXPECT_EQ(count_lines(logs, "INFO", "Daily hygiene"), 0u);
      EXPECT_TRUE(events.empty());
      // DISTINCT gives a single row only when both memories have the same strength, here the
      // untouched 1.0.
      EXPECT_EQ(rows("SELECT DISTINCT strength FROM tovrels"), (Rows{{"1.000000"}}));
    }
    if (c.debug_line != nullptr) {
      EXPECT_EQ(count_lines(logs, "DEBUG", c.debug_line), 1u);
    }
    // The daily task documents nothing in the run history.
    EXPECT_TRUE(rows("SELECT id FROM consolidation_runs").empty());
  }
}

// Three passes under one log capture: the first promotes, the second finds nothing, the third is
// skipped by the config. The first two leave a row in the run history, and only the first an INFO
// line and an event.
TEST_F(Schedulers, WeeklyPassRecordsEveryRunButAnnouncesOnlyChanges) {
  put(24h, /*retrievals=*/5);
  testing::LogCapture logs;
  testing::run_awaitable(weekly_consolidation_pass(state_));
  // The run id is built from the clock in milliseconds, so a second run at the same instant would
  // get the same id; the step also gives ORDER BY run_at a definite order.
  now_ += 1s;
  testing::run_awaitable(weekly_consolidation_pass(state_));  // nothing left to promote
  write_config(R"({"schedule":{"keep_all":true,"auto_consolidation":false}})");
  // With more retrievals than the memory promoted before, this one would be promoted too if the
  // pass ran; it is the one episodic memory counted below.
  put(24h, /*retrievals=*/7);
  testing::run_awaitable(weekly_consolidation_pass(state_));  // skipped

  EXPECT_EQ(rows("SELECT id, run_at, episodes_processed, semantics_created, tovrels_decayed, notes "
                 "FROM consolidation_runs ORDER BY run_at"),
            (Rows{{"weekly_1767225600000", "2026-01-01T00:00:00+00:00", "1", "1", "NULL",
                   "Weekly consolidation (scheduled): promoted 1, pruned 0"},
                  {"weekly_1767225601000", "2026-01-01T00:00:01+00:00", "0", "0", "NULL",
                   "Weekly consolidation (scheduled): promoted 0, pruned 0"}}));
  EXPECT_EQ(count_lines(logs, "INFO", "Weekly consolidation (scheduled) promoted=1 pruned=0"), 1u);
  // This text is the start of the line above, so a count of one shows that the second pass logged
  // no INFO line of its own.
  EXPECT_EQ(count_lines(logs, "INFO", "Weekly consolidation (scheduled)"), 1u);
  EXPECT_EQ(count_lines(logs, "DEBUG", "Keep-all enabled \u2014 weekly consolidation skipped"), 1u);
  EXPECT_EQ(rows("SELECT count(*) FROM tovrels WHERE layer = 'episodic'"), (Rows{{"1"}}));

  const auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* consolidation = std::get_if<ConsolidationEvent>(&events[0]);
  ASSERT_NE(consolidation, nullptr);
  EXPECT_EQ(consolidation->promoted, 1u);
  EXPECT_EQ(consolidation->pruned, 0u);
  EXPECT_EQ(consolidation->timestamp, "2026-01-01T00:00:00+00:00");
}

// What a failed pass leaves behind, and the warning about an unwritable run row, are the passes'
// own tests (hygiene/tests).
TEST_F(Schedulers, StoreFailuresAreLoggedWithTheError) {
  // Old enough to decay and retrieved often enough to be promoted, so both passes have an UPDATE
  // to make and meet the trigger.
  put(240h, /*retrievals=*/9);
  ASSERT_TRUE(
      exec("CREATE TRIGGER refuse BEFORE UPDATE ON tovrels BEGIN SELECT RAISE(ABORT, 'vault is read-only'); END;"));
  testing::LogCapture logs;
  testing::run_awaitable(daily_hygiene_pass(state_));
  testing::run_awaitable(weekly_consolidation_pass(state_));
  EXPECT_EQ(count_lines(logs, "ERROR",
                        "Background hygiene failed \u2014 memory decay not applied error=Database error: vault is "
                        "read-only"),
            1u)
      << ::testing::PrintToString(logs.lines());
  EXPECT_EQ(count_lines(logs, "ERROR", "Background consolidation failed \u2014 tovrels not consolidated"), 1u);
}

// The spacing callback receives the period worked out from the config, which is recorded here, and
// returns the wait really used.
TEST_F(Schedulers, PeriodsComeFromTheirOwnKeysWithinOneHourAndOneWeek) {
  struct Case {
    std::optional<std::string> config;
    std::chrono::seconds daily;
    std::chrono::seconds weekly;
  };
  // Numbers are held between 1 and 168 hours: 0 becomes 3600 s, 200 becomes 604800 s, and the
  // largest 64-bit value also ends at a week instead of overflowing. A text, a negative number or
  // a schedule that is not an object gives the default day.
  const Case cases[] = {
      {std::nullopt, 86400s, 86400s},
      {R"({"schedule":{"decay_interval_hours":0,"consolidation_interval_hours":200}})", 3600s, 604800s},
      {R"({"schedule":{"decay_interval_hours":1,"consolidation_interval_hours":24.0}})", 3600s, 86400s},
      {R"({"schedule":{"decay_interval_hours":"24","consolidation_interval_hours":-3}})", 86400s, 86400s},
      {R"({"schedule":{"decay_interval_hours":6,"consolidation_interval_hours":18446744073709551615}})", 21600s,
       604800s},
      {R"({"schedule":[1,2]})", 86400s, 86400s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config.value_or("<no file>"));
    std::filesystem::remove(dir_ / "config.json");
    if (c.config) write_config(*c.config);
    std::vector<std::chrono::seconds> daily;
    std::vector<std::chrono::seconds> weekly;
    // Declared after the two vectors, so it is destroyed first, together with the waiting loops
    // that refer to them.
    asio::io_context ioc;
    asio::co_spawn(ioc, daily_hygiene_loop(state_, {[&](std::chrono::seconds p) {
                                             daily.push_back(p);
                                             return std::chrono::steady_clock::duration(1h);
                                           }}),
                   asio::detached);
    asio::co_spawn(ioc, weekly_consolidation_loop(state_, {[&](std::chrono::seconds p) {
                                                    weekly.push_back(p);
                                                    return std::chrono::steady_clock::duration(1h);
                                                  }}),
                   asio::detached);
    // poll() runs only what is ready; run() would sit out the hour.
    ioc.poll();  // both loops start and wait for their first pass
    EXPECT_EQ(daily, std::vector<std::chrono::seconds>{c.daily});
    EXPECT_EQ(weekly, std::vector<std::chrono::seconds>{c.weekly});
  }
}

// Two things are checked: the loop returns by itself, and it does so before it asks for a period.
TEST_F(Schedulers, WeeklyLoopEndsAtOnceWhenAutoConsolidationIsOff) {
  write_config(R"({"schedule":{"auto_consolidation":false}})");
  testing::LogCapture logs;
  bool spaced = false;
  testing::run_awaitable(weekly_consolidation_loop(state_, {[&](std::chrono::seconds) {
                                                     spaced = true;
                                                     return std::chrono::steady_clock::duration(1ms);
                                                   }}));
  EXPECT_FALSE(spaced);
  EXPECT_EQ(count_lines(logs, "INFO",
                        "Auto-consolidation disabled by config \u2014 background consolidator not running"),
            1u);
}

// Runs `scenario` (a coroutine taking the io_context) next to whatever it spawns, for at most
// two minutes (a bound only a hung scenario reaches).
template <class Scenario>
void run_scenario(Scenario& scenario) {
  asio::io_context ioc;
  bool finished = false;
  std::exception_ptr failure;
  // Kept in a named variable because a coroutine lambda's captures live in the lambda object,
  // which must outlast the run.
  auto body = [&]() -> asio::awaitable<void> {
    co_await scenario(ioc);
    // Reached even though a scenario stops the context as its last act: stop() lets the handler
    // under way finish.
    finished = true;
  };
  // The exception is kept and rethrown after the run, so it fails the test as itself. Stopping
  // here also ends the run when spawned loops still have timers pending.
  asio::co_spawn(ioc, body(), [&](std::exception_ptr e) {
    failure = e;
    ioc.stop();
  });
  ioc.run_for(120s);
  if (failure) std::rethrow_exception(failure);
  EXPECT_TRUE(finished) << "the scenario did not finish in time";
}

// A timer on the coroutine's own executor lets the loops under test run meanwhile; a blocking
// sleep would hold up the one thread they share.
asio::awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

// Waits (in 5 ms steps, a minute at most) until a line with `level` and `text` has been logged
// `count` times.
asio::awaitable<bool> logged(const testing::LogCapture& logs, std::string_view level, std::string_view text,
                             std::size_t count) {
  // Taken from the steady clock, since the process clock is held and a deadline on it would never
  // come.
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (count_lines(logs, level, text) < count) {
    if (std::chrono::steady_clock::now() >= end) co_return false;
    co_await sleep_for(5ms);
  }
  co_return true;
}

// The steps depend on their order: a refused pass, the trigger dropped, a decay, keep_all set and
// seen to skip, then cleared for a second decay.
TEST_F(Schedulers, DailyLoopSkipsItsFirstTickCarriesOnAfterAFailureAndRereadsTheFlags) {
  put(240h);
  // In place before the loop starts, so that the first pass is the one that fails.
  ASSERT_TRUE(exec("CREATE TRIGGER refuse BEFORE UPDATE ON tovrels BEGIN SELECT RAISE(ABORT, 'vault is busy'); END;"));
  testing::LogCapture logs;
  constexpr auto kSpacing = std::chrono::milliseconds(100);
  auto scenario = [&](asio::io_context& ioc) -> asio::awaitable<void> {
    const auto started = std::chrono::steady_clock::now();
    asio::co_spawn(ioc, daily_hygiene_loop(state_, {[](std::chrono::seconds) { return kSpacing; }}), asio::detached);

    // First pass: one full period after the start, and it fails.
    const bool failure_logged = co_await logged(logs, "ERROR", "Background hygiene failed", 1);
    // EXPECT is used throughout the coroutine, because the plain return inside ASSERT does not
    // compile there.
    EXPECT_TRUE(failure_logged);
    EXPECT_GE(std::chrono::steady_clock::now() - started, kSpacing);
    EXPECT_EQ(count_lines(logs, "INFO", "Daily hygiene"), 0u);

    // The task carries on: once the vault takes writes again, the next pass decays.
    {
      // The guard is released at the closing brace, so the scenario does not hold the store while
      // it waits for the loop to write to it.
      SharedStore::Guard store = co_await state_.store->lock();
      auto dropped = co_await store->with_connection_async(
          [](sql::Connection& c) { return c.exec("DROP TRIGGER refuse"); });
      EXPECT_TRUE(dropped.has_value());
    }
    auto got = co_await receiver_.recv();
    const auto* event = std::get_if<VaultEvent>(&got);
    EXPECT_TRUE(event != nullptr && std::holds_alternative<DecayEvent>(*event));

    // keep_all is read at every pass: skipped while set, decaying again once cleared.
    write_config(R"({"schedule":{"keep_all":true}})");
    {
      // The strength is put back only after keep_all was written; the other way round, a pass in
      // between could decay it and publish an extra event.
      SharedStore::Guard store = co_await state_.store->lock();
      co_await store->with_connection_async(
          [](sql::Connection& c) { return c.exec("UPDATE tovrels SET strength = 1.0"); });
    }
    // The flag is cleared only after a pass has reported it, otherwise no pass might ever see it
    // set.
    const bool skip_logged = co_await logged(logs, "DEBUG", "Keep-all enabled \u2014 daily hygiene skipped", 1);
    EXPECT_TRUE(skip_logged);
    write_config(R"({"schedule":{"keep_all":false}})");
    got = co_await receiver_.recv();
    // Fetched anew, because the assignment replaced the value the old pointer referred to.
    event = std::get_if<VaultEvent>(&got);
    EXPECT_TRUE(event != nullptr && std::holds_alternative<DecayEvent>(*event));
    // Exactly two although passes come every 100 ms: with the clock held, a pass that finds the
    // memory already decayed changes nothing and logs no INFO line.
    EXPECT_EQ(count_lines(logs, "INFO", "Daily hygiene daily_strengthened=0 daily_decayed=1"), 2u);
    ioc.stop();
  };
  run_scenario(scenario);
}

TEST_F(Schedulers, WeeklyLoopConsolidatesOnePeriodAfterItsStart) {
  put(24h, /*retrievals=*/6);
  constexpr auto kSpacing = std::chrono::milliseconds(100);
  auto scenario = [&](asio::io_context& ioc) -> asio::awaitable<void> {
    const auto started = std::chrono::steady_clock::now();
    spawn_schedulers(ioc.get_executor(), state_, {[](std::chrono::seconds) { return kSpacing; }});
    // The daily task runs beside it and may announce its decay first.
    std::optional<ConsolidationEvent> consolidation;
    // Other events are passed over, ten at most; if none comes at all, the time limit of
    // run_scenario ends the wait.
    for (int i = 0; i < 10 && !consolidation; ++i) {
      auto got = co_await receiver_.recv();
      if (const auto* event = std::get_if<VaultEvent>(&got)) {
        if (const auto* c = std::get_if<ConsolidationEvent>(event)) consolidation = *c;
      }
    }
    EXPECT_GE(std::chrono::steady_clock::now() - started, kSpacing);
    EXPECT_TRUE(consolidation && consolidation->promoted == 1u && consolidation->pruned == 0u);
    ioc.stop();
  };
  run_scenario(scenario);
}

}  // namespace
}  // namespace tovrel
