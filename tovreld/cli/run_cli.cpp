#include "cli/run_cli.hpp"

#include <string>
#include <type_traits>

#include "cli/capture_search.hpp"
#include "cli/demo_backfill.hpp"
#include "cli/today_eco.hpp"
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
  if (auto* c = std::get_if<cmd::ShowPassphrase>(&command)) co_return show_passphrase(c->env_file);
  if (auto* c = std::get_if<cmd::Capture>(&command)) co_return co_await run_capture(std::move(*c));
  if (auto* c = std::get_if<cmd::Search>(&command)) co_return co_await run_search(std::move(*c));
  if (auto* c = std::get_if<cmd::Today>(&command)) co_return co_await run_today(std::move(*c));
  if (auto* c = std::get_if<cmd::Eco>(&command)) co_return co_await run_eco(std::move(*c));
  if (auto* c = std::get_if<cmd::Demo>(&command)) co_return co_await run_demo(std::move(*c));
  if (auto* c = std::get_if<cmd::BackfillLinks>(&command)) co_return co_await run_backfill_links(std::move(*c));
  if (std::holds_alternative<cmd::Init>(command)) co_return co_await run_init_wizard();
  if (auto* c = std::get_if<cmd::Mcp>(&command)) {
    co_return co_await mcp_install(std::move(c->command), std::move(c->url), c->dry_run, c->yes);
  }
  co_return std::unexpected(not_available(command));
}

}  // namespace tovrel
