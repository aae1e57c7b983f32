#include "tovrel-format/store_count.hpp"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <utility>

#include "tovrel-format/store_search.hpp"
#include "tovrel-format/store_sync.hpp"

namespace tovrel {

namespace {

// The WAL-index header: 48 bytes, kept twice at the start of the "-shm" file. A writer updates
// the second copy, then the first; a reader that finds both equal has a consistent header.
constexpr std::size_t kHeaderBytes = 48;
constexpr std::size_t kIsInitOffset = 12;
// SQLite maps the index in regions of this size; the first holds the header.
constexpr int kIndexRegionBytes = 32768;

}  // namespace

struct MemoryCounter::Stamp {
  std::array<unsigned char, kHeaderBytes> bytes{};
  bool operator==(const Stamp&) const = default;
};

MemoryCounter::MemoryCounter(sql::Connection reader) : conn_(std::move(reader)) {}

MemoryCounter::~MemoryCounter() = default;

std::optional<MemoryCounter::Stamp> MemoryCounter::read_stamp() const {
  const volatile unsigned char* shm = mapped_base_.load(std::memory_order_acquire);
  if (shm == nullptr) return std::nullopt;
  Stamp first;
  Stamp second;
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < kHeaderBytes; ++i) first.bytes[i] = shm[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < kHeaderBytes; ++i) second.bytes[i] = shm[kHeaderBytes + i];
  // Being rewritten, or not set up yet: no stamp this time.
  if (first != second || first.bytes[kIsInitOffset] == 0) return std::nullopt;
  return first;
}

std::optional<std::int64_t> MemoryCounter::unchanged_count() const {
  const std::optional<Stamp> now = read_stamp();
  if (!now) return std::nullopt;
  std::lock_guard lock(kept_mutex_);
  if (!kept_stamp_ || *kept_stamp_ != *now) return std::nullopt;
  return kept_count_;
}

StoreResult<std::int64_t> MemoryCounter::count() {
  if (mapped_base_.load(std::memory_order_relaxed) == nullptr) {
    // unchanged_count() runs on other threads meanwhile: it sees the base only once it is set.
    if (const volatile unsigned char* base = map_index()) mapped_base_.store(base, std::memory_order_release);
  }
  if (auto kept = unchanged_count()) return *kept;
  // The stamp is read before the count: a commit landing in between makes the count newer than
  // its stamp, so the next call counts again; a count never looks newer than it is.
  const std::optional<Stamp> stamp = read_stamp();
  auto counted = count_tovrels(conn_);
  if (!counted) return std::unexpected(counted.error());
  std::lock_guard lock(kept_mutex_);
  if (stamp) {
    kept_stamp_ = std::make_unique<Stamp>(*stamp);
  } else {
    kept_stamp_.reset();
  }
  kept_count_ = *counted;
  return *counted;
}

const volatile unsigned char* MemoryCounter::map_index() {
  // Only a vault in WAL mode has an index. Asked on a connection without a log, SQLite would open
  // an index for it and, with no log to close, never let go of it.
  if (auto logged = runs_with_log(conn_); !logged || !*logged) return nullptr;
  // A read transaction opens the log and, with it, the connection's use of the index.
  if (!conn_.query_int64("PRAGMA data_version")) return nullptr;
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(conn_.handle(), "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK || file == nullptr ||
      file->pMethods == nullptr || file->pMethods->iVersion < 2 || file->pMethods->xShmMap == nullptr) {
    return nullptr;
  }
  // The region already exists (the read above set the index up), so nothing is extended; it
  // stays mapped until the last connection of this process lets go of the index.
  void volatile* region = nullptr;
  if (file->pMethods->xShmMap(file, 0, kIndexRegionBytes, 0, &region) != SQLITE_OK || region == nullptr) return nullptr;
  return static_cast<const volatile unsigned char*>(region);
}

}  // namespace tovrel
