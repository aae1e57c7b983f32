#pragma once
// Embeddings computed off the daemon's worker threads. The embedding provider's embed() blocks
// (a model forward pass, or a model load on first use), so it runs on a small pool of its own
// and the awaiting handler resumes on its own executor.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "tovrel-embed/embedder.hpp"

namespace tovrel {

// An embedding started at construction on the embedding pool, so the caller can do other work
// meanwhile; get() waits for it. An exception thrown by the provider becomes the error text.
// Dropping one that is never awaited is safe: its result is thrown away when it arrives.
class PendingEmbedding {
 public:
  using Result = std::expected<std::vector<double>, std::string>;
  PendingEmbedding(std::shared_ptr<EmbeddingProvider> embedder, std::string text);
  // Call once.
  boost::asio::awaitable<Result> get();

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Starts an embedding and waits for it.
boost::asio::awaitable<PendingEmbedding::Result> embed_off_workers(std::shared_ptr<EmbeddingProvider> embedder,
                                                                   std::string text);

}  // namespace tovrel
