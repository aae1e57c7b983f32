#pragma once
// Reads of the vault as it stood at one moment, on connections of their own beside the store's.
//
// A read transaction sees the database as it was when it began, whatever the store's connection
// commits meanwhile: the vault runs in WAL mode, where a reader and the writer never wait for each
// other. What a long read costs falls on the log: a checkpoint copies back only what was committed
// before the oldest running read began, and the log starts again from its beginning only once no
// read uses it, so while reads last every commit makes the log file longer, and reads that
// overlap one another would never let it start again.
//
// So the log has a bound (LogBound). While it is past the bound, or once a read's own write (see
// log_turn) did not fit within it, no read begins: a new read waits, holding nothing but its
// place, until the open ones have ended and the log was copied back and started over (its file
// truncated); then the reads that waited begin. And when the last open read ends with the log
// grown past a smaller size, the log is started over too, so the file shrinks back. Writers never
// wait for any of this.
//
// Opening a connection runs the cipher's key derivation over the key text the store keeps in
// memory (about 150 ms, on the blocking pool, never on a worker thread). So connections are kept
// once opened and used again, at most `max` of them: a read that finds them all in use waits for
// one, first come, first served. An idle connection holds no transaction and no cached pages.
#include <cstddef>
#include <functional>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>

#include <boost/asio/awaitable.hpp>

#include "tovrel-core/async.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

class SnapshotReaders;

// One read of the vault as it stood when the read began: a connection inside a read transaction
// (or, from readers that hold statements only, a connection whose statements each read the vault
// as it is when they run), for one user at a time. Move-only. When it goes (or end() is called),
// the transaction ends and the connection goes back to the readers, or is closed when it failed.
class SnapshotRead {
 public:
  SnapshotRead(SnapshotRead&& other) noexcept;
  SnapshotRead& operator=(SnapshotRead&& other) noexcept;
  SnapshotRead(const SnapshotRead&) = delete;
  SnapshotRead& operator=(const SnapshotRead&) = delete;
  ~SnapshotRead();

  sql::Connection& connection() const { return *conn_; }
  void end();

  // A turn to add to the log through the store what the read's user writes because of the read
  // (for an export, its ledger rows), of at most about `bytes`: one read at a time has it, and
  // only while that write fits within the log's bound (or the log is shorter than its shrink size,
  // so that a write larger than the bound still goes once the log has started over). So these
  // writes keep the log within its bound, and what the bound cannot stop (what other requests write
  // while the open reads end, taking back a write whose user went away) has the room of one such
  // write above it. Nothing when the write does not fit: the read should then end before it writes
  // and begin again (its begin waits until the log has started over, and from now on so do all
  // new reads). Nothing either once `stop` is requested while it waits. Hold the turn until the
  // write is done.
  boost::asio::awaitable<std::optional<async::AsyncMutex::Guard>> log_turn(std::stop_token stop,
                                                                            std::uint64_t bytes = 0);
  // The same, with the write's size asked of `bytes` once the turn is taken: what it counts on
  // (what the writes before it added, say) is then settled.
  boost::asio::awaitable<std::optional<async::AsyncMutex::Guard>> log_turn(std::stop_token stop,
                                                                            std::function<std::uint64_t()> bytes);
  // Whether a write of `bytes` fits now, without a turn (for tests); one that does not fit holds
  // new reads as log_turn does.
  bool log_has_room(std::uint64_t bytes = 0) const;
  // The log's length now, in bytes, as the bound counts it: the store's commits add to it (while
  // a read is open it never starts over, so under the store lock the difference across a commit
  // is what that commit added). Nothing without a bound.
  std::optional<std::uint64_t> log_bytes() const;

  struct Shared;  // the readers' state, shared with every read

 private:
  friend class SnapshotReaders;
  SnapshotRead(std::shared_ptr<Shared> readers, std::unique_ptr<sql::Connection> conn);
  std::shared_ptr<Shared> readers_;
  std::unique_ptr<sql::Connection> conn_;
};

// The log's bound, and how the readers see and restart the log.
struct LogBound {
  // The log's length in bytes now.
  std::function<std::uint64_t()> log_bytes;
  // Copies the whole log back and starts it over, off the worker threads, trying again for a
  // while as long as `wanted` says so; `done` gets whether it did, called with no lock held.
  std::function<void(std::function<void(bool restarted)> done, std::function<bool()> wanted)> restart;
  // While the log is this long or longer, no read begins (and log_has_room() says no); a write of
  // a read's own goes only while it fits below this length.
  std::uint64_t limit = 0;
  // When the last open read ends with the log this long or longer, the log is started over.
  std::uint64_t shrink = 0;
};

class SnapshotReaders {
 public:
  // Opens a connection to the vault, keyed like the store's own (runs on the blocking pool).
  using Open = std::function<StoreResult<sql::Connection>()>;

  // What a read holds: one read transaction from its beginning to its end (a snapshot), or none,
  // so that each statement reads the vault as it is when the statement runs and the read keeps
  // nothing of the log between its statements (for work of many short statements).
  enum class Hold : std::uint8_t { Snapshot, Statements };

  // Without a bound, reads never wait for the log.
  SnapshotReaders(Open open, std::size_t max, std::optional<LogBound> bound = std::nullopt,
                  Hold hold = Hold::Snapshot);
  SnapshotReaders(const SnapshotReaders&) = delete;
  SnapshotReaders& operator=(const SnapshotReaders&) = delete;

  // Begins a read: once the log is within its bound (see above), a free connection, else a new
  // one while fewer than `max` exist, else the next one given back. An error when a connection
  // cannot be opened or its transaction cannot begin (SQLite's text), or when `stop` is requested
  // while the read waits for the log or for a connection.
  boost::asio::awaitable<StoreResult<SnapshotRead>> begin(std::stop_token stop);

  // For a writer that has just made the log long (an import): when no read is open and the log is
  // longer than it needs to be, starts it over and returns once that was tried, so that the reads
  // that follow have the log's whole bound; the log of a write made beside the reads would keep
  // its length until the next read to end found none open. Returns at once otherwise (a read
  // that is open starts the log over as it ends).
  boost::asio::awaitable<void> shorten_idle_log();

  // Connections open or being opened now, reads under way, and reads waiting for the log (for
  // tests).
  std::size_t connections() const;
  std::size_t reading() const;
  std::size_t waiting_for_log() const;

 private:
  std::shared_ptr<SnapshotRead::Shared> shared_;
};

}  // namespace tovrel
