#pragma once
// The two sync files of a vault directory (their names sit with the vault's other paths, in
// config/paths.hpp). `device.json` holds this device's identity and its clock; `sync_state.json`
// what the sync task has seen and pushed. Both are JSON objects written with two-space
// indentation, their members in ascending byte order, no final line break, and always through a
// temporary file and a rename, so a reader (or a crash) never meets half a file. A symbolic link
// at either path is replaced, never written through. Readers take each member only with its JSON
// type and treat a file they cannot read or parse as absent; a file that fails the private-file
// rule (fs::check_private_file) is one they cannot read.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovrel::sync {

// ---- device.json ----------------------------------------------------------------------

// What device.json says; a member is absent when missing or of another JSON type.
struct DeviceFile {
  std::optional<std::string> device_id;
  std::optional<std::string> label;
};
DeviceFile read_device_file(const std::filesystem::path& vault_dir);

// The label the sync task registers with the relay: "label" trimmed of white space at both
// ends, or "unknown" when that leaves nothing (or there is no label text).
std::string registration_label(const DeviceFile& device);

// This device's id for the daemon's start-up: the "device_id" text of device.json, the file left
// unchanged. Otherwise (no file, not JSON, no text id) a new identity (created_at, device_id,
// label from HOSTNAME, else COMPUTERNAME, else "unknown") replaces the file; the log says
// "Created persistent device identity", or "Failed to persist device identity" when the write
// fails, and the new id serves this run either way. A file that exists but cannot be read is
// never replaced: the new id serves this run only.
std::string read_or_create_device_id(const std::filesystem::path& vault_dir);

// Gives `device` a device id when it has none as a text: a new version-4 UUID, with created_at
// set to now. An id that is already a text is kept, created_at with it.
void ensure_device_identity(nlohmann::json& device);

// Read-modify-write of device.json for the setup commands: `change` gets the file's object (an
// empty one when the file is missing, or holds JSON null) and returns whether to write it. A file
// that cannot be read, is not JSON, or holds another JSON value is left as it is and the error
// names it; so is a failed write.
std::expected<void, std::string> update_device_file(const std::filesystem::path& vault_dir,
                                                    const std::function<bool(nlohmann::json& device)>& change);

// The "vector_clock" of device.json when it is a non-negative integer that fits 64 bits, else 0.
std::uint64_t load_vector_clock(const std::filesystem::path& vault_dir);

// Sets "vector_clock" of device.json to `clock`, keeping the other members (a missing file, one
// that is not JSON, or JSON null count as an empty object). A file that exists but cannot be
// read, or holds JSON that is not an object, is left untouched. Failures are WARN events with the
// cause in `error`; the error is that cause, and nothing else says the file does not hold the
// clock.
std::expected<void, std::string> persist_vector_clock(const std::filesystem::path& vault_dir, std::uint64_t clock);

// ---- sync_state.json ------------------------------------------------------------------

// What sync_state.json keeps of another device's clock (daemon/pull_window.hpp: DeviceLead).
struct SavedLead {
  std::int64_t lead_ms = 0;  // how far it runs ahead of this device's at least (negative: behind)
  std::string learned_at;    // when that was learned, by this device's clock
  bool operator==(const SavedLead&) const = default;
};

struct SyncStateFile {
  // The known version of each memory, as an earlier version of the program kept it here, before
  // the vault held it (tovrel-format/sync_store.hpp): read so that the vault takes it over, never
  // written. "known_clocks": memory id -> the clock of its known version.
  std::map<std::string, std::uint64_t> known_clocks;
  // Memory id -> the device that sealed its known version, for those another device sealed (the
  // others are this device's own), from "known_devices": {device id: [memory ids]}; an id without
  // a known clock is not taken.
  std::map<std::string, std::string> known_devices;
  // False for a file of a still earlier version, which has known clocks and no "known_devices":
  // who sealed its versions was not recorded.
  bool sealers_recorded = true;
  // Memory id -> when this device sent the deletion that is its known version ("sent_deletions").
  std::map<std::string, std::string> sent_deletions;
  // Sync was set up anew for this vault at this time, and no pull run has reached the relay's
  // present since: until one has, only what was created here since then is pushed
  // (daemon/sync_task.hpp).
  std::optional<std::string> awaiting_first_pull_since;
  std::optional<std::string> last_pull_error;          // text of the last failed pull, until a page arrives
  std::optional<std::string> last_push;                // greatest modified_at among pushed memories
  std::optional<std::string> last_push_error;          // text of the last failed push
  // The newest authentic date pulled: where the forward run of the next start begins (what is
  // read of it, and why that loses nothing: daemon/pull_window.hpp).
  std::optional<std::string> newest_pulled;
  // Device id -> what is known of its clock ("device_leads": {device id: {"lead_ms": integer,
  // "learned_at": text}}); an entry without both, each of its type, is not taken.
  std::map<std::string, SavedLead> device_leads;
  // Set while a pull page has been under way for a while: which, for how long, how much of it
  // arrived. Removed once it ends; the end-of-cycle save never writes it.
  std::optional<std::string> pull_under_way;
  std::optional<std::string> updated_at;               // time of the last end-of-cycle save
  std::optional<std::uint64_t> vector_clock;           // device clock at that save
  bool operator==(const SyncStateFile&) const = default;
};

// Missing, unreadable or unparsable file, or a top level that is not an object: all absent.
// "known_clocks" keeps only entries whose value is a non-negative integer.
SyncStateFile read_sync_state(const std::filesystem::path& vault_dir);

// What a start of the sync task finds of sync_state.json. The setup commands delete the file when
// they (re)configure sync, so only a missing file says that the relay vault may lack what this
// vault holds; a damaged one was written by a sync task of this vault's relay all the same.
struct SyncStateAtStart {
  enum class Found {
    Missing,  // no file
    Damaged,  // a file that cannot be read, is empty, is not JSON, or holds JSON that is not an object
    Object,   // a JSON object: `state` holds what read_sync_state takes of it
  };
  Found found = Found::Missing;
  std::string damage;  // Damaged: what is wrong with it ("empty", "not JSON", "a JSON array", ...)
  SyncStateFile state;
};
SyncStateAtStart read_sync_state_at_start(const std::filesystem::path& vault_dir);

// Writes the whole file once: the members present (never "known_clocks" nor "known_devices"). A
// failure is the WARN event "Failed to persist sync state" (cause in `error`), the old file
// staying whole; the result says whether the write succeeded.
bool save_sync_state(const std::filesystem::path& vault_dir, const SyncStateFile& state);

// With a message, sets "last_push_error" to it; without, removes the member. Other members are
// kept. A missing, unreadable or unparsable file counts as an empty object (and JSON null does
// too when a message is set); JSON that is neither an object nor null is left untouched. A
// failure is the WARN event "Failed to persist last_push_error".
bool persist_last_push_error(const std::filesystem::path& vault_dir, const std::optional<std::string>& message);
// The same for "last_pull_error" (WARN "Failed to persist last_pull_error") and for
// "pull_under_way" (WARN "Failed to persist pull_under_way").
bool persist_last_pull_error(const std::filesystem::path& vault_dir, const std::optional<std::string>& message);
bool persist_pull_under_way(const std::filesystem::path& vault_dir, const std::optional<std::string>& message);

// Sets the members that a push changes, from `pushed` ("sent_deletions", "last_push" when given,
// "vector_clock" when given; the known versions of an earlier version's file go, the vault holding
// them by then), keeping every other member
// as the file holds it: the save after a push that goes while a pull page is under way, whose other
// members (the time of the last pull, the page under way) are the pull's to change. A missing or
// unparsable file, or JSON null, counts as an empty object; JSON that is neither is left
// untouched. A failure is the WARN event "Failed to persist sync state".
bool persist_pushed_state(const std::filesystem::path& vault_dir, const SyncStateFile& pushed);

// Removes "pull_under_way" when the file is an object that holds it, and leaves the file as it is
// otherwise (a missing one stays missing): at a start of the sync task no page is under way,
// whatever the file says of a daemon that stopped during one. A failure is the WARN event
// "Failed to persist pull_under_way".
bool remove_pull_under_way(const std::filesystem::path& vault_dir);

// Within a process the writes of sync_state.json above do not come between one another's read
// and write: the sync task writes "pull_under_way" from its pull's transfer while a push may
// write the file too.

// Deletes sync_state.json when it exists, so the next sync task starts without "last_push", as
// after a set-up (the vault keeps the versions it holds). The error names the file.
std::expected<void, std::string> remove_sync_state(const std::filesystem::path& vault_dir);

}  // namespace tovrel::sync
