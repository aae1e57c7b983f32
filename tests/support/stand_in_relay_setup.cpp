/*
 * Adds pairing, link-intent, team key hand-off and device-edit endpoints to a running relay,
 * backed by one mutex-guarded state that the test thread and the route handlers share. For links
 * and hand-offs, a request posted to a route is validated and stored as pending, the test seals a
 * secret to the public key it carried, and the next poll hands that sealed reply out once. Stored
 * requests must therefore exist before they can be confirmed or sealed. Deadlines run on the
 * steady clock, so moving the relay's Date header does not move them. Device edits keep nothing
 * here and go through the relay's own device list.
 */
#include "support/stand_in_relay_setup.hpp"

#include <map>
#include <mutex>

#include "tovrel-core/crypto.hpp"

namespace tovrel::test {

namespace {

using Clock = std::chrono::steady_clock;

// The false argument makes the parser return a discarded value instead of throwing. Malformed text
// and non-objects such as [1] both become null, which text_of reads as a missing field, so
// handlers answer 400 without catching anything.
nlohmann::json parse_object(const std::string& body) {
  nlohmann::json value = nlohmann::json::parse(body, nullptr, false);
  if (value.is_discarded() || !value.is_object()) return nlohmann::json();
  return value;
}

// The contains check has to come before the lookup, because operator[] on a const object requires
// the key to exist. A field of another type counts as absent.
std::optional<std::string> text_of(const nlohmann::json& object, const char* name) {
  if (!object.is_object() || !object.contains(name) || !object[name].is_string()) return std::nullopt;
  return object[name].get<std::string>();
}

bool same_secret(std::string_view a, std::string_view b) { return constant_time_equal(as_bytes(a), as_bytes(b)); }

std::string unpadded(std::span<const std::uint8_t> bytes) { return base64url_encode(bytes, false); }

// Builds both the input of the key hash and the associated data of the seals, label first. For a
// link, the 14 bytes of "tovrel-link-v1" and a 32-byte shared secret give 46 bytes to hash.
Bytes concat(std::string_view label, std::span<const std::uint8_t> tail) {
  Bytes out(label.size() + tail.size());
  std::copy(label.begin(), label.end(), out.begin());
  std::copy(tail.begin(), tail.end(), out.begin() + static_cast<std::ptrdiff_t>(label.size()));
  return out;
}

}  // namespace

// Handlers lock the mutex on the server's thread while the test's calls lock it on theirs. The
// relay pointer is not owned and is set before any route is added.
struct RelaySetupRoutes::State {
  StandInRelay* relay = nullptr;
  mutable std::mutex mutex;

  struct Code {
    std::string code;
    PairingGrant grant;
    Clock::time_point expires;
  };
  std::vector<Code> codes;

  struct Intent {
    LinkIntent view;
    X25519KeyPair relay_key;
    Clock::time_point expires;
    std::optional<nlohmann::json> sealed;  // the confirmed reply, handed out once
    // The entry stays after its sealed reply is fetched, so later polls answer 410 and not the 404
    // of an unknown id.
    bool claimed = false;
  };
  std::map<std::string, Intent> intents;
  // The map sorts by random id, so this keeps the order of arrival. Nothing is erased from either
  // container, which is why looking up each listed id with at() succeeds.
  std::vector<std::string> intent_order;
  std::optional<nlohmann::json> intent_reply;

  std::map<std::string, std::string> teams;  // team id -> API key
  struct Handoff {
    HandoffRequest view;
    Clock::time_point expires;
    std::optional<nlohmann::json> sealed;
    bool claimed = false;
  };
  std::map<std::string, Handoff> handoffs;
  std::vector<std::string> handoff_order;
  std::optional<nlohmann::json> handoff_pending;

  RelayReply pair(const RelayRequest& request) {
    const nlohmann::json body = parse_object(request.body);
    const auto code = text_of(body, "code");
    if (!code) return RelayReply::json(400, {{"code", "invalid_request"}});
    std::lock_guard lock(mutex);
    // Every stored code is compared, so the time taken does not tell how close a guess came.
    auto found = codes.end();
    for (auto it = codes.begin(); it != codes.end(); ++it) {
      // There is no early exit, so when the same code was added twice the later entry is the one
      // redeemed and the earlier one remains for another use.
      if (same_secret(it->code, *code)) found = it;
    }
    if (found == codes.end()) return RelayReply::json(401, {{"code", "invalid_pairing_code"}});
    // Copied out first because erasing invalidates the iterator, and the expiry and grant are
    // still needed.
    const Code redeemed = *found;
    codes.erase(found);  // one use, whatever the outcome
    // The code is already gone by now, so an expired code answers expired_pairing_code once and
    // invalid_pairing_code on the next try.
    if (Clock::now() >= redeemed.expires) return RelayReply::json(401, {{"code", "expired_pairing_code"}});
    nlohmann::json reply = {{"api_key", redeemed.grant.api_key}};
    if (redeemed.grant.vault_id) reply["vault_id"] = *redeemed.grant.vault_id;
    return RelayReply::json(200, reply);
  }

  RelayReply create_intent(const RelayRequest& request) {
    const nlohmann::json body = parse_object(request.body);
    const auto public_key = text_of(body, "public_key");
    const auto vault_id = text_of(body, "vault_id");
    if (!public_key || !vault_id) return RelayReply::json(400, {{"code", "invalid_request"}});
    const auto key = base64url_decode_unpadded(*public_key);
    if (!key || key->size() != 32) return RelayReply::json(400, {{"code", "invalid_public_key"}});
    std::lock_guard lock(mutex);
    // The substitute applies only after the request has passed validation, and it stores no
    // intent, so link_intents() does not list such a request.
    if (intent_reply) return RelayReply::json(200, *intent_reply);
    Intent intent;
    intent.view.id = new_uuid_v4();
    intent.view.code = new_uuid_v4_simple().substr(0, 8);
    intent.view.public_key = *public_key;
    intent.view.vault_id = *vault_id;
    intent.view.device_label = text_of(body, "device_label");
    intent.relay_key = x25519_key_pair();
    intent.expires = Clock::now() + std::chrono::minutes(10);
    // The reply and the order entry take their values before the intent is moved into the map.
    nlohmann::json reply = {{"id", intent.view.id},
                            {"code", intent.view.code},
                            {"relay_public_key", unpadded(intent.relay_key.public_key)}};
    intent_order.push_back(intent.view.id);
    intents.emplace(intent.view.id, std::move(intent));
    return RelayReply::json(201, reply);
  }

  RelayReply intent_status(const RelayRequest& request) {
    std::lock_guard lock(mutex);
    auto it = intents.find(request.params.at(0));
    if (it == intents.end()) return RelayReply::json(404, {{"code", "not_found"}});
    Intent& intent = it->second;
    // Checked before the sealed reply, so an intent that was confirmed but not fetched within its
    // ten minutes is gone as well.
    if (intent.claimed || Clock::now() >= intent.expires) return RelayReply::json(410, {{"code", "gone"}});
    if (!intent.sealed) return RelayReply::json(200, {{"status", "pending"}});
    intent.claimed = true;  // the sealed key is handed out once
    return RelayReply::json(200, *intent.sealed);
  }

  RelayReply create_handoff(const RelayRequest& request) {
    const std::string& team = request.params.at(0);
    std::lock_guard lock(mutex);
    auto known = teams.find(team);
    if (known == teams.end()) return RelayReply::json(404, {{"code", "team_not_found"}});
    // The whole header value is compared, "Bearer " prefix included, and a missing header is
    // refused the same way. The team lookup comes first, so an unknown team is 404 whatever key
    // was sent.
    if (!request.authorization || !same_secret(*request.authorization, "Bearer " + known->second)) {
      return RelayReply::json(401, {{"code", "invalid_api_key"}});
    }
    const auto public_key = text_of(parse_object(request.body), "public_key");
    const auto point = public_key ? base64url_decode_unpadded(*public_key) : std::nullopt;
    // The point must be one an owner can seal to.
    if (!point || !P256KeyPair().shared_secret(*point)) return RelayReply::json(400, {{"code", "invalid_public_key"}});
    Handoff handoff;
    handoff.view = {team, new_uuid_v4(), *public_key};
    handoff.expires = Clock::now() + std::chrono::minutes(10);
    handoff_order.push_back(handoff.view.id);
    const std::string id = handoff.view.id;
    handoffs.emplace(id, std::move(handoff));
    return RelayReply::json(201, {{"id", id}, {"status", "pending"}});
  }

  RelayReply poll_handoff(const RelayRequest& request) {
    std::lock_guard lock(mutex);
    auto known = teams.find(request.params.at(0));
    if (known == teams.end()) return RelayReply::json(404, {{"code", "team_not_found"}});
    if (!request.authorization || !same_secret(*request.authorization, "Bearer " + known->second)) {
      return RelayReply::json(401, {{"code", "invalid_api_key"}});
    }
    auto it = handoffs.find(request.params.at(1));
    // An id that belongs to another team answers exactly like an unknown one.
    if (it == handoffs.end() || it->second.view.team_id != request.params.at(0)) {
      return RelayReply::json(404, {{"code", "not_found"}});
    }
    Handoff& handoff = it->second;
    if (handoff.claimed || Clock::now() >= handoff.expires) return RelayReply::json(410, {{"code", "gone"}});
    if (!handoff.sealed) {
      if (handoff_pending) return RelayReply::json(200, *handoff_pending);
      return RelayReply::json(200, {{"status", "pending"}, {"expires_at", "2099-01-01T00:00:00Z"}});
    }
    handoff.claimed = true;
    return RelayReply::json(200, *handoff.sealed);
  }

  RelayReply edit_device(const RelayRequest& request, bool revoke) {
    const std::string& vault = request.params.at(0);
    const std::string& device = request.params.at(1);
    std::optional<std::string> label;
    // The label is checked before the device is looked up, so a rename without one is 400 even for
    // an unknown device.
    if (!revoke) {
      label = text_of(parse_object(request.body), "label");
      if (!label) return RelayReply::json(400, {{"error", "label required"}});
    }
    nlohmann::json devices = relay->devices(vault);
    for (auto& entry : devices) {
      // A missing device_id reads as null and matches nothing, and a numeric id 7 does not match
      // the path segment "7".
      if (!entry.is_object() || entry.value("device_id", nlohmann::json()) != device) continue;
      if (revoke) {
        entry["revoked"] = true;
      } else {
        entry["label"] = *label;
      }
      // devices() returned a copy, so the edit takes effect only once the whole array is written
      // back. Only the first matching entry is changed.
      relay->set_devices(vault, devices);
      if (revoke) return RelayReply{204, "", "application/json", false, {}};
      return RelayReply::json(200, {{"device_id", device}, {"label", *label}});
    }
    return RelayReply::json(404, {{"error", "device not found"}});
  }
};

// Each handler holds its own shared pointer to the state, so the routes keep working on the relay
// after this object is destroyed. Capturing this instead would leave them dangling.
RelaySetupRoutes::RelaySetupRoutes(StandInRelay& relay) : state_(std::make_shared<State>()) {
  state_->relay = &relay;
  auto s = state_;
  relay.add_route("pair", "POST", "/devices/pair", [s](const RelayRequest& r) { return s->pair(r); });
  relay.add_route("link_intent", "POST", "/devices/link-intents",
                  [s](const RelayRequest& r) { return s->create_intent(r); });
  relay.add_route("link_status", "GET", "/devices/link-intents/{}/status",
                  [s](const RelayRequest& r) { return s->intent_status(r); });
  relay.add_route("handoff_create", "POST", "/teams/{}/key-handoffs",
                  [s](const RelayRequest& r) { return s->create_handoff(r); });
  relay.add_route("handoff_poll", "GET", "/teams/{}/key-handoffs/{}",
                  [s](const RelayRequest& r) { return s->poll_handoff(r); });
  relay.add_route("device_rename", "PATCH", "/v1/vaults/{}/devices/{}",
                  [s](const RelayRequest& r) { return s->edit_device(r, false); });
  relay.add_route("device_revoke", "DELETE", "/v1/vaults/{}/devices/{}",
                  [s](const RelayRequest& r) { return s->edit_device(r, true); });
}

RelaySetupRoutes::~RelaySetupRoutes() = default;

void RelaySetupRoutes::add_pairing_code(std::string code, PairingGrant grant, std::chrono::seconds lifetime) {
  std::lock_guard lock(state_->mutex);
  state_->codes.push_back({std::move(code), std::move(grant), Clock::now() + lifetime});
}

std::vector<RelaySetupRoutes::LinkIntent> RelaySetupRoutes::link_intents() const {
  std::lock_guard lock(state_->mutex);
  std::vector<LinkIntent> out;
  for (const auto& id : state_->intent_order) out.push_back(state_->intents.at(id).view);
  return out;
}

// Agrees on a secret between the relay's key for this intent and the machine's key, hashes it with
// the label into the cipher key, and stores the sealed API key for the next status poll. An
// unknown id throws from at(). Confirming again replaces the sealed reply but does not reopen a
// claimed or expired intent.
void RelaySetupRoutes::confirm_link(const std::string& intent_id, const std::string& api_key, LinkSeal seal) {
  std::lock_guard lock(state_->mutex);
  State::Intent& intent = state_->intents.at(intent_id);
  const auto machine = base64url_decode_unpadded(intent.view.public_key).value();
  std::array<std::uint8_t, 32> machine_key{};
  // Fits the array exactly, since create_intent accepted only keys that decode to 32 bytes.
  std::copy(machine.begin(), machine.end(), machine_key.begin());
  const auto shared = x25519_shared_secret(intent.relay_key.secret, machine_key).value();
  const auto key = sha256(concat(seal.label, shared.bytes()));
  std::array<std::uint8_t, kChaChaNonceBytes> nonce{};
  fill_random(nonce);
  // The associated data must be the same when the seal is opened, so an aad_id other than the
  // intent's own id makes opening under the real id fail.
  const Bytes aad = concat(seal.label, as_bytes(seal.aad_id.value_or(intent_id)));
  Bytes sealed;
  chacha20poly1305_seal(key, nonce, aad, as_bytes(api_key), sealed);
  intent.sealed = nlohmann::json{{"status", "confirmed"}, {"sealed_key", unpadded(sealed)}, {"nonce", unpadded(nonce)}};
}

void RelaySetupRoutes::set_link_intent_reply(std::optional<nlohmann::json> reply) {
  std::lock_guard lock(state_->mutex);
  state_->intent_reply = std::move(reply);
}

void RelaySetupRoutes::add_team(std::string team_id, std::string api_key) {
  std::lock_guard lock(state_->mutex);
  // Adding a team again replaces its key, and polls of its existing hand-offs then need the new
  // one.
  state_->teams[std::move(team_id)] = std::move(api_key);
}

std::vector<RelaySetupRoutes::HandoffRequest> RelaySetupRoutes::handoff_requests() const {
  std::lock_guard lock(state_->mutex);
  std::vector<HandoffRequest> out;
  for (const auto& id : state_->handoff_order) out.push_back(state_->handoffs.at(id).view);
  return out;
}

void RelaySetupRoutes::seal_handoff(const std::string& request_id, const std::array<std::uint8_t, 32>& enc_key,
                                    const std::array<std::uint8_t, 32>& hmac_key, const std::string& vault_id,
                                    HandoffSeal seal) {
  std::lock_guard lock(state_->mutex);
  State::Handoff& handoff = state_->handoffs.at(request_id);
  // A fresh key pair is made for each seal, so its public half has to travel in the reply for the
  // machine to derive the same secret.
  const P256KeyPair owner;
  const auto shared = owner.shared_secret(base64url_decode_unpadded(handoff.view.public_key).value()).value();
  const auto key = sha256(concat(seal.label, shared.bytes()));
  std::array<std::uint8_t, kAesGcmNonceBytes> nonce{};
  fill_random(nonce);
  // The two keys have fixed lengths and the vault id comes last, so no separators are needed:
  // bytes 0 to 31, 32 to 63, then the rest. The vault id "team" makes 68 bytes in all.
  Bytes plaintext(enc_key.begin(), enc_key.end());
  plaintext.insert(plaintext.end(), hmac_key.begin(), hmac_key.end());
  plaintext.insert(plaintext.end(), vault_id.begin(), vault_id.end());
  Bytes sealed;
  aes256gcm_seal(key, nonce, concat(seal.label, as_bytes(request_id)), plaintext, sealed);
  // Wipes the joined team keys from memory, which must wait until the seal has read them.
  secure_zero(plaintext);
  handoff.sealed = nlohmann::json{{"status", "sealed"},
                                  {"sealed_key", unpadded(sealed)},
                                  {"nonce", unpadded(nonce)},
                                  {"owner_public_key", unpadded(owner.public_key(seal.compressed_owner_key))}};
}

// One reply serves every unsealed hand-off of every team, and passing no value restores the usual
// pending answer. Claimed or expired hand-offs still answer 410.
void RelaySetupRoutes::set_handoff_pending_reply(std::optional<nlohmann::json> reply) {
  std::lock_guard lock(state_->mutex);
  state_->handoff_pending = std::move(reply);
}

}  // namespace tovrel::test
