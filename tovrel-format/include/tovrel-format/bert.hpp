#pragma once
// BERT encoder on the CPU in 32-bit floats: word + position + token-type embeddings with
// LayerNorm, then N transformer layers (multi-head self-attention and a feed-forward block,
// each with a residual connection and LayerNorm). No pooler. Matrix products go through
// OpenBLAS; weights stay where the weight source keeps them (the file mapping for F32).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-format/safetensors.hpp"

namespace tovrel::bert {

enum class Activation { Gelu, GeluTanh, Relu };

// The keys of a Hugging Face BERT config.json that the encoder uses.
struct Config {
  std::size_t vocab_size = 0;
  std::size_t hidden_size = 0;
  std::size_t num_hidden_layers = 0;
  std::size_t num_attention_heads = 0;
  std::size_t intermediate_size = 0;
  Activation hidden_act = Activation::Gelu;
  std::size_t max_position_embeddings = 512;
  std::size_t type_vocab_size = 2;
  double layer_norm_eps = 1e-12;
};

std::expected<Config, std::string> parse_config(std::string_view json_text);

class Encoder {
 public:
  // Checks every weight's presence and shape. Names are looked up without a prefix first,
  // then with "bert." in front.
  static std::expected<Encoder, std::string> create(const Config& config,
                                                    std::shared_ptr<safetensors::WeightSource> weights);

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  const Config& config() const;

  // The last hidden states, n rows of hidden_size values (row-major), for one sequence of
  // n = ids.size() positions. `type_ids` and `mask` have n entries each; a mask entry of 0
  // keeps that position out of every position's attention. The view stays valid until the
  // next call. One call at a time: the encoder reuses its work buffers.
  std::expected<std::span<const float>, std::string> forward(std::span<const std::uint32_t> ids,
                                                             std::span<const std::uint32_t> type_ids,
                                                             std::span<const std::uint32_t> mask);

 private:
  struct Impl;
  explicit Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovrel::bert
