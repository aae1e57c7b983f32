// The safetensors reader on arbitrary bytes: a damaged or hostile header is refused, and every
// tensor it hands out lies inside the file.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tovrel-embed/safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The input becomes a file in memory, opened and mapped by path as a model's weights are.
  const int fd = ::memfd_create("weights", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  for (std::size_t written = 0; written < size;) {
    const ssize_t n = ::write(fd, data + written, size - written);
    if (n <= 0) std::abort();
    written += static_cast<std::size_t>(n);
  }
  auto file = tovrel::safetensors::MappedFile::open("/proc/self/fd/" + std::to_string(fd));
  ::close(fd);
  if (!file) return 0;
  volatile unsigned touched = 0;  // reads the first and last byte of each tensor
  for (const auto& [name, info] : (*file)->tensors()) {
    const auto bytes = (*file)->bytes(info);
    if (bytes.size() != info.size) std::abort();
    if (!bytes.empty()) touched = touched + static_cast<unsigned>(bytes.front()) + static_cast<unsigned>(bytes.back());
    if ((*file)->find(name) == nullptr) std::abort();
  }
  return 0;
}
