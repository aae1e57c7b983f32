// Preloaded into the daemon (LD_PRELOAD), this writes down which files the daemon flushes to the
// disk: for each fsync or fdatasync, one line "<device> <inode>\n" of the file flushed, appended
// to the file TOVREL_TEST_FLUSH_RECORD names before the flush itself runs. A test reads from it
// whose log a write acknowledged as stored was flushed to, and that no file of another vault was.
// Without the variable nothing changes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

static void record(int fd) {
  const char* record_path = getenv("TOVREL_TEST_FLUSH_RECORD");
  struct stat st;
  if (record_path == NULL || fstat(fd, &st) != 0) return;
  char line[64];
  const int length =
      snprintf(line, sizeof line, "%llu %llu\n", (unsigned long long)st.st_dev, (unsigned long long)st.st_ino);
  const int out = open(record_path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (out < 0) return;
  // One write a line, in append mode: lines of threads that flush at once never interleave.
  ssize_t (*const real_write)(int, const void*, size_t) =
      (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  (void)real_write(out, line, (size_t)length);
  close(out);
}

int fsync(int fd) {
  int (*const real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  record(fd);
  return real(fd);
}

int fdatasync(int fd) {
  int (*const real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  record(fd);
  return real(fd);
}
