/*
 * Keeps two JSON files of a vault directory: the device file, with the device's identity, label
 * and clock, and the sync state file. Reads go through one loader that tells a missing, an
 * unreadable, a malformed and a parsed file apart; plain readers treat the first three alike,
 * while writers use the difference to decide whether they may replace the file. Most changes read
 * the file, alter some members and write the whole document back, so that the other members
 * survive. One mutex orders the writes of the sync state file within the process.
 */
#include "sync/state_files.hpp"

#include <cstdlib>
#include <mutex>
#include <system_error>

#include "config/paths.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel::sync {
namespace {

constexpr std::string_view kTarget = "tovreld::sync";
// The start-up's own lines keep the daemon's target.
constexpr std::string_view kStartupTarget = "tovreld";
// Read and write for the owner alone.
constexpr mode_t kFileMode = 0600;

// A JSON file as its writers need to know it.
struct LoadedJson {
  enum class State { Missing, Unreadable, NotJson, Parsed };
  State state = State::Missing;
  json::Value value;
  std::string error;  // Unreadable: the system's reason
  bool blank = false;  // NotJson: the file holds nothing but white space
};

// Only a file that does not exist counts as Missing, the default state returned as it stands. Any
// other failure to read, such as denied permission, is Unreadable, since the content may still be
// there and worth keeping.
LoadedJson load_json(const std::filesystem::path& path) {
  LoadedJson loaded;
  auto text = fs::read_file_ec(path, fs::Links::Refuse);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return loaded;
    loaded.state = LoadedJson::State::Unreadable;
    loaded.error = text.error().message();
    return loaded;
  }
  json::ParseOptions options;
  // A file that repeats a member still parses, instead of being reported as NotJson and having its
  // other members ignored.
  options.allow_duplicate_members = true;
  auto parsed = json::parse_strict(*text, options);
  if (!parsed) {
    loaded.state = LoadedJson::State::NotJson;
    loaded.blank = unicode_trim(*text).empty();
    return loaded;
  }
  loaded.state = LoadedJson::State::Parsed;
  loaded.value = std::move(*parsed);
  return loaded;
}

// The parsed top-level object, when the file holds one.
std::optional<json::Value> object_of(const std::filesystem::path& path) {
  // Folds missing, unreadable, malformed and non-object files into one empty answer. That is
  // enough for a reader; code that goes on to write needs load_json, or it could replace a file it
  // merely failed to read.
  LoadedJson loaded = load_json(path);
  if (loaded.state != LoadedJson::State::Parsed || !loaded.value.is_object()) return std::nullopt;
  // The move is needed: `loaded.value` is a member of a local, which a plain return would copy.
  return std::move(loaded.value);
}

// A member of another kind counts as absent, so one odd value does not spoil the rest of the file.
std::optional<std::string> text_member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->text;
}

std::optional<std::uint64_t> u64_member(const json::Value& object, std::string_view name) {
  const json::Value* v = object.find(name);
  if (v == nullptr) return std::nullopt;
  auto n = json::read_u64(*v);
  if (!n) return std::nullopt;
  return *n;
}

// Writes the whole file from `value`, so the caller must include the members that are to survive.
std::expected<void, std::string> write_json_file(const std::filesystem::path& path, const nlohmann::json& value) {
  return fs::write_file_atomic(path, json::dump_file(value), kFileMode, fs::Links::Refuse);
}

// The first variable that is set wins, even when its value is empty; registration_label later
// turns such a label into "unknown".
std::string default_device_label() {
  if (const char* host = std::getenv("HOSTNAME")) return host;
  if (const char* computer = std::getenv("COMPUTERNAME")) return computer;
  return "unknown";
}

}  // namespace

DeviceFile read_device_file(const std::filesystem::path& vault_dir) {
  DeviceFile device;
  if (auto object = object_of(vault_dir / kDeviceFileName)) {
    device.device_id = text_member(*object, "device_id");
    device.label = text_member(*object, "label");
  }
  return device;
}

std::string registration_label(const DeviceFile& device) {
  if (!device.label) return "unknown";
  // Trimming affects only the returned label: "  laptop " registers as "laptop" while the file
  // keeps its spaces, and a label of nothing but spaces becomes "unknown".
  std::string trimmed = unicode_trim(*device.label);
  return trimmed.empty() ? std::string("unknown") : trimmed;
}

// Keeps a text device_id as it is, and otherwise sets a new id together with its creation time.
// `device` must be an object or null, because nlohmann's operator[] with a key throws on other
// kinds.
void ensure_device_identity(nlohmann::json& device) {
  auto id = device.find("device_id");
  if (id != device.end() && id->is_string()) return;
  device["device_id"] = new_uuid_v4();
  device["created_at"] = format_store_time(clock_now());
}

std::string read_or_create_device_id(const std::filesystem::path& vault_dir) {
  const std::filesystem::path path = vault_dir / kDeviceFileName;
  LoadedJson loaded = load_json(path);
  if (loaded.state == LoadedJson::State::Parsed && loaded.value.is_object()) {
    if (auto id = text_member(loaded.value, "device_id")) return *id;
  }
  // Reached only when no text device_id was found. The record starts empty, so nothing that the
  // old file held is carried into the new one.
  nlohmann::json device = nlohmann::json::object();
  ensure_device_identity(device);
  device["label"] = default_device_label();
  const std::string id = device["device_id"].get<std::string>();
  if (loaded.state == LoadedJson::State::Unreadable) {
    // Rewriting a file we cannot read could throw away an identity that is still there.
    log::warn(kStartupTarget, "Failed to persist device identity",
              {{"error", "cannot read the existing file (" + loaded.error + "); left untouched"},
               {"path", path.string()}});
    // The new id is returned without being stored, so the next call makes a different one unless
    // the file has become readable with an id in it.
    return id;
  }
  // A failed write is logged and not returned: the caller gets an id to work with either way, but
  // an unsaved one does not outlast this run.
  if (auto written = write_json_file(path, device); !written) {
    log::warn(kStartupTarget, "Failed to persist device identity", {{"error", written.error()}, {"path", path.string()}});
  } else {
    log::info(kStartupTarget, "Created persistent device identity", {{"device_id", id}});
  }
  return id;
}

std::expected<void, std::string> update_device_file(const std::filesystem::path& vault_dir,
                                                    const std::function<bool(nlohmann::json& device)>& change) {
  // Stricter than read_or_create_device_id: a file that cannot be read, is not JSON or holds
  // something other than an object or null is an error and stays as it is. `change` starts from an
  // empty object when the file is missing or holds null.
  const std::filesystem::path path = vault_dir / kDeviceFileName;
  LoadedJson loaded = load_json(path);
  nlohmann::json device = nlohmann::json::object();
  switch (loaded.state) {
    case LoadedJson::State::Missing: break;
    case LoadedJson::State::Unreadable:
      return std::unexpected("cannot read " + path.string() + ": " + loaded.error);
    case LoadedJson::State::NotJson:
      return std::unexpected(path.string() + " is not valid JSON; left as it is");
    case LoadedJson::State::Parsed:
      if (loaded.value.is_object()) {
        device = json::to_nlohmann(loaded.value);
      } else if (!loaded.value.is_null()) {
        return std::unexpected(path.string() + " does not hold a JSON object; left as it is");
      }
      break;
  }
  // `change` returns false to say that there is nothing to write; this counts as success and the
  // file is not touched.
  if (!change(device)) return {};
  return write_json_file(path, device);
}

// Zero stands for a missing file, an unusable one and an absent or unreadable member alike, so the
// caller cannot tell these from a stored zero.
std::uint64_t load_vector_clock(const std::filesystem::path& vault_dir) {
  if (auto object = object_of(vault_dir / kDeviceFileName)) return u64_member(*object, "vector_clock").value_or(0);
  return 0;
}

std::expected<void, std::string> persist_vector_clock(const std::filesystem::path& vault_dir, std::uint64_t clock) {
  constexpr std::string_view kUntouched = "Failed to serialize vector clock \u2014 device.json untouched";
  const std::filesystem::path path = vault_dir / kDeviceFileName;
  LoadedJson loaded = load_json(path);
  nlohmann::json device = nlohmann::json::object();
  // Logs the cause before moving it into the returned error, so that the log and the caller get
  // the same text.
  const auto untouched = [&](std::string cause) -> std::expected<void, std::string> {
    log::warn(kTarget, kUntouched, {{"error", cause}});
    return std::unexpected(std::move(cause));
  };
  if (loaded.state == LoadedJson::State::Unreadable) {
    // Without its content the rewrite would lose the device's identity and label.
    return untouched("cannot read device.json: " + loaded.error);
  }
  // A missing file, text that is not JSON and a JSON null leave `device` empty, and the file
  // written then holds only the clock. An object keeps its other members, the identity and the
  // label among them.
  if (loaded.state == LoadedJson::State::Parsed) {
    if (loaded.value.is_object()) {
      device = json::to_nlohmann(loaded.value);
    } else if (!loaded.value.is_null()) {
      return untouched("device.json holds JSON that is not an object");
    }
  }
  device["vector_clock"] = clock;
  if (auto written = write_json_file(path, device); !written) {
    log::warn(kTarget, "Failed to atomically persist vector clock", {{"error", written.error()}});
    return std::unexpected(std::move(written).error());
  }
  return {};
}

namespace {

// Reads leniently: a member or entry of the wrong kind is skipped and the rest still counts, so an
// object always gives a state.
SyncStateFile state_of(const json::Value& object) {
  SyncStateFile state;
  if (const json::Value* clocks = object.find("known_clocks"); clocks != nullptr && clocks->is_object()) {
    for (const auto& [id, value] : clocks->members) {
      if (auto clock = json::read_u64(value)) state.known_clocks[id] = *clock;
    }
  }
  // Device id -> the memories whose known version it sealed; only ids among the known clocks count.
  const json::Value* devices = object.find("known_devices");
  // False only when there are known clocks but no known_devices member: {"known_clocks": {"m1":
  // 5}} alone gives false, while an empty object gives true because no sealer is lacking.
  state.sealers_recorded = devices != nullptr || state.known_clocks.empty();
  if (devices != nullptr && devices->is_object()) {
    for (const auto& [device, ids] : devices->members) {
      if (!ids.is_array()) continue;
      for (const json::Value& id : ids.items) {
        // Turns the file's device-to-memories lists into a map from memory to device. With {"d1":
        // ["m1", "m2"]} and a known clock for m1 only, the result is m1 to d1 and m2 is dropped.
        // An id listed under two devices keeps the one read last.
        if (id.is_string() && state.known_clocks.contains(id.text)) state.known_devices[id.text] = device;
      }
    }
  }
  if (const json::Value* sent = object.find("sent_deletions"); sent != nullptr && sent->is_object()) {
    for (const auto& [id, at] : sent->members) {
      if (at.is_string()) state.sent_deletions[id] = at.text;
    }
  }
  if (const json::Value* leads = object.find("device_leads"); leads != nullptr && leads->is_object()) {
    for (const auto& [device, lead] : leads->members) {
      if (!lead.is_object()) continue;
      const json::Value* ms = lead.find("lead_ms");
      const auto learned_at = text_member(lead, "learned_at");
      // A lead is of use only with the time it was learned, so an entry that lacks either part is
      // dropped whole.
      if (ms == nullptr || !learned_at) continue;
      if (auto value = json::read_i64(*ms)) state.device_leads[device] = SavedLead{*value, *learned_at};
    }
  }
  state.awaiting_first_pull_since = text_member(object, "awaiting_first_pull_since");
  state.last_pull_error = text_member(object, "last_pull_error");
  state.last_push = text_member(object, "last_push");
  state.last_push_error = text_member(object, "last_push_error");
  state.newest_pulled = text_member(object, "newest_pulled");
  state.pull_under_way = text_member(object, "pull_under_way");
  state.updated_at = text_member(object, "updated_at");
  state.vector_clock = u64_member(object, "vector_clock");
  return state;
}

// The switch has no default label, which lets the compiler warn when a kind is added and not named
// here.
std::string_view json_kind(const json::Value& value) {
  switch (value.kind) {
    case json::Value::Kind::Null: return "JSON null";
    case json::Value::Kind::Bool: return "a JSON boolean";
    case json::Value::Kind::Integer:
    case json::Value::Kind::Float: return "a JSON number";
    case json::Value::Kind::String: return "a JSON string";
    case json::Value::Kind::Array: return "a JSON array";
    case json::Value::Kind::Object: break;
  }
  return "a JSON object";
}

}  // namespace

// A damaged file gives the same default state as a missing one; read_sync_state_at_start is the
// call that tells them apart.
SyncStateFile read_sync_state(const std::filesystem::path& vault_dir) {
  auto object = object_of(vault_dir / kSyncStateFileName);
  if (!object) return {};
  return state_of(*object);
}

SyncStateAtStart read_sync_state_at_start(const std::filesystem::path& vault_dir) {
  SyncStateAtStart found;
  const std::filesystem::path path = vault_dir / kSyncStateFileName;
  LoadedJson loaded = load_json(path);
  switch (loaded.state) {
    case LoadedJson::State::Missing: return found;
    case LoadedJson::State::Unreadable:
      found.found = SyncStateAtStart::Found::Damaged;
      found.damage = "cannot be read: " + loaded.error;
      return found;
    case LoadedJson::State::NotJson:
      found.found = SyncStateAtStart::Found::Damaged;
      // A file of nothing but white space is reported as "empty" too, since `blank` is judged
      // after trimming.
      found.damage = loaded.blank ? "empty" : "not JSON";
      return found;
    case LoadedJson::State::Parsed: break;
  }
  if (!loaded.value.is_object()) {
    found.found = SyncStateAtStart::Found::Damaged;
    found.damage = json_kind(loaded.value);
    return found;
  }
  found.found = SyncStateAtStart::Found::Object;
  found.state = state_of(loaded.value);
  return found;
}

namespace {

// Within the process, one write of sync_state.json at a time: the sync task writes the page under
// way from its pull's transfer while a push may write the file too, and a read-modify-write must
// not lose what another wrote in between.
std::mutex& sync_state_writes() {
  // Created on first use, which the language makes thread-safe. The mutex is not recursive:
  // current_state, settable and write_state take no lock and rely on their caller to hold it.
  static std::mutex mutex;
  return mutex;
}

// Sets when this device sent the deletions that are known versions. The known versions an earlier
// version kept in the file go: the vault holds them once a start has read them.
void set_sent_deletions(nlohmann::json& doc, const SyncStateFile& state) {
  // Erasing a key throws on anything but an object, so `doc` must already be one. The old
  // sent_deletions go first, so the new map replaces them instead of being merged in, and an empty
  // map leaves no member behind.
  doc.erase("known_clocks");
  doc.erase("known_devices");
  doc.erase("newer_here_than_relay");
  doc.erase("sent_deletions");
  if (!state.sent_deletions.empty()) doc["sent_deletions"] = state.sent_deletions;
}

// sync_state.json as it stands, for a change of some of its members: an empty object when the file
// is missing or cannot be read.
nlohmann::json current_state(const std::filesystem::path& path) {
  LoadedJson loaded = load_json(path);
  if (loaded.state != LoadedJson::State::Parsed) return nlohmann::json::object();
  // Parsed JSON comes back whatever its kind, even an array or null, so a caller must pass it
  // through settable or check it before setting members.
  return json::to_nlohmann(loaded.value);
}

// Makes `doc` an object that members can be set in (null counts as an empty one); false, with a
// WARN `failed`, when the file holds JSON that is not an object.
bool settable(nlohmann::json& doc, const std::string& failed) {
  if (doc.is_null()) doc = nlohmann::json::object();
  if (doc.is_object()) return true;
  log::warn(kTarget, failed, {{"error", "sync_state.json holds JSON that is not an object"}});
  return false;
}

// Writes `doc` as sync_state.json; false, with a WARN `failed`, when it cannot be written.
bool write_state(const std::filesystem::path& path, const nlohmann::json& doc, const std::string& failed) {
  if (auto written = write_json_file(path, doc); !written) {
    log::warn(kTarget, failed, {{"error", written.error()}});
    return false;
  }
  return true;
}

// Sets or removes one error member of sync_state.json, keeping the rest.
bool persist_error_member(const std::filesystem::path& vault_dir, const std::string& member,
                          const std::optional<std::string>& message) {
  const std::filesystem::path path = vault_dir / kSyncStateFileName;
  const std::string failed = "Failed to persist " + member;
  // Held from the read to the end of the write; locking the write alone would let another writer's
  // change in between be lost.
  const std::lock_guard lock(sync_state_writes());
  nlohmann::json doc = current_state(path);
  if (message) {
    if (!settable(doc, failed)) return false;
    doc[member] = *message;
  } else if (doc.is_object()) {
    // Removal leaves a document that is not an object unchanged and writes it back. When the file
    // is missing, an empty object is written, so this call can create the file.
    doc.erase(member);
  }
  return write_state(path, doc, failed);
}

}  // namespace

bool save_sync_state(const std::filesystem::path& vault_dir, const SyncStateFile& state) {
  const std::lock_guard lock(sync_state_writes());
  // Starts from an empty document and not from the file, so a member that `state` does not set
  // disappears from disk. The known clocks and sealers in `state` are not written.
  nlohmann::json doc = nlohmann::json::object();
  set_sent_deletions(doc, state);
  if (state.awaiting_first_pull_since) doc["awaiting_first_pull_since"] = *state.awaiting_first_pull_since;
  for (const auto& [device, lead] : state.device_leads) {
    // The first lead creates the device_leads object, so without leads there is no such member. A
    // braced list of pairs that each start with a string becomes a JSON object in nlohmann.
    doc["device_leads"][device] = {{"lead_ms", lead.lead_ms}, {"learned_at", lead.learned_at}};
  }
  if (state.last_pull_error) doc["last_pull_error"] = *state.last_pull_error;
  if (state.last_push) doc["last_push"] = *state.last_push;
  if (state.last_push_error) doc["last_push_error"] = *state.last_push_error;
  if (state.newest_pulled) doc["newest_pulled"] = *state.newest_pulled;
  if (state.pull_under_way) doc["pull_under_way"] = *state.pull_under_way;
  if (state.updated_at) doc["updated_at"] = *state.updated_at;
  if (state.vector_clock) doc["vector_clock"] = *state.vector_clock;
  return write_state(vault_dir / kSyncStateFileName, doc, "Failed to persist sync state");
}

bool persist_last_push_error(const std::filesystem::path& vault_dir, const std::optional<std::string>& message) {
  return persist_error_member(vault_dir, "last_push_error", message);
}

bool persist_last_pull_error(const std::filesystem::path& vault_dir, const std::optional<std::string>& message) {
  return persist_error_member(vault_dir, "last_pull_error", message);
}

// Shares the set-or-remove path of the error members, though the text is the mark of a pull that
// has not finished.
bool persist_pull_under_way(const std::filesystem::path& vault_dir, const std::optional<std::string>& message) {
  return persist_error_member(vault_dir, "pull_under_way", message);
}

bool persist_pushed_state(const std::filesystem::path& vault_dir, const SyncStateFile& pushed) {
  const std::filesystem::path path = vault_dir / kSyncStateFileName;
  const std::string failed = "Failed to persist sync state";
  const std::lock_guard lock(sync_state_writes());
  nlohmann::json doc = current_state(path);
  // Must come before set_sent_deletions, whose erasing throws when the document is not an object.
  if (!settable(doc, failed)) return false;
  set_sent_deletions(doc, pushed);
  // Unlike the sent deletions, which are replaced even by an empty map, an unset last_push or
  // clock leaves the file's value in place. Other members of `pushed`, such as its errors, are
  // ignored here, so what a pull wrote meanwhile stays.
  if (pushed.last_push) doc["last_push"] = *pushed.last_push;
  if (pushed.vector_clock) doc["vector_clock"] = *pushed.vector_clock;
  return write_state(path, doc, failed);
}

bool remove_pull_under_way(const std::filesystem::path& vault_dir) {
  const std::filesystem::path path = vault_dir / kSyncStateFileName;
  const std::lock_guard lock(sync_state_writes());
  LoadedJson loaded = load_json(path);
  // With nothing to remove this succeeds without writing. It therefore does not create a missing
  // file, as persist_pull_under_way without a message would, and it leaves a damaged one for the
  // next start to report.
  if (loaded.state != LoadedJson::State::Parsed || !loaded.value.is_object() ||
      loaded.value.find("pull_under_way") == nullptr) {
    return true;
  }
  nlohmann::json doc = json::to_nlohmann(loaded.value);
  doc.erase("pull_under_way");
  return write_state(path, doc, "Failed to persist pull_under_way");
}

std::expected<void, std::string> remove_sync_state(const std::filesystem::path& vault_dir) {
  const std::filesystem::path path = vault_dir / kSyncStateFileName;
  std::error_code ec;
  // A file that is already gone sets no error, so removing twice succeeds. For a symbolic link,
  // the link itself is removed and not its target.
  std::filesystem::remove(path, ec);
  if (ec) return std::unexpected("cannot delete " + path.string() + ": " + ec.message());
  return {};
}

}  // namespace tovrel::sync
