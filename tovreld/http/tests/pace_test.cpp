// The minimum-rate rule of every transfer, where it lives: what moves the deadline on, what
// does not, and what a sender's idleness forgives.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "http/pace.hpp"

namespace tovrel::http {
namespace {

using Clock = Pace::Clock;
using std::chrono::milliseconds;

TEST(Pace, TheDeadlineFollowsWhatMovedAndWhatTheSenderHad) {
  // 1000 bytes a second (a byte is worth a millisecond) and 10 seconds of slack.
  enum class Op { Restart, Moved, Pause, Resume };
  struct Step {
    Op op;
    int at_ms;
    std::size_t bytes = 0;
  };
  struct Case {
    std::string what;
    std::vector<Step> steps;
    std::optional<int> due_ms;  // nothing: not due at all
  };
  const std::vector<Case> cases{
      {"a start has the slack", {{Op::Restart, 0}}, 10'000},
      {"bytes at the rate keep the slack ahead", {{Op::Restart, 0}, {Op::Moved, 1000, 1000}}, 11'000},
      {"bytes below the rate fall behind", {{Op::Restart, 0}, {Op::Moved, 1000, 100}}, 10'100},
      {"going fast banks nothing past the slack", {{Op::Restart, 0}, {Op::Moved, 1, 1'000'000}}, 10'001},
      // A client that takes half a second's worth every 8 seconds is due long before its second
      // piece, however full each piece is.
      {"a large piece taken late earns only its worth",
       {{Op::Restart, 0}, {Op::Moved, 8000, 500}, {Op::Moved, 16'000, 500}},
       11'000},
      // The queue emptied as the client took it and the sender refilled it a millisecond later:
      // only that millisecond is forgiven, not the eight seconds the client took.
      {"an emptied queue forgives only the sender's wait",
       {{Op::Restart, 0}, {Op::Moved, 8000, 500}, {Op::Pause, 8000}, {Op::Resume, 8001}},
       10'501},
      {"a pause forgives the time the sender had nothing",
       {{Op::Restart, 0}, {Op::Pause, 2000}, {Op::Resume, 7000}},
       15'000},
      {"a paused transfer is not due", {{Op::Restart, 0}, {Op::Pause, 2000}}, std::nullopt},
      {"a resume sets the deadline at most the slack away",
       {{Op::Restart, 0}, {Op::Moved, 1000, 1'000'000}, {Op::Pause, 1000}, {Op::Moved, 5000, 100}, {Op::Resume, 9000}},
       19'000},
      {"a resume without a pause changes nothing", {{Op::Restart, 0}, {Op::Resume, 5000}}, 10'000},
      {"a restart forgets a pause", {{Op::Restart, 0}, {Op::Pause, 1000}, {Op::Restart, 3000}}, 13'000},
  };
  const auto t0 = Clock::now();
  for (const auto& c : cases) {
    Pace pace(1000, std::chrono::seconds(10));
    for (const auto& step : c.steps) {
      const auto at = t0 + milliseconds(step.at_ms);
      switch (step.op) {
        case Op::Restart:
          pace.restart(at);
          break;
        case Op::Moved:
          pace.moved(step.bytes, at);
          break;
        case Op::Pause:
          pace.pause(at);
          break;
        case Op::Resume:
          pace.resume(at);
          break;
      }
    }
    if (c.due_ms) {
      EXPECT_EQ(pace.due(), t0 + milliseconds(*c.due_ms)) << c.what;
    } else {
      EXPECT_EQ(pace.due(), Clock::time_point::max()) << c.what;
    }
  }
  EXPECT_EQ(Pace().due(), Clock::time_point::max()) << "a pace never started is never due";
}

}  // namespace
}  // namespace tovrel::http
