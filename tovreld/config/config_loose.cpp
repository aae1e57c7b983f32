/*
 * Reads single settings from config.json tolerantly, so that a missing file, a missing member or a
 * value of the wrong type turns into a default instead of an error. The readers load the file anew
 * on each call and keep nothing between calls, so an edit takes effect at the next read. A lookup
 * goes from the file through read_loose_config to loose_member, which hands out pointers into the
 * loaded tree; that tree has to stay alive while they are used. Two functions also write: they
 * change the sync section inside the whole untyped tree and store all of it, so members they do
 * not know survive.
 */
#include "config/config_loose.hpp"

#include <algorithm>
#include <charconv>
#include <cstdlib>

#include "config/config.hpp"
#include "tovrel-core/credentials.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {
namespace {

constexpr std::string_view kLogTarget = "tovreld";
// Signed 64-bit like the seconds built from them. A week is 604800 seconds, or 168 hours, the
// upper bound in scheduler_period.
constexpr std::int64_t kHourSecs = 3600;
constexpr std::int64_t kWeekSecs = 7 * 24 * kHourSecs;
constexpr std::int64_t kDaySecs = 24 * kHourSecs;

// Nothing is converted: the string "true" and the number 1 both give the fallback.
bool bool_or(const nlohmann::json* v, bool fallback) { return v != nullptr && v->is_boolean() ? v->get<bool>() : fallback; }

// A missing member and one that is not a string both give no key, the same as for a vault without
// team keys.
std::optional<std::array<std::uint8_t, 32>> key32_of(const nlohmann::json* v) {
  auto text = json::string_value(v);
  if (!text) return std::nullopt;
  return decode_key32_b64(*text);
}

// Expects the complete tree, since the file is replaced and not edited in place. Mode 0600 because
// the sync section holds the API key and team keys. nlohmann::json sorts its keys, so a file
// written here is in alphabetical order until the typed writer puts the sections back in declared
// order.
std::expected<void, std::string> write_loose(const std::filesystem::path& vault_dir, const nlohmann::json& value) {
  auto written =
      fs::write_file_atomic_ec(vault_config_path(vault_dir), json::dump_file(value), 0600, fs::Links::Refuse);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// Indexing creates a missing member as null, which the next line turns into an object. Any other
// non-object value would be overwritten, so write_sync_preset refuses those beforehand. The
// reference points into `root`, which has to outlive it.
nlohmann::json& sync_object(nlohmann::json& root) {
  auto& sync = root["sync"];
  if (!sync.is_object()) sync = nlohmann::json::object();
  return sync;
}

void set_preset_members(nlohmann::json& sync, const SyncPreset& preset) {
  sync["enabled"] = true;
  sync["server_url"] = preset.server_url;
  sync["api_key"] = preset.api_key;
  // The interval returns to 60 seconds even if the file held another one.
  sync["interval_secs"] = std::uint64_t{60};
  // Members the preset does not carry are left alone, so an existing name, vault_id or pair of
  // team keys stays in the section.
  if (preset.name) sync["name"] = *preset.name;
  if (preset.vault_id) sync["vault_id"] = *preset.vault_id;
  // The two keys are written as a pair, in the encoding that key32_of reads back.
  if (preset.team_keys) {
    sync["enc_key_b64"] = base64_encode(preset.team_keys->enc_key);
    sync["hmac_key_b64"] = base64_encode(preset.team_keys->hmac_key);
  }
}

}  // namespace

// Has three outcomes: an error when the file fails the trust check, an empty optional when it is
// missing, unreadable or not valid JSON, and otherwise the tree. Only the first is worth telling
// the user about, so it is kept apart from the second.
std::expected<std::optional<nlohmann::json>, std::string> read_trusted_json_file(const std::filesystem::path& file) {
  auto text = fs::read_file_ec(file, fs::Links::Refuse);
  if (!text) {
    if (fs::is_untrusted_file(text.error())) {
      return std::unexpected(file.string() + ": " + text.error().message());
    }
    return std::nullopt;
  }
  auto value = json::parse_strict(*text, kConfigFileParse);
  if (!value) return std::nullopt;
  return json::to_nlohmann(*value);
}

std::optional<nlohmann::json> read_loose_json_file(const std::filesystem::path& file) {
  auto read = read_trusted_json_file(file);
  // A missing or malformed file passes through here as an empty optional without a log line.
  if (read) return std::move(*read);
  // Its settings could be another user's: they are not taken, and the defaults apply.
  log::warn(kLogTarget, "configuration file refused; its settings are not used", {{"error", read.error()}});
  return std::nullopt;
}

std::optional<nlohmann::json> read_loose_config(const std::filesystem::path& vault_dir) {
  return read_loose_json_file(vault_config_path(vault_dir));
}

// The result points into `root`, so callers hold the optional in a local variable until they are
// done with the member. Passing the temporary from read_loose_config directly would leave a
// dangling pointer.
const nlohmann::json* loose_member(const std::optional<nlohmann::json>& root, std::string_view section,
                                   std::string_view key) {
  if (!root) return nullptr;
  return json::member(json::member(&*root, section), key);
}

const nlohmann::json* lookup_sync_section(const nlohmann::json& value) { return json::member(&value, "sync"); }

// Both flags come from one read of the file, so they belong to the same version of it.
ScheduleFlags read_schedule_flags(const std::filesystem::path& vault_dir) {
  auto root = read_loose_config(vault_dir);
  return ScheduleFlags{
      .auto_decay = bool_or(loose_member(root, "schedule", "auto_decay"), true),
      .keep_all = bool_or(loose_member(root, "schedule", "keep_all"), false),
  };
}

// Converts hours to a period between one hour and one week, with one day when no usable number is
// given: 0 gives 3600 seconds, 6 gives 21600, and 168 or more gives 604800.
std::chrono::seconds scheduler_period(const nlohmann::json* hours) {
  auto h = json::unsigned_value(hours);
  if (!h) return std::chrono::seconds(kDaySecs);
  // Compare in hours first: h × 3600 could overflow.
  if (*h >= static_cast<std::uint64_t>(kWeekSecs / kHourSecs)) return std::chrono::seconds(kWeekSecs);
  // At this point the value is at most 167, so the cast and the product (601200 at most) fit. The
  // max() raises zero to an hour, which keeps a scheduler from running without pause.
  return std::chrono::seconds(std::max<std::int64_t>(static_cast<std::int64_t>(*h) * kHourSecs, kHourSecs));
}

std::chrono::seconds read_hygiene_period(const std::filesystem::path& vault_dir) {
  const auto root = read_loose_config(vault_dir);
  return scheduler_period(loose_member(root, "schedule", "decay_interval_hours"));
}

// The period and the switch are taken from the same read, so a change between two reads cannot mix
// old and new values.
ConsolidationSchedule read_consolidation_schedule(const std::filesystem::path& vault_dir) {
  const auto root = read_loose_config(vault_dir);
  return ConsolidationSchedule{
      .period = scheduler_period(loose_member(root, "schedule", "consolidation_interval_hours")),
      .auto_consolidation = bool_or(loose_member(root, "schedule", "auto_consolidation"), true),
  };
}

// A number outside the range is pulled to its edge, 1.5 to 1.0 and -0.2 to 0.0, while a value that
// is not a number gives 0.3. That fallback repeats the default in QemConfigSection and has to
// change with it.
double read_qem_warm_strength_min(const std::filesystem::path& vault_dir) {
  const auto root = read_loose_config(vault_dir);
  const auto* v = loose_member(root, "qem", "warm_strength_min");
  if (v == nullptr || !v->is_number()) return 0.3;
  double x = v->get<double>();
  if (x != x) return 0.3;  // NaN cannot be written in JSON; kept for safety of the clamp
  return std::clamp(x, 0.0, 1.0);
}

std::vector<std::string> read_noise_ignored_sources(const std::filesystem::path& vault_dir) {
  const auto root = read_loose_config(vault_dir);
  const auto* v = loose_member(root, "noise", "ignored_sources");
  // Only a missing or non-array member brings the defaults back. An empty array is a choice and
  // means that no source is ignored.
  if (v == nullptr || !v->is_array()) return default_ignored_sources();
  std::vector<std::string> out;
  for (const auto& item : *v) {
    // Unusable entries are dropped one by one without losing the rest: ["  ai-tool ", 5, ""] gives
    // just "ai-tool". Order and repeats are kept.
    if (!item.is_string()) continue;
    auto trimmed = unicode_trim(item.get<std::string>());
    if (!trimmed.empty()) out.push_back(std::move(trimmed));
  }
  return out;
}

LinkSettings read_link_settings(const std::filesystem::path& vault_dir) {
  auto root = read_loose_config(vault_dir);
  LinkSettings s;
  const auto* auto_infer = loose_member(root, "links", "auto_infer");
  // On unless the file says false outright; a missing member or one of another type leaves
  // inference enabled.
  s.auto_infer = !(auto_infer != nullptr && auto_infer->is_boolean() && !auto_infer->get<bool>());
  // The remaining members overwrite the defaults of LinkSettings only when they have a usable
  // type.
  if (auto n = json::unsigned_value(loose_member(root, "links", "max_links"))) s.max_links = *n;
  const auto* sim = loose_member(root, "links", "min_similarity");
  if (sim != nullptr && sim->is_number()) s.min_similarity = sim->get<double>();
  return s;
}

// Accepts "ollama:" followed by a name, with the prefix matched exactly: "ollama:llama3" gives
// "llama3". A missing setting gives nothing silently, whereas a rejected one is logged, since the
// user asked for a model and gets the heuristic summarizer.
std::optional<std::string> summarization_ollama_model(const nlohmann::json* llm) {
  auto text = json::string_value(llm);
  if (!text) return std::nullopt;
  constexpr std::string_view kPrefix = "ollama:";
  if (text->starts_with(kPrefix)) {
    std::string model = text->substr(kPrefix.size());
    // The trimmed copy serves only to detect a blank name; the model is returned as it was
    // written.
    if (!unicode_trim(model).empty()) {
      log::info(kLogTarget, "Local Ollama inference enabled for narrative consolidation", {{"model", model}});
      return model;
    }
    log::warn(kLogTarget, "summarization.llm has an empty model name \u2014 narratives will use the heuristic summarizer");
    return std::nullopt;
  }
  log::warn(kLogTarget,
            "summarization.llm rejected \u2014 only local `ollama:<model>` is supported; narratives will use the "
            "heuristic summarizer",
            {{"llm", *text}});
  return std::nullopt;
}

std::optional<std::string> read_summarization_ollama_model(const std::filesystem::path& vault_dir) {
  const auto root = read_loose_config(vault_dir);
  return summarization_ollama_model(loose_member(root, "summarization", "llm"));
}

namespace {

constexpr double kMaxLimitSeconds = 7.0 * 24 * 3600;

// Zero, negative values and anything above a week count as no limit given, so the caller goes on
// to its next source. 1.5 becomes 1500 ms, and 0.0004, which would truncate to 0, is raised to 1
// ms. The range check comes before the cast, which would be undefined for a double too large for
// the integer.
std::optional<std::chrono::milliseconds> limit_of_seconds(double seconds) {
  if (!(seconds > 0.0) || !(seconds <= kMaxLimitSeconds)) return std::nullopt;  // NaN fails both
  return std::chrono::milliseconds(std::max<std::int64_t>(1, static_cast<std::int64_t>(seconds * 1000.0)));
}

std::optional<std::chrono::milliseconds> limit_of(const nlohmann::json* v) {
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return limit_of_seconds(v->get<double>());
}

std::optional<std::chrono::milliseconds> limit_of_env(const char* name) {
  const char* text = std::getenv(name);
  if (text == nullptr) return std::nullopt;
  const std::string_view view(text);
  double seconds = 0.0;
  // from_chars ignores the locale and skips no leading space. With the end check below, the whole
  // text has to be a number: "30" gives 30000 ms, while "30s", " 30" and an empty value are
  // refused.
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), seconds);
  if (ec != std::errc() || end != view.data() + view.size()) return std::nullopt;
  return limit_of_seconds(seconds);
}

}  // namespace

// Each limit is settled on its own: environment variable, then config.json, then the default in
// NarrativeLimits. A variable that is set but unusable counts as unset, so the file's value still
// applies.
NarrativeLimits read_narrative_limits(const std::filesystem::path& vault_dir) {
  const auto root = read_loose_config(vault_dir);
  NarrativeLimits limits;
  auto timeout = limit_of_env(kNarrativeTimeoutVariable);
  if (!timeout) timeout = limit_of(loose_member(root, "summarization", "timeout_secs"));
  if (timeout) limits.call_timeout = *timeout;
  auto budget = limit_of_env(kNarrativeBudgetVariable);
  if (!budget) budget = limit_of(loose_member(root, "summarization", "budget_secs"));
  if (budget) limits.run_budget = *budget;
  return limits;
}

// Works on a tree that is already loaded, so one read can serve several purposes. Without a tree
// or a sync section, the lookups find nothing and the defaults of LooseSyncSettings remain.
LooseSyncSettings sync_settings_from(const std::optional<nlohmann::json>& root) {
  LooseSyncSettings s;
  const nlohmann::json* sync = root ? lookup_sync_section(*root) : nullptr;
  const auto* enabled = json::member(sync, "enabled");
  // Sync is opt-in: nothing but a literal true enables it.
  s.enabled = enabled != nullptr && enabled->is_boolean() && enabled->get<bool>();
  s.server_url = json::string_value(json::member(sync, "server_url"));
  // A key that read_credential refuses leaves api_key unset and its reason in api_key_refusal, so
  // the caller can tell a bad key from a missing one. The other members are still read.
  if (auto key = json::string_value(json::member(sync, "api_key"))) {
    auto read = read_credential(*key, "sync.api_key in config.json");
    if (read) {
      s.api_key = std::move(*read);
    } else {
      s.api_key_refusal = std::move(read.error());
    }
  }
  if (auto n = json::unsigned_value(json::member(sync, "interval_secs"))) s.interval_secs = *n;
  s.vault_id = json::string_value(json::member(sync, "vault_id"));
  s.name = json::string_value(json::member(sync, "name"));
  s.enc_key = key32_of(json::member(sync, "enc_key_b64"));
  s.hmac_key = key32_of(json::member(sync, "hmac_key_b64"));
  return s;
}

LooseSyncSettings read_sync_settings(const std::filesystem::path& vault_dir) {
  return sync_settings_from(read_loose_config(vault_dir));
}

// Raises short intervals to 5 seconds, so a stored 0 cannot make the loop spin. The ceiling is the
// largest count that seconds can hold; without it a huge unsigned value would turn negative in the
// cast.
std::chrono::seconds sync_loop_interval(const LooseSyncSettings& settings) {
  constexpr std::uint64_t kFloor = 5;
  constexpr std::uint64_t kCeiling = static_cast<std::uint64_t>(std::chrono::seconds::max().count());
  return std::chrono::seconds(static_cast<std::int64_t>(std::clamp(settings.interval_secs, kFloor, kCeiling)));
}

LooseDigestSettings read_digest_settings(const std::filesystem::path& vault_dir) {
  auto root = read_loose_config(vault_dir);
  LooseDigestSettings s;
  s.enabled = bool_or(loose_member(root, "digest", "enabled"), true);
  const nlohmann::json* llm = loose_member(root, "digest", "llm");
  // Tells a configured record from an absent one, because base_url and model come out as empty
  // strings in both cases.
  s.llm_present = llm != nullptr && llm->is_object();
  s.base_url = json::string_value(json::member(llm, "base_url")).value_or("");
  s.model = json::string_value(json::member(llm, "model")).value_or("");
  auto key = json::string_value(json::member(llm, "api_key"));
  // The mask is a display text, not a key. If it ended up in the file it is treated as no key at
  // all, with neither api_key nor a refusal set.
  if (key && *key != kConfigSecretMask) {
    auto read = read_optional_credential(*key, "digest.llm.api_key in config.json");
    if (read) {
      s.api_key = std::move(*read);
    } else {
      s.api_key_refusal = std::move(read.error());
    }
  }
  return s;
}

// No default is applied: an empty result means the file gives no usable retention, and its meaning
// is left to the caller.
std::optional<std::uint64_t> read_privacy_retention_days(const std::filesystem::path& vault_dir) {
  const auto root = read_loose_config(vault_dir);
  return json::unsigned_value(loose_member(root, "privacy", "retention_days"));
}

// Returns true only when the file was changed. Having nothing to pin, finding an id already there
// and failing to write all give false, with a log line for the last.
bool pin_sync_vault_id(const std::filesystem::path& vault_dir, std::string_view vault_id,
                       std::string_view kdf_version) {
  auto root = read_loose_config(vault_dir);
  if (!root) return false;
  const nlohmann::json* sync = lookup_sync_section(*root);
  // An existing vault_id is never replaced, whatever its value, so the first pinned id stays. A
  // vault without a sync object is left alone too.
  if (sync == nullptr || !sync->is_object() || sync->contains("vault_id")) return false;
  // The lookup above returned a const pointer, so the section is fetched again for writing; it is
  // known to exist, and indexing adds nothing. Both members are set before the single write, so
  // the file never holds the id without its kdf_version.
  auto& target = (*root)["sync"];
  target["vault_id"] = std::string(vault_id);
  target["kdf_version"] = std::string(kdf_version);
  if (auto written = write_loose(vault_dir, *root); !written) {
    log::warn(kLogTarget, "Failed to pin vault_id into config", {{"error", written.error()}});
    return false;
  }
  return true;
}

// Makes all its checks before touching the file, so a refusal leaves the stored configuration as
// it was.
std::expected<void, std::string> write_sync_preset(const std::filesystem::path& vault_dir, const SyncPreset& preset) {
  const std::filesystem::path path = vault_config_path(vault_dir);
  const std::string left = "; left as it is";
  nlohmann::json root = nlohmann::json::object();
  // Reads the file itself instead of through read_loose_config, which reports a malformed file the
  // same way as a missing one; building on that would replace the user's broken file with a nearly
  // empty one. Here only a file that does not exist, or one holding null, starts from an empty
  // object.
  if (auto text = fs::read_file_ec(path, fs::Links::Refuse)) {
    auto value = json::parse_strict(*text, kConfigFileParse);
    if (!value) return std::unexpected(path.string() + " is not valid JSON (" + value.error().describe() + ")" + left);
    nlohmann::json read = json::to_nlohmann(*value);
    if (read.is_object()) {
      root = std::move(read);
    } else if (!read.is_null()) {
      return std::unexpected(path.string() + " does not hold a JSON object" + left);
    }
  } else if (text.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected("cannot read " + path.string() + ": " + text.error().message());
  }
  // A null section may be filled in, but a string, number or array is refused, because sync_object
  // would discard it.
  if (auto it = root.find("sync"); it != root.end() && !it->is_object() && !it->is_null()) {
    return std::unexpected(path.string() + ": its \"sync\" member is not a JSON object" + left);
  }
  // The key comes from the relay or from the user: either way it is stored only as the sync task
  // can send it.
  auto key = read_credential(preset.api_key, "the relay API key");
  if (!key) return std::unexpected(key.error() + " \u2014 " + path.string() + " is left as it is");
  // A copy, so the caller's preset stays unchanged while the key accepted by read_credential takes
  // the place of the raw one.
  SyncPreset stored = preset;
  stored.api_key = std::move(*key);
  set_preset_members(sync_object(root), stored);
  // Clears this copy of the key once the tree has its own. It has to follow set_preset_members, or
  // zero bytes would be stored as the key.
  std::fill(stored.api_key.begin(), stored.api_key.end(), '\0');
  if (auto written = write_loose(vault_dir, root); !written) {
    return std::unexpected("cannot write " + path.string() + ": " + written.error());
  }
  return {};
}

}  // namespace tovrel
