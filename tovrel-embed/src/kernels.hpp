#pragma once
// The encoder's arithmetic, in sets for AVX-512, for AVX2 with FMA and in plain C++; the widest
// that the processor and the operating system support is chosen at run time.
//
// Matrix products C = A·B (+ one bias value per column of C) take B packed into panels of a few
// columns: a kernel then reads its panel as one sequential stream while a block of C stays in
// registers, and the panels of the weights are packed once, when the model loads. The sum over
// k runs in blocks of 64: every value of C is its bias (or 0) plus the products of k = 0..63 in
// increasing order, then each later block summed the same way from 0 and added to it, whatever
// register block, panel or thread computes it: results do not depend on how the work is split.
//
// The element-wise steps (layer norm, softmax, activations) work on whole vectors: exp and erf
// are polynomial forms (about 1e-7 absolute error) that use no branches.
#include <cstddef>

namespace tovrel::bert::detail {

enum class Isa { Portable, Avx2, Avx512 };

bool isa_supported(Isa isa);
Isa widest_isa();

// B of k rows and n columns in panels of `width` columns: panel p holds its k rows of `width`
// values one after the other, the columns past n set to 0.
struct PanelShape {
  std::size_t k = 0, n = 0, width = 1;
  std::size_t panels() const { return (n + width - 1) / width; }
  std::size_t floats() const { return panels() * k * width; }
};

// Packs B given row by row (element (r, c) at src[r * stride + c]) or, `transposed`, column by
// column (element (r, c) at src[c * stride + r]: a Linear layer's weight, one row per output).
void pack_panels(const float* src, std::size_t stride, bool transposed, const PanelShape& shape, float* out);

struct Product {
  const float* a = nullptr;  // A: rows of shape.k values, lda apart
  std::size_t lda = 0;
  const float* b = nullptr;  // B, packed as `shape` says
  PanelShape shape;
  const float* bias = nullptr;  // null, or panels * width values (the padding 0)
  float* c = nullptr;           // C: rows of shape.n values, ldc apart
  std::size_t ldc = 0;
};

struct Kernels {
  Isa isa;
  std::size_t width;  // columns per panel
  std::size_t rows;   // rows of C one register block holds
  // Computes the rows [row0, row1) of C in the panels [panel0, panel1).
  void (*multiply)(const Product& p, std::size_t row0, std::size_t row1, std::size_t panel0, std::size_t panel1);
  // x = LayerNorm(x + add) * gamma + beta over one row of `width` values; `add` may be null.
  void (*add_layer_norm)(float* x, const float* add, std::size_t width, const float* gamma, const float* beta,
                         float eps);
  // row = softmax(row * scale + bias) over `width` values.
  void (*softmax)(float* row, float scale, const float* bias, std::size_t width);
  // Activations, in place: GELU with erf, GELU with tanh, ReLU.
  void (*gelu)(float* v, std::size_t count);
  void (*gelu_tanh)(float* v, std::size_t count);
  void (*relu)(float* v, std::size_t count);
};

// Precondition: isa_supported(isa).
const Kernels& kernels_for(Isa isa);

}  // namespace tovrel::bert::detail
