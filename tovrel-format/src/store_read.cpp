/*
 * Turns the rows of a memory query into Tovrel values and builds text pieces for such queries: a
 * quarantine condition and LIKE patterns. Columns are read by position, so each statement must
 * select them in the order row_to_tovrel expects. A failed read of one of the first fifteen
 * columns ends the conversion with its error, while text that reads but does not parse gets a
 * fallback. No state is kept between calls.
 */
#include "tovrel-format/store_read.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "row_helpers.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel {

namespace {

constexpr const char* kUnparsableTime = "input is not an RFC 3339 date-time";

template <class T>
using Result = StoreResult<T>;

// Text that is not JSON becomes an empty object. Valid JSON of another kind, such as an array, is
// returned as it is, so callers must still check for an object.
nlohmann::json parse_context(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (value.is_discarded()) return nlohmann::json::object();
  return value;
}

std::vector<std::string> parse_tags(const std::string& text) {
  auto value = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  std::vector<std::string> tags;
  if (!value.is_array()) return tags;
  for (const auto& item : value) {
    // One element that is not a string drops the whole list, including the tags already collected.
    if (!item.is_string()) return {};
    tags.push_back(item.get<std::string>());
  }
  return tags;
}

// A column that may be missing from the statement, hold NULL or another type: absent then.
std::optional<std::string> lenient_text(const sql::Statement& row, int index) {
  auto text = row.column_text(index);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

// The result starts with " AND ", so it must follow a condition already in the WHERE clause. With
// alias "m", Exclude gives " AND NOT (m.imagined = 1 AND m.grounded = 0)": an imagined memory that
// is grounded stays in.
std::string quarantine_clause(QuarantineFilter filter, std::optional<std::string_view> alias) {
  std::string p = alias ? std::string(*alias) + "." : std::string();
  switch (filter) {
    case QuarantineFilter::Any: return {};
    case QuarantineFilter::Exclude: return " AND NOT (" + p + "imagined = 1 AND " + p + "grounded = 0)";
    case QuarantineFilter::Only: return " AND " + p + "imagined = 1 AND " + p + "grounded = 0";
  }
  return {};
}

// Columns 0 to 14 must be readable; 15 to 19 may be absent. The order is that of the upsert's
// column list without content_hash, which puts agent_id at 19.
StoreResult<Tovrel> row_to_tovrel(const sql::Statement& row, CreatedAtRepair repair) {
  Tovrel t;
  auto id = row.column_text(0);
  if (!id) return std::unexpected(id.error());
  t.id = std::move(*id);

  auto layer = row.column_text(1);
  if (!layer) return std::unexpected(layer.error());
  t.layer = parse_layer(*layer).value_or(Layer::Episodic);

  auto source = row.column_text(2);
  if (!source) return std::unexpected(source.error());
  t.source = parse_source_kind(*source).value_or(SourceKind::Interaction);

  auto privacy = row.column_text(3);
  if (!privacy) return std::unexpected(privacy.error());
  // An unknown level falls back to StrictLocal, so a damaged value does not fail the row.
  t.privacy_level = parse_privacy_level(*privacy).value_or(PrivacyLevel::StrictLocal);

  auto content = row.column_text(4);
  if (!content) return std::unexpected(content.error());
  t.content = std::move(*content);

  auto context = row.column_text(5);
  if (!context) return std::unexpected(context.error());
  t.context = parse_context(*context);

  auto strength = row.column_double(6);
  if (!strength) return std::unexpected(strength.error());
  t.strength = *strength;
  auto valence = row.column_double(7);
  if (!valence) return std::unexpected(valence.error());
  t.valence = *valence;

  auto retrievals = row.column_int32(8);
  if (!retrievals) return std::unexpected(retrievals.error());
  t.retrievals = *retrievals;
  auto imagined = row.column_int32(9);
  if (!imagined) return std::unexpected(imagined.error());
  t.imagined = *imagined != 0;
  auto grounded = row.column_int32(10);
  if (!grounded) return std::unexpected(grounded.error());
  t.grounded = *grounded != 0;

  auto created_text = row.column_text(11);
  if (!created_text) return std::unexpected(created_text.error());
  auto created = parse_rfc3339(*created_text);
  if (created) {
    t.created_at = *created;
  } else {
    // The stored text stays as it is; the row is still usable with the time of this read.
    if (repair == CreatedAtRepair::Warn) {
      std::fputs(fmt::format("[quelm-tovrel] Tovrel has corrupted created_at '{}': {}\n", *created_text,
                             kUnparsableTime)
                     .c_str(),
                 stderr);
    }
    t.created_at = clock_now();
  }

  auto last_retrieved = row.column_text_opt(12);
  if (!last_retrieved) return std::unexpected(last_retrieved.error());
  // A time that does not parse leaves the field empty, as NULL does.
  if (*last_retrieved) t.last_retrieved = parse_rfc3339(**last_retrieved);

  auto project = row.column_text_opt(13);
  if (!project) return std::unexpected(project.error());
  t.project = std::move(*project);

  auto tags = row.column_text(14);
  if (!tags) return std::unexpected(tags.error());
  t.tags = parse_tags(*tags);

  t.scope = lenient_text(row, 15).value_or("moment");
  t.content_type = lenient_text(row, 16).value_or("text");
  if (auto occurred = lenient_text(row, 17)) t.occurred_at = parse_rfc3339(*occurred);

  // Without a modified_at the created text stands in. If the text chosen does not parse, the
  // parsed creation time is used, and the current time only when that failed too.
  std::string modified_text = lenient_text(row, 18).value_or(*created_text);
  if (auto modified = parse_rfc3339(modified_text)) {
    t.modified_at = *modified;
  } else if (created) {
    t.modified_at = *created;
  } else {
    t.modified_at = clock_now();
  }

  t.agent_id = lenient_text(row, 19);
  return t;
}

StoreResult<std::vector<Tovrel>> query_tovrel_rows(sql::Statement& statement, CreatedAtRepair repair) {
  return detail::collect_rows(statement, [&](const sql::Statement& row) { return row_to_tovrel(row, repair); });
}

// SQLite's LIKE has no escape character by default, so the query must add ESCAPE '\'. For example,
// 50%_a becomes 50\%\_a.
std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// Empty text gives "%%", which matches any text that is not NULL.
std::string like_contains(std::string_view text) {
  std::string out = "%";
  out += escape_like(text);
  out += '%';
  return out;
}

}  // namespace tovrel
