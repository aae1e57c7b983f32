/*
 * Splits a raw query string into decoded name and value pairs and reads them back as text,
 * integers or booleans. Parsing decodes each piece only after splitting, so an escaped "&" or "="
 * stays part of its name or value. The typed readers fetch the stored text through get and parse
 * it on each call, so a malformed number is refused when it is read, not in parse. Path components
 * share the escape decoder but refuse bytes that are not UTF-8 instead of replacing them.
 */
#include "http/query.hpp"

#include <algorithm>
#include <charconv>

#include "tovrel-core/json.hpp"

namespace tovrel {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%XX" escapes decoded; anything else, a malformed "%" included, copied.
std::string decode_percent(std::string_view in, bool plus_is_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    const char c = in[i];
    // Both digits must lie inside the input: "%41" passes at i = 0 because 2 < 3, while a trailing
    // "%4" is copied as it stands.
    if (c == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%2B" gives 2 * 16 + 11 = 43, a "+" that stays a plus even in form decoding, since the
        // continue skips the space replacement.
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

template <class T>
std::expected<std::optional<T>, ApiError> parse_integer(const std::optional<std::string>& text) {
  if (!text) return std::optional<T>{};
  std::string_view s = *text;
  // from_chars takes no leading "+", so one is dropped here; "++5" and "+-5" are still refused
  // below.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || s.front() == '-') {
    return std::unexpected(bad_request_error());
  }
  T value{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // Refuses overflow (4294967296 as 32 bits) and trailing text ("12x"), where from_chars stops
  // early without an error.
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::unexpected(bad_request_error());
  return std::optional<T>(value);
}

}  // namespace

std::string form_decode(std::string_view component) { return json::utf8_lossy(decode_percent(component, true)); }

std::optional<std::string> percent_decode_utf8(std::string_view component) {
  std::string decoded = decode_percent(component, false);
  if (!json::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

std::expected<Query, ApiError> Query::parse(std::string_view raw, std::initializer_list<std::string_view> declared) {
  Query q;
  std::size_t start = 0;
  // At the last piece end is raw.size(), so start becomes one past it and ends the loop.
  while (start <= raw.size()) {
    auto end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view piece = raw.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    const auto eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    // Looked up before name is moved into the map.
    const bool is_declared = std::find(declared.begin(), declared.end(), name) != declared.end();
    auto [it, inserted] = q.params_.try_emplace(std::move(name), std::move(value));
    (void)it;
    // Names are compared decoded, so "a=1&%61=2" repeats "a"; an undeclared repeat keeps its first
    // value.
    if (!inserted && is_declared) return std::unexpected(bad_request_error());
  }
  return q;
}

std::optional<std::string> Query::get(std::string_view name) const {
  auto it = params_.find(name);
  if (it == params_.end()) return std::nullopt;
  return it->second;
}

bool Query::contains(std::string_view name) const { return params_.find(name) != params_.end(); }

std::expected<std::optional<std::uint64_t>, ApiError> Query::get_u64(std::string_view name) const {
  return parse_integer<std::uint64_t>(get(name));
}
std::expected<std::optional<std::uint32_t>, ApiError> Query::get_u32(std::string_view name) const {
  return parse_integer<std::uint32_t>(get(name));
}
std::expected<std::optional<bool>, ApiError> Query::get_bool(std::string_view name) const {
  auto text = get(name);
  if (!text) return std::optional<bool>{};
  if (*text == "true") return std::optional<bool>(true);
  if (*text == "false") return std::optional<bool>(false);
  return std::unexpected(bad_request_error());
}

}  // namespace tovrel
