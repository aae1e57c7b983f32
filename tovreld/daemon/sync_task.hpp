#pragma once
// The daemon's one background sync task. After a start delay it makes sure the relay knows this
// device's label, loads what earlier runs left in sync_state.json, and then repeats a cycle until
// the process ends: pull what other devices pushed and apply it (`pull_runs`), push the
// unsynced memories, push the local deletions and those the relay lacks, save the device clock and
// the state file, and wait for the interval or for POST /sync/now. Each cycle's start and end are
// numbered in the debug log. A failure inside a cycle is logged and the cycle goes on; the next
// attempt is the next cycle.
//
// What survives a crash at any point: every store write is one transaction (a pulled memory
// together with its version and its push mark), the device clock is written to device.json before
// any blob that used it leaves (a push whose clock cannot be written sends nothing, and fails), and
// a push counts only once the relay's answer has been stamped. A cycle cut short therefore repeats
// work (the relay and the known versions absorb repeats) but never loses a change, and never
// seals a change made here under a clock value it sealed before: only a version the relay lacks
// goes again under its own clock.
//
// This file holds the cycle and the loop, above the parts they call, each in a file of its own: the
// pull of a cycle (sync_pull.hpp), its pages (sync_pages.hpp) and the apply of their blobs
// (sync_apply.hpp); the push (sync_push.hpp) and its requests (sync_push_requests.hpp); the task's
// resumption from its state file (sync_resume.hpp). What they all work on, the task's context and
// state, is sync_loop_state.hpp, below them all; none of them includes this file.
#include <chrono>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "daemon/sync_loop_state.hpp"
#include "daemon/sync_pages.hpp"
#include "daemon/sync_pull.hpp"
#include "daemon/sync_push.hpp"
#include "daemon/sync_resume.hpp"
#include "state/app_state.hpp"

namespace tovrel::sync {

// One cycle: pull, push memories, push deletions, save device.json's clock and sync_state.json.
// While a run's next page is one blob given longer than the page time (RunPages), the pushes go
// before the pull as well. While a page of the pull is still under way a page time after the pull
// began (a page given longer than that), the pushes also go then and each page time after, for as
// long as the page is under way, each followed by a save of the clocks it made known: what is
// captured during such a page waits about a page time, however long the page is given.
// While the first pull after a set-up is awaited, a cycle pulls (walking on as far as the cycle's
// bounds let it) and pushes only the memories created since the set-up, no deletion; the cycle
// whose pull reached the relay's present, with every blob written, marks what the relay does not
// hold and pushes.
boost::asio::awaitable<void> run_sync_cycle(const SyncContext& context, LoopState& state);

struct SyncTiming {
  std::chrono::milliseconds start_delay{5000};
  std::chrono::milliseconds interval{60'000};  // between the end of one cycle and the next
};

// The task body; never returns.
boost::asio::awaitable<void> sync_loop(SyncContext context, SyncTiming timing, SyncTrigger::Subscriber trigger);

// Spawns the task detached on `executor`; nothing keeps a handle to it.
void spawn_sync_loop(const boost::asio::any_io_executor& executor, SyncContext context, std::chrono::seconds interval,
                     SyncTrigger::Subscriber trigger);

}  // namespace tovrel::sync
