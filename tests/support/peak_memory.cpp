/*
 * Reads the process's current and peak resident memory from Linux's /proc, and resets the peak.
 */
#include "support/peak_memory.hpp"

#include <fstream>
#include <string>
#include <string_view>

namespace tovrel::testing {
namespace {

// A "<name>:   <n> kB" line of /proc/self/status, in bytes; 0 when absent.
std::size_t status_kilobytes(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // Requiring the colon keeps a name from matching a longer one that begins with it.
    if (line.starts_with(name) && line.size() > name.size() && line[name.size()] == ':') {
      return std::stoull(line.substr(name.size() + 1)) * 1024;
    }
  }
  return 0;
}

}  // namespace

bool reset_peak_resident() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  // A refused write shows in the stream state only once the buffer reaches the kernel.
  clear.flush();
  return static_cast<bool>(clear);
}

std::size_t peak_resident_bytes() { return status_kilobytes("VmHWM"); }

std::size_t resident_bytes() { return status_kilobytes("VmRSS"); }

}  // namespace tovrel::testing
