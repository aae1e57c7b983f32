/*
 * Finds the holder of a record lock by letting a forked child query the kernel and send the
 * resulting flock structure back through a pipe. The parent reads it, reaps the child and returns
 * the process id. A failed probe looks the same as a free range.
 */
#include "support/file_locks.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

namespace tovrel::test {

std::optional<pid_t> lock_holder(const std::filesystem::path& path, off_t start, off_t length) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return std::nullopt;
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(channel[0]);
    ::close(channel[1]);
    return std::nullopt;
  }
  if (child == 0) {
    // Only async-signal-safe calls here: the test process has other threads.
    struct flock probe{};
    // A write lock conflicts with read and write locks alike, so the query finds both kinds.
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = start;
    probe.l_len = length;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fcntl(fd, F_GETLK, &probe) != 0) probe.l_type = F_UNLCK;
    (void)!::write(channel[1], &probe, sizeof probe);
    ::_exit(0);
  }
  ::close(channel[1]);
  struct flock found{};
  found.l_type = F_UNLCK;
  std::size_t got = 0;
  // A read may return only part of the structure. If the child dies early, the pipe ends and the
  // loop stops.
  while (got < sizeof found) {
    const ssize_t n = ::read(channel[0], reinterpret_cast<char*>(&found) + got, sizeof found - got);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(channel[0]);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
  }
  if (got < sizeof found || found.l_type == F_UNLCK) return std::nullopt;
  return found.l_pid;
}

}  // namespace tovrel::test
