// Preloaded into the daemon (LD_PRELOAD), this holds the closing of the vault's database while a
// marker file exists: a close of a descriptor of a file named tovrels.db waits until the marker is
// gone, with its thread stopped there, as a close that flushes much to a slow disk would. The
// marker is TOVREL_TEST_HOLD_CLOSE_MARKER; when TOVREL_TEST_HOLD_CLOSE_HELD is set too, that file
// is created once a close is held, so that a test can wait for that instead of for a time. Without
// the marker nothing changes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <unistd.h>

#include "marked_vault_file.h"

int close(int fd) {
  if (marked_vault_file(fd, "TOVREL_TEST_HOLD_CLOSE_MARKER", "tovrels.db")) {
    hold_while_marked("TOVREL_TEST_HOLD_CLOSE_MARKER", "TOVREL_TEST_HOLD_CLOSE_HELD");
  }
  int (*const real)(int) = (int (*)(int))dlsym(RTLD_NEXT, "close");
  return real(fd);
}
