#pragma once
// The first step of `tovrel pair` and `tovrel link`: the vault they attach to the account. Sync
// keys derive from the vault passphrase, so a vault that does not exist yet is created here
// with a passphrase asked for (echo off on a terminal) and the passphrase is stored in the
// per-user env file for the daemon; an existing vault is used as it is.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "tovrel-core/error.hpp"

namespace tovrel {

// The vault directory of the setup commands: the --vault value, else <home>/.tovrel/vault.
std::filesystem::path setup_vault_dir(const std::optional<std::filesystem::path>& vault);

struct PreparedVault {
  std::filesystem::path vault_dir;
  // Set exactly when this call created the vault: the passphrase it was created with.
  std::optional<std::string> passphrase;
};

// Nothing when the user abandoned the prompt (a blank answer, the end of input, or a
// confirmation that differs): nothing was created and the command ends successfully. `command`
// ("pair" or "link") only appears in messages. Errors: an existing vault that the global
// configuration records as machine-keyed ("has_passphrase": false), reading standard input,
// creating the directory, and the store's error when the vault cannot be created.
std::expected<std::optional<PreparedVault>, Error> prompt_vault_passphrase(
    const std::optional<std::filesystem::path>& vault, std::string_view command);

}  // namespace tovrel
