#include "support/sdk_client.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string_view>

#include <gtest/gtest.h>

#include "support/child_process.hpp"

namespace tovrel::mcp::testing {

std::string find_node() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / "node";
      if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  return ::access("/usr/bin/node", X_OK) == 0 ? "/usr/bin/node" : "";
}

std::string sdk_dir() { return std::string(TOVREL_DEPS_DIR) + "/node/node_modules/@modelcontextprotocol/sdk"; }

nlohmann::json run_sdk_client(const std::string& node, const std::string& daemon_url, const nlohmann::json& calls) {
  const auto result = run_process(
      node, {std::string(TOVRELD_MCP_TEST_DIR) + "/support/sdk_client.mjs", sdk_dir(), bridge_binary(), daemon_url,
             calls.dump()},
      "");
  EXPECT_EQ(result.exit_status, 0) << result.err;
  nlohmann::json report = nlohmann::json::parse(result.out, nullptr, false);
  EXPECT_FALSE(report.is_discarded()) << "not JSON: " << result.out << "\n" << result.err;
  return report;
}

}  // namespace tovrel::mcp::testing
