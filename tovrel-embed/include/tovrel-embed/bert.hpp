#pragma once
// BERT encoder on the CPU in 32-bit floats: word + position + token-type embeddings with
// LayerNorm, then N transformer layers (multi-head self-attention and a feed-forward block,
// each with a residual connection and LayerNorm). No pooler. The weights of the Linear layers
// are packed once, when the encoder is created, for our own matrix kernels (AVX-512, AVX2 or
// plain C++, chosen at run time); the embedding tables stay where the weight source keeps them
// (the file mapping for F32). One forward pass is shared by a few threads.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-embed/safetensors.hpp"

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

// The instruction set of the matrix kernels.
enum class Kernels { Automatic, Avx512, Avx2, Portable };

// How an encoder runs; the defaults suit the daemon.
struct RunOptions {
  // Threads that share one forward pass, the calling thread included. 0 takes half of the
  // processors this process may run on, at least 1 and at most 4, so that other work (searches)
  // keeps its cores. The helper threads start with the first forward pass, not before.
  std::size_t threads = 0;
  // Automatic takes the widest that the processor and the operating system support; a set
  // that they do not support makes create() fail.
  Kernels kernels = Kernels::Automatic;
};

class Encoder {
 public:
  // Checks every weight's presence and shape. Names are looked up without a prefix first,
  // then with "bert." in front.
  static std::expected<Encoder, std::string> create(const Config& config,
                                                    std::shared_ptr<safetensors::WeightSource> weights,
                                                    RunOptions options = {});

  Encoder(Encoder&&) noexcept;
  Encoder& operator=(Encoder&&) noexcept;
  ~Encoder();

  const Config& config() const;
  // What the options resolved to.
  Kernels kernels() const;
  std::size_t threads() const;

  // The last hidden states, n rows of hidden_size values (row-major), for one sequence of
  // n = ids.size() positions. `type_ids` and `mask` have n entries each; a mask entry of 0
  // keeps that position out of every position's attention. The view stays valid until the
  // next call. One call at a time: the encoder reuses its work buffers. The result is the same
  // whatever the number of threads.
  std::expected<std::span<const float>, std::string> forward(std::span<const std::uint32_t> ids,
                                                             std::span<const std::uint32_t> type_ids,
                                                             std::span<const std::uint32_t> mask);

 private:
  struct Impl;
  explicit Encoder(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tovrel::bert
