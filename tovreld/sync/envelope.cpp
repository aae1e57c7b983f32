/*
 * Turns a memory or a deletion into the JSON text that gets sealed, and rebuilds a memory from
 * such JSON once it has been opened. Writing appends straight to one string, with the member names
 * and their order fixed in the literals. Reading goes through small typed lookups that treat a
 * missing member and one of the wrong type alike, so one bad member costs only its own field.
 * Links are parsed one by one and then reduced to one per target before the memory is returned.
 */
#include "sync/envelope.hpp"

#include <algorithm>
#include <set>
#include <string_view>
#include <vector>

#include "tovrel-core/time.hpp"

namespace tovrel::sync {
namespace {

// A missing time is still written, as null, so the member set stays constant. On reading, null is
// not a text, so the field keeps its default.
void append_time(std::string& out, const std::optional<UtcTime>& t) {
  if (t) {
    json::append_quoted(out, format_store_time(*t));
  } else {
    out += "null";
  }
}

}  // namespace

std::string build_blob_envelope(const Tovrel& memory, std::span<const TovrelLink> links,
                                const std::optional<StoredEmbedding>& embedding) {
  std::string out;
  // An estimate to avoid regrowth, not a limit: 1000 bytes of content, 384 embedding values and 3
  // links reserve 1000 + 512 + 9216 + 192 = 10920 bytes.
  out.reserve(memory.content.size() + 512 + (embedding ? embedding->values.size() * 24 : 0) + links.size() * 64);
  // Nothing sorts the members afterwards: a new one has to be inserted at its place in byte order,
  // as "content_type" stands before "context" because 'n' sorts below 'x'.
  out += "{\"content\":";
  json::append_quoted(out, memory.content);
  out += ",\"content_type\":";
  json::append_quoted(out, memory.content_type);
  out += ",\"context\":";
  out += json::dump_compact(memory.context);
  out += ",\"created_at\":";
  append_time(out, memory.created_at);
  out += ",\"embedding\":";
  if (embedding) {
    out.push_back('[');
    for (std::size_t i = 0; i < embedding->values.size(); ++i) {
      if (i > 0) out.push_back(',');
      json::append_double(out, embedding->values[i]);
    }
    out += "],\"embedding_model\":";
    json::append_quoted(out, embedding->model);
  } else {
    // Both members become null together, so a model name is not written without its values.
    out += "null,\"embedding_model\":null";
  }
  out += memory.grounded ? ",\"grounded\":true" : ",\"grounded\":false";
  out += ",\"id\":";
  json::append_quoted(out, memory.id);
  out += memory.imagined ? ",\"imagined\":true" : ",\"imagined\":false";
  out += ",\"last_retrieved\":";
  append_time(out, memory.last_retrieved);
  out += ",\"layer\":";
  json::append_quoted(out, layer_text(memory.layer));
  out += ",\"links\":[";
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (i > 0) out.push_back(',');
    out += "{\"link_type\":";
    json::append_quoted(out, link_type_text(links[i].link_type));
    out += ",\"target_id\":";
    json::append_quoted(out, links[i].target_id);
    out += ",\"weight\":";
    json::append_double(out, links[i].weight);
    out.push_back('}');
  }
  out += "],\"modified_at\":";
  append_time(out, memory.modified_at);
  out += ",\"occurred_at\":";
  append_time(out, memory.occurred_at);
  out += ",\"privacy_level\":";
  json::append_quoted(out, privacy_level_text(memory.privacy_level));
  out += ",\"project\":";
  if (memory.project) {
    json::append_quoted(out, *memory.project);
  } else {
    out += "null";
  }
  out += ",\"retrievals\":";
  out += std::to_string(memory.retrievals);
  out += ",\"scope\":";
  json::append_quoted(out, memory.scope);
  out += ",\"source\":";
  json::append_quoted(out, source_kind_text(memory.source));
  out += ",\"strength\":";
  json::append_double(out, memory.strength);
  out += ",\"tags\":[";
  for (std::size_t i = 0; i < memory.tags.size(); ++i) {
    if (i > 0) out.push_back(',');
    json::append_quoted(out, memory.tags[i]);
  }
  out += "],\"valence\":";
  json::append_double(out, memory.valence);
  out.push_back('}');
  return out;
}

std::string tombstone_envelope(std::string_view memory_id, std::optional<std::string_view> deleted_at) {
  // The trailing comma is sound because "id" follows with or without a time; "deleted",
  // "deleted_at", "id" is also ascending byte order.
  std::string out = "{\"deleted\":true,";
  if (deleted_at) {
    out += "\"deleted_at\":";
    json::append_quoted(out, *deleted_at);
    out.push_back(',');
  }
  out += "\"id\":";
  json::append_quoted(out, memory_id);
  out.push_back('}');
  return out;
}

namespace {

// Member `name` when it is of `kind`; nullptr otherwise.
const json::Value* typed_member(const json::Value& object, std::string_view name, json::Value::Kind kind) {
  const json::Value* v = json::member(&object, name);
  return v != nullptr && v->kind == kind ? v : nullptr;
}

const json::Value* text_of(const json::Value& object, std::string_view name) {
  return typed_member(object, name, json::Value::Kind::String);
}

// Asks is_number() instead of naming one kind, so a value such as a weight is not tied to the
// Integer kind that "retrievals" insists on.
const json::Value* number_of(const json::Value& object, std::string_view name) {
  const json::Value* v = json::member(&object, name);
  return v != nullptr && v->is_number() ? v : nullptr;
}

// Keeps an absent flag apart from a false one; the caller picks the default.
std::optional<bool> flag_of(const json::Value& object, std::string_view name) {
  if (const json::Value* v = typed_member(object, name, json::Value::Kind::Bool)) return v->boolean;
  return std::nullopt;
}

// Gives nothing both for a missing member and for a text that does not parse. A caller that must
// tell these apart has to look at text_of as well, as the reading of "modified_at" does.
std::optional<UtcTime> time_of(const json::Value& object, std::string_view name) {
  if (const json::Value* v = text_of(object, name)) return parse_rfc3339(v->text);
  return std::nullopt;
}

}  // namespace

// The returned view points into `envelope`, so it must not outlive it.
std::optional<std::string_view> envelope_id(const json::Value& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  if (const json::Value* id = text_of(envelope, "id")) return std::string_view(id->text);
  return std::nullopt;
}

namespace {

// A memory holds one link to each target, as a capture's memory does (the links' table is keyed so):
// of links an envelope names one target with more than once, the last stands, as writing them in
// order would leave it, and the others are dropped before anything is written. What a copy's links
// cost is then bounded as a capture's are: one row a target the vault holds, within the envelope's
// bound.
void keep_one_link_a_target(std::vector<TovrelLink>& links) {
  // These views point into the links' own strings. Once links are moved out below, only the set's
  // size may be relied on, not its contents.
  std::set<std::string_view> seen;
  std::vector<bool> keep(links.size(), false);
  // Walking backwards makes the first insertion of a target its last occurrence: targets A, B, A
  // give keep = false, true, true, leaving B and then the second A in their original order.
  for (std::size_t i = links.size(); i-- > 0;) keep[i] = seen.insert(links[i].target_id).second;
  if (seen.size() == links.size()) return;
  std::vector<TovrelLink> kept;
  kept.reserve(seen.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    if (keep[i]) kept.push_back(std::move(links[i]));
  }
  links = std::move(kept);
}

}  // namespace

std::optional<UtcTime> envelope_deleted_at(const json::Value& envelope) {
  if (!envelope.is_object()) return std::nullopt;
  const json::Value* at = text_of(envelope, "deleted_at");
  return at != nullptr ? parse_rfc3339(at->text) : std::nullopt;
}

PulledMemory memory_from_envelope(const json::Value& envelope, std::string_view blob_memory_id,
                                  std::string_view plaintext, UtcTime received_at) {
  // Static, so the reference `e` stays valid for the whole call and the empty object is built
  // once. Every lookup then misses, and a non-object envelope takes the same path as an empty one.
  static const json::Value kEmpty = [] {
    json::Value v;
    v.kind = json::Value::Kind::Object;
    return v;
  }();
  const json::Value& e = envelope.is_object() ? envelope : kEmpty;
  PulledMemory pulled;
  Tovrel& m = pulled.memory;
  // Defaults go in first; the steps below only overwrite what the envelope supplies.
  m.source = SourceKind::System;
  m.context = nlohmann::json::object();
  m.created_at = received_at;
  m.modified_at = received_at;

  const json::Value* id = text_of(e, "id");
  m.id = id != nullptr ? id->text : std::string(blob_memory_id);
  const json::Value* content = text_of(e, "content");
  // An object without a text "content" also ends here, with its entire plaintext as the content.
  m.content = content != nullptr ? content->text : std::string(plaintext);
  // Two fallbacks differ: without a text "layer" the field keeps its initial value, while an
  // unknown name gives Episodic.
  if (const json::Value* layer = text_of(e, "layer")) {
    m.layer = parse_layer(layer->text).value_or(Layer::Episodic);
  }
  if (const json::Value* source = text_of(e, "source")) {
    m.source = parse_source_kind(source->text).value_or(SourceKind::System);
  }
  // Taken whatever its JSON type, unlike the other members.
  if (const json::Value* context = e.find("context")) m.context = json::to_nlohmann(*context);
  if (const json::Value* tags = typed_member(e, "tags", json::Value::Kind::Array)) {
    for (const json::Value& tag : tags->items) {
      if (tag.is_string()) m.tags.push_back(tag.text);
    }
  }
  // Out-of-range numbers are pulled to the nearest bound, not dropped: a valence of 1.5 becomes
  // 1.0, a strength of -1 becomes 0.0.
  if (const json::Value* valence = number_of(e, "valence")) m.valence = std::clamp(valence->number, -1.0, 1.0);
  if (const json::Value* strength = number_of(e, "strength")) m.strength = std::clamp(strength->number, 0.0, 2.0);
  if (const json::Value* project = text_of(e, "project")) m.project = project->text;
  if (const json::Value* scope = text_of(e, "scope")) m.scope = scope->text;
  if (const json::Value* privacy = text_of(e, "privacy_level")) {
    // An unknown level name falls to StrictLocal.
    m.privacy_level = parse_privacy_level(privacy->text).value_or(PrivacyLevel::StrictLocal);
  }
  if (const json::Value* type = text_of(e, "content_type")) m.content_type = type->text;
  m.occurred_at = time_of(e, "occurred_at");
  const std::optional<UtcTime> created = time_of(e, "created_at");
  if (created) m.created_at = *created;
  // Three cases: a readable time is used; a text that does not parse leaves `received_at`; with no
  // text at all, the creation time stands in if one was read.
  if (text_of(e, "modified_at") != nullptr) {
    if (auto modified = time_of(e, "modified_at")) m.modified_at = *modified;
  } else if (created) {
    m.modified_at = *created;
  }
  m.imagined = flag_of(e, "imagined").value_or(false);
  m.grounded = flag_of(e, "grounded").value_or(false);
  if (const json::Value* retrievals = typed_member(e, "retrievals", json::Value::Kind::Integer)) {
    // A negative or overflowing count leaves the field at its default.
    if (!retrievals->negative && !retrievals->overflow) {
      m.retrievals = static_cast<std::int32_t>(static_cast<std::uint32_t>(retrievals->magnitude & 0xffffffffu));
    }
  }
  m.last_retrieved = time_of(e, "last_retrieved");
  if (const json::Value* links = typed_member(e, "links", json::Value::Kind::Array)) {
    for (const json::Value& item : links->items) {
      // A malformed link is dropped alone; its neighbours are still read.
      if (auto link = link_from_json(item)) m.links.push_back(std::move(*link));
    }
    // Runs after the whole list is parsed, so a malformed later link cannot displace a valid
    // earlier one to the same target.
    keep_one_link_a_target(m.links);
  }
  if (const json::Value* embedding = typed_member(e, "embedding", json::Value::Kind::Array)) {
    std::vector<double> values;
    for (const json::Value& item : embedding->items) {
      if (item.is_number()) values.push_back(item.number);
    }
    // An empty array, or one without any number, leaves both the embedding and its model absent.
    if (!values.empty()) {
      pulled.embedding = std::move(values);
      if (const json::Value* model = text_of(e, "embedding_model")) pulled.embedding_model = model->text;
    }
  }
  return pulled;
}

std::optional<TovrelLink> link_from_json(const json::Value& value) {
  if (!value.is_object()) return std::nullopt;
  const json::Value* target = value.find("target_id");
  const json::Value* weight = value.find("weight");
  const json::Value* type = value.find("link_type");
  if (target == nullptr || !target->is_string() || weight == nullptr || !weight->is_number() || type == nullptr ||
      !type->is_string()) {
    return std::nullopt;
  }
  auto link_type = parse_link_type(type->text);
  // An unknown type rejects the link instead of taking a substitute, unlike the memory's layer or
  // source.
  if (!link_type) return std::nullopt;
  return TovrelLink{target->text, weight->number, *link_type};
}

}  // namespace tovrel::sync
