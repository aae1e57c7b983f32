/*
 * Deletes the memories that match a request's criteria and answers with their count and the
 * criteria. The body is read and checked first, and before_date is turned into a bound in the
 * store's text form; a refusal at this stage happens before the store is locked. The purge then
 * runs under the store lock, which is released before the reply is built.
 */
#include "routes/privacy_purge.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <utility>

#include <nlohmann/json.hpp>

#include "http/api_error.hpp"
#include "http/request_body.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store_purge.hpp"

namespace tovrel {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kNoCriterion =
    "At least one purge criterion is required (source, layer, project, or before_date). To delete every memory, "
    "give a before_date later than the newest memory.";

nlohmann::json text_or_null(const std::optional<std::string>& text) {
  return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

// True when the fraction of an RFC 3339 text has a non-zero digit beyond the ninth.
bool finer_than_nanoseconds(std::string_view text) {
  // "YYYY-MM-DDTHH:MM:SS" is 19 characters; a fraction, when there is one, follows.
  if (text.size() <= 19 || text[19] != '.') return false;
  // Index 20 holds the first fraction digit, so the tenth is at index 29. The fraction .1234567891
  // gives true; .1234567890 gives false, because a trailing zero adds nothing to the instant.
  for (std::size_t i = 20, digit = 1; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digit) {
    if (digit > 9 && text[i] != '0') return true;
  }
  return false;
}

}  // namespace

std::expected<PurgeRequest, json::ParseError> read_purge_request(const json::Value& value) {
  // The positions 0 to 3 used below follow the order of this name list, so the two must change
  // together.
  auto fields = json::RecordFields::read(value, "PurgeRequest", {"source", "layer", "project", "before_date"});
  if (!fields) return std::unexpected(fields.error());
  PurgeRequest request;
  TOVREL_TRY(json::read_optional(*fields, 0, request.source, json::read_string));
  TOVREL_TRY(json::read_optional(*fields, 1, request.layer, json::read_string));
  TOVREL_TRY(json::read_optional(*fields, 2, request.project, json::read_string));
  TOVREL_TRY(json::read_optional(*fields, 3, request.before_date, json::read_string));
  return request;
}

std::optional<std::string> purge_time_bound(std::string_view before_date) {
  auto instant = parse_rfc3339(before_date);
  if (!instant) {
    // A valid time outside what the clock represents (about 1677 to 2262) lies before or after
    // every stored time: the same text with a year of the same leap kind reads when it is valid.
    if (before_date.size() < 4 || !std::all_of(before_date.begin(), before_date.begin() + 4, ::isdigit)) {
      return std::nullopt;
    }
    // The four characters are known to be digits here, so the conversion cannot throw and the year
    // is at most 9999.
    const int year = std::stoi(std::string(before_date.substr(0, 4)));
    const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
    std::string probe(before_date);
    // The leap kind decides whether 29 February is valid. 1600-02-29 is tried as 2000-02-29 and
    // passes, while 1500-02-29 becomes 2001-02-29 and is refused.
    probe.replace(0, 4, leap ? "2000" : "2001");
    if (!parse_rfc3339(probe)) return std::nullopt;
    // The years that get here lie well away from 2000 on either side, so it serves to tell them
    // apart: 2300 takes the late bound and 1600 the early one.
    return std::string(year >= 2000 ? "9999-12-31T23:59:59.999999999+00:00" : "0000-01-01T00:00:00+00:00");
  }
  // With the bound .1234567891, the extra nanosecond moves the limit to .123456790, so a memory
  // stored at .123456789 still counts as earlier.
  if (finer_than_nanoseconds(before_date)) *instant += std::chrono::nanoseconds(1);
  return format_store_time(*instant);
}

asio::awaitable<http::Response> purge_memories(AppState state, const http::Request& request) {
  auto body = read_json_body<PurgeRequest>(request, read_purge_request);
  if (!body) co_return to_response(body.error());

  // The time bound starts out unset and is filled only once before_date has been converted.
  PurgeCriteria criteria{body->source, body->layer, body->project, std::nullopt};
  if (body->before_date) {
    criteria.created_before = purge_time_bound(*body->before_date);
    // An unreadable date must end the request. Going on without it would leave fewer criteria and
    // delete more than was asked.
    if (!criteria.created_before) {
      co_return to_response(new_api_error(
          "bad_request",
          "before_date must be an RFC3339 timestamp (e.g. 2026-08-01T00:00:00Z), got: " + *body->before_date, 400));
    }
  }
  if (!criteria.any()) co_return to_response(new_api_error_static("bad_request", kNoCriterion, 400));

  // Declared outside the block so that the result outlives the guard, which is released at the
  // block's end.
  StoreResult<std::vector<std::string>> deleted = std::vector<std::string>{};
  {
    SharedStore::Guard guard = co_await state.store->lock();
    deleted = co_await guard->with_connection_async([&](sql::Connection& c) { return purge_tovrels(c, criteria); });
  }
  if (!deleted) co_return to_response(new_api_error("internal_error", "Purge failed: " + deleted.error().to_string(), 500));

  nlohmann::json criteria_echo = nlohmann::json::object();
  // The echo repeats the client's own text, not the converted bound used for the comparison.
  criteria_echo["before_date"] = text_or_null(body->before_date);
  criteria_echo["layer"] = text_or_null(body->layer);
  criteria_echo["project"] = text_or_null(body->project);
  criteria_echo["source"] = text_or_null(body->source);
  nlohmann::json reply = nlohmann::json::object();
  reply["criteria"] = std::move(criteria_echo);
  reply["deleted"] = deleted->size();
  co_return json_reply(reply);
}

std::vector<http::Route> privacy_purge_routes(const AppState& state) {
  // The state is copied but the request is passed by reference, so it must stay alive until the
  // coroutine has read the body.
  return {{"POST", "/privacy/purge", [state](http::Request& r) { return purge_memories(state, r); }}};
}

}  // namespace tovrel
