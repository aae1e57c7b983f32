// tovreld-mcp: the Model Context Protocol bridge an assistant starts to reach the daemon.
#include <fcntl.h>
#include <unistd.h>

#include "bridge.hpp"

namespace {

// A parent may start us with a standard descriptor closed. The next file we open (a shared
// library loaded in the background, say) would then take its number, and the loop would read
// that file as requests or write replies into it. Hold the numbers with /dev/null instead: a
// missing standard input then reads as its end.
void hold_standard_descriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) == -1) {
      const int opened = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      if (opened >= 0 && opened != fd) {
        ::dup2(opened, fd);
        ::close(opened);
      }
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  hold_standard_descriptors();
  return tovrel::mcp::run_bridge(argc, argv);
}
