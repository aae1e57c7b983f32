#pragma once
// GET /audit/events: where memory content went (the access ledger, most recently written
// first) and the deletions still on record, both after `since`, each list cut to `limit`.
//
// `since` is any RFC 3339 date-time; it is compared as the instant it names, whatever its
// offset or spelling, by rewriting it in the one form the vault stores times in.
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"

namespace tovrel {

inline constexpr std::string_view kAuditDefaultSince = "1970-01-01T00:00:00Z";
inline constexpr std::uint64_t kAuditDefaultLimit = 100;
inline constexpr std::uint64_t kAuditMaxLimit = 1000;

boost::asio::awaitable<http::Response> list_audit_events(AppState state, const http::Request& request);

std::vector<http::Route> audit_routes(const AppState& state);

}  // namespace tovrel
