// Preloaded into the daemon (LD_PRELOAD), this holds the writes to the vault's log while a marker
// file exists: a write to a file named tovrels.db-wal waits until the marker is gone, with its
// thread (and whatever that thread holds: the store, a transaction) stopped there, as a write to a
// disk that stopped answering would. The marker is TOVREL_TEST_HOLD_WRITES_MARKER; when
// TOVREL_TEST_HOLD_WRITES_HELD is set too, that file is created once a write is held, so that a
// test can wait for that instead of for a time. Without the marker nothing changes.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <sys/types.h>
#include <unistd.h>

#include "marked_vault_file.h"

static void hold(int fd) {
  if (marked_vault_file(fd, "TOVREL_TEST_HOLD_WRITES_MARKER", "tovrels.db-wal")) {
    hold_while_marked("TOVREL_TEST_HOLD_WRITES_MARKER", "TOVREL_TEST_HOLD_WRITES_HELD");
  }
}

ssize_t write(int fd, const void* buffer, size_t count) {
  ssize_t (*const real)(int, const void*, size_t) = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  hold(fd);
  return real(fd, buffer, count);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
  ssize_t (*const real)(int, const void*, size_t, off_t) =
      (ssize_t(*)(int, const void*, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  hold(fd);
  return real(fd, buffer, count, offset);
}

ssize_t pwrite64(int fd, const void* buffer, size_t count, off64_t offset) {
  ssize_t (*const real)(int, const void*, size_t, off64_t) =
      (ssize_t(*)(int, const void*, size_t, off64_t))dlsym(RTLD_NEXT, "pwrite64");
  hold(fd);
  return real(fd, buffer, count, offset);
}
