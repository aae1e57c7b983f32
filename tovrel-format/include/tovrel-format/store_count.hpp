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
//
// The header is read through the mapping SQLite made for the counter's own connection, never
// through a descriptor of ours: closing any descriptor of "-shm" would end every record lock
// this process holds on it, the read lock among them that tells other processes the index is in
// use (one that finds it free rebuilds the index under the daemon's feet). SQLite keeps that
// mapping for as long as the connection is open, so it lives exactly as long as the counter.
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "tovrel-format/sqlite.hpp"

namespace tovrel {

class MemoryCounter {
 public:
  // `reader` is an open, keyed connection of the vault database that nothing else uses.
  explicit MemoryCounter(sql::Connection reader);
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
  std::optional<Stamp> read_stamp() const;
  // The start of the WAL index as SQLite maps it for conn_; none when the vault runs without one.
  const volatile unsigned char* map_index();

  sql::Connection conn_;  // closed last: the mapping below is SQLite's and goes with it
  std::atomic<const volatile unsigned char*> mapped_base_{nullptr};  // set by count() only, read from any thread
  mutable std::mutex kept_mutex_;
  std::unique_ptr<Stamp> kept_stamp_;  // guarded by kept_mutex_
  std::int64_t kept_count_ = 0;        // guarded by kept_mutex_
};

}  // namespace tovrel
