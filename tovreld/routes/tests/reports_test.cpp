// The pure parts of the vault reports: the pattern analysis over creation times and the size
// text of the privacy audit.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "routes/analytics.hpp"
#include "routes/privacy.hpp"

namespace tovrel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;

// weekday 0 = Monday; 2024-01-01 was a Monday.
UtcTime at(int weekday, int hour, int week = 0) {
  return UtcTime{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}} + std::chrono::days{weekday + 7 * week} +
         hours{hour} + minutes{7};
}

// `n` times on `weekday` at `hour`, spread over weeks.
void add(std::vector<UtcTime>& times, int n, int weekday, int hour) {
  for (int i = 0; i < n; ++i) times.push_back(at(weekday, hour, i));
}

TEST(PatternAnalysis, NotablePeaksAndTheirDescription) {
  struct Case {
    std::string name;
    std::vector<UtcTime> times;
    std::uint64_t min;
    nlohmann::json expect;  // the "pattern" object; strengths compared apart
    double day_strength = 0;
    double period_strength = 0;
  };
  const nlohmann::json empty = {
      {"description",
       "Insufficient data to detect temporal patterns. Continue capturing memories to enable pattern detection."},
      {"found", false}};
  std::vector<Case> cases;
  {
    // 36 of 100 on Mondays is notable (2.52); 40 mornings are not (1.6).
    Case c{"day alone", {}, 5, {}, 2.52, 0};
    add(c.times, 36, 0, 8);                       // Monday mornings
    for (int d = 1; d <= 6; ++d) add(c.times, 10, d, d % 2 == 0 ? 13 : 19);  // 60 over the week
    add(c.times, 4, 1, 2);                        // 4 Tuesday nights
    c.expect = {{"description", "I've noticed you tend to do this on Mondays (36% of the time)"},
                {"found", true},
                {"peak_day", "Monday"},
                {"peak_period", nullptr},
                {"period_strength", nullptr},
                {"sample_size", 100}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"one Tuesday evening", {}, 5, {}, 7.0, 4.0};
    for (int i = 0; i < 7; ++i) c.times.push_back(at(1, 19) + minutes{i});
    c.expect = {
        {"description", "I've noticed you tend to do this on Tuesdays (100% of the time), usually in the evening"},
        {"found", true},
        {"peak_day", "Tuesday"},
        {"peak_period", "evening"},
        {"sample_size", 7}};
    cases.push_back(std::move(c));
  }
  {
    // Ties go to the later weekday and the later part of the day.
    Case c{"ties", {}, 5, {}, 3.5, 2.0};
    add(c.times, 3, 0, 8);
    add(c.times, 3, 4, 20);
    c.expect = {{"description", "I've noticed you tend to do this on Fridays (50% of the time), usually in the evening"},
                {"found", true},
                {"peak_day", "Friday"},
                {"peak_period", "evening"},
                {"sample_size", 6}};
    cases.push_back(std::move(c));
  }
  {
    // 5 of 8: 62.5 % printed without decimals goes to the even 62; 3 of 8: 37.5 % goes to 38.
    Case c{"half rounds to even, down", {}, 5, {}, 4.375, 0};
    // Five Wednesdays and three Thursdays, two in each part of the day.
    for (int hour : {8, 9, 13, 20, 2}) c.times.push_back(at(2, hour, static_cast<int>(c.times.size())));
    for (int hour : {14, 21, 3}) c.times.push_back(at(3, hour, static_cast<int>(c.times.size())));
    c.expect = {{"description", "I've noticed you tend to do this on Wednesdays (62% of the time)"},
                {"found", true},
                {"peak_day", "Wednesday"},
                {"peak_period", nullptr},
                {"period_strength", nullptr},
                {"sample_size", 8}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"half rounds to even, up", {}, 5, {}, 2.625, 0};
    add(c.times, 3, 5, 7);
    add(c.times, 1, 0, 13);
    add(c.times, 1, 1, 19);
    add(c.times, 1, 2, 1);
    add(c.times, 1, 3, 14);
    add(c.times, 1, 4, 20);
    c.expect = {{"description", "I've noticed you tend to do this on Saturdays (38% of the time)"},
                {"found", true},
                {"peak_day", "Saturday"},
                {"peak_period", nullptr},
                {"period_strength", nullptr},
                {"sample_size", 8}};
    cases.push_back(std::move(c));
  }
  {
    Case c{"fewer than the minimum", {}, 5, empty};
    add(c.times, 4, 0, 8);
    cases.push_back(std::move(c));
  }
  cases.push_back(Case{"nothing at all with no minimum", {}, 0, empty});
  {
    // 2 of 5 on one weekday is strong (2.8) but a count of 2 is never notable.
    Case c{"a peak of two", {}, 0, empty};
    add(c.times, 2, 0, 8);
    c.times.push_back(at(1, 14));
    c.times.push_back(at(2, 20));
    c.times.push_back(at(3, 2));
    cases.push_back(std::move(c));
  }

  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    nlohmann::json pattern = analyze_creation_times(tc.times, tc.min).at("pattern");
    if (pattern["found"] == true) {
      if (!pattern["day_strength"].is_null()) {
        EXPECT_NEAR(pattern["day_strength"].get<double>(), tc.day_strength, 1e-9);
        pattern.erase("day_strength");
      }
      if (!pattern["period_strength"].is_null()) {
        EXPECT_NEAR(pattern["period_strength"].get<double>(), tc.period_strength, 1e-9);
        pattern.erase("period_strength");
      }
    }
    EXPECT_EQ(pattern, tc.expect);
  }
}

TEST(HumanSize, UnitsAndRounding) {
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "0.0 B"},          {512, "512.0 B"},         {1023, "1023.0 B"},
      {1024, "1.0 KB"},      {1280, "1.2 KB"},         {1331, "1.3 KB"},
      {1536, "1.5 KB"},      {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},
      {1000000000, "953.7 MB"}, {1099511627776, "1024.0 GB"}, {5ull << 40, "5120.0 GB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(human_size(bytes), text) << bytes;
}

}  // namespace
}  // namespace tovrel
