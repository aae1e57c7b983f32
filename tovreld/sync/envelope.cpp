#include "sync/envelope.hpp"

#include "tovrel-core/time.hpp"

namespace tovrel::sync {
namespace {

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
  out.reserve(memory.content.size() + 512 + (embedding ? embedding->values.size() * 24 : 0) + links.size() * 64);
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

std::string tombstone_envelope(std::string_view memory_id) {
  std::string out = "{\"deleted\":true,\"id\":";
  json::append_quoted(out, memory_id);
  out.push_back('}');
  return out;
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
  if (!link_type) return std::nullopt;
  return TovrelLink{target->text, weight->number, *link_type};
}

}  // namespace tovrel::sync
