#pragma once
// Query strings and path components: form-urlencoded decoding and typed parameter reads.
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "http/api_error.hpp"

namespace tovrel {

// Decodes one form-urlencoded component: "+" is a space, "%XX" a byte (a "%" not followed by
// two hexadecimal digits stays as it is); bytes that are not UTF-8 become U+FFFD.
std::string form_decode(std::string_view component);
// Decodes "%XX" escapes only ("+" stays); no value when the result is not UTF-8. For path
// parameters.
std::optional<std::string> percent_decode_utf8(std::string_view component);

// A query string read in form-urlencoded form. Pairs are separated by "&" (empty pieces
// skipped), name and value by the first "="; a piece without "=" has the empty value.
// Parameters the handler does not declare are ignored.
class Query {
 public:
  // 400 "bad_request" when one of the declared parameters is given twice.
  static std::expected<Query, ApiError> parse(std::string_view raw,
                                              std::initializer_list<std::string_view> declared);

  std::optional<std::string> get(std::string_view name) const;
  bool contains(std::string_view name) const;
  const std::map<std::string, std::string, std::less<>>& params() const { return params_; }

  // Typed reads: absent gives no value; present but not of the type answers 400 (an empty
  // value is not a number).
  std::expected<std::optional<std::uint64_t>, ApiError> get_u64(std::string_view name) const;
  std::expected<std::optional<std::uint32_t>, ApiError> get_u32(std::string_view name) const;
  // "true" or "false" only.
  std::expected<std::optional<bool>, ApiError> get_bool(std::string_view name) const;

 private:
  std::map<std::string, std::string, std::less<>> params_;
};

}  // namespace tovrel
