#pragma once
// `tovrel link`: attaches this machine to the account with one click in the browser. The
// command registers a link intent at the relay with a fresh X25519 public key, opens the web
// app's confirmation page, and polls until the user confirmed; the relay then hands out a new
// device API key sealed to this machine's key, which is opened here and stored as the vault's
// sync preset. The key is never printed nor carried in a URL.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tovrel-core/crypto.hpp"
#include "tovrel-core/error.hpp"

namespace tovrel {

// The web app's confirmation page: <site>/#/link/<id>?code=<code>, the relay's id and code
// percent-encoded so that they cannot add to or end the URL.
std::string link_page_url(std::string_view site, std::string_view intent_id, std::string_view code);

// Opens the relay's seal of the device API key: the key is SHA-256 of the link label and the
// X25519 secret shared with the relay, the associated data the label and the intent id. The
// secret, the shared secret and the key are cleared on every path. Errors carry the messages
// the user reads ("could not decrypt the linked key ...").
std::expected<std::string, Error> open_link_seal(const Secret32& secret, std::span<const std::uint8_t, 32> relay_public,
                                                 std::string_view intent_id, std::span<const std::uint8_t> sealed,
                                                 std::span<const std::uint8_t> nonce);

boost::asio::awaitable<std::expected<void, Error>> link_machine(std::string server_url, std::string site,
                                                                std::optional<std::filesystem::path> vault,
                                                                std::optional<std::string> name, bool force);

}  // namespace tovrel
