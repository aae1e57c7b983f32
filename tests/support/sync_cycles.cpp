/*
 * Follows a daemon's sync cycles through its log text. The scanner reduces the log to the highest
 * cycle number begun and ended, and the waits compare those marks with a target number. To get a
 * fresh cycle, the marks are read first, then the request is posted, and the number after the last
 * begun becomes the target. With several daemons, all requests go out before any wait, and the
 * waits share one deadline.
 */
#include "support/sync_cycles.hpp"

#include <algorithm>
#include <charconv>
#include <string>

#include <nlohmann/json.hpp>

namespace tovrel::test {

namespace {

// Ends with a space so that the cycle number follows directly and can be parsed from there.
constexpr std::string_view kMark = "tovreld::sync: sync: cycle ";

// Reads the whole lines of `log` from `from` on into `marks`; where the next line starts (a line
// not yet ended is read again once it has).
std::size_t scan(std::string_view log, std::size_t from, CycleMarks& marks) {
  for (;;) {
    const std::size_t end = log.find('\n', from);
    // An unfinished line is left for the next call, which must get the same log, grown at its end,
    // for this offset to hold.
    if (end == std::string_view::npos) return from;
    const std::string_view line = log.substr(from, end - from);
    from = end + 1;
    const std::size_t at = line.find(kMark);
    if (at == std::string_view::npos) continue;
    const std::string_view rest = line.substr(at + kMark.size());
    std::uint64_t n = 0;
    const auto [after, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), n);
    if (ec != std::errc()) continue;
    // What follows the digits has to match in full: "12 began" gives n = 12 and the word " began",
    // while a line with further text after it sets no mark.
    const std::string_view word(after, static_cast<std::size_t>(rest.data() + rest.size() - after));
    if (word == " began") marks.begun = std::max(marks.begun, n);
    if (word == " ended") marks.ended = std::max(marks.ended, n);
  }
}

// The last `count` lines of `text`.
std::string tail(const std::string& text, std::size_t count) {
  // `start` rests on the line feed before the lines kept so far. The final line feed is stepped
  // over so it does not count as an empty line: for "a\nb\nc\n" and 2 lines, it goes 5, 3, 1, and
  // the result is "b\nc\n".
  std::size_t start = text.size();
  if (start > 0 && text[start - 1] == '\n') --start;
  for (std::size_t n = 0; n < count; ++n) {
    // Fewer lines than asked for: the whole text is returned.
    if (start == 0) return text;
    const std::size_t newline = text.rfind('\n', start - 1);
    if (newline == std::string::npos) return text;
    start = newline;
  }
  return text.substr(start + 1);
}

}  // namespace

CycleMarks cycle_marks(std::string_view log) {
  CycleMarks marks;
  scan(log, 0, marks);
  return marks;
}

std::optional<std::uint64_t> cycle_of_line(std::string_view log, std::string_view needle) {
  const std::size_t at = log.find(needle);
  if (at == std::string_view::npos) return std::nullopt;
  const std::size_t line_start = log.rfind('\n', at);
  CycleMarks before;
  // Cuts the log just before the needle's own line but keeps the preceding line feed, because scan
  // ignores a line without one. On the first line the cut is empty and the answer is 0.
  scan(log.substr(0, line_start == std::string_view::npos ? 0 : line_start + 1), 0, before);
  return before.begun;
}

CycleMarks cycle_marks(const TestDaemon& daemon) { return cycle_marks(daemon.process().out()); }

::testing::AssertionResult cycle_ended(const TestDaemon& daemon, std::uint64_t n, std::chrono::milliseconds deadline) {
  CycleMarks marks;
  // Kept across calls of the predicate, so each call reads only the lines added since the last
  // one.
  std::size_t scanned = 0;
  const bool ended = daemon.process().wait_until_stdout(
      [&](std::string_view log) {
        scanned = scan(log, scanned, marks);
        // A later cycle also satisfies the wait, since the daemon may have gone past `n` between
        // two looks at the log.
        return marks.ended >= n;
      },
      deadline);
  if (ended) return ::testing::AssertionSuccess();
  const std::string log = daemon.process().out();
  return ::testing::AssertionFailure()
         << "sync cycle " << n << " of the daemon on port " << daemon.port() << " did not end (the last begun: "
         << marks.begun << ", the last ended: " << marks.ended << "; its log "
         << (log.find("tovreld::sync: sync: cycle ") == std::string::npos ? "names no cycle: is tovreld::sync at debug?"
                                                                            : "ends:")
         << ")\n"
         << tail(log, 30);
}

::testing::AssertionResult first_cycle_ended(const TestDaemon& daemon, std::chrono::milliseconds deadline) {
  return cycle_ended(daemon, 1, deadline);
}

std::optional<std::uint64_t> ask_for_cycle(const TestDaemon& daemon) {
  // Every cycle that had begun before this call is counted: the one to wait for begins after it.
  const CycleMarks before = cycle_marks(daemon);
  const auto asked = daemon.client()->post("/sync/now", nlohmann::json::object());
  if (asked.status != 202) {
    ADD_FAILURE() << "POST /sync/now to the daemon on port " << daemon.port() << " answered " << asked.status << " "
                  << asked.body;
    return std::nullopt;
  }
  // If cycle 3 was the last begun, the answer is 4 even while 3 still runs, as 3 may have started
  // before the test's latest changes.
  return before.begun + 1;
}

::testing::AssertionResult one_more_cycle(const TestDaemon& daemon, std::chrono::milliseconds deadline) {
  const auto cycle = ask_for_cycle(daemon);
  if (!cycle) return ::testing::AssertionFailure() << "no cycle was asked for";
  return cycle_ended(daemon, *cycle, deadline);
}

::testing::AssertionResult one_more_cycle_each(const std::vector<const TestDaemon*>& daemons,
                                               std::chrono::milliseconds deadline) {
  // cycles[i] belongs to daemons[i]; the second loop relies on that order.
  std::vector<std::uint64_t> cycles;
  for (const TestDaemon* daemon : daemons) {
    const auto cycle = ask_for_cycle(*daemon);
    if (!cycle) return ::testing::AssertionFailure() << "no cycle was asked for";
    cycles.push_back(*cycle);
  }
  // One end time for the whole list: with 120 s allowed and 50 s spent on the first daemon, the
  // second gets 70 s. The remainder is held at zero once the time is used up.
  const auto end = std::chrono::steady_clock::now() + deadline;
  for (std::size_t i = 0; i < daemons.size(); ++i) {
    const auto left = std::max(std::chrono::milliseconds(0), std::chrono::duration_cast<std::chrono::milliseconds>(
                                                                 end - std::chrono::steady_clock::now()));
    auto ended = cycle_ended(*daemons[i], cycles[i], left);
    if (!ended) return ended;
  }
  return ::testing::AssertionSuccess();
}

std::vector<std::string> sync_warnings(const TestDaemon& daemon, std::string_view needle) {
  std::vector<std::string> found;
  const std::string out = daemon.process().out();
  std::size_t start = 0;
  while (start < out.size()) {
    // Unlike scan, this also takes a last line that has no line feed yet: npos is brought down to
    // the text's size, and `start` then passes the end.
    const std::size_t end = std::min(out.find('\n', start), out.size());
    const std::string_view line(out.data() + start, end - start);
    // The level and the needle must be on the same line. The target is matched as a prefix, so
    // targets nested under tovreld::sync count too.
    if (line.find(" WARN tovreld::sync") != std::string_view::npos && line.find(needle) != std::string_view::npos) {
      found.emplace_back(line);
    }
    start = end + 1;
  }
  return found;
}

}  // namespace tovrel::test
