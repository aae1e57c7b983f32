/*
 * Keeps an in-memory cache of memories, keyed by a 32-bit code folded from content and layer, so a
 * code can be matched to a memory id without reading the store. qem_warm fills it through the
 * recall function, and the observe methods add memories later, evicting the weakest at the size
 * bound. The cache is shared state under cache_mutex_: readers take it shared, writers
 * exclusively, and insert_locked relies on its caller holding it. The hit and miss counters are
 * separate atomics that callers bump themselves; a lookup does not count.
 */
#include "tovrel-format/qem.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <string>
#include <utility>

#include "tovrel-core/log.hpp"

namespace tovrel {

namespace {

constexpr std::string_view kTarget = "quelm_tovrel::qem";
constexpr std::string_view kTagPrefix = "qem:0x";

std::optional<std::uint32_t> hex_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<std::uint32_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<std::uint32_t>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<std::uint32_t>(c - 'A' + 10);
  return std::nullopt;
}

}  // namespace

// XORs the content as little-endian 4-byte words, with a short last word padded with zeros, then
// XORs in the layer's constant. For "abcde" the word 0x64636261 and the tail 0x65 give 0x64636204
// before the layer constant. Different contents can share a code, so a match does not prove equal
// text.
std::uint32_t qem_code(std::string_view content, Layer layer) {
  std::uint32_t code = 0;
  std::size_t i = 0;
  for (; i + 4 <= content.size(); i += 4) {
    std::uint32_t word = 0;
    for (std::size_t k = 0; k < 4; ++k) word |= std::uint32_t{static_cast<unsigned char>(content[i + k])} << (8 * k);
    code ^= word;
  }
  std::uint32_t tail = 0;
  for (std::size_t k = 0; i + k < content.size(); ++k) {
    tail |= std::uint32_t{static_cast<unsigned char>(content[i + k])} << (8 * k);
  }
  code ^= tail;
  return code ^ QEM_LAYER_CONSTANTS[static_cast<std::size_t>(layer)];
}

// Accepts the exact prefix, an optional plus sign and at least one hex digit of either case:
// "qem:0x+1F" gives 31, while a bare plus gives nothing.
std::optional<std::uint32_t> parse_qem_tag(std::string_view tag) {
  if (!tag.starts_with(kTagPrefix)) return std::nullopt;
  std::string_view digits = tag.substr(kTagPrefix.size());
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    auto d = hex_digit(c);
    if (!d) return std::nullopt;
    value = value * 16 + *d;
    // Checked after every digit, so the 64-bit value cannot wrap however long the text is, and
    // leading zeros stay harmless.
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// NaN is replaced before the clamp, which would pass it through; other values are held to 0..1, so
// 1.5 becomes 1.0.
QemFilter::QemFilter(RecallFunction recall, double warm_strength_min)
    : recall_(std::move(recall)),
      warm_strength_min_(std::isnan(warm_strength_min) ? kQemDefaultWarmStrengthMin
                                                       : std::clamp(warm_strength_min, 0.0, 1.0)) {}

boost::asio::awaitable<void> QemFilter::qem_warm() {
  log::info(kTarget, "Warming QEM L1 cache from vault...");
  if (!recall_) {
    qem_warm_from(std::unexpected(StoreError::database("the novelty filter has no store to read")));
    co_return;
  }
  StoreResult<std::vector<RecallCandidate>> recalled = co_await recall_(warm_strength_min_, kQemWarmLimit);
  qem_warm_from(recalled);
}

// Adds to what the cache already holds and returns its total size, not the number of rows read. A
// failure is logged and leaves the cache as it was.
std::size_t QemFilter::qem_warm_from(const StoreResult<std::vector<RecallCandidate>>& recalled) {
  if (!recalled) {
    log::warn(kTarget, "QEM warm failed (non-fatal, cache starts cold)", {{"error", recalled.error().to_string()}});
    return qem_entry_count();
  }
  std::size_t count = 0;
  {
    std::unique_lock lock(cache_mutex_);
    for (const RecallCandidate& candidate : *recalled) insert_locked(candidate);
    // Read directly, since qem_entry_count would lock the mutex this thread already holds.
    count = cache_.size();
  }
  log::info(kTarget, "QEM L1 cache warmed", {{"entries", std::to_string(count)}});
  return count;
}

void QemFilter::insert_locked(const RecallCandidate& candidate) {
  const std::uint32_t code = qem_code(candidate.content, candidate.layer);
  cache_.insert_or_assign(code, QemEntry{candidate.id, candidate.strength, code});
}

void QemFilter::qem_observe(const RecallCandidate& candidate) {
  std::unique_lock lock(cache_mutex_);
  // Room is made before the insert, so the newcomer stays even when it is weaker than every entry
  // held.
  if (cache_.size() >= kQemMaxEntries) {
    // Linear scan: at this bound it costs less than keeping a second index in step.
    auto weakest = cache_.begin();
    for (auto it = cache_.begin(); it != cache_.end(); ++it) {
      if (it->second.strength < weakest->second.strength) weakest = it;
    }
    cache_.erase(weakest);
  }
  insert_locked(candidate);
}

void QemFilter::qem_observe_all(std::span<const RecallCandidate> candidates) {
  std::unique_lock lock(cache_mutex_);
  // The entries ordered weakest first, built at the first eviction and kept in step after it.
  std::set<std::pair<double, std::uint32_t>> weakest_first;
  bool ordered = false;
  for (const RecallCandidate& candidate : candidates) {
    if (cache_.size() >= kQemMaxEntries) {
      if (!ordered) {
        for (const auto& [code, entry] : cache_) weakest_first.emplace(entry.strength, code);
        ordered = true;
      }
      auto weakest = weakest_first.begin();
      // The cache entry goes first, because its code is read through the iterator that the next
      // line invalidates.
      cache_.erase(weakest->second);
      weakest_first.erase(weakest);
    }
    if (ordered) {
      const std::uint32_t code = qem_code(candidate.content, candidate.layer);
      // A code seen again drops its old pair while the cache still has the old strength. Going
      // from 0.2 to 0.9, a leftover (0.2, code) would later evict the entry as the weakest.
      if (auto it = cache_.find(code); it != cache_.end()) weakest_first.erase({it->second.strength, code});
      weakest_first.emplace(candidate.strength, code);
    }
    insert_locked(candidate);
  }
}

std::optional<std::string> QemFilter::qem_lookup_code(std::uint32_t code) const {
  std::shared_lock lock(cache_mutex_);
  auto it = cache_.find(code);
  if (it == cache_.end()) return std::nullopt;
  return it->second.memory_id;
}

bool QemFilter::qem_contains_id(std::string_view memory_id) const {
  std::shared_lock lock(cache_mutex_);
  return std::any_of(cache_.begin(), cache_.end(),
                     [&](const auto& item) { return item.second.memory_id == memory_id; });
}

// Scans the whole cache, as it is keyed by code: one id can sit under several codes when its
// content or layer changed between observations.
void QemFilter::qem_forget(std::string_view memory_id) {
  std::unique_lock lock(cache_mutex_);
  std::erase_if(cache_, [&](const auto& item) { return item.second.memory_id == memory_id; });
}

std::size_t QemFilter::qem_entry_count() const {
  std::shared_lock lock(cache_mutex_);
  return cache_.size();
}

std::vector<QemEntry> QemFilter::entries() const {
  std::shared_lock lock(cache_mutex_);
  std::vector<QemEntry> out;
  out.reserve(cache_.size());
  for (const auto& item : cache_) out.push_back(item.second);
  return out;
}

void QemFilter::qem_record_hit() { hits_.fetch_add(1, std::memory_order_relaxed); }
void QemFilter::qem_record_miss() { misses_.fetch_add(1, std::memory_order_relaxed); }
std::uint64_t QemFilter::hits() const { return hits_.load(std::memory_order_relaxed); }
std::uint64_t QemFilter::misses() const { return misses_.load(std::memory_order_relaxed); }

// The counters are loaded one after the other, so a ratio taken during updates is approximate.
// Three hits and one miss give 0.75; no lookups recorded gives 0.0 instead of a division by zero.
double QemFilter::qem_hit_ratio() const {
  const std::uint64_t h = hits();
  const std::uint64_t m = misses();
  const double total = static_cast<double>(m) + static_cast<double>(h);
  return total == 0.0 ? 0.0 : static_cast<double>(h) / total;
}

}  // namespace tovrel
