// Where the pull asks next, what the seen set keeps, and when a clock that differs from the
// relay's is worth telling.
#include "daemon/pull_window.hpp"

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "sync/state_files.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::UtcTime;
using tovrel::sync::PageDates;
using tovrel::sync::PageMove;
using tovrel::sync::PullCursor;
using tovrel::sync::PullRun;

UtcTime at(const char* text) { return *tovrel::parse_rfc3339(text); }

TEST(PullCursorRule, EachPageMovesTheCursorOrEndsTheRun) {
  // The page is asked for at 12:00; the run under way, if any, began at 11:40.
  const UtcTime asked = at("2024-05-01T12:00:00+00:00");
  const UtcTime run_began = at("2024-05-01T11:40:00+00:00");
  const UtcTime looked_back = at("2024-05-01T11:00:00+00:00");  // the last look back before
  struct Case {
    std::string name;
    std::optional<std::string> since_before;    // of the run
    std::optional<UtcTime> began;               // none: not under way
    bool looks_back;
    std::optional<std::string> newest_before;
    PageDates page;
    PageMove move;
    std::optional<std::string> since_after;     // of the run, when it goes on
    std::optional<std::string> newest_after;
    std::optional<UtcTime> looked_back_after;
  };
  const std::string nine = "2024-05-01T09:00:00+00:00";
  const std::string ten = "2024-05-01T10:00:00+00:00";
  const std::string eleven = "2024-05-01T11:00:00+00:00";
  const std::string eleven_55 = "2024-05-01T11:55:00+00:00";
  const std::vector<Case> cases = {
      {"more behind a page: to its newest authentic date", nine, run_began, false, nine, {ten, eleven, true},
       PageMove::Authentic, ten, ten, looked_back},
      {"more behind a page of forged dates only: past them, within this run alone", nine, run_began, false, nine,
       {std::nullopt, eleven, true}, PageMove::Unusable, eleven, nine, looked_back},
      {"a last page ends a forward run: the newest date moves, no look back is counted", nine, run_began, false,
       nine, {ten, ten, false}, PageMove::RunEnded, std::nullopt, ten, looked_back},
      {"a last page ends a look back: when it began is counted", nine, run_began, true, nine, {ten, ten, false},
       PageMove::RunEnded, std::nullopt, ten, run_began},
      {"more behind a page dated ahead (no date counts): the run ends", eleven_55, run_began, false, eleven_55,
       {std::nullopt, std::nullopt, true}, PageMove::RunEnded, std::nullopt, eleven_55, looked_back},
      {"more behind a page dated at the cursor: the run ends", eleven_55, run_began, true, eleven_55,
       {eleven_55, eleven_55, true}, PageMove::RunEnded, std::nullopt, eleven_55, run_began},
      {"more announced, no blob at all: the run ends", nine, run_began, false, nine, {std::nullopt, std::nullopt, true},
       PageMove::RunEnded, std::nullopt, nine, looked_back},
      {"a page dated earlier than the newest date pulled leaves that date", nine, run_began, true, eleven_55,
       {ten, ten, false}, PageMove::RunEnded, std::nullopt, eleven_55, run_began},
      {"a run not under way begins with its first page", std::nullopt, std::nullopt, false, std::nullopt,
       {nine, nine, true}, PageMove::Authentic, nine, nine, looked_back},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullCursor cursor;
    cursor.newest_pulled = c.newest_before;
    cursor.looked_back_at = looked_back;
    cursor.forward = PullRun{c.since_before, c.began, c.looks_back};
    EXPECT_EQ(tovrel::sync::advance_cursor(cursor, cursor.forward, c.page, asked), c.move);
    EXPECT_EQ(cursor.newest_pulled, c.newest_after);
    EXPECT_EQ(cursor.looked_back_at, c.looked_back_after);
    if (c.move == PageMove::RunEnded) {
      EXPECT_EQ(cursor.forward, PullRun{}) << "not under way";
    } else {
      EXPECT_EQ(cursor.forward.since, c.since_after);
      EXPECT_EQ(cursor.forward.began, c.began ? c.began : asked);
    }
  }
}

TEST(PullCursorRule, ACycleLooksBackOnlyNowAndThenAndFromWhereNothingCanHaveBeenMissed) {
  // A cycle begins at 12:00; the last look back began at `looked_back` (none: there was none).
  const UtcTime now = at("2024-05-01T12:00:00+00:00");
  const std::string newest = "2024-05-01T11:58:00+00:00";
  const std::string long_ago = "2024-05-01T09:00:00+00:00";
  struct Case {
    std::string name;
    std::optional<std::string> newest_pulled;
    std::optional<UtcTime> looked_back;
    std::optional<std::string> unwritten;  // the date of a blob whose write failed
    bool forward_under_way;                // from an earlier cycle, at the newest date
    bool walks_look_back;                  // of its own
    std::optional<std::string> look_back_from;
    bool forward_looks_back;
  };
  const std::vector<Case> cases = {
      {"the first cycle after a start: the forward run from the beginning is the look back", std::nullopt,
       std::nullopt, std::nullopt, false, false, std::nullopt, true},
      {"the first cycle after a start that kept the newest date: a look back of its own from the beginning", newest,
       std::nullopt, std::nullopt, false, true, std::nullopt, false},
      {"a look back a minute ago: none is due", newest, now - 1min, std::nullopt, false, false, std::nullopt, false},
      {"a look back 4 min 59 s ago: none is due", newest, now - 299s, std::nullopt, false, false, std::nullopt, false},
      {"a look back 5 minutes ago: one starts 15 minutes before it", newest, now - 5min, std::nullopt, false, true,
       "2024-05-01T11:40:00+00:00", false},
      {"a quiet vault: the forward run starts where the look back would, and counts as it", long_ago, now - 6min,
       std::nullopt, false, false, std::nullopt, true},
      {"a forward run under way is no look back: one of its own starts", long_ago, now - 6min, std::nullopt, true,
       true, long_ago, false},
      {"the clock went back past the last look back: one is due", newest, now + 1h, std::nullopt, true, true,
       newest, false},
      {"a blob not written long ago holds the look back before its date", newest, now - 5min,
       "2024-05-01T08:00:00.5+00:00", false, true, "2024-05-01T08:00:00.499999999+00:00", false},
      {"a blob not written holds the look back even of a quiet vault", long_ago, now - 6min,
       "2024-05-01T08:00:00+00:00", false, true, "2024-05-01T07:59:59.999999999+00:00", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullCursor cursor;
    cursor.newest_pulled = c.newest_pulled;
    cursor.looked_back_at = c.looked_back;
    if (c.unwritten) tovrel::sync::hold_unwritten(cursor, {"tvl_unwritten", 3}, *c.unwritten);
    if (c.forward_under_way) cursor.forward = PullRun{c.newest_pulled, now - 10s, false};
    EXPECT_EQ(tovrel::sync::begin_cycle(cursor, now, 5min), c.walks_look_back);
    EXPECT_EQ(cursor.forward.looks_back, c.forward_looks_back);
    EXPECT_TRUE(cursor.forward.began);
    if (!c.forward_under_way) {
      EXPECT_EQ(cursor.forward.since, c.newest_pulled) << "from the newest date pulled";
      EXPECT_EQ(cursor.forward.walks_back, !c.newest_pulled)
          << "a walk of the whole vault has the look back's page limit";
    }
    if (c.walks_look_back) {
      EXPECT_EQ(cursor.look_back.since, c.look_back_from);
      EXPECT_EQ(cursor.look_back.began, now);
      EXPECT_TRUE(cursor.look_back.walks_back);
    } else {
      EXPECT_FALSE(cursor.look_back.began);
    }
  }

  // Written at last, or outdated by a newer clock of its memory, a blob holds nothing any more.
  PullCursor cursor;
  cursor.newest_pulled = newest;
  cursor.looked_back_at = now - 5min;
  tovrel::sync::hold_unwritten(cursor, {"tvl_a", 3}, "2024-05-01T08:00:00+00:00");
  tovrel::sync::hold_unwritten(cursor, {"tvl_b", 4}, "2024-05-01T08:30:00+00:00");
  tovrel::sync::release_unwritten_up_to(cursor, "tvl_a", 7);
  EXPECT_EQ(tovrel::sync::look_back_start(cursor), "2024-05-01T08:29:59.999999999+00:00");
  tovrel::sync::release_unwritten_up_to(cursor, "tvl_b", 4);
  EXPECT_EQ(tovrel::sync::look_back_start(cursor), "2024-05-01T11:40:00+00:00");
}

TEST(PullCursorRule, TheForwardRunBeginsBeforeWhatAnotherDeviceSealsAfterTheLastAskWhateverItsClock) {
  // Times of 2024-05-01 by this device's clock; other devices' blobs are dated by theirs.
  const auto day = [](const std::string& clock) { return "2024-05-01T" + clock + "+00:00"; };
  const auto when = [&](const std::string& clock) { return at(day(clock).c_str()); };
  struct Page {
    std::string asked;                      // it arrives a second later
    std::optional<std::string> authentic;   // its newest authentic date (this device's own blobs among them)
    std::vector<std::pair<std::string, std::string>> sealed;  // other devices' blobs taken for the first time: device, date
    bool has_more = false;
  };
  struct Case {
    std::string name;
    std::vector<Page> pages;  // of forward runs, one after the other
    UtcTime begins;           // the next forward run
    std::optional<std::string> since;
    // A forward run ended before, in this process (else the first pages are a start's).
    bool after_a_run = true;
  };
  const std::vector<Case> cases = {
      {"no other device known: at the newest date pulled",
       {{"12:00:00", day("12:00:00.5"), {}}}, when("12:01:00"), day("12:00:00.5")},
      {"a device a minute behind that sealed nothing since: before what it may seal right after the last ask",
       {{"12:00:00", day("12:00:00.5"), {{"B", day("11:59:00.5")}}}, {"12:01:00", day("12:01:00.5"), {}}},
       when("12:02:00"), day("11:59:59.499999999")},
      {"a device a minute behind whose blob the last ask brought: after that blob, its clock moving on",
       {{"12:00:00", day("12:00:00.5"), {{"B", day("11:59:00.5")}}}}, when("12:01:00"), day("11:59:00.5")},
      {"a device ahead: at the newest date pulled",
       {{"12:00:00", day("12:00:00.5"), {{"B", day("12:01:00")}}}}, when("12:01:00"), day("12:00:00.5")},
      {"of two devices, the one further behind",
       {{"12:00:00", day("12:00:00.5"), {{"B", day("11:59:30")}, {"C", day("11:58:00")}}},
        {"12:01:00", day("12:01:00.5"), {}}},
       when("12:02:00"), day("11:58:58.999999999")},
      {"of one device's blobs on a page, the latest dated",
       {{"12:00:00", day("12:00:00.5"), {{"B", day("11:59:30")}, {"B", day("11:58:00")}}}}, when("12:01:00"),
       day("11:59:30")},
      {"a start's first pages teach a lead that serves a while: what they bring was sealed while the daemon was "
       "stopped, and tells a lead at most the true one",
       {{"12:00:00", day("12:00:00.5"), {{"B", day("11:55:00")}}}}, when("12:01:00"), day("11:55:00"), false},
      {"a lead only a start's first pages told serves a quarter of an hour at most",
       {{"12:00:00", day("12:00:00.5"), {{"B", day("11:55:00")}}}}, when("12:16:00"), day("12:00:00.5"), false},
      {"a page of new blobs sets such a lead anew, whatever it tells",
       {{"12:00:00", day("12:00:00.5"), {{"B", day("11:55:00")}}}, {"12:01:00", day("12:01:00.5"), {{"B", day("11:53:00")}}}},
       when("12:02:00"), day("11:53:00"), false},
      {"a blob taken more than 15 minutes after its date tells nothing",
       {{"12:00:00", day("12:00:00.5"), {{"B", day("11:44:00")}}}}, when("12:01:00"), day("12:00:00.5")},
      {"a blob that waited longer at the relay within the hour: the tighter lead stays",
       {{"12:00:00", day("12:00:00.5"), {{"B", day("11:59:30")}}}, {"12:30:00", day("12:30:00.5"), {{"B", day("12:28:00")}}}},
       when("12:31:00"), day("12:29:28.999999999")},
      // B's blobs sealed after the first page's ask are dated after its last one there, where
      // that page ends: the second page brings them. What B seals after the second is dated after
      // its last one there.
      {"a burst of one device over two pages: after its last blob, nothing walked again",
       {{"12:00:00", day("11:59:59.0005"), {{"B", day("11:59:59.0005")}}, true},
        {"12:00:01", day("11:59:59.001"), {{"B", day("11:59:59.001")}}}},
       when("12:01:00"), day("11:59:59.001")},
      {"a lead an hour old: the next page sets it anew, whatever it tells",
       {{"12:00:00", day("12:00:00.5"), {{"B", day("12:00:30")}}}, {"13:00:00", day("13:00:00.5"), {{"B", day("12:58:01")}}}},
       when("13:01:00"), day("12:58:01")},
      {"a quiet vault: the newest date pulled, earlier",
       {{"11:40:00", day("11:39:00"), {{"B", day("11:39:00")}}}, {"12:00:00", std::nullopt, {}}}, when("12:01:00"),
       day("11:39:00")},
      {"a lead not renewed for a week is forgotten",
       {{"12:00:00", day("12:00:00.5"), {{"B", day("11:59:00.5")}}}}, when("12:00:00") + 24h * 7 + 1min,
       day("12:00:00.5")},
      // A run over a backlog: what is sealed after its first page is dated past that page's end,
      // so the next run begins from the ask of the page that reached the present.
      {"a run over a backlog: from the ask of its first page that reached what is sealed after it",
       {{"11:50:00", day("11:49:00"), {{"B", day("11:49:00")}}},
        {"12:00:00", day("11:50:30"), {}, true},
        {"12:00:10", day("11:59:30"), {}, true},
        {"12:00:20", day("12:00:15"), {}}},
       when("12:01:00"), day("11:59:08.999999999")},
      // What B sealed just after the reaching ask may have reached the relay after that page and
      // been passed over by the next, which brought a later blob of B.
      {"a device's blob brought after the page that reached does not bound what it sealed before",
       {{"11:50:00", day("11:49:00"), {{"B", day("11:49:00")}}},
        {"12:00:00", day("12:00:00.2"), {}, true},
        {"12:00:10", day("12:00:00.2"), {{"B", day("11:59:50")}}}},
       when("12:01:00"), day("11:59:38.999999999")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullCursor cursor;
    if (c.after_a_run) {
      tovrel::sync::begin_forward(cursor, when("11:00:00"));
      tovrel::sync::advance_cursor(cursor, cursor.forward, PageDates{}, when("11:00:00"));
    }
    for (const Page& page : c.pages) {
      const UtcTime asked = when(page.asked);
      tovrel::sync::begin_forward(cursor, asked);
      PageDates dates{page.authentic, page.authentic, page.has_more};
      dates.received_at = asked + 1s;
      for (const auto& [device, date] : page.sealed) tovrel::sync::count_sealed(dates, device, date);
      tovrel::sync::advance_cursor(cursor, cursor.forward, dates, asked);
    }
    ASSERT_FALSE(cursor.forward.began) << "every run ended";
    tovrel::sync::begin_forward(cursor, c.begins);
    EXPECT_EQ(cursor.forward.since, c.since);
    // Kept across a restart as sync_state.json keeps them, but for those that serve a while.
    tovrel::sync::DeviceLeads kept = cursor.leads;
    std::erase_if(kept, [](const auto& entry) { return entry.second.provisional; });
    EXPECT_EQ(tovrel::sync::resumed_leads(tovrel::sync::saved_leads(cursor.leads)), kept);
  }
}

TEST(PullCursorRule, AStretchBeforeTheNewestDateIsWalkedOnlyUntilWhatItsDeviceSealsNextLiesPastAPage) {
  // Times of 2024-05-01 by this device's clock. The last forward run asked its first page at
  // 12:00:00 and pulled this device's own note, dated 12:00:00. B's clock runs 4 minutes behind,
  // C's 10, E's 5, D's a minute ahead: what each seals after that ask is dated from 11:56, 11:50,
  // 11:55 and 12:01 on. The next run begins at 12:01:00, its pages asked a second apart.
  const auto day = [](const std::string& clock) { return "2024-05-01T" + clock + "+00:00"; };
  const auto when = [&](const std::string& clock) { return at(day(clock).c_str()); };
  const std::map<std::string, std::chrono::milliseconds> behind = {{"B", -4min}, {"C", -10min}, {"D", 1min}, {"E", -5min}};
  // Blobs taken before, of every device, by their dates.
  tovrel::sync::SeenBlobs seen;
  std::uint64_t clock = 0;
  for (const char* date : {"11:50:30", "11:55:30", "11:56:10", "11:56:20", "11:56:50", "11:57:30", "11:59:00", "12:00:00"}) {
    seen[{"tvl_" + std::to_string(++clock), clock}] = day(date);
  }
  struct Page {
    std::optional<std::size_t> at_most;  // the blobs it asks for at most (none: its limit)
    std::string end;                     // its latest date
    bool has_more = true;
    std::string since;                   // of the run after it; empty: the run ended
    bool in_stretches = false;           // the run still walks stretches after it
  };
  struct Case {
    std::string name;
    std::vector<std::string> devices;
    std::string begins;  // `since` of the first page
    std::vector<Page> pages;
  };
  const std::string b_start = day("11:55:59.999999999");
  const std::string c_start = day("11:49:59.999999999");
  const std::string newest = day("12:00:00");
  const std::vector<Case> cases = {
      {"a page that ends past where B's next blobs lie: on at the newest date pulled",
       {"B"}, b_start, {{5, day("11:57:30"), true, newest}}},
      {"a page that ends before it: the stretch goes on, then the newest date pulled",
       {"B"}, b_start, {{5, day("11:56:30"), true, day("11:56:30"), true}, {4, day("11:57:30"), true, newest}}},
      {"a page that ends past the newest date pulled: on from there",
       {"B"}, b_start, {{5, day("12:00:30"), true, day("12:00:30")}}},
      {"the relay has no more: the run ends as any does", {"B"}, b_start, {{5, day("11:57:30"), false, ""}}},
      {"two stretches apart: the second one's start, then the newest date pulled",
       {"B", "C"}, c_start,
       {{3, day("11:51:30"), true, b_start, true}, {5, day("11:57:30"), true, newest}}},
      {"a page past both: on at the newest date pulled", {"B", "C"}, c_start, {{3, day("11:58:00"), true, newest}}},
      {"two stretches that meet are walked as one",
       {"B", "E"}, day("11:54:59.999999999"),
       {{6, day("11:56:30"), true, day("11:56:30"), true}, {4, day("11:57:30"), true, newest}}},
      {"a device whose clock runs ahead has no stretch", {"D"}, newest,
       {{std::nullopt, day("12:00:30"), true, day("12:00:30")}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PullCursor cursor;
    cursor.newest_pulled = newest;
    cursor.forward_began = when("12:00:00");
    for (const std::string& device : c.devices) {
      cursor.leads[device] = {behind.at(device), when("11:59:00")};
      cursor.forward_reached[device] = {when("12:00:00"), std::nullopt};
    }
    tovrel::sync::begin_forward(cursor, when("12:01:00"));
    EXPECT_EQ(cursor.forward.since, c.begins);
    UtcTime asked = when("12:01:00");
    for (const Page& page : c.pages) {
      EXPECT_EQ(tovrel::sync::stretch_page_blobs(cursor, seen, asked), page.at_most);
      PageDates dates{page.end, page.end, page.has_more};
      dates.received_at = asked + 500ms;
      const PageMove move = tovrel::sync::advance_cursor(cursor, cursor.forward, dates, asked);
      if (page.since.empty()) {
        EXPECT_EQ(move, PageMove::RunEnded);
        EXPECT_EQ(cursor.forward_reached.at("B"), (tovrel::sync::SealedAfter{asked, std::nullopt}));
      } else {
        EXPECT_EQ(cursor.forward.since, page.since);
        EXPECT_EQ(cursor.forward.resume.has_value(), page.in_stretches);
      }
      asked += 1s;
    }
  }
}

TEST(PullCursorRule, LeadsReadBackFromTheStateFileAreTakenOnlyWithinTheBound) {
  using tovrel::sync::SavedLead;
  const std::map<std::string, SavedLead> saved = {
      {"behind", {-60'500, "2024-05-01T12:00:01+00:00"}},
      {"ahead by the bound", {15 * 60'000, "2024-05-01T12:00:01+00:00"}},
      {"beyond the bound", {-15 * 60'000 - 1, "2024-05-01T12:00:01+00:00"}},
      {"no time", {-1'000, "yesterday"}},
      {std::string(tovrel::sync::kMaxLeadDeviceIdBytes + 1, 'd'), {-1'000, "2024-05-01T12:00:01+00:00"}},
  };
  const tovrel::sync::DeviceLeads leads = tovrel::sync::resumed_leads(saved);
  EXPECT_EQ(leads, (tovrel::sync::DeviceLeads{{"ahead by the bound", {15min, at("2024-05-01T12:00:01+00:00")}},
                                              {"behind", {-60'500ms, at("2024-05-01T12:00:01+00:00")}}}));
}

TEST(PullPageLimit, LearnedFromSizeRefusalsFullPagesAndHowLongPagesTook) {
  using tovrel::sync::PageLimit;
  constexpr std::size_t kCap = 64;  // bytes a page may take, small for the table
  constexpr auto kTarget = std::chrono::seconds(30);
  enum class End { Page, RefusedForSize, Cut };
  struct Case {
    std::string name;
    PageLimit limit;
    End end;
    std::size_t page_blobs = 0;
    std::size_t page_bytes = 0;
    std::chrono::seconds took{1};
    PageLimit next;
  };
  const std::vector<Case> cases = {
      {"refused for size at the most", {500, 500}, End::RefusedForSize, 0, 0, 1s, {250, 250}},
      {"refused for size at an odd number", {31, 31}, End::RefusedForSize, 0, 0, 1s, {15, 15}},
      {"refused for size at one: stays one", {1, 1}, End::RefusedForSize, 0, 0, 1s, {1, 1}},
      {"cut while it arrived: half as many, what fits unchanged", {500, 500}, End::Cut, 0, 0, 1s, {250, 500, 500}},
      {"cut again in the same spell: what was before it stays", {250, 500, 500}, End::Cut, 0, 0, 1s, {125, 500, 500}},
      {"cut at one: stays one", {1, 31}, End::Cut, 0, 0, 1s, {1, 31}},
      {"a quick full page that fitted with room", {31, 31}, End::Page, 31, 32, 1s, {62, 62}},
      {"a quick full page that filled more than half: what fits stays", {31, 31}, End::Page, 31, 33, 1s, {31, 31}},
      {"a quick page of fewer blobs tells nothing of size", {31, 31}, End::Page, 30, 1, 1s, {31, 31}},
      {"a quick empty page after a cut: twice as many", {125, 500}, End::Page, 0, 0, 1s, {250, 500}},
      {"a quick page of fewer blobs after a cut: twice as many", {4, 500}, End::Page, 1, 1, 15s, {8, 500}},
      {"a quick page after a spell: back to what was before it", {1, 500, 500}, End::Page, 0, 0, 1s, {500, 500}},
      {"the same within what fits", {1, 62, 500}, End::Page, 1, 1, 15s, {62, 62}},
      {"a page of the spell that is not quick: what was before it stays", {4, 500, 500}, End::Page, 4, 1, 40s,
       {4, 500, 500}},
      {"never past the most", {400, 500}, End::Page, 400, 1, 1s, {500, 500}},
      {"at the most, a page that filled it: stays", {500, 500}, End::Page, 500, 64, 1s, {500, 500}},
      {"a page that took between half and twice the target: stays", {200, 500}, End::Page, 200, 1, 40s, {200, 500}},
      {"a slow page: as many as would have come in the target", {500, 500}, End::Page, 400, 1, 240s, {50, 500, 500}},
      {"a slow page of few blobs: at least one", {500, 500}, End::Page, 1, 1, 600s, {1, 500, 500}},
      {"a slow empty page tells nothing of the blobs", {500, 500}, End::Page, 0, 0, 600s, {500, 500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t asked = c.limit.blobs;
    PageLimit next{};
    switch (c.end) {
      case End::Page:
        next = tovrel::sync::page_limit_after_page(c.limit, asked, 500, c.page_blobs, c.page_bytes, kCap, c.took, kTarget);
        break;
      case End::RefusedForSize:
        next = tovrel::sync::page_limit_after_refusal(c.limit, asked);
        break;
      case End::Cut:
        next = tovrel::sync::page_limit_after_cut(c.limit, asked);
        break;
    }
    EXPECT_EQ(next.blobs, c.next.blobs);
    EXPECT_EQ(next.fits, c.next.fits);
    EXPECT_EQ(next.before_spell, c.next.before_spell);
  }
}

// Two heads in a row that came late halve the count; it stays so until pages of that many arrive
// in time, then grows a step a page, never back to the size whose heads came late.
TEST(PullPageLimit, AfterHeadsCameLateItGrowsOnlyAsFullPagesArriveInTimeAndShortOfThatSize) {
  using tovrel::sync::PageLimit;
  constexpr std::size_t kCap = std::size_t{1} << 30;  // no page here is large
  constexpr auto kTarget = std::chrono::seconds(30);
  enum class End { LateHeads, Page, Cut };
  struct Step {
    std::string name;
    End end;
    std::size_t page_blobs = 0;
    std::chrono::seconds took{1};
    std::size_t next;  // blobs the next page asks for
  };
  const std::vector<Step> steps = {
      {"heads late twice at 500: half as many", End::LateHeads, 0, 0s, 250},
      {"a quick page of fewer blobs says nothing of how soon a full one comes", End::Page, 100, 1s, 250},
      {"a quick full page: halfway to the size that came late", End::Page, 250, 1s, 375},
      {"a full page that is not quick: as many again", End::Page, 375, 40s, 375},
      {"a quick full page: halfway again", End::Page, 375, 1s, 437},
      {"heads late twice at 437: half as many, short of 437 from now on", End::LateHeads, 0, 0s, 218},
      {"a quick empty page", End::Page, 0, 1s, 218},
      {"a quick full page", End::Page, 218, 1s, 327},
      {"a page cut while it arrived: a bad spell", End::Cut, 0, 0s, 163},
      {"after it, a quick empty page: back to the most a full page held", End::Page, 0, 1s, 218},
      {"a quick full page", End::Page, 218, 1s, 327},
      {"a quick full page", End::Page, 327, 1s, 382},
  };
  PageLimit limit{500, 500};
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::size_t asked = limit.blobs;
    switch (step.end) {
      case End::LateHeads:
        limit = tovrel::sync::page_limit_after_late_heads(limit, asked);
        break;
      case End::Page:
        limit = tovrel::sync::page_limit_after_page(limit, asked, 500, step.page_blobs, 1, kCap, step.took, kTarget);
        break;
      case End::Cut:
        limit = tovrel::sync::page_limit_after_cut(limit, asked);
        break;
    }
    ASSERT_EQ(limit.blobs, step.next);
  }
}

// Whatever size a relay is too slow to answer, the count settles on the largest it answers in
// time, and no head comes late any more; one that answered nothing in time for a while gets the
// count back once it answers again.
TEST(PullPageLimit, SettlesOnTheLargestPageARelayAnswersInTime) {
  using tovrel::sync::PageLimit;
  constexpr std::size_t kPages = 80;
  struct Case {
    std::string name;
    std::function<bool(std::size_t asked, std::size_t page)> answers_in_time;
    std::size_t settles_on;
  };
  const std::vector<Case> cases = {
      {"pages of more than 300 blobs come late", [](std::size_t asked, std::size_t) { return asked <= 300; }, 300},
      {"pages of more than 40 blobs come late", [](std::size_t asked, std::size_t) { return asked <= 40; }, 40},
      {"only a page of one blob comes in time", [](std::size_t asked, std::size_t) { return asked == 1; }, 1},
      // Each halving came late too, with no full page between: the size kept as late is 500, not 2.
      {"no page comes in time for a while, then every page does",
       [](std::size_t, std::size_t page) { return page >= 9; }, 499},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PageLimit limit{500, 500};
    std::size_t last_late = 0;  // the last page whose heads came late
    for (std::size_t page = 0; page < kPages; ++page) {
      const std::size_t asked = limit.blobs;
      if (c.answers_in_time(asked, page)) {
        limit = tovrel::sync::page_limit_after_page(limit, asked, 500, asked, 1, std::size_t{1} << 30, 1s, 30s);
        ASSERT_LE(limit.blobs, asked * 2) << "a step a page";
      } else {
        limit = tovrel::sync::page_limit_after_late_heads(limit, asked);
        last_late = page;
      }
    }
    EXPECT_EQ(limit.blobs, c.settles_on);
    EXPECT_LT(last_late, kPages / 2) << "settled";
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
      // Dates as far off as the clocks can hold: told with their true sign and size.
      {"a relay in 1700", "Fri, 01 Jan 1700 00:00:00 GMT", 20ms, 10'234'900'800s},
      {"a relay at the earliest time the clocks hold", "Tue, 21 Sep 1677 00:12:44 GMT", 20ms, 10'937'936'836s},
      {"a relay at the latest time the clocks hold", "Fri, 11 Apr 2262 23:47:16 GMT", 20ms, -7'508'807'236s},
      {"a relay past the latest time the clocks hold", "Fri, 11 Apr 2262 23:47:17 GMT", 20ms, std::nullopt},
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
