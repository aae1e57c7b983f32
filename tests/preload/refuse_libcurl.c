// Preloaded into a program (LD_PRELOAD), this makes the machine look as if it had no libcurl:
// every dlopen of a libcurl fails as the loader fails for a library it cannot find, with the
// loader's own error text; every other library opens as usual.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stddef.h>
#include <string.h>

void* dlopen(const char* file, int mode) {
  void* (*const real)(const char*, int) = (void* (*)(const char*, int))dlsym(RTLD_NEXT, "dlopen");
  if (file != NULL && strstr(file, "libcurl") != NULL) return real("/nonexistent/libcurl.so.4", mode);
  return real(file, mode);
}
