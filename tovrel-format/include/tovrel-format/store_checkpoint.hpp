#pragma once
// Checkpoints of the vault's log on a thread and a connection of their own.
//
// By default the commit that leaves the log at 1 000 pages or more copies the log back into
// the database file itself, fsync included, before it returns: on the daemon that happens
// under the store lock, so one writer in a few hundred holds up every other for the length of
// a checkpoint. A LogCheckpointer takes that over for one writing connection: its commits only
// wake the checkpointer's thread, which runs the same passive checkpoint on its own connection
// while writers go on appending to the log (a checkpoint never blocks a writer in WAL mode).
// Durability is unchanged: a checkpoint syncs the log before it copies pages back and the
// database file after, and the log restarts only once every page of it is in the database.
//
// The log starts over from its beginning only when it was copied back whole and no read still
// uses it; a reader that lasts (the daemon's snapshot reads) keeps it growing. Whoever holds such
// readers can ask the thread to start the log over once they have ended (LogControl::restart).
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "tovrel-format/sqlite.hpp"

namespace tovrel {

class LogCheckpointer {
 public:
  // Opens the checkpointer's connection (called once, on its thread); empty when it cannot.
  using OpenConnection = std::function<std::optional<sql::Connection>()>;
  // Keeps the writers of this process from beginning a write for as long as what it returns is
  // held (called on the thread, which may block in it); empty when there is nothing to hold.
  using HoldWriters = std::function<std::shared_ptr<void>()>;

  // Takes the checkpoints over from `writer`, which must stay open until this is destroyed
  // or `writer` itself is closed first. Until the thread's connection is open, and for good if
  // it cannot be opened, `writer` checkpoints inline as before. `hold_writers` serves restarts of
  // the log (LogControl::restart): without it, a restart finds the writer's lock free only
  // between two writes.
  LogCheckpointer(sql::Connection& writer, OpenConnection open, int pages = kDefaultPages,
                  HoldWriters hold_writers = {});
  // Stops the thread (a running checkpoint finishes first); `writer` checkpoints inline again.
  ~LogCheckpointer();
  LogCheckpointer(const LogCheckpointer&) = delete;
  LogCheckpointer& operator=(const LogCheckpointer&) = delete;

  // SQLite's own threshold for its automatic checkpoints.
  static constexpr int kDefaultPages = 1000;

  // Checkpoints finished on the thread so far, and whether the thread has none running or
  // asked for (for tests and benchmarks).
  std::uint64_t background_checkpoints() const;
  bool idle() const;

  struct State;

  // The log as the writer's commits leave it, and its restart; a copy stays usable after the
  // checkpointer is gone (a restart then fails at once).
  class LogControl {
   public:
    // The log's length in bytes after the writer's last commit (0 once it was started over).
    std::uint64_t log_bytes() const;
    // Asks the thread to copy the whole log back and start it over, truncating the file. It
    // copies what it can beside the writers, then holds them (see HoldWriters) while it copies
    // what they committed since and truncates the log; it never waits for a lock of the database,
    // and tries again for about two seconds while a reader or another process's writer is in its
    // way, as long as `wanted` (when given; asked with no lock held) says so. `done` gets whether
    // the log was started over, on the thread (or at once, on the caller's, when the thread has no
    // connection or is stopped); it is called with no lock held.
    void restart(std::function<void(bool restarted)> done, std::function<bool()> wanted = {}) const;

   private:
    friend class LogCheckpointer;
    explicit LogControl(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };
  LogControl control() const { return LogControl(state_); }

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovrel
