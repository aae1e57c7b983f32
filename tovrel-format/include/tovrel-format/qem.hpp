#pragma once
// The novelty filter: an in-memory cache from a memory's 32-bit content code to the memory's id
// and strength ("QEM L1 cache" in the log). It is warmed from the vault at start-up, learns
// every memory the routes store or change, answers the code lookups of search tags
// "qem:0x<hex>", and counts per search whether the results held a cached memory. Nothing of it
// is persisted.
//
// One filter is shared by every request handler. It has no lock around itself: the cache sits
// behind a reader-writer lock taken only for one in-memory step (never across a wait), and the
// two counters are atomics of their own, so the hit ratio is not a snapshot of both.
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tovrel-format/adapter.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// XORed into a memory's content code, indexed by Layer.
inline constexpr std::array<std::uint32_t, 3> QEM_LAYER_CONSTANTS = {
    0xe7150d1cU,  // episodic
    0x5e04171cU,  // semantic
    0x1140113dU,  // imagined
};

inline constexpr double kQemDefaultWarmStrengthMin = 0.3;
inline constexpr std::size_t kQemWarmLimit = 1000;
inline constexpr std::size_t kQemMaxEntries = 10000;

// The content's UTF-8 bytes as consecutive little-endian 32-bit words (a short last word padded
// with zero high bytes), all XORed together and with the layer's constant.
std::uint32_t qem_code(std::string_view content, Layer layer);

// The code named by a tag "qem:0x" + hexadecimal digits (either case, one optional leading
// "+", any number of leading zeros, value at most 0xffffffff); nothing for any other tag.
std::optional<std::uint32_t> parse_qem_tag(std::string_view tag);

struct QemEntry {
  std::string memory_id;
  double strength = 0.0;  // when recorded; the eviction score
  std::uint32_t code = 0; // equal to the key it is stored under
  bool operator==(const QemEntry&) const = default;
};

class QemFilter {
 public:
  // The warm-up's read of the vault: the strongest candidates of at least `min_strength`, at
  // most `limit`. The daemon passes one that takes its store lock and runs recall_query.
  using RecallFunction = std::function<boost::asio::awaitable<StoreResult<std::vector<RecallCandidate>>>(
      double min_strength, std::size_t limit)>;

  // `warm_strength_min` is held to [0, 1] (NaN gives the default 0.3).
  explicit QemFilter(RecallFunction recall = {}, double warm_strength_min = kQemDefaultWarmStrengthMin);
  QemFilter(const QemFilter&) = delete;
  QemFilter& operator=(const QemFilter&) = delete;

  double warm_strength_min() const { return warm_strength_min_; }

  // Start-up: logs "Warming QEM L1 cache from vault...", reads the strongest memories through the
  // recall function and fills the cache (see qem_warm_from). Never fails: a store error leaves
  // the cache cold and is only logged.
  boost::asio::awaitable<void> qem_warm();
  // The warm-up once the recall result is there: on an error logs "QEM warm failed (non-fatal,
  // cache starts cold)" with error=<text> and changes nothing; otherwise inserts every candidate
  // in list order without evicting (a later candidate with the same code replaces the earlier
  // entry) and logs "QEM L1 cache warmed" with entries=<count>. Returns the entry count.
  std::size_t qem_warm_from(const StoreResult<std::vector<RecallCandidate>>& recalled);

  // Records a saved memory under its code. When the cache holds kQemMaxEntries entries or more,
  // the weakest entry is evicted first (also when the code is already present); the entry under
  // the same code is replaced, so the most recently observed memory owns a code.
  void qem_observe(const RecallCandidate& candidate);
  // qem_observe for each candidate in order, with the same evictions; a bulk import observes
  // thousands at once, where a scan for the weakest entry per candidate would dominate.
  void qem_observe_all(std::span<const RecallCandidate> candidates);
  // The id of the memory owning `code`.
  std::optional<std::string> qem_lookup_code(std::uint32_t code) const;
  bool qem_contains_id(std::string_view memory_id) const;
  // Removes every entry of the memory (an edited memory may own entries under old codes).
  void qem_forget(std::string_view memory_id);
  std::size_t qem_entry_count() const;
  // The cache's entries in no particular order (for reports and tests).
  std::vector<QemEntry> entries() const;

  // Exactly one of the two per search, once its results are final.
  void qem_record_hit();
  void qem_record_miss();
  std::uint64_t hits() const;
  std::uint64_t misses() const;
  // hits / (hits + misses), 0.0 before the first search.
  double qem_hit_ratio() const;

 private:
  void insert_locked(const RecallCandidate& candidate);

  RecallFunction recall_;
  double warm_strength_min_;

  mutable std::shared_mutex cache_mutex_;
  std::unordered_map<std::uint32_t, QemEntry> cache_;

  std::atomic<std::uint64_t> hits_{0};
  std::atomic<std::uint64_t> misses_{0};
};

}  // namespace tovrel
