#pragma once
// The tag filter of a search or an export ("tags": the memories carrying every one of them).
// Each tag costs one LIKE over every candidate row under the store lock, so the list is read
// without repeats and its length is bounded.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "http/api_error.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

// More distinct tags than this in one filter are refused: a memory keeps at most eight tags.
inline constexpr std::size_t kMaxFilterTags = 64;

// An array of strings, each kept once in its first place (a repeat selects nothing more).
std::expected<std::vector<std::string>, json::ParseError> read_tag_filter(const json::Value& value);

// The 400 for a filter of more than kMaxFilterTags tags; nothing for any other.
std::optional<ApiError> tag_filter_error(const std::optional<std::vector<std::string>>& tags);

}  // namespace tovrel
