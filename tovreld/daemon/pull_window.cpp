#include "daemon/pull_window.hpp"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

namespace tovrel::sync {

std::optional<std::string> next_run_start(const std::optional<std::string>& newest_pulled, UtcTime run_started) {
  if (!newest_pulled) return std::nullopt;
  const auto newest = parse_rfc3339(*newest_pulled);
  if (!newest) return std::nullopt;  // only dates that parse become newest_pulled
  const UtcTime bound = run_started - kPullOverlap;
  // The newest date as it was pulled: the relay compares texts, and this one it served.
  if (*newest <= bound) return newest_pulled;
  return format_store_time(bound);
}

bool advance_cursor(PullCursor& cursor, const PageDates& page, UtcTime asked_at) {
  if (!cursor.run_started) cursor.run_started = asked_at;
  if (page.authentic && (!cursor.newest_pulled || *cursor.newest_pulled < *page.authentic)) {
    cursor.newest_pulled = page.authentic;
  }
  const auto moves = [&](const std::optional<std::string>& date) {
    return date && (!cursor.since || *cursor.since < *date);
  };
  if (page.has_more) {
    if (moves(page.authentic)) {
      cursor.since = page.authentic;
      return true;
    }
    if (moves(page.any)) {
      cursor.since = page.any;
      return true;
    }
  }
  cursor.since = next_run_start(cursor.newest_pulled, *cursor.run_started);
  cursor.run_started.reset();
  return false;
}

void trim_seen(SeenBlobs& seen, const std::optional<std::string>& since, std::size_t cap) {
  // One dated at `since` itself stays: a relay that answers "from" rather than "after" serves it again.
  if (since) std::erase_if(seen, [&](const auto& entry) { return entry.second < *since; });
  if (seen.size() <= cap) return;
  using Entry = SeenBlobs::iterator;
  std::vector<Entry> entries;
  entries.reserve(seen.size());
  for (auto it = seen.begin(); it != seen.end(); ++it) entries.push_back(it);
  const std::size_t excess = entries.size() - cap;
  std::nth_element(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(excess), entries.end(),
                   [](Entry a, Entry b) { return a->second < b->second; });
  for (std::size_t i = 0; i < excess; ++i) seen.erase(entries[i]);
}

std::optional<std::chrono::seconds> clock_lead(std::string_view relay_date, UtcTime asked_at, UtcTime received_at) {
  const auto relay = parse_http_date(relay_date);
  if (!relay) return std::nullopt;
  using std::chrono::seconds;
  // The relay wrote its Date at some time in [*relay, *relay + 1 s), while this device's clock
  // stood somewhere between asked_at and received_at: told only when even the least difference
  // those allow is beyond the tolerance, and then as the difference of their middles.
  const bool ahead = asked_at - (*relay + seconds{1}) > kClockTolerance;
  const bool behind = *relay - received_at > kClockTolerance;
  if (!ahead && !behind) return std::nullopt;
  const UtcTime device_middle = asked_at + (received_at - asked_at) / 2;
  return std::chrono::round<seconds>(device_middle - (*relay + std::chrono::milliseconds{500}));
}

std::string spoken_span(std::chrono::seconds span) {
  const long long total = span.count() < 0 ? -span.count() : span.count();
  const long long hours = total / 3600;
  const long long minutes = total / 60 % 60;
  const long long secs = total % 60;
  // Units down to the last one that is not zero: "15 min", "1 h 0 min 3 s".
  std::string out;
  if (hours > 0) out = fmt::format("{} h", hours);
  if (minutes > 0 || (hours > 0 && secs > 0)) out += fmt::format("{}{} min", out.empty() ? "" : " ", minutes);
  if (secs > 0 || out.empty()) out += fmt::format("{}{} s", out.empty() ? "" : " ", secs);
  return out;
}

}  // namespace tovrel::sync
