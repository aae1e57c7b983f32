/*
 * Reports a repeating failure once and counts the repeats per key. failed() returns true for a
 * first or changed text and false for a repeat; the count is written when the text changes, the
 * key succeeds or its entry is evicted. mutex_ guards entries_, and any_ follows whether entries_
 * holds anything.
 */
#include "tovrel-core/log_repeats.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace tovrel::log {

bool Repeats::failed(std::string_view target, std::string_view key, std::string_view text) {
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it != entries_.end()) {
    if (it->text == text) {
      ++it->repeats;
      return false;
    }
    tell(*it, "it failed otherwise");
    it->target = target;
    it->text = text;
    it->repeats = 0;
    return true;
  }
  // Entries stay in order of arrival and a repeat does not move one back, so the front is the key
  // followed longest.
  if (entries_.size() >= kMaxKeys) {
    tell(entries_.front(), "it was no longer followed");
    entries_.erase(entries_.begin());
  }
  entries_.push_back(Entry{std::string(target), std::string(key), std::string(text), 0});
  any_.store(true, std::memory_order_relaxed);
  return true;
}

void Repeats::succeeded(std::string_view key) {
  if (!any()) return;
  std::lock_guard lock(mutex_);
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.key == key; });
  if (it == entries_.end()) return;
  tell(*it, "it succeeded again");
  entries_.erase(it);
  if (entries_.empty()) any_.store(false, std::memory_order_relaxed);
}

void Repeats::tell(const Entry& entry, std::string_view then) const {
  // repeats counts only the failures after the first.
  if (entry.repeats == 0) return;
  write(level_, entry.target,
        fmt::format("the failure of {} repeated {} more {} before {}: {}", entry.key, entry.repeats,
                    entry.repeats == 1 ? "time" : "times", then, entry.text));
}

}  // namespace tovrel::log
