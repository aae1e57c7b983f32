/*
 * Trims a credential and accepts it only if what remains is printable ASCII, so control characters
 * and non-ASCII text end in an error that names the source. The optional form runs the same check
 * first and then turns an empty result into no value.
 */
#include "tovrel-core/credentials.hpp"

#include <algorithm>

#include "tovrel-core/text.hpp"

namespace tovrel {

bool is_sendable_credential(std::string_view value) {
  // An empty value passes too, so read_credential() returns blank input as an empty string, not an
  // error.
  return std::all_of(value.begin(), value.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b >= 0x20 && b <= 0x7e;
  });
}

std::expected<std::string, std::string> read_credential(std::string_view given, std::string_view source) {
  std::string key = unicode_trim(given);
  if (!is_sendable_credential(key)) {
    return std::unexpected(std::string(source) + " " + std::string(kUnsendableCredentialText));
  }
  return key;
}

std::expected<std::optional<std::string>, std::string> read_optional_credential(std::string_view given,
                                                                                std::string_view source) {
  auto key = read_credential(given, source);
  if (!key) return std::unexpected(std::move(key.error()));
  if (key->empty()) return std::nullopt;
  return std::optional<std::string>(std::move(*key));
}

}  // namespace tovrel
