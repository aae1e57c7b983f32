#include "tovrel-embed/bert.hpp"

#include <sched.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "kernels.hpp"
#include "tovrel-core/huge_page_allocator.hpp"
#include "work_team.hpp"

namespace tovrel::bert {

namespace {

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

// Half of the processors this process may run on, at least 1 and at most 4: one text's
// forward pass gains little from more at these sizes, and searches keep the other cores.
std::size_t default_threads() {
  std::size_t cpus = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cpus / 2, 1, 4);
}

std::expected<detail::Isa, std::string> isa_of(Kernels kernels) {
  switch (kernels) {
    case Kernels::Automatic: return detail::widest_isa();
    case Kernels::Avx512:
      if (detail::isa_supported(detail::Isa::Avx512)) return detail::Isa::Avx512;
      return std::unexpected("this processor (or operating system) does not support the AVX-512 kernels");
    case Kernels::Avx2:
      if (detail::isa_supported(detail::Isa::Avx2)) return detail::Isa::Avx2;
      return std::unexpected("this processor (or operating system) does not support the AVX2 kernels");
    case Kernels::Portable: return detail::Isa::Portable;
  }
  return std::unexpected("unknown kernel choice");
}

Kernels kernels_of(detail::Isa isa) {
  switch (isa) {
    case detail::Isa::Avx512: return Kernels::Avx512;
    case detail::Isa::Avx2: return Kernels::Avx2;
    case detail::Isa::Portable: break;
  }
  return Kernels::Portable;
}

// Buffers laid out one after another in one allocation, each on its own cache lines.
class Arena {
 public:
  // Reserves `floats` values and returns their offset.
  std::size_t add(std::size_t floats) {
    const std::size_t at = total_;
    total_ += (floats + kLine - 1) / kLine * kLine;
    return at;
  }
  // Allocates (zero-filled) what was added; earlier contents are dropped.
  void allocate() {
    storage_.assign(total_ + kLine, 0.0f);
    const auto address = reinterpret_cast<std::uintptr_t>(storage_.data());
    base_ = storage_.data() + (kLine - address / sizeof(float) % kLine) % kLine;
  }
  float* at(std::size_t offset) { return base_ + offset; }
  const float* at(std::size_t offset) const { return base_ + offset; }

 private:
  static constexpr std::size_t kLine = 64 / sizeof(float);
  std::vector<float, tovrel::detail::HugePageAllocator<float>> storage_;
  float* base_ = nullptr;
  std::size_t total_ = 0;
};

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
  if (const auto it = doc.find("position_embedding_type"); it != doc.end() && !it->is_null()) {
    if (!it->is_string() || it->get<std::string>() != "absolute")
      return std::unexpected("unsupported `position_embedding_type`, expected \"absolute\"");
  }
  return c;
}


struct Encoder::Impl {
  Impl(const Config& config, detail::Isa isa, std::size_t threads)
      : cfg(config), kernels(detail::kernels_for(isa)), team(threads) {}

  // A Linear layer packed for the kernels: offsets of its panels and padded bias in `weights`.
  struct Packed {
    detail::PanelShape shape;
    std::size_t panels = 0, bias = 0;
  };
  struct Layer {
    // Query, key and value of each head as one product: the head's columns of the three.
    std::vector<Packed> heads;
    Packed attention_out, intermediate, output;
    const float *ln1_g, *ln1_b, *ln2_g, *ln2_b;
  };
  struct Scratch {
    float *keys, *values, *scores;
  };

  Config cfg;
  const detail::Kernels& kernels;
  detail::WorkTeam team;
  std::shared_ptr<safetensors::WeightSource> source;
  const float* word = nullptr;
  const float* position = nullptr;
  const float* token_type = nullptr;
  const float* emb_ln_g = nullptr;
  const float* emb_ln_b = nullptr;
  std::vector<Layer> layers;
  Arena weights;

  // Work buffers, grown to the longest sequence seen and reused.
  std::size_t capacity = 0;
  Arena work;
  float *x = nullptr, *qkv = nullptr, *ctx = nullptr, *tmp = nullptr, *inter = nullptr, *mask_bias = nullptr;
  std::vector<Scratch> scratch;  // one per thread of the team

  std::size_t head_size() const { return cfg.hidden_size / cfg.num_attention_heads; }
  static std::size_t score_stride(std::size_t n) { return (n + 15) / 16 * 16; }

  void reserve(std::size_t n) {
    if (n <= capacity) return;
    const std::size_t h = cfg.hidden_size, d = head_size(), w = kernels.width;
    Arena next;
    const std::size_t ox = next.add(n * h), oqkv = next.add(n * 3 * h), octx = next.add(n * h),
                      otmp = next.add(n * h), ointer = next.add(n * cfg.intermediate_size), omask = next.add(n);
    std::vector<std::array<std::size_t, 3>> oscratch;
    for (std::size_t t = 0; t < team.threads(); ++t)
      oscratch.push_back({next.add(detail::PanelShape{d, n, w}.floats()),
                          next.add(detail::PanelShape{n, d, w}.floats()), next.add(n * score_stride(n))});
    next.allocate();
    work = std::move(next);
    x = work.at(ox), qkv = work.at(oqkv), ctx = work.at(octx), tmp = work.at(otmp), inter = work.at(ointer);
    mask_bias = work.at(omask);
    scratch.clear();
    for (const auto& o : oscratch) scratch.push_back({work.at(o[0]), work.at(o[1]), work.at(o[2])});
    capacity = n;
  }

  // C = A·B + bias on the team, in chunks of one panel by up to 64 rows; `act`, when set, is
  // applied to each chunk of C while it is still in the cache.
  void multiply(const detail::Product& p, std::size_t rows, std::optional<Activation> act = std::nullopt) {
    const std::size_t panels = p.shape.panels();
    const std::size_t group = std::max<std::size_t>(64 / kernels.rows, 1) * kernels.rows;
    const std::size_t groups = (rows + group - 1) / group;
    team.run(panels * groups, [&](std::size_t chunk, std::size_t) {
      const std::size_t panel = chunk / groups;
      const std::size_t row0 = chunk % groups * group, row1 = std::min(rows, row0 + group);
      kernels.multiply(p, row0, row1, panel, panel + 1);
      if (!act) return;
      const std::size_t col0 = panel * p.shape.width, cols = std::min(p.shape.width, p.shape.n - col0);
      const auto activate = *act == Activation::Gelu       ? kernels.gelu
                            : *act == Activation::GeluTanh ? kernels.gelu_tanh
                                                           : kernels.relu;
      for (std::size_t r = row0; r < row1; ++r) activate(p.c + r * p.ldc + col0, cols);
    });
  }

  detail::Product linear(const float* in, std::size_t in_stride, const Packed& layer, float* out) const {
    return {in, in_stride, weights.at(layer.panels), layer.shape, weights.at(layer.bias), out, layer.shape.n};
  }

  // Rows of one chunk when a product is split by rows: a whole number of register blocks, about
  // two chunks per thread, and at most 32 rows so that a panel of B is reused from the cache.
  std::size_t row_group(std::size_t rows) const {
    const std::size_t unit = kernels.rows, split = 2 * team.threads();
    const std::size_t per = (rows + split - 1) / split;
    return std::clamp((per + unit - 1) / unit * unit, unit, std::max(unit, 32 / unit * unit));
  }

  // C = A·B + bias, then x[row] = LayerNorm(x[row] + C[row]) for every row, on the team in
  // chunks of whole rows: each chunk normalises its rows as soon as it has their every column,
  // so the team meets once for both steps.
  void multiply_add_layer_norm(const detail::Product& p, std::size_t rows, const float* gamma, const float* beta) {
    const std::size_t h = cfg.hidden_size, group = row_group(rows), groups = (rows + group - 1) / group;
    const auto eps = static_cast<float>(cfg.layer_norm_eps);
    team.run(groups, [&](std::size_t chunk, std::size_t) {
      const std::size_t row0 = chunk * group, row1 = std::min(rows, row0 + group);
      kernels.multiply(p, row0, row1, 0, p.shape.panels());
      for (std::size_t r = row0; r < row1; ++r)
        kernels.add_layer_norm(x + r * h, p.c + r * p.ldc, h, gamma, beta, eps);
    });
  }

  // x[row] = LayerNorm(x[row] + add[row]) on the team, eight rows a chunk; `add` may be null.
  void add_layer_norm_rows(const float* add, std::size_t n, const float* gamma, const float* beta) {
    const std::size_t h = cfg.hidden_size;
    const auto eps = static_cast<float>(cfg.layer_norm_eps);
    team.run((n + 7) / 8, [&](std::size_t chunk, std::size_t) {
      for (std::size_t r = chunk * 8; r < std::min(n, chunk * 8 + 8); ++r)
        kernels.add_layer_norm(x + r * h, add ? add + r * h : nullptr, h, gamma, beta, eps);
    });
  }

  // Self-attention, one head a chunk from the layer's input to the head's columns of ctx: the
  // head's queries, keys and values (n rows of 3 * head_size values in the head's block of
  // qkv), scores of its queries against its keys, softmax with the mask, then the weighted
  // values. The heads need nothing of each other, so the team meets once for all of it.
  void attention(const Layer& layer, std::size_t n) {
    const std::size_t h = cfg.hidden_size, d = head_size(), w = kernels.width, stride = score_stride(n);
    const detail::PanelShape key_shape{d, n, w}, value_shape{n, d, w};
    const float scale = 1.0f / std::sqrt(static_cast<float>(d));
    team.run(cfg.num_attention_heads, [&](std::size_t head, std::size_t slot) {
      const Scratch& s = scratch[slot];
      const Packed& packed = layer.heads[head];
      float* block = qkv + head * n * 3 * d;
      kernels.multiply(linear(x, h, packed, block), 0, n, 0, packed.shape.panels());
      detail::pack_panels(block + d, 3 * d, true, key_shape, s.keys);
      kernels.multiply({block, 3 * d, s.keys, key_shape, nullptr, s.scores, stride}, 0, n, 0, key_shape.panels());
      for (std::size_t r = 0; r < n; ++r) kernels.softmax(s.scores + r * stride, scale, mask_bias, n);
      detail::pack_panels(block + 2 * d, 3 * d, false, value_shape, s.values);
      kernels.multiply({s.scores, stride, s.values, value_shape, nullptr, ctx + head * d, h}, 0, n, 0,
                       value_shape.panels());
    });
  }
};

Encoder::Encoder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Encoder::Encoder(Encoder&&) noexcept = default;
Encoder& Encoder::operator=(Encoder&&) noexcept = default;
Encoder::~Encoder() = default;

const Config& Encoder::config() const { return impl_->cfg; }
Kernels Encoder::kernels() const { return kernels_of(impl_->kernels.isa); }
std::size_t Encoder::threads() const { return impl_->team.threads(); }

std::expected<Encoder, std::string> Encoder::create(const Config& config,
                                                    std::shared_ptr<safetensors::WeightSource> weights,
                                                    RunOptions options) {
  if (config.hidden_size == 0 || config.num_attention_heads == 0 ||
      config.hidden_size % config.num_attention_heads != 0)
    return std::unexpected("hidden_size " + std::to_string(config.hidden_size) +
                           " is not a positive multiple of num_attention_heads " +
                           std::to_string(config.num_attention_heads));
  if (config.vocab_size == 0 || config.type_vocab_size == 0 || config.max_position_embeddings == 0 ||
      config.intermediate_size == 0)
    return std::unexpected("vocab_size, type_vocab_size, max_position_embeddings and intermediate_size must be positive");
  if (!(config.layer_norm_eps >= 0.0)) return std::unexpected("layer_norm_eps must not be negative");
  const auto isa = isa_of(options.kernels);
  if (!isa) return std::unexpected(isa.error());

  auto impl = std::make_unique<Impl>(config, *isa, options.threads ? options.threads : default_threads());
  impl->source = weights;
  // Checkpoints either name tensors bare or put "bert." in front of the same names.
  const std::string prefix = weights->contains("embeddings.word_embeddings.weight") ? ""
                             : weights->contains("bert.embeddings.word_embeddings.weight") ? "bert."
                                                                                          : "";
  std::string failure;
  auto get = [&](const std::string& name, std::vector<std::size_t> shape) -> const float* {
    if (!failure.empty()) return nullptr;
    auto w = weights->get(prefix + name);
    if (!w) {
      failure = w.error();
      return nullptr;
    }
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

  // A Linear layer's weight and bias as they stand in the file, before packing.
  struct Source {
    const float *w, *b;
  };
  struct LayerSource {
    Source q, k, v, attention_out, intermediate, output;
  };
  std::vector<LayerSource> sources;
  for (std::size_t l = 0; l < config.num_hidden_layers && failure.empty(); ++l) {
    const std::string p = "encoder.layer." + std::to_string(l) + ".";
    LayerSource s{};
    Impl::Layer L{};
    s.q = {get(p + "attention.self.query.weight", {h, h}), get(p + "attention.self.query.bias", {h})};
    s.k = {get(p + "attention.self.key.weight", {h, h}), get(p + "attention.self.key.bias", {h})};
    s.v = {get(p + "attention.self.value.weight", {h, h}), get(p + "attention.self.value.bias", {h})};
    s.attention_out = {get(p + "attention.output.dense.weight", {h, h}), get(p + "attention.output.dense.bias", {h})};
    L.ln1_g = get(p + "attention.output.LayerNorm.weight", {h});
    L.ln1_b = get(p + "attention.output.LayerNorm.bias", {h});
    s.intermediate = {get(p + "intermediate.dense.weight", {in, h}), get(p + "intermediate.dense.bias", {in})};
    s.output = {get(p + "output.dense.weight", {h, in}), get(p + "output.dense.bias", {h})};
    L.ln2_g = get(p + "output.LayerNorm.weight", {h});
    L.ln2_b = get(p + "output.LayerNorm.bias", {h});
    sources.push_back(s);
    impl->layers.push_back(L);
  }
  if (!failure.empty()) return std::unexpected(failure);

  // Pack every Linear layer once. Query, key and value become one product per head of
  // 3 * head_size columns: the head's rows of their weights stacked, its biases side by side.
  const std::size_t width = impl->kernels.width;
  auto place = [&](std::size_t k, std::size_t n) {
    Impl::Packed p;
    p.shape = {k, n, width};
    p.panels = impl->weights.add(p.shape.floats());
    p.bias = impl->weights.add(p.shape.panels() * width);
    return p;
  };
  for (auto& L : impl->layers) {
    for (std::size_t head = 0; head < config.num_attention_heads; ++head)
      L.heads.push_back(place(h, 3 * (h / config.num_attention_heads)));
    L.attention_out = place(h, h);
    L.intermediate = place(h, in);
    L.output = place(in, h);
  }
  impl->weights.allocate();
  auto fill = [&](const Impl::Packed& p, const float* w, const float* b) {
    detail::pack_panels(w, p.shape.k, true, p.shape, impl->weights.at(p.panels));
    std::memcpy(impl->weights.at(p.bias), b, p.shape.n * sizeof(float));
  };
  const std::size_t d = h / config.num_attention_heads;
  std::vector<float> stacked(3 * d * h), joint_bias(3 * d);
  for (std::size_t l = 0; l < impl->layers.size(); ++l) {
    const auto& s = sources[l];
    auto& L = impl->layers[l];
    for (std::size_t head = 0; head < config.num_attention_heads; ++head) {
      std::size_t at = 0;
      for (const Source& part : {s.q, s.k, s.v}) {
        std::memcpy(stacked.data() + at * h, part.w + head * d * h, d * h * sizeof(float));
        std::memcpy(joint_bias.data() + at, part.b + head * d, d * sizeof(float));
        at += d;
      }
      fill(L.heads[head], stacked.data(), joint_bias.data());
    }
    fill(L.attention_out, s.attention_out.w, s.attention_out.b);
    fill(L.intermediate, s.intermediate.w, s.intermediate.b);
    fill(L.output, s.output.w, s.output.b);
  }
  // The packed copies are what the encoder reads from now on: the originals need not stay
  // resident (nor converted, for 16-bit files).
  for (std::size_t l = 0; l < impl->layers.size(); ++l) {
    const std::string p = prefix + "encoder.layer." + std::to_string(l) + ".";
    for (const char* name : {"attention.self.query.weight", "attention.self.key.weight", "attention.self.value.weight",
                             "attention.output.dense.weight", "intermediate.dense.weight", "output.dense.weight"})
      weights->release(p + name);
  }
  return Encoder(std::move(impl));
}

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

  // Embeddings.
  for (std::size_t i = 0; i < n; ++i) {
    const float* w = m.word + static_cast<std::size_t>(ids[i]) * h;
    const float* p = m.position + i * h;
    const float* t = m.token_type + static_cast<std::size_t>(type_ids[i]) * h;
    float* row = m.x + i * h;
    for (std::size_t j = 0; j < h; ++j) row[j] = w[j] + p[j] + t[j];
  }
  m.add_layer_norm_rows(nullptr, n, m.emb_ln_g, m.emb_ln_b);

  // A masked key gets the lowest float added to its score, as the published BERT does.
  for (std::size_t j = 0; j < n; ++j) m.mask_bias[j] = mask[j] ? 0.0f : std::numeric_limits<float>::lowest();

  for (const auto& L : m.layers) {
    m.attention(L, n);
    m.multiply_add_layer_norm(m.linear(m.ctx, h, L.attention_out, m.tmp), n, L.ln1_g, L.ln1_b);
    m.multiply(m.linear(m.x, h, L.intermediate, m.inter), n, c.hidden_act);
    m.multiply_add_layer_norm(m.linear(m.inter, in, L.output, m.tmp), n, L.ln2_g, L.ln2_b);
  }
  return std::span<const float>(m.x, n * h);
}

}  // namespace tovrel::bert
