// Preloaded into the daemon (LD_PRELOAD), this makes the disk under the vault slow to flush once
// a marker file exists: from then on each fsync or fdatasync of a file named tovrels.db (the
// database, not its log) takes TOVREL_TEST_SLOW_SYNC_SECONDS longer, as on a slow disk with much
// to write back. The marker is TOVREL_TEST_SLOW_SYNC_MARKER; without it nothing changes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static int is_vault_database(int fd) {
  const char* marker = getenv("TOVREL_TEST_SLOW_SYNC_MARKER");
  if (marker == NULL || access(marker, F_OK) != 0) return 0;
  char link[64];
  char path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  if (n <= 0) return 0;
  path[n] = '\0';
  static const char name[] = "/tovrels.db";
  const size_t length = (size_t)n;
  return length >= sizeof name - 1 && strcmp(path + length - (sizeof name - 1), name) == 0;
}

static void slow_down(int fd) {
  if (!is_vault_database(fd)) return;
  const char* text = getenv("TOVREL_TEST_SLOW_SYNC_SECONDS");
  struct timespec left = {text != NULL ? atoi(text) : 0, 0};
  while (nanosleep(&left, &left) != 0) {
  }
}

int fsync(int fd) {
  int (*const real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  slow_down(fd);
  return real(fd);
}

int fdatasync(int fd) {
  int (*const real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  slow_down(fd);
  return real(fd);
}
