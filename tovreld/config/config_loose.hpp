#pragma once
// Loose reads of a vault's config.json: each behaviour reads the file anew when it needs a
// setting, takes the keys it uses and applies its own default to a key that is missing or of
// another kind, and to a file that is missing, unreadable or not JSON. A key given twice takes
// its last value. Nothing is logged for any of this, except the summarization.llm choice.
//
// The loose writers read the file the same way, change their keys, keep every other member
// and write the whole value back with sorted keys. The file holds relay and team keys, so it
// is written 0600 through a temporary file and a rename.
#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovrel {

// The file parsed with the typed reading's grammar (repeated keys allowed, the last wins);
// nothing when it is missing, unreadable, not UTF-8 or not one JSON value. A file that is a
// symbolic link or fails the private-file rule (fs::check_private_file: another user's, another
// name, writable by others) is refused: the error names it and what to do.
std::expected<std::optional<nlohmann::json>, std::string> read_trusted_json_file(const std::filesystem::path& file);
// read_trusted_json_file, with a refused file logged as a WARN (its error) and read as nothing,
// so that every setting it would carry takes its default.
std::optional<nlohmann::json> read_loose_json_file(const std::filesystem::path& file);
// read_loose_json_file(<vault>/config.json)
std::optional<nlohmann::json> read_loose_config(const std::filesystem::path& vault_dir);

// value[section][key], or nullptr when a step finds no object or no member.
const nlohmann::json* loose_member(const std::optional<nlohmann::json>& root, std::string_view section,
                                   std::string_view key);

// The "sync" member of an object value, or nullptr.
const nlohmann::json* lookup_sync_section(const nlohmann::json& value);

// ---- schedule ----

struct ScheduleFlags {
  bool auto_decay = true;
  bool keep_all = false;
  bool operator==(const ScheduleFlags&) const = default;
};
ScheduleFlags read_schedule_flags(const std::filesystem::path& vault_dir);

// h × 3600 s for a non-negative integer h, kept within 1 hour .. 7 days; 24 hours for a
// missing key or a value of another kind (the typed default of decay_interval_hours is
// 1 hour: the scheduler's is 24 on purpose).
std::chrono::seconds scheduler_period(const nlohmann::json* hours);
std::chrono::seconds read_hygiene_period(const std::filesystem::path& vault_dir);        // decay_interval_hours
// The consolidation scheduler's settings, from one reading of the file: its period
// (consolidation_interval_hours) and its switch (schedule.auto_consolidation: only a boolean
// counts; anything else is true).
struct ConsolidationSchedule {
  std::chrono::seconds period{};
  bool auto_consolidation = true;
  bool operator==(const ConsolidationSchedule&) const = default;
};
ConsolidationSchedule read_consolidation_schedule(const std::filesystem::path& vault_dir);

// ---- settings the daemon keeps from its start ----

// qem.warm_strength_min, any number limited to 0..1; default 0.3.
double read_qem_warm_strength_min(const std::filesystem::path& vault_dir);

// noise.ignored_sources: the string elements trimmed, empty ones dropped, order kept; the
// default pair when the key is not an array.
std::vector<std::string> read_noise_ignored_sources(const std::filesystem::path& vault_dir);

struct LinkSettings {
  bool auto_infer = true;       // only the JSON value false turns links off
  std::uint64_t max_links = 5;  // non-negative integer
  double min_similarity = 0.35; // any number, unchanged
  bool operator==(const LinkSettings&) const = default;
};
LinkSettings read_link_settings(const std::filesystem::path& vault_dir);

// The model name for narratives from summarization.llm: a string "ollama:<model>" with a
// non-blank model gives <model> as written and logs that local inference is on; a blank model
// or any other string logs why narratives fall back to the heuristic summarizer; a missing
// key or another kind gives nothing silently.
std::optional<std::string> summarization_ollama_model(const nlohmann::json* llm);
std::optional<std::string> read_summarization_ollama_model(const std::filesystem::path& vault_dir);

// How long narrative distillation may wait on its language model: each call, and all calls of
// one run together. From summarization.timeout_secs and summarization.budget_secs, each
// overridden by its environment variable; a value counts when it is a positive number of
// seconds (a fraction allowed, at most a week); anything else gives the default.
struct NarrativeLimits {
  std::chrono::milliseconds call_timeout{60'000};
  std::chrono::milliseconds run_budget{600'000};
  bool operator==(const NarrativeLimits&) const = default;
};
inline constexpr const char* kNarrativeTimeoutVariable = "TOVRELD_NARRATIVE_TIMEOUT_SECS";
inline constexpr const char* kNarrativeBudgetVariable = "TOVRELD_NARRATIVE_BUDGET_SECS";
// The address of the Ollama server of the narrative model, when not the local default.
inline constexpr const char* kNarrativeOllamaUrlVariable = "TOVRELD_NARRATIVE_OLLAMA_URL";
NarrativeLimits read_narrative_limits(const std::filesystem::path& vault_dir);

// ---- sync ----

inline constexpr std::string_view kServeDefaultRelayUrl = "http://localhost:8788";

struct LooseSyncSettings {
  bool enabled = false;  // only the JSON value true
  std::optional<std::string> server_url;
  // Read by the rule of every key (tovrel-core/credentials.hpp): without the white space around
  // it. A key that a header cannot carry is not taken: `api_key_refusal` says why, naming the
  // setting.
  std::optional<std::string> api_key;
  std::optional<std::string> api_key_refusal;
  std::uint64_t interval_secs = 60;  // as stored; the sync loop waits at least 5 s
  std::optional<std::string> vault_id;
  std::optional<std::string> name;
  // The team keys, each only when it is standard base64 of exactly 32 bytes.
  std::optional<std::array<std::uint8_t, 32>> enc_key;
  std::optional<std::array<std::uint8_t, 32>> hmac_key;
};
LooseSyncSettings read_sync_settings(const std::filesystem::path& vault_dir);
LooseSyncSettings sync_settings_from(const std::optional<nlohmann::json>& root);
// max(interval_secs, 5) seconds
std::chrono::seconds sync_loop_interval(const LooseSyncSettings& settings);

// ---- digest and privacy ----

struct LooseDigestSettings {
  bool enabled = true;
  bool llm_present = false;  // "digest"."llm" is an object
  std::string base_url;
  // A key that is not blank and not the reply mask, read by the rule of every key; one that a
  // header cannot carry is not taken, and `api_key_refusal` says why, naming the setting.
  std::optional<std::string> api_key;
  std::optional<std::string> api_key_refusal;
  std::string model;
};
LooseDigestSettings read_digest_settings(const std::filesystem::path& vault_dir);

// privacy.retention_days, a non-negative integer; nothing otherwise.
std::optional<std::uint64_t> read_privacy_retention_days(const std::filesystem::path& vault_dir);

// ---- loose writers ----

// Pins the derived vault id and its derivation version ("v1" or "v2") into sync, only when
// the file reads and its sync section is an object without any "vault_id" key (a null or
// other value blocks the pin). A failed write logs "Failed to pin vault_id into config".
// True when the file was written.
bool pin_sync_vault_id(const std::filesystem::path& vault_dir, std::string_view vault_id,
                       std::string_view kdf_version);

// The two sync keys of a team vault, handed over by its owner.
struct TeamSyncKeys {
  std::array<std::uint8_t, 32> enc_key{};
  std::array<std::uint8_t, 32> hmac_key{};
};

struct SyncPreset {
  std::string server_url;
  std::string api_key;
  std::optional<std::string> name;
  std::optional<std::string> vault_id;
  std::optional<TeamSyncKeys> team_keys;  // stored as enc_key_b64 and hmac_key_b64
};
// Sets in the sync section: enabled true, server_url, api_key, interval_secs 60, name and
// vault_id when given, and the team keys when given; every other member of the file and of the
// section is kept. One atomic write (0600), so the relay key and the team keys land together or
// not at all. The relay API key is stored as the rule of every key reads it (without the white
// space around it); one that a header cannot carry is the error, and nothing is written. A
// missing file, or one holding JSON null, is an empty object; so is a section that
// is missing or null. A file that cannot be read, is not JSON, is not an object, or whose sync
// member is neither an object nor null is left as it is: the error names the file. So does a
// failed write ("cannot write <path>: <reason>").
std::expected<void, std::string> write_sync_preset(const std::filesystem::path& vault_dir, const SyncPreset& preset);


}  // namespace tovrel
