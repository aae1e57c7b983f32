#include "cli/handoff.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "cli/http_client.hpp"
#include "tovrel-core/http_status.hpp"
#include "config/paths.hpp"
#include "tovrel-core/credentials.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/terminal_text.hpp"
#include "tovrel-core/text.hpp"

namespace tovrel {

namespace {

constexpr std::chrono::seconds kHandoffTimeout{10};

// TOVRELD_API_KEY when set and not blank; else the content of the vault's .handoff-token when
// not blank; nothing when there is neither. Both are read as the daemon reads them, by the rule
// of every key (trimmed). A .handoff-token that someone else may have chosen (a link, or failing
// the private-file rule) is the error, and so is a credential a header cannot carry, naming
// where it came from.
std::expected<std::optional<std::string>, Error> minting_credential(const std::filesystem::path& token_file) {
  const auto read = [](std::string_view text, std::string_view source) -> std::expected<std::optional<std::string>, Error> {
    auto key = read_optional_credential(text, source);
    if (!key) return std::unexpected(Error(key.error()));
    return std::move(*key);
  };
  if (const char* key = std::getenv("TOVRELD_API_KEY")) {
    auto from_env = read(key, "TOVRELD_API_KEY");
    if (!from_env || *from_env) return from_env;
  }
  auto content = fs::read_file_ec(token_file, fs::Links::Refuse);
  if (!content && fs::is_untrusted_file(content.error())) {
    return std::unexpected(Error(fmt::format("{}: {} (the daemon makes a new credential when it starts)",
                                             token_file.string(), content.error().message())));
  }
  if (!content) return std::nullopt;
  return read(*content, "the key-handoff credential in " + token_file.string());
}

// A token as the daemon mints it (a UUID) is made of URL characters that need no encoding. The
// reply comes from whatever listens on the daemon's port, so anything else is refused rather
// than put into a link, where "?", "#" or "/" would change what the link says.
bool is_plain_token(std::string_view token) {
  if (token.empty() || token.size() > 256) return false;
  for (char c : token) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '_' || c == '.' || c == '~';
    if (!plain) return false;
  }
  return true;
}

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> run_handoff(cmd::Handoff options) {
  const std::filesystem::path vault_dir = options.vault.value_or(user_dir(home_dir()) / "vault");
  std::error_code ec;
  if (!std::filesystem::exists(vault_dir / "tovrels.db", ec)) {
    co_return std::unexpected(
        Error(fmt::format("no vault at {} \u2014 pair this machine first (`tovrel pair`)", vault_dir.string())));
  }
  if (auto checked = check_vault_files(vault_dir); !checked) co_return std::unexpected(Error(checked.error()));
  auto client = HttpClient::build(kHandoffTimeout);
  if (!client) co_return std::unexpected(Error(client.error()));
  const std::filesystem::path token_file = vault_dir / ".handoff-token";
  auto minted = minting_credential(token_file);
  if (!minted) co_return std::unexpected(std::move(minted.error()));
  const std::optional<std::string>& credential = *minted;
  const std::string url = "http://" + options.bind + "/sync/key-handoff/start";
  if (!credential) {
    co_return std::unexpected(Error(fmt::format(
        "no key-handoff credential found \u2014 set TOVRELD_API_KEY, or start the daemon for this vault once (it "
        "writes {} on first startup)",
        token_file.string())));
  }

  const std::string authorization = "Bearer " + *credential;
  auto reply = client->send(HttpRequest{"POST", url, {}, authorization});
  if (!reply) {
    co_return std::unexpected(
        Error(fmt::format("cannot reach the daemon at {} \u2014 is tovreld running?", options.bind), {reply.error()}));
  }
  nlohmann::json body = reply->body_error ? nlohmann::json::object()
                                          : parse_reply_json(reply->body).value_or(nlohmann::json::object());
  if (!reply->ok()) {
    std::string message = "unknown error";
    if (body.is_object()) {
      if (auto it = body.find("error"); it != body.end() && it->is_string()) message = it->get<std::string>();
    }
    // The refusal is the listener's text: shown with its control characters made visible.
    co_return std::unexpected(
        Error(fmt::format("handoff refused ({}): {}", http_status::status_text(reply->status), shown(message))));
  }
  const nlohmann::json* token = nullptr;
  if (body.is_object()) {
    if (auto it = body.find("token"); it != body.end() && it->is_string()) token = &*it;
  }
  if (token == nullptr) co_return std::unexpected(Error("handoff response missing token"));
  if (!is_plain_token(token->get_ref<const std::string&>())) {
    co_return std::unexpected(Error("handoff response holds an unusable token"));
  }

  const std::string link = fmt::format("{}/#/handoff/{}?daemon={}", trim_trailing_slashes(options.site),
                                       token->get<std::string>(), options.bind);
  const std::string text = fmt::format(
      "\n  Vault keys ready for a one-time handoff (expires in 15 minutes).\n\n"
      "  Open this link in the browser where you're signed in to your\n  Tovrel account:\n\n    {}\n\n"
      "  The site pulls the vault keys from this machine's daemon and wraps\n"
      "  them under your account key \u2014 the vault then opens with your\n"
      "  account password. Your vault passphrase is never typed or shown.\n\n",
      link);
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
  co_return std::expected<void, Error>{};
}

}  // namespace tovrel
