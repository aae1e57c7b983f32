/*
 * Fetches a version document, compares the version it announces with the running one, and prints
 * the verdict. run_update_check drives the steps: the reply body goes through parse_version_info,
 * and the resulting VersionInfo through update_verdict. Those two do no input or output of their
 * own, so they work on any text or record without a network. is_safe_install_url decides whether
 * the announced installer address may appear in the printed shell command.
 */
#include "cli/update.hpp"

#include <cstdio>

#include <fmt/format.h>

#include "cli/cli_helpers.hpp"
#include "cli/http_client.hpp"
#include "tovrel-core/http_status.hpp"
#include "tovrel-core/endpoints.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/terminal_text.hpp"
#include "tovrel-core/version.hpp"
#include "tovrel-outgoing/http.hpp"

namespace tovrel {

namespace {

constexpr std::chrono::seconds kUpdateTimeout{5};

}  // namespace

bool is_safe_install_url(std::string_view url) {
  if (!url.starts_with("https://") || url.size() == 8) return false;
  for (char c : url) {
    const bool safe = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-._~:/?#=%+@,").find(c) != std::string_view::npos;
    if (!safe) return false;
  }
  // Permitted characters alone do not make an address, so the text must also parse as a URL.
  const auto parts = outgoing::parse_url(url);
  return parts && parts->scheme == "https";
}

// Stops at the first problem and returns its description; a VersionInfo comes back only when every
// step succeeded.
std::expected<VersionInfo, std::string> parse_version_info(std::string_view text) {
  json::ParseOptions options;
  options.max_depth = 64;
  auto value = json::parse_strict(text, options);
  if (!value) return std::unexpected(value.error().describe());
  // The order of these names fixes the indexes 0 to 3 used below as well as the order of values in
  // the array form. Moving a name means changing the indexes with it.
  auto fields = json::RecordFields::read(*value, "VersionInfo", {"product", "version", "changelog_url", "install_url"});
  if (!fields) return std::unexpected(fields.error().describe());
  VersionInfo info;
  const json::Value* product = fields->get(0);
  // A null pointer marks an absent member. It has to be tested before read_string dereferences it,
  // and it gets its own message naming the field.
  if (product == nullptr) return std::unexpected(json::missing_field(*value, "product").describe());
  auto product_text = json::read_string(*product);
  if (!product_text) return std::unexpected(product_text.error().describe());
  info.product = std::move(*product_text);
  const json::Value* version = fields->get(1);
  if (version == nullptr) return std::unexpected(json::missing_field(*value, "version").describe());
  auto version_text = json::read_string(*version);
  if (!version_text) return std::unexpected(version_text.error().describe());
  info.version = std::move(*version_text);
  // Unlike product and version, the two addresses may be absent. One that is present but cannot be
  // read still rejects the whole document.
  if (auto ok = json::read_optional(*fields, 2, info.changelog_url, json::read_string); !ok) {
    return std::unexpected(ok.error().describe());
  }
  if (auto ok = json::read_optional(*fields, 3, info.install_url, json::read_string); !ok) {
    return std::unexpected(ok.error().describe());
  }
  return info;
}

// The product is checked before the version is parsed, so a document for another product is
// reported as such whatever version it carries.
std::expected<std::string, Error> update_verdict(const VersionInfo& info, std::string_view running) {
  // The shown() forms are for messages only; the comparisons below use the raw fields.
  const std::string product = shown(info.product);
  const std::string version = shown(info.version);
  if (info.product != "tovrel") {
    return std::unexpected(Error(fmt::format("version.json reports product {} \u2014 expected \"tovrel\"", product)));
  }
  const std::optional<VersionTriple> announced = parse_version(info.version);
  if (!announced) return std::unexpected(Error(fmt::format("version.json reports unrecognized version {}", version)));
  const std::optional<VersionTriple> current = parse_version(running);
  // The test of current must come first, since the comparison dereferences it. An equal version
  // counts as up to date, as does a running version newer than the announced one.
  if (!current || *announced <= *current) {
    return fmt::format("tovrel {} is the latest version ({} on the site).\n", running, version);
  }
  // The install command is meant to be pasted into a shell: only an https address made of
  // plain URL characters is shown, anything else gives way to the built-in installer address.
  const std::string install = info.install_url && is_safe_install_url(*info.install_url)
                                  ? *info.install_url
                                  : std::string(endpoints::kDefaultInstallScriptUrl);
  std::string out = fmt::format("Update available: {} (you have {}).\nUpgrade:  curl -fsSL {} | bash\n", version,
                                running, install);
  // This address is not part of a command, so it is passed through shown() and not held to the
  // installer's character rules. Without one the line is left out.
  if (info.changelog_url) out += fmt::format("What's new:  {}\n", shown(*info.changelog_url));
  return out;
}

// send() is called without co_await, so the thread running this coroutine is held until the call
// returns.
boost::asio::awaitable<std::expected<void, Error>> run_update_check(cmd::UpdateCheck options) {
  auto client = HttpClient::build(kUpdateTimeout);
  if (!client) co_return std::unexpected(Error("failed to build HTTP client", {client.error()}));
  // The site may serve its version document from another host on the internet.
  auto reply = client->send(HttpRequest{"GET", options.url, {}, {}, RedirectReach::PublicHttps});
  if (!reply) co_return std::unexpected(Error(fmt::format("could not reach {}", options.url), {reply.error()}));
  // The status is tested before body_error, so an error reply whose body also failed to arrive is
  // reported by its HTTP status.
  if (!reply->ok()) {
    co_return std::unexpected(Error(fmt::format("version endpoint returned HTTP {}", http_status::status_text(reply->status))));
  }
  if (reply->body_error) co_return std::unexpected(Error("empty version endpoint body", {*reply->body_error}));
  auto info = parse_version_info(reply->body);
  if (!info) co_return std::unexpected(version_json_invalid_error(info.error()));
  auto verdict = update_verdict(*info, kVersion);
  if (!verdict) co_return std::unexpected(std::move(verdict.error()));
  // Reached for both verdicts: an available update is a success, like being up to date.
  std::fwrite(verdict->data(), 1, verdict->size(), stdout);
  std::fflush(stdout);
  co_return std::expected<void, Error>{};
}

}  // namespace tovrel
