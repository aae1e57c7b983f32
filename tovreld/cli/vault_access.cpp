/*
 * Finds the vault directory for a command and opens the store in it. A command first calls
 * resolve_cli_vault_dir, which also creates the directory, or locate_cli_vault_dir, which does
 * not; open_vault_for_cli then tries the machine key and after it the passphrase from the
 * environment. Errors from later queries go through store_failure, which words a locked database
 * differently from other failures. A lock is singled out at each open attempt because a passphrase
 * cannot cure it.
 */
#include "cli/vault_access.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "config/paths.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {

namespace {

// The directory, and one notice on standard error when it ends at a missing ./tovrel-data:
// what the command will do about it.
std::expected<std::filesystem::path, Error> find_cli_vault_dir(const std::optional<std::filesystem::path>& vault_option,
                                                               std::string_view notice) {
  const std::filesystem::path home = home_dir();
  // Without an option the default one takes the same route through resolve_vault_dir as a path the
  // user gave.
  const std::filesystem::path given = vault_option.value_or(std::filesystem::path(kDefaultVaultOption));
  auto resolved = resolve_vault_dir(given, home);
  if (!resolved) return std::unexpected(Error(resolved.error()));
  const std::filesystem::path& dir = *resolved;
  std::error_code ec;
  // Tested on the resolved directory. A missing directory elsewhere gets no notice here. With an
  // error code passed, exists() does not throw but returns false on failure, so a default
  // directory that cannot be examined counts as missing.
  if (is_default_vault_option(dir.string()) && !std::filesystem::exists(dir, ec)) {
    // Standard error keeps the notice out of output that is piped or parsed.
    std::fwrite(notice.data(), 1, notice.size(), stderr);
    std::fflush(stderr);
  }
  return dir;
}

}  // namespace

std::expected<std::filesystem::path, Error> resolve_cli_vault_dir(
    const std::optional<std::filesystem::path>& vault_option) {
  auto dir = find_cli_vault_dir(
      vault_option,
      "no Tovrel vault found \u2014 creating a new one at ./tovrel-data (this directory). Run `tovrel onboarding` to "
      "create your permanent vault.\n");
  // Creation must follow the lookup: done earlier, the directory would exist and the notice would
  // never appear. It applies to any resolved path, not just the default, and a failure is not
  // reported here.
  if (dir) (void)fs::create_private_directory(*dir);
  return dir;
}

// The returned path may not exist; the caller has to allow for that.
std::expected<std::filesystem::path, Error> locate_cli_vault_dir(
    const std::optional<std::filesystem::path>& vault_option) {
  return find_cli_vault_dir(
      vault_option, "no Tovrel vault found at ./tovrel-data (this directory) \u2014 this command creates none.\n");
}

// Relies on the error text beginning with SQLite's wording for a busy database. Putting context in
// front of that detail would make locks look like ordinary failures.
bool is_vault_locked(const StoreError& error) {
  return error.kind() == StoreError::Kind::Database && error.detail().starts_with("database is locked");
}

// Other errors keep their own text. For a lock the original error is attached as the cause beneath
// the advice.
Error store_failure(const StoreError& error, const std::filesystem::path& vault_dir) {
  if (!is_vault_locked(error)) return Error(error.to_string());
  return Error(fmt::format("the vault at {} stayed locked by another process for more than {} seconds \u2014 most "
                           "likely a running tovrel daemon is writing to it. Try again in a moment, or stop the "
                           "daemon (`tovrel daemon`) while this command runs.",
                           vault_dir.string(), kVaultBusyTimeoutMs / 1000),
               {error.to_string()});
}

// The path is taken by value so that the coroutine owns it, even if the caller's path is gone
// before the awaitable runs.
boost::asio::awaitable<std::expected<TovrelStore, Error>> open_vault_for_cli(std::filesystem::path vault_dir) {
  // A directory that fails the checks is the answer itself, not a reason to try the passphrase.
  if (auto checked = check_vault_files(vault_dir); !checked) co_return std::unexpected(Error(checked.error()));
  // No passphrase means the machine key. Its error is kept, because both failure messages below
  // quote it.
  auto machine = open_with_passphrase(vault_dir, std::nullopt);
  if (machine) co_return std::move(*machine);
  if (is_vault_locked(machine.error())) co_return std::unexpected(store_failure(machine.error(), vault_dir));

  const char* raw = std::getenv("TOVREL_PASSPHRASE");
  // The null test must come before the pointer is read. An unset, empty or non-UTF-8 value all
  // count as no passphrase, and the message then suggests setting one.
  if (raw == nullptr || *raw == '\0' || !json::is_valid_utf8(raw)) {
    co_return std::unexpected(
        Error(fmt::format("cannot open vault {}: {}.\nIt may be passphrase-protected: set TOVREL_PASSPHRASE (e.g. via "
                          "`--env-file FILE` with TOVREL_PASSPHRASE=...) and retry.",
                          vault_dir.string(), machine.error().to_string())));
  }
  auto with_passphrase = open_with_passphrase(vault_dir, std::string(raw));
  if (with_passphrase) co_return std::move(*with_passphrase);
  // The lock may also appear between the two attempts, so it is checked again before the
  // passphrase is blamed.
  if (is_vault_locked(with_passphrase.error())) {
    co_return std::unexpected(store_failure(with_passphrase.error(), vault_dir));
  }
  // Both errors are quoted, since either attempt may be the one that should have worked.
  co_return std::unexpected(Error(fmt::format(
      "cannot open vault {}: machine-key open failed ({}) and TOVREL_PASSPHRASE open failed ({}).Check that "
      "TOVREL_PASSPHRASE is the passphrase this vault was created with.",
      vault_dir.string(), machine.error().to_string(), with_passphrase.error().to_string())));
}

}  // namespace tovrel
