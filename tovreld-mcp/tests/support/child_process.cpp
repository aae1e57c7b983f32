/*
 * Spawns a program with its standard streams on pipes and gathers what it writes, using a single
 * poll loop for input, output and errors. The child's environment is the parent's with the
 * requested changes applied. The call returns once the pipes are finished and the child has been
 * reaped, and it throws when a pipe or the spawn fails. SIGPIPE is ignored for the whole process
 * from the first call on, so a broken pipe shows up as a failed write.
 */
#include "support/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace tovrel::mcp::testing {

std::string bridge_binary() { return TOVRELD_MCP_EXE; }

ProcessResult run_process(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                          const ProcessOptions& options) {
  // The child may end before it has read all its input; that must not end this process.
  static const auto ignore_sigpipe = std::signal(SIGPIPE, SIG_IGN);
  (void)ignore_sigpipe;
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // O_CLOEXEC keeps the raw pipe ends out of the child. If it inherited the write end of its own
  // stdin, it would never see end of input. The copies made by dup2 below do not carry the flag,
  // so they survive the exec.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With no_stdin the read end is not handed to the child, so any input given fails to write and
  // is dropped.
  if (options.no_stdin) {
    posix_spawn_file_actions_addclose(&actions, 0);
  } else {
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  }
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);

  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Inherited entries named in options.env are left out here and added back below only if they
    // have a value, so nullopt unsets a variable and no name appears twice.
    if (!options.env.contains(name)) env_storage.push_back(entry);
  }
  for (const auto& [name, value] : options.env) {
    if (value) env_storage.push_back(name + "=" + *value);
  }
  // The pointers refer into env_storage, so they are taken only after it is complete: growing the
  // vector could move the strings.
  std::vector<char*> envp;
  for (auto& entry : env_storage) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<std::string> arg_storage{program};
  arg_storage.insert(arg_storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& arg : arg_storage) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  // posix_spawn does not search PATH, so program must be a path. It returns the error number
  // itself, which is why strerror gets its result and not errno.
  const int spawned = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
  // After the spawn the parent also gives up its copies of the child's ends. While it held a write
  // end, the reads below could not reach end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  if (spawned != 0) throw std::runtime_error("spawn failed: " + std::string(std::strerror(spawned)));

  ProcessResult result;
  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  if (options.close_stdout_early) {
    ::close(out_fd);
    out_fd = -1;
  }
  std::size_t written = 0;
  // Empty input closes the pipe at once, so the child sees end of input on its first read.
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  // Each descriptor becomes -1 when it is finished, and poll skips negative ones and reports no
  // events for them. The loop ends when all three are -1.
  while (in_fd >= 0 || out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Any event counts, not just POLLOUT: if the child closed its stdin, poll reports an error,
    // the write then fails, and that closes this end.
    if (in_fd >= 0 && fds[0].revents != 0) {
      const ssize_t n = ::write(in_fd, input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      if (n < 0 || written == input.size()) {
        ::close(in_fd);
        in_fd = -1;
      }
    }
    // A hang-up also leads to a read. Remaining data is returned first, and the final read of 0
    // closes the descriptor.
    for (int k = 1; k <= 2; ++k) {
      int& fd = k == 1 ? out_fd : err_fd;
      if (fd < 0 || fds[k].revents == 0) continue;
      char buffer[65536];
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) {
        (k == 1 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
      } else {
        ::close(fd);
        fd = -1;
      }
    }
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace tovrel::mcp::testing
