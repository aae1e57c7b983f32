#pragma once
// GET /digest/weekly: what the vault learned over a window of recent days. Six counts, the new
// memories, the older ones used again and the older ones left unused (50 of each at most), up
// to five themes, and on request a prose digest written by the chat-completions endpoint of
// the digest.llm settings. The digest only reads the vault.
//
// The store lock is held twice, once for the counts and lists and once for the vectors of
// the theme pool, and never while the prose is written.
#include <chrono>
#include <cstdint>
#include <expected>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include "http/api_error.hpp"
#include "http/message.hpp"
#include "http/router.hpp"
#include "routes/digest_prose.hpp"
#include "state/app_state.hpp"

namespace tovrel {

inline constexpr std::uint32_t kDigestDefaultDays = 7;
inline constexpr std::uint32_t kDigestMaxDays = 90;

struct DigestQuery {
  std::uint32_t days = kDigestDefaultDays;
  bool prose = false;
  bool operator==(const DigestQuery&) const = default;
};

// `days` an unsigned 32-bit decimal integer; `prose` true for "1", "on", "yes" or "true"
// (case-sensitive), false for anything else. A parameter given twice, or a `days` that is not
// such an integer, answers 400 "bad_request".
std::expected<DigestQuery, ApiError> read_digest_query(std::string_view raw_query);

// 0 counts as 1, values above 90 as 90.
std::uint32_t digest_window_days(std::uint32_t days);

struct DigestOptions {
  // The prose request's limit for the whole exchange; tests shorten it.
  std::chrono::milliseconds prose_timeout = kDigestProseTimeout;
};

// The reply object (members in their declared order), or the error to answer.
boost::asio::awaitable<std::expected<nlohmann::ordered_json, ApiError>> compose_weekly_digest(
    AppState state, DigestQuery query, DigestOptions options = {});

boost::asio::awaitable<http::Response> get_weekly_digest(AppState state, const http::Request& request,
                                                         DigestOptions options = {});

// GET /digest/weekly.
std::vector<http::Route> digest_routes(const AppState& state, DigestOptions options = {});

}  // namespace tovrel
