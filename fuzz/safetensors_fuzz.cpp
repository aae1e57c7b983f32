// The safetensors reader on arbitrary bytes: a damaged or hostile header is refused, and every
// tensor it hands out lies inside the file.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "tovrel-embed/safetensors.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto file = tovrel::safetensors::MappedFile::from_bytes(std::span(reinterpret_cast<const std::byte*>(data), size));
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
