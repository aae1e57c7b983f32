#pragma once
// A failure that comes again and again, the same each time (a vault whose directory is gone fails
// every write alike, as often as clients write), is logged once; its repeats are counted, and one
// line tells how many there were when the operation fails some other way or succeeds again.
//
// The caller names what failed (a key: an operation, a route) and how (a text: what its line
// says, without what differs every time, such as a latency), and logs the line itself when told
// to, so that the first line is the one it always wrote.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-core/log.hpp"

namespace tovrel::log {

class Repeats {
 public:
  // The count lines are written at `level`, the level of the lines they stand for.
  explicit Repeats(Level level) : level_(level) {}
  Repeats(const Repeats&) = delete;
  Repeats& operator=(const Repeats&) = delete;

  // A failure of `key` that `text` tells, whose line goes to `target`. True when the caller is to
  // log it now: the first failure of `key`, or one other than its last (the repeats of that one are
  // told first). False when it repeats the last failure of `key`: it is counted instead.
  bool failed(std::string_view target, std::string_view key, std::string_view text);

  // `key` succeeded: when its last failure repeated, one line tells how many more times; either
  // way a failure of it after this is logged again.
  void succeeded(std::string_view key);

  // Whether any key has failed since it last succeeded: a caller checks this first and builds
  // the key for succeeded() only then (one relaxed atomic read).
  bool any() const { return any_.load(std::memory_order_relaxed); }

  // The keys kept at most; the oldest is told and forgotten to make room for another.
  static constexpr std::size_t kMaxKeys = 64;

 private:
  struct Entry {
    std::string target;
    std::string key;
    std::string text;
    std::uint64_t repeats = 0;
  };
  // Tells the repeats of `entry`, if any; `then` says what ended them.
  void tell(const Entry& entry, std::string_view then) const;

  const Level level_;
  std::mutex mutex_;
  std::vector<Entry> entries_;  // oldest first
  std::atomic<bool> any_{false};
};

}  // namespace tovrel::log
