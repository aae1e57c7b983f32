/*
 * Prints the version and exits with 0 when given --version or -V; otherwise writes a notice to
 * stderr and exits with 1.
 */
#include <cstdio>
#include <cstring>

#include "tovrel-core/version.hpp"

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--version") == 0 || std::strcmp(argv[i], "-V") == 0) {
      // The explicit length means the text need not end in a null character.
      std::printf("tovrel %.*s\n", static_cast<int>(tovrel::kVersion.size()), tovrel::kVersion.data());
      return 0;
    }
  }
  std::fprintf(stderr, "tovreld: the daemon is not available yet\n");
  return 1;
}
