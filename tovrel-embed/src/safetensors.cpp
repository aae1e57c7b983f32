/*
 * Maps a weight file read-only into memory, checks its JSON header and hands out tensors as views
 * of floats. MappedFile::open maps the file and then runs parse, which fills the tensor table, so
 * a file that comes back from open has had each tensor's offsets checked against the data area.
 * WeightSource sits on top: get returns aligned F32 data straight from the mapping and keeps
 * widened or realigned copies in converted_, while release gives back the copy or the mapped
 * pages. Views borrow from one of these two places and must not outlive it.
 */
#include "tovrel-embed/safetensors.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "tovrel-core/fs.hpp"

namespace tovrel::safetensors {

namespace {

// Same ceiling as the format's own reader: a header beyond this is not a weight file.
constexpr std::uint64_t kMaxHeaderBytes = 100'000'000;

struct DtypeEntry {
  std::string_view name;
  Dtype dtype;
  std::size_t size;
};
// The rows serve lookups both ways: parse goes from header text to enum value, dtype_size and
// dtype_name start from the enum value. A dtype without a row here makes parse refuse the tensor.
constexpr DtypeEntry kDtypes[] = {
    {"BOOL", Dtype::Bool, 1}, {"U8", Dtype::U8, 1},     {"I8", Dtype::I8, 1},
    {"U16", Dtype::U16, 2},   {"I16", Dtype::I16, 2},   {"F16", Dtype::F16, 2},
    {"BF16", Dtype::BF16, 2}, {"U32", Dtype::U32, 4},   {"I32", Dtype::I32, 4},
    {"F32", Dtype::F32, 4},   {"U64", Dtype::U64, 8},   {"I64", Dtype::I64, 8},
    {"F64", Dtype::F64, 8},   {"F8_E4M3", Dtype::F8E4M3, 1}, {"F8_E5M2", Dtype::F8E5M2, 1},
};

// Widens an IEEE half by moving its fields: the sign goes from bit 15 to bit 31, the exponent is
// rebased from bias 15 to bias 127, and the ten mantissa bits move up 13 places. For example
// 0x3C00 has exponent 15, which becomes 127, and the result is 1.0.
float half_to_float(std::uint16_t h) {
  const std::uint32_t sign = static_cast<std::uint32_t>(h & 0x8000u) << 16;
  std::uint32_t exp = (h >> 10) & 0x1fu;
  std::uint32_t mant = h & 0x3ffu;
  std::uint32_t bits;
  if (exp == 0) {
    if (mant == 0) {
      bits = sign;
    } else {  // subnormal: renormalise
      // The mantissa is non-zero here, so the loop ends once its top set bit reaches bit 10; e is
      // then the number of shifts less one. The smallest value, mant 1, takes ten shifts, so e is
      // 9 and the float exponent is 103, which is 2^-24.
      int e = -1;
      do {
        ++e;
        mant <<= 1;
      } while ((mant & 0x400u) == 0);
      // A normal float implies its leading one, so that bit must not be stored.
      mant &= 0x3ffu;
      bits = sign | (static_cast<std::uint32_t>(127 - 15 - e) << 23) | (mant << 13);
    }
  } else if (exp == 0x1f) {
    // An all-ones exponent means infinity or NaN; keeping the mantissa keeps the two apart.
    bits = sign | 0x7f800000u | (mant << 13);
  } else {
    bits = sign | ((exp + 127 - 15) << 23) | (mant << 13);
  }
  return std::bit_cast<float>(bits);
}

// A BF16 value is the upper half of a float's bits, so 0x3F80 becomes 0x3F800000, which is 1.0.
float bf16_to_float(std::uint16_t b) { return std::bit_cast<float>(static_cast<std::uint32_t>(b) << 16); }

// Copies the bytes because p may be odd: the data area starts right after a header of arbitrary
// length.
std::uint16_t load_u16(const std::byte* p) {
  std::uint16_t v;
  std::memcpy(&v, p, 2);
  return v;  // the format is little-endian, as is every machine we run on
}

}  // namespace

// Gives 0 for a value without a row in kDtypes. parse divides by the result, which works because
// it takes its dtypes from that same table.
std::size_t dtype_size(Dtype dtype) {
  for (const auto& e : kDtypes)
    if (e.dtype == dtype) return e.size;
  return 0;
}

std::string_view dtype_name(Dtype dtype) {
  for (const auto& e : kDtypes)
    if (e.dtype == dtype) return e.name;
  return "?";
}

// The null test is for objects that open drops before it has set base_.
MappedFile::~MappedFile() {
  if (base_ != nullptr) ::munmap(const_cast<std::byte*>(base_), size_);
}

// Links::Refuse goes through fs::open_private, while the other mode uses plain open, which follows
// symbolic links. The descriptor is needed only until the mapping exists, and each exit after it
// is opened closes it.
std::expected<std::shared_ptr<const MappedFile>, std::string> MappedFile::open(const std::filesystem::path& path,
                                                                               fs::Links links) {
  int fd = -1;
  if (links == fs::Links::Refuse) {
    auto opened = fs::open_private(path, O_RDONLY);
    if (!opened) return std::unexpected(path.string() + ": " + opened.error().message());
    fd = *opened;
  } else {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(path.string() + ": " + fs::errno_text(errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first because close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return std::unexpected(path.string() + ": " + fs::errno_text(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(path.string() + ": not a regular file");
  }
  std::shared_ptr<MappedFile> file(new MappedFile());
  file->size_ = static_cast<std::size_t>(st.st_size);
  // The first 8 bytes hold the header length. Refusing shorter files also keeps size_ - 8 in parse
  // from wrapping and mmap from being asked for zero bytes.
  if (file->size_ < 8) {
    ::close(fd);
    return std::unexpected("file too small for a safetensors header (" + std::to_string(file->size_) + " bytes)");
  }
  void* p = ::mmap(nullptr, file->size_, PROT_READ, MAP_PRIVATE, fd, 0);
  // Read before close can change it; it has meaning only if the mapping failed. The mapping itself
  // stays valid after the descriptor is closed.
  const int err = errno;
  ::close(fd);
  if (p == MAP_FAILED) return std::unexpected(path.string() + ": cannot map file: " + fs::errno_text(err));
  // Set only after the MAP_FAILED test, since that value is not null and the destructor would try
  // to unmap it. From here on a failing parse unmaps the file when the shared_ptr goes.
  file->base_ = static_cast<const std::byte*>(p);
  if (auto parsed = file->parse(); !parsed) return std::unexpected(parsed.error());
  return file;
}

// Reads the layout of length, JSON header and data area, and adds a tensor to tensors_ only after
// all its checks. The first bad entry fails the whole file.
std::expected<void, std::string> MappedFile::parse() {
  std::uint64_t header_len = 0;
  std::memcpy(&header_len, base_, 8);
  // Comparing with size_ - 8 avoids adding to an unchecked length, which could overflow. In a
  // 100-byte file a header of up to 92 bytes passes.
  if (header_len > kMaxHeaderBytes || header_len > size_ - 8)
    return std::unexpected("header length " + std::to_string(header_len) + " exceeds the file size of " +
                           std::to_string(size_) + " bytes");
  const char* header = reinterpret_cast<const char*>(base_ + 8);
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(header, header + header_len);
  } catch (const std::exception& e) {
    return std::unexpected(std::string("invalid header JSON: ") + e.what());
  }
  if (!doc.is_object()) return std::unexpected("invalid header: not a JSON object");
  data_ = base_ + 8 + header_len;
  // Tensor offsets count from data_, not from the start of the file. A 1000-byte file with a
  // 200-byte header leaves 792 bytes for them.
  const std::size_t data_len = size_ - 8 - static_cast<std::size_t>(header_len);

  for (auto it = doc.begin(); it != doc.end(); ++it) {
    const std::string& name = it.key();
    // This key describes the file rather than a tensor, so it would fail the checks below.
    if (name == "__metadata__") continue;
    const auto& entry = it.value();
    const std::string where = "tensor '" + name + "': ";
    if (!entry.is_object()) return std::unexpected(where + "entry is not an object");
    const auto dt = entry.find("dtype");
    const auto sh = entry.find("shape");
    const auto off = entry.find("data_offsets");
    if (dt == entry.end() || !dt->is_string()) return std::unexpected(where + "missing dtype");
    if (sh == entry.end() || !sh->is_array()) return std::unexpected(where + "missing shape");
    if (off == entry.end() || !off->is_array() || off->size() != 2)
      return std::unexpected(where + "missing data_offsets");
    TensorInfo info;
    const std::string dtype_text = dt->get<std::string>();
    bool known = false;
    for (const auto& e : kDtypes) {
      if (e.name == dtype_text) {
        info.dtype = e.dtype;
        known = true;
      }
    }
    if (!known) return std::unexpected(where + "unknown dtype " + dtype_text);
    // Starting at 1 gives an empty shape one element, as a scalar needs; a zero dimension makes
    // the count 0.
    std::size_t numel = 1;
    for (const auto& d : *sh) {
      if (!d.is_number_unsigned()) return std::unexpected(where + "shape holds a value that is not a size");
      const auto dim = d.get<std::uint64_t>();
      // Tests by division before multiplying, so the product cannot wrap; the zero test keeps the
      // division defined.
      if (dim != 0 && numel > std::numeric_limits<std::size_t>::max() / dim)
        return std::unexpected(where + "shape too large");
      numel *= static_cast<std::size_t>(dim);
      info.shape.push_back(static_cast<std::size_t>(dim));
    }
    if (!(*off)[0].is_number_unsigned() || !(*off)[1].is_number_unsigned())
      return std::unexpected(where + "data_offsets are not sizes");
    const auto begin = (*off)[0].get<std::uint64_t>();
    const auto end = (*off)[1].get<std::uint64_t>();
    // With begin <= end settled here, end - begin below cannot wrap.
    if (begin > end || end > data_len)
      return std::unexpected(where + "data offsets " + std::to_string(begin) + ".." + std::to_string(end) +
                             " lie outside the " + std::to_string(data_len) + "-byte data area");
    const std::size_t elem = dtype_size(info.dtype);
    // The span must match exactly: F32 with shape [2, 3] has 6 elements and needs 24 bytes. The
    // first half stops numel * elem from being used when it would overflow.
    if (numel > std::numeric_limits<std::size_t>::max() / elem || numel * elem != end - begin)
      return std::unexpected(where + "shape and dtype need " +
                             (numel > std::numeric_limits<std::size_t>::max() / elem
                                  ? std::string("more")
                                  : std::to_string(numel * elem)) +
                             " bytes but the data offsets span " + std::to_string(end - begin));
    info.numel = numel;
    info.offset = static_cast<std::size_t>(begin);
    info.size = static_cast<std::size_t>(end - begin);
    tensors_.emplace(name, std::move(info));
  }
  return {};
}

// Returns null for an unknown name, otherwise a pointer into tensors_ that must not outlive this
// file.
const TensorInfo* MappedFile::find(std::string_view name) const {
  const auto it = tensors_.find(name);
  return it == tensors_.end() ? nullptr : &it->second;
}

// Does no bounds check of its own, so info must come from this same file, where parse has checked
// it.
std::span<const std::byte> MappedFile::bytes(const TensorInfo& info) const {
  return {data_ + info.offset, info.size};
}

void MappedFile::release(const TensorInfo& info) const {
  const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto begin = reinterpret_cast<std::uintptr_t>(data_ + info.offset);
  // Rounds inwards, so pages shared with a neighbouring tensor are left alone. With 4096-byte
  // pages, bytes 5000 to 20000 give first 8192 and last 16384.
  const auto first = (begin + page - 1) / page * page, last = (begin + info.size) / page * page;
  // A tensor that covers no whole page is skipped. The call only frees memory: a later read brings
  // the pages back from the file, so its result can be ignored.
  if (first < last) (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_DONTNEED);
}

std::expected<WeightSource::Weight, std::string> WeightSource::get(std::string_view name) {
  const TensorInfo* info = file_->find(name);
  if (!info) return std::unexpected("cannot find tensor " + std::string(name));
  const auto raw = file_->bytes(*info);
  Weight w;
  w.shape = info->shape;
  // An earlier call has already converted this tensor, so its copy is shared instead of being made
  // again.
  if (const auto it = converted_.find(name); it != converted_.end()) {
    w.data = it->second;
    return w;
  }
  switch (info->dtype) {
    case Dtype::F32: {
      // The header length decides where the data lands, so F32 data may be misaligned, and reading
      // it through a float pointer would be undefined. Such tensors are copied into a vector
      // instead.
      if (reinterpret_cast<std::uintptr_t>(raw.data()) % alignof(float) == 0) {
        w.data = {reinterpret_cast<const float*>(raw.data()), info->numel};
      } else {
        auto& copy = converted_.emplace(name, std::vector<float>(info->numel)).first->second;
        std::memcpy(copy.data(), raw.data(), raw.size());
        w.data = copy;
      }
      return w;
    }
    case Dtype::F16:
    case Dtype::BF16: {
      auto& copy = converted_.emplace(name, std::vector<float>(info->numel)).first->second;
      const bool half = info->dtype == Dtype::F16;
      // parse made sure that the data holds exactly 2 * numel bytes, so the last read ends at the
      // end of raw.
      for (std::size_t i = 0; i < info->numel; ++i) {
        const auto v = load_u16(raw.data() + 2 * i);
        copy[i] = half ? half_to_float(v) : bf16_to_float(v);
      }
      w.data = copy;
      return w;
    }
    default:
      return std::unexpected("tensor " + std::string(name) + " has dtype " + std::string(dtype_name(info->dtype)) +
                             ", expected F32, F16 or BF16");
  }
}

// Undoes what get handed out: views of a converted copy dangle after this, while views into the
// mapping can still be read. An unknown name does nothing.
void WeightSource::release(std::string_view name) {
  if (const auto it = converted_.find(name); it != converted_.end()) {
    converted_.erase(it);
    return;
  }
  if (const TensorInfo* info = file_->find(name)) file_->release(*info);
}

}  // namespace tovrel::safetensors
