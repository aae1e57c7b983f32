/*
 * Checks the conversion of UTC times to and from text, the count of milliseconds since 1970, and
 * the clock that a test can replace. The format and parse tables give each expected time as a
 * distance from one fixed instant, base_time(), so a row reads as an offset and not as a full
 * date. The clock tests change what clock_now() returns for other threads too, and both put the
 * real clock back before they end, so tests that run later see real time.
 */
#include "tovrel-core/time.hpp"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono;
using tovrel::UtcTime;

// 2024-05-01T10:00:00Z
UtcTime base_time() { return UtcTime{sys_days{year{2024} / May / 1} + hours{10}}; }

// One instant and its three texts. The store and z forms differ only in their ending, +00:00 or Z;
// the log form has six fraction digits whatever the value.
struct FormatCase {
  nanoseconds after_base;
  const char* store;
  const char* z;
  const char* log;
};

// A whole second gets no fraction at all. 123,456,700 ns does not fit in six digits, so all nine
// are written, trailing zeros included, while the log form cuts it to .123456. The last row is one
// nanosecond before midnight: rounding the log text up would move it to the next day.
TEST(TimeFormat, FractionUsesFewestOfThreeSixNineDigits) {
  const FormatCase cases[] = {
      {nanoseconds{0}, "2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00Z", "2024-05-01T10:00:00.000000Z"},
      {milliseconds{120}, "2024-05-01T10:00:00.120+00:00", "2024-05-01T10:00:00.120Z",
       "2024-05-01T10:00:00.120000Z"},
      {nanoseconds{123'456'700}, "2024-05-01T10:00:00.123456700+00:00", "2024-05-01T10:00:00.123456700Z",
       "2024-05-01T10:00:00.123456Z"},
      {microseconds{5}, "2024-05-01T10:00:00.000005+00:00", "2024-05-01T10:00:00.000005Z",
       "2024-05-01T10:00:00.000005Z"},
      {nanoseconds{1}, "2024-05-01T10:00:00.000000001+00:00", "2024-05-01T10:00:00.000000001Z",
       "2024-05-01T10:00:00.000000Z"},
      {hours{14} - nanoseconds{1}, "2024-05-01T23:59:59.999999999+00:00", "2024-05-01T23:59:59.999999999Z",
       "2024-05-01T23:59:59.999999Z"},
  };
  for (const auto& c : cases) {
    const UtcTime t = base_time() + c.after_base;
    EXPECT_EQ(tovrel::format_store_time(t), c.store);
    EXPECT_EQ(tovrel::format_z_time(t), c.z);
    EXPECT_EQ(tovrel::format_log_time(t), c.log);
  }
}

TEST(TimeFormat, TimesBeforeTheEpochAndLeapDays) {
  // Floor division, not truncation: half a second before 1970 is still in 1969.
  EXPECT_EQ(tovrel::format_z_time(UtcTime{milliseconds{-500}}), "1969-12-31T23:59:59.500Z");
  // 2000 is divisible by 400, so it has a 29 February although it is a century year.
  EXPECT_EQ(tovrel::format_z_time(UtcTime{sys_days{year{2000} / February / 29}}), "2000-02-29T00:00:00Z");
  // Flooring puts this in the last second of 1969 with 999,999,999 ns, which the log form cuts to
  // .999999; dropping the fraction towards zero would print 1970.
  EXPECT_EQ(tovrel::format_log_time(UtcTime{nanoseconds{-1}}), "1969-12-31T23:59:59.999999Z");
}

// The comparison is between texts, so sorting stored strings sorts the times. The Z form would not
// do: 'Z' sorts after '.', which would put 10:00:00Z behind 10:00:00.100Z.
TEST(TimeFormat, StoreTextOrderFollowsTimeOrder) {
  // '+' sorts before '.', so a whole second sorts before the same second with a fraction.
  const UtcTime a = base_time();
  const UtcTime b = a + milliseconds{100};
  const UtcTime c = a + seconds{1};
  EXPECT_LT(tovrel::format_store_time(a), tovrel::format_store_time(b));
  EXPECT_LT(tovrel::format_store_time(b), tovrel::format_store_time(c));
}

// Shared by the RFC 3339 and HTTP date tables. An offset of zero means accepted and equal to
// base_time(), which is different from no value.
struct ParseCase {
  const char* text;
  std::optional<nanoseconds> after_base;  // none: refused
};

// The written offset is subtracted to reach UTC: 15:30 at +05:30 is 10:00, and 23:00 on 30 April
// at -11:00 is 10:00 on 1 May. A fraction may have any number of digits from one up, but those
// after the ninth are dropped. Second 60 is accepted and 61 is not.
TEST(TimeParse, AcceptedAndRefusedForms) {
  const ParseCase cases[] = {
      {"2024-05-01T10:00:00Z", nanoseconds{0}},
      {"2024-05-01T10:00:00+00:00", nanoseconds{0}},
      {"2024-05-01T10:00:00-00:00", nanoseconds{0}},
      {"2024-05-01t10:00:00z", nanoseconds{0}},
      {"2024-05-01 10:00:00Z", nanoseconds{0}},
      {"2024-05-01T15:30:00+05:30", nanoseconds{0}},
      {"2024-05-01T02:00:00-08:00", nanoseconds{0}},
      {"2024-04-30T23:00:00-11:00", nanoseconds{0}},
      {"2024-05-01T10:00:00.120Z", milliseconds{120}},
      {"2024-05-01T10:00:00.12Z", milliseconds{120}},
      {"2024-05-01T10:00:00.1Z", milliseconds{100}},
      {"2024-05-01T10:00:00.123456700+00:00", nanoseconds{123'456'700}},
      {"2024-05-01T10:00:00.123456789999Z", nanoseconds{123'456'789}},  // cut, not rounded
      {"2024-05-01T10:00:00.000000000000000000001Z", nanoseconds{0}},
      // A leap second is the end of its minute.
      {"2024-05-01T09:59:60Z", nanoseconds{0}},
      {"2024-05-01T09:59:60.5Z", milliseconds{500}},
      // refused
      {"2024-05-01T10:00:00", std::nullopt},          // no offset
      {"2024-05-01", std::nullopt},                   // date only
      {"2024-05-01T10:00Z", std::nullopt},            // no seconds
      {"2024-05-01X10:00:00Z", std::nullopt},         // bad separator
      {"2024-05-01T10:00:00.Z", std::nullopt},        // point without digits
      {"2024-05-01T10:00:00+0530", std::nullopt},     // offset without colon
      {"2024-05-01T10:00:00+05", std::nullopt},       // short offset
      {"2024-05-01T10:00:00+24:00", std::nullopt},    // offset hour out of range
      {"2024-05-01T10:00:00+05:60", std::nullopt},    // offset minute out of range
      {"2024-05-01T10:00:00Z ", std::nullopt},        // trailing text
      {" 2024-05-01T10:00:00Z", std::nullopt},        // leading text
      {"2023-02-29T00:00:00Z", std::nullopt},         // not a leap year
      {"2024-04-31T00:00:00Z", std::nullopt},         // April has 30 days
      {"2024-13-01T00:00:00Z", std::nullopt},
      {"2024-00-01T00:00:00Z", std::nullopt},
      {"2024-05-00T00:00:00Z", std::nullopt},
      {"2024-05-01T24:00:00Z", std::nullopt},
      {"2024-05-01T10:60:00Z", std::nullopt},
      {"2024-05-01T10:00:61Z", std::nullopt},
      {"24-05-01T10:00:00Z", std::nullopt},
      {"2024-5-01T10:00:00Z", std::nullopt},
      {"+2024-05-01T10:00:00Z", std::nullopt},
      {"2024-05-01T1a:00:00Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = tovrel::parse_rfc3339(c.text);
    // This asks whether the row has an offset, not whether the offset is nonzero.
    if (c.after_base) {
      // ASSERT and not EXPECT, because the next line dereferences the result; a failure here ends
      // the whole test and leaves the later rows unchecked.
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, base_time() + *c.after_base) << c.text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    }
  }
}

// Names are matched with their case, so "may" is refused, and the day needs two digits. The
// accepted rows lie at the base time, a day after it and a second before it.
TEST(TimeParse, HttpDatesInTheirPreferredFormOnly) {
  const ParseCase cases[] = {
      {"Wed, 01 May 2024 10:00:00 GMT", nanoseconds{0}},
      {"Thu, 02 May 2024 10:00:00 GMT", std::chrono::hours{24}},
      {"Wed, 01 May 2024 09:59:59 GMT", -std::chrono::seconds{1}},
      // refused: the obsolete forms, other zones, fields out of place or out of range
      {"Wednesday, 01-May-24 10:00:00 GMT", std::nullopt},
      {"Wed May  1 10:00:00 2024", std::nullopt},
      {"Wed, 01 May 2024 10:00:00 UTC", std::nullopt},
      {"Wed, 01 May 2024 10:00:00 +0000", std::nullopt},
      {"Wed, 1 May 2024 10:00:00 GMT", std::nullopt},
      {"Wed, 01 may 2024 10:00:00 GMT", std::nullopt},
      {"Wen, 01 May 2024 10:00:00 GMT", std::nullopt},
      {"Wed, 31 Apr 2024 10:00:00 GMT", std::nullopt},
      {"Wed, 01 May 2024 24:00:00 GMT", std::nullopt},
      {"Wed, 01 May 2024 10:00:00 GMT ", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto parsed = tovrel::parse_http_date(c.text);
    if (c.after_base) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, base_time() + *c.after_base) << c.text;
    } else {
      EXPECT_FALSE(parsed.has_value()) << c.text;
    }
  }
}

TEST(TimeParse, LeapDayAndYearBoundaries) {
  // Comparing the optional directly with a time is enough: an empty one is unequal to every time,
  // so a refusal fails the check without a dereference.
  EXPECT_EQ(tovrel::parse_rfc3339("2024-02-29T00:00:00Z"), UtcTime{sys_days{year{2024} / February / 29}});
  EXPECT_EQ(tovrel::parse_rfc3339("2000-02-29T00:00:00Z"), UtcTime{sys_days{year{2000} / February / 29}});
  // 1900 lies inside the range that 64-bit nanoseconds can hold, so only the calendar rule can
  // refuse this date.
  EXPECT_FALSE(tovrel::parse_rfc3339("1900-02-29T00:00:00Z").has_value());
  // An offset can move the time into the previous year.
  EXPECT_EQ(tovrel::parse_rfc3339("2024-01-01T00:30:00+01:00"),
            UtcTime{sys_days{year{2023} / December / 31} + hours{23} + minutes{30}});
}

TEST(TimeParse, TimesOutsideTheNanosecondRangeHaveNoValue) {
  // 64-bit nanoseconds reach from 1677 to 2262; wrapping would give a wrong time.
  EXPECT_FALSE(tovrel::parse_rfc3339("9999-12-31T23:59:59Z").has_value());
  EXPECT_FALSE(tovrel::parse_rfc3339("0000-01-01T00:00:00Z").has_value());
  // Both years are only partly covered or next to the edge: the range runs from September 1677 to
  // April 2262, so these two dates lie just inside it.
  EXPECT_TRUE(tovrel::parse_rfc3339("2262-01-01T00:00:00Z").has_value());
  EXPECT_TRUE(tovrel::parse_rfc3339("1678-01-01T00:00:00Z").has_value());
}

// The log form is left out because it loses digits below a microsecond: base_time() plus 1 ns
// would read back as base_time().
TEST(TimeParse, RoundTripsEveryWrittenForm) {
  const nanoseconds offsets[] = {nanoseconds{0}, milliseconds{120}, microseconds{123'456}, nanoseconds{123'456'700},
                                 nanoseconds{1}};
  for (auto off : offsets) {
    const UtcTime t = base_time() + off;
    EXPECT_EQ(tovrel::parse_rfc3339(tovrel::format_store_time(t)), t);
    EXPECT_EQ(tovrel::parse_rfc3339(tovrel::format_z_time(t)), t);
  }
}

TEST(TimeMillis, FloorsTowardsThePast) {
  // 1,999 microseconds is 1.999 ms, which floors to 1; rounding would give a last digit of 2.
  EXPECT_EQ(tovrel::unix_millis(base_time() + microseconds{1'999}), 1'714'557'600'001);
  // Truncation towards zero would give 0 here and merge the last millisecond of 1969 with the
  // first of 1970.
  EXPECT_EQ(tovrel::unix_millis(UtcTime{nanoseconds{-1}}), -1);
  EXPECT_EQ(tovrel::unix_millis(UtcTime{}), 0);
}

TEST(Clock, InstalledClockIsUsedUntilRestored) {
  const auto before = system_clock::now();
  {
    // The replacement lasts as long as this object, so the inner block sets where the real clock
    // returns.
    tovrel::ScopedClock clock([] { return base_time(); });
    EXPECT_EQ(tovrel::clock_now(), base_time());
  }
  // base_time() is earlier than `before`, so this fails if the test clock is still installed.
  EXPECT_GE(tovrel::clock_now(), time_point_cast<nanoseconds>(before));
}

TEST(Clock, SwappingClocksWhileOtherThreadsReadIsSafe) {
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  std::atomic<long> bad{0};
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        // One reading is kept for both comparisons; a second call could come from the other clock.
        const UtcTime t = tovrel::clock_now();
        // Either the test clock or a real time after 2020.
        if (t != base_time() && t < UtcTime{sys_days{year{2020} / 1 / 1}}) ++bad;
      }
    });
  }
  // Each pass installs the test clock and then an empty one, which brings back real time, so the
  // loop also ends with the real clock in place.
  for (int i = 0; i < 2000; ++i) {
    tovrel::set_clock([] { return base_time(); });
    tovrel::set_clock({});
  }
  // The readers loop until they see this, so it has to come before the joins. The joins in turn
  // come before `bad` is read, so that every reader's count is in, and before the locals the
  // readers hold by reference go away.
  stop = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
}

}  // namespace
