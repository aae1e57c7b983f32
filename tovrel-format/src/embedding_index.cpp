#include "tovrel-format/embedding_index.hpp"

#include <sqlite3.h>

#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <queue>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>

#include "tovrel-core/huge_page_allocator.hpp"
#include "row_helpers.hpp"

namespace tovrel {

namespace {

// How an entry (or a query) can be screened.
enum class Kind : std::uint8_t {
  Screened,   // finite values with a norm in the safe range: screened score within a proven margin
  Zero,       // no values or a zero sum of squares: every cosine with it is exactly 0
  ExactOnly,  // non-finite values or an extreme norm: always recomputed from the stored values
};

constexpr std::uint32_t kNoPos = std::numeric_limits<std::uint32_t>::max();
// Within these bounds of the sum of squares, no 64-bit sum or quotient below overflows, and
// what underflows is far inside the margin's absolute allowance.
constexpr double kMinSafeNorm2 = 1e-30;
constexpr double kMaxSafeNorm2 = 1e30;
// Codes of a stored row: -127..127. Rows are padded with zero codes to a multiple of
// kCodeStride, so the scan has no tail.
constexpr int kRowCodeMax = 127;
constexpr std::size_t kCodeStride = 32;

// The sum of squares in index order from -0.0, as cosine_similarity computes it.
double sum_of_squares(std::span<const double> v) {
  double s = -0.0;
  for (double x : v) s += x * x;
  return s;
}

Kind classify(std::size_t dim, double norm2) {
  if (dim == 0 || norm2 == 0.0) return Kind::Zero;
  if (!std::isfinite(norm2) || norm2 < kMinSafeNorm2 || norm2 > kMaxSafeNorm2) return Kind::ExactOnly;
  return Kind::Screened;
}

std::size_t code_stride(std::size_t dim) { return (dim + kCodeStride - 1) / kCodeStride * kCodeStride; }

// THE SCREENING COPY AND WHY ITS MARGIN HOLDS.
//
// A Screened row v is kept as 8-bit codes of its unit vector. With û = v / |v| (64-bit) and
// m = max |û_i|: step h = m / 127, codes c_i = round(û_i / h) in -127..127, ũ = c * h, and the
// row's own rounding e = û - ũ. The row also keeps E >= |e| (2-norm), computed from the codes
// it actually got. The query q is coded the same way in 16-bit: ŵ = q / |q|, codes d_i up to P,
// step g, w̃ = d * g, f = ŵ - w̃, F >= |f|. The screened score is
//     s = (sum of c_i * d_i) * h * g = <ũ, w̃>,
// the integer sum exact: P is chosen so that 127 * P * dim < 2^31, and no partial sum can
// exceed the total of the absolute products.
//
// <û, ŵ> - <ũ, w̃> = <e, ŵ> + <ũ, f>, so by Cauchy-Schwarz
//     |<û, ŵ> - s| <= E * |ŵ| + |ũ| * F <= E * (1 + k) + (1 + k + E) * F,
// using |ŵ| <= 1 + k and |ũ| <= |û| + |e| <= 1 + k + E, where k = (dim / 2 + 3) * 2^-53 bounds
// the relative error of each 64-bit normalised value (sum of squares: dim roundings of
// positive terms; square root; division).
//
// The re-check compares cosine_similarity(q, v) in 64-bit, not the real cosine c:
//   - |cosine_similarity - c| <= (dim + 6) * 2^-53: a dot product in index order whose error
//     is bounded by dim * 2^-53 * sum |v_i q_i| <= dim * 2^-53 * |v| |q|, then two sums of
//     squares, two square roots, a product and a division;
//   - |<û, ŵ> - c| <= 2k + k^2 <= (dim + 7) * 2^-53, as each û_i, ŵ_i is within k (relative);
//   - the products h * g * sum, the margin's own arithmetic and the final addition: a few
//     more roundings of numbers below 2.
// The norm range of Screened vectors keeps all of these away from overflow; a product that
// underflows costs at most 2^-1074 each, inside the absolute 1e-12. Hence
//     M = E * (1 + k + F) + F * (1 + k) + (2 * dim + 64) * 2^-53 + 1e-12
// bounds |cosine_similarity(q, v) - s|, and s + M (kept as a float no smaller than it) is an
// upper bound of the exact score. E and F are themselves rounded up: their 64-bit sums (each
// term within 2 * 2^-53 of the real one) are inflated by 1e-9 relative and dim * 2^-50 absolute.
//
// For 384-value sentence embeddings E is about 0.005-0.01 and F some 250 times smaller; only
// rows whose screened score comes within about 2M of a threshold or of the k-th score are
// read back from the database.

// `x` rounded up to a float.
float float_at_least(double x) {
  float f = static_cast<float>(x);
  if (static_cast<double>(f) < x) f = std::nextafter(f, std::numeric_limits<float>::infinity());
  return f;
}

// An upper bound of the 2-norm whose 64-bit sum of squares (each term within 2 * 2^-53 of its
// real value, the terms of size at most 1) is `sum2`.
double norm_at_least(double sum2, std::size_t dim) {
  return std::sqrt(sum2) * (1.0 + 1e-9) + static_cast<double>(dim) * 0x1p-50;
}

// `x` (|x| well below 2^31) to a nearby whole number, halves away from zero. Inline, unlike
// nearbyint on the baseline instruction set; which neighbour it picks does not matter to the
// margin, which is computed from the codes actually given.
double round_code(double x) { return static_cast<double>(static_cast<std::int32_t>(x + std::copysign(0.5, x))); }

struct RowCode {
  double step = 0.0;   // h
  float error = 0.0f;  // E
};

// Codes the Screened vector `values` (sum of squares `norm2`) into out[0, code_stride(dim)).
RowCode code_row(std::span<const double> values, double norm2, std::int8_t* out) {
  const double norm = std::sqrt(norm2);
  double m = 0.0;
  for (double v : values) m = std::max(m, std::fabs(v / norm));
  const double step = m / kRowCodeMax;
  const double scale = kRowCodeMax / m;
  double err2 = 0.0;
  for (std::size_t i = 0; i < values.size(); ++i) {
    const double u = values[i] / norm;
    const double c = std::clamp(round_code(u * scale), -double{kRowCodeMax}, double{kRowCodeMax});
    out[i] = static_cast<std::int8_t>(c);
    const double e = u - c * step;
    err2 += e * e;
  }
  std::fill(out + values.size(), out + code_stride(values.size()), std::int8_t{0});
  return {step, float_at_least(norm_at_least(err2, values.size()))};
}

struct QueryCode {
  std::vector<std::int16_t> codes;  // padded to code_stride(dim)
  double step = 0.0;                // g
  double error = 0.0;               // F
};

QueryCode code_query(std::span<const double> query, double norm2) {
  const std::size_t dim = query.size();
  const double top =
      std::min(32767.0, std::floor(2147483647.0 / (double{kRowCodeMax} * static_cast<double>(dim))));  // P
  const double norm = std::sqrt(norm2);
  double m = 0.0;
  for (double v : query) m = std::max(m, std::fabs(v / norm));
  QueryCode q;
  q.codes.assign(code_stride(dim), 0);
  q.step = m / top;
  const double scale = top / m;
  double err2 = 0.0;
  for (std::size_t i = 0; i < dim; ++i) {
    const double w = query[i] / norm;
    const double d = std::clamp(round_code(w * scale), -top, top);
    q.codes[i] = static_cast<std::int16_t>(d);
    const double f = w - d * q.step;
    err2 += f * f;
  }
  q.error = norm_at_least(err2, dim);
  return q;
}

// What turns a row's integer dot product into the upper bound of its exact score (see above).
struct ScreenConstants {
  double query_step = 0.0;  // g
  double per_error = 0.0;   // 1 + k + F
  double fixed = 0.0;       // F * (1 + k) + (2 * dim + 64) * 2^-53 + 1e-12
};

// s + M, nudged up by 2^-23 of its size so that the conversion to float, which moves a number by
// at most 2^-24 of its size, cannot bring it below s + M; without a branch, so it vectorizes.
[[gnu::always_inline]] inline float screened_upper(std::int32_t dot, double step, float error,
                                                   const ScreenConstants& k) {
  const double upper =
      static_cast<double>(dot) * (step * k.query_step) + (static_cast<double>(error) * k.per_error + k.fixed);
  return static_cast<float>(upper + std::fabs(upper) * 0x1p-23);
}

// The upper bounds of `count` rows of `stride` codes against the query codes.
void screen_rows_plain(const std::int16_t* q, const std::int8_t* rows, const double* steps, const float* errors,
                       std::size_t count, std::size_t stride, const ScreenConstants& k, float* out) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::int8_t* c = rows + r * stride;
    std::int32_t acc = 0;
    for (std::size_t i = 0; i < stride; ++i) acc += std::int32_t{c[i]} * std::int32_t{q[i]};
    out[r] = screened_upper(acc, steps[r], errors[r], k);
  }
}

#if defined(__GNUC__) && defined(__x86_64__)
#define TOVREL_HAVE_X86_SCANS 1
__attribute__((target("avx2"))) void screen_rows_avx2(const std::int16_t* q, const std::int8_t* rows,
                                                      const double* steps, const float* errors, std::size_t count,
                                                      std::size_t stride, const ScreenConstants& k, float* out) {
  for (std::size_t r = 0; r < count; ++r) {
    const std::int8_t* c = rows + r * stride;
    __m256i acc0 = _mm256_setzero_si256();
    __m256i acc1 = _mm256_setzero_si256();
    for (std::size_t i = 0; i < stride; i += 32) {
      const __m256i c0 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i)));
      const __m256i c1 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(c + i + 16)));
      const __m256i q0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i));
      const __m256i q1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + i + 16));
      acc0 = _mm256_add_epi32(acc0, _mm256_madd_epi16(c0, q0));
      acc1 = _mm256_add_epi32(acc1, _mm256_madd_epi16(c1, q1));
    }
    const __m256i acc = _mm256_add_epi32(acc0, acc1);
    __m128i sum = _mm_add_epi32(_mm256_castsi256_si128(acc), _mm256_extracti128_si256(acc, 1));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(1, 0, 3, 2)));
    sum = _mm_add_epi32(sum, _mm_shuffle_epi32(sum, _MM_SHUFFLE(2, 3, 0, 1)));
    out[r] = screened_upper(_mm_cvtsi128_si32(sum), steps[r], errors[r], k);
  }
}

// The same with 512-bit vectors and the fused 16-bit multiply-add (half the instructions of the
// AVX2 loop; the scan of a large vault is bound by them once its codes sit in the cache).
__attribute__((target("avx512f,avx512bw,avx512vnni"))) void screen_rows_avx512(
    const std::int16_t* q, const std::int8_t* rows, const double* steps, const float* errors, std::size_t count,
    std::size_t stride, const ScreenConstants& k, float* out) {
  const std::size_t pairs = stride / 64 * 64;
  for (std::size_t r = 0; r < count; ++r) {
    const std::int8_t* c = rows + r * stride;
    __m512i acc0 = _mm512_setzero_si512();
    __m512i acc1 = _mm512_setzero_si512();
    std::size_t i = 0;
    for (; i < pairs; i += 64) {
      const __m512i c0 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i)));
      const __m512i c1 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i + 32)));
      acc0 = _mm512_dpwssd_epi32(acc0, c0, _mm512_loadu_si512(q + i));
      acc1 = _mm512_dpwssd_epi32(acc1, c1, _mm512_loadu_si512(q + i + 32));
    }
    if (i < stride) {
      const __m512i c0 = _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(c + i)));
      acc0 = _mm512_dpwssd_epi32(acc0, c0, _mm512_loadu_si512(q + i));
    }
    alignas(64) std::int32_t lanes[16];
    _mm512_store_si512(lanes, _mm512_add_epi32(acc0, acc1));
    std::int32_t dot = 0;
    for (std::int32_t lane : lanes) dot += lane;
    out[r] = screened_upper(dot, steps[r], errors[r], k);
  }
}
#endif

using ScreenRows = void (*)(const std::int16_t*, const std::int8_t*, const double*, const float*, std::size_t,
                            std::size_t, const ScreenConstants&, float*);

struct Kernel {
  std::string_view name;
  ScreenRows run;
};

// The kernels this processor can run, the fastest first.
const std::vector<Kernel>& runnable_kernels() {
  static const std::vector<Kernel> kernels = [] {
    std::vector<Kernel> out;
#ifdef TOVREL_HAVE_X86_SCANS
    if (__builtin_cpu_supports("avx512bw") && __builtin_cpu_supports("avx512vnni")) {
      out.push_back({"avx512", screen_rows_avx512});
    }
    if (__builtin_cpu_supports("avx2")) out.push_back({"avx2", screen_rows_avx2});
#endif
    out.push_back({"plain", screen_rows_plain});
    return out;
  }();
  return kernels;
}

std::atomic<ScreenRows>& chosen_kernel() {
  static std::atomic<ScreenRows> kernel{runnable_kernels().front().run};
  return kernel;
}

// Helper threads for the scans, started at the first large scan and kept (starting threads for
// every scan cost more than the work they took over). Every part of a scan not taken by a
// helper is run by the caller, so a scan completes even when every helper is busy with another
// one or none could be started. Not the encoder's work team: that one serves one job at a time
// and keeps its helpers looking for work between the jobs of a forward pass, while scans come
// from several connections at once and one at a time per capture, so idle helpers here sleep.
class ScanPool {
 public:
  static ScanPool& instance() {
    static ScanPool pool;
    return pool;
  }

  // Runs fn(0) .. fn(parts - 1), spread over the calling thread and up to parts - 1 helpers.
  void run(std::size_t parts, const std::function<void(std::size_t)>& fn) {
    auto job = std::make_shared<Job>();
    job->fn = &fn;
    job->parts = parts;
    std::size_t wanted = 0;
    if (parts > 1) {
      std::lock_guard lock(mutex_);
      start_helpers();
      wanted = std::min(parts - 1, helpers_.size());
      for (std::size_t i = 0; i < wanted; ++i) queue_.push_back(job);
    }
    for (std::size_t i = 0; i < wanted; ++i) wake_.notify_one();
    work_on(*job);
    std::unique_lock lock(job->mutex);
    job->finished.wait(lock, [&] { return job->done == job->parts; });
  }

  ScanPool() = default;
  ScanPool(const ScanPool&) = delete;
  ScanPool& operator=(const ScanPool&) = delete;
  ~ScanPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (auto& t : helpers_) t.join();
  }

 private:
  struct Job {
    const std::function<void(std::size_t)>* fn = nullptr;  // valid until done == parts
    std::size_t parts = 0;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable finished;
    std::size_t done = 0;
  };

  static void work_on(Job& job) {
    std::size_t mine = 0;
    for (std::size_t p = job.next.fetch_add(1); p < job.parts; p = job.next.fetch_add(1)) {
      (*job.fn)(p);
      ++mine;
    }
    if (mine == 0) return;
    std::lock_guard lock(job.mutex);
    job.done += mine;
    if (job.done == job.parts) job.finished.notify_all();
  }

  void start_helpers() {
    if (started_) return;
    started_ = true;
    const std::size_t hw = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t count = std::min<std::size_t>(3, hw - 1);
    for (std::size_t i = 0; i < count; ++i) {
      try {
        helpers_.emplace_back([this] { serve(); });
      } catch (const std::system_error&) {
        break;  // fewer helpers: the callers do the rest
      }
    }
  }

  void serve() {
    std::unique_lock lock(mutex_);
    while (true) {
      wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
      if (stopping_) return;
      std::shared_ptr<Job> job = std::move(queue_.front());
      queue_.pop_front();
      lock.unlock();
      work_on(*job);
      job.reset();
      lock.lock();
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> helpers_;
  bool started_ = false;
  bool stopping_ = false;
};

// Upper bounds of the exact scores of `count` coded rows of `dim` values against the query.
void screen_rows(const QueryCode& q, std::size_t dim, const std::int8_t* codes, const double* steps,
                 const float* errors, std::size_t count, float* out) {
  const ScreenRows screen = chosen_kernel().load(std::memory_order_relaxed);
  const std::size_t stride = code_stride(dim);
  const double k = (static_cast<double>(dim) / 2.0 + 3.0) * 0x1p-53;
  const ScreenConstants constants{
      .query_step = q.step,
      .per_error = 1.0 + k + q.error,
      .fixed = q.error * (1.0 + k) + (2.0 * static_cast<double>(dim) + 64.0) * 0x1p-53 + 1e-12,
  };
  auto part = [&](std::size_t begin, std::size_t end) {
    if (begin < end) {
      screen(q.codes.data(), codes + begin * stride, steps + begin, errors + begin, end - begin, stride, constants,
             out + begin);
    }
  };
  // The scan is bound by memory bandwidth, which one core cannot use up. Parts of about 2 MiB,
  // more than there are threads, so a helper that the scheduler holds back delays one part, not
  // a quarter of the scan.
  constexpr std::size_t kBytesPerPart = std::size_t{1} << 21;
  const std::size_t parts = std::clamp<std::size_t>(count * stride / kBytesPerPart, 1, 16);
  if (parts == 1) {
    part(0, count);
    return;
  }
  const std::size_t per_part = (count + parts - 1) / parts;
  ScanPool::instance().run(parts, [&](std::size_t p) {
    part(std::min(count, p * per_part), std::min(count, (p + 1) * per_part));
  });
}

std::vector<double> decode_blob(const void* data, int bytes) {
  if (data == nullptr || bytes < 8) return {};
  return blob_to_embedding(std::span<const std::uint8_t>(static_cast<const std::uint8_t*>(data),
                                                         static_cast<std::size_t>(bytes)));
}

// The embedding column of the current row: a non-blob value reads as no values.
std::vector<double> column_embedding(const sql::Statement& st, int index) {
  sqlite3_stmt* h = st.handle();
  if (sqlite3_column_type(h, index) != SQLITE_BLOB) return {};
  const void* p = sqlite3_column_blob(h, index);
  return decode_blob(p, sqlite3_column_bytes(h, index));
}

constexpr const char* kRowById = "SELECT rowid, embedding FROM tovrel_embeddings WHERE tovrel_id = ?1";
constexpr const char* kEligible = "SELECT 1 FROM tovrels e WHERE e.id = ?1 AND NOT (e.imagined = 1 AND e.grounded = 0)";

struct StoredRow {
  std::int64_t rowid = 0;
  std::vector<double> values;
};

// The stored row of one id; no value when there is none.
StoreResult<std::optional<StoredRow>> read_row(sql::Connection& conn, std::string_view id) {
  auto st = conn.prepare_cached(kRowById);
  if (!st) return std::unexpected(st.error());
  sql::Statement& s = **st;
  if (auto ok = s.bind_text(1, id); !ok) return std::unexpected(ok.error());
  auto more = s.step();
  if (!more) {
    s.reset();
    return std::unexpected(more.error());
  }
  if (!*more) {
    s.reset();
    return std::optional<StoredRow>{};
  }
  StoredRow row;
  row.rowid = sqlite3_column_int64(s.handle(), 0);
  row.values = column_embedding(s, 1);
  s.reset();
  return std::optional<StoredRow>(std::move(row));
}

StoreResult<bool> not_quarantined(sql::Connection& conn, std::string_view id) {
  auto st = conn.prepare_cached(kEligible);
  if (!st) return std::unexpected(st.error());
  sql::Statement& s = **st;
  if (auto ok = s.bind_text(1, id); !ok) return std::unexpected(ok.error());
  auto more = s.step();
  s.reset();
  if (!more) return std::unexpected(more.error());
  return *more;
}

StoreResult<std::int64_t> read_data_version(sql::Connection& conn) { return conn.query_int64("PRAGMA data_version"); }

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};

// Final order of selected scores: higher first, NaN after every number, then row order.
struct Picked {
  std::string id;
  double score;
  std::int64_t rowid;
};
bool better(const Picked& a, const Picked& b) {
  const bool an = std::isnan(a.score);
  const bool bn = std::isnan(b.score);
  if (an != bn) return bn;
  if (!an && a.score != b.score) return a.score > b.score;
  return a.rowid < b.rowid;
}

}  // namespace

// ---- the index -------------------------------------------------------------------------------

struct EmbeddingIndex::Impl {
  struct Entry {
    std::string id;
    std::int64_t rowid = 0;
    std::uint32_t dim = 0;
    std::uint32_t pos = kNoPos;  // place in its block (Screened entries only)
    Kind kind = Kind::Zero;
  };
  // The coded copies of the Screened entries of one dimension, row after row.
  struct Block {
    std::size_t stride = 0;  // codes per row
    std::vector<std::int8_t, detail::HugePageAllocator<std::int8_t>> codes;
    std::vector<double> steps;
    std::vector<float> errors;
    std::vector<std::uint32_t> slots;
  };

  std::vector<Entry> entries;
  std::unordered_map<std::string, std::uint32_t, StringHash, std::equal_to<>> by_id;
  std::unordered_map<std::uint32_t, Block> blocks;
  bool loaded = false;
  bool invalid = false;
  std::int64_t data_version = -1;
  std::int64_t max_rowid = 0;
  std::uint64_t generation = 0;
  // Ids a selection found out of step; re-read at the next sync or refresh.
  std::unordered_set<std::string> pending;
  // While loading: the rows to make room for, so that storage grows once.
  std::size_t reserve_hint = 0;

  void erase_slot(std::uint32_t slot) {
    Entry& e = entries[slot];
    if (e.pos != kNoPos) {
      Block& b = blocks[e.dim];
      const std::uint32_t last = static_cast<std::uint32_t>(b.slots.size() - 1);
      if (e.pos != last) {
        std::memcpy(&b.codes[std::size_t{e.pos} * b.stride], &b.codes[std::size_t{last} * b.stride], b.stride);
        b.steps[e.pos] = b.steps[last];
        b.errors[e.pos] = b.errors[last];
        b.slots[e.pos] = b.slots[last];
        entries[b.slots[e.pos]].pos = e.pos;
      }
      b.codes.resize(std::size_t{last} * b.stride);
      b.steps.pop_back();
      b.errors.pop_back();
      b.slots.pop_back();
      if (b.slots.empty()) blocks.erase(e.dim);
    }
    by_id.erase(e.id);
    const std::uint32_t last_slot = static_cast<std::uint32_t>(entries.size() - 1);
    if (slot != last_slot) {
      entries[slot] = std::move(entries[last_slot]);
      Entry& moved = entries[slot];
      by_id[moved.id] = slot;
      if (moved.pos != kNoPos) blocks[moved.dim].slots[moved.pos] = slot;
    }
    entries.pop_back();
    ++generation;
  }

  bool erase(std::string_view id) {
    auto it = by_id.find(id);
    if (it == by_id.end()) return false;
    erase_slot(it->second);
    return true;
  }

  void upsert(std::string_view id, std::int64_t rowid, std::span<const double> values) {
    erase(id);
    Entry e;
    e.id = std::string(id);
    e.rowid = rowid;
    e.dim = static_cast<std::uint32_t>(values.size());
    const double norm2 = sum_of_squares(values);
    e.kind = classify(values.size(), norm2);
    const auto slot = static_cast<std::uint32_t>(entries.size());
    if (e.kind == Kind::Screened) {
      Block& b = blocks[e.dim];
      if (b.slots.empty()) {
        b.stride = code_stride(e.dim);
        if (reserve_hint > 0) {
          b.codes.reserve(reserve_hint * b.stride);
          b.steps.reserve(reserve_hint);
          b.errors.reserve(reserve_hint);
          b.slots.reserve(reserve_hint);
        }
      }
      e.pos = static_cast<std::uint32_t>(b.slots.size());
      b.codes.resize(b.codes.size() + b.stride);
      const RowCode code = code_row(values, norm2, &b.codes[std::size_t{e.pos} * b.stride]);
      b.steps.push_back(code.step);
      b.errors.push_back(code.error);
      b.slots.push_back(slot);
    }
    by_id.emplace(e.id, slot);
    entries.push_back(std::move(e));
    max_rowid = std::max(max_rowid, rowid);
    ++generation;
  }

  // Whether the entry's coded copy and rowid still match a stored row.
  bool matches(std::uint32_t slot, const StoredRow& row) const {
    const Entry& e = entries[slot];
    if (e.rowid != row.rowid || e.dim != row.values.size()) return false;
    const double norm2 = sum_of_squares(row.values);
    if (e.kind != classify(row.values.size(), norm2)) return false;
    // The other kinds are never scored from the copy.
    if (e.kind != Kind::Screened) return true;
    const Block& b = blocks.at(e.dim);
    std::vector<std::int8_t> codes(b.stride);
    const RowCode code = code_row(row.values, norm2, codes.data());
    return code.step == b.steps[e.pos] && code.error == b.errors[e.pos] &&
           std::memcmp(codes.data(), &b.codes[std::size_t{e.pos} * b.stride], b.stride) == 0;
  }

  void clear() {
    entries.clear();
    by_id.clear();
    blocks.clear();
    pending.clear();
    max_rowid = 0;
    ++generation;
  }

  StoreResult<void> refresh_ids(sql::Connection& conn, std::span<const std::string> ids) {
    for (const auto& id : ids) {
      auto row = read_row(conn, id);
      if (!row) return std::unexpected(row.error());
      if (*row) {
        upsert(id, (*row)->rowid, (*row)->values);
      } else {
        erase(id);
      }
    }
    return {};
  }

  StoreResult<void> apply_pending(sql::Connection& conn) {
    if (pending.empty()) return {};
    std::vector<std::string> ids(pending.begin(), pending.end());
    pending.clear();
    return refresh_ids(conn, ids);
  }

  // Takes in every (rowid, tovrel_id, embedding) row of `st`; a row whose id is not text is
  // skipped.
  StoreResult<void> upsert_rows(sql::Statement& st) {
    return detail::for_each_row(st, [&](const sql::Statement& row) -> StoreResult<void> {
      const std::int64_t rowid = sqlite3_column_int64(row.handle(), 0);
      if (auto id = row.column_text(1)) upsert(*id, rowid, column_embedding(row, 2));
      return {};
    });
  }

  StoreResult<void> load(sql::Connection& conn) {
    // The version is read first: a commit that lands during the scan is merged again later.
    auto version = read_data_version(conn);
    if (!version) return std::unexpected(version.error());
    clear();
    auto count = conn.query_int64("SELECT count(*) FROM tovrel_embeddings");
    if (!count) return std::unexpected(count.error());
    // Room for an eighth more: the first captures after a load would otherwise each grow (copy)
    // one of the arrays or rehash the id map of the whole vault, under the store lock.
    const auto rows = static_cast<std::size_t>(std::max<std::int64_t>(*count, 0));
    reserve_hint = rows + rows / 8 + 64;
    entries.reserve(reserve_hint);
    by_id.reserve(reserve_hint);
    struct ResetHint {
      std::size_t& hint;
      ~ResetHint() { hint = 0; }
    } reset_hint{reserve_hint};
    auto st = conn.prepare("SELECT rowid, tovrel_id, embedding FROM tovrel_embeddings");
    if (!st) return std::unexpected(st.error());
    if (auto read = upsert_rows(*st); !read) {
      clear();
      loaded = false;
      return read;
    }
    loaded = true;
    invalid = false;
    data_version = *version;
    return {};
  }

  // Merges what other connections committed: ids gone, ids new, rows replaced (new rowid).
  StoreResult<void> merge_external(sql::Connection& conn) {
    std::unordered_map<std::string, std::int64_t, StringHash, std::equal_to<>> stored;
    stored.reserve(entries.size() + 16);
    auto st = conn.prepare("SELECT tovrel_id, rowid FROM tovrel_embeddings");
    if (!st) return std::unexpected(st.error());
    TOVREL_TRY(detail::for_each_row(*st, [&](const sql::Statement& row) -> StoreResult<void> {
      if (auto id = row.column_text(0)) stored.emplace(std::move(*id), sqlite3_column_int64(row.handle(), 1));
      return {};
    }));
    std::vector<std::string> gone;
    for (const auto& e : entries) {
      if (!stored.contains(e.id)) gone.push_back(e.id);
    }
    for (const auto& id : gone) erase(id);
    std::vector<std::string> changed;
    for (const auto& [id, rowid] : stored) {
      auto it = by_id.find(id);
      if (it == by_id.end() || entries[it->second].rowid != rowid) changed.push_back(id);
    }
    return refresh_ids(conn, changed);
  }

  // Rows added on this connection without a refresh have a rowid above any the index knows.
  StoreResult<void> load_newer_rows(sql::Connection& conn) {
    auto top = conn.query_int64("SELECT coalesce(max(rowid), 0) FROM tovrel_embeddings");
    if (!top) return std::unexpected(top.error());
    if (*top <= max_rowid) return {};
    auto st = conn.prepare("SELECT rowid, tovrel_id, embedding FROM tovrel_embeddings WHERE rowid > ?1 ORDER BY rowid");
    if (!st) return std::unexpected(st.error());
    if (auto ok = st->bind_int64(1, max_rowid); !ok) return std::unexpected(ok.error());
    return upsert_rows(*st);
  }

  StoreResult<void> sync(sql::Connection& conn) {
    if (!loaded || invalid) return load(conn);
    if (auto ok = apply_pending(conn); !ok) return ok;
    auto version = read_data_version(conn);
    if (!version) return std::unexpected(version.error());
    if (*version != data_version) {
      if (auto ok = merge_external(conn); !ok) return ok;
      data_version = *version;
    }
    // Inside a transaction a new row may still be rolled back: look only between transactions.
    if (sqlite3_get_autocommit(conn.handle()) != 0) return load_newer_rows(conn);
    return {};
  }

  class SelectionRun;
};

struct EmbeddingIndex::Scores::Data {
  std::vector<double> query;
  std::uint64_t generation = 0;
  Kind query_kind = Kind::Zero;
  // Upper bounds of the exact scores of the Screened entries of the query's length, by place in
  // their block (filled only for a Screened query).
  std::vector<float> upper;
};

EmbeddingIndex::Scores::Scores() = default;
EmbeddingIndex::Scores::~Scores() = default;
EmbeddingIndex::Scores::Scores(Scores&&) noexcept = default;
EmbeddingIndex::Scores& EmbeddingIndex::Scores::operator=(Scores&&) noexcept = default;

EmbeddingIndex::EmbeddingIndex() : impl_(std::make_unique<Impl>()) {}
EmbeddingIndex::~EmbeddingIndex() = default;

void EmbeddingIndex::upsert(std::string_view id, std::int64_t rowid, std::span<const double> values) {
  impl_->upsert(id, rowid, values);
}
bool EmbeddingIndex::erase(std::string_view id) { return impl_->erase(id); }
void EmbeddingIndex::clear() { impl_->clear(); }
std::size_t EmbeddingIndex::size() const { return impl_->entries.size(); }
bool EmbeddingIndex::contains(std::string_view id) const { return impl_->by_id.find(id) != impl_->by_id.end(); }
std::size_t EmbeddingIndex::value_bytes() const {
  std::size_t n = 0;
  for (const auto& [dim, block] : impl_->blocks) {
    n += block.codes.size() + block.steps.size() * sizeof(double) + block.errors.size() * sizeof(float);
  }
  return n;
}

StoreResult<void> EmbeddingIndex::load(sql::Connection& conn) { return impl_->load(conn); }
StoreResult<void> EmbeddingIndex::sync(sql::Connection& conn) { return impl_->sync(conn); }
StoreResult<void> EmbeddingIndex::refresh(sql::Connection& conn, std::span<const std::string> ids) {
  if (!impl_->loaded || impl_->invalid) return {};
  if (auto ok = impl_->apply_pending(conn); !ok) return ok;
  return impl_->refresh_ids(conn, ids);
}
void EmbeddingIndex::invalidate() { impl_->invalid = true; }
bool EmbeddingIndex::loaded() const { return impl_->loaded && !impl_->invalid; }

EmbeddingIndex::Scores EmbeddingIndex::score(std::span<const double> query) const {
  const Impl& m = *impl_;
  Scores scores;
  scores.data_ = std::make_unique<Scores::Data>();
  Scores::Data& d = *scores.data_;
  d.query.assign(query.begin(), query.end());
  d.generation = m.generation;
  const double qnorm2 = sum_of_squares(query);
  d.query_kind = classify(query.size(), qnorm2);
  if (d.query_kind != Kind::Screened) return scores;
  auto it = m.blocks.find(static_cast<std::uint32_t>(query.size()));
  if (it == m.blocks.end()) return scores;
  const Impl::Block& b = it->second;
  d.upper.resize(b.slots.size());
  screen_rows(code_query(query, qnorm2), query.size(), b.codes.data(), b.steps.data(), b.errors.data(),
              b.slots.size(), d.upper.data());
  return scores;
}

namespace {

struct Cand {
  std::uint32_t slot;
  double upper;  // the highest the exact score can be
  std::int64_t rowid;
};
bool cand_before(const Cand& a, const Cand& b) {
  if (a.upper != b.upper) return a.upper > b.upper;
  return a.rowid < b.rowid;
}

// Heap order that keeps the worst of the best found so far on top.
struct WorseOnTop {
  bool operator()(const Picked& a, const Picked& b) const { return better(a, b); }
};

}  // namespace

// One selection: candidates go in order of the highest exact score they can have; each one's
// stored row is read and scored exactly, until no later candidate can displace the k-th best.
class EmbeddingIndex::Impl::SelectionRun {
 public:
  SelectionRun(Impl& m, sql::Connection& conn, const Selection& sel, const std::vector<double>& query,
               Kind query_kind, const std::vector<float>& upper)
      : m_(m), conn_(conn), sel_(sel), query_(query), query_kind_(query_kind), upper_(upper) {
    // Ids are unique: at most one entry is left out.
    if (auto it = m.by_id.find(sel.exclude_id); it != m.by_id.end()) excluded_ = it->second;
  }

  StoreResult<std::vector<ScoredId>> run() {
    std::size_t total = 0;
    const std::vector<Cand> batch = first_candidates(total);
    auto settled = examine_each(batch, nullptr);
    if (!settled) return std::unexpected(settled.error());
    // Rarely more are needed (candidates that did not qualify, rows that had gone): the rest,
    // in order.
    if (!*settled && total > batch.size()) TOVREL_TRY(examine_rest(batch, total));
    return ranked();
  }

 private:
  // The highest exact score an entry can have, or no value when it cannot qualify.
  std::optional<double> upper_of(std::uint32_t slot) const {
    if (slot == excluded_) return std::nullopt;
    const auto& e = m_.entries[slot];
    double upper = 0.0;  // other lengths, empty vectors and zero norms: exactly 0
    if (e.dim == query_.size() && e.kind != Kind::Zero && query_kind_ != Kind::Zero) {
      if (e.kind == Kind::ExactOnly || query_kind_ == Kind::ExactOnly) {
        upper = std::numeric_limits<double>::infinity();
      } else {
        upper = upper_[e.pos];
      }
    }
    if (sel_.min_similarity && !(upper >= *sel_.min_similarity)) return std::nullopt;
    return upper;
  }

  // The few most promising candidates, best first, picked in one pass with a bounded heap (a
  // top-k over the whole vault touches no other memory); usually they settle the answer.
  // `total` counts every candidate that can qualify.
  std::vector<Cand> first_candidates(std::size_t& total) const {
    const std::size_t first_batch =
        sel_.limit > std::numeric_limits<std::size_t>::max() - 64 ? sel_.limit : sel_.limit + 32;
    auto worst_on_top = [](const Cand& a, const Cand& b) { return cand_before(a, b); };
    std::priority_queue<Cand, std::vector<Cand>, decltype(worst_on_top)> heap(worst_on_top);
    auto offer = [&](std::uint32_t slot, double upper) {
      ++total;
      if (heap.size() < first_batch) {
        heap.push({slot, upper, m_.entries[slot].rowid});
        return;
      }
      const Cand& worst = heap.top();
      if (upper < worst.upper) return;
      const Cand c{slot, upper, m_.entries[slot].rowid};
      if (cand_before(c, worst)) {
        heap.pop();
        heap.push(c);
      }
    };
    // The coded rows of the query's length straight from the screened bounds (entries are read
    // only for the few that pass), then any entry of another kind or length.
    const std::size_t qdim = query_.size();
    const Impl::Block* block = nullptr;
    if (!upper_.empty()) block = &m_.blocks.at(static_cast<std::uint32_t>(qdim));
    if (block != nullptr) {
      const double min = sel_.min_similarity.value_or(-std::numeric_limits<double>::infinity());
      for (std::size_t pos = 0; pos < upper_.size(); ++pos) {
        const double upper = upper_[pos];
        if (!(upper >= min)) continue;
        const std::uint32_t slot = block->slots[pos];
        if (slot != excluded_) offer(slot, upper);
      }
    }
    if (block == nullptr || block->slots.size() != m_.entries.size()) {
      for (std::uint32_t slot = 0; slot < m_.entries.size(); ++slot) {
        const auto& e = m_.entries[slot];
        if (block != nullptr && e.kind == Kind::Screened && e.dim == qdim) continue;
        if (auto upper = upper_of(slot)) offer(slot, *upper);
      }
    }
    std::vector<Cand> batch;
    batch.reserve(heap.size());
    while (!heap.empty()) {
      batch.push_back(heap.top());
      heap.pop();
    }
    std::reverse(batch.begin(), batch.end());
    return batch;
  }

  // Reads one candidate's stored row and keeps it when it qualifies. False: stop here, nothing
  // later can displace the k-th.
  StoreResult<bool> examine(const Cand& c) {
    if (best_.size() >= sel_.limit) {
      const Picked& kth = best_.top();
      // Its exact score is at most `upper`, and an equal score loses on row order.
      if (c.upper < kth.score || (c.upper == kth.score && c.rowid > kth.rowid)) return false;
    }
    const std::string& id = m_.entries[c.slot].id;
    auto row = read_row(conn_, id);
    if (!row) return std::unexpected(row.error());
    if (!*row) {
      m_.pending.insert(id);  // the row has gone
      return true;
    }
    if (!m_.matches(c.slot, **row)) m_.pending.insert(id);
    const double exact = cosine_similarity(query_, (*row)->values);
    if (sel_.min_similarity && !(exact >= *sel_.min_similarity)) return true;
    if (sel_.exclude_quarantined) {
      auto ok = not_quarantined(conn_, id);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return true;
    }
    best_.push({id, exact, (*row)->rowid});
    if (best_.size() > sel_.limit) best_.pop();
    return true;
  }

  // Examines the candidates in their order, leaving out the slots in `skip`; true once one
  // shows that nothing later can qualify.
  StoreResult<bool> examine_each(std::span<const Cand> cands, const std::unordered_set<std::uint32_t>* skip) {
    for (const Cand& c : cands) {
      if (skip != nullptr && skip->contains(c.slot)) continue;
      auto go_on = examine(c);
      if (!go_on) return std::unexpected(go_on.error());
      if (!*go_on) return true;
    }
    return false;
  }

  // Every other candidate that can qualify, in order, after the first batch.
  StoreResult<void> examine_rest(const std::vector<Cand>& batch, std::size_t total) {
    std::vector<Cand> rest;
    rest.reserve(total);
    for (std::uint32_t slot = 0; slot < m_.entries.size(); ++slot) {
      if (auto upper = upper_of(slot)) rest.push_back({slot, *upper, m_.entries[slot].rowid});
    }
    std::sort(rest.begin(), rest.end(), cand_before);
    std::unordered_set<std::uint32_t> done;
    for (const Cand& c : batch) done.insert(c.slot);
    auto settled = examine_each(rest, &done);
    if (!settled) return std::unexpected(settled.error());
    return {};
  }

  // The best found, highest first.
  std::vector<ScoredId> ranked() {
    std::vector<Picked> picked;
    picked.reserve(best_.size());
    while (!best_.empty()) {
      picked.push_back(best_.top());
      best_.pop();
    }
    std::sort(picked.begin(), picked.end(), better);
    std::vector<ScoredId> out;
    out.reserve(picked.size());
    for (auto& p : picked) out.push_back({std::move(p.id), p.score});
    return out;
  }

  Impl& m_;
  sql::Connection& conn_;
  const Selection& sel_;
  const std::vector<double>& query_;
  const Kind query_kind_;
  // Bounds of the Screened entries of the query's length, by place in their block.
  const std::vector<float>& upper_;
  std::uint32_t excluded_ = kNoPos;
  // The best `limit` found so far; the top of the heap is the worst of them.
  std::priority_queue<Picked, std::vector<Picked>, WorseOnTop> best_;
};

StoreResult<std::vector<ScoredId>> EmbeddingIndex::select(sql::Connection& conn, const Scores& given,
                                                          const Selection& sel) {
  if (sel.limit == 0 || !given.data_) return std::vector<ScoredId>{};
  // Scores taken before the index changed are recomputed from their query.
  Scores recomputed;
  const Scores::Data* d = given.data_.get();
  if (d->generation != impl_->generation) {
    recomputed = score(d->query);
    d = recomputed.data_.get();
  }
  return Impl::SelectionRun(*impl_, conn, sel, d->query, d->query_kind, d->upper).run();
}

namespace detail {

std::vector<std::string_view> screening_kernels() {
  std::vector<std::string_view> names;
  for (const Kernel& k : runnable_kernels()) names.push_back(k.name);
  return names;
}

bool use_screening_kernel(std::string_view name) {
  for (const Kernel& k : runnable_kernels()) {
    if (k.name == name) {
      chosen_kernel().store(k.run, std::memory_order_relaxed);
      return true;
    }
  }
  return false;
}

}  // namespace detail

// ---- the index of a connection ---------------------------------------------------------------

namespace {

constexpr const char* kClientDataName = "tovrel.embedding_index";

void destroy_index(void* p) { delete static_cast<EmbeddingIndex*>(p); }

}  // namespace

EmbeddingIndex& embedding_index(sql::Connection& conn) {
  sqlite3* db = conn.handle();
  if (void* p = sqlite3_get_clientdata(db, kClientDataName)) return *static_cast<EmbeddingIndex*>(p);
  auto* index = new EmbeddingIndex();
  if (sqlite3_set_clientdata(db, kClientDataName, index, destroy_index) != SQLITE_OK) {
    // Only an allocation failure inside SQLite gets here; the destructor has already run.
    std::abort();
  }
  return *index;
}

StoreResult<EmbeddingIndex*> synced_embedding_index(sql::Connection& conn) {
  EmbeddingIndex& index = embedding_index(conn);
  if (auto ok = index.sync(conn); !ok) return std::unexpected(ok.error());
  return &index;
}

StoreResult<void> embedding_index_refresh(sql::Connection& conn, std::span<const std::string> ids) {
  return embedding_index(conn).refresh(conn, ids);
}

void embedding_index_invalidate(sql::Connection& conn) { embedding_index(conn).invalidate(); }

StoreResult<void> warm_embedding_index(sql::Connection& conn) { return embedding_index(conn).sync(conn); }

}  // namespace tovrel
