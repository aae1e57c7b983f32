/*
 * Mints and redeems the short-lived tokens that release the sync keys. start_key_handoff checks
 * the caller's credential and records a new token; redeem_key_handoff removes that token and only
 * then replies with the keys. Both work on the one token map in the application state and touch it
 * only while holding its mutex. Expired tokens are cleared by the next mint or redeem, as no timer
 * does it here.
 */
#include "routes/key_handoff.hpp"

#include <algorithm>
#include <chrono>

#include <nlohmann/json.hpp>

#include "http/api_error.hpp"
#include "http/layers.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/log.hpp"

namespace tovrel {

namespace {

constexpr std::string_view kTarget = "tovreld::routes::key_handoff";

http::Response no_keys() {
  return to_response(
      new_api_error("internal_error", "sync is not enabled on this server \u2014 no keys to hand off", 409));
}

void prune(HandoffTokens& tokens, std::int64_t now) {
  std::erase_if(tokens, [now](const auto& entry) {
    // A token minted at second 1000 is kept at 1900 (age 900) and dropped at 1901. If the clock
    // was set back, the negative age counts as 0 and the token stays.
    return std::max<std::int64_t>(0, now - handoff_seconds(entry.second)) > kHandoffTokenTtlSecs;
  });
}

// 32 lowercase hexadecimal digits: a random version-4 UUID without its hyphens.
std::string new_handoff_token() {
  std::string token = new_uuid_v4();
  std::erase(token, '-');
  return token;
}

}  // namespace

std::int64_t handoff_seconds(UtcTime time) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(time).time_since_epoch().count();
  return std::max<std::int64_t>(0, secs);
}

// The caller must hold the map's mutex, here and in take_handoff_token.
void record_handoff_token(HandoffTokens& tokens, const std::string& token, UtcTime now) {
  prune(tokens, handoff_seconds(now));
  tokens[token] = now;
}

bool take_handoff_token(HandoffTokens& tokens, const std::string& token, UtcTime now) {
  prune(tokens, handoff_seconds(now));
  // Lookup and removal are one step, so of two redeems of the same token only the first gets true.
  return tokens.erase(token) == 1;
}

boost::asio::awaitable<http::Response> start_key_handoff(AppState state, const http::Request& request) {
  if (!state.handoff_credential) {
    co_return to_response(new_api_error("unauthorized", "handoff is disabled on this server", 401));
  }
  const std::string_view refusal = http::bearer_refusal(request.headers.get("authorization"), *state.handoff_credential);
  if (!refusal.empty()) co_return to_response(new_api_error("unauthorized", std::string(refusal), 401));
  // Tested after the credential, so a caller without it gets 401 and does not learn whether sync
  // runs.
  if (!state.sync_keys) co_return no_keys();

  std::string token = new_handoff_token();
  {
    // The lock covers only the map update and is released before the logging and the reply.
    auto guard = co_await state.handoff_tokens->mutex.lock();
    record_handoff_token(state.handoff_tokens->value, token, clock_now());
  }
  log::info(kTarget, "handoff token minted", {{"ttl_secs", std::to_string(kHandoffTokenTtlSecs)}});
  nlohmann::json reply{{"expires_in", kHandoffTokenTtlSecs}, {"token", std::move(token)}};
  co_return json_reply(reply);
}

boost::asio::awaitable<http::Response> redeem_key_handoff(AppState state, std::string token) {
  // Tested before the token is taken, so a request that finds no keys does not use the token up.
  if (!state.sync_keys) co_return no_keys();
  bool taken = false;
  {
    auto guard = co_await state.handoff_tokens->mutex.lock();
    // The token is spent from here on, even if the reply never reaches the client.
    taken = take_handoff_token(state.handoff_tokens->value, token, clock_now());
  }
  if (!taken) {
    log::warn(kTarget, "handoff token redeem refused (unknown, expired, or already used)");
    co_return to_response(new_api_error("unauthorized", "unknown, expired, or already-used handoff token", 401));
  }
  log::info(kTarget, "handoff token redeemed");
  nlohmann::ordered_json reply;
  reply["enc_key_b64"] = base64_encode(state.sync_keys->enc_key);
  reply["hmac_key_b64"] = base64_encode(state.sync_keys->hmac_key);
  reply["vault_id"] = state.sync_keys->vault_id;
  co_return json_reply(reply);
}

std::vector<http::Route> key_handoff_routes(const AppState& state) {
  std::vector<http::Route> routes;
  routes.push_back(
      {"POST", "/sync/key-handoff/start", [state](http::Request& r) { return start_key_handoff(state, r); }});
  routes.push_back({"POST", "/sync/key-handoff/{token}", [state](http::Request& r) {
                      auto it = r.params.find("token");
                      // A missing parameter becomes an empty token, which is never minted and so
                      // is refused with 401.
                      return redeem_key_handoff(state, it == r.params.end() ? std::string() : it->second);
                    }});
  return routes;
}

}  // namespace tovrel
