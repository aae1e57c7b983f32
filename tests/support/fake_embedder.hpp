#pragma once
// An embedding source whose vectors the test chooses: by exact text, else a fallback
// function; it can be made to fail, and it counts its calls.
#include <atomic>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-embed/embedder.hpp"

namespace tovrel::testing {

class FakeEmbedder final : public EmbeddingProvider {
 public:
  std::expected<std::vector<double>, std::string> embed(std::string_view text) override {
    std::lock_guard lock(mutex_);
    ++calls;
    if (fail) return std::unexpected(failure);
    if (auto it = vectors.find(std::string(text)); it != vectors.end()) return it->second;
    return fallback(text);
  }
  std::size_t dimensions() const override { return kEmbeddingDimensions; }
  std::string_view model_id() const override { return model; }

  std::map<std::string, std::vector<double>> vectors;
  std::function<std::vector<double>(std::string_view)> fallback = [](std::string_view) {
    return std::vector<double>{0.0, 0.0};
  };
  bool fail = false;
  std::string failure = "model files missing";  // the error text while `fail` is set
  std::string model = "fake-model";
  std::atomic<int> calls{0};

 private:
  std::mutex mutex_;
};

}  // namespace tovrel::testing
