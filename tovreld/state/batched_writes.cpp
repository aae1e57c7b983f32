// Writes of concurrent callers committed together: one transaction, one commit and one flush of
// the log for a group, each write in a savepoint of its own.
//
// Callers queue their write. The first caller to find nobody leading leads: it takes the store
// lock, takes every write queued by then (its own first), runs them, commits, releases the lock
// and hands the lead to the oldest write still queued (queued while the group ran), then wakes
// every caller of its group. So the work under the lock that every commit repeats (the log's
// page writes, the log index's locks, the page cipher of the shared pages) is done once per
// group, and a group gathers whatever arrived while the previous one held the lock.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "state/app_state.hpp"
#include "tovrel-core/async.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store_sync.hpp"

namespace tovrel {

namespace {

constexpr std::string_view kTarget = "tovreld::state::batched_writes";

// A group's transaction stays small enough that one slow group does not hold the lock long.
constexpr std::size_t kMaxGroup = 64;

struct Job {
  explicit Job(SharedStore::BatchedWrite w) : write(std::move(w)) {}
  SharedStore::BatchedWrite write;
  async::Notify wake;
  // Guarded by the batcher's mutex.
  bool lead = false;
  std::optional<StoreResult<void>> result;
  std::uint64_t ticket = 0;  // the flush that makes a committed write durable
  // The outcome of that flush, for a member of a group woken only once it is answered.
  std::optional<StoreResult<void>> durable;
};

using JobPtr = std::shared_ptr<Job>;
// The result of each write of a group, in the group's order.
using Results = std::vector<std::optional<StoreResult<void>>>;

StoreError interrupted() { return StoreError::database("the write was interrupted before it was committed"); }

}  // namespace

class SharedStore::Batcher {
 public:
  std::mutex mutex;
  // Guarded by mutex. While nobody leads, nothing is queued.
  std::deque<JobPtr> queued;
  bool leading = false;

  // Called with mutex held once the leader is done with the queue: the oldest queued write
  // leads next, or nobody does. Returns the job to wake for it.
  JobPtr pass_lead() {
    if (queued.empty()) {
      leading = false;
      return nullptr;
    }
    queued.front()->lead = true;
    return queued.front();
  }

  // Called with mutex held when `job` leaves without an answer (its caller was cancelled):
  // takes it off the queue and, if it was to lead, hands the lead on. Returns the job to wake.
  JobPtr leave(const JobPtr& job) {
    std::erase(queued, job);
    if (!job->lead) return nullptr;
    job->lead = false;
    return pass_lead();
  }

  // Queues `job`; it leads when nobody does.
  void enqueue(const JobPtr& job) {
    std::lock_guard lock(mutex);
    queued.push_back(job);
    if (!leading) {
      leading = true;
      job->lead = true;
    }
  }

  // Cancelled while queued: the job leaves the queue, and the lead goes on if it was this one's.
  void withdraw(const JobPtr& job) {
    JobPtr next;
    {
      std::lock_guard lock(mutex);
      next = leave(job);
    }
    if (next) next->wake.notify_one();
  }

  // The leader stops leading between groups (its caller was cancelled): the lead goes on.
  void hand_on() {
    JobPtr next;
    {
      std::lock_guard lock(mutex);
      next = pass_lead();
    }
    if (next) next->wake.notify_one();
  }

  enum class Turn { Answered, Lead, Wait };
  Turn turn_of(const JobPtr& job) {
    std::lock_guard lock(mutex);
    if (job->result) return Turn::Answered;
    return job->lead ? Turn::Lead : Turn::Wait;
  }

  // The next group: the writes queued by now, oldest first, at most kMaxGroup of them.
  std::vector<JobPtr> take_group(const JobPtr& leader) {
    std::vector<JobPtr> group;
    std::lock_guard lock(mutex);
    leader->lead = false;
    while (!queued.empty() && group.size() < kMaxGroup) {
      group.push_back(std::move(queued.front()));
      queued.pop_front();
    }
    return group;
  }

  // Who leads once a group is answered: nobody when nothing is queued, else the leader itself
  // while its own flush is still running (`go_on`), else the oldest queued write (`next`).
  struct Handover {
    JobPtr next;
    bool go_on = false;
  };
  // Hands each member of the group its result (moved out of `results`) and flush ticket.
  Handover settle(SharedStore& store, const JobPtr& leader, const std::vector<JobPtr>& group, Results& results,
                  std::uint64_t ticket) {
    Handover handover;
    std::lock_guard lock(mutex);
    for (std::size_t i = 0; i < group.size(); ++i) {
      group[i]->result = std::move(results[i]);
      group[i]->ticket = ticket;
    }
    if (queued.empty()) {
      leading = false;
    } else if (!leader->result->has_value() || store.flush_answered(leader->ticket)) {
      handover.next = pass_lead();
    } else {
      handover.go_on = true;
    }
    return handover;
  }

  // A member whose write failed learns so now; the others once the flush that makes their
  // commit durable is answered (woken once, by the flushing thread, with both outcomes).
  static void wake_group(SharedStore& store, const std::shared_ptr<Batcher>& batcher, const JobPtr& leader,
                         const std::vector<JobPtr>& group, const std::vector<bool>& written, std::uint64_t ticket) {
    std::vector<JobPtr> committed_members;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (group[i] == leader) continue;
      if (written[i] && ticket != 0) {
        committed_members.push_back(group[i]);
      } else {
        group[i]->wake.notify_one();
      }
    }
    if (committed_members.empty()) return;
    store.on_flush_answered(ticket, [batcher, members = std::move(committed_members)](const StoreResult<void>& outcome) {
      {
        std::lock_guard lock(batcher->mutex);
        for (const JobPtr& member : members) member->durable = outcome;
      }
      for (const JobPtr& member : members) member->wake.notify_one();
    });
  }

  static boost::asio::awaitable<void> lead(SharedStore& store, const std::shared_ptr<Batcher>& batcher,
                                           const JobPtr& job);
};

std::shared_ptr<SharedStore::Batcher> SharedStore::make_batcher() { return std::make_shared<Batcher>(); }

namespace {

// Runs the group's writes in one transaction; the result of each, in the group's order (a write
// that failed keeps its own error; the others share the commit's). The connection must be
// outside any transaction.
Results run_group(sql::Connection& conn, const std::vector<JobPtr>& group) {
  Results results(group.size());
  auto fail_open = [&](const StoreError& error) {
    for (auto& result : results) {
      if (!result) result = std::unexpected(error);
    }
    return std::move(results);
  };
  auto unsynced = UnsyncedCommits::begin(conn);
  if (!unsynced) return fail_open(unsynced.error());
  for (;;) {
    auto tx = sql::Transaction::begin(conn);
    if (!tx) return fail_open(tx.error());
    std::vector<std::size_t> written;
    bool lost = false;
    // A write alone in its group needs no savepoint: its failure rolls the transaction back.
    const bool alone = group.size() == 1;
    for (std::size_t i = 0; i < group.size(); ++i) {
      if (results[i]) continue;  // failed in an earlier attempt
      const SharedStore::BatchedWrite& job = group[i]->write;
      StoreResult<void> ok = [&]() -> StoreResult<void> {
        if (alone) return job.write(conn);
        auto savepoint = sql::Transaction::begin(conn);
        if (!savepoint) return std::unexpected(savepoint.error());
        if (auto done = job.write(conn); !done) return done;  // the savepoint rolls back
        return savepoint->commit();
      }();
      if (ok) {
        written.push_back(i);
        continue;
      }
      if (job.undo) job.undo(conn);
      results[i] = std::move(ok);
      // Some failures (a full disk, an I/O error, a trigger's RAISE(ROLLBACK)) make SQLite roll
      // back the whole transaction: the writes before this one are gone too and run again.
      if (!conn.in_transaction()) {
        lost = true;
        break;
      }
    }
    if (lost) {
      for (std::size_t i : written) {
        if (group[i]->write.undo) group[i]->write.undo(conn);
      }
      continue;
    }
    if (written.empty()) return results;  // only failed writes: the transaction rolls back
    StoreResult<void> committed;
    for (std::size_t i : written) {
      if (!group[i]->write.finish) continue;
      committed = group[i]->write.finish(conn);
      if (!committed) break;
    }
    if (committed) {
      committed = tx->commit();
    } else {
      tx->rollback();
    }
    for (std::size_t i : written) {
      if (!committed && group[i]->write.undo) group[i]->write.undo(conn);
      results[i] = committed;
    }
    return results;
  }
}

// run_group, where a write that throws is a fault of its own: the others are not left waiting for
// it. The transaction rolled back as the exception left it, so nothing of the group is kept.
Results run_group_or_interrupt(sql::Connection& conn, const std::vector<JobPtr>& group) {
  try {
    return run_group(conn, group);
  } catch (...) {
    Results results(group.size(), StoreResult<void>(std::unexpected(interrupted())));
    for (const JobPtr& member : group) {
      try {
        if (member->write.undo) member->write.undo(conn);
      } catch (...) {
      }
    }
    return results;
  }
}

// Tells the committed writes of the group, in commit order.
void announce_committed(const std::vector<JobPtr>& group, const Results& results) {
  for (std::size_t i = 0; i < group.size(); ++i) {
    if (!*results[i] || !group[i]->write.committed) continue;
    try {
      group[i]->write.committed();
    } catch (const std::exception& e) {
      log::warn(kTarget, std::string("A committed write could not be announced: ") + e.what());
    }
  }
}

}  // namespace

// Leading: `job` is the oldest queued write, so it is part of the first group. The leader goes on
// with the groups queued meanwhile for as long as its own flush runs anyway: no other thread has
// to be woken to take the lead, and the lock passes straight on.
boost::asio::awaitable<void> SharedStore::Batcher::lead(SharedStore& store, const std::shared_ptr<Batcher>& batcher,
                                                        const JobPtr& job) {
  bool first = true;
  for (;;) {
    std::optional<Guard> guard;
    std::optional<ConnectionGuard> connection;
    try {
      guard.emplace(co_await store.lock());
      connection.emplace(co_await (*guard)->lock_async());
    } catch (...) {
      connection.reset();
      guard.reset();
      if (first) {
        batcher->withdraw(job);
      } else {
        batcher->hand_on();
      }
      throw;
    }
    first = false;
    const std::vector<JobPtr> group = batcher->take_group(job);
    Results results = run_group_or_interrupt(**connection, group);
    std::vector<bool> written(group.size());
    for (std::size_t i = 0; i < group.size(); ++i) written[i] = results[i]->has_value();
    // One flush for the group, begun after its commit (none when nothing was committed).
    const bool any_committed = std::find(written.begin(), written.end(), true) != written.end();
    const std::uint64_t ticket = any_committed ? store.request_flush() : 0;
    // Announced in commit order, while the lock still keeps the next group out.
    announce_committed(group, results);
    connection.reset();
    guard.reset();
    const Handover handover = batcher->settle(store, job, group, results, ticket);
    wake_group(store, batcher, job, group, written, ticket);
    if (handover.next) handover.next->wake.notify_one();
    if (!handover.go_on) co_return;
  }
}

boost::asio::awaitable<StoreResult<void>> SharedStore::write_together(BatchedWrite write) {
  const std::shared_ptr<Batcher> batcher = batcher_;
  const auto job = std::make_shared<Job>(std::move(write));
  batcher->enqueue(job);
  for (;;) {
    const Batcher::Turn turn = batcher->turn_of(job);
    if (turn == Batcher::Turn::Answered) break;
    if (turn == Batcher::Turn::Lead) {
      co_await Batcher::lead(*this, batcher, job);
      continue;
    }
    try {
      co_await job->wake.notified();
    } catch (...) {
      batcher->withdraw(job);
      throw;
    }
  }
  StoreResult<void> result;
  std::uint64_t ticket = 0;
  std::optional<StoreResult<void>> durable;
  {
    std::lock_guard lock(batcher->mutex);
    result = std::move(*job->result);
    ticket = job->ticket;
    durable = std::move(job->durable);
  }
  if (!result) co_return result;
  if (durable) co_return std::move(*durable);
  co_return co_await flushed(ticket);
}

}  // namespace tovrel
