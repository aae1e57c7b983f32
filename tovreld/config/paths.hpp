#pragma once
// Where the per-user files and the vault live, the checks of a vault's files before they are
// used, and the web-app address of a vault.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "tovrel-core/endpoints.hpp"

namespace tovrel {

// The value the --vault option carries when the user named no vault.
using endpoints::kDefaultVaultOption;

// HOME, else USERPROFILE (each only when it is valid UTF-8; a set but empty HOME gives the
// empty path), else ".".
std::filesystem::path home_dir();
// <home>/.tovrel
std::filesystem::path user_dir(const std::filesystem::path& home);
// <home>/.tovrel made ready for a write of one of its files (the env file, the global
// configuration, the daemon's log, the default vault): created 0700 when missing and checked
// with fs::check_private_directory, so one that other users can change is refused. The error
// text names the path.
std::expected<std::filesystem::path, std::string> private_user_dir(const std::filesystem::path& home);
// <home>/.tovrel/config.json with the home of home_dir(); existence is not checked.
std::filesystem::path global_config_path();

// True when `value` names the same path as "./tovrel-data": "/" and "\" are alike, repeated
// and trailing separators and "." components after the first are ignored, case counts.
bool is_default_vault_option(std::string_view value);

// The vault directory to use for the --vault value `vault_option`: the value itself when the
// user gave one; otherwise the global config's existing "vault_path", then an existing
// <home>/.tovrel/vault, then the default value unchanged (each choice logged as a warning).
// Creates nothing. Fails only when the choice would rest on something another user may have
// changed: <home>/.tovrel failing fs::check_private_directory, or a global config.json that is
// refused (a link, or failing the private-file rule); the error names it and what to do.
std::expected<std::filesystem::path, std::string> resolve_vault_dir(const std::filesystem::path& vault_option,
                                                                    const std::filesystem::path& home);

// The vault directory's two sync files: this device's identity and clock, and what the sync
// task has seen and pushed.
inline constexpr std::string_view kDeviceFileName = "device.json";
inline constexpr std::string_view kSyncStateFileName = "sync_state.json";

// Held locked by the daemon that serves the vault, for as long as it runs (daemon/vault_claim.hpp).
inline constexpr std::string_view kDaemonLockFileName = "tovreld.lock";

// The checks before the daemon or a command uses a vault directory: check_vault_directory (the
// directory itself, the database and the salt), and the files that the programs read or append
// to (config.json, session_boundaries.jsonl, device.json, sync_state.json) pass
// fs::check_private_files: none is a file someone else planted, can change or reaches through
// another name. A vault directory that is not there (nothing, or something other than a
// directory, at its path) holds no such file and passes: each command goes on to say what it
// says of a missing vault. The error text names the file or directory and what to do.
std::expected<void, std::string> check_vault_files(const std::filesystem::path& vault_dir);

// "<base>/#/vault/<id>" when the vault's config.json pins a non-empty sync.vault_id (the id
// percent-encoded as one path segment; hex and UUID ids are unchanged), else
// "<base>/#/unlock". Trailing slashes of `base_url` are dropped.
std::string dashboard_url(const std::filesystem::path& vault_dir,
                          std::string_view base_url = endpoints::kDefaultWebAppUrl);

}  // namespace tovrel
