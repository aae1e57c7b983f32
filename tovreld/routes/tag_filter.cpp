/*
 * Turns a tag filter's JSON value into distinct tags and judges their number, which counts what is
 * left once repeats are dropped.
 */
#include "routes/tag_filter.hpp"

#include <string_view>
#include <unordered_set>

namespace tovrel {

std::expected<std::vector<std::string>, json::ParseError> read_tag_filter(const json::Value& value) {
  auto tags = json::read_string_list(value);
  if (!tags) return std::unexpected(tags.error());
  std::vector<std::string> distinct;
  // The views point into `tags`, which does not change while they live.
  std::unordered_set<std::string_view> seen;
  for (const std::string& tag : *tags) {
    // `second` is true only for a tag not met before, so "b", "a", "b" gives "b", "a".
    if (seen.insert(tag).second) distinct.push_back(tag);
  }
  return distinct;
}

std::optional<ApiError> tag_filter_error(const std::optional<std::vector<std::string>>& tags) {
  // An absent filter passes like an empty one; 64 tags pass and 65 are refused.
  if (!tags || tags->size() <= kMaxFilterTags) return std::nullopt;
  return new_api_error("bad_request",
                       "Too many tags: a tag filter holds at most " + std::to_string(kMaxFilterTags) +
                           " distinct tags, this one " + std::to_string(tags->size()) + ".",
                       400);
}

}  // namespace tovrel
