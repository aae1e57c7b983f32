#pragma once
// The official MCP TypeScript SDK's Client, run by node over its stdio transport against the
// bridge binary. Any daemon URL will do: a stand-in or a running daemon.
#include <string>

#include <nlohmann/json.hpp>

namespace tovrel::mcp::testing {

// The node executable from PATH (or /usr/bin/node); empty when there is none.
std::string find_node();

// Where scripts/setup installs the SDK.
std::string sdk_dir();

// Connects to the bridge started with --tovreld-url `daemon_url`, lists the tools, pings and
// calls each [tool, arguments] pair of `calls`. Returns the client's report: "server",
// "capabilities", "instructions", "tools", "calls" (each {"name", "result"} or {"name",
// "error"}) and the bridge's "stderr". Test failures are recorded when node fails.
nlohmann::json run_sdk_client(const std::string& node, const std::string& daemon_url, const nlohmann::json& calls);

}  // namespace tovrel::mcp::testing
