#pragma once
// The number of memories, read without waiting for the store's connection.
//
// The daemon's store connection is held by every write for its whole transaction; a reader
// that only wants the count would wait behind each of them. A MemoryCounter keeps a second
// connection (WAL mode lets it read while the store writes) and a count taken on it, filed
// under the vault's change stamp: the header of the WAL index ("<db>-shm"), which every commit
// of every connection and process rewrites (its transaction counter goes up by one) before the
// commit returns. While the stamp is the one the count was filed under, nothing has committed
// since and the kept count is exact; reading the stamp is a copy of 96 bytes of shared memory,
// with no lock of the database and no system call. When it changed, the count is taken again.
// The header's layout is part of SQLite's file formats (every version and process sharing a
// vault reads it the same way).
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "tovrel-format/sqlite.hpp"

namespace tovrel {

class MemoryCounter {
 public:
  // `reader` is an open, keyed connection of the vault database `db_path` that nothing else uses.
  MemoryCounter(sql::Connection reader, std::filesystem::path db_path);
  ~MemoryCounter();
  MemoryCounter(const MemoryCounter&) = delete;
  MemoryCounter& operator=(const MemoryCounter&) = delete;

  // The kept count when nothing has committed since it was taken; none when something has (or
  // the stamp cannot be read). Safe from any thread at any time.
  std::optional<std::int64_t> unchanged_count() const;

  // The count as of this call: the kept one when nothing committed, else taken again on the
  // reader connection. One call at a time.
  StoreResult<std::int64_t> count();

 private:
  struct Stamp;
  struct Mapping;
  std::optional<Stamp> read_stamp() const;
  static std::unique_ptr<Mapping> map_header(const std::filesystem::path& shm_path);

  sql::Connection conn_;
  std::filesystem::path shm_path_;
  std::unique_ptr<Mapping> mapping_;  // the start of "<db>-shm", mapped read-only; set by count() only
  std::atomic<const volatile unsigned char*> mapped_base_{nullptr};  // mapping_'s base, read from any thread
  mutable std::mutex kept_mutex_;
  std::unique_ptr<Stamp> kept_stamp_;  // guarded by kept_mutex_
  std::int64_t kept_count_ = 0;        // guarded by kept_mutex_
};

}  // namespace tovrel
