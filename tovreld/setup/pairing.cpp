/*
 * Redeems a one-time pairing code at the relay for a device API key and stores that key in the
 * vault's sync settings. run_pair prints the banner, awaits pair_device and turns its outcome into
 * the closing lines. pair_device prepares the vault first, sends one request next and writes the
 * preset last, so a refusal returns before any sync setting is written. Its result has three forms
 * that callers must tell apart: an error, nothing when the prompt was abandoned, and an outcome.
 */
#include "setup/pairing.hpp"

#include <chrono>

#include <fmt/format.h>

#include "config/config.hpp"
#include "config/paths.hpp"
#include "setup/relay_setup.hpp"
#include "setup/sync_preset.hpp"
#include "setup/terminal.hpp"
#include "setup/vault_preparation.hpp"
#include "sync/relay_client.hpp"
#include "sync/relay_http.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {
namespace {

constexpr std::string_view kBanner =
    "  ╔══════════════════════════════════════════════════╗\n"
    "  ║   Tovrel by Brennhavik Systems — Pair This Device║\n"
    "  ║   One code. One machine.                         ║\n"
    "  ╚══════════════════════════════════════════════════╝\n";

// Ends the refusals that a fresh code can cure: expired, rejected and stale. The vault_not_owned
// text goes without it, since a new code from the same account would be refused again.
constexpr std::string_view kMintAgain = "Mint a new one from the site: Account & Sync \u2192 Pair a device.";

// The refusal of a code, by status and the relay's code.
Error pairing_refused(long status, const std::string& code) {
  // Status and code must both match, so a 401 with another code falls through to the general
  // message at the end.
  if (status == 401 && code == "expired_pairing_code") {
    return Error("pairing code expired (codes last 10 minutes).\n" + std::string(kMintAgain));
  }
  if (status == 401 && code == "invalid_pairing_code") {
    return Error("pairing code rejected (unknown or already used).\n" + std::string(kMintAgain));
  }
  if (status == 403 && code == "vault_not_owned") {
    return Error(
        "pairing rejected: the account that minted this code has no access to its vault.\n"
        "Mint the code while signed in as the vault's owner (Account & Sync \u2192 Pair a\n"
        "device); for a team vault, ask its owner.");
  }
  if (status == 410 && code == "stale_pairing_code") {
    return Error("this pairing code predates per-vault codes.\n" + std::string(kMintAgain));
  }
  // Decided by status alone, whatever code the body carries.
  if (status == 429) return Error("too many pairing attempts \u2014 wait a moment and try again.");
  return Error("pairing failed: " + shown(code));
}

}  // namespace

std::string normalize_pairing_code(std::string_view code) {
  std::string out = unicode_trim(code);
  for (char& c : out) {
    // Only the range a to z is shifted, independent of locale; digits, dashes and bytes of
    // multi-byte characters stay. " ab-12 " becomes "AB-12".
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

boost::asio::awaitable<std::expected<std::optional<PairOutcome>, Error>> pair_device(
    std::optional<std::filesystem::path> vault, std::string code, std::string server_url,
    std::optional<std::string> name, std::optional<std::string> vault_id) {
  // Comes before the request because a code works once: abandoning the prompt here leaves it
  // unspent.
  auto prepared = prompt_vault_passphrase(vault, "pair");
  if (!prepared) co_return std::unexpected(prepared.error());
  if (!*prepared) co_return std::optional<PairOutcome>{};
  PreparedVault& ready = **prepared;

  nlohmann::json body = {{"code", normalize_pairing_code(code)}};
  if (name) body["device_label"] = *name;
  sync::HttpCall call;
  call.method = "POST";
  call.url = sync::strip_trailing_slashes(server_url) + "/devices/pair";
  call.json_body = json::dump_compact(body);
  call.limits.timeout = kPairRequestTimeout;
  // An absolute end point beside the per-request time-out, so a shortened setup_deadline() also
  // bounds this call.
  call.deadline = std::chrono::steady_clock::now() + setup_deadline();
  auto reply = sync::perform_http(call);
  if (!reply) co_return std::unexpected(cannot_reach(server_url, reply.error().text));
  // Every 2xx counts as success; any other status is explained from the error code in its body.
  if (reply->status < 200 || reply->status > 299) {
    co_return std::unexpected(pairing_refused(reply->status, relay_error_code(*reply)));
  }
  auto parsed = reply_json(*reply);
  if (!parsed) co_return std::unexpected(Error(parsed.error()));
  std::optional<std::string> api_key = text_member(*parsed, "api_key");
  if (!api_key) co_return std::unexpected(Error("relay response missing api_key"));
  std::optional<std::string> echoed = text_member(*parsed, "vault_id");

  // The vault id echoed by the relay wins over the one passed in, which serves only when the reply
  // names none.
  SyncPreset preset{server_url, *api_key, name, echoed ? echoed : vault_id, std::nullopt};
  if (auto applied = apply_sync_preset(ready.vault_dir, preset); !applied) co_return std::unexpected(applied.error());
  co_return PairOutcome{ready.vault_dir, std::move(ready.passphrase), std::move(echoed)};
}

boost::asio::awaitable<std::expected<void, Error>> run_pair(std::optional<std::filesystem::path> vault, std::string code,
                                                            std::string server_url, std::string site,
                                                            std::optional<std::string> name,
                                                            std::optional<std::string> vault_id) {
  print_out("\n" + std::string(kBanner) + "\n");
  // vault_id is copied, not moved, because the closing lines still read it.
  auto paired = co_await pair_device(std::move(vault), std::move(code), std::move(server_url), std::move(name), vault_id);
  if (!paired) co_return std::unexpected(paired.error());
  // An abandoned prompt ends the command as a success with nothing further printed.
  if (!*paired) co_return std::expected<void, Error>{};
  const PairOutcome& outcome = **paired;
  std::string out = "\n";
  out += "  \u2705 Paired! The relay issued a new API key \u2014 stored in " +
         vault_config_path(outcome.vault_dir).string() + "\n";
  out += "     (the key is masked in all status output; it is not printed here)\n";
  // Follows the same preference as the preset in pair_device, so the vault named here is the one
  // stored.
  if (outcome.vault_id) {
    out += "     (sync pinned to vault " + shown(*outcome.vault_id) + " \u2014 the code carries it)\n";
  } else if (vault_id) {
    out += "     (sync pinned to vault " + shown(*vault_id) + " \u2014 --vault-id)\n";
  }
  if (outcome.passphrase) {
    out += "     (vault created at " + outcome.vault_dir.string() + ")\n";
    out += "     (passphrase saved to ~/.tovrel/env (0600) \u2014 never in config.json, never printed)\n";
  }
  out += "     Your vault on the site: " + dashboard_url(outcome.vault_dir, site) + "\n";
  out += sync_next_steps(outcome.passphrase.has_value());
  out += "\n";
  print_out(out);
  co_return std::expected<void, Error>{};
}

}  // namespace tovrel
