/*
 * Runs the node script that holds the SDK client, handing it the SDK directory, the bridge binary,
 * the daemon URL and the calls as JSON text, then parses its standard output as the report.
 */
#include "support/sdk_client.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "support/process.hpp"

namespace tovrel::mcp::testing {

std::string find_node() {
  const std::string on_path = tovrel::test::find_program("node");
  // The fixed path is tried only when PATH has no node, and only if it is executable.
  return on_path.empty() && ::access("/usr/bin/node", X_OK) == 0 ? "/usr/bin/node" : on_path;
}

std::string sdk_dir() { return std::string(TOVREL_DEPS_DIR) + "/node/node_modules/@modelcontextprotocol/sdk"; }

nlohmann::json run_sdk_client(const std::string& node, const std::string& daemon_url, const nlohmann::json& calls) {
  tovrel::test::ProcessOptions options;
  options.args = {std::string(TOVRELD_MCP_TEST_DIR) + "/support/sdk_client.mjs", sdk_dir(), TOVRELD_MCP_EXE, daemon_url,
                  calls.dump()};
  options.stdin_text = "";
  const auto result = tovrel::test::run_program(node, options, std::chrono::minutes(5));
  EXPECT_EQ(result.status, 0) << result.err;
  // Parsing without exceptions yields a discarded value on bad output. The checks here do not stop
  // the test, so callers must test is_object() before using the report.
  nlohmann::json report = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_FALSE(report.is_discarded()) << "not JSON: " << result.out << "\n" << result.err;
  return report;
}

}  // namespace tovrel::mcp::testing
