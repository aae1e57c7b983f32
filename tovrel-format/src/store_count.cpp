#include "tovrel-format/store_count.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstring>
#include <utility>

#include "tovrel-format/store_search.hpp"

namespace tovrel {

namespace {

// The WAL-index header: 48 bytes, kept twice at the start of the "-shm" file. A writer updates
// the second copy, then the first; a reader that finds both equal has a consistent header.
constexpr std::size_t kHeaderBytes = 48;
constexpr std::size_t kIsInitOffset = 12;
constexpr std::size_t kMappedBytes = 4096;

}  // namespace

struct MemoryCounter::Stamp {
  std::array<unsigned char, kHeaderBytes> bytes{};
  bool operator==(const Stamp&) const = default;
};

struct MemoryCounter::Mapping {
  const volatile unsigned char* base = nullptr;
  ~Mapping() {
    if (base != nullptr) ::munmap(const_cast<unsigned char*>(base), kMappedBytes);
  }
};

MemoryCounter::MemoryCounter(sql::Connection reader, std::filesystem::path db_path)
    : conn_(std::move(reader)), shm_path_(db_path.string() + "-shm") {}

MemoryCounter::~MemoryCounter() = default;

std::optional<MemoryCounter::Stamp> MemoryCounter::read_stamp() const {
  const volatile unsigned char* shm = mapped_base_.load(std::memory_order_acquire);
  if (shm == nullptr) return std::nullopt;
  Stamp first;
  Stamp second;
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < kHeaderBytes; ++i) first.bytes[i] = shm[i];
  std::atomic_thread_fence(std::memory_order_acquire);
  for (std::size_t i = 0; i < kHeaderBytes; ++i) second.bytes[i] = shm[kHeaderBytes + i];
  // Being rewritten, or not set up yet: no stamp this time.
  if (first != second || first.bytes[kIsInitOffset] == 0) return std::nullopt;
  return first;
}

std::optional<std::int64_t> MemoryCounter::unchanged_count() const {
  const std::optional<Stamp> now = read_stamp();
  if (!now) return std::nullopt;
  std::lock_guard lock(kept_mutex_);
  if (!kept_stamp_ || *kept_stamp_ != *now) return std::nullopt;
  return kept_count_;
}

StoreResult<std::int64_t> MemoryCounter::count() {
  // The reader's first statement has set up the WAL index, so it can be mapped from then on.
  if (!mapping_) {
    if (auto ok = conn_.query_int64("PRAGMA data_version"); !ok) return std::unexpected(ok.error());
    mapping_ = map_header(shm_path_);
    // unchanged_count() runs on other threads meanwhile: it sees the mapping only once it is whole.
    if (mapping_) mapped_base_.store(mapping_->base, std::memory_order_release);
  }
  if (auto kept = unchanged_count()) return *kept;
  // The stamp is read before the count: a commit landing in between makes the count newer than
  // its stamp, so the next call counts again; a count never looks newer than it is.
  const std::optional<Stamp> stamp = read_stamp();
  auto counted = count_tovrels(conn_);
  if (!counted) return std::unexpected(counted.error());
  std::lock_guard lock(kept_mutex_);
  if (stamp) {
    kept_stamp_ = std::make_unique<Stamp>(*stamp);
  } else {
    kept_stamp_.reset();
  }
  kept_count_ = *counted;
  return *counted;
}

std::unique_ptr<MemoryCounter::Mapping> MemoryCounter::map_header(const std::filesystem::path& shm_path) {
  const int fd = ::open(shm_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  struct stat st{};
  void* base = MAP_FAILED;
  // SQLite sizes the file in 32 KiB regions once a connection uses it; a shorter file is not
  // mapped (reading past its end would fault).
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size >= static_cast<off_t>(kMappedBytes)) {
    base = ::mmap(nullptr, kMappedBytes, PROT_READ, MAP_SHARED, fd, 0);
  }
  ::close(fd);
  if (base == MAP_FAILED) return nullptr;
  auto mapping = std::make_unique<MemoryCounter::Mapping>();
  mapping->base = static_cast<const volatile unsigned char*>(base);
  return mapping;
}

}  // namespace tovrel
