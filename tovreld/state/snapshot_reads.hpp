#pragma once
// Reads of the vault as it stood at one moment, on connections of their own beside the store's.
//
// A read transaction sees the database as it was when it began, whatever the store's connection
// commits meanwhile: the vault runs in WAL mode, where a reader and the writer never wait for each
// other. What a long read costs falls on the log: a checkpoint copies back only what was committed
// before the oldest running read began, and the log starts again from its beginning only once no
// read uses it, so while a read lasts every commit makes the log file longer (it keeps that size
// afterwards, and the space is written over again).
//
// Opening a connection runs the cipher's key derivation over the key text the store keeps in
// memory (about 150 ms, on the blocking pool, never on a worker thread). So connections are kept
// once opened and used again, at most `max` of them: a read that finds them all in use waits for
// one, first come, first served. An idle connection holds no transaction and no cached pages.
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

class SnapshotReaders;

// One read of the vault as it stood when the read began: a connection inside a read transaction,
// for one user at a time. Move-only. When it goes (or end() is called), the transaction ends and
// the connection goes back to the readers, or is closed when it failed.
class SnapshotRead {
 public:
  SnapshotRead(SnapshotRead&& other) noexcept;
  SnapshotRead& operator=(SnapshotRead&& other) noexcept;
  SnapshotRead(const SnapshotRead&) = delete;
  SnapshotRead& operator=(const SnapshotRead&) = delete;
  ~SnapshotRead();

  sql::Connection& connection() const { return *conn_; }
  void end();

  struct Shared;  // the readers' state, shared with every read

 private:
  friend class SnapshotReaders;
  SnapshotRead(std::shared_ptr<Shared> readers, std::unique_ptr<sql::Connection> conn);
  std::shared_ptr<Shared> readers_;
  std::unique_ptr<sql::Connection> conn_;
};

class SnapshotReaders {
 public:
  // Opens a connection to the vault, keyed like the store's own (runs on the blocking pool).
  using Open = std::function<StoreResult<sql::Connection>()>;

  SnapshotReaders(Open open, std::size_t max);
  SnapshotReaders(const SnapshotReaders&) = delete;
  SnapshotReaders& operator=(const SnapshotReaders&) = delete;

  // Begins a read: a free connection, else a new one while fewer than `max` exist, else the next
  // one given back. An error when a connection cannot be opened or its transaction cannot begin
  // (SQLite's text), or when `stop` is requested while the read waits for a connection.
  boost::asio::awaitable<StoreResult<SnapshotRead>> begin(std::stop_token stop);

  // Connections open or being opened now (for tests).
  std::size_t connections() const;

 private:
  std::shared_ptr<SnapshotRead::Shared> shared_;
};

}  // namespace tovrel
