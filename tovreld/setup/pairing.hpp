#pragma once
// Pairing this machine with the user's account through a one-time code from the site.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "tovrel-core/error.hpp"

namespace tovrel {

// What a completed pairing leaves: the vault directory, the passphrase typed for a vault the
// pairing created (absent when the vault existed), and the vault id the code carried.
struct PairOutcome {
  std::filesystem::path vault_dir;
  std::optional<std::string> passphrase;
  std::optional<std::string> vault_id;
};

struct PairRequest {
  std::string code;
  std::optional<std::filesystem::path> vault;
  std::string server_url;
  std::optional<std::string> name;
  std::optional<std::string> vault_id;
};

// Redeems the code at the relay and writes the sync preset; nothing (and no error) when the
// user leaves the passphrase prompt blank.
boost::asio::awaitable<std::expected<std::optional<PairOutcome>, Error>> pair_device(PairRequest request);

}  // namespace tovrel
