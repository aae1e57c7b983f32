// Preloaded into the daemon (LD_PRELOAD), this makes the disk under the vault slow to flush once
// a marker file exists: from then on each fsync or fdatasync of a file named tovrels.db (the
// database, not its log) takes TOVREL_TEST_SLOW_SYNC_SECONDS longer, as on a slow disk with much
// to write back. The marker is TOVREL_TEST_SLOW_SYNC_MARKER; without it nothing changes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "marked_vault_file.h"

static void slow_down(int fd) {
  if (!marked_vault_file(fd, "TOVREL_TEST_SLOW_SYNC_MARKER", "tovrels.db")) return;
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
