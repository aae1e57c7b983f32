#pragma once
// How the sync task resumes where it left off, and keeps where it is: the relay told this
// device's label, the task's state read back from sync_state.json (and with it whether the first
// pull after a set-up is awaited), the end of that first pull, and the saves of the file after a
// cycle and after a push beside a long page. Whether the daemon syncs at all is decided before it
// launches the task (sync_launch.hpp).
#include <boost/asio/awaitable.hpp>

namespace tovrel::sync {

struct SyncContext;
struct LoopState;

// The start of a task: registers this device's label with the relay unless the relay already
// knows one (other than "unknown"), then reads sync_state.json. Its "newest_pulled", when it
// reads as a time not ahead of now, is where the forward run begins, and its "device_leads" what
// is known of the other devices' clocks (pull_window.hpp).
// A start sends what changed here, never a copy it pulled and left as it was: sent again under
// this device's clock, above every clock it has seen, that copy would win on every device over an
// edit made elsewhere that this device has not pulled yet. A file with or without "last_push" (a
// device that only reads has none) keeps every push mark, and so does a damaged one (unreadable,
// empty, not JSON, not an object), which a WARN names and the cycle's save replaces; without the
// known versions the pull then meets every copy again, and a change made here and not pushed yet
// stands over those made before it (sync/versions.hpp). Only a missing file says that the relay
// vault may lack what this vault holds (the setup commands delete it when they (re)configure sync):
// the start then awaits the first pull (LoopState::awaiting_first_pull) and writes the file at once,
// so a start before that pull has reached the relay's present awaits it too.
boost::asio::awaitable<void> register_device(const SyncContext& context);
boost::asio::awaitable<LoopState> load_loop_state(const SyncContext& context);

namespace detail {

// The first pull after a set-up has reached the relay's present, every blob of it written: marks
// for a push every memory of which the relay holds no version, or only versions older than the
// memory here (LoopState::newer_here), so the push may go. False (and a
// WARN) when the marks cannot be made: the push waits, and the next cycle tries again.
boost::asio::awaitable<bool> end_first_pull(const SyncContext& context, LoopState& state);

// Saves what a cycle leaves to sync_state.json (the push error recorded there stays).
boost::asio::awaitable<void> save_state(const SyncContext& context, const LoopState& state);

// What a push made known while a pull page is under way, saved at once (device.json's clock was
// saved before its requests went): a page may be under way for hours. The members that only the
// pull's end changes (the time of the last pull, the page under way) stay as they are.
boost::asio::awaitable<void> save_pushed_state(const SyncContext& context, const LoopState& state);

}  // namespace detail

}  // namespace tovrel::sync
