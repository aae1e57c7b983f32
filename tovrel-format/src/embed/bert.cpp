/*
 * Runs a BERT encoder on the CPU, turning token ids into one vector per position. parse_config
 * reads the model's sizes, Encoder::create checks them and collects pointers to the weight
 * tensors, and Encoder::forward does the arithmetic with BLAS for the matrix products and plain
 * loops for the rest. The loops index raw memory without bounds checks, relying on the checks made
 * in create and at the start of forward. All work buffers belong to the encoder, so one encoder
 * must not run two forward calls at the same time.
 */
#include "tovrel-format/bert.hpp"

// Lets the element-wise loops below (exp, erf, clamps) vectorise: without it GCC keeps every
// float comparison as a branch in case it traps. Results are unchanged; nothing here traps.
#pragma GCC optimize("no-trapping-math")

#include <cblas.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace tovrel::bert {

namespace {

// A key set to null counts as missing and takes the fallback if there is one. A negative number or
// one written with a fraction, such as 12.0, is rejected.
std::expected<std::size_t, std::string> read_size(const nlohmann::json& doc, const char* key,
                                                  std::optional<std::size_t> fallback) {
  const auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) {
    if (fallback) return *fallback;
    return std::unexpected(std::string("missing field `") + key + "`");
  }
  if (!it->is_number_unsigned()) return std::unexpected(std::string("field `") + key + "` is not a non-negative integer");
  return static_cast<std::size_t>(it->get<std::uint64_t>());
}

// exp for the softmax and the activations: Cephes' single-precision polynomial (within a
// couple of ulps of expf), written so that the compiler can vectorise the loops using it.
inline float fast_exp(float x) {
  x = x < 88.3762626647949f ? x : 88.3762626647949f;
  // The lower bound keeps n + 127 at 1 or more, so the exponent built below stays valid. It also
  // means that the result never reaches zero: an input of -1000 gives about 1.2e-38.
  x = x > -87.3365447504f ? x : -87.3365447504f;
  const float fx = x * 1.44269504088896341f + 0.5f;
  // The cast truncates towards zero, which is one too high for negative fractions. For x = -1, fx
  // is about -0.94, the cast gives 0 and the next line corrects it to -1.
  float fn = static_cast<float>(static_cast<std::int32_t>(fx));
  fn = fn > fx ? fn - 1.0f : fn;  // floor
  const auto n = static_cast<std::int32_t>(fn);
  // Subtracts n times ln 2 in two parts. The first constant has few significant bits, so its
  // product with n is exact, and the second adds back the small difference; a single constant
  // would lose digits of r.
  float r = x - fn * 0.693359375f;
  r = r + fn * 2.12194440e-4f;
  float y = 1.9875691500e-4f;
  y = y * r + 1.3981999507e-3f;
  y = y * r + 8.3334519073e-3f;
  y = y * r + 4.1665795894e-2f;
  y = y * r + 1.6666665459e-1f;
  y = y * r + 5.0000001201e-1f;
  y = y * r * r + r + 1.0f;
  // Writes n straight into the exponent bits of a float, which gives 2^n. For x = -1, n is -1 and
  // scale 0.5, r is about -0.307 and y about 0.736, so the result is about 0.368.
  const float scale = std::bit_cast<float>(static_cast<std::uint32_t>(n + 127) << 23);
  return y * scale;
}

// erf by Abramowitz and Stegun 7.1.26 (absolute error below 1.5e-7).
inline float fast_erf(float x) {
  // The approximation holds for non-negative input only. As erf is odd, it is computed on the
  // absolute value and the sign is put back at the end.
  const float ax = x < 0.0f ? -x : x;
  const float t = 1.0f / (1.0f + 0.3275911f * ax);
  float p = 1.061405429f;
  p = p * t - 1.453152027f;
  p = p * t + 1.421413741f;
  p = p * t - 0.284496736f;
  p = p * t + 0.254829592f;
  const float e = 1.0f - p * t * fast_exp(-ax * ax);
  return x < 0.0f ? -e : e;
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void gelu(float* v, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const float x = v[i];
    v[i] = 0.5f * x * (1.0f + fast_erf(x * 0.70710678118654752f));
  }
}

// The tanh approximation of the same curve. For x = 1, u is about 0.834, th about 0.682 and the
// result again about 0.841, but a model should run with the form its configuration names.
__attribute__((target_clones("avx512f", "avx2", "default")))
void gelu_tanh(float* v, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    const float x = v[i];
    const float u = 0.7978845608028654f * (x + 0.044715f * x * x * x);
    // tanh(u) = 1 - 2 / (exp(2u) + 1), stable at both ends
    const float th = 1.0f - 2.0f / (fast_exp(2.0f * u) + 1.0f);
    v[i] = 0.5f * x * (1.0f + th);
  }
}

void relu(float* v, std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) v[i] = std::max(v[i], 0.0f);
}

// x[row] = LayerNorm(x[row] + add[row]) for every row; `add` may be null.
__attribute__((target_clones("avx512f", "avx2", "default")))
void add_layer_norm(float* x, const float* add, std::size_t rows, std::size_t width, const float* gamma,
                    const float* beta, float eps) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = x + r * width;
    if (add) {
      const float* a = add + r * width;
      for (std::size_t i = 0; i < width; ++i) row[i] += a[i];
    }
    float mean = 0.0f;
    for (std::size_t i = 0; i < width; ++i) mean += row[i];
    mean /= static_cast<float>(width);
    float var = 0.0f;
    for (std::size_t i = 0; i < width; ++i) {
      const float d = row[i] - mean;
      var += d * d;
    }
    var /= static_cast<float>(width);
    // With a positive eps, a row of equal values has a finite factor here; its differences from
    // the mean are all 0, so the row becomes beta.
    const float inv = 1.0f / std::sqrt(var + eps);
    for (std::size_t i = 0; i < width; ++i) row[i] = (row[i] - mean) * inv * gamma[i] + beta[i];
  }
}

// out = in * W^T + b, with W of shape (out_dim, in_dim) as a Linear layer stores it.
void linear(const float* in, std::size_t rows, std::size_t in_dim, const float* w, const float* b,
            std::size_t out_dim, float* out) {
  // The bias is copied into every output row first, and the product is then added on top because
  // the last scale factor of the call is 1. For this reason out must not overlap in.
  for (std::size_t r = 0; r < rows; ++r) std::memcpy(out + r * out_dim, b, out_dim * sizeof(float));
  cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, static_cast<int>(rows), static_cast<int>(out_dim),
              static_cast<int>(in_dim), 1.0f, in, static_cast<int>(in_dim), w, static_cast<int>(in_dim), 1.0f, out,
              static_cast<int>(out_dim));
}

__attribute__((target_clones("avx512f", "avx2", "default")))
void softmax_rows(float* s, const float* bias, std::size_t rows, std::size_t width) {
  for (std::size_t r = 0; r < rows; ++r) {
    float* row = s + r * width;
    for (std::size_t j = 0; j < width; ++j) row[j] += bias[j];
    // Subtracting the row's maximum makes the largest exponential 1, so nothing overflows and the
    // sum is at least 1. Scores 2 and 1 become 1 and 0.368, then 0.731 and 0.269.
    float mx = row[0];
    for (std::size_t j = 1; j < width; ++j) mx = row[j] > mx ? row[j] : mx;
    for (std::size_t j = 0; j < width; ++j) row[j] = fast_exp(row[j] - mx);
    float sum = 0.0f;
    for (std::size_t j = 0; j < width; ++j) sum += row[j];
    const float inv = 1.0f / sum;
    for (std::size_t j = 0; j < width; ++j) row[j] *= inv;
  }
}

}  // namespace

std::expected<Config, std::string> parse_config(std::string_view json_text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(json_text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!doc.is_object()) return std::unexpected("configuration is not a JSON object");
  Config c;
  struct SizeKey {
    const char* key;
    std::size_t* target;
    std::optional<std::size_t> fallback;
  };
  // An entry without a fallback is required. The first bad key in this order ends the parse and is
  // the one the error names.
  const SizeKey keys[] = {
      {"vocab_size", &c.vocab_size, std::nullopt},
      {"hidden_size", &c.hidden_size, std::nullopt},
      {"num_hidden_layers", &c.num_hidden_layers, std::nullopt},
      {"num_attention_heads", &c.num_attention_heads, std::nullopt},
      {"intermediate_size", &c.intermediate_size, std::nullopt},
      {"max_position_embeddings", &c.max_position_embeddings, 512},
      {"type_vocab_size", &c.type_vocab_size, 2},
  };
  for (const auto& k : keys) {
    auto v = read_size(doc, k.key, k.fallback);
    if (!v) return std::unexpected(v.error());
    *k.target = *v;
  }
  // An absent or null key leaves the value that Config starts with. An unknown name is an error,
  // since a different activation would give wrong vectors without any other sign.
  if (const auto it = doc.find("hidden_act"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected("field `hidden_act` is not a text");
    const auto act = it->get<std::string>();
    if (act == "gelu")
      c.hidden_act = Activation::Gelu;
    else if (act == "gelu_new" || act == "gelu_pytorch_tanh" || act == "gelu_fast")
      c.hidden_act = Activation::GeluTanh;
    else if (act == "relu")
      c.hidden_act = Activation::Relu;
    else
      return std::unexpected("unknown variant `" + act + "` of `hidden_act`, expected gelu, gelu_new, "
                             "gelu_pytorch_tanh, gelu_fast or relu");
  }
  if (const auto it = doc.find("layer_norm_eps"); it != doc.end() && !it->is_null()) {
    if (!it->is_number()) return std::unexpected("field `layer_norm_eps` is not a number");
    c.layer_norm_eps = it->get<double>();
  }
  // forward adds one learned row per position index, so a model trained with another position
  // scheme cannot be run here.
  if (const auto it = doc.find("position_embedding_type"); it != doc.end() && !it->is_null()) {
    if (!it->is_string() || it->get<std::string>() != "absolute")
      return std::unexpected("unsupported `position_embedding_type`, expected \"absolute\"");
  }
  return c;
}

// The tensor pointers own nothing. Holding source here keeps the weights they were taken from
// alive as long as the encoder.
struct Encoder::Impl {
  Config cfg;
  std::shared_ptr<safetensors::WeightSource> source;
  const float* word = nullptr;
  const float* position = nullptr;
  const float* token_type = nullptr;
  const float* emb_ln_g = nullptr;
  const float* emb_ln_b = nullptr;
  // The ln1 pair normalises after the attention step and the ln2 pair after the feed-forward step.
  // Each weight matrix has one row per output value.
  struct Layer {
    const float *q_w, *q_b, *k_w, *k_b, *v_w, *v_b;
    const float *ao_w, *ao_b, *ln1_g, *ln1_b;
    const float *i_w, *i_b, *o_w, *o_b, *ln2_g, *ln2_b;
  };
  std::vector<Layer> layers;

  // Work buffers, grown to the longest sequence seen and reused.
  std::size_t capacity = 0;
  // x carries the hidden states from layer to layer, and tmp receives a step's output before it is
  // added to x. scores holds the n by n table of a single head and is reused for the next one.
  std::vector<float> x, q, k, v, ctx, tmp, inter, scores, mask_bias;

  // The buffers can be longer than the current sequence, so the loops must go by n and not by
  // their size. capacity is set last: if an allocation throws, the next call tries again.
  void reserve(std::size_t n) {
    if (n <= capacity) return;
    const std::size_t h = cfg.hidden_size;
    x.resize(n * h);
    q.resize(n * h);
    k.resize(n * h);
    v.resize(n * h);
    ctx.resize(n * h);
    tmp.resize(n * h);
    inter.resize(n * cfg.intermediate_size);
    scores.resize(n * n);
    mask_bias.resize(n);
    capacity = n;
  }
};

Encoder::Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// These members are defined here because unique_ptr can delete Impl only where the type is
// complete. A moved-from encoder has no Impl, so config and forward must not be called on it.
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

const Config& Encoder::config() const { return impl_->cfg; }

std::expected<Encoder, std::string> Encoder::create(const Config& config,
                                                    std::shared_ptr<safetensors::WeightSource> weights) {
  // The zero tests come first because the remainder would otherwise divide by zero. Each head
  // takes an equal slice of the hidden vector, for example 384 / 12 = 32 values.
  if (config.hidden_size == 0 || config.num_attention_heads == 0 ||
      config.hidden_size % config.num_attention_heads != 0)
    return std::unexpected("hidden_size " + std::to_string(config.hidden_size) +
                           " is not a positive multiple of num_attention_heads " +
                           std::to_string(config.num_attention_heads));
  if (config.vocab_size == 0 || config.type_vocab_size == 0 || config.max_position_embeddings == 0 ||
      config.intermediate_size == 0)
    return std::unexpected("vocab_size, type_vocab_size, max_position_embeddings and intermediate_size must be positive");
  // Written as a negation so that NaN is rejected as well.
  if (!(config.layer_norm_eps >= 0.0)) return std::unexpected("layer_norm_eps must not be negative");

  auto impl = std::make_unique<Impl>();
  impl->cfg = config;
  impl->source = weights;
  // Checkpoints either name tensors bare or put "bert." in front of the same names.
  const std::string prefix = weights->contains("embeddings.word_embeddings.weight") ? ""
                             : weights->contains("bert.embeddings.word_embeddings.weight") ? "bert."
                                                                                          : "";
  std::string failure;
  // Once one tensor has failed, later calls return null without a lookup. The calls below can
  // therefore run on unchecked, and the error names the first tensor that was wrong.
  auto get = [&](const std::string& name, std::vector<std::size_t> shape) -> const float* {
    if (!failure.empty()) return nullptr;
    auto w = weights->get(prefix + name);
    if (!w) {
      failure = w.error();
      return nullptr;
    }
    // forward computes offsets from the configured sizes alone, so a smaller tensor would be read
    // past its end.
    if (w->shape != shape) {
      auto dims = [](const std::vector<std::size_t>& s) {
        std::string out = "[";
        for (std::size_t i = 0; i < s.size(); ++i) out += (i ? ", " : "") + std::to_string(s[i]);
        return out + "]";
      };
      failure = "shape mismatch for " + prefix + name + ", expected " + dims(shape) + ", got " + dims(w->shape);
      return nullptr;
    }
    return w->data.data();
  };
  const std::size_t h = config.hidden_size, in = config.intermediate_size;
  impl->word = get("embeddings.word_embeddings.weight", {config.vocab_size, h});
  impl->position = get("embeddings.position_embeddings.weight", {config.max_position_embeddings, h});
  impl->token_type = get("embeddings.token_type_embeddings.weight", {config.type_vocab_size, h});
  impl->emb_ln_g = get("embeddings.LayerNorm.weight", {h});
  impl->emb_ln_b = get("embeddings.LayerNorm.bias", {h});
  for (std::size_t l = 0; l < config.num_hidden_layers && failure.empty(); ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    Impl::Layer L{};
    L.q_w = get(p + "attention.self.query.weight", {h, h});
    L.q_b = get(p + "attention.self.query.bias", {h});
    L.k_w = get(p + "attention.self.key.weight", {h, h});
    L.k_b = get(p + "attention.self.key.bias", {h});
    L.v_w = get(p + "attention.self.value.weight", {h, h});
    L.v_b = get(p + "attention.self.value.bias", {h});
    L.ao_w = get(p + "attention.output.dense.weight", {h, h});
    L.ao_b = get(p + "attention.output.dense.bias", {h});
    L.ln1_g = get(p + "attention.output.LayerNorm.weight", {h});
    L.ln1_b = get(p + "attention.output.LayerNorm.bias", {h});
    L.i_w = get(p + "intermediate.dense.weight", {in, h});
    L.i_b = get(p + "intermediate.dense.bias", {in});
    L.o_w = get(p + "output.dense.weight", {h, in});
    L.o_b = get(p + "output.dense.bias", {h});
    L.ln2_g = get(p + "output.LayerNorm.weight", {h});
    L.ln2_b = get(p + "output.LayerNorm.bias", {h});
    impl->layers.push_back(L);
  }
  // This test must come before the encoder is built, because after a failure some of the pointers
  // are null.
  if (!failure.empty()) return std::unexpected(failure);
  return Encoder(std::move(impl));
}

// The result has hidden_size floats per position, without any pooling. It points into the
// encoder's own buffer, so the next call overwrites it and the caller must copy what it wants to
// keep.
std::expected<std::span<const float>, std::string> Encoder::forward(std::span<const std::uint32_t> ids,
                                                                    std::span<const std::uint32_t> type_ids,
                                                                    std::span<const std::uint32_t> mask) {
  Impl& m = *impl_;
  const Config& c = m.cfg;
  const std::size_t n = ids.size();
  if (n == 0) return std::unexpected("empty input: no positions to encode");
  if (type_ids.size() != n || mask.size() != n)
    return std::unexpected("input ids, token type ids and attention mask differ in length");
  if (n > c.max_position_embeddings)
    return std::unexpected("sequence of " + std::to_string(n) + " positions exceeds max_position_embeddings " +
                           std::to_string(c.max_position_embeddings));
  // Ids are used as row numbers into the weight tables, so all of them are checked before the
  // first table is read.
  for (std::size_t i = 0; i < n; ++i) {
    if (ids[i] >= c.vocab_size)
      return std::unexpected("token id " + std::to_string(ids[i]) + " is outside the vocabulary of " +
                             std::to_string(c.vocab_size) + " entries");
    if (type_ids[i] >= c.type_vocab_size)
      return std::unexpected("token type id " + std::to_string(type_ids[i]) + " is outside type_vocab_size " +
                             std::to_string(c.type_vocab_size));
  }
  m.reserve(n);
  const std::size_t h = c.hidden_size, in = c.intermediate_size;
  const std::size_t heads = c.num_attention_heads, d = h / heads;
  const auto eps = static_cast<float>(c.layer_norm_eps);

  // Embeddings.
  float* x = m.x.data();
  for (std::size_t i = 0; i < n; ++i) {
    const float* w = m.word + static_cast<std::size_t>(ids[i]) * h;
    const float* p = m.position + i * h;
    const float* t = m.token_type + static_cast<std::size_t>(type_ids[i]) * h;
    float* row = x + i * h;
    for (std::size_t j = 0; j < h; ++j) row[j] = w[j] + p[j] + t[j];
  }
  add_layer_norm(x, nullptr, n, h, m.emb_ln_g, m.emb_ln_b, eps);

  // A masked key gets the lowest float added to its score, as the published BERT does.
  for (std::size_t j = 0; j < n; ++j) m.mask_bias[j] = mask[j] ? 0.0f : std::numeric_limits<float>::lowest();

  // Dot products grow with the number of values per head. Dividing by the square root, about 5.66
  // for 32 values, keeps the softmax from settling on a single position.
  const float scale = 1.0f / std::sqrt(static_cast<float>(d));
  const int N = static_cast<int>(n), H = static_cast<int>(h), D = static_cast<int>(d);
  for (const auto& L : m.layers) {
    linear(x, n, h, L.q_w, L.q_b, h, m.q.data());
    linear(x, n, h, L.k_w, L.k_b, h, m.k.data());
    linear(x, n, h, L.v_w, L.v_b, h, m.v.data());
    // The heads are not copied apart: each is a band of d columns in q, k and v, reached by an
    // offset with the full row width as stride. With d = 32, head 2 starts at column 64.
    for (std::size_t hd = 0; hd < heads; ++hd) {
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, N, N, D, scale, m.q.data() + hd * d, H,
                  m.k.data() + hd * d, H, 0.0f, m.scores.data(), N);
      // A masked position ends up with a weight of about 1e-38 or less, not exactly 0. If every
      // position is masked, the bias swamps all scores and the weights come out equal.
      softmax_rows(m.scores.data(), m.mask_bias.data(), n, n);
      // Each head writes its weighted sum of the values into its own band of ctx. After the last
      // head, ctx holds all of them side by side, ready for the dense layer that mixes them.
      cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, N, D, N, 1.0f, m.scores.data(), N,
                  m.v.data() + hd * d, H, 0.0f, m.ctx.data() + hd * d, H);
    }
    linear(m.ctx.data(), n, h, L.ao_w, L.ao_b, h, m.tmp.data());
    // Adds the attention output to x and normalises in place, so x must stay untouched until here.
    // The feed-forward step below follows the same pattern with its wider inter buffer.
    add_layer_norm(x, m.tmp.data(), n, h, L.ln1_g, L.ln1_b, eps);

    linear(x, n, h, L.i_w, L.i_b, in, m.inter.data());
    switch (c.hidden_act) {
      case Activation::Gelu: gelu(m.inter.data(), n * in); break;
      case Activation::GeluTanh: gelu_tanh(m.inter.data(), n * in); break;
      case Activation::Relu: relu(m.inter.data(), n * in); break;
    }
    linear(m.inter.data(), n, in, L.o_w, L.o_b, h, m.tmp.data());
    add_layer_norm(x, m.tmp.data(), n, h, L.ln2_g, L.ln2_b, eps);
  }
  return std::span<const float>(x, n * h);
}

}  // namespace tovrel::bert
