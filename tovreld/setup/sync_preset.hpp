#pragma once
// What pair, link and team-handoff leave behind when the relay accepted this machine, and the
// id under which a vault is known to the relay. The daemon reads the results at its next start:
// the vault's config.json "sync" section, device.json, and the absence of sync_state.json, which
// makes the next sync push the whole vault again.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/config_loose.hpp"
#include "tovrel-core/error.hpp"

namespace tovrel {

// In this order, each step only after the one before succeeded:
//  1. config.json: the sync preset (and the team keys when given) in one atomic write, 0600;
//  2. device.json (through a temporary file and a rename): when a label is known, the given
//     name or else the sync section's "name", the label is set and a device id created when
//     there is none; with no name given, a label of the file's own (not empty, not "unknown")
//     is kept and the file left as it is. Without a label the file is not touched;
//  3. sync_state.json is deleted.
// A config.json or device.json that exists but cannot be read as an object is never replaced:
// the error names it.
std::expected<void, Error> apply_sync_preset(const std::filesystem::path& vault_dir, const SyncPreset& preset);

// The vault's relay id: the non-empty text sync.vault_id of its config.json; else the version-2
// id of `passphrase` when one is given; else of the first line of ~/.tovrel/env that starts with
// "TOVREL_PASSPHRASE=" (its value trimmed, then stripped of double and then single quotes at
// both ends). Error: the two-line "cannot derive this vault's sync id" message.
std::expected<std::string, Error> resolve_sync_vault_id(const std::filesystem::path& vault_dir,
                                                        const std::optional<std::string>& passphrase);

// The value of the first TOVREL_PASSPHRASE= line of an env file's text as resolve_sync_vault_id
// reads it; nothing when there is no such line or its value is empty.
std::optional<std::string> env_passphrase_value(std::string_view env_text);

// The "Next steps" block after a link or a pairing: start the daemon when the command created
// the vault (its passphrase is in the env file), else restart it.
std::string sync_next_steps(bool created_vault);

}  // namespace tovrel
