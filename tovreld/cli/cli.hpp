#pragma once
// The command line of tovreld / tovrel: the top-level options that configure daemon mode and
// the 24 subcommands with their options, parsed with CLI11 plus the rules CLI11 does not
// enforce on its own (see cli.cpp).
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "tovrel-core/endpoints.hpp"

namespace tovrel {

namespace cmd {

using Path = std::filesystem::path;

struct Daemon {
  Path vault;
  std::string bind;  // plain text here; run_cli reads it as a socket address
  std::optional<std::string> passphrase;
  std::optional<Path> ui_dir;
  std::optional<Path> env_file;
  bool operator==(const Daemon&) const = default;
};
struct Init {
  bool operator==(const Init&) const = default;
};
struct Onboarding {
  std::string bind;
  bool operator==(const Onboarding&) const = default;
};
struct Join {
  std::optional<Path> vault;
  std::string server_url;
  std::optional<std::string> api_key;
  std::optional<std::string> vault_id;
  std::optional<std::string> name;
  bool operator==(const Join&) const = default;
};
struct Pair {
  std::string code;
  std::optional<Path> vault;
  std::string server_url;
  std::string site;
  std::optional<std::string> name;
  std::optional<std::string> vault_id;
  bool operator==(const Pair&) const = default;
};
struct Link {
  std::optional<Path> vault;
  std::string server_url;
  std::string site;
  std::optional<std::string> name;
  bool force = false;
  bool operator==(const Link&) const = default;
};
struct TeamHandoff {
  std::string team_id;
  std::string vault_id;
  std::optional<std::string> api_key;
  std::string server;
  std::optional<Path> vault;
  std::optional<std::string> name;
  bool force = false;
  bool operator==(const TeamHandoff&) const = default;
};
struct Devices {
  std::optional<Path> vault;
  std::optional<std::string> server_url;
  bool operator==(const Devices&) const = default;
};
struct DevicesRename {
  std::string device_id;
  std::string label;
  std::optional<Path> vault;
  std::optional<std::string> server_url;
  bool operator==(const DevicesRename&) const = default;
};
struct DevicesRevoke {
  std::string device_id;
  std::optional<Path> vault;
  std::optional<std::string> server_url;
  bool yes = false;
  bool operator==(const DevicesRevoke&) const = default;
};
struct Capture {
  std::vector<std::string> content;
  std::optional<std::string> tags;
  std::string layer;
  std::string source;
  double valence = 0.0;
  std::optional<std::string> project;
  std::optional<Path> vault;
  bool operator==(const Capture&) const = default;
};
struct Search {
  std::vector<std::string> query;
  std::uint64_t limit = 10;
  std::optional<std::string> layer;
  std::optional<Path> vault;
  bool operator==(const Search&) const = default;
};
struct Today {
  std::optional<Path> vault;
  bool operator==(const Today&) const = default;
};
struct Eco {
  std::optional<Path> vault;
  bool operator==(const Eco&) const = default;
};
struct ShowPassphrase {
  std::optional<Path> env_file;
  bool operator==(const ShowPassphrase&) const = default;
};
struct Handoff {
  std::optional<Path> vault;
  std::string bind;
  std::string site;
  bool operator==(const Handoff&) const = default;
};
struct Demo {
  std::optional<Path> vault;
  bool operator==(const Demo&) const = default;
};
struct BackfillLinks {
  std::optional<Path> vault;
  std::uint64_t max_links = 5;
  double min_similarity = 0.35;
  bool operator==(const BackfillLinks&) const = default;
};
struct Mcp {
  std::string command;
  std::string url;
  bool dry_run = false;
  bool yes = false;
  bool operator==(const Mcp&) const = default;
};
struct Statusline {
  std::string url;
  bool operator==(const Statusline&) const = default;
};
struct Brief {
  std::string url;
  bool session = false;
  bool operator==(const Brief&) const = default;
};
struct Checkpoint {
  std::optional<Path> vault;
  bool operator==(const Checkpoint&) const = default;
};
struct Digest {
  std::string url;
  std::uint32_t days = 7;
  bool prose = false;
  bool operator==(const Digest&) const = default;
};
struct UpdateCheck {
  std::string url;
  bool operator==(const UpdateCheck&) const = default;
};

}  // namespace cmd

// One alternative per subcommand; the index is the subcommand's tag (0 = daemon ... 23 =
// update-check), which is also the order of the help listing.
using CliCommand =
    std::variant<cmd::Daemon, cmd::Init, cmd::Onboarding, cmd::Join, cmd::Pair, cmd::Link, cmd::TeamHandoff,
                 cmd::Devices, cmd::DevicesRename, cmd::DevicesRevoke, cmd::Capture, cmd::Search, cmd::Today,
                 cmd::Eco, cmd::ShowPassphrase, cmd::Handoff, cmd::Demo, cmd::BackfillLinks, cmd::Mcp,
                 cmd::Statusline, cmd::Brief, cmd::Checkpoint, cmd::Digest, cmd::UpdateCheck>;

// The subcommand's name on the command line ("daemon", "team-handoff", ...).
std::string_view command_name(const CliCommand& command);

using endpoints::kDefaultBind;
using endpoints::kDefaultDaemonUrl;
inline constexpr std::string_view kDefaultJoinServerUrl = "http://127.0.0.1:8788";

struct Cli {
  std::optional<CliCommand> command;
  std::filesystem::path vault;
  boost::asio::ip::tcp::endpoint bind;
  std::optional<std::string> passphrase;
  std::optional<std::filesystem::path> env_file;
  std::optional<std::filesystem::path> ui_dir;
};

// "a.b.c.d:port" or "[v6]:port": an IP address with a port, no host names. A scope id
// ("%eth0") is not accepted.
std::optional<boost::asio::ip::tcp::endpoint> parse_socket_address(std::string_view text);
// The same forms back: IPv6 in brackets.
std::string format_socket_address(const boost::asio::ip::tcp::endpoint& endpoint);

// What the process must do instead of going on: print `out` on standard output and `err` on
// standard error, then exit with `status` (0 after help or version, 2 when the command line
// does not parse).
struct ParseExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the process arguments (`args[0]` is the program's path, whose file name appears in
// usage lines) against the model, reading the environment fallbacks now.
std::expected<Cli, ParseExit> parse_cli_args(std::span<const std::string> args);

// The top-level help as printed for a program started without a subcommand under any name
// but tovreld: the same as parsing "tovrel --help".
ParseExit top_level_help();

}  // namespace tovrel
