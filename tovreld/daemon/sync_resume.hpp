#pragma once
// How the sync task resumes where it left off, and keeps where it is: the relay told this
// device's label, the task's state read back from sync_state.json (and with it whether the first
// pull after a set-up is awaited), the versions the vault holds, the end of that first pull, and
// the saves of the file after a cycle and after a push beside a long page. Whether the daemon syncs at all is decided before it
// launches the task (sync_launch.hpp).
#include <boost/asio/awaitable.hpp>

namespace tovrel::sync {

struct SyncContext;
struct LoopState;

// The start of a task: registers this device's label with the relay unless the relay already
// knows one (other than "unknown"), then reads sync_state.json and the versions the vault holds
// (load_known_versions). The file's "newest_pulled", when it reads as a time not ahead of now, is
// where the forward run begins, and its "device_leads" what is known of the other devices' clocks
// (pull_window.hpp).
// A start sends what changed here, never a copy it pulled and left as it was: sent again under
// this device's clock, above every clock it has seen, that copy would win on every device over an
// edit made elsewhere that this device has not pulled yet. Whatever the file holds, the push marks
// and the known versions are the vault's: a damaged file (unreadable, empty, not JSON, not an
// object), which a WARN names and the cycle's save replaces, loses only where the pull goes on.
// Only a missing file says that the relay vault may lack what this vault holds (the setup commands
// delete it when they (re)configure sync): the start then awaits the first pull
// (LoopState::awaiting_first_pull) and writes the file at once, so a start before that pull has
// reached the relay's present awaits it too.
boost::asio::awaitable<void> register_device(const SyncContext& context);
boost::asio::awaitable<LoopState> load_loop_state(const SyncContext& context);

namespace detail {

// Reads the versions the vault holds into the task's state (LoopState::known), the vault first
// taking over those an earlier version kept in sync_state.json alone. False (and a WARN) when
// they cannot be read: a cycle neither pulls nor pushes until they are, since without them every
// copy at the relay would look newer than what the vault holds.
boost::asio::awaitable<bool> load_known_versions(const SyncContext& context, LoopState& state);

// The first pull after a set-up has reached the relay's present, every blob of it written: marks
// for a push every memory of which the relay holds no version, or only versions older than the one
// the vault holds (LoopState::relay_latest), and likewise every deletion, so the push may go. False
// (and a WARN) when the marks cannot be made: the push waits, and the next cycle tries again.
boost::asio::awaitable<bool> end_first_pull(const SyncContext& context, LoopState& state);

// Saves what a cycle leaves to sync_state.json (the push error recorded there stays).
boost::asio::awaitable<void> save_state(const SyncContext& context, const LoopState& state);

// What a push made known while a pull page is under way, saved at once (device.json's clock was
// saved before its requests went): a page may be under way for hours. The members that only the
// pull's end changes (the time of the last pull, the page under way) stay as they are.
boost::asio::awaitable<void> save_pushed_state(const SyncContext& context, const LoopState& state);

}  // namespace detail

}  // namespace tovrel::sync
