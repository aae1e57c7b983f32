#pragma once
// The global configuration file <home>/.tovrel/config.json: the per-user record of the last
// `tovrel init`. Only "vault_path" is read back (by the vault resolution of commands given no
// --vault); the other members record the set-up's choices. Written whole, atomically.
#include <expected>
#include <filesystem>
#include <string>

#include "tovrel-core/error.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel {

// The file's text for a vault path (kept as given: a relative path stays relative) and whether
// a passphrase was given, written at `now`: created_at, default_url, has_passphrase, schedule,
// sync and vault_path, members sorted at every depth, no final line feed.
std::string global_config_text(const std::filesystem::path& vault_path, bool has_passphrase, UtcTime now);

// Replaces the file at global_config_path() with the text for this moment (0600; a symbolic
// link in its place is refused). The directory must exist (private_user_dir). Error: "cannot
// write <path>: <reason>".
std::expected<void, Error> write_global_config(const std::filesystem::path& vault_path, bool has_passphrase);

}  // namespace tovrel
