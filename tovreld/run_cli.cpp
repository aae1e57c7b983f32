/*
 * Dispatches a parsed command: the daemon is awaited until serve() ends, the passphrase is shown
 * directly, and the rest end in an error naming the command.
 */
#include "run_cli.hpp"

#include <string>
#include <type_traits>

#include "cli_helpers.hpp"
#include "envfile.hpp"
#include "serve.hpp"

namespace tovrel {

namespace {

boost::asio::awaitable<std::expected<void, Error>> run_daemon(cmd::Daemon daemon) {
  // Checked before the vault path is resolved, so a bad address ends the command without reaching
  // serve().
  auto bind = parse_socket_address(daemon.bind);
  if (!bind) co_return std::unexpected(Error("invalid socket address syntax"));
  const std::filesystem::path vault_dir = resolve_vault_dir_from_home(daemon.vault);
  co_return co_await serve(vault_dir, *bind, std::move(daemon.passphrase), std::move(daemon.ui_dir));
}

Error not_available(const CliCommand& command) {
  return Error("`tovrel " + std::string(command_name(command)) + "` is not available yet in this build");
}

}  // namespace

// `command` is taken by value and lives in the coroutine's frame, so the pointers into it stay
// valid.
boost::asio::awaitable<std::expected<void, Error>> run_cli(CliCommand command) {
  if (auto* daemon = std::get_if<cmd::Daemon>(&command)) co_return co_await run_daemon(std::move(*daemon));
  if (auto* show = std::get_if<cmd::ShowPassphrase>(&command)) co_return show_passphrase(show->env_file);
  co_return std::unexpected(not_available(command));
}

}  // namespace tovrel
