/*
 * Words a refused request as the HTTP status followed by what the body says. A JSON body with a
 * usable "error" member supplies the text, with quota refusals spelled out from their numbers;
 * otherwise the trimmed raw body does. Text taken from the relay passes through
 * bounded_outside_text before it joins the result.
 */
#include "sync/relay_errors.hpp"

#include <optional>

#include "sync/wire.hpp"
#include "tovrel-core/endpoints.hpp"
#include "tovrel-core/http_status.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel::sync {
namespace {

// An integer member that fits a signed 64-bit value; 0 otherwise (missing, fractional, out of
// range, not a number).
std::int64_t quota_number(const json::Value& error, std::string_view name) {
  const json::Value* v = error.find(name);
  if (v == nullptr) return 0;
  auto n = json::read_i64(*v);
  return n ? *n : 0;
}

std::string quota_text(const json::Value& error) {
  const json::Value* detail = error.find("detail");
  const std::string kind = detail != nullptr && detail->is_string() ? bounded_outside_text(detail->text) : "quota";
  const std::int64_t used = quota_number(error, "used");
  const std::int64_t limit = quota_number(error, "limit");
  if (kind == "bytes") {
    // With used 1610612736 and limit 2147483648 this reads "storage quota reached (1536 MiB of 2
    // GiB)".
    return "storage quota reached (" + format_quota_bytes(used) + " of " + format_quota_bytes(limit) + ")";
  }
  if (kind == "devices") {
    return "device quota reached (" + std::to_string(used) + " of " + std::to_string(limit) + " devices)";
  }
  return kind + " quota reached (" + std::to_string(used) + " of " + std::to_string(limit) + ")";
}

// What an "error" member says, when it says something the description uses.
std::optional<std::string> error_member_text(const json::Value& error, bool& blank) {
  if (error.is_string()) {
    std::string trimmed = unicode_trim(error.text);
    // A blank text still counts as an answer: the flag makes the caller print the status alone,
    // whereas nullopt sends it on to the raw body.
    blank = trimmed.empty();
    return bounded_outside_text(trimmed);
  }
  if (!error.is_object()) return std::nullopt;
  const json::Value* code = error.find("code");
  // An object without a text code is left to the raw body, so its content still reaches the
  // reader.
  if (code == nullptr || !code->is_string()) return std::nullopt;
  if (code->text != "quota_exceeded") return bounded_outside_text(code->text);
  return quota_text(error) + " \u2014 upgrade your plan (" + plan_pointer() + ") to raise the limit";
}

}  // namespace

std::string plan_pointer() {
  return "Account & Sync \u2192 Plan at " + std::string(endpoints::kDefaultWebAppUrl) + ", Personal from $6/month";
}

std::string describe_relay_error(long status, std::string_view body) {
  const std::string head = "HTTP " + http_status::status_text(status);
  json::ParseOptions options;
  options.max_depth = kMaxRelayJsonDepth;
  options.allow_duplicate_members = true;
  if (auto parsed = json::parse_strict(body, options); parsed && parsed->is_object()) {
    if (const json::Value* error = parsed->find("error")) {
      bool blank = false;
      if (auto text = error_member_text(*error, blank)) return blank ? head : head + ": " + *text;
    }
  }
  // The body may be in any encoding, so it is made valid UTF-8 before the Unicode trim reads it.
  const std::string trimmed = unicode_trim(json::utf8_lossy(body));
  return trimmed.empty() ? head : head + ": " + bounded_outside_text(trimmed);
}

std::string describe_relay_error(const HttpReply& reply) {
  return describe_relay_error(reply.status, reply.body_error ? std::string_view() : std::string_view(reply.body));
}

std::string format_quota_bytes(std::int64_t n) {
  constexpr std::int64_t kGiB = std::int64_t{1} << 30;
  constexpr std::int64_t kMiB = std::int64_t{1} << 20;
  // The lower bound matters for 0, whose remainder is also 0: it prints "0 bytes", not "0 GiB".
  // Negative multiples stay in bytes for the same reason.
  if (n >= kGiB && n % kGiB == 0) return std::to_string(n / kGiB) + " GiB";
  if (n >= kMiB && n % kMiB == 0) return std::to_string(n / kMiB) + " MiB";
  return std::to_string(n) + " bytes";
}

}  // namespace tovrel::sync
