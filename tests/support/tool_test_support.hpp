#pragma once
// Black-box runs of the command-line tool: a scratch root with its own HOME, an environment
// cleared of the user's settings, and short helpers to run `tovrel` there.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/temp_env.hpp"

namespace tovrel::test {

class ToolTest : public ::testing::Test {
 protected:
  testing::TempDir scratch;
  std::filesystem::path root = scratch.path();
  std::filesystem::path home = root / "home";

  void SetUp() override { std::filesystem::create_directories(home); }

  // The isolated environment of process.hpp with the scratch home.
  EnvChanges env(const EnvChanges& extra = {}) const {
    EnvChanges e = isolated_env(home);
    for (const auto& [k, v] : extra) e[k] = v;
    return e;
  }

  ProcessOptions options(std::vector<std::string> args, const EnvChanges& extra = {}) const {
    ProcessOptions o;
    o.args = std::move(args);
    o.env = env(extra);
    o.cwd = root;
    return o;
  }

  // Runs the tool (the daemon program under its tool name) in the scratch root.
  RunResult tool(std::vector<std::string> args, const EnvChanges& extra = {},
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) const {
    return run_program(TOVREL_EXE, options(std::move(args), extra), timeout);
  }
};

}  // namespace tovrel::test
