/*
 * Runs programs as child processes for tests, with chosen arguments, environment, stdin,
 * privileges and optionally a pseudo-terminal. The constructor prepares everything that allocates,
 * forks, and then starts one reader thread per captured stream; these threads fill the Capture
 * buffers that the waiting and reading methods share under a mutex. wait() reaps the child once,
 * stores its status and joins the readers, after which the output is final. run_program() wraps
 * that sequence for programs that simply run to their end, and the functions after it help tests
 * set up a local environment.
 */
#include "support/process.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <sys/prctl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/socket_io.hpp"

extern char** environ;

namespace tovrel::test {

namespace {

// The capabilities that let root read, write and enter whatever the modes say.
constexpr int kPermissionOverrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH};

// Version 3 of the capability interface splits the sets over two 32-bit words, hence the array of
// two. Pid 0 in the header means the caller itself.
bool capabilities(__user_cap_data_struct (&data)[2]) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capget, &header, data) == 0;
}

// In a child between fork and exec: the permission overrides out of the bounding set (what a
// program of root's gets at exec), the inheritable and the ambient set.
bool drop_permission_overrides() {
  // Needs CAP_SETPCAP, which can_drop_permission_overrides() lets a test check beforehand.
  for (const int cap : kPermissionOverrides) {
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  }
  (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  // The present sets are read first so that capset changes the inheritable one alone.
  __user_cap_data_struct data[2] = {};
  if (!capabilities(data)) return false;
  // For a program run as root, exec grants what is in the bounding or the inheritable set, so
  // clearing only one would give the capability back. CAP_DAC_OVERRIDE is 1, so it is bit 1 of
  // word 0.
  for (const int cap : kPermissionOverrides) data[cap / 32].inheritable &= ~(1u << (cap % 32));
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  return ::syscall(SYS_capset, &header, data) == 0;
}

}  // namespace

bool can_drop_permission_overrides() {
  __user_cap_data_struct data[2] = {};
  return capabilities(data) && (data[CAP_SETPCAP / 32].effective & (1u << (CAP_SETPCAP % 32))) != 0;
}

// Collects one output stream of the child on its own thread. `text` only grows, and `text` and
// `closed` change under `mutex` with `changed` notified, so waiters can rely on both. The reader
// closes the descriptor itself when the stream ends.
struct Process::Capture {
  std::mutex mutex;
  std::condition_variable changed;
  std::string text;
  bool closed = false;
  int fd = -1;  // open while not closed
  std::thread reader;

  void start(int from) {
    fd = from;
    reader = std::thread([this] {
      char buf[4096];
      for (;;) {
        // Each read runs under the lock once the descriptor has something: what the child wrote is
        // either in `text` or still in the descriptor, never in between (see through_now).
        pollfd readable{fd, POLLIN, 0};
        // Polling without the lock lets other threads read `text` while the child is silent. A
        // hangup wakes the poll as well, and the read then reports the end.
        if (::poll(&readable, 1, -1) < 0 && errno == EINTR) continue;
        std::lock_guard lock(mutex);
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        // Errors count as the end too: reading a pseudo-terminal's master fails with EIO once no
        // process holds the slave open.
        if (n <= 0) {
          closed = true;
          ::close(fd);
          // Changed under the same lock as `closed`, so through_now() does not query a descriptor
          // that is already closed.
          fd = -1;
          changed.notify_all();
          break;
        }
        text.append(buf, static_cast<std::size_t>(n));
        changed.notify_all();
      }
    });
  }
  // Returns only after the stream has ended, so a process the child left behind with the write end
  // open holds this up.
  void join() {
    if (reader.joinable()) reader.join();
  }
  std::string get() {
    std::lock_guard lock(mutex);
    return text;
  }
  // The text with everything the child had written when called: what is still in the descriptor
  // then is waited for.
  std::string through_now() {
    std::unique_lock lock(mutex);
    int pending = 0;
    if (closed || ::ioctl(fd, FIONREAD, &pending) != 0 || pending <= 0) return text;
    // With 10 bytes in `text` and 5 unread, the target is 15. The wait releases the lock so that
    // the reader can fetch them; the result may be longer if the child keeps writing.
    const std::size_t target = text.size() + static_cast<std::size_t>(pending);
    changed.wait(lock, [&] { return closed || text.size() >= target; });
    return text;
  }
};

namespace {

// Starts from the test runner's own environment, then applies the changes: a value sets the
// variable, an empty optional removes it.
std::vector<std::string> child_environment(const EnvChanges& changes) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry(*e);
    // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    env[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : changes) {
    if (value) {
      env[name] = *value;
    } else {
      env.erase(name);
    }
  }
  std::vector<std::string> out;
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);
  return out;
}

}  // namespace

Process::Process(const std::string& program, const ProcessOptions& options)
    : out_(std::make_unique<Capture>()), err_(std::make_unique<Capture>()), tty_(std::make_unique<Capture>()) {
  int out_pipe[2];
  int err_pipe[2];
  // Close-on-exec keeps the original pipe descriptors out of the program; dup2 in the child makes
  // the copies at 1 and 2 that survive exec.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) {
    throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
  }
  int input[2] = {-1, -1};
  if (options.stdin_text && ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, input) != 0) {
    throw std::runtime_error(std::string("socketpair: ") + std::strerror(errno));
  }
  char slave_name[128] = {};
  if (options.terminal) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    // The parent holds a slave descriptor of its own, so the master does not report EIO before the
    // child has opened the terminal. In return the terminal's reader cannot finish until that
    // descriptor is closed.
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0 ||
        ::ptsname_r(master_, slave_name, sizeof slave_name) != 0 ||
        (slave_ = ::open(slave_name, O_RDWR | O_NOCTTY | O_CLOEXEC)) < 0) {
      throw std::runtime_error(std::string("pseudo-terminal: ") + std::strerror(errno));
    }
  }
  std::vector<std::string> argv_text;
  argv_text.push_back(options.argv0.value_or(program));
  for (const auto& a : options.args) argv_text.push_back(a);
  std::vector<char*> argv;
  // The pointers refer into `argv_text`, which must be complete by now, since growing it could
  // move the strings. `env_text` below follows the same rule.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text = child_environment(options.env);
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string cwd = options.cwd ? options.cwd->string() : std::string();

  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
  if (pid_ == 0) {
    // Only async-signal-safe calls from here on.
    if (options.close_stdin) {
      ::close(0);
    } else if (slave_name[0] != '\0') {
      ::setsid();
      // A session leader without a controlling terminal can acquire one, which is why setsid comes
      // first. Only stdin becomes the terminal; stdout and stderr still go to the pipes.
      const int tty = ::open(slave_name, O_RDWR);
      if (tty < 0) ::_exit(126);
      ::ioctl(tty, TIOCSCTTY, 0);
      ::dup2(tty, 0);
    } else if (input[0] >= 0) {
      ::dup2(input[0], 0);
    } else {
      const int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) ::dup2(devnull, 0);
    }
    ::dup2(out_pipe[1], 1);
    ::dup2(err_pipe[1], 2);
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(126);
    // Start with default signal handling, whatever the test runner set.
    struct sigaction dfl {};
    // Ignored signals and the signal mask both survive exec, so without these resets the child
    // might not react to SIGINT or SIGTERM.
    dfl.sa_handler = SIG_DFL;
    ::sigaction(SIGINT, &dfl, nullptr);
    ::sigaction(SIGTERM, &dfl, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // The exit code tells the setup failures apart: 125 for this step, 126 for the terminal or
    // working directory, 127 for a failed exec. wait() reports them like a status of the program's
    // own.
    if (options.without_permission_overrides && !drop_permission_overrides()) ::_exit(125);
    ::execve(program.c_str(), argv.data(), envp.data());
    ::_exit(127);
  }
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent's write ends had to be closed first, or the readers would not see the end of the
  // output.
  if (options.close_stdout_early) {
    ::close(out_pipe[0]);
    // No reader runs in this case; marking the capture closed makes out() and the stdout waits
    // return at once.
    out_->closed = true;
  } else {
    out_->start(out_pipe[0]);
  }
  err_->start(err_pipe[0]);
  // The reader gets a duplicate because it closes its descriptor at the end, while master_ is
  // still needed for typing and for reading the modes.
  if (master_ >= 0) tty_->start(::dup(master_));
  // Input is fed after the readers have started, so a child that writes much output while reading
  // cannot block on a full pipe. The constructor returns once all input is handed over or the
  // child stops reading.
  if (input[0] >= 0) {
    ::close(input[0]);
    std::string_view rest = *options.stdin_text;
    while (!rest.empty()) {
      // MSG_NOSIGNAL turns a vanished reader into an error instead of a SIGPIPE that would kill
      // the test runner; it works only on sockets, hence the socketpair.
      const ssize_t n = ::send(input[1], rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;  // the child stopped reading
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::close(input[1]);
  }
}

// Kills and reaps a child that wait() has not reaped. The slave must be closed before the
// terminal's reader is joined, or that join would not return.
Process::~Process() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  out_->join();
  err_->join();
  if (slave_ >= 0) ::close(slave_);
  tty_->join();
  if (master_ >= 0) ::close(master_);
}

void Process::signal(int number) const {
  // Once the child is reaped its pid may belong to another process, so nothing is sent then.
  if (pid_ > 0 && !status_) ::kill(pid_, number);
}

std::uint64_t Process::resident_bytes() const {
  std::ifstream status("/proc/" + std::to_string(pid_) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    // Offset 6 skips "VmRSS:", and strtoull passes over the blanks and stops at the unit: 2048 kB
    // gives 2097152.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10) * 1024;  // in kB
  }
  return 0;
}

std::size_t Process::open_sockets() const {
  std::size_t count = 0;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec)) {
    std::error_code link_error;
    // The link of a socket reads like "socket:[12345]". A descriptor that vanished meanwhile
    // yields an empty path and adds 0.
    count += std::filesystem::read_symlink(fd.path(), link_error).string().starts_with("socket:");
  }
  return count;
}

bool Process::wait_for(Capture& capture, std::string_view text, std::chrono::milliseconds timeout) {
  std::unique_lock lock(capture.mutex);
  // The end of the stream cuts the wait short, as no more text can come; the search after it
  // decides the result. Text from before the call counts too.
  return capture.changed.wait_for(lock, timeout, [&] {
    return capture.text.find(text) != std::string::npos || capture.closed;
  }) && capture.text.find(text) != std::string::npos;
}

// `done` runs with the capture locked, so it must judge the view it is given and not call out(),
// which would lock the same mutex again.
bool Process::wait_until_stdout(const std::function<bool(std::string_view)>& done,
                                std::chrono::milliseconds timeout) const {
  std::unique_lock lock(out_->mutex);
  bool held = false;
  out_->changed.wait_for(lock, timeout, [&] {
    held = done(out_->text);
    return held || out_->closed;
  });
  return held;
}

bool Process::wait_for_stdout(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(*out_, text, timeout);
}
bool Process::wait_for_stderr(std::string_view text, std::chrono::milliseconds timeout) {
  return wait_for(*err_, text, timeout);
}

std::optional<int> Process::wait(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so later calls return the stored status.
  if (status_) return status_;
  int st = 0;
  const auto reaped = [&] { return ::waitpid(pid_, &st, WNOHANG) == pid_; };
  // Tries to reap first, then waits for the end and tries again; ended_within() itself leaves the
  // child unreaped. On a timeout nothing changes and wait() may be called again.
  if (!reaped() && !(ended_within(timeout) && reaped())) return std::nullopt;
  // Death by a signal is reported as a shell does it: SIGKILL, number 9, gives 137.
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  out_->join();
  err_->join();
  // Dropping the parent's slave lets the terminal's reader finish, and the -1 keeps the destructor
  // from closing it again.
  if (slave_ >= 0) {
    ::close(slave_);
    slave_ = -1;
    tty_->join();
  }
  return status_;
}

bool Process::ended_within(std::chrono::milliseconds timeout) const {
  // A pidfd turns readable when the child ends: the wait lasts as long as the child, no longer.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (pidfd < 0) throw std::runtime_error(std::string("pidfd_open: ") + std::strerror(errno));
  const auto end = std::chrono::steady_clock::now() + timeout;
  int ready = 0;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd ended{pidfd, POLLIN, 0};
    // Past the deadline the remaining time is clamped to 0, so a zero timeout still checks once.
    // After an interruption the loop goes on with only the time that is left.
    ready = ::poll(&ended, 1, static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX)));
    if (ready >= 0 || errno != EINTR) break;
  }
  ::close(pidfd);
  return ready == 1;
}

std::string Process::out() const { return out_->through_now(); }

// Writes to the master, so the child receives the keys through the terminal's line handling; does
// nothing when no terminal was requested.
void Process::type(std::string_view keys) const {
  if (master_ < 0) return;
  while (!keys.empty()) {
    const ssize_t n = ::write(master_, keys.data(), keys.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    keys.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Returns what the reader has collected so far, without the catching up that out() and err() do.
std::string Process::terminal_output() const { return tty_->get(); }

bool Process::terminal_echo_on() const {
  termios modes{};
  // On Linux the master reports the modes the child set on the slave, so this shows whether a
  // prompt has switched echo off.
  if (master_ < 0 || ::tcgetattr(master_, &modes) != 0) return false;
  return (modes.c_lflag & ECHO) != 0;
}
std::string Process::err() const { return err_->through_now(); }

// `status` stays empty after a timeout. The child is then killed and waited for again, so that the
// output read afterwards is complete.
RunResult run_program(const std::string& program, const ProcessOptions& options, std::chrono::milliseconds timeout) {
  Process p(program, options);
  RunResult r;
  r.status = p.wait(timeout);
  if (!r.status) {
    p.signal(SIGKILL);
    p.wait(std::chrono::seconds(10));
  }
  r.out = p.out();
  r.err = p.err();
  return r;
}

EnvChanges isolated_env(const std::filesystem::path& home) {
  return EnvChanges{
      {"HOME", home.string()},
      {"NO_COLOR", "1"},
      {"TOVREL_LOG", std::nullopt},
      {"TOVREL_VAULT", std::nullopt},
      {"TOVREL_BIND", std::nullopt},
      {"TOVREL_PASSPHRASE", std::nullopt},
      {"TOVREL_ENV_FILE", std::nullopt},
      {"TOVREL_UI_DIR", std::nullopt},
      {"TOVRELD_API_KEY", std::nullopt},
      {"TOVREL_SYNC_API_KEY", std::nullopt},
      {"TOVREL_CORS_ORIGINS", std::nullopt},
      {"TOVRELD_URL", std::nullopt},
      {"TOVRELD_NARRATIVE_OLLAMA_URL", std::nullopt},
      {"USERPROFILE", std::nullopt},
      {"XDG_CONFIG_HOME", std::nullopt},
      {"TOVREL_MACHINE_FALLBACK_ID", "daemon-test-machine"},
      // A missing model would be fetched from the hub.
      {"HF_ENDPOINT", "http://127.0.0.1:9"},
      // Requests to the local stand-ins never take a detour through a proxy.
      {"http_proxy", std::nullopt},
      {"https_proxy", std::nullopt},
      {"HTTP_PROXY", std::nullopt},
      {"HTTPS_PROXY", std::nullopt},
      {"ALL_PROXY", std::nullopt},
      {"all_proxy", std::nullopt},
  };
}

// Nothing reserves the port after the listener is closed, so it should be bound soon.
std::uint16_t free_port() {
  const Listening listening = listen_loopback();
  if (listening.fd >= 0) ::close(listening.fd);
  return listening.port;
}

std::optional<std::string> loopback_alias() {
  std::ifstream hosts("/etc/hosts");
  std::string line;
  while (std::getline(hosts, line)) {
    std::istringstream fields(line.substr(0, line.find('#')));
    std::string address, name;
    if (!(fields >> address) || !address.starts_with("127.")) continue;
    while (fields >> name) {
      // Skips names made only of digits and dots, which would read as addresses.
      const bool numeric = name.find_first_not_of("0123456789.") == std::string::npos;
      if (name != "localhost" && !name.ends_with(".localhost") && !numeric) return name;
    }
  }
  return std::nullopt;
}

std::string find_program(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "";
  for (;;) {
    const auto colon = rest.find(':');
    // An empty PATH entry means the current directory. Without a further colon, substr takes the
    // whole rest, and the loop ends after that entry.
    const std::string_view dir = rest.substr(0, colon);
    const std::filesystem::path candidate = std::filesystem::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    if (colon == std::string_view::npos) return {};
    rest.remove_prefix(colon + 1);
  }
}

}  // namespace tovrel::test
