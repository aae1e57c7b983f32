#include "tovrel-embed/embedder.hpp"

#include <algorithm>

#include "tovrel-core/log.hpp"

namespace tovrel {

namespace {

constexpr std::string_view kTarget = "quelm_tovrel::embed";
// Longest input the encoder sees; the rest of a text is ignored.
constexpr std::size_t kMaxPositions = 256;
constexpr auto kRetryWindow = std::chrono::seconds(60);

}  // namespace

std::expected<std::vector<double>, std::string> compute_embedding(LoadedModel& model, std::string_view text) {
  auto enc = model.tokenizer.encode(text);
  if (!enc) return std::unexpected("Tokenization failed: " + enc.error());
  const std::size_t n = std::min(enc->ids.size(), kMaxPositions);
  // An encoding without positions has no mean (it would be 0/0 for every value).
  if (n == 0) return std::unexpected("Tokenization failed: the text has no tokens");
  const std::span<const std::uint32_t> ids(enc->ids.data(), n);
  const std::span<const std::uint32_t> mask(enc->attention_mask.data(), n);
  const std::vector<std::uint32_t> type_ids(n, 0);  // only token type 0, whatever the tokenizer says

  auto hidden = model.model.forward(ids, type_ids, mask);
  if (!hidden) return std::unexpected("BERT inference failed: " + hidden.error());
  const std::size_t width = model.model.config().hidden_size;
  std::vector<double> sum(width, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = hidden->data() + i * width;
    for (std::size_t j = 0; j < width; ++j) sum[j] += row[j];
  }
  // The mean is a 32-bit value, as the encoder's output is, then widened.
  for (auto& v : sum) v = static_cast<double>(static_cast<float>(v / static_cast<double>(n)));
  return sum;
}

Embedder::Embedder(std::optional<std::filesystem::path> base_dir, Clock clock)
    : model_id_(kEmbeddingModelId), base_dir_(std::move(base_dir)), clock_(std::move(clock)) {}

std::chrono::steady_clock::time_point Embedder::now() const {
  return clock_ ? clock_() : std::chrono::steady_clock::now();
}

std::expected<std::vector<double>, std::string> Embedder::embed(std::string_view text) {
  const std::uint64_t loads_seen = loads_finished_.load();
  bool loaded;
  {
    std::lock_guard lock(model_mutex_);
    loaded = model_.has_value();
  }
  if (!loaded) {
    {
      std::lock_guard lock(failure_mutex_);
      // A time point ahead of now counts as inside the window.
      if (last_failure_ && now() - *last_failure_ < kRetryWindow)
        return std::unexpected("embedder unavailable (retry pending)");
    }
    std::unique_lock load_lock(load_mutex_);
    if (loads_finished_.load() != loads_seen) {
      // A load finished while this call waited for it: take its outcome.
      std::lock_guard lock(model_mutex_);
      if (!model_) return std::unexpected(last_load_error_);
    } else {
      bool present;
      {
        std::lock_guard lock(model_mutex_);
        present = model_.has_value();
      }
      if (!present) {
        auto result = load_embedding_model(base_dir_, model_id_);
        if (!result) {
          log::warn(kTarget, "Embedder init failed; retrying in 60s", {{"error", result.error()}});
          {
            std::lock_guard lock(failure_mutex_);
            last_failure_ = now();
          }
          last_load_error_ = result.error();
          loads_finished_.fetch_add(1);
          return std::unexpected(result.error());
        }
        {
          std::lock_guard lock(model_mutex_);
          model_.emplace(std::move(*result));
        }
        loads_finished_.fetch_add(1);
      }
    }
  }

  std::lock_guard lock(model_mutex_);
  if (!model_) return std::unexpected("Model not initialized");
  return compute_embedding(*model_, text);
}

}  // namespace tovrel
