/*
 * Links a vault to an account by having the relay hand over an API key sealed to a key pair made
 * for this run. The public half goes out with the request, the user confirms on a web page, and a
 * polling loop waits for the sealed key, which is opened with the private half and stored in the
 * vault's configuration. The intent id ties the steps together: it is part of the page URL, of the
 * polling URL and of the data authenticated with the seal. Requests run off the worker threads,
 * and the waits between them suspend the coroutine.
 */
#include "setup/linking.hpp"

#include <chrono>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/config.hpp"
#include "config/config_loose.hpp"
#include "config/paths.hpp"
#include "setup/programs.hpp"
#include "setup/relay_setup.hpp"
#include "setup/seal_labels.hpp"
#include "setup/sync_preset.hpp"
#include "setup/terminal.hpp"
#include "setup/vault_preparation.hpp"
#include "sync/relay_client.hpp"
#include "sync/relay_http.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {
namespace {

constexpr std::string_view kBanner =
    "  ╔═══════════════════════════════════════════════════╗\n"
    "  ║   Tovrel by Brennhavik Systems — Link This Machine║\n"
    "  ║   Your browser opens. One click. Done.            ║\n"
    "  ╚═══════════════════════════════════════════════════╝\n";

// The pause before each status request, the first one included.
constexpr std::chrono::seconds kPollPeriod{2};

// A vault whose config.json already names a relay API key (even an empty one) is linked.
bool already_linked(const std::filesystem::path& vault_dir) {
  const std::optional<nlohmann::json> config = read_loose_config(vault_dir);
  const nlohmann::json* key = loose_member(config, "sync", "api_key");
  // A missing member or a null, as in a configuration that was never given a key, counts as not
  // linked.
  return key != nullptr && key->is_string();
}

// Opens the page for the user; whatever happens, the printed URL is still there to open by
// hand. The opener runs directly (no shell) with nothing of ours on its standard streams.
void open_in_browser(const std::string& url) {
  if (auto opener = find_program_on_path("xdg-open")) {
    const std::string args[] = {url};
    (void)run_silenced(*opener, args);
  }
}

// Suspends the calling coroutine instead of sleeping, so its executor stays free for other work.
boost::asio::awaitable<void> wait_for(std::chrono::steady_clock::duration period) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, period);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace

// For the id "ab" and the code "12" the site is followed by "/#/link/ab?code=12". The code stands
// after the "#", so it belongs to the fragment, which a browser does not send to the server with
// the page request. Both values come from the relay and are encoded so that a "/" or "?" in them
// cannot change the URL's shape.
std::string link_page_url(std::string_view site, std::string_view intent_id, std::string_view code) {
  return sync::strip_trailing_slashes(site) + "/#/link/" + sync::encode_path_segment(intent_id) +
         "?code=" + sync::encode_path_segment(code);
}

// Derives the cipher key as the SHA-256 of the labelled shared secret and opens the sealed bytes
// with it. The sealing side has to use the same label, the same derivation and the same intent id,
// or authentication fails. On success the caller owns the plain key text and has to clear it.
std::expected<std::string, Error> open_link_seal(const Secret32& secret, std::span<const std::uint8_t, 32> relay_public,
                                                 std::string_view intent_id, std::span<const std::uint8_t> sealed,
                                                 std::span<const std::uint8_t> nonce) {
  std::optional<Secret32> shared = x25519_shared_secret(secret, relay_public);
  if (!shared) return std::unexpected(Error("degenerate X25519 shared secret (all zeros)"));
  // Has to come before nonce.first below, which is undefined for a span shorter than the 12 bytes
  // asked for.
  if (nonce.size() != kChaChaNonceBytes) {
    return std::unexpected(Error("relay nonce must be 12 bytes — run `tovrel link` again"));
  }
  Bytes input = labelled(kLinkSealLabel, shared->bytes());
  const Secret32 key(sha256(input));
  // The buffer holds a copy of the shared secret and is of no use once the key is derived.
  secure_zero(input);
  // The intent id is authenticated, not encrypted: a key sealed for intent "a" does not open under
  // intent "b", even with the same key pair.
  const Bytes aad = labelled(kLinkSealLabel, as_bytes(intent_id));
  std::optional<Bytes> plain = chacha20poly1305_open(key.bytes(), nonce.first<kChaChaNonceBytes>(), aad, sealed);
  if (!plain) return std::unexpected(Error("could not decrypt the linked key — run `tovrel link` again"));
  std::string text(plain->begin(), plain->end());
  secure_zero(*plain);
  // The key is going to be stored as a JSON string, which has to be UTF-8. The rejected text is
  // overwritten before the error is returned.
  if (!json::is_valid_utf8(text)) {
    std::fill(text.begin(), text.end(), '\0');
    return std::unexpected(Error("decrypted key is not UTF-8"));
  }
  return text;
}

boost::asio::awaitable<std::expected<void, Error>> link_machine(std::string server_url, std::string site,
                                                                std::optional<std::filesystem::path> vault,
                                                                std::optional<std::string> name, bool force) {
  print_out("\n" + std::string(kBanner) + "\n");
  const std::filesystem::path target = setup_vault_dir(vault);
  // Checked before the passphrase prompt and the first request, so a refused run creates neither a
  // vault nor an intent at the relay.
  if (!force && already_linked(target)) {
    co_return std::unexpected(Error(target.string() +
                                    " is already linked to an account.\n"
                                    "Re-run with --force to replace the key (the old key stays active until\n"
                                    "you revoke it in Account & Sync \u2192 API keys)."));
  }

  auto prepared = prompt_vault_passphrase(vault, "link");
  if (!prepared) co_return std::unexpected(prepared.error());
  // An empty result without an error ends the command quietly and as a success; nothing has been
  // sent yet.
  if (!*prepared) co_return std::expected<void, Error>{};
  const PreparedVault ready = std::move(**prepared);
  // A passphrase is present when the vault was made in this run; the closing messages depend on
  // it.
  const bool created = ready.passphrase.has_value();

  X25519KeyPair pair = x25519_key_pair();

  auto vault_id = resolve_sync_vault_id(ready.vault_dir, ready.passphrase);
  if (!vault_id) co_return std::unexpected(vault_id.error());

  const std::string base = sync::strip_trailing_slashes(server_url);
  nlohmann::json body = {{"public_key", base64url_encode(pair.public_key, false)}, {"vault_id", *vault_id}};
  // Without a name the member is left out altogether, not sent as null.
  if (name) body["device_label"] = *name;
  sync::HttpCall create;
  create.method = "POST";
  create.url = base + "/devices/link-intents";
  create.json_body = json::dump_compact(body);
  create.limits.timeout = kSetupRequestTimeout;
  create.deadline = std::chrono::steady_clock::now() + setup_deadline();
  // The lambda refers to the request by reference. That holds because the request lives in this
  // coroutine's frame, which stays in place until the awaited call is done.
  auto created_reply = co_await sync::run_off_workers([&] { return sync::perform_http(create); });
  if (!created_reply) co_return std::unexpected(cannot_reach(server_url, created_reply.error().text));
  // Told apart from the other failures because waiting helps here; below, any status from 200 to
  // 299 passes, so 201 is as good as 200.
  if (created_reply->status == 429) {
    co_return std::unexpected(Error("too many link attempts \u2014 wait a moment and try again."));
  }
  if (created_reply->status < 200 || created_reply->status > 299) {
    co_return std::unexpected(Error("link failed: " + shown(relay_error_code(*created_reply))));
  }
  auto intent = reply_json(*created_reply);
  if (!intent) co_return std::unexpected(Error(intent.error()));
  const auto intent_id = text_member(*intent, "id");
  if (!intent_id) co_return std::unexpected(Error("relay response missing id"));
  const auto code = text_member(*intent, "code");
  if (!code) co_return std::unexpected(Error("relay response missing code"));
  const auto relay_key_text = text_member(*intent, "relay_public_key");
  if (!relay_key_text) co_return std::unexpected(Error("relay response missing relay_public_key"));
  const auto relay_key = base64url_decode_unpadded(*relay_key_text);
  if (!relay_key) co_return std::unexpected(Error("relay_public_key is not base64url"));
  // The copy below fills a fixed array of 32 bytes, so a longer key would run past its end and a
  // shorter one would leave zeros. 32 bytes make 43 characters of unpadded base64url.
  if (relay_key->size() != 32) co_return std::unexpected(Error("relay_public_key must be 32 bytes"));
  std::array<std::uint8_t, 32> relay_public{};
  std::copy(relay_key->begin(), relay_key->end(), relay_public.begin());

  const std::string page = link_page_url(site, *intent_id, *code);
  print_out(
      "  A browser tab is opening to link this machine to your Tovrel by Brennhavik Systems account.\n"
      "  Sign in and click \"Link this machine\" \u2014 this window finishes on its own.\n"
      "\n"
      "  " + shown(page) + "\n\n");
  open_in_browser(page);

  // The time for the user starts only now, after the page is shown, so the prompts and the first
  // request take nothing from it. All status requests share this one deadline.
  const auto deadline = std::chrono::steady_clock::now() + setup_deadline();
  sync::HttpCall poll;
  poll.url = base + "/devices/link-intents/" + sync::encode_path_segment(*intent_id) + "/status";
  poll.limits.timeout = kSetupRequestTimeout;
  poll.deadline = deadline;
  std::optional<std::string> api_key;
  // Only 404, 410 and a seal that does not open end the loop early with an error. A failed
  // connection, another status such as 500, a reply that does not parse, a state other than
  // "confirmed" or a missing or undecodable member just leads to the next round.
  while (!api_key && std::chrono::steady_clock::now() < deadline) {
    // Waiting at the top means that each "continue" below passes through the pause too, so a relay
    // that fails at once is not asked in a tight loop.
    co_await wait_for(kPollPeriod);
    auto reply = co_await sync::run_off_workers([&] { return sync::perform_http(poll); });
    if (!reply) continue;
    if (reply->status == 404) {
      co_return std::unexpected(Error("the relay no longer knows this link \u2014 run `tovrel link` again."));
    }
    if (reply->status == 410) {
      co_return std::unexpected(Error("link expired or already claimed \u2014 run `tovrel link` again."));
    }
    if (reply->status != 200) continue;
    auto status = reply_json(*reply);
    if (!status) continue;
    const auto state = text_member(*status, "status");
    if (!state || *state != "confirmed") continue;
    const auto sealed_text = text_member(*status, "sealed_key");
    const auto nonce_text = text_member(*status, "nonce");
    if (!sealed_text || !nonce_text) continue;
    const auto sealed = base64url_decode_unpadded(*sealed_text);
    const auto nonce = base64url_decode_unpadded(*nonce_text);
    if (!sealed || !nonce) continue;
    auto opened = open_link_seal(pair.secret, relay_public, *intent_id, *sealed, *nonce);
    // The private key is cleared whether or not the seal opened, so there can be no second try;
    // that is why a failure returns here instead of polling on.
    secure_zero(pair.secret.bytes());
    if (!opened) co_return std::unexpected(opened.error());
    api_key = std::move(*opened);
  }
  // Covers the way out by timeout, where the key was not yet cleared; after a success it clears
  // zeros again, which does no harm.
  secure_zero(pair.secret.bytes());
  if (!api_key) {
    co_return std::unexpected(Error("timed out waiting for the browser (10 minutes).\n"
                                    "The link expired \u2014 run `tovrel link` again."));
  }

  SyncPreset preset{server_url, *api_key, name, std::nullopt, std::nullopt};
  // The preset holds its own copy by now, so this one can go. The preset's copy is overwritten
  // right after use and before the result is checked, so a failed save takes the same path.
  std::fill(api_key->begin(), api_key->end(), '\0');
  auto applied = apply_sync_preset(ready.vault_dir, preset);
  std::fill(preset.api_key.begin(), preset.api_key.end(), '\0');
  if (!applied) co_return std::unexpected(applied.error());

  std::string out = "\n";
  out += "  \u2705 Linked! The relay issued a new API key \u2014 stored in " +
         vault_config_path(ready.vault_dir).string() + "\n";
  out += "     (the key is masked in all status output; it is not printed here)\n";
  // These lines are for a vault made in this run; for an existing one no passphrase was saved
  // here, and they would be untrue.
  if (created) {
    out += "     (vault created at " + ready.vault_dir.string() + ")\n";
    out += "     (passphrase saved to ~/.tovrel/env (0600) \u2014 never in config.json, never printed)\n";
  }
  out += "     Your vault on the site: " + dashboard_url(ready.vault_dir, site) + "\n";
  out += sync_next_steps(created);
  out += "\n";
  print_out(out);
  co_return std::expected<void, Error>{};
}

}  // namespace tovrel
