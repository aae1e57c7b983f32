/*
 * Turns JSON into ImportMemory values for both carriers of an import. A parsed ImportBody goes
 * through read_import_body, while anything else goes through import_lines_text to get the text and
 * then read_import_lines to split and parse it. Both paths end in read_import_memory, so a record
 * follows the same rules whichever way it came. They differ on failure: a body stops at its first
 * unreadable record, while lines keep each error beside its line number and go on.
 */
#include "routes/import_records.hpp"

#include <utility>

#include "http/query.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {

namespace {

// Parse depth as the reader counts it: nesting of kImportMaxDepth levels is already refused.
const json::ParseOptions kParse{.max_depth = kImportMaxDepth - 1};

std::expected<nlohmann::json, json::ParseError> read_any(const json::Value& v) { return json::to_nlohmann(v); }

std::expected<std::vector<ImportMemory>, json::ParseError> read_memory_list(const json::Value& list) {
  if (!list.is_array()) {
    return std::unexpected(
        json::error_at(list, "invalid type: " + std::string(json::type_name_of(list)) + ", expected a sequence"));
  }
  std::vector<ImportMemory> out;
  out.reserve(list.items.size());
  for (const json::Value& item : list.items) {
    auto memory = read_import_memory(item);
    // The records already read are dropped with the list, and the caller gets the error of the
    // first bad one.
    if (!memory) return std::unexpected(memory.error());
    out.push_back(std::move(*memory));
  }
  return out;
}

}  // namespace

// The numbers given to the field readers below are positions in this name list, so inserting or
// moving a name means renumbering them. The array form of a record depends on the same order.
std::expected<ImportMemory, json::ParseError> read_import_memory(const json::Value& value) {
  auto fields = json::RecordFields::read(value, "ImportMemory",
                                         {"id", "content", "layer", "source", "context", "tags", "valence", "strength",
                                          "privacy_level", "project", "imagined", "grounded"});
  if (!fields) return std::unexpected(fields.error());
  ImportMemory m;
  // Content is read ahead of id, so a record with both missing content and a mistyped id reports
  // the content.
  auto text = json::read_required(value, *fields, 1, "content", json::read_string);
  if (!text) return std::unexpected(text.error());
  m.content = std::move(*text);

  TOVREL_TRY(json::read_optional(*fields, 0, m.id, json::read_string));
  TOVREL_TRY(json::read_optional(*fields, 2, m.layer, json::read_string));
  TOVREL_TRY(json::read_optional(*fields, 3, m.source, json::read_string));
  TOVREL_TRY(json::read_optional(*fields, 4, m.context, read_any));
  TOVREL_TRY(json::read_optional(*fields, 5, m.tags, json::read_string_list));
  TOVREL_TRY(json::read_optional(*fields, 6, m.valence, json::read_f64));
  TOVREL_TRY(json::read_optional(*fields, 7, m.strength, json::read_f64));
  TOVREL_TRY(json::read_optional(*fields, 8, m.privacy_level, json::read_string));
  TOVREL_TRY(json::read_optional(*fields, 9, m.project, json::read_string));
  // Absent is false; null is a value of the wrong type.
  TOVREL_TRY(json::read_given(*fields, 10, m.imagined, json::read_bool));
  TOVREL_TRY(json::read_given(*fields, 11, m.grounded, json::read_bool));
  return m;
}

std::expected<std::vector<ImportMemory>, json::ParseError> read_import_body(const json::Value& value) {
  auto fields = json::RecordFields::read(value, "ImportBody", {"memories"});
  if (!fields) return std::unexpected(fields.error());
  return json::read_required(value, *fields, 0, "memories", read_memory_list);
}

std::vector<ImportLine> read_import_lines(std::string_view text) {
  std::vector<ImportLine> out;
  std::size_t number = 0;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const bool ended = end != std::string_view::npos;
    if (!ended) end = text.size();
    std::string_view line = text.substr(start, end - start);
    // Only a line ended by a line feed loses its carriage return here; on an unended last line it
    // stays and is left to the parser as white space.
    if (ended && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    start = end + 1;
    ++number;
    if (unicode_trim(line).empty()) continue;
    // The error is a placeholder that both branches below overwrite.
    ImportLine entry{number, std::unexpected(json::ParseError{})};
    if (auto value = json::parse_strict(line, kParse)) {
      entry.record = read_import_memory(*value);
    } else {
      entry.record = std::unexpected(std::move(value.error()));
    }
    out.push_back(std::move(entry));
  }
  return out;
}

std::string import_lines_text(std::string_view body) {
  // A body that fails to parse, or parses to something other than a string, falls through to the
  // raw bytes.
  if (auto value = json::parse_strict(body, kParse); value && value->is_string()) return std::move(value->text);
  return json::utf8_lossy(body);
}

}  // namespace tovrel
