#pragma once
// The bridge's command line: one option, --tovreld-url, with an environment fallback.
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "tovrel-core/endpoints.hpp"

namespace tovrel::mcp {

inline constexpr std::string_view kProgramName = "tovreld-mcp";
using endpoints::kDefaultDaemonUrl;
inline constexpr std::string_view kDaemonUrlVariable = "TOVRELD_URL";

struct BridgeCli {
  std::string tovreld_url;  // exactly as received; trimmed of nothing
};

// What ends the process instead of running the bridge: help, version or a usage error.
struct CliExit {
  int status = 0;
  std::string text;  // ends with a line feed
  bool to_stderr = false;
};

// The help text (short and long help are the same).
std::string bridge_help();

// Parses the arguments after the program name. `env_url` is the value of TOVRELD_URL when
// it is set. The first of help, version or a usage error met while reading in order wins.
std::expected<BridgeCli, CliExit> parse_bridge_args(std::span<const std::string_view> args,
                                                    std::optional<std::string_view> env_url);

// Parses the process arguments; on help, version or a usage error it writes the text to its
// stream and ends the process (0 for help and version, 2 for a usage error).
BridgeCli parse_bridge_cli(int argc, char** argv);

}  // namespace tovrel::mcp
