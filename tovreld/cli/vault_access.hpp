#pragma once
// How the vault-direct subcommands (capture, search, today, eco, demo, backfill-links) find and
// open the vault, and how they report a store failure.
#include <expected>
#include <filesystem>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "tovrel-core/error.hpp"
#include "tovrel-format/store.hpp"

namespace tovrel {

// The vault directory for a subcommand's --vault option (absent: the default, which resolves
// through the global configuration and ~/.tovrel/vault). When that ends at a missing
// ./tovrel-data, one notice goes to standard error. The directory is created (0700) when
// missing; a failure is left to the open that follows. Fails only as resolve_vault_dir does.
std::expected<std::filesystem::path, Error> resolve_cli_vault_dir(
    const std::optional<std::filesystem::path>& vault_option);
// The same directory without creating anything, for commands that only read the vault's files
// (the device commands); a missing ./tovrel-data gets a notice that says so.
std::expected<std::filesystem::path, Error> locate_cli_vault_dir(
    const std::optional<std::filesystem::path>& vault_option);

// Opens the vault with the machine key, else with TOVREL_PASSPHRASE from the environment, once
// the directory has passed check_vault_files (its text is the error otherwise). A
// vault that stays locked by another process past the store's busy wait gives the error of
// store_failure instead of trying further keys.
boost::asio::awaitable<std::expected<TovrelStore, Error>> open_vault_for_cli(std::filesystem::path vault_dir);

// True when the store error says the database stayed locked by another connection.
bool is_vault_locked(const StoreError& error);

// A store failure as the command's error: the store's own text, except for a vault that stayed
// locked, which names the daemon as the likely holder and keeps the store's text as the cause.
Error store_failure(const StoreError& error, const std::filesystem::path& vault_dir);

}  // namespace tovrel
