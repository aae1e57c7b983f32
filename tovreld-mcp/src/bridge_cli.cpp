/*
 * Turns the process arguments and one environment variable into the daemon's base URL, or into a
 * text and status that end the process. parse_bridge_args makes the decision as a plain value,
 * without reading the environment, writing or exiting. parse_bridge_cli collects its inputs and,
 * when the value is a CliExit, writes the text and leaves. Help, version and usage errors share
 * that one way out.
 */
#include "bridge_cli.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "tovrel-core/json.hpp"
#include "tovrel-core/version.hpp"

namespace tovrel::mcp {

namespace {

constexpr std::string_view kUsage = "Usage: tovreld-mcp [OPTIONS]";

CliExit usage_error(std::string message) {
  std::string text = "error: " + message + "\n\n";
  text += kUsage;
  text += "\n\nFor more information, try '--help'.\n";
  return CliExit{2, std::move(text), true};
}

CliExit version_exit() {
  return CliExit{0, std::string(kProgramName) + " " + std::string(kVersion) + "\n", false};
}

}  // namespace

std::string bridge_help() {
  std::string text = "MCP server for Tovrel by Brennhavik Systems memory vault\n\n";
  text += kUsage;
  text += "\n\nOptions:\n";
  text += "      --tovreld-url <TOVRELD_URL>  Tovreld API base URL [env: TOVRELD_URL] [default: ";
  text += kDefaultDaemonUrl;
  text += "]\n";
  text += "  -h, --help                       Print help\n";
  text += "  -V, --version                    Print version\n";
  return text;
}

std::expected<BridgeCli, CliExit> parse_bridge_args(std::span<const std::string_view> args,
                                                    std::optional<std::string_view> env_url) {
  std::optional<std::string> given;
  bool options_ended = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    // Checked before anything else, so the messages below that quote the argument quote valid
    // UTF-8.
    if (!json::is_valid_utf8(arg)) {
      return std::unexpected(usage_error("invalid UTF-8 was detected in one or more arguments"));
    }
    // No positional arguments are accepted, and an empty text or a lone "-" counts as one. After
    // "--" everything lands here, so "-- --help" is a usage error, not help.
    if (options_ended || arg.empty() || arg == "-" || arg.front() != '-') {
      return std::unexpected(usage_error("unexpected argument '" + std::string(arg) + "' found"));
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (arg == "-h" || arg == "--help") return std::unexpected(CliExit{0, bridge_help(), false});
    if (arg == "-V" || arg == "--version") return std::unexpected(version_exit());

    constexpr std::string_view kOption = "--tovreld-url";
    std::optional<std::string> value;
    if (arg == kOption) {
      // The value is the next argument, unless that is missing or is itself an option.
      if (i + 1 < args.size() && !(args[i + 1].size() > 1 && args[i + 1].front() == '-')) {
        // The step to the next argument below skips the check at the top of the loop, so the value
        // needs its own.
        if (!json::is_valid_utf8(args[i + 1])) {
          return std::unexpected(usage_error("invalid UTF-8 was detected in one or more arguments"));
        }
        value = std::string(args[++i]);
      } else {
        return std::unexpected(usage_error("a value is required for '--tovreld-url <TOVRELD_URL>' but none was supplied"));
      }
    } else if (arg.starts_with(std::string(kOption) + "=")) {
      // Whatever follows "=" is taken, even nothing or a text starting with "-", which the
      // two-argument form refuses.
      value = std::string(arg.substr(kOption.size() + 1));
    } else {
      return std::unexpected(usage_error("unexpected argument '" + std::string(arg) + "' found"));
    }
    // Tested once the value is read, so a repeat without a value is reported as a missing value.
    if (given) {
      return std::unexpected(usage_error("the argument '--tovreld-url <TOVRELD_URL>' cannot be used multiple times"));
    }
    given = std::move(value);
  }
  if (given) return BridgeCli{std::move(*given)};
  // A variable that is set but empty still wins over the default.
  if (env_url) return BridgeCli{std::string(*env_url)};
  return BridgeCli{std::string(kDefaultDaemonUrl)};
}

BridgeCli parse_bridge_cli(int argc, char** argv) {
  std::vector<std::string_view> args;
  for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
  std::optional<std::string_view> env_url;
  // getenv needs a terminated string, which a string_view does not promise.
  if (const char* env = std::getenv(std::string(kDaemonUrlVariable).c_str())) env_url = env;
  auto parsed = parse_bridge_args(args, env_url);
  if (parsed) return std::move(*parsed);
  const CliExit& exit = parsed.error();
  // A closed stream is no reason to change the outcome: write what can be written and go.
  const int fd = exit.to_stderr ? STDERR_FILENO : STDOUT_FILENO;
  std::size_t done = 0;
  while (done < exit.text.size()) {
    const ssize_t n = ::write(fd, exit.text.data() + done, exit.text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // Skips destructors and exit handlers; the text went straight to the descriptor, so no buffer is
  // left to flush.
  std::_Exit(exit.status);
}

}  // namespace tovrel::mcp
