#pragma once
// The sync cycles of test daemons, as their logs tell them. The sync task logs "sync: cycle N
// began" and "sync: cycle N ended" (N from 1 in each process) at debug under tovreld::sync, so a
// daemon waited on here runs with TOVREL_LOG naming tovreld::sync=debug (kSyncDebugLog). A cycle
// asked for (POST /sync/now) while one runs follows it at once; so the first cycle numbered above
// the last one that had begun when the test asked is one that began after everything the test did
// before, and its end is the event to wait for. Nothing here waits for a file's change or for a
// length of time: a state file can be saved more than once in a cycle, and a busy machine makes
// any pause too short. The deadlines are for a hung daemon only.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/daemon.hpp"

namespace tovrel::test {

// TOVREL_LOG for a daemon whose cycles a test follows.
inline constexpr char kSyncDebugLog[] = "info,tovreld::sync=debug";

// How long a wait for a cycle may last: only a hung daemon reaches it, never a slow one.
inline constexpr std::chrono::milliseconds kCycleDeadline = std::chrono::minutes(2);

// The last cycle begun and the last one ended, by number; 0 for none.
struct CycleMarks {
  std::uint64_t begun = 0;
  std::uint64_t ended = 0;
};

// The marks of a daemon's log text (whole lines only).
CycleMarks cycle_marks(std::string_view log);

// The marks of the daemon's process now, with every line it had written when called.
CycleMarks cycle_marks(const TestDaemon& daemon);

// The cycle during which the first line of `log` that holds `needle` was written (the last one
// begun before it); nothing when no line holds it, 0 when it came before the first cycle.
std::optional<std::uint64_t> cycle_of_line(std::string_view log, std::string_view needle);

// Waits until the daemon's cycle `n`, or a later one, has ended. Fails when the deadline passes
// or the daemon's output ends first, showing the end of its log.
::testing::AssertionResult cycle_ended(const TestDaemon& daemon, std::uint64_t n,
                                       std::chrono::milliseconds deadline = kCycleDeadline);

// The end of the first cycle of the daemon's process (the one after the start delay).
::testing::AssertionResult first_cycle_ended(const TestDaemon& daemon,
                                             std::chrono::milliseconds deadline = kCycleDeadline);

// Asks the daemon for a cycle (POST /sync/now, answered 202): the number of the first cycle that
// begins after this call, whose end to wait for (cycle_ended). Nothing when the request was not
// taken (a failure is added then).
std::optional<std::uint64_t> ask_for_cycle(const TestDaemon& daemon);

// One more cycle of the daemon, begun after this call, to its end.
::testing::AssertionResult one_more_cycle(const TestDaemon& daemon, std::chrono::milliseconds deadline = kCycleDeadline);

// The lines the sync task logged at WARN that hold `needle`, of everything the daemon's process
// has written so far.
std::vector<std::string> sync_warnings(const TestDaemon& daemon, std::string_view needle);

// One more cycle of each daemon, all asked for before the first is waited for (so that they run
// side by side), each to its end.
::testing::AssertionResult one_more_cycle_each(const std::vector<const TestDaemon*>& daemons,
                                               std::chrono::milliseconds deadline = kCycleDeadline);

}  // namespace tovrel::test
