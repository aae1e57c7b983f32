#pragma once
// Sentence embeddings of 384 values from the local model, loaded on first use.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-embed/model_files.hpp"

namespace tovrel {

inline constexpr std::string_view kEmbeddingModelId = "sentence-transformers/all-MiniLM-L6-v2";
inline constexpr std::size_t kEmbeddingDimensions = 384;

// A shared embedding source; implementations are safe to call from any thread.
class EmbeddingProvider {
 public:
  // The embedding of one text, or an error text. Blocking: the daemon runs it off its
  // request workers and awaits the result.
  virtual std::expected<std::vector<double>, std::string> embed(std::string_view text) = 0;
  virtual std::size_t dimensions() const = 0;
  virtual std::string_view model_id() const = 0;
  virtual ~EmbeddingProvider() = default;
};

// The embedding of one text with a loaded model: encode without special tokens, keep the first
// 256 ids, run the encoder with token type 0, and average the last hidden states over all
// positions (padding included), widened to 64-bit. Not normalised.
std::expected<std::vector<double>, std::string> compute_embedding(LoadedModel& model, std::string_view text);

class Embedder final : public EmbeddingProvider {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;

  // Loads nothing and cannot fail. Without a base directory the model lives under the home
  // directory. `clock` replaces the monotonic clock (tests).
  explicit Embedder(std::optional<std::filesystem::path> base_dir, Clock clock = {});

  std::expected<std::vector<double>, std::string> embed(std::string_view text) override;
  std::size_t dimensions() const override { return kEmbeddingDimensions; }
  std::string_view model_id() const override { return model_id_; }

 private:
  std::chrono::steady_clock::time_point now() const;

  std::string model_id_;
  std::optional<std::filesystem::path> base_dir_;
  // Held for one whole embedding: texts are embedded one at a time.
  std::mutex model_mutex_;
  std::optional<LoadedModel> model_;
  std::mutex failure_mutex_;
  std::optional<std::chrono::steady_clock::time_point> last_failure_;
  // One load at a time; callers that waited for a load take its outcome.
  std::mutex load_mutex_;
  std::atomic<std::uint64_t> loads_finished_{0};
  std::string last_load_error_;  // guarded by load_mutex_
  Clock clock_;
};

}  // namespace tovrel
