/*
 * Turns HTTP request input into checked values and failures into JSON error replies. Request
 * bodies pass a content type check, a size check and a strict JSON parse; query strings are split,
 * decoded and stored as text, which the typed getters convert when asked. Failures on these paths
 * travel as an ApiError, a status with a JSON body, until to_response serializes it. Database
 * errors are mapped to readable messages by searching their text, and plain replies made elsewhere
 * can be rewritten into the same nested error shape. A flat shape exists beside it for
 * authentication failures.
 */
#include "errors.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>

namespace tovrel {

namespace {

// Builds {"error":{"code":...,"message":...}}, the shape shared by ApiError bodies and rewritten
// rejections. In flat_error_response "error" is a string instead, so a client cannot read both
// shapes the same way.
nlohmann::json nested_body(std::string_view code, std::string message) {
  nlohmann::json inner = nlohmann::json::object();
  inner["code"] = std::string(code);
  inner["message"] = std::move(message);
  nlohmann::json body = nlohmann::json::object();
  body["error"] = std::move(inner);
  return body;
}

// Visible ASCII, space and tab: what a header value must hold to be read as text.
bool is_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
  }
  return true;
}

// Folds ASCII letters alone and ignores the locale, so header comparisons through iequal give the
// same answer on any system.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Refuses controls, space, DEL, bytes above ASCII and the listed separators. '+' and '.' pass,
// which subtypes such as "vnd.api+json" need.
bool is_token_char(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  constexpr std::string_view separators = "()<>@,;:\\\"/[]?={}";
  return separators.find(static_cast<char>(c)) == std::string_view::npos;
}

bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    if (!is_token_char(c)) return false;
  }
  return true;
}

// Returns -1 for a character that is no hex digit; decode_percent tests for it before combining
// two digits.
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
    // Both digits must lie inside the input: "%41" has size 3, so 0 + 2 < 3 holds and it becomes
    // "A", while a trailing "%4" is copied as it stands.
    if (c == '%' && i + 2 < in.size()) {
      const int hi = hex_value(in[i + 1]);
      const int lo = hex_value(in[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        // Skips the two digits, the loop's own step the '%'. Decoded output is never scanned
        // again, so "%2541" gives "%41" and not "A".
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the length of the maximal
// invalid prefix (at least 1).
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  // The cast matters where char is signed: a byte such as 0xE2 would be negative and pass the
  // ASCII test below.
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t need = 0;
  // Bounds for the second byte alone. The cases below narrow them to shut out overlong forms
  // (after E0 and F0), surrogates (after ED) and code points above U+10FFFF (after F4); C0, C1 and
  // F5 upwards never start a sequence.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (std::size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char x = b(i + k);
    const unsigned char l = k == 1 ? lo : 0x80;
    const unsigned char h = k == 1 ? hi : 0xbf;
    if (x < l || x > h) return 0;
    // Counts the bytes accepted so far, for a failure at the next one. In E2 82 41 the 82 fits,
    // bad becomes 2, and 41 fails: the caller replaces two bytes at once and reads 41 again as
    // "A".
    bad = k + 1;
  }
  return need + 1;
}

// Copies valid sequences and puts one U+FFFD in place of each invalid prefix. Progress is certain
// because bad is at least 1 whenever the length is 0.
std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t bad = 1;
    const std::size_t n = utf8_sequence(s, i, bad);
    if (n > 0) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out.append("\xEF\xBF\xBD");
      i += bad;
    }
  }
  return out;
}

// A missing parameter yields an empty optional, whereas one that is present but empty is an error.
// The whole text must be the number: "12x" stops early and is refused, as is a value that
// overflows T.
template <class T>
std::expected<std::optional<T>, ApiError> parse_integer(const std::optional<std::string>& text) {
  if (!text) return std::optional<T>{};
  std::string_view s = *text;
  // from_chars takes no leading '+', so one is removed here: "+5" reads as 5, "++5" is refused.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+' || (s.front() == '-' && std::is_unsigned_v<T>)) {
    return std::unexpected(bad_request_error());
  }
  T value{};
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::unexpected(bad_request_error());
  return std::optional<T>(value);
}

}  // namespace

// The status is kept beside the body, not inside it; to_response puts it on the reply.
ApiError new_api_error(std::string_view code, std::string message, std::uint16_t status) {
  return ApiError{status, nested_body(code, std::move(message))};
}

ApiError new_api_error_static(std::string_view code, std::string_view message, std::uint16_t status) {
  return ApiError{status, nested_body(code, std::string(message))};
}

// Matches case-sensitive fragments of the error's text. Rows are tried in order and the first hit
// wins, so a text fitting two rows gets the earlier message. With no hit the general message
// stays; the status is 500 either way, and the original text goes out under "details.debug".
ApiError api_error_from_db(StoreError error) {
  struct Row {
    std::array<std::string_view, 2> needles;
    std::string_view message;
  };
  static constexpr std::array<Row, 6> kRows{{
      {{"SQLITE_CANTOPEN", "unable to open"},
       "The vault database could not be opened. It may be locked by another process or the path may not exist."},
      {{"SQLITE_CORRUPT", "database disk image"},
       "The vault database appears to be corrupt. Restore from a backup or create a new vault."},
      {{"SQLITE_READONLY", ""}, "The vault database is read-only. Check file permissions."},
      {{"SQLITE_FULL", "database or disk is full"}, "No space left on device. Free up disk space and try again."},
      {{"NOT NULL", ""}, "A required field was missing when saving to the database."},
      {{"UNIQUE constraint", ""}, "A duplicate entry was rejected by the database."},
  }};
  std::string display = error.to_string();
  std::string_view message =
      "An internal database error occurred. The vault is intact but this operation could not complete.";
  for (const auto& row : kRows) {
    bool hit = false;
    for (std::string_view needle : row.needles) {
      // Empty needles are fillers for rows with one fragment. They must be skipped, since find("")
      // succeeds on any text and would make such a row match everything.
      if (!needle.empty() && display.find(needle) != std::string::npos) hit = true;
    }
    if (hit) {
      message = row.message;
      break;
    }
  }
  nlohmann::json body = nested_body("database_error", std::string(message));
  // The text is moved out only now that the search is over; message views a literal, not this
  // string.
  body["error"]["details"] = nlohmann::json::object({{"debug", std::move(display)}});
  return ApiError{500, std::move(body)};
}

http::Response to_response(const ApiError& error) { return http::Response::json(error.status, json::dump_compact(error.body)); }

http::Response json_reply(const nlohmann::json& value) { return http::Response::json(200, json::dump_compact(value)); }

// ordered_json keeps members in insertion order, where plain json sorts them by key, so a caller
// picks the order by the type it builds.
http::Response json_reply(const nlohmann::ordered_json& value) {
  return http::Response::json(200, json::dump_compact(value));
}

http::Response flat_error_response(unsigned status, std::string_view code, std::string_view message) {
  std::string body = "{\"code\":";
  json::append_quoted(body, code);
  body += ",\"error\":";
  json::append_quoted(body, message);
  body += '}';
  return http::Response::json(status, std::move(body));
}

// 429 is the one status with its own code; any other passed in is labelled "unauthorized".
http::Response auth_error_body(unsigned status, std::string_view message) {
  return flat_error_response(status, status == 429 ? "rate_limited" : "unauthorized", message);
}

// Leaves a reply alone when its content type already starts with "application/json", since its
// body is taken to be shaped. Otherwise 413 gets its own code, other 4xx become "bad_request", and
// 401, 403, 404, 429 and statuses outside 4xx pass unchanged. The status itself is never altered.
http::Response map_json_rejection(http::Response response) {
  if (auto type = response.headers.get("content-type")) {
    if (is_header_text(*type) && type->size() >= 16 && type->substr(0, 16) == "application/json") return response;
  }
  const unsigned status = response.status;
  std::string_view code;
  std::string_view message;
  if (status == 413) {
    code = "content_too_large";
    message = kTooLargeMessage;
  } else if (status < 400 || status > 499 || status == 401 || status == 403 || status == 404 || status == 429) {
    return response;
  } else {
    code = "bad_request";
    message = kBadRequestMessage;
  }
  response.headers.set("content-type", "application/json");
  response.body = json::dump_compact(nested_body(code, std::string(message)));
  // Drops the stream along with the old body, as it belonged to the reply being replaced.
  response.stream = nullptr;
  return response;
}

// Accepts application/json and application/<name>+json in any letter case, ignoring parameters:
// "Application/Vnd.api+JSON; charset=utf-8" is cut at ';', trimmed, split at '/', and passes
// through its "json" suffix.
bool is_json_content_type(std::string_view value) {
  if (!is_header_text(value)) return false;
  std::string_view essence = value.substr(0, value.find(';'));
  while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t')) essence.remove_prefix(1);
  while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t')) essence.remove_suffix(1);
  const auto slash = essence.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = essence.substr(0, slash);
  const std::string_view subtype = essence.substr(slash + 1);
  if (!is_token(type) || !is_token(subtype) || !iequal(type, "application")) return false;
  if (iequal(subtype, "json")) return true;
  const auto plus = subtype.find('+');
  return plus != std::string_view::npos && iequal(subtype.substr(plus + 1), "json");
}

ApiError bad_request_error(std::uint16_t status) { return new_api_error_static("bad_request", kBadRequestMessage, status); }

// The parse error's details are left out: the client gets the general message with 422.
ApiError json_shape_error(const json::ParseError&) { return bad_request_error(422); }

// The view points into request.body, so the request must outlive it. A body of exactly kBodyLimit
// bytes is still accepted.
std::expected<std::string_view, ApiError> read_body(const http::Request& request) {
  if (request.body_over_limit || request.body.size() > http::kBodyLimit) {
    return std::unexpected(new_api_error_static("content_too_large", kTooLargeMessage, 413));
  }
  return std::string_view(request.body);
}

// The order of checks decides the status: a missing or non-JSON content type gives 415 even when
// the body is also too large, then size gives 413. A parse failure gives 400, or 422 for a
// repeated member.
std::expected<json::Value, ApiError> read_json_value(const http::Request& request) {
  auto type = request.headers.get("content-type");
  if (!type || !is_json_content_type(*type)) return std::unexpected(bad_request_error(415));
  auto body = read_body(request);
  if (!body) return std::unexpected(std::move(body.error()));
  auto value = json::parse_strict(*body);
  if (!value) return std::unexpected(bad_request_error(value.error().duplicate_member ? 422 : 400));
  return std::move(*value);
}

// Escapes are decoded before UTF-8 is repaired, because they can produce invalid bytes: "a+b%FF"
// becomes "a b" followed by U+FFFD.
std::string form_decode(std::string_view component) { return utf8_lossy(decode_percent(component, true)); }

// Stricter than form_decode: '+' stays a plus, and bytes that are not UTF-8 give nullopt in place
// of a replacement character.
std::optional<std::string> percent_decode_utf8(std::string_view component) {
  std::string decoded = decode_percent(component, false);
  if (!json::is_valid_utf8(decoded)) return std::nullopt;
  return decoded;
}

// Repeating a declared name is an error; for an undeclared one the first value is kept and later
// ones are ignored.
std::expected<Query, ApiError> Query::parse(std::string_view raw, std::initializer_list<std::string_view> declared) {
  Query q;
  std::size_t start = 0;
  while (start <= raw.size()) {
    auto end = raw.find('&', start);
    if (end == std::string_view::npos) end = raw.size();
    const std::string_view piece = raw.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // Splitting comes before decoding, so an escaped "%3D" or "%26" stays part of its name or
    // value. A piece with no '=' is a name with an empty value.
    const auto eq = piece.find('=');
    std::string name = form_decode(piece.substr(0, eq));
    std::string value = eq == std::string_view::npos ? std::string() : form_decode(piece.substr(eq + 1));
    // Must be worked out before name is moved into the map below. Decoded names are compared, so
    // "%61=1&a=2" counts as a repeat of "a".
    const bool is_declared = std::find(declared.begin(), declared.end(), name) != declared.end();
    auto [it, inserted] = q.params_.try_emplace(std::move(name), std::move(value));
    (void)it;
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
std::expected<std::optional<std::int64_t>, ApiError> Query::get_i64(std::string_view name) const {
  return parse_integer<std::int64_t>(get(name));
}
std::expected<std::optional<std::int32_t>, ApiError> Query::get_i32(std::string_view name) const {
  return parse_integer<std::int32_t>(get(name));
}

// Follows parse_integer's rules for absence, emptiness and one leading '+', but a number out of
// range is accepted here.
std::expected<std::optional<double>, ApiError> Query::get_f64(std::string_view name) const {
  auto text = get(name);
  if (!text) return std::optional<double>{};
  std::string_view s = *text;
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::unexpected(bad_request_error());
  // from_chars reads no hexadecimal here (general format) and no blanks.
  double value = 0.0;
  const auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ptr != s.data() + s.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) {
    return std::unexpected(bad_request_error());
  }
  // from_chars leaves value unchanged in this case, so the text is read a second time; the string
  // copy supplies the terminating null strtod needs.
  if (ec == std::errc::result_out_of_range) {
    // Out of range: overflow reads as infinity, underflow as zero, like a decimal parser does.
    value = std::strtod(std::string(s).c_str(), nullptr);
  }
  return std::optional<double>(value);
}

// Takes exactly "true" or "false"; "1", "TRUE" and an empty value are errors.
std::expected<std::optional<bool>, ApiError> Query::get_bool(std::string_view name) const {
  auto text = get(name);
  if (!text) return std::optional<bool>{};
  if (*text == "true") return std::optional<bool>(true);
  if (*text == "false") return std::optional<bool>(false);
  return std::unexpected(bad_request_error());
}

}  // namespace tovrel
