#pragma once
// Stand-ins for outside programs that a command starts (an assistant's command line, systemctl,
// a browser opener): a script that records every call's argument vector, so a test can check
// exactly what was run, and that fails on request.
#include <filesystem>
#include <string>
#include <vector>

namespace tovrel::test {

// Writes the executable script `program` (a file name in a directory the test puts on PATH).
// Each call appends its arguments to `calls_file` and exits 0; when the environment variable
// STUB_FAIL_ON equals one of its arguments it writes STUB_FAIL_MESSAGE to standard error and
// exits 1. It uses shell built-ins only, so PATH may hold nothing but the stubs.
void write_recording_program(const std::filesystem::path& program, const std::filesystem::path& calls_file);

// The argument vectors recorded in `calls_file`, one per call in order (none when absent).
std::vector<std::vector<std::string>> recorded_calls(const std::filesystem::path& calls_file);

}  // namespace tovrel::test
