// Shared by the preloads that slow, hold or refuse the writes of one of the vault's files while a
// test's marker file exists. Each preload is a library of its own, so this is a header of static
// functions.
#ifndef TOVREL_TEST_MARKED_VAULT_FILE_H
#define TOVREL_TEST_MARKED_VAULT_FILE_H

#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <time.h>
#include <unistd.h>

// The path of the file `fd` is open on, into `path` (of `size` bytes); its length, 0 when unknown.
static inline size_t open_file_path(int fd, char* path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, size - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  return (size_t)n;
}

// Whether the file named by the environment variable `marker_variable` exists and `fd` is open on
// a file whose path ends in `/name`.
static inline int marked_vault_file(int fd, const char* marker_variable, const char* name) {
  const char* marker = getenv(marker_variable);
  if (marker == NULL || access(marker, F_OK) != 0) return 0;
  char path[4096];
  const size_t length = open_file_path(fd, path, sizeof path);
  if (length == 0) return 0;
  const size_t tail = strlen(name) + 1;
  return length >= tail && path[length - tail] == '/' && strcmp(path + length - tail + 1, name) == 0;
}

// Stops the calling thread until the marker named by `marker_variable` is gone. First creates the
// file that `held_variable` names, when it is set, so that a test can wait for the hold instead of
// for a time.
static inline void hold_while_marked(const char* marker_variable, const char* held_variable) {
  const char* held = getenv(held_variable);
  if (held != NULL) {
    int (*const real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
    const int made = real_open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (made >= 0) close(made);
  }
  const char* marker = getenv(marker_variable);
  while (marker != NULL && access(marker, F_OK) == 0) {
    struct timespec step = {0, 10 * 1000 * 1000};
    nanosleep(&step, NULL);
  }
}

#endif
