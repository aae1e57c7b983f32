/*
 * Looks up programs and starts them with posix_spawn from an argument vector, never through a
 * shell. The four starters differ in where the child's standard streams go and in whether they
 * wait: run_attached shares them, run_captured reads them through pipes, run_silenced discards
 * them, and start_detached returns the process id at once. Each builds its argv with
 * argument_vector and its signal state with SpawnAttributes. The waiting ones end in wait_for,
 * which turns the wait status into one exit code.
 */
#include "setup/programs.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

extern char** environ;

namespace tovrel {
namespace {

// Reads errno, so it must run before any other call that could change it.
std::error_code last_error() { return {errno, std::generic_category()}; }

// The spawn attributes every child gets: no blocked signals, and default handling of the
// signals whose "ignore" this process may have set (an ignored disposition survives exec).
class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    sigset_t none;
    sigemptyset(&none);
    ::posix_spawnattr_setsigmask(&attr_, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int s : {SIGPIPE, SIGINT, SIGQUIT, SIGHUP, SIGTERM, SIGCHLD, SIGTSTP, SIGTTIN, SIGTTOU}) {
      sigaddset(&defaults, s);
    }
    ::posix_spawnattr_setsigdefault(&attr_, &defaults);
    ::posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  ~SpawnAttributes() { ::posix_spawnattr_destroy(&attr_); }
  SpawnAttributes(const SpawnAttributes&) = delete;
  SpawnAttributes& operator=(const SpawnAttributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }
  // Setting flags replaces the whole set, so the present ones are read and merged; otherwise the
  // signal mask and default handling set by the constructor would be dropped.
  void add_flags(short extra) {
    short flags = 0;
    ::posix_spawnattr_getflags(&attr_, &flags);
    ::posix_spawnattr_setflags(&attr_, static_cast<short>(flags | extra));
  }

 private:
  posix_spawnattr_t attr_;
};

// Owns the list of descriptor changes made in the child before the program starts, in the order
// they were added.
class FileActions {
 public:
  FileActions() { ::posix_spawn_file_actions_init(&actions_); }
  ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  posix_spawn_file_actions_t* get() { return &actions_; }

 private:
  posix_spawn_file_actions_t actions_;
};

// The returned pointers lead into `storage`, which must stay alive and unchanged until the spawn
// call returns. Arguments {"mcp", "status"} give three strings and four pointers, the last one
// null as exec requires.
std::vector<char*> argument_vector(const std::filesystem::path& program, std::span<const std::string> args,
                                   std::vector<std::string>& storage) {
  storage.clear();
  storage.reserve(args.size() + 1);
  storage.push_back(program.string());
  for (const auto& a : args) storage.push_back(a);
  std::vector<char*> argv;
  argv.reserve(storage.size() + 1);
  // Pointers are taken only once every string is in place, since growth of the vector could move
  // short strings and their characters.
  for (auto& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);
  return argv;
}

std::expected<ProgramExit, std::error_code> wait_for(pid_t pid) {
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) break;
    // A signal that interrupts the wait is no failure: the loop waits again.
    if (r < 0 && errno != EINTR) return std::unexpected(last_error());
  }
  if (WIFEXITED(status)) return ProgramExit{WEXITSTATUS(status)};
  // The shell convention: a child ended by SIGTERM (15) gives 143, so success() is false.
  if (WIFSIGNALED(status)) return ProgramExit{128 + WTERMSIG(status)};
  return ProgramExit{1};
}

// Reads both descriptors to their end, closing them.
void drain(int out_fd, int err_fd, std::string& out, std::string& err) {
  // Both pipes are watched together. Reading one to its end first could hang: the child would
  // block on the other once that pipe is full, and never close the first.
  pollfd fds[2] = {{out_fd, POLLIN, 0}, {err_fd, POLLIN, 0}};
  std::string* sinks[2] = {&out, &err};
  int open_count = 2;
  char buffer[8192];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // A closed entry holds -1, which poll skips. A hang-up is reported though only POLLIN was
      // asked for, so the read below gets to see the end of the stream.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      // End of stream and a read error are treated alike: the descriptor is closed and what was
      // read so far is kept.
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        --open_count;
        continue;
      }
      sinks[i]->append(buffer, static_cast<std::size_t>(n));
    }
  }
  // Finds something to close only when poll itself failed and broke the loop.
  for (auto& f : fds) {
    if (f.fd >= 0) ::close(f.fd);
  }
}

}  // namespace

std::optional<std::filesystem::path> find_program_on_path(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return std::nullopt;
  std::string_view rest(path);
  for (;;) {
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    // "/a::/b" yields "/a/name", then the bare "name" for the empty entry, then "/b/name".
    const std::filesystem::path candidate =
        dir.empty() ? std::filesystem::path(name) : std::filesystem::path(dir) / std::filesystem::path(name);
    if (regular_file_exists(candidate)) return candidate;
    // Tested after the lookup so that the last entry, which has no colon behind it, is still
    // tried.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::nullopt;
}

bool regular_file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::filesystem::path> self_executable_path() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec || path.empty()) return std::nullopt;
  return path;
}

std::expected<ProgramExit, std::error_code> run_attached(const std::filesystem::path& program,
                                                         std::span<const std::string> args) {
  // Text still buffered here would otherwise appear after the child's own output.
  std::cout.flush();
  std::fflush(stdout);
  std::fflush(stderr);
  std::vector<std::string> storage;
  std::vector<char*> argv = argument_vector(program, args, storage);
  SpawnAttributes attributes;
  pid_t pid = -1;
  // posix_spawn returns the error number itself, so `rc` is used and not errno. It does not search
  // PATH, unlike posix_spawnp.
  const int rc = ::posix_spawn(&pid, program.c_str(), nullptr, attributes.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  return wait_for(pid);
}

std::expected<pid_t, std::error_code> start_detached(
    const std::filesystem::path& program, std::span<const std::string> args, int output_fd,
    const std::vector<std::pair<std::string, std::string>>& env_overrides) {
  std::vector<std::string> env_storage;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    // The name is compared whole, up to "=", so an override of "HOME" leaves "HOMEPAGE=x" alone.
    // Inherited entries that match are left out and the new value is appended, because with two
    // entries of one name the child might read the old one.
    const std::string_view name = entry.substr(0, entry.find('='));
    bool overridden = false;
    for (const auto& [key, value] : env_overrides) overridden = overridden || name == key;
    if (!overridden) env_storage.emplace_back(entry);
  }
  for (const auto& [key, value] : env_overrides) env_storage.push_back(key + "=" + value);
  std::vector<char*> envp;
  envp.reserve(env_storage.size() + 1);
  for (auto& e : env_storage) envp.push_back(e.data());
  envp.push_back(nullptr);

  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), output_fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), output_fd, STDERR_FILENO);
  SpawnAttributes attributes;
  // Adds to the signal flags already set; the new session cuts the child off from the controlling
  // terminal.
  attributes.add_flags(POSIX_SPAWN_SETSID);

  std::vector<std::string> storage;
  std::vector<char*> argv = argument_vector(program, args, storage);
  std::fflush(stdout);
  std::fflush(stderr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), envp.data());
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  return pid;
}

std::expected<CapturedRun, std::error_code> run_captured(const std::filesystem::path& program,
                                                         std::span<const std::string> args) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the pipe ends themselves out of the child; the copies that dup2 puts on
  // descriptors 1 and 2 do not inherit the flag and stay open.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return std::unexpected(last_error());
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    // Saved before the closes, which may overwrite errno.
    const auto ec = last_error();
    ::close(out_pipe[0]);
    ::close(out_pipe[1]);
    return std::unexpected(ec);
  }
  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(actions.get(), out_pipe[1], STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(actions.get(), err_pipe[1], STDERR_FILENO);

  std::vector<std::string> storage;
  std::vector<char*> argv = argument_vector(program, args, storage);
  SpawnAttributes attributes;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends are closed by now, whether or not the spawn worked. While one stayed
  // open, drain would never see the end of the stream.
  if (rc != 0) {
    ::close(out_pipe[0]);
    ::close(err_pipe[0]);
    return std::unexpected(std::error_code(rc, std::generic_category()));
  }
  CapturedRun run;
  // Reading comes before waiting: a child with more output than a pipe holds ends only once
  // someone reads it.
  drain(out_pipe[0], err_pipe[0], run.out, run.err);
  auto exit = wait_for(pid);
  if (!exit) return std::unexpected(exit.error());
  run.exit = *exit;
  return run;
}

std::expected<ProgramExit, std::error_code> run_silenced(const std::filesystem::path& program,
                                                         std::span<const std::string> args) {
  FileActions actions;
  ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<std::string> storage;
  std::vector<char*> argv = argument_vector(program, args, storage);
  SpawnAttributes attributes;
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.c_str(), actions.get(), attributes.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::generic_category()));
  // Waits for the program alone; a process it leaves behind does not delay the return.
  return wait_for(pid);
}

}  // namespace tovrel
