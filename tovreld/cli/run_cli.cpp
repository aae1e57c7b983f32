/*
 * Hands a parsed subcommand to the function that carries it out and returns that function's result
 * as its own. run_cli tests the command variant for one alternative after another, and a matching
 * branch returns at once. The status line, brief and checkpoint hooks are treated apart: logging
 * is switched off first, standard exceptions are dropped and the result is success. A command
 * without a branch comes back as an error naming it.
 */
#include "cli/run_cli.hpp"

#include <string>
#include <type_traits>

#include "cli/capture_search.hpp"
#include "cli/demo_backfill.hpp"
#include "cli/devices.hpp"
#include "cli/digest.hpp"
#include "cli/handoff.hpp"
#include "cli/hooks.hpp"
#include "cli/onboarding.hpp"
#include "cli/today_eco.hpp"
#include "cli/update.hpp"
#include "config/envfile.hpp"
#include "setup/init_wizard.hpp"
#include "setup/mcp_install.hpp"
#include "setup/linking.hpp"
#include "setup/pairing.hpp"
#include "setup/team_handoff.hpp"
#include "tovrel-core/log.hpp"

namespace tovrel {

namespace {

// Every subcommand but `daemon` (which main starts before the command line runs) has a branch
// below; reaching the end means a caller handed over one it should have run itself.
Error not_handled_here(const CliCommand& command) {
  return Error("`tovrel " + std::string(command_name(command)) + "` is not run by the command-line runner");
}

// The hooks' standard output is what the assistant reads (the status bar, the session's
// context): no log line may land there.
void silence_log_lines() { log::init("", false); }

}  // namespace

// The command is taken by value, so it lives in the coroutine's frame: the pointers from get_if,
// and the fields passed on through them, stay valid while the called coroutine is suspended.
boost::asio::awaitable<std::expected<void, Error>> run_cli(CliCommand command) {
  if (auto* c = std::get_if<cmd::ShowPassphrase>(&command)) co_return show_passphrase(c->env_file);
  if (auto* c = std::get_if<cmd::Capture>(&command)) co_return co_await run_capture(std::move(*c));
  if (auto* c = std::get_if<cmd::Search>(&command)) co_return co_await run_search(std::move(*c));
  if (auto* c = std::get_if<cmd::Today>(&command)) co_return co_await run_today(std::move(*c));
  if (auto* c = std::get_if<cmd::Eco>(&command)) co_return co_await run_eco(std::move(*c));
  if (auto* c = std::get_if<cmd::Demo>(&command)) co_return co_await run_demo(std::move(*c));
  if (auto* c = std::get_if<cmd::BackfillLinks>(&command)) co_return co_await run_backfill_links(std::move(*c));
  if (auto* c = std::get_if<cmd::Handoff>(&command)) co_return co_await run_handoff(std::move(*c));
  if (auto* c = std::get_if<cmd::Digest>(&command)) co_return co_await run_digest(std::move(*c));
  if (auto* c = std::get_if<cmd::UpdateCheck>(&command)) co_return co_await run_update_check(std::move(*c));
  // The hooks never fail: whatever goes wrong only shortens their output.
  if (std::holds_alternative<cmd::Statusline>(command) || std::holds_alternative<cmd::Brief>(command) ||
      std::holds_alternative<cmd::Checkpoint>(command)) {
    // Has to come before the hook starts, because a line logged while it runs would already be in
    // the output.
    silence_log_lines();
    // At most one of the three tests matches. Moving the options out does not change which
    // alternative the variant holds, so the later tests still judge correctly.
    try {
      if (auto* c = std::get_if<cmd::Statusline>(&command)) co_await run_statusline(std::move(*c));
      if (auto* c = std::get_if<cmd::Brief>(&command)) co_await run_brief(std::move(*c));
      if (auto* c = std::get_if<cmd::Checkpoint>(&command)) co_await run_checkpoint(std::move(*c));
    } catch (const std::exception&) {
    }
    co_return std::expected<void, Error>{};
  }
  // The wizard takes no options, so it is enough to know which alternative is held.
  if (std::holds_alternative<cmd::Init>(command)) co_return co_await run_init_wizard();
  if (auto* c = std::get_if<cmd::Onboarding>(&command)) co_return co_await run_onboarding(std::move(*c));
  if (auto* c = std::get_if<cmd::Join>(&command)) co_return co_await run_join(std::move(*c));
  // run_pair takes the vault first, while link_machine below takes it after the site. The argument
  // orders differ, so one call cannot serve as a pattern for the other.
  if (auto* c = std::get_if<cmd::Pair>(&command)) {
    co_return co_await run_pair(c->vault, c->code, c->server_url, c->site, c->name, c->vault_id);
  }
  if (auto* c = std::get_if<cmd::Link>(&command)) {
    co_return co_await link_machine(c->server_url, c->site, c->vault, c->name, c->force);
  }
  if (auto* c = std::get_if<cmd::TeamHandoff>(&command)) {
    co_return co_await receive_team_handoff(c->team_id, c->vault_id, c->api_key, c->server, c->vault, c->name,
                                            c->force);
  }
  // The three device commands share manage_devices and differ in the action passed. The last
  // argument carries the yes flag of a revoke; listing and renaming pass false.
  if (auto* c = std::get_if<cmd::Devices>(&command)) {
    co_return manage_devices(c->vault, c->server_url, device_action::List{}, false);
  }
  if (auto* c = std::get_if<cmd::DevicesRename>(&command)) {
    co_return manage_devices(c->vault, c->server_url, device_action::Rename{c->device_id, c->label}, false);
  }
  if (auto* c = std::get_if<cmd::DevicesRevoke>(&command)) {
    co_return manage_devices(c->vault, c->server_url, device_action::Revoke{c->device_id}, c->yes);
  }
  if (auto* c = std::get_if<cmd::Mcp>(&command)) {
    co_return co_await mcp_install(std::move(c->command), std::move(c->url), c->dry_run, c->yes);
  }
  co_return std::unexpected(not_handled_here(command));
}

}  // namespace tovrel
