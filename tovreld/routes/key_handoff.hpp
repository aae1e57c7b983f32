#pragma once
// The one-time hand-off of the vault's sync keys to a browser. A local client holding the
// daemon's hand-off credential mints a token (POST /sync/key-handoff/start); the web page
// redeems it once (POST /sync/key-handoff/{token}) and receives the two keys and the relay vault
// id of the running sync task. Tokens live only in memory, for 900 seconds, and are used up by
// their first redeem. No log line carries a token or a key.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "http/message.hpp"
#include "http/router.hpp"
#include "state/app_state.hpp"

namespace tovrel {

inline constexpr std::int64_t kHandoffTokenTtlSecs = 900;

// Whole seconds since 1970 (0 for a clock set before that).
std::int64_t handoff_seconds(UtcTime time);

// Drops the tokens older than the lifetime at `now`, then records `token` as minted at `now`.
void record_handoff_token(HandoffTokens& tokens, const std::string& token, UtcTime now);
// Drops the tokens older than the lifetime at `now`, then removes `token`; whether it was there.
bool take_handoff_token(HandoffTokens& tokens, const std::string& token, UtcTime now);

boost::asio::awaitable<http::Response> start_key_handoff(AppState state, const http::Request& request);
boost::asio::awaitable<http::Response> redeem_key_handoff(AppState state, std::string token);

std::vector<http::Route> key_handoff_routes(const AppState& state);

}  // namespace tovrel
