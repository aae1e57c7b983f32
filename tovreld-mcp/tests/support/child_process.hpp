#pragma once
// Runs a program with pipes on its standard streams: writes the given input, closes it, and
// collects everything the program writes until it ends.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace tovrel::mcp::testing {

struct ProcessResult {
  int exit_status = -1;  // -1 when it did not exit normally
  std::string out;
  std::string err;
};

struct ProcessOptions {
  std::map<std::string, std::optional<std::string>> env;  // set, or unset with nullopt
  bool close_stdout_early = false;  // the parent closes its end of stdout before writing input
  bool no_stdin = false;            // the child starts with descriptor 0 closed
};

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                          const ProcessOptions& options = {});

// The bridge binary under test.
std::string bridge_binary();

}  // namespace tovrel::mcp::testing
