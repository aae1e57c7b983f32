#pragma once
// The relay's set-up endpoints on the one stand-in relay: pairing codes, link intents confirmed
// in the browser, team key hand-offs, and device renames and revocations. A test builds a
// StandInRelay and then a RelaySetupRoutes on it, which adds these routes (each by name, so the
// relay's faults apply to them):
//   "pair"            POST   /devices/pair                          redeems a one-time code
//   "link_intent"     POST   /devices/link-intents                  {"id","code","relay_public_key"}
//   "link_status"     GET    /devices/link-intents/{id}/status      pending, or the sealed API key
//   "handoff_create"  POST   /teams/{team}/key-handoffs             {"id"}
//   "handoff_poll"    GET    /teams/{team}/key-handoffs/{id}        pending, or the sealed team keys
//   "device_rename"   PATCH  /v1/vaults/{vault}/devices/{device}     {"label"} -> {"label"}
//   "device_revoke"   DELETE /v1/vaults/{vault}/devices/{device}     204
// Secrets behave as a relay's should: codes and keys compared in constant time, every code,
// intent and hand-off good for one use and expiring.
#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/stand_in_relay.hpp"

namespace tovrel::test {

// The labels the sealing side uses; the commands must use the same bytes.
inline constexpr std::string_view kStandInLinkSealLabel = "tovrel-link-v1";
inline constexpr std::string_view kStandInHandoffSealLabel = "walnut-fern-rippled-k7";

class RelaySetupRoutes {
 public:
  explicit RelaySetupRoutes(StandInRelay& relay);
  ~RelaySetupRoutes();
  RelaySetupRoutes(const RelaySetupRoutes&) = delete;
  RelaySetupRoutes& operator=(const RelaySetupRoutes&) = delete;

  // ---- pairing: POST /devices/pair {"code", "device_label"?} ----
  // 200 {"api_key", "vault_id" when set}; a used or unknown code 401 invalid_pairing_code, an
  // expired one 401 expired_pairing_code; a body without a text code 400.
  struct PairingGrant {
    std::string api_key;
    std::optional<std::string> vault_id;
  };
  void add_pairing_code(std::string code, PairingGrant grant,
                        std::chrono::seconds lifetime = std::chrono::seconds(600));

  // ---- link intents ----
  // POST {"public_key" (base64url, 32 bytes), "vault_id", "device_label"?}: a new pending
  // intent with the relay's own X25519 key; a public key that is not 32 base64url bytes is 400.
  // The status is 404 for an unknown id, 410 once expired or once the sealed key was fetched.
  struct LinkIntent {
    std::string id;
    std::string code;
    std::string public_key;  // as the machine sent it
    std::string vault_id;
    std::optional<std::string> device_label;
  };
  std::vector<LinkIntent> link_intents() const;
  struct LinkSeal {
    std::string label = std::string(kStandInLinkSealLabel);
    std::optional<std::string> aad_id;  // the intent id bound into the seal (default: its own)
  };
  // Confirms the intent as the signed-in user would: the API key sealed to the machine's key.
  void confirm_link(const std::string& intent_id, const std::string& api_key, LinkSeal seal);
  void confirm_link(const std::string& intent_id, const std::string& api_key) { confirm_link(intent_id, api_key, {}); }
  // What POST /devices/link-intents answers instead of a new intent (keys of a wrong length…).
  void set_link_intent_reply(std::optional<nlohmann::json> reply);

  // ---- team key hand-offs (bearer: the team's API key) ----
  // A team whose mailbox takes requests with this key; an unknown team is 404 team_not_found,
  // another key 401 invalid_api_key, a public key that is not a P-256 point 400.
  void add_team(std::string team_id, std::string api_key);
  struct HandoffRequest {
    std::string team_id;
    std::string id;
    std::string public_key;  // as the machine sent it
  };
  std::vector<HandoffRequest> handoff_requests() const;
  struct HandoffSeal {
    std::string label = std::string(kStandInHandoffSealLabel);
    bool compressed_owner_key = false;
  };
  // Seals the two keys and a vault id to the request's key, as an owner does in the web app.
  void seal_handoff(const std::string& request_id, const std::array<std::uint8_t, 32>& enc_key,
                    const std::array<std::uint8_t, 32>& hmac_key, const std::string& vault_id, HandoffSeal seal);
  void seal_handoff(const std::string& request_id, const std::array<std::uint8_t, 32>& enc_key,
                    const std::array<std::uint8_t, 32>& hmac_key, const std::string& vault_id) {
    seal_handoff(request_id, enc_key, hmac_key, vault_id, {});
  }
  // Replaces what the poll of this request answers while it is pending.
  void set_handoff_pending_reply(std::optional<nlohmann::json> reply);

  // ---- device edits (bearer: the relay's API key when it has one) ----
  // Rename: {"label"} sets the device's label in the relay's device list and answers it; revoke
  // marks it revoked. An unknown device is 404 {"error":"device not found"}.

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace tovrel::test
