/*
 * Turns the text of a vault's config.json or of a patch body into typed records, and typed records
 * back into file text. Reading goes from the strict parser to a Value tree and down through one
 * reader per section; a refusal in a nested reader is handed up unchanged and refuses the whole
 * text. Writing builds an ordered tree from the typed sections, merges in the members of the file
 * on disk that the types do not declare, and replaces the file atomically. The slot numbers in the
 * readers are positions in the name list given to RecordFields::read, so list and numbers have to
 * change together.
 */
#include "config/config.hpp"

#include <sys/stat.h>

#include <array>
#include <utility>

#include "tovrel-core/error.hpp"
#include "tovrel-core/fs.hpp"

namespace tovrel {
namespace {

using json::ParseError;
using json::RecordFields;
using json::Value;

// What each reader below returns: the finished record, or the ParseError of the first member that
// was refused.
template <typename T>
using Read = std::expected<T, ParseError>;

// Stores the member at slot `i` through `reader` when it was given; leaves the default otherwise.
template <typename T, typename Reader>
std::expected<void, ParseError> take(const RecordFields& fields, std::size_t i, T& out, Reader reader) {
  // A member that holds JSON null still has a Value here, so it reaches the reader, which decides
  // whether null is acceptable. take_optional is the variant that skips it.
  if (const Value* v = fields.get(i)) {
    auto r = reader(*v);
    // `out` is assigned after a successful read, so a refused member leaves it as it was.
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
  }
  // A missing member counts as success, which is how the initializers in config.hpp become the
  // defaults of a partly filled file.
  return {};
}

// Like take() for members where JSON null means "not given".
template <typename T, typename Reader>
std::expected<void, ParseError> take_optional(const RecordFields& fields, std::size_t i, std::optional<T>& out,
                                              Reader reader) {
  // The pointer test has to come first, since a missing member has no Value to ask. Missing and
  // null both leave `out` untouched, which is empty in the freshly built records passed here.
  if (const Value* v = fields.get(i); v != nullptr && !v->is_null()) {
    auto r = reader(*v);
    if (!r) return std::unexpected(std::move(r.error()));
    out = std::move(*r);
  }
  return {};
}


// Starts from the defaults and overwrites what the text gives: {"max_recent_turns": 5} fills slot
// 2 and keeps 8192, 0.6 and 10 for the others.
Read<ContextConfig> read_context(const Value& v) {
  auto f = RecordFields::read(v, "ContextConfig",
                              {"default_budget", "high_priority_reserve", "max_recent_turns", "max_tovrels"});
  if (!f) return std::unexpected(f.error());
  ContextConfig c;
  TOVREL_TRY(take(*f, 0, c.default_budget, json::read_u64));
  TOVREL_TRY(take(*f, 1, c.high_priority_reserve, json::read_f64));
  TOVREL_TRY(take(*f, 2, c.max_recent_turns, json::read_u64));
  TOVREL_TRY(take(*f, 3, c.max_tovrels, json::read_u64));
  return c;
}

// The hours are taken as read, with no range applied here. The bounds of one hour and one week
// belong to scheduler_period, which reads the same members loosely.
Read<ScheduleConfig> read_schedule(const Value& v) {
  auto f = RecordFields::read(v, "ScheduleConfig",
                              {"decay_interval_hours", "consolidation_interval_hours", "auto_decay",
                               "auto_consolidation", "keep_all"});
  if (!f) return std::unexpected(f.error());
  ScheduleConfig c;
  TOVREL_TRY(take(*f, 0, c.decay_interval_hours, json::read_u32));
  TOVREL_TRY(take(*f, 1, c.consolidation_interval_hours, json::read_u32));
  TOVREL_TRY(take(*f, 2, c.auto_decay, json::read_bool));
  TOVREL_TRY(take(*f, 3, c.auto_consolidation, json::read_bool));
  TOVREL_TRY(take(*f, 4, c.keep_all, json::read_bool));
  return c;
}

// Each member falls back by itself: {"enabled": true} switches the section on and keeps the
// default model and its 1536 dimensions.
Read<EmbeddingConfig> read_embedding(const Value& v) {
  auto f = RecordFields::read(v, "EmbeddingConfig", {"model", "dimensions", "enabled"});
  if (!f) return std::unexpected(f.error());
  EmbeddingConfig c;
  TOVREL_TRY(take(*f, 0, c.model, json::read_string));
  TOVREL_TRY(take(*f, 1, c.dimensions, json::read_u32));
  TOVREL_TRY(take(*f, 2, c.enabled, json::read_bool));
  return c;
}

// The optional strings go through take() with a reader that itself yields an optional, so both
// types match without take_optional. Members outside this list, such as the enc_key_b64 that the
// loose side writes into the same section, have no slot in SyncConfig; carry_unknown_members
// brings them back when the file is rewritten.
Read<SyncConfig> read_sync(const Value& v) {
  auto f = RecordFields::read(v, "SyncConfig",
                              {"enabled", "server_url", "api_key", "interval_secs", "vault_id", "name"});
  if (!f) return std::unexpected(f.error());
  SyncConfig c;
  TOVREL_TRY(take(*f, 0, c.enabled, json::read_bool));
  TOVREL_TRY(take(*f, 1, c.server_url, json::read_optional_string));
  TOVREL_TRY(take(*f, 2, c.api_key, json::read_optional_string));
  TOVREL_TRY(take(*f, 3, c.interval_secs, json::read_u64));
  TOVREL_TRY(take(*f, 4, c.vault_id, json::read_optional_string));
  TOVREL_TRY(take(*f, 5, c.name, json::read_optional_string));
  return c;
}

// An object without `llm` is accepted and leaves it unset; the empty array is the form refused
// below.
Read<SummarizationConfig> read_summarization(const Value& v) {
  auto f = RecordFields::read(v, "SummarizationConfig", {"llm"});
  if (!f) return std::unexpected(f.error());
  // In the positional form the one member is required.
  if (f->from_array() && f->array_size() == 0) return std::unexpected(json::invalid_length(v, "SummarizationConfig", 1));
  SummarizationConfig c;
  TOVREL_TRY(take(*f, 0, c.llm, json::read_optional_string));
  return c;
}

// Keeps the number as written. Limiting it to 0..1 is left to read_qem_warm_strength_min, so a
// stored 1.5 is 1.5 in the typed form and 1.0 for that reader.
Read<QemConfigSection> read_qem(const Value& v) {
  auto f = RecordFields::read(v, "QemConfigSection", {"warm_strength_min"});
  if (!f) return std::unexpected(f.error());
  QemConfigSection c;
  TOVREL_TRY(take(*f, 0, c.warm_strength_min, json::read_f64));
  return c;
}

// A given list replaces the two default sources instead of adding to them.
Read<NoiseConfig> read_noise(const Value& v) {
  auto f = RecordFields::read(v, "NoiseConfig", {"ignored_sources"});
  if (!f) return std::unexpected(f.error());
  NoiseConfig c;
  TOVREL_TRY(take(*f, 0, c.ignored_sources, json::read_string_list));
  return c;
}

// base_url and model have no default value, so a record without them is accepted here and holds
// empty strings.
Read<DigestLlmConfig> read_digest_llm(const Value& v) {
  auto f = RecordFields::read(v, "DigestLlmConfig", {"base_url", "api_key", "model"});
  if (!f) return std::unexpected(f.error());
  DigestLlmConfig c;
  TOVREL_TRY(take(*f, 0, c.base_url, json::read_string));
  TOVREL_TRY(take(*f, 1, c.api_key, json::read_optional_string));
  TOVREL_TRY(take(*f, 2, c.model, json::read_string));
  return c;
}

// A missing or null `llm` leaves the optional empty, while an empty object gives a DigestLlmConfig
// with empty strings. Callers can therefore tell "no record" from "record without content".
Read<DigestConfig> read_digest(const Value& v) {
  auto f = RecordFields::read(v, "DigestConfig", {"enabled", "llm"});
  if (!f) return std::unexpected(f.error());
  DigestConfig c;
  TOVREL_TRY(take(*f, 0, c.enabled, json::read_bool));
  TOVREL_TRY(take_optional(*f, 1, c.llm, read_digest_llm));
  return c;
}

// The sections go through take() and not take_optional(), so a section written as null is handed
// to its reader instead of being treated as missing.
Read<PersistedConfig> read_persisted(const Value& v) {
  auto f = RecordFields::read(v, "PersistedConfig",
                              {"context", "schedule", "embedding", "sync", "summarization", "qem", "noise", "digest"});
  if (!f) return std::unexpected(f.error());
  PersistedConfig c;
  TOVREL_TRY(take(*f, 0, c.context, read_context));
  TOVREL_TRY(take(*f, 1, c.schedule, read_schedule));
  TOVREL_TRY(take(*f, 2, c.embedding, read_embedding));
  TOVREL_TRY(take(*f, 3, c.sync, read_sync));
  TOVREL_TRY(take(*f, 4, c.summarization, read_summarization));
  TOVREL_TRY(take(*f, 5, c.qem, read_qem));
  TOVREL_TRY(take(*f, 6, c.noise, read_noise));
  TOVREL_TRY(take(*f, 7, c.digest, read_digest));
  return c;
}

// ---- patch body ----

Read<SyncPatch> read_sync_patch(const Value& v) {
  // api_key stands before enabled in this list, unlike in read_sync, so slot numbers cannot be
  // copied from one reader to the other. The order also fixes which element is which in the
  // positional form.
  auto f = RecordFields::read(v, "SyncPatch",
                              {"api_key", "enabled", "server_url", "interval_secs", "vault_id", "name"});
  if (!f) return std::unexpected(f.error());
  SyncPatch p;
  // An empty string is a given value and differs from null or a missing member, which leave the
  // optional empty and so keep what is stored.
  TOVREL_TRY(take_optional(*f, 0, p.api_key, json::read_string));
  TOVREL_TRY(take_optional(*f, 1, p.enabled, json::read_bool));
  TOVREL_TRY(take_optional(*f, 2, p.server_url, json::read_string));
  TOVREL_TRY(take_optional(*f, 3, p.interval_secs, json::read_u64));
  TOVREL_TRY(take_optional(*f, 4, p.vault_id, json::read_string));
  TOVREL_TRY(take_optional(*f, 5, p.name, json::read_string));
  return p;
}

// Unlike read_digest_llm, this records which members were sent: {"model": "m"} sets model and
// leaves base_url and api_key empty optionals, where the stored-config reader would produce an
// empty base_url.
Read<DigestLlmPatch> read_digest_llm_patch(const Value& v) {
  auto f = RecordFields::read(v, "DigestLlmPatch", {"base_url", "api_key", "model"});
  if (!f) return std::unexpected(f.error());
  DigestLlmPatch p;
  TOVREL_TRY(take_optional(*f, 0, p.base_url, json::read_string));
  TOVREL_TRY(take_optional(*f, 1, p.api_key, json::read_string));
  TOVREL_TRY(take_optional(*f, 2, p.model, json::read_string));
  return p;
}

Read<DigestPatch> read_digest_patch(const Value& v) {
  auto f = RecordFields::read(v, "DigestPatch", {"enabled", "llm"});
  if (!f) return std::unexpected(f.error());
  DigestPatch p;
  TOVREL_TRY(take_optional(*f, 0, p.enabled, json::read_bool));
  // Read by hand because take_optional() would merge missing and null, which mean different things
  // here. {} stays NotGiven, {"llm": null} becomes Clear, and {"llm": {"model": "m"}} becomes
  // Given with one member set.
  if (const Value* llm = f->get(1)) {
    if (llm->is_null()) {
      p.llm.state = DigestLlmPatchMember::State::Clear;
    } else {
      // An empty object also ends as Given, with no member set in the value.
      auto given = read_digest_llm_patch(*llm);
      if (!given) return std::unexpected(given.error());
      p.llm.state = DigestLlmPatchMember::State::Given;
      p.llm.value = std::move(*given);
    }
  }
  return p;
}

// Six sections use the same readers as the stored file, so members left out of them become
// defaults and not stored values: {"schedule": {"keep_all": true}} yields a section with intervals
// 1 and 24 whatever the file holds. Only sync and digest have patch readers that remember which
// members were given.
Read<PatchConfigBody> read_patch_body(const Value& v) {
  auto f = RecordFields::read(v, "PatchConfigBody",
                              {"context", "schedule", "embedding", "sync", "summarization", "qem", "noise", "digest"});
  if (!f) return std::unexpected(f.error());
  // The positional form of the body has no defaults to fall back on: all eight are needed.
  if (f->from_array() && f->array_size() < 8) return std::unexpected(json::invalid_length(v, "PatchConfigBody", 8));
  PatchConfigBody b;
  TOVREL_TRY(take_optional(*f, 0, b.context, read_context));
  TOVREL_TRY(take_optional(*f, 1, b.schedule, read_schedule));
  TOVREL_TRY(take_optional(*f, 2, b.embedding, read_embedding));
  TOVREL_TRY(take_optional(*f, 3, b.sync, read_sync_patch));
  TOVREL_TRY(take_optional(*f, 4, b.summarization, read_summarization));
  TOVREL_TRY(take_optional(*f, 5, b.qem, read_qem));
  TOVREL_TRY(take_optional(*f, 6, b.noise, read_noise));
  TOVREL_TRY(take_optional(*f, 7, b.digest, read_digest_patch));
  return b;
}


// Appends the members of `stored` that `typed` does not have, recursing into objects both
// hold, so that keys written by other parts of the system survive a typed rewrite.
void carry_unknown_members(nlohmann::ordered_json& typed, const Value& stored) {
  // Arrays, scalars and nulls are not merged; the typed value stands. This keeps a cleared
  // digest.llm cleared: the typed side is null, so the stored object is not copied back.
  if (!typed.is_object() || !stored.is_object()) return;
  for (const auto& [key, value] : stored.members) {
    auto it = typed.find(key);
    if (it == typed.end()) {
      // ordered_json keeps its members in a sequence, so a new key lands after the declared ones.
      // The insertion can invalidate iterators, which is harmless because `it` is looked up afresh
      // for each stored member.
      typed[key] = json::to_ordered(value);
    } else {
      // The typed value wins for a key both sides have, and the recursion adds only what is
      // missing inside it. With sync.enabled false in `typed` and a stored sync of {"enabled":
      // true, "enc_key_b64": "k"}, enabled stays false and enc_key_b64 is added.
      carry_unknown_members(*it, value);
    }
  }
}

// The refusal as its kind, line and column. The parser's texts are fixed phrases except that a
// member given twice is named, and a member name is the file's own text: it is left out, since
// this text reaches a log line and a reply.
std::string describe_without_text(const ParseError& error) {
  // Works on a copy so that the position is kept and only the message that would name the member
  // is swapped.
  ParseError bare = error;
  if (bare.duplicate_member) bare.message = "duplicate field";
  return bare.describe();
}

}  // namespace

std::filesystem::path vault_config_path(const std::filesystem::path& vault_dir) {
  return vault_dir / kVaultConfigFileName;
}

// Serves as the initializer of NoiseConfig and as the fallback of read_noise_ignored_sources,
// which keeps the strict and the loose reading on the same defaults.
std::vector<std::string> default_ignored_sources() { return {"ai-session", "ai-tool"}; }

// Leaves out allow_duplicate_members, so a repeated member refuses the text here while
// kConfigFileParse lets the last one win. An empty object is valid and gives the defaults
// throughout.
std::expected<PersistedConfig, ParseError> parse_persisted_config(std::string_view text) {
  auto value = json::parse_strict(text, json::ParseOptions{.max_depth = kConfigMaxDepth});
  if (!value) return std::unexpected(value.error());
  return read_persisted(*value);
}

// Defaults stand in for a file that is not there, not for one that is there and cannot be used. A
// file of zero length is therefore an error, and so is one that disappears between lstat and the
// read.
std::expected<PersistedConfig, std::string> load_persisted_config(const std::filesystem::path& vault_dir) {
  const auto path = vault_config_path(vault_dir);
  // lstat: a link in the file's place is not "no file" but a file that is refused below.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return PersistedConfig{};
  auto text = fs::read_file_ec(path, fs::Links::Refuse);
  if (!text) return std::unexpected("Failed to read config at " + path.string() + ": " + text.error().message());
  // Checked ahead of the parser so that bad bytes are reported as a read failure instead of as
  // invalid JSON.
  if (!json::is_valid_utf8(*text)) {
    return std::unexpected("Failed to read config at " + path.string() + ": stream did not contain valid UTF-8");
  }
  auto config = parse_persisted_config(*text);
  if (!config) {
    return std::unexpected("Config at " + path.string() + " is corrupted (invalid JSON): " +
                           describe_without_text(config.error()));
  }
  // The parser's result carries a ParseError and this function a string, so the value is moved out
  // of one expected into the other.
  return std::move(*config);
}

// ordered_json keeps insertion order, so these lines fix the order in the file. The names have to
// equal those in read_context: a name changed on one side only would not be read back, and the old
// one would return from the stored file as an unknown member.
nlohmann::ordered_json to_ordered_json(const ContextConfig& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["default_budget"] = c.default_budget;
  o["high_priority_reserve"] = c.high_priority_reserve;
  o["max_recent_turns"] = c.max_recent_turns;
  o["max_tovrels"] = c.max_tovrels;
  return o;
}

// Members equal to their default are written too, so after a rewrite the file states them
// explicitly and a later change of the defaults would not reach that vault.
nlohmann::ordered_json to_ordered_json(const ScheduleConfig& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["decay_interval_hours"] = c.decay_interval_hours;
  o["consolidation_interval_hours"] = c.consolidation_interval_hours;
  o["auto_decay"] = c.auto_decay;
  o["auto_consolidation"] = c.auto_consolidation;
  o["keep_all"] = c.keep_all;
  return o;
}

nlohmann::ordered_json to_ordered_json(const EmbeddingConfig& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["model"] = c.model;
  o["dimensions"] = c.dimensions;
  o["enabled"] = c.enabled;
  return o;
}

// Unset strings are written as null instead of being left out. The key's presence stops
// carry_unknown_members from putting the stored value back, so unsetting a member really takes
// effect. The API key goes out as it is; nothing here replaces it with kConfigSecretMask.
nlohmann::ordered_json to_ordered_json(const SyncConfig& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["enabled"] = c.enabled;
  o["server_url"] = json::or_null<nlohmann::ordered_json>(c.server_url);
  o["api_key"] = json::or_null<nlohmann::ordered_json>(c.api_key);
  o["interval_secs"] = c.interval_secs;
  o["vault_id"] = json::or_null<nlohmann::ordered_json>(c.vault_id);
  o["name"] = json::or_null<nlohmann::ordered_json>(c.name);
  return o;
}

nlohmann::ordered_json to_ordered_json(const SummarizationConfig& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["llm"] = json::or_null<nlohmann::ordered_json>(c.llm);
  return o;
}

nlohmann::ordered_json to_ordered_json(const QemConfigSection& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["warm_strength_min"] = c.warm_strength_min;
  return o;
}

// Starts from an explicit array so that an empty list is written as [] and not as null; both
// readers distinguish an empty list from a missing one.
nlohmann::ordered_json to_ordered_json(const NoiseConfig& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["ignored_sources"] = nlohmann::ordered_json::array();
  for (const auto& source : c.ignored_sources) o["ignored_sources"].push_back(source);
  return o;
}

nlohmann::ordered_json to_ordered_json(const DigestLlmConfig& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["base_url"] = c.base_url;
  o["api_key"] = json::or_null<nlohmann::ordered_json>(c.api_key);
  o["model"] = c.model;
  return o;
}

nlohmann::ordered_json to_ordered_json(const DigestConfig& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["enabled"] = c.enabled;
  // Both branches need the same type, hence the explicit null value.
  o["llm"] = c.llm ? to_ordered_json(*c.llm) : nlohmann::ordered_json(nullptr);
  return o;
}

// The order of these lines is the order of the sections in the file; top-level keys carried over
// from the stored file come after them.
nlohmann::ordered_json to_ordered_json(const PersistedConfig& c) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  o["context"] = to_ordered_json(c.context);
  o["schedule"] = to_ordered_json(c.schedule);
  o["embedding"] = to_ordered_json(c.embedding);
  o["sync"] = to_ordered_json(c.sync);
  o["summarization"] = to_ordered_json(c.summarization);
  o["qem"] = to_ordered_json(c.qem);
  o["noise"] = to_ordered_json(c.noise);
  o["digest"] = to_ordered_json(c.digest);
  return o;
}

// The typed sections are laid down first and the stored tree merged afterwards, which is what
// gives typed values precedence. A null `stored` yields the eight sections alone.
std::string config_file_form(const PersistedConfig& config, const Value* stored) {
  auto o = to_ordered_json(config);
  if (stored != nullptr) carry_unknown_members(o, *stored);
  return json::dump_file(o);
}

std::expected<void, std::string> write_persisted_config(const std::filesystem::path& vault_dir,
                                                        const PersistedConfig& config) {
  const auto path = vault_config_path(vault_dir);
  // The file is read again right before it is replaced, so members added since `config` was loaded
  // are carried too. If it is missing, refused or not valid JSON, `stored` stays empty and the new
  // file is made from `config` alone.
  std::optional<Value> stored;
  if (auto text = fs::read_file_ec(path, fs::Links::Refuse)) {
    // Uses the tolerant options so that a file with a repeated member still hands over its
    // undeclared keys.
    auto parsed = json::parse_strict(*text, kConfigFileParse);
    if (parsed) stored = std::move(*parsed);
  }
  auto written = fs::write_file_atomic_ec(path, config_file_form(config, stored ? &*stored : nullptr), 0600,
                                          fs::Links::Refuse);
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// Two stages with two kinds of error: text that does not parse is Syntax, and a tree that does not
// fit the records is Data. A truncated "{" is the first; {"qem": {"warm_strength_min": "x"}} is
// the second.
std::expected<PatchConfigBody, PatchBodyError> read_patch_config_body(std::string_view body) {
  auto value = json::parse_strict(body, json::ParseOptions{.max_depth = kConfigMaxDepth});
  if (!value) {
    // A member given twice is a shape error, not a syntax error.
    auto kind = value.error().duplicate_member ? PatchBodyError::Kind::Data : PatchBodyError::Kind::Syntax;
    return std::unexpected(PatchBodyError{kind, value.error()});
  }
  auto parsed = read_patch_body(*value);
  // Whatever the section readers refuse is a matter of shape, since the text has already parsed.
  if (!parsed) return std::unexpected(PatchBodyError{PatchBodyError::Kind::Data, parsed.error()});
  return std::move(*parsed);
}

}  // namespace tovrel
