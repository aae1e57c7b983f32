#pragma once
// `tovrel mcp status` and `tovrel mcp install`: where the bridge, the daemon and the
// assistants stand, and connecting every assistant found on this machine to the bridge.
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "setup/install_plan.hpp"
#include "tovrel-core/error.hpp"

namespace tovrel {

// `command` "status" or "install" (exactly); anything else is the error "Unknown MCP command:
// <command>. Usage: tovrel mcp [install|status] [--url URL]". `url` is probed, shown and
// written as the user typed it. Everything goes to standard output. Without --dry-run and
// --yes and with standard input not a terminal, install prints what it would do and ends the
// process with status 1.
boost::asio::awaitable<std::expected<void, Error>> mcp_install(std::string command, std::string url, bool dry_run,
                                                               bool yes);

// True when GET <url without trailing "/">/health answers 2xx within 2 seconds. A daemon on
// this machine is asked without a proxy (as every request for this machine is), and only http
// and https are spoken. The error: no request can be made at all (the HTTP library cannot be
// loaded), and why.
std::expected<bool, std::string> probe_daemon_health(std::string_view url);

// One block of lines per step, as `install --dry-run` shows them.
void print_mcp_install_plan(const std::vector<InstallAction>& plan, std::ostream& out);

}  // namespace tovrel
