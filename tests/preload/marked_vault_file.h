// Shared by the preloads that slow, hold or refuse the writes of one of the vault's files while a
// test's marker file exists. Each preload is a library of its own, so this is a header of static
// functions.
#ifndef TOVREL_TEST_MARKED_VAULT_FILE_H
#define TOVREL_TEST_MARKED_VAULT_FILE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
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

#endif
