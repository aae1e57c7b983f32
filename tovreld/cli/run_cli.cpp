#include "cli/run_cli.hpp"

#include <string>
#include <type_traits>

#include "cli/cli_helpers.hpp"
#include "config/envfile.hpp"
#include "setup/init_wizard.hpp"
#include "setup/mcp_install.hpp"

namespace tovrel {

namespace {


Error not_available(const CliCommand& command) {
  return Error("`tovrel " + std::string(command_name(command)) + "` is not available yet in this build");
}

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> run_cli(CliCommand command) {
  if (auto* show = std::get_if<cmd::ShowPassphrase>(&command)) co_return show_passphrase(show->env_file);
  if (std::holds_alternative<cmd::Init>(command)) co_return co_await run_init_wizard();
  if (auto* mcp = std::get_if<cmd::Mcp>(&command)) {
    co_return co_await mcp_install(std::move(mcp->command), std::move(mcp->url), mcp->dry_run, mcp->yes);
  }
  co_return std::unexpected(not_available(command));
}

}  // namespace tovrel
