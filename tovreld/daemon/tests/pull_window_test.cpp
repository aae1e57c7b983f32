// Where the pull asks next, what the seen set keeps, and when a clock that differs from the
// relay's is worth telling.
#include "daemon/pull_window.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using tovrel::UtcTime;
using tovrel::sync::PageDates;
using tovrel::sync::PullCursor;

UtcTime at(const char* text) { return *tovrel::parse_rfc3339(text); }

TEST(PullCursorRule, EachPageMovesTheCursorOrEndsTheRun) {
  // The page is asked for at 12:00; the run under way, if any, began at 11:40.
  const UtcTime asked = at("2024-05-01T12:00:00+00:00");
  const std::string run_began_at = "2024-05-01T11:40:00+00:00";
  const UtcTime run_began = at(run_began_at.c_str());
  struct Case {
    std::string name;
    PullCursor before;
    PageDates page;
    bool goes_on;
    PullCursor after;
  };
  const std::vector<Case> cases = {
      {"a first page, nothing more: the next run starts at its newest date, long past",
       {std::nullopt, std::nullopt, std::nullopt},
       {"2024-05-01T09:00:00+00:00", "2024-05-01T09:00:00+00:00", false},
       false,
       {"2024-05-01T09:00:00+00:00", "2024-05-01T09:00:00+00:00", std::nullopt}},
      {"a last page dated within the overlap: the next run starts 15 minutes before this one began",
       {"2024-05-01T11:50:00+00:00", "2024-05-01T11:50:00+00:00", std::nullopt},
       {"2024-05-01T11:55:00+00:00", "2024-05-01T11:55:00+00:00", false},
       false,
       {"2024-05-01T11:45:00+00:00", "2024-05-01T11:55:00+00:00", std::nullopt}},
      {"a run over several cycles: the overlap counts from its first page",
       {"2024-05-01T11:50:00+00:00", "2024-05-01T11:50:00+00:00", run_began},
       {std::nullopt, std::nullopt, false},
       false,
       {"2024-05-01T11:25:00+00:00", "2024-05-01T11:50:00+00:00", std::nullopt}},
      {"a quiet vault: a page of nothing from the newest date keeps it there",
       {"2024-05-01T09:00:00+00:00", "2024-05-01T09:00:00+00:00", std::nullopt},
       {std::nullopt, std::nullopt, false},
       false,
       {"2024-05-01T09:00:00+00:00", "2024-05-01T09:00:00+00:00", std::nullopt}},
      {"nothing authentic ever pulled: the next run starts from the beginning",
       {"2024-05-01T11:00:00+00:00", std::nullopt, run_began},
       {std::nullopt, "2024-05-01T11:59:00+00:00", false},
       false,
       {std::nullopt, std::nullopt, std::nullopt}},
      {"more behind a page: to its newest authentic date",
       {"2024-05-01T09:00:00+00:00", "2024-05-01T09:00:00+00:00", std::nullopt},
       {"2024-05-01T10:00:00+00:00", "2024-05-01T11:00:00+00:00", true},
       true,
       {"2024-05-01T10:00:00+00:00", "2024-05-01T10:00:00+00:00", asked}},
      {"more behind a page of forged dates only: past them, within this run alone",
       {"2024-05-01T09:00:00+00:00", "2024-05-01T09:00:00+00:00", run_began},
       {std::nullopt, "2024-05-01T11:00:00+00:00", true},
       true,
       {"2024-05-01T11:00:00+00:00", "2024-05-01T09:00:00+00:00", run_began}},
      {"more behind a page of blobs already taken: authentic dates move it as new ones do",
       {"2024-05-01T11:30:00+00:00", "2024-05-01T11:55:00+00:00", run_began},
       {"2024-05-01T11:40:00+00:00", "2024-05-01T11:40:00+00:00", true},
       true,
       {"2024-05-01T11:40:00+00:00", "2024-05-01T11:55:00+00:00", run_began}},
      {"more behind a page dated ahead (no date counts): the run ends",
       {"2024-05-01T11:55:00+00:00", "2024-05-01T11:55:00+00:00", run_began},
       {std::nullopt, std::nullopt, true},
       false,
       {"2024-05-01T11:25:00+00:00", "2024-05-01T11:55:00+00:00", std::nullopt}},
      {"more behind a page dated at the cursor: the run ends",
       {"2024-05-01T11:55:00+00:00", "2024-05-01T11:55:00+00:00", run_began},
       {"2024-05-01T11:55:00+00:00", "2024-05-01T11:55:00+00:00", true},
       false,
       {"2024-05-01T11:25:00+00:00", "2024-05-01T11:55:00+00:00", std::nullopt}},
      {"more announced, no blob at all: the run ends",
       {"2024-05-01T09:00:00+00:00", "2024-05-01T09:00:00+00:00", std::nullopt},
       {std::nullopt, std::nullopt, true},
       false,
       {"2024-05-01T09:00:00+00:00", "2024-05-01T09:00:00+00:00", std::nullopt}},
      {"a page dated earlier than the newest date pulled leaves that date",
       {"2024-05-01T11:00:00+00:00", "2024-05-01T11:58:00+00:00", run_began},
       {"2024-05-01T11:10:00+00:00", "2024-05-01T11:10:00+00:00", false},
       false,
       {"2024-05-01T11:25:00+00:00", "2024-05-01T11:58:00+00:00", std::nullopt}},
      {"a newest date written another way is compared as a time",
       {"2024-05-01T09:00:00+00:00", "2024-05-01T11:30:00Z", std::nullopt},
       {std::nullopt, std::nullopt, false},
       false,
       {"2024-05-01T11:30:00Z", "2024-05-01T11:30:00Z", std::nullopt}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullCursor cursor = c.before;
    EXPECT_EQ(tovrel::sync::advance_cursor(cursor, c.page, asked), c.goes_on);
    EXPECT_EQ(cursor.since, c.after.since);
    EXPECT_EQ(cursor.newest_pulled, c.after.newest_pulled);
    EXPECT_EQ(cursor.run_started, c.after.run_started);
  }
}

TEST(PullSeenSet, ForgetsWhatNoLaterPageHoldsAndTheEarliestBeyondItsCap) {
  using Seen = tovrel::sync::SeenBlobs;
  const Seen five = {{{"tvl_a", 1}, "2024-05-01T10:00:00+00:00"},
                     {{"tvl_b", 1}, "2024-05-01T10:05:00+00:00"},
                     {{"tvl_c", 7}, "2024-05-01T10:01:00+00:00"},
                     {{"tvl_d", 2}, "2024-05-01T10:10:00+00:00"},
                     {{"tvl_e", 3}, "9999-12-31T23:59:59+00:00"}};
  struct Case {
    std::string name;
    std::optional<std::string> since;
    std::size_t cap;
    std::vector<std::string> kept;  // ids
  };
  const std::vector<Case> cases = {
      {"within the cap, during a run", std::nullopt, 5, {"tvl_a", "tvl_b", "tvl_c", "tvl_d", "tvl_e"}},
      {"a run's start: those dated before it go, the one dated at it stays", "2024-05-01T10:05:00+00:00", 5,
       {"tvl_b", "tvl_d", "tvl_e"}},
      {"over the cap: the earliest dated go first, whatever their ids", std::nullopt, 3, {"tvl_b", "tvl_d", "tvl_e"}},
      {"both", "2024-05-01T10:00:30+00:00", 2, {"tvl_d", "tvl_e"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Seen seen = five;
    tovrel::sync::trim_seen(seen, c.since, c.cap);
    std::vector<std::string> kept;
    for (const auto& [key, date] : seen) kept.push_back(key.first);
    EXPECT_EQ(kept, c.kept);
  }
}

TEST(RelayClock, ADifferenceIsToldOnlyBeyondWhatTheReplyItselfExplains) {
  // The relay's Date has whole seconds; this device asked at 12:00:00 and had the reply at
  // `took` later.
  const UtcTime asked = at("2024-05-01T12:00:00+00:00");
  struct Case {
    std::string name;
    std::string date;
    std::chrono::milliseconds took;
    std::optional<std::chrono::seconds> lead;  // this device ahead; negative: behind
  };
  const std::vector<Case> cases = {
      {"the same second", "Wed, 01 May 2024 12:00:00 GMT", 20ms, std::nullopt},
      {"a minute behind, exactly", "Wed, 01 May 2024 12:01:00 GMT", 20ms, std::nullopt},
      {"62 s behind", "Wed, 01 May 2024 12:01:02 GMT", 20ms, -62s},
      {"a minute and a half behind, after a reply of 40 s", "Wed, 01 May 2024 12:01:30 GMT", 40s, std::nullopt},
      {"five minutes behind", "Wed, 01 May 2024 12:05:00 GMT", 20ms, -300s},
      {"two minutes ahead of a relay that wrote its Date within a reply of 90 s", "Wed, 01 May 2024 11:58:00 GMT", 90s,
       164s},
      {"61 s ahead: the Date may have been written up to a second later", "Wed, 01 May 2024 11:58:59 GMT", 20ms,
       std::nullopt},
      {"62 s ahead", "Wed, 01 May 2024 11:58:58 GMT", 20ms, 62s},
      {"twenty minutes ahead", "Wed, 01 May 2024 11:40:00 GMT", 20ms, 1200s},
      {"a Date that does not read", "2024-05-01T11:40:00Z", 20ms, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tovrel::sync::clock_lead(c.date, asked, asked + c.took), c.lead);
  }
  EXPECT_EQ(tovrel::sync::spoken_span(1199s), "19 min 59 s");
  EXPECT_EQ(tovrel::sync::spoken_span(-900s), "15 min");
  EXPECT_EQ(tovrel::sync::spoken_span(3603s), "1 h 0 min 3 s");
  EXPECT_EQ(tovrel::sync::spoken_span(61s), "1 min 1 s");
}

}  // namespace
