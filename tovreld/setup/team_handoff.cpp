/*
 * Obtains a team vault's sync keys through a mailbox at the relay and stores them.
 * receive_team_handoff checks the local directory, gets the relay key, posts a fresh public key
 * and then polls until a sealed reply arrives or the deadline passes. It decodes that reply and
 * gives it to open_team_seal, which does the cryptography without any input or output of its own.
 * The key pair and the request id must stay the same from the post to the opening, because the
 * seal depends on both. Nothing reaches config.json before the seal has opened and named the
 * expected vault.
 */
#include "setup/team_handoff.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "setup/relay_key.hpp"
#include "setup/relay_setup.hpp"
#include "setup/seal_labels.hpp"
#include "setup/sync_preset.hpp"
#include "setup/terminal.hpp"
#include "setup/vault_preparation.hpp"
#include "sync/relay_client.hpp"
#include "sync/relay_http.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {
namespace {

constexpr std::string_view kBanner =
    "  ╔══════════════════════════════════════════════════════╗\n"
    "  ║   Tovrel by Brennhavik Systems — Team Key Handoff    ║\n"
    "  ╚══════════════════════════════════════════════════════╝\n";

constexpr std::chrono::seconds kPollPeriod{3};

// Looks at the encryption key alone: the hand-off stores both keys in one write, so one stands for
// the pair. A config that has no such text member counts as holding none.
bool holds_team_keys(const std::filesystem::path& vault_dir) {
  const std::optional<nlohmann::json> config = read_loose_config(vault_dir);
  const nlohmann::json* key = loose_member(config, "sync", "enc_key_b64");
  return key != nullptr && key->is_string();
}

// Turns a refused request into advice. The 401 and 404 messages need the matching code as well as
// the status, so a 401 with another code ends in the general message with that code; 429 is judged
// by its status alone.
Error refused(long status, const std::string& code, const std::string& team_id) {
  if (status == 401 && code == "invalid_api_key") return Error("API key rejected by the relay \u2014 check --api-key.");
  if (status == 404 && code == "team_not_found") {
    return Error("no such team on the relay \u2014 you must be a member of team " + shown(team_id) +
                 ".\nAsk the team owner to add you (Account & Sync \u2192 Teams).");
  }
  if (status == 429) return Error("too many handoff requests \u2014 wait a moment and try again.");
  return Error("handoff request failed: " + shown(code));
}

}  // namespace

std::expected<TeamSyncKeys, Error> open_team_seal(const P256KeyPair& key, std::string_view request_id,
                                                  std::span<const std::uint8_t> owner_public,
                                                  std::span<const std::uint8_t> nonce,
                                                  std::span<const std::uint8_t> sealed, std::string_view vault_id) {
  // The agreement gives the same secret that the owner's side gets from its private key and our
  // public key. An all-zero result is told apart from an invalid point, since the two need
  // different messages.
  auto shared = key.shared_secret(owner_public);
  if (!shared) {
    if (shared.error() == P256KeyPair::AgreementError::Degenerate) {
      return std::unexpected(Error("degenerate P-256 shared secret (all zeros)"));
    }
    return std::unexpected(Error(
        "the owner's public key from the relay is not a valid P-256 point \u2014 this seal cannot be opened; ask them "
        "to cancel and start again"));
  }
  // This must come before first<kAesGcmNonceBytes>() below, which has undefined behaviour on a
  // shorter span.
  if (nonce.size() != kAesGcmNonceBytes) {
    return std::unexpected(Error("the handoff nonce must be 12 bytes \u2014 start again and re-seal"));
  }
  // The AES key is the SHA-256 of the labelled shared secret, not the raw secret. The sealing side
  // must build the same input byte for byte, so a changed label makes its seals impossible to
  // open.
  Bytes input = labelled(kTeamHandoffSealLabel, shared->bytes());
  const Secret32 aes_key(sha256(input));
  secure_zero(input);
  // The request id is authenticated but not encrypted: a seal made for another request fails to
  // open even if it used the same key pair.
  const Bytes aad = labelled(kTeamHandoffSealLabel, as_bytes(request_id));
  std::optional<Bytes> plain = aes256gcm_open(aes_key.bytes(), nonce.first<kAesGcmNonceBytes>(), aad, sealed);
  // A wrong key, altered ciphertext and a different request id all end here, as GCM does not tell
  // which of them broke the tag.
  if (!plain) return std::unexpected(Error("could not decrypt the handoff seal \u2014 start again and re-seal"));
  const auto named = as_bytes(vault_id);
  // The plaintext is 32 bytes of encryption key, 32 bytes of HMAC key and then the vault id with
  // no terminator. For the id "team-a" it must be 64 + 6 = 70 bytes long. The size is compared
  // first, so begin() + 64 is not formed on a shorter plaintext.
  const bool matches = plain->size() == 64 + named.size() &&
                       std::equal(plain->begin() + 64, plain->end(), named.begin(), named.end());
  if (!matches) {
    // The rejected plaintext still holds two keys, so it is wiped on this path too.
    secure_zero(*plain);
    return std::unexpected(Error(
        "the sealed key does not match --vault-id \u2014 the owner may have sealed the wrong vault. Ask them to cancel "
        "and re-seal."));
  }
  TeamSyncKeys keys;
  std::copy(plain->begin(), plain->begin() + 32, keys.enc_key.begin());
  std::copy(plain->begin() + 32, plain->begin() + 64, keys.hmac_key.begin());
  secure_zero(*plain);
  return keys;
}

boost::asio::awaitable<std::expected<void, Error>> receive_team_handoff(std::string team_id, std::string vault_id,
                                                                        std::optional<std::string> api_key_option,
                                                                        std::string server,
                                                                        std::optional<std::filesystem::path> vault,
                                                                        std::optional<std::string> name, bool force) {
  print_out("\n" + std::string(kBanner) + "\n");
  const std::filesystem::path vault_dir = setup_vault_dir(vault);
  // Checked now, not after the wait: the keys land in this directory, and its config.json says
  // whether it already holds some.
  if (auto checked = check_vault_files(vault_dir); !checked) co_return std::unexpected(Error(checked.error()));
  // With --force the present keys stay in place until the final write, so a hand-off that times
  // out does not lose them.
  if (!force && holds_team_keys(vault_dir)) {
    co_return std::unexpected(Error(vault_dir.string() +
                                    " already holds the team's sync keys.\n"
                                    "Re-run with --force to replace them (the old key stays active until\n"
                                    "you revoke it in Account & Sync \u2192 API keys)."));
  }
  auto given_key = relay_api_key(api_key_option, "Relay API key scoped to the team's vault (input hidden):\n> ");
  if (!given_key) co_return std::unexpected(given_key.error());
  // The outer result carries a failure to get the key; an empty inner value means that none was
  // supplied.
  if (!*given_key) {
    co_return std::unexpected(Error("--api-key is required: give the team's relay key in " +
                                    std::string(kRelayApiKeyEnv) + " or type it when asked"));
  }
  const std::string api_key = std::move(**given_key);

  // Held in an optional so that the private key can be destroyed as soon as the seal is open, well
  // before the coroutine ends.
  std::optional<P256KeyPair> key(std::in_place);
  const std::string base = sync::strip_trailing_slashes(server);
  // The ids come from the user and the relay: each stays one path segment.
  const std::string mailbox = base + "/teams/" + sync::encode_path_segment(team_id) + "/key-handoffs";

  sync::HttpCall create;
  create.method = "POST";
  create.url = mailbox;
  create.bearer = api_key;
  create.json_body = json::dump_compact(nlohmann::json{{"public_key", base64url_encode(key->public_key(), false)}});
  create.limits.timeout = kSetupRequestTimeout;
  create.deadline = std::chrono::steady_clock::now() + setup_deadline();
  // The lambda borrows create from the coroutine frame; awaiting it at once keeps the call
  // description alive until the request is done.
  auto created = co_await sync::run_off_workers([&] { return sync::perform_http(create); });
  if (!created) co_return std::unexpected(cannot_reach(server, created.error().text, "--server"));
  if (created->status < 200 || created->status > 299) {
    co_return std::unexpected(refused(created->status, relay_error_code(*created), team_id));
  }
  auto request = reply_json(*created);
  if (!request) co_return std::unexpected(Error(request.error()));
  const auto request_id = text_member(*request, "id");
  if (!request_id) co_return std::unexpected(Error("relay response missing id"));

  print_out(
      "  Request sent. An owner or admin must seal it in the vault web app (Account & Sync \u2192 Teams). "
      "Waiting\u2026\n\n");
  // Counted afresh from here, so time spent on the first request does not shorten the wait. The
  // poll carries the same deadline as the loop.
  const auto deadline = std::chrono::steady_clock::now() + setup_deadline();
  sync::HttpCall poll;
  poll.url = mailbox + "/" + sync::encode_path_segment(*request_id);
  poll.bearer = api_key;
  poll.limits.timeout = kSetupRequestTimeout;
  poll.deadline = deadline;
  std::optional<TeamSyncKeys> keys;
  while (!keys) {
    // Each continue below comes back to this test, which keeps the retries from going on for ever.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_return std::unexpected(Error(
          "timed out waiting for an owner to seal the key (10 minutes).\n"
          "The request may still be waiting in Account & Sync \u2192 Teams \u2014 re-run\n"
          "`tovrel team-handoff` for a fresh request, or cancel this one."));
    }
    // The pause comes before the poll, so the first look at the mailbox is three seconds after the
    // request. It suspends the coroutine and does not block its thread.
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, kPollPeriod);
    co_await timer.async_wait(boost::asio::use_awaitable);
    auto reply = co_await sync::run_off_workers([&] { return sync::perform_http(poll); });
    // One failed poll is not fatal: the next round simply asks again with the same request id and
    // key pair.
    if (!reply) continue;
    if (reply->status == 404) {
      co_return std::unexpected(
          Error("the relay no longer knows this handoff \u2014 start again with `tovrel team-handoff`."));
    }
    if (reply->status == 410) {
      co_return std::unexpected(Error("the handoff expired, was already claimed, or was cancelled \u2014 start again."));
    }
    // Statuses other than 200, 404 and 410, such as a 500, are treated as passing trouble and
    // polled again, and so is a 200 whose body does not parse.
    if (reply->status != 200) continue;
    auto status = reply_json(*reply);
    if (!status) continue;
    const auto state = text_member(*status, "status");
    // An unknown state ends the command at once; taking it for pending would leave the user
    // waiting until the deadline.
    if (!state || (*state != "pending" && *state != "sealed")) {
      co_return std::unexpected(Error("unrecognized handoff status"));
    }
    if (*state == "pending") {
      // Only the presence of expires_at is checked. Its value is not used, as the local deadline
      // ends the wait.
      if (!text_member(*status, "expires_at")) co_return std::unexpected(Error("relay response missing expires_at"));
      continue;
    }
    const auto sealed_text = text_member(*status, "sealed_key");
    if (!sealed_text) co_return std::unexpected(Error("relay response missing sealed_key"));
    const auto nonce_text = text_member(*status, "nonce");
    if (!nonce_text) co_return std::unexpected(Error("relay response missing nonce"));
    const auto owner_text = text_member(*status, "owner_public_key");
    if (!owner_text) co_return std::unexpected(Error("relay response missing owner_public_key"));
    const auto sealed = base64url_decode_unpadded(*sealed_text);
    if (!sealed) co_return std::unexpected(Error("sealed_key is not base64url"));
    const auto nonce = base64url_decode_unpadded(*nonce_text);
    if (!nonce) co_return std::unexpected(Error("nonce is not base64url"));
    const auto owner = base64url_decode_unpadded(*owner_text);
    if (!owner) co_return std::unexpected(Error("owner_public_key is not base64url"));
    // The id passed here is the one the user named, not one from the relay, so a reply cannot
    // choose which vault is set up. A seal that does not open ends the command and is not polled
    // again.
    auto opened = open_team_seal(*key, *request_id, *owner, *nonce, *sealed, vault_id);
    if (!opened) co_return std::unexpected(opened.error());
    keys = *opened;
  }
  key.reset();  // the scalar is cleared with the key

  // The directory is made only once the keys are in hand, so a hand-off that fails earlier does
  // not create it here.
  if (auto made = fs::create_private_directory(vault_dir); !made) co_return std::unexpected(Error(made.error()));
  // The relay key, the vault id and both team keys land in config.json in one atomic write
  // (0600): no failure leaves a team vault configured without its keys.
  SyncPreset preset{server, api_key, name, vault_id, *keys};
  // The preset now has its own copies, so these are wiped before the write. The preset's copies
  // are wiped after it and before its result is looked at, which covers the failure path as well.
  secure_zero(keys->enc_key);
  secure_zero(keys->hmac_key);
  auto applied = apply_sync_preset(vault_dir, preset);
  secure_zero(preset.team_keys->enc_key);
  secure_zero(preset.team_keys->hmac_key);
  if (!applied) co_return std::unexpected(applied.error());

  std::string out = "\n";
  out += "  \u2705 Team vault keys received \u2014 " + vault_config_path(vault_dir).string() +
         " is ready to sync vault " + shown(vault_id) + ".\n";
  out += "     (the keys are masked in all status output; they are not printed here)\n";
  out += "     (config.json hardened to 0600)\n";
  out += sync_next_steps(false);
  out += "\n";
  print_out(out);
  co_return std::expected<void, Error>{};
}

}  // namespace tovrel
