#pragma once
// Runs a built program for black-box tests: chosen arguments and environment, captured
// standard output and error, signals, and waits with a time limit.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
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
  // Standard input: this text, then its end (a socket, not a terminal); else /dev/null.
  std::optional<std::string> stdin_text;
  // Standard input is a new pseudo-terminal, the child's controlling terminal (its own
  // session), typed into with Process::type. Standard output and error stay pipes.
  bool terminal = false;
  bool close_stdin = false;         // the child starts with descriptor 0 closed instead
  bool close_stdout_early = false;  // this side closes its end of standard output at once
  // The child runs without CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH, dropped from its bounding,
  // inheritable and ambient sets before the program starts: run by root, the program then obeys
  // the modes of files and folders as any other user's would. It needs CAP_SETPCAP (see
  // can_drop_permission_overrides); a child that cannot drop them ends with status 125.
  bool without_permission_overrides = false;
};

class Process {
 public:
  // Starts `program`; standard input as the options say.
  Process(const std::string& program, const ProcessOptions& options);
  ~Process();  // kills the child when it still runs
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  bool started() const { return pid_ > 0; }
  void signal(int number) const;
  // The child's resident memory now (VmRSS of /proc/<pid>/status), 0 when it cannot be read.
  std::uint64_t resident_bytes() const;
  // The sockets the child holds open now (its descriptors that are sockets): a server's count
  // drops as soon as it closes a connection, whatever the peer has still to read.
  std::size_t open_sockets() const;

  // True once standard output (or error) holds `text`; false after `timeout`.
  bool wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout);
  bool wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout);
  // The exit status (128 + the signal when a signal ended it); nothing after `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);

  // Standard output and error with everything the child had written to them when called (what
  // is still in the pipe then is waited for): a line logged before an event the test saw
  // elsewhere (a request at a stand-in) is there.
  std::string out() const;
  std::string err() const;
  // True once `done` holds for standard output as it stands (asked again as more arrives, under a
  // lock: keep it quick); false after `timeout`, or once the output has ended without it.
  bool wait_until_stdout(const std::function<bool(std::string_view)>& done, std::chrono::milliseconds timeout) const;

  // With a terminal: sends keys to it (what a user types, "\x03" for Ctrl+C), what the terminal
  // showed of them (its echo), and whether its echo is on now.
  void type(std::string_view keys) const;
  std::string terminal_output() const;
  bool terminal_echo_on() const;

 private:
  struct Capture;
  bool wait_for(Capture& capture, std::string_view text, std::chrono::milliseconds timeout);
  // True once the child has ended (not yet reaped); false after `timeout`.
  bool ended_within(std::chrono::milliseconds timeout) const;

  pid_t pid_ = -1;
  std::optional<int> status_;
  std::unique_ptr<Capture> out_;
  std::unique_ptr<Capture> err_;
  std::unique_ptr<Capture> tty_;
  int master_ = -1;
  int slave_ = -1;  // held open until the child ends, so the terminal's echo is read to its end
};

struct RunResult {
  std::optional<int> status;  // nothing: it did not end in time and was killed
  std::string out;
  std::string err;
};
RunResult run_program(const std::string& program, const ProcessOptions& options,
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

// The environment changes that run a built program as a fresh user: HOME is `home`, none of the
// user's tovrel settings leak in, log lines have no colours, and the model hub points where
// nothing listens. The machine identity falls back to a fixed test value.
EnvChanges isolated_env(const std::filesystem::path& home);

// Whether this process may start children without_permission_overrides (it holds CAP_SETPCAP).
bool can_drop_permission_overrides();

// A TCP port on 127.0.0.1 that was free a moment ago.
std::uint16_t free_port();

// A name other than "localhost" that /etc/hosts gives a 127.x address (such as the machine's
// own name), or nothing: a name whose address the resolver reads from that file, not the network.
std::optional<std::string> loopback_alias();

// The path of an executable `name` found on PATH (an empty entry is the current directory),
// or "" when there is none.
std::string find_program(std::string_view name);

}  // namespace tovrel::test
