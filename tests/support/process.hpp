#pragma once
// Runs a built program for black-box tests: chosen arguments and environment, captured
// standard output and error, signals, and waits with a time limit.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace tovrel::test {

// Changes to the test process's environment for the child: a value sets, nothing unsets.
using EnvChanges = std::map<std::string, std::optional<std::string>>;

struct ProcessOptions {
  std::vector<std::string> args;  // after the program path
  EnvChanges env;
  std::optional<std::filesystem::path> cwd;
  std::optional<std::string> argv0;  // the first argument, when not the program path
  // Standard input: this text through a pipe that is closed once it is written; /dev/null
  // without it.
  std::optional<std::string> input;
  bool close_stdin = false;         // the child starts with descriptor 0 closed instead
  bool close_stdout_early = false;  // this side closes its end of standard output at once
};

class Process {
 public:
  // Starts `program` (a path; see find_program for a name on PATH).
  Process(const std::string& program, const ProcessOptions& options);
  ~Process();  // kills the child when it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void signal(int number) const;

  // True once standard output (or error) holds `text`; false after `timeout`.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout);
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout);
  // The exit status (128 + the signal when a signal ended it); nothing after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  std::string out() const;
  std::string err() const;

 private:
  struct Capture;
  bool wait_for(Capture& capture, std::string_view text, std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::thread input_writer_;
  std::unique_ptr<Capture> out_;
  std::unique_ptr<Capture> err_;
};

struct RunResult {
  std::optional<int> status;  // nothing: it did not end in time and was killed
  std::string out;
  std::string err;
};
RunResult run_program(const std::string& program, const ProcessOptions& options,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// The path of an executable `name` found on PATH (an empty entry is the current directory),
// or "" when there is none.
std::string find_program(std::string_view name);

}  // namespace tovrel::test
