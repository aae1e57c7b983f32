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
#include <functional>
#include <memory>
#include <optional>

#include "tovrel-format/sqlite.hpp"

namespace tovrel {

class LogCheckpointer {
 public:
  // Opens the checkpointer's connection (called once, on its thread); empty when it cannot.
  using OpenConnection = std::function<std::optional<sql::Connection>()>;

  // Takes the checkpoints over from `writer`, which must stay open until this is destroyed
  // or `writer` itself is closed first. Until the thread's connection is open, and for good if
  // it cannot be opened, `writer` checkpoints inline as before.
  LogCheckpointer(sql::Connection& writer, OpenConnection open, int pages = kDefaultPages);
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

 private:
  std::shared_ptr<State> state_;
};

}  // namespace tovrel
