#pragma once
// `tovrel pair CODE`: attaches this machine to the account for one vault without a browser. The
// user mints a one-time code in the web app; the relay redeems it for a new device API key and
// names the vault the code was minted for.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "tovrel-core/error.hpp"

namespace tovrel {

// The code as the relay expects it: white space around it removed, ASCII letters in upper case;
// nothing else is checked or changed.
std::string normalize_pairing_code(std::string_view code);

struct PairOutcome {
  std::filesystem::path vault_dir;
  std::optional<std::string> passphrase;  // set when this run created the vault
  std::optional<std::string> vault_id;    // the vault id the relay echoed
};

// Prepares the vault (creating it with a passphrase when there is none), redeems the code with
// POST <server>/devices/pair and writes the sync preset. Nothing when the passphrase prompt was
// abandoned. A refused code leaves config.json as it was; errors carry the messages the user
// acts on ("pairing code expired ...", "cannot reach ...").
boost::asio::awaitable<std::expected<std::optional<PairOutcome>, Error>> pair_device(
    std::optional<std::filesystem::path> vault, std::string code, std::string server_url,
    std::optional<std::string> name, std::optional<std::string> vault_id);

// The pair subcommand: the banner, pair_device, and the lines that say where things went.
boost::asio::awaitable<std::expected<void, Error>> run_pair(std::optional<std::filesystem::path> vault, std::string code,
                                                            std::string server_url, std::string site,
                                                            std::optional<std::string> name,
                                                            std::optional<std::string> vault_id);

}  // namespace tovrel
