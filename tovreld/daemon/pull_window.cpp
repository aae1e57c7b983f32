#include "daemon/pull_window.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include <fmt/format.h>

#include "sync/state_files.hpp"

namespace tovrel::sync {

namespace {

// The earlier of two starts; none is the vault's beginning. Both read as times where they are
// compared here, but a text from elsewhere is compared as the relay compares it.
std::optional<std::string> earlier(const std::optional<std::string>& a, const std::optional<std::string>& b) {
  if (!a || !b) return std::nullopt;
  const auto at_a = parse_rfc3339(*a);
  const auto at_b = parse_rfc3339(*b);
  if (at_a && at_b) return *at_b < *at_a ? b : a;
  return *b < *a ? b : a;
}

// Whether `a` is dated before `b`: as times where both read, else as the relay compares texts.
bool before(const std::string& a, const std::string& b) {
  const auto at_a = parse_rfc3339(a);
  const auto at_b = parse_rfc3339(b);
  if (at_a && at_b) return *at_a < *at_b;
  return a < b;
}

// The latest date before `date` in the store's form: a relay answers what is dated after `since`,
// so a run that starts here fetches the blob dated `date` again.
std::optional<std::string> just_before(const std::string& date) {
  const auto at = parse_rfc3339(date);
  if (!at) return std::nullopt;
  return format_store_time(*at - std::chrono::nanoseconds{1});
}

}  // namespace

std::optional<std::string> resumed_newest_pulled(const std::optional<std::string>& saved, UtcTime now) {
  if (!saved) return std::nullopt;
  const auto at = parse_rfc3339(*saved);
  if (!at || now < *at) return std::nullopt;
  return saved;
}

std::map<std::string, SavedLead> saved_leads(const DeviceLeads& leads) {
  std::map<std::string, SavedLead> saved;
  for (const auto& [device, known] : leads) {
    if (!known.provisional) saved[device] = SavedLead{known.lead.count(), format_store_time(known.learned_at)};
  }
  return saved;
}

DeviceLeads resumed_leads(const std::map<std::string, SavedLead>& saved) {
  using std::chrono::milliseconds;
  DeviceLeads leads;
  for (const auto& [device, lead] : saved) {
    const auto learned_at = parse_rfc3339(lead.learned_at);
    const milliseconds ms{lead.lead_ms};
    if (!learned_at || device.size() > kMaxLeadDeviceIdBytes || ms < -kPullOverlap || ms > kPullOverlap) continue;
    leads[device] = DeviceLead{ms, *learned_at};
  }
  return leads;
}

bool look_back_due(const PullCursor& cursor, UtcTime now, std::chrono::seconds period) {
  if (!cursor.looked_back_at) return true;
  return now < *cursor.looked_back_at || now - *cursor.looked_back_at >= period;
}

std::optional<std::string> look_back_start(const PullCursor& cursor) {
  if (!cursor.looked_back_at || !cursor.newest_pulled) return std::nullopt;
  const auto newest = parse_rfc3339(*cursor.newest_pulled);
  if (!newest) return std::nullopt;  // only dates that parse become newest_pulled
  const UtcTime bound = *cursor.looked_back_at - kPullOverlap;
  // The newest date as it was pulled: the relay compares texts, and this one it served.
  std::optional<std::string> start = *newest <= bound ? cursor.newest_pulled : format_store_time(bound);
  if (!cursor.unwritten.empty()) {
    const auto first = std::min_element(cursor.unwritten.begin(), cursor.unwritten.end(),
                                        [](const auto& a, const auto& b) { return a.second < b.second; });
    if (auto held = just_before(first->second)) start = earlier(start, held);
  }
  return start;
}

namespace {

// Learns the lead of each device the page tells of (pull_window.hpp says which blobs tell, and
// how; a provisional one unless its run `learns`), and the latest date of each device's blobs
// taken.
void learn_from_page(PullCursor& cursor, const PageDates& page, bool learns) {
  using std::chrono::milliseconds;
  for (const auto& [device, text] : page.sealed) {
    const UtcTime date = *parse_rfc3339(text);  // count_sealed took only dates that read
    auto [taken, first] = cursor.latest_taken.try_emplace(device, text);
    // A blob dated before one taken earlier: its device's clock went back, or it reached the relay
    // late. What is sealed from now on is dated after this one, not after that one.
    if (!first && date != *parse_rfc3339(taken->second)) taken->second = text;
    const auto told = date - page.received_at;
    if (told < -kPullOverlap) continue;  // taken long after it was sealed: it tells nothing
    const DeviceLead learned{std::min<milliseconds>(std::chrono::floor<milliseconds>(told), kPullOverlap),
                             page.received_at, !learns};
    auto [it, added] = cursor.leads.try_emplace(device, learned);
    const DeviceLead& known = it->second;
    if (added) continue;
    if (!learns) {
      // Of old blobs: the largest they told, and never in place of a lead a page of new ones told.
      if (known.provisional && learned.lead > known.lead) it->second.lead = learned.lead;
      continue;
    }
    // The largest told since it was set, and set anew once that is kLeadRenewed old (or this
    // device's clock went back past it), or told only by old blobs.
    if (known.provisional || learned.lead >= known.lead || page.received_at - known.learned_at >= kLeadRenewed ||
        page.received_at < known.learned_at) {
      it->second = learned;
    }
  }
  while (cursor.leads.size() > kLeadDevicesCap) {
    cursor.leads.erase(std::min_element(cursor.leads.begin(), cursor.leads.end(), [](const auto& a, const auto& b) {
      return a.second.learned_at < b.second.learned_at;
    }));
  }
}

// The earliest date a blob the device seals after `after.asked` can carry, as the `since` that
// brings it: after the latest of its blobs taken by then, when that is later than the ask plus its
// lead; else just before that (a blob sealed at once is dated at the bound itself).
std::string since_for(const SealedAfter& after, std::chrono::milliseconds lead) {
  const UtcTime bound = after.asked + lead;
  if (after.taken && *parse_rfc3339(*after.taken) >= bound) return *after.taken;  // as the relay served it
  return *just_before(format_store_time(bound));
}

// Whether a blob the device seals after `after.asked` may be dated at or before `until`, the end of
// a page with more behind it, so that the pages after it pass over it (none: the run ended, and
// what comes after is for the next run). A date that does not read: it may.
bool may_pass_over(const SealedAfter& after, std::chrono::milliseconds lead, const std::optional<std::string>& until) {
  if (!until) return true;
  const auto end = parse_rfc3339(*until);
  if (!end) return true;
  const UtcTime bound = after.asked + lead;
  if (after.taken && *parse_rfc3339(*after.taken) >= bound) return *parse_rfc3339(*after.taken) < *end;
  return bound <= *end;
}

}  // namespace

std::map<std::string, std::string> stretch_starts(const PullCursor& cursor) {
  std::map<std::string, std::string> starts;
  if (!cursor.newest_pulled || !cursor.forward_began) return starts;
  for (const auto& [device, known] : cursor.leads) {
    // A device learned after that run's pages (by a look back): from where the run began.
    const auto reached = cursor.forward_reached.find(device);
    const SealedAfter after =
        reached != cursor.forward_reached.end() ? reached->second : SealedAfter{*cursor.forward_began, std::nullopt};
    std::string start = since_for(after, known.lead);
    if (before(start, *cursor.newest_pulled)) starts.emplace(device, std::move(start));
  }
  return starts;
}

std::optional<std::string> forward_start(const PullCursor& cursor) {
  std::optional<std::string> start = cursor.newest_pulled;
  for (const auto& [device, since] : stretch_starts(cursor)) start = earlier(start, since);
  return start;
}

bool begin_forward(PullCursor& cursor, UtcTime now) {
  if (cursor.forward.began) return false;
  std::erase_if(cursor.leads, [&](const auto& entry) {
    return now - entry.second.learned_at > (entry.second.provisional ? kProvisionalLeadKept : kLeadKept);
  });
  std::erase_if(cursor.latest_taken, [&](const auto& entry) { return !cursor.leads.contains(entry.first); });
  cursor.forward = PullRun{.since = forward_start(cursor),
                           .began = now,
                           .walks_back = !cursor.newest_pulled,
                           .learns = cursor.forward_began.has_value()};
  if (cursor.forward.since != cursor.newest_pulled) cursor.forward.resume = cursor.newest_pulled;
  return true;
}

bool begin_cycle(PullCursor& cursor, UtcTime now, std::chrono::seconds period) {
  const bool forward_begins = begin_forward(cursor, now);
  if (cursor.look_back.began) return true;            // under way: it goes on
  if (cursor.forward.looks_back) return false;         // the forward run is the look back under way
  if (!look_back_due(cursor, now, period)) return false;
  std::optional<std::string> start = look_back_start(cursor);
  if (forward_begins && start == cursor.forward.since) {
    cursor.forward.looks_back = true;
    cursor.forward.resume.reset();  // a look back walks every date after its start
    return false;
  }
  cursor.look_back = PullRun{.since = std::move(start),
                             .began = now,
                             .looks_back = true,
                             .walks_back = true,
                             .learns = cursor.looked_back_at.has_value()};
  return true;
}

namespace {

// After a page of the forward run's stretches: the stretch under way goes on while a device whose
// stretch holds the run's `since` is not noted yet; else the run goes on at the next stretch's
// start, or, with none left before it, at the date it resumes from.
void after_stretch_page(const PullCursor& cursor, PullRun& run) {
  if (!run.since || !before(*run.since, *run.resume)) {  // past it already: one walk from here on
    run.resume.reset();
    run.stretch_pages = 0;
    return;
  }
  std::optional<std::string> next;
  for (const auto& [device, start] : stretch_starts(cursor)) {
    if (run.reached.contains(device)) continue;
    if (!before(*run.since, start)) {  // its stretch is under way
      ++run.stretch_pages;
      return;
    }
    if (before(start, *run.resume) && (!next || before(start, *next))) next = start;
  }
  run.stretch_pages = 0;
  if (next) {
    run.since = std::move(next);
    return;
  }
  run.since = run.resume;
  run.resume.reset();
}

}  // namespace

PageMove advance_cursor(PullCursor& cursor, PullRun& run, const PageDates& page, UtcTime asked_at) {
  if (!run.began) run.began = asked_at;
  learn_from_page(cursor, page, run.learns);
  if (page.authentic && (!cursor.newest_pulled || *cursor.newest_pulled < *page.authentic)) {
    cursor.newest_pulled = page.authentic;
  }
  const auto moves = [&](const std::optional<std::string>& date) { return date && (!run.since || *run.since < *date); };
  PageMove move = PageMove::RunEnded;
  if (page.has_more && moves(page.authentic)) {
    run.since = page.authentic;
    move = PageMove::Authentic;
  } else if (page.has_more && moves(page.any)) {
    run.since = page.any;
    move = PageMove::Unusable;
  }
  const bool forward = &run == &cursor.forward;
  if (forward) {
    const std::optional<std::string> until = move == PageMove::RunEnded ? std::nullopt : run.since;
    for (const auto& [device, known] : cursor.leads) {
      if (run.reached.contains(device)) continue;
      const auto taken = cursor.latest_taken.find(device);
      SealedAfter after{asked_at, taken != cursor.latest_taken.end() ? std::optional(taken->second) : std::nullopt};
      if (may_pass_over(after, known.lead, until)) run.reached.emplace(device, std::move(after));
    }
    if (move != PageMove::RunEnded && run.resume) after_stretch_page(cursor, run);
  }
  if (move != PageMove::RunEnded) return move;
  if (forward) {
    cursor.forward_reached = std::move(run.reached);
    cursor.forward_began = run.began;
  }
  if (run.looks_back) cursor.looked_back_at = run.began;
  run = PullRun{};
  return PageMove::RunEnded;
}

std::optional<std::string> earliest_needed(const PullCursor& cursor) {
  std::optional<std::string> earliest = look_back_start(cursor);
  // Under way, a forward run may have gone on past where the next one begins.
  earliest = earlier(earliest, forward_start(cursor));
  if (cursor.forward.began) earliest = earlier(earliest, cursor.forward.since);
  if (cursor.look_back.began) earliest = earlier(earliest, cursor.look_back.since);
  return earliest;
}

void count_sealed(PageDates& page, std::string_view device_id, std::string_view created_at) {
  if (device_id.size() > kMaxLeadDeviceIdBytes) return;
  const auto at = parse_rfc3339(created_at);
  if (!at) return;
  auto [it, added] = page.sealed.try_emplace(std::string(device_id), created_at);
  if (!added && *parse_rfc3339(it->second) < *at) it->second = std::string(created_at);
}

void hold_unwritten(PullCursor& cursor, std::pair<std::string, std::uint64_t> key, const std::string& created_at) {
  if (!parse_rfc3339(created_at)) return;  // such a date moves no cursor either
  cursor.unwritten[std::move(key)] = created_at;
  if (cursor.unwritten.size() <= kUnwrittenCap) return;
  const auto latest = std::max_element(cursor.unwritten.begin(), cursor.unwritten.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
  cursor.unwritten.erase(latest);
}

void release_unwritten_up_to(PullCursor& cursor, const std::string& id, std::uint64_t clock) {
  auto it = cursor.unwritten.lower_bound({id, 0});
  while (it != cursor.unwritten.end() && it->first.first == id && it->first.second <= clock) {
    it = cursor.unwritten.erase(it);
  }
}

PageLimit page_limit_after_refusal(PageLimit limit, std::size_t asked) {
  const std::size_t fits = std::max<std::size_t>(1, asked / 2);
  limit.blobs = std::min(limit.blobs, fits);
  limit.fits = std::min(limit.fits, fits);
  return limit;
}

namespace {

// Lowers the count for time, keeping what it was before the spell.
PageLimit lowered_for_time(PageLimit limit, std::size_t blobs) {
  if (blobs < limit.blobs && limit.before_spell == 0) limit.before_spell = limit.blobs;
  limit.blobs = std::min(limit.blobs, blobs);
  return limit;
}

// How far a page that arrived whole well within its time lets the count grow while pages of
// `limit.late` blobs had their heads come late (no bound without such pages): after a full page,
// halfway from the most a full page held to `late`; after one of fewer blobs, to that most or to
// half of `late`. Never below `asked`.
std::size_t short_of_late(const PageLimit& limit, std::size_t asked, bool full) {
  if (limit.late == 0) return std::numeric_limits<std::size_t>::max();
  const std::size_t answered = limit.answered;
  const std::size_t halfway = answered + (std::max(limit.late, answered) - answered) / 2;
  return std::max({asked, limit.late / 2, full ? halfway : answered});
}

}  // namespace

PageLimit page_limit_after_cut(PageLimit limit, std::size_t asked) {
  return lowered_for_time(limit, std::max<std::size_t>(1, asked / 2));
}

PageLimit page_limit_after_late_heads(PageLimit limit, std::size_t asked) {
  if (asked < 2) return limit;  // a page of one blob is no quicker to build with fewer
  // Late again before a full page arrived: the relay answers no page in time, whatever its size.
  const bool answers_none = limit.late != 0 && limit.answered == 0;
  if (!answers_none) limit.late = limit.late == 0 ? asked : std::min(limit.late, asked);
  limit.answered = 0;
  limit.blobs = std::min(limit.blobs, asked / 2);
  return limit;
}

PageLimit page_limit_of_one(PageLimit limit) { return lowered_for_time(limit, 1); }

PageLimit page_limit_after_page(PageLimit limit, std::size_t asked, std::size_t most, std::size_t page_blobs,
                                std::size_t page_bytes, std::size_t page_cap, std::chrono::nanoseconds took,
                                std::chrono::nanoseconds target) {
  const bool full = page_blobs >= asked;
  // Twice the blobs take about twice the bytes: a full page raises what fits only while that
  // still fits.
  if (full && page_bytes <= page_cap / 2) limit.fits = std::max(limit.fits, std::min(most, asked * 2));
  if (full && limit.late != 0) limit.answered = std::max(limit.answered, asked);
  if (took * 2 <= target) {
    // Whole, well within its time: as many as before the spell, at least twice as many, short of
    // a size whose heads came late.
    const std::size_t blobs = std::min(std::max(asked * 2, limit.before_spell), short_of_late(limit, asked, full));
    limit.before_spell = 0;
    limit.blobs = std::min({blobs, limit.fits, most});
    return limit;
  }
  std::size_t blobs = asked;
  if (took > target * 2 && page_blobs > 0) {
    // The blobs that would have come in the target at the rate this page came.
    const double in_target = static_cast<double>(page_blobs) * (static_cast<double>(target.count()) /
                                                                static_cast<double>(took.count()));
    blobs = std::clamp<std::size_t>(static_cast<std::size_t>(in_target), 1, asked);
    limit = lowered_for_time(limit, blobs);
  }
  limit.blobs = std::min({blobs, limit.fits, most});
  return limit;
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

std::optional<std::size_t> stretch_page_blobs(const PullCursor& cursor, const SeenBlobs& seen, UtcTime now) {
  const PullRun& run = cursor.forward;
  if (!run.began || !run.resume || !run.since || !before(*run.since, *run.resume)) return std::nullopt;
  const auto since = parse_rfc3339(*run.since);
  if (!since) return std::nullopt;
  // Of each device whose stretch is not walked yet: where it begins, and where the page must end
  // for it (what it seals after `now` is dated from there on).
  std::vector<std::pair<UtcTime, UtcTime>> stretches;
  for (const auto& [device, start] : stretch_starts(cursor)) {
    if (run.reached.contains(device)) continue;
    const auto begins = parse_rfc3339(start);
    if (!begins) continue;
    UtcTime bound = now + cursor.leads.at(device).lead;
    if (const auto taken = cursor.latest_taken.find(device); taken != cursor.latest_taken.end()) {
      bound = std::max(bound, *parse_rfc3339(taken->second));
    }
    stretches.emplace_back(*begins, bound);
  }
  std::sort(stretches.begin(), stretches.end());
  // The stretch under way, and those it meets.
  std::optional<UtcTime> end;
  for (const auto& [begins, bound] : stretches) {
    if (begins > std::max(*since, end.value_or(*since))) break;
    end = std::max(end.value_or(bound), bound);
  }
  if (!end) return std::nullopt;
  const std::string until = format_store_time(*end);
  // As the relay compares dates: as texts.
  const std::size_t known = static_cast<std::size_t>(std::count_if(seen.begin(), seen.end(), [&](const auto& entry) {
    return *run.since < entry.second && entry.second <= until;
  }));
  const std::size_t grown = std::size_t{2} << std::min<std::size_t>(run.stretch_pages, 20);
  return std::max(known + 2, grown);
}

std::optional<std::chrono::seconds> clock_lead(std::string_view relay_date, UtcTime asked_at, UtcTime received_at) {
  const auto relay = parse_http_date(relay_date);
  if (!relay) return std::nullopt;
  using std::chrono::milliseconds;
  // Every time the clocks can hold (some 292 years either side of 1970) in milliseconds is a
  // 50-bit number: their sums and differences below cannot overflow, as nanoseconds would.
  const auto ms = [](UtcTime t) { return std::chrono::floor<milliseconds>(t).time_since_epoch().count(); };
  const std::int64_t relay_ms = ms(*relay);
  const std::int64_t asked_ms = ms(asked_at);
  const std::int64_t received_ms = ms(received_at);
  const std::int64_t tolerance_ms = milliseconds(kClockTolerance).count();
  // The relay wrote its Date at some time in [relay, relay + 1 s), while this device's clock
  // stood somewhere between asked_at and received_at: told only when even the least difference
  // those allow is beyond the tolerance, and then as the difference of their middles.
  const bool ahead = asked_ms - (relay_ms + 1000) > tolerance_ms;
  const bool behind = relay_ms - received_ms > tolerance_ms;
  if (!ahead && !behind) return std::nullopt;
  const std::int64_t device_middle = asked_ms + (received_ms - asked_ms) / 2;
  return std::chrono::round<std::chrono::seconds>(milliseconds{device_middle - (relay_ms + 500)});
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
