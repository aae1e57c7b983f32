/*
 * Numeric kernels for the encoder: matrix products over packed panels, layer normalisation,
 * softmax and activations, in one portable and two x86 versions. Each version is gathered in a
 * constant table that kernels_for hands out, and the caller must first have checked the
 * instruction set, as isa_supported and widest_isa do. A product needs its right-hand matrix laid
 * out by pack_panels with the width of the same table. multiply_panels then cuts the requested
 * rows and panels into small register blocks, and each block writes only its own rows and columns,
 * so disjoint ranges can run on different threads. The kernels change nothing but the buffers they
 * are given.
 */
#include "kernels.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
// Guards every use of the x86 intrinsics and target attributes below; without it only the portable
// table exists and isa_supported answers false for the other two.
#define TOVREL_X86_KERNELS 1
#endif

// The vector types below are only ever used inside functions compiled for an instruction set
// that has them; their calling convention does not matter.
#pragma GCC diagnostic ignored "-Wpsabi"

namespace tovrel::bert::detail {

namespace {

// ---- element-wise steps on vectors of L floats (GCC vector extensions) ----

template <std::size_t L>
struct Lanes {
  using F [[gnu::vector_size(L * sizeof(float))]] = float;
  using I [[gnu::vector_size(L * sizeof(float))]] = std::int32_t;
  static constexpr std::size_t kCount = L;
};

// Adding a scalar to a zero vector makes the compiler repeat it in every lane. Forced inlining
// here and below matters: the body is then compiled for the instruction set of the entry point
// that uses it.
template <class V>
[[gnu::always_inline]] inline typename V::F splat(float x) {
  return typename V::F{} + x;
}
// memcpy asks for no alignment, so p may be any float address, but a whole vector is read:
// V::kCount floats must be there.
template <class V>
[[gnu::always_inline]] inline typename V::F load(const float* p) {
  typename V::F v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class V>
[[gnu::always_inline]] inline void store(float* p, typename V::F v) {
  std::memcpy(p, &v, sizeof v);
}
// Adds the lanes one by one from lane 0. The lane count therefore affects the rounding, and the
// versions can differ in the last bits.
template <class V>
[[gnu::always_inline]] inline float sum_of(typename V::F v) {
  float s = 0.0f;
  for (std::size_t j = 0; j < V::kCount; ++j) s += v[j];
  return s;
}

// exp: Cephes' single-precision polynomial (within a couple of ulps of expf), clamped to the
// range of normal floats.
template <class V>
[[gnu::always_inline]] inline typename V::F exp_of(typename V::F x) {
  using F = typename V::F;
  using I = typename V::I;
  // The lower bound keeps the exponent built at the end in range: -87.3365 gives n = -126, hence
  // an exponent field of 1, the smallest normal float. Very negative inputs thus yield about
  // 1.2e-38, not 0.
  const F hi = splat<V>(88.3762626647949f), lo = splat<V>(-87.3365447504f);
  x = x < hi ? x : hi;
  x = x > lo ? x : lo;
  // Splits x into n * ln 2 + r with n the nearest integer, so that the polynomial sees only a
  // small r. For x = 1, fx is 1.94, n is 1 and r is 0.307; e^0.307 is 1.359, and doubling it gives
  // 2.718.
  const F fx = x * 1.44269504088896341f + 0.5f;
  F fn = __builtin_convertvector(__builtin_convertvector(fx, I), F);
  // The integer conversion truncates towards zero, which is too high for negative fractions:
  // -125.5 becomes -125 and is lowered to -126 here.
  fn = fn > fx ? fn - 1.0f : fn;  // floor
  const I n = __builtin_convertvector(fn, I);
  // ln 2 is subtracted in two parts. The first, 0.693359375, has so few significant bits that its
  // product with fn is exact; the second restores the small remainder, which keeps r accurate when
  // x is large.
  F r = x - fn * 0.693359375f;
  r = r + fn * 2.12194440e-4f;
  F y = splat<V>(1.9875691500e-4f);
  y = y * r + 1.3981999507e-3f;
  y = y * r + 8.3334519073e-3f;
  y = y * r + 4.1665795894e-2f;
  y = y * r + 1.6666665459e-1f;
  y = y * r + 5.0000001201e-1f;
  y = y * r * r + r + 1.0f;
  // Multiplies by 2^n by writing n + 127 straight into the exponent bits of a float; n = 1 gives
  // the bits of 2.0.
  return y * reinterpret_cast<F>((n + 127) << 23);
}

// erf by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7).
template <class V>
[[gnu::always_inline]] inline typename V::F erf_of(typename V::F x) {
  using F = typename V::F;
  const F zero = splat<V>(0.0f);
  // The approximation holds for non-negative arguments only. erf is odd, so it is evaluated at the
  // absolute value and the sign is put back at the end.
  const F ax = x < zero ? -x : x;
  const F t = 1.0f / (1.0f + 0.3275911f * ax);
  F p = splat<V>(1.061405429f);
  p = p * t - 1.453152027f;
  p = p * t + 1.421413741f;
  p = p * t - 0.284496736f;
  p = p * t + 0.254829592f;
  const F e = 1.0f - p * t * exp_of<V>(-ax * ax);
  return x < zero ? -e : e;
}

// The exact form, x times the normal distribution function, with x divided by the square root of 2
// before erf. For x = 1, erf gives 0.6827 and the result is 0.8413.
template <class V>
[[gnu::always_inline]] inline typename V::F gelu_of(typename V::F x) {
  return 0.5f * x * (1.0f + erf_of<V>(x * 0.70710678118654752f));
}

// The tanh approximation of GELU; 0.79788 is the square root of 2/pi. For x = 1, u is 0.8336, tanh
// is 0.682 and the result is 0.841, close to gelu_of. The clamp in exp_of keeps the quotient
// finite for large u.
template <class V>
[[gnu::always_inline]] inline typename V::F gelu_tanh_of(typename V::F x) {
  const auto u = 0.7978845608028654f * (x + 0.044715f * x * x * x);
  // tanh(u) = 1 - 2 / (exp(2u) + 1), stable at both ends
  const auto th = 1.0f - 2.0f / (exp_of<V>(2.0f * u) + 1.0f);
  return 0.5f * x * (1.0f + th);
}

template <class V>
[[gnu::always_inline]] inline typename V::F relu_of(typename V::F x) {
  const auto zero = splat<V>(0.0f);
  return x > zero ? x : zero;
}

// f over `count` values in place; the last partial vector goes through a zero-padded copy.
template <class V, class Fn>
[[gnu::always_inline]] inline void map_values(float* v, std::size_t count, Fn f) {
  // With 19 values and 8 lanes, two full vectors are done in place and 3 values go through the
  // copy. Nothing past `count` is read or written, which matters because the neighbouring floats
  // may belong to a chunk another thread is working on.
  constexpr std::size_t L = V::kCount;
  std::size_t i = 0;
  for (; i + L <= count; i += L) store<V>(v + i, f(load<V>(v + i)));
  if (i == count) return;
  float tail[L] = {};
  std::memcpy(tail, v + i, (count - i) * sizeof(float));
  store<V>(tail, f(load<V>(tail)));
  std::memcpy(v + i, tail, (count - i) * sizeof(float));
}

// The activations are passed to map_values as stateless types, not function pointers, so the call
// is known at compile time and can be inlined into the entry point.
template <class V>
struct Gelu {
  [[gnu::always_inline]] typename V::F operator()(typename V::F x) const { return gelu_of<V>(x); }
};
template <class V>
struct GeluTanh {
  [[gnu::always_inline]] typename V::F operator()(typename V::F x) const { return gelu_tanh_of<V>(x); }
};
template <class V>
struct Relu {
  [[gnu::always_inline]] typename V::F operator()(typename V::F x) const { return relu_of<V>(x); }
};

// Works in passes over x: add, mean, variance, then rewrite. The rewrite must come last, since the
// mean and the variance need the values from before scaling. For the row 1, 3 with eps 0 the mean
// is 2 and the variance 1, giving -1 and 1 before gamma and beta. The width must not be 0.
template <class V>
[[gnu::always_inline]] inline void add_layer_norm_row(float* x, const float* add, std::size_t width,
                                                      const float* gamma, const float* beta, float eps) {
  using F = typename V::F;
  constexpr std::size_t L = V::kCount;
  // Whole vectors cover the first `full` values and scalar loops the rest: width 20 with 16 lanes
  // gives 16 and 4.
  const std::size_t full = width - width % L;
  if (add)
    for (std::size_t i = 0; i < width; ++i) x[i] += add[i];
  F acc = splat<V>(0.0f);
  for (std::size_t i = 0; i < full; i += L) acc += load<V>(x + i);
  float sum = sum_of<V>(acc);
  for (std::size_t i = full; i < width; ++i) sum += x[i];
  const float mean = sum / static_cast<float>(width);
  acc = splat<V>(0.0f);
  for (std::size_t i = 0; i < full; i += L) {
    const F d = load<V>(x + i) - mean;
    acc += d * d;
  }
  float var = sum_of<V>(acc);
  for (std::size_t i = full; i < width; ++i) var += (x[i] - mean) * (x[i] - mean);
  // Divides by the width, not the width less one, as layer normalisation defines the variance. eps
  // is added under the root, so a constant row does not divide by zero when eps is positive.
  var /= static_cast<float>(width);
  const float inv = 1.0f / std::sqrt(var + eps);
  for (std::size_t i = 0; i < full; i += L)
    store<V>(x + i, (load<V>(x + i) - mean) * inv * load<V>(gamma + i) + load<V>(beta + i));
  for (std::size_t i = full; i < width; ++i) x[i] = (x[i] - mean) * inv * gamma[i] + beta[i];
}

template <class V>
[[gnu::always_inline]] inline void softmax_row(float* row, float scale, const float* bias, std::size_t width) {
  using F = typename V::F;
  constexpr std::size_t L = V::kCount;
  const std::size_t full = width - width % L;
  F top = splat<V>(std::numeric_limits<float>::lowest());
  for (std::size_t j = 0; j < full; j += L) {
    const F s = load<V>(row + j) * scale + load<V>(bias + j);
    store<V>(row + j, s);
    top = s > top ? s : top;
  }
  // With the maximum subtracted, the largest entry becomes exp(0) = 1: nothing overflows and the
  // sum is at least 1. A key biased by the lowest float falls to the lower clamp of exp_of and
  // keeps a weight of about 1e-38. If all keys are masked, ordinary scores vanish in rounding
  // against that bias and the weights come out equal.
  float mx = std::numeric_limits<float>::lowest();
  for (std::size_t j = 0; j < L; ++j) mx = top[j] > mx ? top[j] : mx;
  for (std::size_t j = full; j < width; ++j) {
    row[j] = row[j] * scale + bias[j];
    mx = row[j] > mx ? row[j] : mx;
  }
  F acc = splat<V>(0.0f);
  for (std::size_t j = 0; j < full; j += L) {
    const F e = exp_of<V>(load<V>(row + j) - mx);
    store<V>(row + j, e);
    acc += e;
  }
  float sum = sum_of<V>(acc);
  if (full < width) {
    // The zeros in the unused lanes are only there to fill the vector; their results are not
    // copied back or summed.
    float tail[L] = {};
    std::memcpy(tail, row + full, (width - full) * sizeof(float));
    store<V>(tail, exp_of<V>(load<V>(tail) - mx));
    for (std::size_t j = full; j < width; ++j) sum += row[j] = tail[j - full];
  }
  const float inv = 1.0f / sum;
  for (std::size_t j = 0; j < width; ++j) row[j] *= inv;
}

// One set of entry points per instruction set, each instantiating the templates above with the
// set's vector width.
#define TOVREL_ELEMENTWISE(PREFIX, TARGET, LANES)                                                              \
  TARGET void PREFIX##_add_layer_norm(float* x, const float* add, std::size_t width, const float* gamma,       \
                                      const float* beta, float eps) {                                        \
    add_layer_norm_row<Lanes<LANES>>(x, add, width, gamma, beta, eps);                                        \
  }                                                                                                          \
  TARGET void PREFIX##_softmax(float* row, float scale, const float* bias, std::size_t width) {               \
    softmax_row<Lanes<LANES>>(row, scale, bias, width);                                                      \
  }                                                                                                          \
  TARGET void PREFIX##_gelu(float* v, std::size_t count) {                                                   \
    map_values<Lanes<LANES>>(v, count, Gelu<Lanes<LANES>>{});                                                 \
  }                                                                                                          \
  TARGET void PREFIX##_gelu_tanh(float* v, std::size_t count) {                                              \
    map_values<Lanes<LANES>>(v, count, GeluTanh<Lanes<LANES>>{});                                             \
  }                                                                                                          \
  TARGET void PREFIX##_relu(float* v, std::size_t count) {                                                   \
    map_values<Lanes<LANES>>(v, count, Relu<Lanes<LANES>>{});                                                 \
  }

// The empty target leaves these functions at the baseline instruction set of the build, with 4
// floats to a vector.
TOVREL_ELEMENTWISE(portable, , 4)

// Calls block<rows>(args...) for a run-time row count in [1, MaxRows].
template <int MaxRows, template <int> class Block, class... Args>
inline void dispatch_rows(std::size_t rows, Args... args) {
  // Turns the run-time count into a template argument by counting down: for 3 rows and MaxRows 4
  // it tries 4, then runs Block<3>. Each block thus has a fixed R and its row loops can be
  // unrolled. A count of 0 does nothing.
  if constexpr (MaxRows > 0) {
    if (rows == MaxRows) return Block<MaxRows>::run(args...);
    return dispatch_rows<MaxRows - 1, Block>(rows, args...);
  }
}

// Width must equal both the block's kWidth and the width used by pack_panels, since the panel
// offsets follow from it. Going panel by panel keeps the same part of b in use for successive row
// blocks. Rows 0 to 20 with MaxRows 8 run as blocks of 8, 8 and 4.
template <int MaxRows, std::size_t Width, template <int> class Block>
void multiply_panels(const Product& p, std::size_t row0, std::size_t row1, std::size_t panel0, std::size_t panel1) {
  const std::size_t k = p.shape.k;
  for (std::size_t panel = panel0; panel < panel1; ++panel) {
    const float* b = p.b + panel * k * Width;
    // The blocks load a full Width of bias even for a narrow last panel, so the bias buffer has to
    // be padded to whole panels.
    const float* bias = p.bias ? p.bias + panel * Width : nullptr;
    const std::size_t col0 = panel * Width;
    // With n = 100 and Width 48, panel 2 starts at column 96 and has 4 real columns. The panel
    // index must stay below the panel count, or the unsigned subtraction wraps.
    const std::size_t cols = std::min(Width, p.shape.n - col0);
    for (std::size_t r = row0; r < row1; r += MaxRows) {
      const std::size_t rows = std::min<std::size_t>(MaxRows, row1 - r);
      dispatch_rows<MaxRows, Block>(rows, p.a + r * p.lda, p.lda, b, k, bias, p.c + r * p.ldc + col0, p.ldc, cols);
    }
  }
}

// The sum over k of a matrix product runs in blocks of kBlock products: the first block is
// summed in the registers from the bias, each later one from 0 and then added to the total so
// far, which waits in the cache. One 32-bit run over 384 or 1536 products was what moved the
// encoder's results farthest from a 64-bit forward pass (7e-5 after six layers at full size);
// the blocks nearly halve that for a few per cent of the time (bench/README.md, "Embedder").
constexpr std::size_t kBlock = 64;

// Plain C++: 4 rows by 16 columns, which compilers vectorise for whatever the baseline is.
template <int R>
struct PortableBlock {
  static constexpr std::size_t kWidth = 16;
  static void run(const float* a, std::size_t lda, const float* b, std::size_t k, const float* bias, float* c,
                  std::size_t ldc, std::size_t cols) {
    float acc[R][kWidth], total[R][kWidth] = {};
    for (int r = 0; r < R; ++r)
      for (std::size_t j = 0; j < kWidth; ++j) acc[r][j] = bias ? bias[j] : 0.0f;
    // For k = 150 the blocks cover 64, 64 and 22 products. The exit test sits after the total is
    // added back, so the last block's sum is complete in acc; k = 0 leaves just the bias.
    for (std::size_t k0 = 0;;) {
      const std::size_t k1 = std::min(k, k0 + kBlock);
      for (std::size_t kk = k0; kk < k1; ++kk) {
        const float* bk = b + kk * kWidth;
        for (int r = 0; r < R; ++r) {
          const float x = a[r * lda + kk];
          for (std::size_t j = 0; j < kWidth; ++j) acc[r][j] += x * bk[j];
        }
      }
      if (k0 > 0)
        for (int r = 0; r < R; ++r)
          for (std::size_t j = 0; j < kWidth; ++j) acc[r][j] += total[r][j];
      if (k1 == k) break;
      // acc already includes the earlier total at this point, so total is overwritten, not added
      // to, before acc restarts from 0.
      std::memcpy(total, acc, sizeof total);
      std::memset(acc, 0, sizeof acc);
      k0 = k1;
    }
    // All kWidth columns were computed, padding included, but only the real ones are copied.
    // Writing more would overwrite the next row or another panel's columns.
    for (int r = 0; r < R; ++r) std::memcpy(c + r * ldc, acc[r], cols * sizeof(float));
  }
};

#ifdef TOVREL_X86_KERNELS

// AVX2 with FMA: 4 rows by 24 columns (three 8-float vectors): 12 accumulators, three panel
// vectors and one broadcast fill the 16 registers.
template <int R>
struct Avx2Block {
  static constexpr std::size_t kWidth = 24;
  // The target attribute lets this function use AVX2 and FMA while the rest of the file stays at
  // the baseline; it must run only where isa_supported has confirmed them.
  __attribute__((target("avx2,fma"))) static void run(const float* a, std::size_t lda, const float* b, std::size_t k,
                                                       const float* bias, float* c, std::size_t ldc,
                                                       std::size_t cols) {
    __m256 acc[R][3];
    // Left uninitialised because it is read only when k0 > 0, after an earlier block has stored to
    // it. The aligned loads and stores rely on the alignment here and on a row being 96 bytes, a
    // multiple of 32.
    alignas(32) float total[R][kWidth];
    const __m256 init0 = bias ? _mm256_loadu_ps(bias) : _mm256_setzero_ps();
    const __m256 init1 = bias ? _mm256_loadu_ps(bias + 8) : _mm256_setzero_ps();
    const __m256 init2 = bias ? _mm256_loadu_ps(bias + 16) : _mm256_setzero_ps();
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r][0] = init0, acc[r][1] = init1, acc[r][2] = init2;
    for (std::size_t k0 = 0;;) {
      const std::size_t k1 = std::min(k, k0 + kBlock);
      for (std::size_t kk = k0; kk < k1; ++kk) {
        const float* bk = b + kk * kWidth;
        // The panel row is loaded once and shared by all R rows of a; each row then adds one
        // broadcast value times these three vectors.
        const __m256 b0 = _mm256_loadu_ps(bk), b1 = _mm256_loadu_ps(bk + 8), b2 = _mm256_loadu_ps(bk + 16);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
          const __m256 x = _mm256_broadcast_ss(a + r * lda + kk);
          acc[r][0] = _mm256_fmadd_ps(x, b0, acc[r][0]);
          acc[r][1] = _mm256_fmadd_ps(x, b1, acc[r][1]);
          acc[r][2] = _mm256_fmadd_ps(x, b2, acc[r][2]);
        }
      }
      if (k0 > 0) {
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
          for (int v = 0; v < 3; ++v) acc[r][v] = _mm256_add_ps(acc[r][v], _mm256_load_ps(total[r] + 8 * v));
      }
      if (k1 == k) break;
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r)
        for (int v = 0; v < 3; ++v) {
          _mm256_store_ps(total[r] + 8 * v, acc[r][v]);
          acc[r][v] = _mm256_setzero_ps();
        }
      k0 = k1;
    }
    // Full panels take plain stores; only a narrow last panel pays for the masks below.
    if (cols == kWidth) {
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        _mm256_storeu_ps(c + r * ldc, acc[r][0]);
        _mm256_storeu_ps(c + r * ldc + 8, acc[r][1]);
        _mm256_storeu_ps(c + r * ldc + 16, acc[r][2]);
      }
      return;
    }
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    for (int v = 0; v < 3; ++v) {
      const int left = static_cast<int>(cols) - 8 * v;
      if (left <= 0) break;
      // A lane is stored when its index is below `left`. With cols = 10, the first vector is
      // stored whole, the second has left = 2 and stores lanes 0 and 1, and the third is skipped.
      const __m256i mask = _mm256_cmpgt_epi32(_mm256_set1_epi32(left), lane);
      for (int r = 0; r < R; ++r) _mm256_maskstore_ps(c + r * ldc + 8 * v, mask, acc[r][v]);
    }
  }
};

// AVX-512: 8 rows by 48 columns (three 16-float vectors): 24 accumulators of the 32 registers.
template <int R>
struct Avx512Block {
  static constexpr std::size_t kWidth = 48;
  __attribute__((target("avx512f,fma"))) static void run(const float* a, std::size_t lda, const float* b,
                                                          std::size_t k, const float* bias, float* c,
                                                          std::size_t ldc, std::size_t cols) {
    __m512 acc[R][3];
    // Read only after an earlier block has filled it, as in Avx2Block; here a row is 192 bytes, so
    // each one starts on a 64-byte boundary.
    alignas(64) float total[R][kWidth];
    const __m512 init0 = bias ? _mm512_loadu_ps(bias) : _mm512_setzero_ps();
    const __m512 init1 = bias ? _mm512_loadu_ps(bias + 16) : _mm512_setzero_ps();
    const __m512 init2 = bias ? _mm512_loadu_ps(bias + 32) : _mm512_setzero_ps();
#pragma GCC unroll 8
    for (int r = 0; r < R; ++r) acc[r][0] = init0, acc[r][1] = init1, acc[r][2] = init2;
    for (std::size_t k0 = 0;;) {
      const std::size_t k1 = std::min(k, k0 + kBlock);
      for (std::size_t kk = k0; kk < k1; ++kk) {
        const float* bk = b + kk * kWidth;
        const __m512 b0 = _mm512_loadu_ps(bk), b1 = _mm512_loadu_ps(bk + 16), b2 = _mm512_loadu_ps(bk + 32);
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r) {
          const __m512 x = _mm512_set1_ps(a[r * lda + kk]);
          acc[r][0] = _mm512_fmadd_ps(x, b0, acc[r][0]);
          acc[r][1] = _mm512_fmadd_ps(x, b1, acc[r][1]);
          acc[r][2] = _mm512_fmadd_ps(x, b2, acc[r][2]);
        }
      }
      if (k0 > 0) {
#pragma GCC unroll 8
        for (int r = 0; r < R; ++r)
          for (int v = 0; v < 3; ++v) acc[r][v] = _mm512_add_ps(acc[r][v], _mm512_load_ps(total[r] + 16 * v));
      }
      if (k1 == k) break;
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r)
        for (int v = 0; v < 3; ++v) {
          _mm512_store_ps(total[r] + 16 * v, acc[r][v]);
          acc[r][v] = _mm512_setzero_ps();
        }
      k0 = k1;
    }
    if (cols == kWidth) {
#pragma GCC unroll 8
      for (int r = 0; r < R; ++r) {
        _mm512_storeu_ps(c + r * ldc, acc[r][0]);
        _mm512_storeu_ps(c + r * ldc + 16, acc[r][1]);
        _mm512_storeu_ps(c + r * ldc + 32, acc[r][2]);
      }
      return;
    }
    for (int v = 0; v < 3; ++v) {
      const int left = static_cast<int>(cols) - 16 * v;
      if (left <= 0) break;
      // The full mask is a separate case because `left` can reach 47, and shifting a 32-bit value
      // by 32 or more is undefined. With cols = 20 the first vector gets the full mask, the second
      // has left = 4 and mask 0xF, and the third is skipped.
      const __mmask16 mask = left >= 16 ? __mmask16(0xFFFF) : static_cast<__mmask16>((1u << left) - 1u);
      for (int r = 0; r < R; ++r) _mm512_mask_storeu_ps(c + r * ldc + 16 * v, mask, acc[r][v]);
    }
  }
};

// The lane counts fill one register of each set, 8 floats in 256 bits and 16 in 512, and the
// targets match those of the multiply blocks, so one support check covers a whole table.
TOVREL_ELEMENTWISE(avx2, __attribute__((target("avx2,fma"))), 8)
TOVREL_ELEMENTWISE(avx512, __attribute__((target("avx512f,fma"))), 16)

#endif

#define TOVREL_KERNELS(PREFIX) \
  &PREFIX##_add_layer_norm, &PREFIX##_softmax, &PREFIX##_gelu, &PREFIX##_gelu_tanh, &PREFIX##_relu

const Kernels kPortable{Isa::Portable, PortableBlock<1>::kWidth, 4, &multiply_panels<4, 16, PortableBlock>,
                        TOVREL_KERNELS(portable)};
#ifdef TOVREL_X86_KERNELS
// The third value, the row count, must agree with the first template argument of multiply_panels:
// the encoder rounds its row chunks to multiples of it so that register blocks are not cut short
// in mid-matrix.
const Kernels kAvx2{Isa::Avx2, Avx2Block<1>::kWidth, 4, &multiply_panels<4, 24, Avx2Block>, TOVREL_KERNELS(avx2)};
const Kernels kAvx512{Isa::Avx512, Avx512Block<1>::kWidth, 8, &multiply_panels<8, 48, Avx512Block>,
                      TOVREL_KERNELS(avx512)};
#endif

}  // namespace

bool isa_supported(Isa isa) {
  switch (isa) {
    case Isa::Portable: return true;
#ifdef TOVREL_X86_KERNELS
    // The compiler's run-time check asks the operating system too: AVX registers count only
    // when it saves their state (XSAVE), so a kernel never faults on a processor that has the
    // instructions but a system that does not enable them.
    case Isa::Avx2: return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
    // FMA is checked as well because the AVX-512 functions are compiled with both features
    // enabled.
    case Isa::Avx512: return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
#else
    case Isa::Avx2:
    case Isa::Avx512: return false;
#endif
  }
  return false;
}

// Tests from widest to narrowest, so the first supported set wins; the portable one needs no test.
Isa widest_isa() {
  if (isa_supported(Isa::Avx512)) return Isa::Avx512;
  if (isa_supported(Isa::Avx2)) return Isa::Avx2;
  return Isa::Portable;
}

// Does not check the processor: asking for an unsupported set returns a table whose functions
// would fault there. The tables are constants with static lifetime, so callers may keep the
// reference.
const Kernels& kernels_for(Isa isa) {
#ifdef TOVREL_X86_KERNELS
  if (isa == Isa::Avx512) return kAvx512;
  if (isa == Isa::Avx2) return kAvx2;
#endif
  return kPortable;
}

// Lays B (k rows, n columns) out as panels of w columns, each stored row by row, so a block reads
// b strictly forwards. Element (r, col0 + j) lands at dst[r * w + j]. `out` must hold k * w floats
// for every panel, the padded last one included.
void pack_panels(const float* src, std::size_t stride, bool transposed, const PanelShape& shape, float* out) {
  const std::size_t k = shape.k, w = shape.width;
  for (std::size_t panel = 0; panel < shape.panels(); ++panel) {
    float* dst = out + panel * k * w;
    const std::size_t col0 = panel * w;
    const std::size_t cols = std::min(w, shape.n - col0);
    // The kernels multiply the padding columns too, and `out` may be a reused buffer, so those
    // columns are set to zero to keep old contents out of the arithmetic.
    if (cols < w) std::fill(dst, dst + k * w, 0.0f);
    if (transposed) {
      for (std::size_t j = 0; j < cols; ++j) {
        // A transposed source keeps each column of B as a contiguous run of k floats, `stride`
        // apart. Linear weights are stored that way, one row per output, and so are the keys,
        // whose product with the queries needs them transposed.
        const float* column = src + (col0 + j) * stride;
        for (std::size_t r = 0; r < k; ++r) dst[r * w + j] = column[r];
      }
    } else {
      for (std::size_t r = 0; r < k; ++r) std::memcpy(dst + r * w, src + r * stride + col0, cols * sizeof(float));
    }
  }
}

}  // namespace tovrel::bert::detail
