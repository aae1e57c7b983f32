#pragma once
// The typed form of a vault's config.json, used by the configuration routes: eight sections
// with per-member defaults, the strict loader, the file form, the reply form and the body of
// a configuration patch.
//
// Everything else in the daemon reads the same file loosely (config_loose.hpp).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovrel-core/json.hpp"

namespace tovrel {

// What the replies show in place of a stored API key; a patch that sends it back keeps the
// stored key. Eight U+2022 BULLET characters (24 bytes).
inline constexpr std::string_view kConfigSecretMask =
    "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022";

inline constexpr std::string_view kVaultConfigFileName = "config.json";
// Nesting limit of a configuration file and of a configuration patch, the outermost value
// counting as the first level.
inline constexpr std::size_t kConfigMaxDepth = 127;
// A configuration file read loosely (everything but the strict loader): a member given twice
// does not refuse the file, the last one wins.
inline constexpr json::ParseOptions kConfigFileParse{.max_depth = kConfigMaxDepth, .allow_duplicate_members = true};
// <vault>/config.json
std::filesystem::path vault_config_path(const std::filesystem::path& vault_dir);

// "ai-session", "ai-tool"
std::vector<std::string> default_ignored_sources();

struct ContextConfig {
  std::uint64_t default_budget = 8192;
  double high_priority_reserve = 0.6;
  std::uint64_t max_recent_turns = 12;
  std::uint64_t max_tovrels = 10;
  bool operator==(const ContextConfig&) const = default;
};

struct ScheduleConfig {
  std::uint32_t decay_interval_hours = 1;
  std::uint32_t consolidation_interval_hours = 24;
  bool auto_decay = true;
  bool auto_consolidation = true;
  bool keep_all = false;
  bool operator==(const ScheduleConfig&) const = default;
};

struct EmbeddingConfig {
  std::string model = "text-embedding-3-small";
  std::uint32_t dimensions = 1536;
  bool enabled = false;
  bool operator==(const EmbeddingConfig&) const = default;
};

struct SyncConfig {
  bool enabled = false;
  std::optional<std::string> server_url;
  std::optional<std::string> api_key;
  std::uint64_t interval_secs = 60;
  std::optional<std::string> vault_id;
  std::optional<std::string> name;
  bool operator==(const SyncConfig&) const = default;
};

struct SummarizationConfig {
  std::optional<std::string> llm;
  bool operator==(const SummarizationConfig&) const = default;
};

struct QemConfigSection {
  double warm_strength_min = 0.3;
  bool operator==(const QemConfigSection&) const = default;
};

struct NoiseConfig {
  std::vector<std::string> ignored_sources = default_ignored_sources();
  bool operator==(const NoiseConfig&) const = default;
};

struct DigestLlmConfig {
  std::string base_url;
  std::optional<std::string> api_key;
  std::string model;
  bool operator==(const DigestLlmConfig&) const = default;
};

struct DigestConfig {
  bool enabled = true;
  std::optional<DigestLlmConfig> llm;
  bool operator==(const DigestConfig&) const = default;
};

struct PersistedConfig {
  ContextConfig context;
  ScheduleConfig schedule;
  EmbeddingConfig embedding;
  SyncConfig sync;
  SummarizationConfig summarization;
  QemConfigSection qem;
  NoiseConfig noise;
  DigestConfig digest;
  bool operator==(const PersistedConfig&) const = default;
};

// Reads <vault>/config.json. A file (or directory) whose metadata cannot be read gives the
// defaults. Errors: "Failed to read config at {path}: {reason}" and
// "Config at {path} is corrupted (invalid JSON): {description}", the description made of the
// kind of refusal, its line and its column only, never of the file's text (it holds API keys;
// not even a repeated member's name). Never writes.
std::expected<PersistedConfig, std::string> load_persisted_config(const std::filesystem::path& vault_dir);

// The strict reading of a config.json text, exposed for the patch body and tests.
std::expected<PersistedConfig, json::ParseError> parse_persisted_config(std::string_view text);

// Each section as a declared record (members in declaration order, absent optionals null).
nlohmann::ordered_json to_ordered_json(const ContextConfig& c);
nlohmann::ordered_json to_ordered_json(const ScheduleConfig& c);
nlohmann::ordered_json to_ordered_json(const EmbeddingConfig& c);
nlohmann::ordered_json to_ordered_json(const SyncConfig& c);
nlohmann::ordered_json to_ordered_json(const SummarizationConfig& c);
nlohmann::ordered_json to_ordered_json(const QemConfigSection& c);
nlohmann::ordered_json to_ordered_json(const NoiseConfig& c);
nlohmann::ordered_json to_ordered_json(const DigestLlmConfig& c);
nlohmann::ordered_json to_ordered_json(const DigestConfig& c);
// The eight sections in declaration order.
nlohmann::ordered_json to_ordered_json(const PersistedConfig& c);

// The file form: two-space indent, declared order, no final line feed. With `stored` (the
// file's current value), members the typed sections do not declare are kept: unknown members
// of a section follow its declared ones, other top-level keys ("links", "privacy", ...)
// follow the eight sections, each in the order they were stored.
std::string config_file_form(const PersistedConfig& config, const json::Value* stored = nullptr);

// Replaces <vault>/config.json with the file form of `config`, keeping the members of the
// current file that the typed sections do not hold (team keys, "links", "privacy"). The file
// holds API keys: it is written 0600 through a temporary file and a rename. The error is
// the system's reason.
std::expected<void, std::string> write_persisted_config(const std::filesystem::path& vault_dir,
                                                        const PersistedConfig& config);

// ---- the body of a configuration patch ---------------------------------------------------

// Members of the sync section to change; absent (missing or null) keeps the stored value.
struct SyncPatch {
  std::optional<std::string> api_key;
  std::optional<bool> enabled;
  std::optional<std::string> server_url;
  std::optional<std::uint64_t> interval_secs;
  std::optional<std::string> vault_id;
  std::optional<std::string> name;
  bool operator==(const SyncPatch&) const = default;
};

struct DigestLlmPatch {
  std::optional<std::string> base_url;
  std::optional<std::string> api_key;
  std::optional<std::string> model;
  bool operator==(const DigestLlmPatch&) const = default;
};

// digest.llm has three states: not given (missing), clear (null), given (a record).
struct DigestLlmPatchMember {
  enum class State { NotGiven, Clear, Given };
  State state = State::NotGiven;
  DigestLlmPatch value;  // meaningful when Given
  bool operator==(const DigestLlmPatchMember&) const = default;
};

struct DigestPatch {
  std::optional<bool> enabled;
  DigestLlmPatchMember llm;
  bool operator==(const DigestPatch&) const = default;
};

// Every member optional: absent or null means not given. A given section is complete (its
// missing members take the section defaults) and replaces the stored one whole.
struct PatchConfigBody {
  std::optional<ContextConfig> context;
  std::optional<ScheduleConfig> schedule;
  std::optional<EmbeddingConfig> embedding;
  std::optional<SyncPatch> sync;
  std::optional<SummarizationConfig> summarization;
  std::optional<QemConfigSection> qem;
  std::optional<NoiseConfig> noise;
  std::optional<DigestPatch> digest;
  bool operator==(const PatchConfigBody&) const = default;
};

// Why a body was refused: Syntax for text that is not one JSON value (empty, malformed,
// trailing text, not UTF-8, nested too deep), Data for JSON of the wrong shape (member
// types, a member given twice, numbers out of range). The HTTP layer answers 400 and 422.
struct PatchBodyError {
  enum class Kind { Syntax, Data };
  Kind kind = Kind::Syntax;
  json::ParseError error;
};

// Reads the whole body, nested at most 127 levels deep (the body itself the first); one bad
// member anywhere refuses all of it. The PATCH /config route reads its body through this.
std::expected<PatchConfigBody, PatchBodyError> read_patch_config_body(std::string_view body);

}  // namespace tovrel
