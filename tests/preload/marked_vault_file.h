// Shared by the preloads that slow or hold one of the vault's files while a test's marker file
// exists. Each preload is a library of its own, so this is a header of static functions.
#ifndef TOVREL_TEST_MARKED_VAULT_FILE_H
#define TOVREL_TEST_MARKED_VAULT_FILE_H

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

// Whether the file named by the environment variable `marker_variable` exists and `fd` is open on
// a file whose path ends in `/name`.
static int marked_vault_file(int fd, const char* marker_variable, const char* name) {
  const char* marker = getenv(marker_variable);
  if (marker == NULL || access(marker, F_OK) != 0) return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  const size_t length = (size_t)n;
  const size_t tail = strlen(name) + 1;
  return length >= tail && path[length - tail] == '/' && strcmp(path + length - tail + 1, name) == 0;
}

#endif
