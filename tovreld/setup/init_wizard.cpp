/*
 * Runs a console dialogue that turns the answers into a vault, a configuration file and, if
 * wanted, a background service. The place and the passphrase are settled before the first write,
 * so an input error or a mismatch there leaves nothing behind. The vault has to open before the
 * configuration names it, and the passphrase is saved before the service is registered. Failures
 * up to the configuration end the dialogue, while those of the env file and of the registration
 * only print a line.
 */
#include "setup/init_wizard.hpp"

#include <optional>
#include <string>

#include "config/envfile.hpp"
#include "config/paths.hpp"
#include "setup/global_config.hpp"
#include "setup/logon_service.hpp"
#include "setup/terminal.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-format/store.hpp"

namespace tovrel {
namespace {

constexpr std::string_view kBanner =
    "  ╔═══════════════════════════════════════╗\n"
    "  ║   Tovrel by Brennhavik Systems — Setup║\n"
    "  ║   Your AI deserves a memory.          ║\n"
    "  ╚═══════════════════════════════════════╝\n";

constexpr std::string_view kNextSteps =
    "\n"
    "  Next steps:\n"
    "    tovrel daemon          Start the vault server\n"
    "    tovrel capture \"...\"   Capture your first memory\n"
    "    tovrel demo            See the demo\n"
    "\n";

// "~/" at the start stands for the home directory; nothing else is expanded.
std::filesystem::path vault_path_from_answer(const std::string& answer, const std::filesystem::path& home,
                                             const std::filesystem::path& default_path) {
  // With the home /home/u, "~/notes" becomes /home/u/notes, "notes" stays a relative path, and "~"
  // alone is taken literally.
  if (answer.empty()) return default_path;
  if (answer.starts_with("~/")) return home / answer.substr(2);
  return std::filesystem::path(answer);
}

// Folds ASCII letters only and compares the whole word: "N" and "No" decline, while an empty
// answer or "nope" accepts, in line with the [Y/n] default.
bool declines(const std::string& answer) {
  std::string word = answer;
  for (char& c : word) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return word == "n" || word == "no";
}

std::expected<void, Error> init_wizard() {
  print_out("\n" + std::string(kBanner) + "\n");
  const std::filesystem::path home = home_dir();
  const std::filesystem::path default_path = home / ".tovrel" / "vault";

  auto where = prompt_answer("Where should your vault live?\n  [" + default_path.string() + "]\n> ");
  if (!where) return std::unexpected(where.error());
  const std::filesystem::path vault_path = vault_path_from_answer(*where, home, default_path);

  auto secret = prompt_secret_answer("\nEncryption passphrase (leave empty for machine-ID key):\n> ");
  if (!secret) return std::unexpected(secret.error());
  std::optional<std::string> passphrase;
  // An empty answer leaves the optional unset. The store, the has_passphrase member and the env
  // file step all go by that, not by an empty string.
  if (!secret->empty()) passphrase = std::move(*secret);

  if (passphrase) {
    // Only a terminal is asked twice, since a slip typed with echo off cannot be seen; piped input
    // needs no second answer.
    if (stdin_is_terminal()) {
      auto confirmation = prompt_secret_answer("Confirm passphrase:\n> ");
      if (!confirmation) return std::unexpected(confirmation.error());
      if (*confirmation != *passphrase) {
        print_out("\n  ❌ Passphrases do not match. Please run `tovrel init` again.\n\n");
        return {};
      }
    }
    // The length is counted in bytes and the result is only a warning: 7 bytes bring it up, 8 do
    // not, and the set-up goes on either way.
    if (passphrase->size() < 8) {
      print_out(
          "\n  ⚠️  Passphrase is short (< 8 characters). For better security,\n"
          "     consider using a longer passphrase or a password manager.\n\n");
    }
  }

  // ~/.tovrel first: when other users can change it (the default vault lives there too), init
  // stops before anything is written.
  if (auto made = private_user_dir(home); !made) return std::unexpected(Error(made.error()));
  if (auto made = fs::create_private_directory(vault_path); !made) return std::unexpected(Error(made.error()));
  {
    auto store = open_with_passphrase(vault_path, passphrase);
    if (!store) return std::unexpected(Error(store.error().to_string()));
    // The vault is closed again before anything else happens: the service started below opens
    // it on its own.
  }

  // Written only once the store has opened, so the configuration does not come to name a vault
  // whose opening failed in this run.
  if (auto written = write_global_config(vault_path, passphrase.has_value()); !written) {
    return std::unexpected(written.error());
  }
  print_out("\n  ✅ Vault created at " + vault_path.string() + "\n  ✅ Config saved to " +
            global_config_path().string() + "\n\n");

  // Comes before the service step because the daemon takes the passphrase from this file when it
  // starts. A failed save is not fatal: the vault and the configuration already stand.
  if (passphrase) {
    auto saved = save_passphrase_env(*passphrase);
    if (saved) {
      print_out("  ✅ Passphrase stored in " + saved->string() + " — the daemon reads it on restart\n");
    } else {
      print_out("  ⚠  Could not write env file: " + saved.error() + "\n");
    }
  }

  auto install = prompt_answer("\n  Install as a background service (start on boot)? [Y/n]: ");
  if (!install) return std::unexpected(install.error());
  if (!declines(*install)) {
    auto registered = register_logon_task(vault_path);
    if (registered) {
      print_out("  " + *registered + "\n");
    } else {
      print_out("  ⚠  Service installation skipped: " + registered.error() + "\n");
    }
  }

  print_out(kNextSteps);
  return {};
}

}  // namespace

// The dialogue runs to its end without suspending, so the thread that resumes this coroutine is
// blocked while the user types.
boost::asio::awaitable<std::expected<void, Error>> run_init_wizard() { co_return init_wizard(); }

}  // namespace tovrel
