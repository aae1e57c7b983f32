#pragma once
// Reader of the safetensors weight format: an 8-byte little-endian header length, a JSON
// header naming each tensor's dtype, shape and byte range, then the raw data.
//
// The file is memory-mapped. Every dtype, shape and byte range in the header is checked
// against the file size before any tensor is handed out, so a damaged or hostile file gives
// an error instead of a read outside the mapping.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-core/fs.hpp"

namespace tovrel::safetensors {

enum class Dtype { Bool, U8, I8, U16, I16, F16, BF16, U32, I32, F32, U64, I64, F64, F8E4M3, F8E5M2 };

std::size_t dtype_size(Dtype dtype);
std::string_view dtype_name(Dtype dtype);

struct TensorInfo {
  Dtype dtype = Dtype::F32;
  std::vector<std::size_t> shape;
  std::size_t numel = 0;
  std::size_t offset = 0;  // from the start of the data area
  std::size_t size = 0;    // bytes
};

// A read-only memory mapping of one safetensors file with its parsed header.
class MappedFile {
 public:
  // With Links::Refuse the file is opened as fs::open_private opens it: no link followed, and a
  // file failing the private-file rule refused (the model files of a vault).
  static std::expected<std::shared_ptr<const MappedFile>, std::string> open(const std::filesystem::path& path,
                                                                            fs::Links links = fs::Links::Follow);

  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile();

  const std::map<std::string, TensorInfo, std::less<>>& tensors() const { return tensors_; }
  const TensorInfo* find(std::string_view name) const;
  // The raw bytes of a tensor of this file (already bounds-checked).
  std::span<const std::byte> bytes(const TensorInfo& info) const;
  // Drops the pages that lie wholly inside a tensor from the process's resident memory, for a
  // reader that has made its own copy; touching them again reads them back from the file.
  void release(const TensorInfo& info) const;

 private:
  MappedFile() = default;
  std::expected<void, std::string> parse();

  const std::byte* base_ = nullptr;  // the mapping, once made
  std::size_t size_ = 0;
  const std::byte* data_ = nullptr;  // start of the data area
  std::map<std::string, TensorInfo, std::less<>> tensors_;
};

// Named weights as 32-bit floats: aligned F32 tensors are used in place inside the mapping;
// F16 and BF16 (and misaligned F32) are converted once and kept here.
class WeightSource {
 public:
  explicit WeightSource(std::shared_ptr<const MappedFile> file) : file_(std::move(file)) {}

  struct Weight {
    std::span<const float> data;
    std::vector<std::size_t> shape;
  };

  bool contains(std::string_view name) const { return file_->find(name) != nullptr; }
  // Not safe to call from several threads at once (it may convert and keep a copy).
  std::expected<Weight, std::string> get(std::string_view name);
  // Tells the source that the caller has copied the weight and no longer reads what get()
  // returned: a converted copy is freed, mapped pages leave the resident memory.
  void release(std::string_view name);

 private:
  std::shared_ptr<const MappedFile> file_;
  std::map<std::string, std::vector<float>, std::less<>> converted_;
};

}  // namespace tovrel::safetensors
