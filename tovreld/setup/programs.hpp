#pragma once
// Other programs: finding them on PATH, this program's own path, and starting one with an
// argument vector. No shell is ever involved: every argument reaches the program as it is,
// whatever characters it holds.
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <system_error>
#include <utility>
#include <vector>

namespace tovrel {

// The first directory of PATH (split at ":"; an empty entry is the working directory, so the
// result is then the bare name) that holds a regular file of exactly this name, links
// followed. Nothing when PATH is unset or no directory holds one. The file's execute bit is
// not looked at.
std::optional<std::filesystem::path> find_program_on_path(std::string_view name);
inline bool find_on_path(std::string_view name) { return find_program_on_path(name).has_value(); }

// True when the path names a regular file, links followed (a directory or a dangling link is
// not one).
bool regular_file_exists(const std::filesystem::path& path);

// The full path of the running executable (/proc/self/exe: the target, not the name it was
// started under, so `tovrel` gives the path of `tovreld`); nothing when it cannot be read.
std::optional<std::filesystem::path> self_executable_path();

// Starts `program` with `args` and does not wait for it: the child runs in a session of its own
// (no signal from this terminal reaches it), its standard input is /dev/null and its standard
// output and error both go to `output_fd` (which stays open in this process too). Its
// environment is this process's with each of `env_overrides` set on top, so a secret can
// reach it without ever standing on a command line. Returns the child's process id. Error:
// the program could not be started (the system's reason).
std::expected<pid_t, std::error_code> start_detached(
    const std::filesystem::path& program, std::span<const std::string> args, int output_fd,
    const std::vector<std::pair<std::string, std::string>>& env_overrides = {});

// How a program ended: its exit code, or 128 + the signal that ended it.
struct ProgramExit {
  int code = 0;
  bool success() const { return code == 0; }
};

// Starts `program` (a path, used as it is: look it up first) with `args` after its own name,
// sharing this process's standard input, output and error, and waits for it to end. Standard
// output is flushed first. The child starts with default signal handling and an empty signal
// mask. Error: the program could not be started (the system's reason).
std::expected<ProgramExit, std::error_code> run_attached(const std::filesystem::path& program,
                                                         std::span<const std::string> args);

struct CapturedRun {
  ProgramExit exit;
  std::string out;  // bytes as written; decode with json::utf8_lossy to show them
  std::string err;
};

// The same with standard input empty (/dev/null) and standard output and error captured.
std::expected<CapturedRun, std::error_code> run_captured(const std::filesystem::path& program,
                                                         std::span<const std::string> args);

// The same with standard input, output and error all on /dev/null: for a program whose output
// nobody reads and that may leave a child running (a browser opener), which would otherwise
// hold a captured pipe open.
std::expected<ProgramExit, std::error_code> run_silenced(const std::filesystem::path& program,
                                                         std::span<const std::string> args);

}  // namespace tovrel
