#include "tovrel-core/time.hpp"

#include <algorithm>
#include <atomic>
#include <iterator>
#include <cstdint>
#include <limits>
#include <mutex>

namespace tovrel {

namespace {

using std::chrono::nanoseconds;

// The installed test clock. The flag keeps the common case (no test clock) free of the
// mutex; the function is copied out under the mutex and called outside it, so a clock
// that itself logs or reads the time cannot deadlock.
std::atomic<bool> g_has_test_clock{false};
std::mutex g_clock_mutex;
std::function<UtcTime()> g_test_clock;

void append_digits(std::string& out, std::int64_t value, int width) {
  char buf[20];
  for (int i = width - 1; i >= 0; --i) {
    buf[i] = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  out.append(buf, static_cast<std::size_t>(width));
}

// "YYYY-MM-DDTHH:MM:SS" and the nanoseconds within that second.
std::string date_and_seconds(UtcTime t, std::int64_t& subsec_ns) {
  const auto day = std::chrono::floor<std::chrono::days>(t);
  const std::chrono::year_month_day ymd{day};
  const auto in_day = t - day;  // non-negative, below one day
  const std::int64_t ns = in_day.count();
  const std::int64_t secs = ns / 1'000'000'000;
  subsec_ns = ns % 1'000'000'000;

  std::string out;
  out.reserve(40);
  append_digits(out, static_cast<int>(ymd.year()), 4);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.month()), 2);
  out.push_back('-');
  append_digits(out, static_cast<unsigned>(ymd.day()), 2);
  out.push_back('T');
  append_digits(out, secs / 3600, 2);
  out.push_back(':');
  append_digits(out, secs / 60 % 60, 2);
  out.push_back(':');
  append_digits(out, secs % 60, 2);
  return out;
}

// A fraction only when not zero, with the fewest of 3, 6 or 9 digits that hold it.
void append_short_fraction(std::string& out, std::int64_t ns) {
  if (ns == 0) return;
  out.push_back('.');
  if (ns % 1'000'000 == 0) {
    append_digits(out, ns / 1'000'000, 3);
  } else if (ns % 1'000 == 0) {
    append_digits(out, ns / 1'000, 6);
  } else {
    append_digits(out, ns, 9);
  }
}

std::string format_with_suffix(UtcTime t, std::string_view suffix) {
  std::int64_t ns = 0;
  std::string out = date_and_seconds(t, ns);
  append_short_fraction(out, ns);
  out.append(suffix);
  return out;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Reads exactly `count` digits at `pos`.
bool read_digits(std::string_view text, std::size_t pos, std::size_t count, int& value) {
  if (pos + count > text.size()) return false;
  value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

UtcTime clock_now() {
  if (g_has_test_clock.load(std::memory_order_acquire)) {
    std::function<UtcTime()> clock;
    {
      std::lock_guard lock(g_clock_mutex);
      clock = g_test_clock;
    }
    if (clock) return clock();
  }
  return std::chrono::time_point_cast<nanoseconds>(std::chrono::system_clock::now());
}

void set_clock(std::function<UtcTime()> clock) {
  std::lock_guard lock(g_clock_mutex);
  const bool has = static_cast<bool>(clock);
  g_test_clock = std::move(clock);
  g_has_test_clock.store(has, std::memory_order_release);
}

std::string format_store_time(UtcTime t) { return format_with_suffix(t, "+00:00"); }

std::string format_z_time(UtcTime t) { return format_with_suffix(t, "Z"); }

std::string format_log_time(UtcTime t) {
  std::int64_t ns = 0;
  std::string out = date_and_seconds(t, ns);
  out.push_back('.');
  append_digits(out, ns / 1'000, 6);
  out.push_back('Z');
  return out;
}

std::optional<UtcTime> parse_rfc3339(std::string_view text) {
  // date: YYYY-MM-DD
  int year = 0, month = 0, day = 0;
  if (!read_digits(text, 0, 4, year) || text.size() < 10 || text[4] != '-' || !read_digits(text, 5, 2, month) ||
      text[7] != '-' || !read_digits(text, 8, 2, day)) {
    return std::nullopt;
  }
  // separator
  if (text.size() < 11 || (text[10] != 'T' && text[10] != 't' && text[10] != ' ')) return std::nullopt;
  // time: HH:MM:SS
  int hour = 0, minute = 0, second = 0;
  if (!read_digits(text, 11, 2, hour) || text.size() < 19 || text[13] != ':' || !read_digits(text, 14, 2, minute) ||
      text[16] != ':' || !read_digits(text, 17, 2, second)) {
    return std::nullopt;
  }
  std::size_t pos = 19;
  // fraction: any number of digits, at least one; digits beyond nanoseconds are cut
  std::int64_t frac_ns = 0;
  if (pos < text.size() && text[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    std::int64_t scale = 100'000'000;
    while (pos < text.size() && is_digit(text[pos])) {
      if (scale > 0) {
        frac_ns += (text[pos] - '0') * scale;
        scale /= 10;
      }
      ++pos;
    }
    if (pos == start) return std::nullopt;
  }
  // offset: Z, z or +hh:mm / -hh:mm
  if (pos >= text.size()) return std::nullopt;
  int offset_minutes = 0;
  const char sign = text[pos];
  if (sign == 'Z' || sign == 'z') {
    ++pos;
  } else if (sign == '+' || sign == '-') {
    int oh = 0, om = 0;
    if (!read_digits(text, pos + 1, 2, oh) || pos + 3 >= text.size() || text[pos + 3] != ':' ||
        !read_digits(text, pos + 4, 2, om)) {
      return std::nullopt;
    }
    if (oh > 23 || om > 59) return std::nullopt;
    offset_minutes = (oh * 60 + om) * (sign == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != text.size()) return std::nullopt;

  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                                        std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok()) return std::nullopt;

  // Second 60 (a leap second) counts as the following second, as POSIX time does: the
  // instant "23:59:60" is the end of that minute.
  const std::int64_t days = std::chrono::sys_days{ymd}.time_since_epoch().count();
  const std::int64_t secs =
      days * 86'400 + hour * 3'600 + minute * 60 + second - static_cast<std::int64_t>(offset_minutes) * 60;

  // UtcTime counts nanoseconds in 64 bits (about the years 1677 to 2262); a time outside
  // that range has no value rather than a wrapped one.
  constexpr std::int64_t max_ns = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t min_ns = std::numeric_limits<std::int64_t>::min();
  if (secs > (max_ns - frac_ns) / 1'000'000'000 || secs < min_ns / 1'000'000'000) return std::nullopt;
  return UtcTime{nanoseconds{secs * 1'000'000'000 + frac_ns}};
}

std::optional<UtcTime> parse_http_date(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": every field at a fixed place.
  static constexpr std::string_view kDays[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  if (std::find(std::begin(kDays), std::end(kDays), text.substr(0, 3)) == std::end(kDays)) return std::nullopt;
  const auto month_at = std::find(std::begin(kMonths), std::end(kMonths), text.substr(8, 3));
  if (month_at == std::end(kMonths)) return std::nullopt;
  int day = 0, year = 0, hour = 0, minute = 0, second = 0;
  if (!read_digits(text, 5, 2, day) || !read_digits(text, 12, 4, year) || !read_digits(text, 17, 2, hour) ||
      !read_digits(text, 20, 2, minute) || !read_digits(text, 23, 2, second)) {
    return std::nullopt;
  }
  const auto month = static_cast<unsigned>(month_at - std::begin(kMonths) + 1);
  char rfc3339[] = "0000-00-00T00:00:00Z";
  const auto put = [&](std::size_t at, int value, std::size_t width) {
    for (std::size_t i = width; i-- > 0; value /= 10) rfc3339[at + i] = static_cast<char>('0' + value % 10);
  };
  put(0, year, 4);
  put(5, static_cast<int>(month), 2);
  put(8, day, 2);
  put(11, hour, 2);
  put(14, minute, 2);
  put(17, second, 2);
  return parse_rfc3339(rfc3339);
}

std::int64_t unix_millis(UtcTime t) {
  return std::chrono::floor<std::chrono::milliseconds>(t).time_since_epoch().count();
}

}  // namespace tovrel
