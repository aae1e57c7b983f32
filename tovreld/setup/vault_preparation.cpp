/*
 * Chooses the vault directory and either accepts the database already there or creates one from a
 * passphrase read on standard input. The existing-vault path ends before any prompt: it checks the
 * recorded key mode, then the vault's files. The creation path settles the passphrase first and
 * touches the disk only afterwards, so abandoning a prompt leaves nothing behind. Its disk steps
 * run in order: check the user directory, make the vault directory, open the store, save the
 * passphrase.
 */
#include "setup/vault_preparation.hpp"

#include "config/config_loose.hpp"
#include "config/envfile.hpp"
#include "config/paths.hpp"
#include "setup/terminal.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-format/store.hpp"

namespace tovrel {
namespace {

// Its presence is what marks a vault as existing; a directory without it takes the creation path.
constexpr std::string_view kDatabaseFile = "tovrels.db";

// True only for an explicit boolean false: a missing key, null or the string "false" all give
// false. A failed read is an error, not a false.
std::expected<bool, Error> recorded_as_machine_keyed() {
  auto global = read_trusted_json_file(global_config_path());
  if (!global) return std::unexpected(Error(global.error()));
  // No configuration, or one that is not a JSON object, records nothing, so the vault is not
  // refused.
  if (!*global || !(*global)->is_object()) return false;
  auto it = (*global)->find("has_passphrase");
  return it != (*global)->end() && it->is_boolean() && !it->get<bool>();
}

}  // namespace

std::filesystem::path setup_vault_dir(const std::optional<std::filesystem::path>& vault) {
  if (vault) return *vault;
  return home_dir() / ".tovrel" / "vault";
}

std::expected<std::optional<PreparedVault>, Error> prompt_vault_passphrase(
    const std::optional<std::filesystem::path>& vault, std::string_view command) {
  const std::filesystem::path vault_dir = setup_vault_dir(vault);
  std::error_code ec;
  if (std::filesystem::exists(vault_dir / kDatabaseFile, ec)) {
    auto machine_keyed = recorded_as_machine_keyed();
    if (!machine_keyed) return std::unexpected(std::move(machine_keyed.error()));
    if (*machine_keyed) {
      const std::string name(command);
      return std::unexpected(Error(
          vault_dir.string() + " is a machine-keyed vault (created without a passphrase).\n"
          "Sync is end-to-end encrypted with the vault passphrase, so machine-keyed\n"
          "vaults cannot sync. Create a passphrase vault (re-run `tovrel init` with\n"
          "a passphrase, or `tovrel " + name + "` on a fresh vault path) and " + name + " that instead."));
    }
    // The command goes on to write this vault's config.json and device.json.
    if (auto checked = check_vault_files(vault_dir); !checked) return std::unexpected(Error(checked.error()));
    // The empty passphrase tells the caller that the vault was already there and nobody was asked.
    return PreparedVault{vault_dir, std::nullopt};
  }

  auto passphrase = prompt_secret_answer("Vault passphrase (sync keys derive from it; leave blank to abort):\n> ");
  if (!passphrase) return std::unexpected(passphrase.error());
  // Tested before the confirmation, so a blank answer ends the command without a second question.
  if (passphrase->empty()) {
    print_out("\n  \u26a0\ufe0f  " + std::string(command) + " aborted \u2014 sync requires a passphrase.\n\n");
    return std::nullopt;
  }
  // Piped input is asked for the passphrase once and needs no second line.
  if (stdin_is_terminal()) {
    auto confirmation = prompt_secret_answer("Confirm passphrase:\n> ");
    if (!confirmation) return std::unexpected(confirmation.error());
    if (*confirmation != *passphrase) {
      print_out("\n  \u274c Passphrases do not match. Please run `tovrel " + std::string(command) + "` again.\n\n");
      return std::nullopt;
    }
  }
  // Only a warning, and size() counts bytes: seven ASCII letters trigger it, eight do not.
  if (passphrase->size() < 8) {
    print_out("\n  \u26a0\ufe0f  Passphrase is short (< 8 characters). Consider a longer one.\n\n");
  }

  // The passphrase goes to ~/.tovrel/env: refused before the vault is made when others can
  // change that directory.
  if (auto user = private_user_dir(home_dir()); !user) return std::unexpected(Error(user.error()));
  if (auto made = fs::create_private_directory(vault_dir); !made) return std::unexpected(Error(made.error()));
  {
    // Created and closed again at once: the daemon opens it on its own later.
    auto store = open_with_passphrase(vault_dir, *passphrase);
    if (!store) return std::unexpected(Error(store.error().to_string()));
  }

  // A failed save does not fail the call, since the vault already exists by now; the caller still
  // receives the passphrase.
  if (auto saved = save_passphrase_env(*passphrase)) {
    print_out("  \u2705 Passphrase stored in " + saved->string() + " \u2014 the daemon reads it on restart\n");
  } else {
    print_out("  \u26a0  Could not write env file: " + saved.error() + "\n");
  }
  // Moved only here, after its last use in opening the store and saving the env file.
  return PreparedVault{vault_dir, std::move(*passphrase)};
}

}  // namespace tovrel
