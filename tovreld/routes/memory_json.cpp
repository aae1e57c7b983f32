/*
 * Turns a stored memory into JSON in two ways. tovrel_to_json builds a json tree through the small
 * field writers, while memory_view flattens the record into a MemoryView that the serializers
 * append to a string as text, field by field. The two forms differ in how they format times and
 * name the source, so they are not interchangeable. The rest helps the routes: a 200 reply from
 * one view, a cleaned client name from a request header, and a rough token count passed on to a
 * metric. Nothing here keeps state between calls.
 */
#include "routes/memory_json.hpp"

#include <cmath>

#include "tovrel-core/json.hpp"
#include "tovrel-core/utf8.hpp"
#include "tovrel-format/store_save.hpp"

namespace tovrel {

namespace tovrel_field_writer {

namespace {
// Inserts the key if it is missing and otherwise hands back the existing value, so writing a name
// twice keeps the last value.
nlohmann::json& slot(nlohmann::json& map, std::string_view name) { return map[std::string(name)]; }
}  // namespace

void optional_time(nlohmann::json& map, std::string_view name, const std::optional<UtcTime>& value) {
  // Both arms are wrapped in nlohmann::json because the conditional needs one common type. An
  // absent time still gets its key, with null.
  slot(map, name) = value ? nlohmann::json(format_z_time(*value)) : nlohmann::json(nullptr);
}
void optional_text(nlohmann::json& map, std::string_view name, const std::optional<std::string>& value) {
  slot(map, name) = value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}
void time(nlohmann::json& map, std::string_view name, UtcTime value) { slot(map, name) = format_z_time(value); }
void tags(nlohmann::json& map, std::string_view name, const std::vector<std::string>& value) {
  slot(map, name) = value;
}
void privacy_level(nlohmann::json& map, std::string_view name, PrivacyLevel value) {
  slot(map, name) = std::string(privacy_level_text(value));
}
void text(nlohmann::json& map, std::string_view name, std::string_view value) { slot(map, name) = std::string(value); }
void flag(nlohmann::json& map, std::string_view name, bool value) { slot(map, name) = value; }
void number(nlohmann::json& map, std::string_view name, double value) {
  // JSON has no NaN or infinity, so such a value is stored as null.
  slot(map, name) = std::isfinite(value) ? nlohmann::json(value) : nlohmann::json(nullptr);
}
void count(nlohmann::json& map, std::string_view name, std::int64_t value) { slot(map, name) = value; }

}  // namespace tovrel_field_writer

// Copies out of the record and leaves it unchanged. Absent optional fields appear as null, except
// agent_id, whose key is left out altogether.
nlohmann::json tovrel_to_json(const Tovrel& m) {
  namespace w = tovrel_field_writer;
  nlohmann::json map = nlohmann::json::object();
  w::text(map, "id", m.id);
  w::text(map, "layer", layer_text(m.layer));
  w::text(map, "source", source_kind_json_text(m.source));
  w::text(map, "content", m.content);
  map["context"] = m.context;
  // Starts as an explicit array so that a memory without links gives [] and not null.
  nlohmann::json links = nlohmann::json::array();
  for (const auto& link : m.links) {
    nlohmann::json l = nlohmann::json::object();
    w::text(l, "target_id", link.target_id);
    w::number(l, "weight", link.weight);
    w::text(l, "link_type", link_type_text(link.link_type));
    links.push_back(std::move(l));
  }
  map["links"] = std::move(links);
  w::number(map, "strength", m.strength);
  w::number(map, "valence", m.valence);
  w::count(map, "retrievals", m.retrievals);
  w::flag(map, "imagined", m.imagined);
  w::flag(map, "grounded", m.grounded);
  w::time(map, "created_at", m.created_at);
  w::time(map, "modified_at", m.modified_at);
  w::optional_time(map, "last_retrieved", m.last_retrieved);
  w::optional_text(map, "project", m.project);
  w::tags(map, "tags", m.tags);
  w::privacy_level(map, "privacy_level", m.privacy_level);
  w::text(map, "scope", m.scope);
  w::text(map, "content_type", m.content_type);
  w::optional_time(map, "occurred_at", m.occurred_at);
  if (m.agent_id) w::text(map, "agent_id", *m.agent_id);
  return map;
}

// Takes the record by value so that its strings, tags and context can be moved out; a caller that
// still needs its own must pass a copy. Score, evidence, the skip fields and matched_id are not
// set here and keep the view's defaults.
MemoryView memory_view(Tovrel m) {
  MemoryView v;
  v.id = std::move(m.id);
  v.layer = std::string(layer_text(m.layer));
  v.source = std::string(source_kind_text(m.source));
  v.privacy_level = std::string(privacy_level_text(m.privacy_level));
  v.content = std::move(m.content);
  v.context = std::move(m.context);
  v.strength = m.strength;
  v.valence = m.valence;
  v.retrievals = m.retrievals;
  // The same count goes out under two names, so both must be set together.
  v.retrieval_count = m.retrievals;
  v.imagined = m.imagined;
  v.grounded = m.grounded;
  v.created_at = format_store_time(m.created_at);
  v.modified_at = format_store_time(m.modified_at);
  if (m.last_retrieved) v.last_retrieved = format_store_time(*m.last_retrieved);
  v.project = std::move(m.project);
  v.tags = std::move(m.tags);
  v.links.reserve(m.links.size());
  for (auto& link : m.links) {
    v.links.push_back({std::move(link.target_id), link.weight, std::string(link_type_text(link.link_type))});
  }
  v.scope = std::move(m.scope);
  v.content_type = std::move(m.content_type);
  if (m.occurred_at) v.occurred_at = format_store_time(*m.occurred_at);
  return v;
}

namespace {

// Writes the comma before the name, so only the first key of an object passes first = true:
// "layer" gives ,"layer": in the output. The name is not escaped and must need no escaping.
void key(std::string& out, std::string_view name, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += name;
  out += "\":";
}

void opt_text(std::string& out, const std::optional<std::string>& value) {
  if (value) {
    json::append_quoted(out, *value);
  } else {
    out += "null";
  }
}

}  // namespace

// Appends to out without clearing it, which lets the list form reuse it. Keys come out in the
// order of the calls below.
void serialize_memory_view(std::string& out, const MemoryView& v) {
  out += '{';
  key(out, "id", true);
  json::append_quoted(out, v.id);
  key(out, "layer");
  json::append_quoted(out, v.layer);
  key(out, "source");
  json::append_quoted(out, v.source);
  key(out, "privacy_level");
  json::append_quoted(out, v.privacy_level);
  key(out, "content");
  json::append_quoted(out, v.content);
  key(out, "context");
  out += json::dump_compact(v.context);
  key(out, "strength");
  json::append_double(out, v.strength);
  key(out, "valence");
  json::append_double(out, v.valence);
  // The one key that is left out when unset; the other optional fields are written as null. Since
  // each later key brings its own comma, the gap leaves valid JSON.
  if (v.score) {
    key(out, "score");
    json::append_double(out, *v.score);
  }
  key(out, "retrievals");
  out += std::to_string(v.retrievals);
  key(out, "retrieval_count");
  out += std::to_string(v.retrieval_count);
  key(out, "imagined");
  out += v.imagined ? "true" : "false";
  key(out, "grounded");
  out += v.grounded ? "true" : "false";
  key(out, "created_at");
  json::append_quoted(out, v.created_at);
  key(out, "modified_at");
  json::append_quoted(out, v.modified_at);
  key(out, "last_retrieved");
  opt_text(out, v.last_retrieved);
  key(out, "project");
  opt_text(out, v.project);
  key(out, "tags");
  out += '[';
  for (std::size_t i = 0; i < v.tags.size(); ++i) {
    if (i > 0) out += ',';
    json::append_quoted(out, v.tags[i]);
  }
  out += ']';
  key(out, "links");
  out += '[';
  for (std::size_t i = 0; i < v.links.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"target_id\":";
    json::append_quoted(out, v.links[i].target_id);
    key(out, "weight");
    json::append_double(out, v.links[i].weight);
    key(out, "link_type");
    json::append_quoted(out, v.links[i].link_type);
    out += '}';
  }
  out += ']';
  key(out, "scope");
  json::append_quoted(out, v.scope);
  key(out, "content_type");
  json::append_quoted(out, v.content_type);
  key(out, "occurred_at");
  opt_text(out, v.occurred_at);
  key(out, "evidence");
  out += '[';
  for (std::size_t i = 0; i < v.evidence.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"memory_id\":";
    json::append_quoted(out, v.evidence[i].memory_id);
    out += ",\"relationship\":";
    json::append_quoted(out, v.evidence[i].relationship);
    out += '}';
  }
  out += ']';
  key(out, "skipped");
  out += v.skipped ? "true" : "false";
  key(out, "skip_reason");
  opt_text(out, v.skip_reason);
  key(out, "matched_id");
  opt_text(out, v.matched_id);
  out += '}';
}

void serialize_memory_views(std::string& out, const std::vector<MemoryView>& views) {
  out += '[';
  for (std::size_t i = 0; i < views.size(); ++i) {
    if (i > 0) out += ',';
    serialize_memory_view(out, views[i]);
  }
  out += ']';
}

http::Response memory_view_reply(const MemoryView& view) {
  std::string body;
  serialize_memory_view(body, view);
  return http::Response::json(200, std::move(body));
}

// Falls back to "http" when the header is absent, holds a byte outside tab and printable ASCII, or
// has no usable character left. Otherwise unlisted characters are dropped: "my/app 1.0" becomes
// "myapp 1.0".
std::string request_client_name(const http::Headers& headers) {
  const auto value = headers.get("x-tovrel-client");
  if (!value) return "http";
  // One bad byte rejects the whole value, before any filtering starts.
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return "http";
  }
  std::string name;
  for (char c : utf8::trim_white_space(*value)) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ' ||
                      c == '-' || c == '.' || c == '_';
    if (!keep) continue;
    name.push_back(c);
    // Counts kept characters only, so dropped ones do not use up the limit of 64.
    if (name.size() == 64) break;
  }
  return name.empty() ? std::string("http") : name;
}

// One token per four characters, rounded down but never below 1: 3 characters give 0 + 1 = 1, 7
// give 1, 8 give 2, and empty text gives 1.
std::int64_t token_estimate(std::string_view text) {
  std::int64_t chars = 0;
  for (unsigned char c : text) {
    // Skips UTF-8 continuation bytes (10xxxxxx), so a two-byte letter such as é counts once.
    if ((c & 0xC0) != 0x80) ++chars;
  }
  return chars / 4 + (chars < 4 ? 1 : 0);
}

// Since the estimate is at least 1, a call with empty text still counts.
void bump_route_metric(sql::Connection& conn, std::string_view key, std::string_view text) {
  const std::int64_t estimate = token_estimate(text);
  (void)add_to_app_metric(conn, key, estimate);  // a lost count is not worth failing the request
}

}  // namespace tovrel
