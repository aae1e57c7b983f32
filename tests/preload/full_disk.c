// Preloaded into a program (LD_PRELOAD), this makes the disk look full to the files of one name:
// while the file that TOVREL_FULL_DISK_WHILE names exists, every open that would create a file
// whose name begins with TOVREL_FULL_DISK_NAME fails with ENOSPC, as on a full disk (a file
// written through a temporary one and a rename included), and so does every write to such a file
// that is already open (a database and its log, which stay open). Every other open and write goes
// on as usual, so a test can take the room from one file and give it back by creating and
// removing the flag. The program's files are opened with open (open64 where file offsets are
// 64-bit by request) and written with write, pwrite or pwrite64.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

#include "marked_vault_file.h"

// Whether the disk is full now and `path` names one of the files it is full to.
static int full_to(const char* path) {
  const char* flag = getenv("TOVREL_FULL_DISK_WHILE");
  const char* name = getenv("TOVREL_FULL_DISK_NAME");
  if (path == NULL || flag == NULL || name == NULL || *name == '\0') return 0;
  const char* base = strrchr(path, '/');
  base = base == NULL ? path : base + 1;
  if (strncmp(base, name, strlen(name)) != 0) return 0;
  return access(flag, F_OK) == 0;
}

static int refused(const char* path, int flags) { return (flags & O_CREAT) != 0 && full_to(path); }

static int refused_write(int fd) {
  if (getenv("TOVREL_FULL_DISK_WHILE") == NULL) return 0;
  char path[4096];
  return open_file_path(fd, path, sizeof path) != 0 && full_to(path);
}

static mode_t mode_of(int flags, va_list args) {
  return (flags & (O_CREAT | O_TMPFILE)) != 0 ? (mode_t)va_arg(args, int) : 0;
}

#define FORWARD_OPEN(name)                                                     \
  int name(const char* path, int flags, ...) {                                 \
    va_list args;                                                              \
    va_start(args, flags);                                                     \
    const mode_t mode = mode_of(flags, args);                                  \
    va_end(args);                                                              \
    if (refused(path, flags)) {                                                \
      errno = ENOSPC;                                                          \
      return -1;                                                               \
    }                                                                          \
    int (*const real)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, #name); \
    return real(path, flags, mode);                                            \
  }

FORWARD_OPEN(open)
FORWARD_OPEN(open64)

ssize_t write(int fd, const void* buffer, size_t count) {
  if (refused_write(fd)) {
    errno = ENOSPC;
    return -1;
  }
  ssize_t (*const real)(int, const void*, size_t) = (ssize_t(*)(int, const void*, size_t))dlsym(RTLD_NEXT, "write");
  return real(fd, buffer, count);
}

#define FORWARD_PWRITE(name, offset_type)                                                        \
  ssize_t name(int fd, const void* buffer, size_t count, offset_type offset) {                   \
    if (refused_write(fd)) {                                                                     \
      errno = ENOSPC;                                                                            \
      return -1;                                                                                 \
    }                                                                                            \
    ssize_t (*const real)(int, const void*, size_t, offset_type) =                               \
        (ssize_t(*)(int, const void*, size_t, offset_type))dlsym(RTLD_NEXT, #name);              \
    return real(fd, buffer, count, offset);                                                      \
  }

FORWARD_PWRITE(pwrite, off_t)
FORWARD_PWRITE(pwrite64, off64_t)
