#pragma once
// UTC times with nanosecond resolution, the RFC 3339 forms the system writes, and one
// clock that tests can set.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tovrel {

using UtcTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// The system's UTC wall clock, or the clock a test installed.
UtcTime clock_now();

// Installs a clock for the whole process (tests only); an empty function restores the
// system clock.
void set_clock(std::function<UtcTime()> clock);

// Restores the system clock when it goes out of scope.
class ScopedClock {
 public:
  explicit ScopedClock(std::function<UtcTime()> clock) { set_clock(std::move(clock)); }
  ~ScopedClock() { set_clock({}); }
  ScopedClock(const ScopedClock&) = delete;
  ScopedClock& operator=(const ScopedClock&) = delete;
};

// "2024-05-01T10:00:00+00:00", "...:00.120+00:00", "...:00.123456700+00:00": a fraction
// only when not zero, with 3, 6 or 9 digits (the fewest that hold it exactly).
std::string format_store_time(UtcTime t);
// The same with "Z" instead of "+00:00".
std::string format_z_time(UtcTime t);
// Always six fractional digits and "Z" (the log line form).
std::string format_log_time(UtcTime t);

// Any RFC 3339 date-time ("T", "t" or a blank between date and time; "Z", "z" or
// +hh:mm/-hh:mm), converted to UTC; any number of fraction digits (beyond nine are cut);
// second 60 is read as the end of that minute. No value for anything else.
std::optional<UtcTime> parse_rfc3339(std::string_view text);

// An HTTP date in its preferred form (IMF-fixdate, "Sun, 06 Nov 1994 08:49:37 GMT"), as a
// reply's Date header carries it. No value for anything else, the obsolete forms included.
std::optional<UtcTime> parse_http_date(std::string_view text);

// Unix time in milliseconds.
std::int64_t unix_millis(UtcTime t);

}  // namespace tovrel
