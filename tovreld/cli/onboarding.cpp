/*
 * Runs the two guided setups that leave a machine with a vault, as coroutines that prompt on the
 * terminal and return an error once a step they depend on fails. run_onboarding creates, pairs or
 * reuses the vault in the user's private directory, saves a first memory unless it was paired,
 * starts the daemon as a detached process and polls it before reporting. run_join refuses a
 * directory that already holds a vault database, then writes the env file, the vault, its sync
 * settings and, if absent, the global configuration. Both carry the passphrase from step to step:
 * it opens the store, and the daemon gets it through its environment or the env file.
 */
#include "cli/onboarding.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "cli/http_client.hpp"
#include "config/envfile.hpp"
#include "config/paths.hpp"
#include "setup/pairing.hpp"
#include "setup/programs.hpp"
#include "setup/relay_key.hpp"
#include "setup/relay_setup.hpp"
#include "setup/terminal.hpp"
#include "tovrel-core/endpoints.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/store_search.hpp"

namespace tovrel {

namespace {

// Falling short of this limit only draws a warning: a passphrase of 7 bytes is still accepted, and
// one of 8 passes without a remark.
constexpr std::size_t kShortPassphraseBytes = 8;
// 30 attempts, each followed by a 500 ms pause when it fails, give the 15 s quoted in the final
// report; time spent inside the probes comes on top. Changing either number means changing that
// text too.
constexpr int kHealthAttempts = 30;
constexpr std::chrono::milliseconds kHealthPause{500};
// Each probe is bounded, so a listener that never answers cannot hold the command forever.
constexpr std::chrono::seconds kHealthProbeTimeout{5};
// Saved when the user answers the first-memory prompt with an empty line.
constexpr std::string_view kDefaultFirstMemory = "I just set up Tovrel \u2014 my AI memory vault.";

// The width counts the columns between the side borders. The two lines are not padded or cut here,
// so the caller has to pass text of exactly that many columns, 53 for onboarding and 51 for
// joining, or the right border is out of line.
std::string box(std::size_t width, std::string_view first, std::string_view second) {
  std::string rule;
  // The bar character takes several bytes in UTF-8, so it is appended as a string; the fill
  // constructor of std::string repeats single bytes only.
  for (std::size_t i = 0; i < width; ++i) rule += "\u2550";
  return fmt::format("\n  \u2554{}\u2557\n  \u2551{}\u2551\n  \u2551{}\u2551\n  \u255a{}\u255d\n\n", rule, first, second,
                     rule);
}

// Puts the path between the action and the system's message, as in "cannot open
// /home/u/.tovrel/daemon.log: Permission denied".
Error system_error(std::string_view what, const std::filesystem::path& path, std::error_code code) {
  return Error(fmt::format("{} {}: {}", what, path.string(), code.message()));
}

// The first memory's line for each save outcome.
std::string first_memory_line(const SaveOutcome& outcome) {
  if (outcome.stored()) return "  \u2705 First memory stored.\n";
  if (const auto* d = outcome.as<SaveOutcome::Duplicate>()) {
    return fmt::format("  \u2139\ufe0f  Already remembered (matches {}) \u2014 kept the original.\n", d->matched_id);
  }
  if (const auto* s = outcome.as<SaveOutcome::Similar>()) {
    return fmt::format("  \u2139\ufe0f  Already remembered (similar to {}) \u2014 kept the original.\n", s->matched_id);
  }
  if (const auto* u = outcome.as<SaveOutcome::Unsendable>()) {
    return fmt::format("  \u26a0\ufe0f  Not stored: {}\n", u->reason);
  }
  // With the other outcomes ruled out, noise is what remains. The null check keeps the line
  // printable, with empty brackets, should a different outcome ever get this far.
  const auto* n = outcome.as<SaveOutcome::Noise>();
  return fmt::format("  \u26a0\ufe0f  Skipped as noise ({}) \u2014 capture something more specific later.\n",
                     n != nullptr ? n->reason : std::string());
}

// An empty string stands for "no passphrase" throughout run_onboarding. This turns it into
// nullopt, so that the store is opened without a passphrase rather than with an empty one.
std::optional<std::string> as_passphrase(const std::string& passphrase) {
  return passphrase.empty() ? std::nullopt : std::optional<std::string>(passphrase);
}

// The relay that onboarding links through: the public one, or TOVREL_RELAY_URL when set (a
// private relay, or a local stand-in under test).
std::string onboarding_relay_url() {
  const char* set = std::getenv("TOVREL_RELAY_URL");
  // getenv returns null for an unset variable, so that test has to come before the first character
  // is read. A variable set to nothing counts as unset.
  return set != nullptr && *set != '\0' ? std::string(set) : std::string(endpoints::kDefaultRelayUrl);
}

}  // namespace

// Nothing is rolled back on an error. Once the vault's database exists, a later run no longer
// counts the vault as fresh: it skips the choice between new and linked and goes straight to
// opening what it finds.
boost::asio::awaitable<std::expected<void, Error>> run_onboarding(cmd::Onboarding options) {
  print_out(box(53, "   Tovrel by Brennhavik Systems \u2014 5-minute onboarding",
                "   Your AI deserves a memory.                        "));
  const std::filesystem::path home = home_dir();
  // Everything onboarding writes lives in ~/.tovrel (the vault, the env file, the daemon's log).
  auto user = private_user_dir(home);
  if (!user) co_return std::unexpected(Error(user.error()));
  const std::filesystem::path vault_dir = *user / "vault";
  std::error_code ec;
  // With an error_code, exists() gives false for a failed lookup instead of throwing, and the
  // vault then counts as fresh.
  const bool fresh = !std::filesystem::exists(vault_dir / kVaultDatabaseFileName, ec);
  // Set only after a pairing succeeds; it later skips the first-memory prompt, because the vault's
  // own memories are about to arrive by sync.
  bool linked = false;
  // Stays empty for a vault that opens without a passphrase. The value decides how the store is
  // reopened below and whether the daemon's environment gets a passphrase at all.
  std::string passphrase;

  bool pairing = false;
  if (fresh) {
    auto choice = prompt_answer(
        "New vault, or link this machine to an existing one?\n  [1] New vault \u2014 start fresh (about 5 minutes)\n"
        "  [2] Link to an existing vault \u2014 your account mints a code on the site\n> ");
    if (!choice) co_return std::unexpected(choice.error());
    // Only the exact answer "2" selects pairing; "1", an empty line or any other text starts a new
    // vault.
    pairing = *choice == "2";
  }

  if (pairing) {
    auto code = prompt_answer(
        "\n  On any device with Tovrel: open the site \u2192 Account & Sync \u2192 Pair a device,\n"
        "  pick your vault, and copy the code shown (e.g. TVL-XXXX-XXXX-XXXX).\n"
        "  If your vault has a team passphrase, enter that same passphrase at the\n"
        "  next prompt \u2014 it unlocks your team's memories on this machine.\nPairing code: ");
    if (!code) co_return std::unexpected(code.error());
    if (code->empty()) co_return std::unexpected(Error("No code entered \u2014 run `tovrel onboarding` again to link."));
    // The default vault (no vault option), no name and no pinned vault id.
    std::string relay = onboarding_relay_url();
    // The result has two layers: the expected carries a failure, and the optional inside it is
    // empty when the user gave up. Both are tested before the pairing is read.
    auto outcome = co_await pair_device(std::nullopt, std::move(*code), std::move(relay), std::nullopt, std::nullopt);
    if (!outcome) co_return std::unexpected(std::move(outcome.error()));
    // The user left the pairing's own passphrase prompt blank: nothing more to do.
    if (!*outcome) co_return std::expected<void, Error>{};
    // A pairing without a passphrase becomes the empty string, which the shared steps below read
    // as none.
    passphrase = (*outcome)->passphrase.value_or("");
    linked = true;
    print_out("\n  \u2705 Linked! This machine now syncs with the vault the code was minted for.\n");
    // The vault id comes from the relay: shown with its control characters escaped.
    if ((*outcome)->vault_id) print_out(fmt::format("     (vault {})\n", shown(*(*outcome)->vault_id)));
  } else if (fresh) {
    // Made before the passphrase is asked, so a mismatch leaves a directory without a database.
    // Freshness is judged by the database file, so the next run still offers the choice of a new
    // vault.
    if (auto made = fs::create_private_directory(vault_dir); !made) co_return std::unexpected(Error(made.error()));
    auto answer = prompt_secret_answer("Encryption passphrase (leave empty for a machine-keyed vault):\n> ");
    if (!answer) co_return std::unexpected(answer.error());
    if (!answer->empty()) {
      // A second entry is asked for only at a terminal. A script that pipes its answers gives the
      // passphrase once, and its next answer goes to the first-memory prompt.
      if (stdin_is_terminal()) {
        auto confirmation = prompt_secret_answer("Confirm passphrase:\n> ");
        if (!confirmation) co_return std::unexpected(confirmation.error());
        if (*confirmation != *answer) {
          co_return std::unexpected(Error("Passphrases do not match. Run `tovrel onboarding` again."));
        }
      }
      if (answer->size() < kShortPassphraseBytes) {
        print_out("  \u26a0\ufe0f  Short passphrase (< 8 chars) \u2014 a password manager is safer.\n");
      }
    }
    passphrase = *answer;
    // This store lives only until the end of the branch; the steps shared by all branches open the
    // vault again with the same passphrase.
    auto created = open_with_passphrase(vault_dir, as_passphrase(passphrase));
    if (!created) co_return std::unexpected(Error(created.error().to_string()));
    print_out(fmt::format("  \u2705 Vault created at {}\n", vault_dir.string()));
  } else {
    print_out(fmt::format("Vault found at {} \u2014 using it.\n", vault_dir.string()));
    // Tried without a passphrase first, which is enough for a machine-keyed vault. Any failure
    // leads to the prompt, and if the second attempt fails as well, its error is the one returned.
    auto opened = open_with_passphrase(vault_dir, std::nullopt);
    if (!opened) {
      auto answer = prompt_secret_answer("Passphrase for this vault:\n> ");
      if (!answer) co_return std::unexpected(answer.error());
      // An empty answer is tried as the passphrase it is.
      auto second = open_with_passphrase(vault_dir, *answer);
      if (!second) co_return std::unexpected(Error(second.error().to_string()));
      passphrase = *answer;
    }
  }

  // The vault again, for the first memory and the count.
  auto store = open_with_passphrase(vault_dir, as_passphrase(passphrase));
  if (!store) co_return std::unexpected(Error(store.error().to_string()));

  print_out("\n");
  if (linked) {
    print_out("  \u2139\ufe0f  Skipping first-memory capture \u2014 the vault's memories sync down within a minute.\n");
  } else {
    auto answer = prompt_answer("What's one thing your AI should remember about you?\n> ");
    if (!answer) co_return std::unexpected(answer.error());
    Tovrel memory = Tovrel::make(answer->empty() ? std::string(kDefaultFirstMemory) : *answer,
                                 SourceKind::Interaction, nlohmann::json::object());
    // The layer and the tags are not arguments of make(), so they are set here, before the save.
    memory.layer = Layer::Semantic;
    memory.tags = {"onboarding"};
    SaveOptions save;
    save.apply_capture_checks = true;
    // The lambda holds memory and save by reference. That works because the coroutine waits here
    // until the call has finished, while both are still alive.
    auto saved = co_await store->with_connection_async(
        [&](sql::Connection& conn) { return save_tovrel(conn, memory, save); });
    // Only a failed save ends onboarding. A duplicate, similar, unsendable or noise outcome is a
    // value, changes no more than the printed line, and the daemon is started all the same.
    if (!saved) co_return std::unexpected(Error(saved.error().to_string()));
    print_out(first_memory_line(*saved));
  }

  // The daemon: this very program started again, without a shell, its output in the log file,
  // the passphrase passed in its environment only.
  const auto self = self_executable_path();
  if (!self) co_return std::unexpected(Error("cannot find the path of this program (/proc/self/exe)"));
  const std::filesystem::path log_path = *user / "daemon.log";
  // Never through a link planted in its place, nor into a file someone else can read or change.
  auto opened_log = fs::open_private(log_path, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (!opened_log) co_return std::unexpected(system_error("cannot open", log_path, opened_log.error()));
  // Owned by this function until the close after start_detached. The close comes before the result
  // is checked, so the descriptor is released whether or not the start worked.
  const int log_fd = *opened_log;
  std::vector<std::pair<std::string, std::string>> env;
  // Left out for a vault without a passphrase, so that the daemon is not handed an empty one.
  if (!passphrase.empty()) env.emplace_back("TOVREL_PASSPHRASE", passphrase);
  const std::vector<std::string> args = {"daemon", "--vault", vault_dir.string(), "--bind", options.bind};
  auto started = start_detached(*self, args, log_fd, env);
  ::close(log_fd);
  // This covers the start of the process only; whether the daemon really serves is found out by
  // the probes below.
  if (!started) {
    co_return std::unexpected(Error(fmt::format("cannot start the daemon {}: {}", self->string(), started.error().message())));
  }
  print_out(fmt::format("  \u2705 Daemon starting (logs: {})\n", log_path.string()));

  const std::string daemon_url = "http://" + options.bind;
  bool running = false;
  // If no client can be built, running stays false and the report shows the command for a manual
  // start; onboarding itself does not fail.
  if (auto client = HttpClient::build(kHealthProbeTimeout)) {
    for (int attempt = 0; attempt < kHealthAttempts && !running; ++attempt) {
      auto reply = client->send(HttpRequest{"GET", daemon_url + "/health", {}, {}});
      // A request that fails and a reply that is not a success both count as "not up yet", since
      // the daemon may still be opening the vault or its port.
      running = reply && reply->ok();
      if (!running) {
        // Waiting on a timer suspends the coroutine instead of blocking its thread. The pause also
        // follows the last failed attempt.
        boost::asio::steady_timer pause(co_await boost::asio::this_coro::executor, kHealthPause);
        co_await pause.async_wait(boost::asio::use_awaitable);
      }
    }
  }

  // Read through the store opened above, so the number is available even when the daemon did not
  // answer.
  auto count = co_await store->with_connection_async([](sql::Connection& conn) { return count_tovrels(conn); });
  if (!count) co_return std::unexpected(Error(count.error().to_string()));

  std::string report = "\n";
  // A silent daemon is reported as a warning and the function still returns success, because the
  // vault is already usable.
  if (running) {
    report += fmt::format("  \u2705 Tovrel is running at {}\n     Open the vault: {}\n", daemon_url, daemon_url);
  } else {
    report += fmt::format(
        "  \u26a0\ufe0f  Daemon didn't answer /health within 15s \u2014 check {}\n     Start it manually: tovrel daemon "
        "--vault {} --bind {}\n",
        log_path.string(), vault_dir.string(), options.bind);
  }
  report += fmt::format(
      "     Memories: {}\n\n  Next steps:\n    1. Connect your AI tools:      tovrel mcp install\n"
      "    2. Sync across devices:        tovrel link\n    3. Revisit the setup anytime:  tovrel init\n\n",
      *count);
  print_out(report);
  co_return std::expected<void, Error>{};
}

// A blank passphrase or a mismatch prints a message and ends as success with nothing written.
// Failing prompts, an existing vault, and failures of the directories, the store or the
// configuration files come back as errors.
boost::asio::awaitable<std::expected<void, Error>> run_join(cmd::Join options) {
  print_out(box(51, "   Tovrel by Brennhavik Systems \u2014 Join a Team Vault",
                "   One passphrase. One vault.                      "));
  const std::filesystem::path home = home_dir();
  // Only the location is worked out here; the directory is created after the prompts and checks
  // have passed.
  const std::filesystem::path vault_dir = options.vault.value_or(user_dir(home) / "vault");
  std::error_code ec;
  // Tested before anything is asked, so nobody types a secret in vain. It also keeps the
  // config.json of an existing vault from being replaced below.
  if (std::filesystem::exists(vault_dir / kVaultDatabaseFileName, ec)) {
    co_return std::unexpected(Error(fmt::format(
        "{} already contains a vault (tovrels.db exists).\n`tovrel join` is for fresh vaults. To sync an existing "
        "vault, configure\nthe sync block in its config.json or use Settings \u2192 Sync & Team in the UI.",
        vault_dir.string())));
  }

  auto passphrase = prompt_secret_answer("Team passphrase (the SAME one your teammates use; leave blank to abort):\n> ");
  if (!passphrase) co_return std::unexpected(passphrase.error());
  if (passphrase->empty()) {
    print_out("\n  \u26a0\ufe0f  Join aborted \u2014 sync requires a passphrase.\n\n");
    co_return std::expected<void, Error>{};
  }
  if (stdin_is_terminal()) {
    auto confirmation = prompt_secret_answer("Confirm passphrase:\n> ");
    if (!confirmation) co_return std::unexpected(confirmation.error());
    if (*confirmation != *passphrase) {
      print_out("\n  \u274c Passphrases do not match. Please run `tovrel join` again.\n\n");
      co_return std::expected<void, Error>{};
    }
  }

  // An optional inside an expected: `*api_key` says whether a key was given, `**api_key` is the
  // key itself, and no key becomes JSON null in the sync block.
  const auto api_key =
      relay_api_key(options.api_key, "Relay API key (input hidden; leave blank for a relay that needs none):\n> ");
  if (!api_key) co_return std::unexpected(api_key.error());

  // The env file and the global configuration go to ~/.tovrel, the rest to the vault directory:
  // when other users can change either, the join stops here, before anything is written.
  if (auto made = private_user_dir(home); !made) co_return std::unexpected(Error(made.error()));
  if (auto made = fs::create_private_directory(vault_dir); !made) co_return std::unexpected(Error(made.error()));
  // A failure here only prints a warning and the join goes on, whereas a failure to write either
  // configuration file ends it.
  if (auto env_file = save_passphrase_env(*passphrase)) {
    print_out(fmt::format("  \u2705 Passphrase stored in {} \u2014 the daemon reads it on restart\n", env_file->string()));
  } else {
    print_out(fmt::format("  \u26a0  Could not write env file: {}\n", env_file.error()));
  }
  if (passphrase->size() < kShortPassphraseBytes) {
    print_out(
        "\n  \u26a0\ufe0f  Passphrase is short (< 8 characters). Consider a longer one \u2014\n     the whole team's vault "
        "security rests on it.\n\n");
  }

  // Opened before config.json is written, so a store that cannot be opened leaves no sync block
  // behind.
  auto store = open_with_passphrase(vault_dir, *passphrase);
  if (!store) co_return std::unexpected(Error(store.error().to_string()));

  // The vault's config.json holds the relay key: private to the user, replaced in one step.
  nlohmann::json sync = {{"api_key", *api_key ? nlohmann::json(**api_key) : nlohmann::json(nullptr)},
                         {"enabled", true},
                         {"interval_secs", 60},
                         {"server_url", options.server_url}};
  // The name and the vault id are left out when not given, unlike api_key, which is present as
  // null.
  if (options.name) sync["name"] = *options.name;
  if (options.vault_id) sync["vault_id"] = *options.vault_id;
  const std::filesystem::path vault_config = vault_dir / "config.json";
  if (auto written = fs::write_file_atomic(vault_config, json::dump_file(nlohmann::json{{"sync", sync}}), 0600,
                                           fs::Links::Refuse);
      !written) {
    co_return std::unexpected(Error(written.error()));
  }

  const std::filesystem::path global_config = global_config_path();
  // An existing global configuration is kept as it is, so its vault_path may go on naming a
  // different vault.
  if (!std::filesystem::exists(global_config, ec)) {
    // A path may hold bytes that are not valid UTF-8, which a JSON string cannot carry, hence the
    // lossy conversion of vault_path.
    const nlohmann::json document = {{"created_at", format_store_time(clock_now())},
                                     {"default_url", "http://localhost:8787"},
                                     {"has_passphrase", true},
                                     {"vault_path", json::utf8_lossy(vault_dir.string())}};
    if (auto written = fs::write_file_atomic(global_config, json::dump_file(document), 0600, fs::Links::Refuse);
        !written) {
      co_return std::unexpected(Error(written.error()));
    }
    print_out(fmt::format("  \u2705 Global config saved to {}\n", global_config.string()));
  }

  std::string report = fmt::format("\n  \u2705 Vault created at {}\n  \u2705 Sync preset written to {}\n",
                                   vault_dir.string(), vault_config.string());
  if (!options.vault_id) report += "     (vault_id unset \u2014 derived from the passphrase on first sync)\n";
  if (*api_key) report += "     (api_key stored \u2014 it is masked in all status output)\n";
  report +=
      "\n  Next steps:\n    1. tovrel daemon\n       (the passphrase auto-loads from ~/.tovrel/env \u2014 never type it "
      "on a command line)\n    2. Nothing else to run \u2014 the first sync starts automatically.\n\n  Teammates' "
      "memories appear within one sync interval.\n\n";
  print_out(report);
  co_return std::expected<void, Error>{};
}

}  // namespace tovrel
