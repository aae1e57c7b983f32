/*
 * Connects editors and Claude Code to the MCP bridge, or reports how things stand. Both commands
 * begin with survey, which gathers the facts once; status prints them, while install turns them
 * into a list of actions with build_plan. That list is either printed by print_mcp_install_plan or
 * carried out step by step by run_action, so the preview and the real run share one plan. Since
 * time passes between planning and writing, a step that writes a file compares it with the text
 * the plan was based on just before it writes.
 */
#include "setup/mcp_install.hpp"

#include <chrono>
#include <iostream>
#include <optional>
#include <variant>

#include "setup/assistants.hpp"
#include "setup/claude_settings.hpp"
#include "setup/json_file.hpp"
#include "setup/programs.hpp"
#include "setup/terminal.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-outgoing/http.hpp"

namespace tovrel {
namespace {

constexpr std::string_view kBridgeInstallHint = "scripts/build && cmake --install build --prefix ~/.local";
// The count is typed by hand, so it must be kept in step with the names that follow it.
constexpr std::string_view kToolsLine =
    "  Tools:    6 (tovrel_search, tovrel_capture, tovrel_get, tovrel_context, tovrel_health, tovrel_decay)";

// Joins several lambdas into one callable, so that std::visit picks the branch by the type the
// variant holds. The deduction guide below lets the lambda types be left out. A variant type that
// no lambda accepts fails to compile, which keeps the branches complete when an action is added.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// The separator goes before each item but the first, so one item stands alone and an empty list
// gives an empty string.
std::string join(const std::vector<std::string>& items, std::string_view separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += separator;
    out += items[i];
  }
  return out;
}

// " (reason)", or nothing without one.
std::string because(const std::string& reason) { return reason.empty() ? std::string() : " (" + reason + ")"; }

// Width is counted in bytes, which matches columns for ASCII names. Text already at or over the
// width is returned whole, never cut: "Hooks" at 16 gains 11 spaces.
std::string padded(std::string_view text, std::size_t width) {
  std::string out(text);
  if (out.size() < width) out.append(width - out.size(), ' ');
  return out;
}

// What the run found on this machine.
struct Survey {
  std::vector<McpClientConfig> clients;
  bool bridge_found = false;
  std::optional<std::filesystem::path> claude;  // Claude Code's program on PATH
  bool daemon_up = false;
  std::string daemon_unasked;  // why the daemon could not be asked at all
};

// Looks at the machine without changing it. The result is a snapshot that the plan is built from,
// so nothing is looked up again there.
Survey survey(std::string_view url) {
  Survey s;
  s.clients = mcp_client_config_paths();
  s.bridge_found = find_on_path(kBridgeProgram);
  s.claude = find_program_on_path(kClaudeCodeProgram);
  // The probe has three outcomes: healthy, not healthy, or an error when it could not be made. The
  // last two both leave daemon_up false, and only the error also fills in the reason.
  const auto probed = probe_daemon_health(url);
  s.daemon_up = probed.value_or(false);
  if (!probed) s.daemon_unasked = probed.error();
  return s;
}

// Reports missing pieces as text and never as a failure. The closing hint depends on a client's
// config file existing or Claude Code being on PATH, not on whether Tovrel is already set up in
// them.
void print_status(const Survey& s, std::string_view url, std::ostream& out) {
  out << "MCP server status:\n";
  out << "  Command:  " << kBridgeProgram << " --tovreld-url " << url << "\n";
  out << "  Binary:   " << (s.bridge_found ? "on PATH ✅" : "NOT on PATH ⚠️") << "\n";
  out << "  Daemon:   " << url << (s.daemon_up ? " ✅" : " unreachable ⚠️") << because(s.daemon_unasked) << "\n";
  out << kToolsLine << "\n";
  out << "  Transport: stdio\n";
  out << "  Capture:   explicit-only — stored only when tovrel_capture is called (no auto-capture)\n";
  out << "\n";
  bool any_client = false;
  for (const auto& client : s.clients) {
    any_client = any_client || path_exists(client.config_path);
    out << "  " << padded(client.name, 16) << " " << client_status(client) << "\n";
  }
  const ClaudeSettingsStatus settings = claude_settings_status();
  out << "  " << padded("Claude Code", 16) << " " << (s.claude ? "on PATH ✅" : "not detected") << "\n";
  out << "  " << padded("Statusline", 16) << " " << settings.statusline << "\n";
  out << "  " << padded("Hooks", 16) << " " << settings.hooks << "\n";
  if (!s.claude && !any_client) out << "\nNo supported editors detected. Run: tovrel mcp install\n";
}

// The order here is the order in which steps are shown and run: warnings about the bridge and the
// daemon come first, then one step per client, then Claude Code. The warnings do not hold back the
// steps after them, so configs are written even while the daemon is down.
std::vector<InstallAction> build_plan(const Survey& s, std::string_view url) {
  std::vector<InstallAction> plan;
  if (!s.bridge_found) plan.emplace_back(install::BridgeMissing{});
  if (!s.daemon_up) plan.emplace_back(install::DaemonUnreachable{std::string(url), s.daemon_unasked});
  for (const auto& client : s.clients) plan.push_back(plan_client_step(client, url));
  // The settings step is planned only when the program was found; without it the user gets the
  // manual text instead.
  if (s.claude) {
    plan.emplace_back(install::RegisterClaudeCode{std::string(url), *s.claude});
    plan.push_back(plan_claude_settings());
  } else {
    plan.emplace_back(install::ManualSetup{"Claude Code", format_command_line(url)});
  }
  return plan;
}

// The file's text now; none when it is gone, or when it cannot be read (which counts as a
// change too).
std::optional<std::string> current_text(const std::filesystem::path& path, bool& readable) {
  // The flag separates the two cases that both return no text: it stays true for a missing file
  // and turns false for one that exists but cannot be read.
  readable = true;
  if (!path_exists(path)) return std::nullopt;
  auto bytes = fs::read_file_ec(path);
  if (!bytes) {
    readable = false;
    return std::nullopt;
  }
  return std::move(*bytes);
}

// Another program may have rewritten the file since the plan read it: its change must not be
// lost, so the file is then left alone and the user told.
bool changed_since_plan(const std::filesystem::path& path, const std::optional<std::string>& original) {
  bool readable = true;
  const auto now = current_text(path, readable);
  // Comparing the optionals covers a file that appeared or vanished as well as edited text; absent
  // then and absent now counts as unchanged. The flag is tested on its own because an unreadable
  // file also gives no text and would otherwise match a plan that found none.
  return !readable || now != original;
}

void print_changed(std::string_view name, const std::filesystem::path& path, std::ostream& out) {
  out << "⚠️  " << name << " — " << path.string()
      << " changed while this command ran; left it untouched. Run the install again.\n";
}

// Puts the path in front of the reason, since the error travels up to run_install and ends the run
// there, away from the step that named the file.
std::expected<void, Error> write_planned_file(const std::filesystem::path& path, std::string_view content) {
  auto written = write_setup_file(path, content);
  if (!written) return std::unexpected(Error(path.string() + ": " + written.error().message()));
  return {};
}

// Runs one step; true when it wrote a file or registered the bridge.
std::expected<bool, Error> run_action(const InstallAction& action, bool yes, std::ostream& out) {
  // Buffered output is flushed first so that it appears before the question. With yes set, the
  // prompt is skipped and each step counts as confirmed.
  auto ask = [&](const std::string& prompt) {
    out.flush();
    return yes || confirm_default_yes(prompt);
  };
  return std::visit(
      Overloaded{
          [&](const install::WriteClientConfig& a) -> std::expected<bool, Error> {
            if (!ask("[" + a.name + "] Write this config to " + a.path.string() + "? [Y/n]:")) {
              out << "  skipped " << a.name << "\n";
              return false;
            }
            // The check comes after the answer, because the question may stand open for a long
            // time and the file may be edited meanwhile. A changed file gives false rather than an
            // error, so the remaining steps still run.
            if (changed_since_plan(a.path, a.original)) {
              print_changed(a.name, a.path, out);
              return false;
            }
            if (auto w = write_planned_file(a.path, a.content); !w) return std::unexpected(w.error());
            out << "✅ " << a.name << " — " << (a.created ? "created" : "updated") << " " << a.path.string() << "\n";
            return true;
          },
          [&](const install::RegisterClaudeCode& a) -> std::expected<bool, Error> {
            if (!ask("[Claude Code] Add the tovrel MCP server to Claude Code? [Y/n]:")) {
              out << "  skipped Claude Code\n";
              return false;
            }
            // Text still in the buffer has to come out before the other program starts, or that
            // program's output could show up ahead of it.
            out.flush();
            const auto args = claude_code_add_arguments(a.url);
            auto ran = run_attached(a.program, args);
            // A program that could not be started and one that exited without success are treated
            // alike: the user gets the command and the config entry to use by hand, and the run
            // goes on.
            if (ran && ran->success()) {
              out << "✅ Claude Code — tovrel MCP server added\n";
              return true;
            }
            out << "⚠️  Claude Code — `" << kClaudeCodeProgram
                << "` did not complete successfully; run it manually:\n";
            out << "     " << format_command_line(a.url) << "\n";
            out << "     Or add this entry to your editor's MCP config:\n";
            out << mcp_server_entry_json(a.url) << "\n";
            return false;
          },
          [&](const install::ManualSetup& a) -> std::expected<bool, Error> {
            out << "ℹ️  " << a.name << " — not detected; to configure it manually:\n" << a.text << "\n\n";
            return false;
          },
          [&](const install::SkipTarget& a) -> std::expected<bool, Error> {
            out << "⚠️  " << a.name << " — " << a.reason << "; left the existing config untouched\n";
            return false;
          },
          [&](const install::BridgeMissing&) -> std::expected<bool, Error> {
            out << "⚠️  `" << kBridgeProgram << "` is not on your PATH.\n";
            out << "   Install it first:\n";
            out << "     " << kBridgeInstallHint << "   # from the tovrel repo\n";
            out << "\n";
            return false;
          },
          [&](const install::DaemonUnreachable& a) -> std::expected<bool, Error> {
            out << "⚠️  tovreld is not reachable at " << a.url << because(a.reason)
                << " — MCP tools will fail until it is.\n";
            out << "   Start it with: tovrel daemon\n";
            out << "\n";
            return false;
          },
          [&](const install::WriteClaudeSettings& a) -> std::expected<bool, Error> {
            // The same joined list serves the question and the success line, so the user reads
            // back what was agreed to.
            const std::string added = join(a.added, ", ");
            if (!ask("[Claude Code] Add " + added + " to " + a.path.string() + "? [Y/n]:")) {
              out << "  skipped Claude Code settings\n";
              return false;
            }
            if (changed_since_plan(a.path, a.original)) {
              print_changed("Claude Code settings", a.path, out);
              return false;
            }
            if (auto w = write_planned_file(a.path, a.content); !w) return std::unexpected(w.error());
            out << "✅ Claude Code — " << added << " added to " << a.path.string() << "\n";
            return true;
          },
          [&](const install::ClaudeSettingsCurrent& a) -> std::expected<bool, Error> {
            out << "ℹ️  Claude Code settings — " << a.path.string()
                << " already has the Tovrel statusline and hooks; left untouched.\n\n";
            return false;
          },
      },
      action);
}

// Plans once, then prints or runs that plan. Steps run in plan order and the first error stops the
// run: files written by earlier steps stay as they are, and the closing notes are not printed.
std::expected<void, Error> run_install(std::string_view url, bool dry_run, bool yes, std::ostream& out) {
  const Survey s = survey(url);
  const std::vector<InstallAction> plan = build_plan(s, url);

  // Tested before the terminal check, so a dry run also works in a pipe or script and ends with
  // success.
  if (dry_run) {
    out << "tovrel mcp install — plan (nothing was written):\n";
    print_mcp_install_plan(plan, out);
    out << "\nNothing was written. Re-run without --dry-run to install.\n";
    return {};
  }
  // Without a terminal nobody can answer the questions, so the plan is shown and the process ends
  // with status 1, which lets a script notice that nothing was installed. The steps below rely on
  // exit_process not returning.
  if (!yes && !stdin_is_terminal()) {
    out << "tovrel mcp install would:\n";
    print_mcp_install_plan(plan, out);
    out << "\nstdin is not interactive and --yes was not given — nothing was written.\n";
    out << "Re-run with: tovrel mcp install --yes\n";
    out.flush();
    exit_process(1);
  }

  // Tracks whether at least one step wrote a file or registered the bridge; skipped steps and
  // warnings leave it false, and then the advice to restart the editor is left out.
  bool changed = false;
  for (const auto& action : plan) {
    auto done = run_action(action, yes, out);
    if (!done) return std::unexpected(done.error());
    changed = changed || *done;
  }
  if (changed) {
    out << "\nRestart the editor after installing — MCP servers load at startup.\n";
    out << "Capture is explicit: Tovrel stores a memory only when tovrel_capture is called. Connecting it does not "
           "auto-capture anything.\n";
  }
  out << "Docs: docs/tovrel-product/MCP.md\n";
  out.flush();
  return {};
}

}  // namespace

std::expected<bool, std::string> probe_daemon_health(std::string_view url) {
  std::string base(url);
  while (!base.empty() && base.back() == '/') base.pop_back();
  outgoing::Request request;
  request.url = base + "/health";
  // A daemon answers /health itself: a redirect is not followed and counts as not running.
  request.redirects = std::nullopt;
  // Two seconds is the limit, so that a host which never answers does not hold up the command.
  request.timeout = std::chrono::milliseconds(2000);
  const outgoing::Client client;
  const auto reply = client.fetch(request);
  // Only this kind of fault becomes an error with its text, which the callers show in brackets.
  // Other faults, such as those of a daemon that is not there, fall through and give false.
  if (!reply && reply.error().kind == outgoing::Fault::Kind::Unavailable) return std::unexpected(reply.error().text);
  // A reply that was cut off counts as not healthy even with a 200 status; 299 is still a success
  // and 300 is not.
  return reply && !reply->cut_off && reply->status >= 200 && reply->status <= 299;
}

// Describes each action without carrying it out, so it asks nothing and does not check whether a
// file has changed since. Its branches mirror those of run_action, and a new kind of action needs
// a branch in both.
void print_mcp_install_plan(const std::vector<InstallAction>& plan, std::ostream& out) {
  for (const auto& action : plan) {
    std::visit(
        Overloaded{
            [&](const install::WriteClientConfig& a) {
              out << "  write  " << a.name << " — " << (a.created ? "create" : "update") << " " << a.path.string()
                  << "\n";
            },
            [&](const install::RegisterClaudeCode& a) {
              out << "  run    Claude Code — " << format_command_line(a.url) << "\n";
            },
            [&](const install::ManualSetup& a) {
              out << "  manual " << a.name << " — not detected; to configure manually:\n" << a.text << "\n\n";
            },
            [&](const install::SkipTarget& a) {
              out << "  skip   " << a.name << " — " << a.reason << " (left untouched)\n";
            },
            [&](const install::BridgeMissing&) {
              out << "  warn   `" << kBridgeProgram << "` is not on your PATH.\n";
              out << "         Install it first: " << kBridgeInstallHint << "\n";
            },
            [&](const install::DaemonUnreachable& a) {
              out << "  warn   tovreld is not reachable at " << a.url << because(a.reason)
                  << " — MCP tools will fail until it is.\n";
              out << "         Start it with: tovrel daemon\n";
            },
            [&](const install::WriteClaudeSettings& a) {
              out << "  write  Claude Code settings (" << join(a.added, ", ") << ") — " << a.path.string() << "\n";
            },
            [&](const install::ClaudeSettingsCurrent& a) {
              out << "  skip   Claude Code settings — " << a.path.string()
                  << " already has the Tovrel statusline and hooks\n";
            },
        },
        action);
  }
}

// The strings are taken by value so that they live in the coroutine's frame and outlast the
// caller's own. Nothing is awaited inside: the probe, the questions and the file writes all block
// the thread that runs the coroutine until the command is done.
boost::asio::awaitable<std::expected<void, Error>> mcp_install(std::string command, std::string url, bool dry_run,
                                                               bool yes) {
  // Status ignores dry_run and yes, and it succeeds even when the daemon is unreachable, as that
  // is part of the report.
  if (command == "status") {
    print_status(survey(url), url, std::cout);
    std::cout.flush();
    co_return std::expected<void, Error>();
  }
  if (command == "install") co_return run_install(url, dry_run, yes, std::cout);
  co_return std::unexpected(
      Error("Unknown MCP command: " + command + ". Usage: tovrel mcp [install|status] [--url URL]"));
}

}  // namespace tovrel
