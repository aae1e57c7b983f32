// Preloaded into a program (LD_PRELOAD), this makes the disk look full to the files of one name:
// while the file that TOVREL_FULL_DISK_WHILE names exists, every open that would create a file
// whose name begins with TOVREL_FULL_DISK_NAME fails with ENOSPC, as on a full disk (a file
// written through a temporary one and a rename included). Every other open goes on as usual, so
// a test can take the room from one file and give it back by creating and removing the flag.
// The program's files are opened with open (open64 where file offsets are 64-bit by request).
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int refused(const char* path, int flags) {
  if (path == NULL || (flags & O_CREAT) == 0) return 0;
  const char* flag = getenv("TOVREL_FULL_DISK_WHILE");
  const char* name = getenv("TOVREL_FULL_DISK_NAME");
  if (flag == NULL || name == NULL || *name == '\0') return 0;
  const char* base = strrchr(path, '/');
  base = base == NULL ? path : base + 1;
  if (strncmp(base, name, strlen(name)) != 0) return 0;
  return access(flag, F_OK) == 0;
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
