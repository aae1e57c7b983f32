#pragma once
// The records of POST /import and their two carriers: an ImportBody ({"memories": [...]}) or
// JSON Lines, one record a line (the raw body, or one JSON string holding the lines).
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovrel-core/json.hpp"

namespace tovrel {

// One memory to import. Written as an object (members by name, others ignored) or as an array
// of the values in this order (missing trailing values take the defaults; content is required).
// Types are never converted; null counts as absent, except for content, imagined and grounded.
struct ImportMemory {
  std::optional<std::string> id;
  std::string content;
  std::optional<std::string> layer;
  std::optional<std::string> source;
  std::optional<nlohmann::json> context;
  std::optional<std::vector<std::string>> tags;
  std::optional<double> valence;
  std::optional<double> strength;
  std::optional<std::string> privacy_level;
  std::optional<std::string> project;
  bool imagined = false;
  bool grounded = false;
};

// Records nested this deep or deeper (the record or body itself counting as the first level)
// are unreadable.
inline constexpr std::size_t kImportMaxDepth = 128;

std::expected<ImportMemory, json::ParseError> read_import_memory(const json::Value& value);

// The `memories` of an ImportBody (its other members are ignored); one unreadable record makes
// the whole body unreadable.
std::expected<std::vector<ImportMemory>, json::ParseError> read_import_body(const json::Value& value);

// One line of JSON Lines that is not blank: its record, or why it could not be read (never a
// quote of the line).
struct ImportLine {
  std::size_t number = 0;  // 1-based
  std::expected<ImportMemory, json::ParseError> record;
};

// Splits the text at line feeds (a carriage return before one goes with it) and reads each line
// that holds anything but Unicode white space as one record; spaces, tabs and carriage returns
// may surround it. Blank lines are passed over; every other line is listed, read or not.
std::vector<ImportLine> read_import_lines(std::string_view text);

// The text of JSON Lines that a body carries when it is not an ImportBody: the content of the
// body when the body is exactly one JSON string (white space around it allowed), else the
// body's bytes with each ill-formed UTF-8 sequence replaced by U+FFFD.
std::string import_lines_text(std::string_view body);

}  // namespace tovrel
