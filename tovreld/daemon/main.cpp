// Process start of tovreld (the daemon) and tovrel (the command-line tool, the same program
// under another name): the runtime, the log writer, the env file, the command line, dispatch,
// and the exit status (0 success, 1 an error value, 2 a command line that does not parse; a daemon
// that its drain deadline ends ends with 3, see shutdown.hpp).
#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <future>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "cli/arg_scan.hpp"
#include "cli/cli.hpp"
#include "cli/cli_helpers.hpp"
#include "config/envfile.hpp"
#include "config/paths.hpp"
#include "cli/run_cli.hpp"
#include "daemon/serve.hpp"
#include "daemon/shutdown.hpp"
#include "sync/relay_http.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/log.hpp"

namespace asio = boost::asio;

namespace {

using tovrel::Error;

void print_parse_exit(const tovrel::ParseExit& exit) {
  std::fwrite(exit.out.data(), 1, exit.out.size(), stdout);
  std::fflush(stdout);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  std::fflush(stderr);
}

std::optional<std::string> env_value(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// `tovrel daemon`: the daemon with the subcommand's own options.
boost::asio::awaitable<std::expected<void, Error>> run_daemon(tovrel::cmd::Daemon daemon) {
  auto bind = tovrel::parse_socket_address(daemon.bind);
  if (!bind) co_return std::unexpected(Error("invalid socket address syntax"));
  auto vault_dir = tovrel::resolve_vault_dir_from_home(daemon.vault);
  if (!vault_dir) co_return std::unexpected(Error(vault_dir.error()));
  co_return co_await tovrel::serve(*vault_dir, *bind, std::move(daemon.passphrase), std::move(daemon.ui_dir));
}

// The start-up steps. Success carries the exit status (0, or what a help, version or parse
// failure asks for); an error value ends the process with status 1 after its print.
asio::awaitable<std::expected<int, Error>> async_main(std::vector<std::string> args) {
  tovrel::log::init_from_env();

  const std::span<const std::string> rest =
      args.empty() ? std::span<const std::string>() : std::span<const std::string>(args).subspan(1);
  const std::optional<std::string_view> argv0 =
      args.empty() ? std::nullopt : std::optional<std::string_view>(args.front());

  // The env file fills the environment before the parser reads its fallbacks.
  if (auto named = tovrel::explicit_env_file(rest, env_value("TOVREL_ENV_FILE"))) {
    if (auto loaded = tovrel::load_env_file(*named); !loaded) co_return std::unexpected(loaded.error());
  } else if (tovrel::default_env_file_wanted(rest, tovrel::invoked_as_daemon_binary(argv0))) {
    if (auto loaded = tovrel::load_per_user_env_file(tovrel::home_dir()); loaded && !*loaded) {
      co_return std::unexpected(loaded->error());
    }
  }

  auto parsed = tovrel::parse_cli_args(args);
  if (!parsed) {
    print_parse_exit(parsed.error());
    co_return parsed.error().status;
  }
  tovrel::Cli cli = std::move(*parsed);

  if (auto* daemon = cli.command ? std::get_if<tovrel::cmd::Daemon>(&*cli.command) : nullptr) {
    auto result = co_await run_daemon(std::move(*daemon));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return 0;
  }
  if (cli.command) {
    auto result = co_await tovrel::run_cli(std::move(*cli.command));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return 0;
  }
  if (tovrel::invoked_as_daemon_binary(argv0)) {
    auto vault_dir = tovrel::resolve_vault_dir(cli.vault, tovrel::home_dir());
    if (!vault_dir) co_return std::unexpected(Error(vault_dir.error()));
    auto result = co_await tovrel::serve(*vault_dir, cli.bind, std::move(cli.passphrase), std::move(cli.ui_dir));
    if (!result) co_return std::unexpected(std::move(result.error()));
    co_return 0;
  }
  const tovrel::ParseExit help = tovrel::top_level_help();
  print_parse_exit(help);
  co_return help.status;
}

// The process's life up to its static objects: the runtime and everything on it end here (the
// vault closes with the last task that held it), before the exit status is returned.
int run_process(int argc, char** argv) {
  // A reader that went away (a closed pipe on standard output, a client gone) is an error of
  // that write, not the end of the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv, argv + argc);

  // One worker per logical processor; this thread only waits for async_main.
  const unsigned workers = std::max(1u, std::thread::hardware_concurrency());
  asio::io_context runtime(static_cast<int>(workers));
  auto work = asio::make_work_guard(runtime);
  std::vector<std::thread> threads;
  try {
    threads.reserve(workers);
    for (unsigned i = 0; i < workers; ++i) {
      threads.emplace_back([&runtime] {
        for (;;) {
          try {
            runtime.run();
            return;
          } catch (const std::exception& e) {
            // A task that ends with an exception must not take the runtime down with it.
            std::fprintf(stderr, "task failed: %s\n", e.what());
          }
        }
      });
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Failed building the Runtime: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }

  std::expected<int, Error> outcome = 0;
  try {
    outcome = asio::co_spawn(runtime, async_main(std::move(args)), asio::use_future).get();
  } catch (const std::exception& e) {
    outcome = std::unexpected(Error(e.what()));
  }

  // Shut the runtime down: pending tasks (schedulers, sync, WebSocket sessions) are dropped
  // where they wait.
  work.reset();
  runtime.stop();
  for (auto& t : threads) t.join();
  // The relay pool's threads release work they held on the runtime just after handing a result
  // back, so they must be done before the runtime goes at the end of this block: left to the
  // static destructors, a pool thread that was still unwinding wrote into a freed io_context.
  tovrel::sync::close_relay_pool();

  if (!outcome) {
    const std::string report = outcome.error().report();
    std::fwrite(report.data(), 1, report.size(), stderr);
    std::fflush(stderr);
    return 1;
  }
  return *outcome;
}

}  // namespace

int main(int argc, char** argv) {
  const int status = run_process(argc, argv);
  tovrel::process_end_reached(status);
  return status;
}
