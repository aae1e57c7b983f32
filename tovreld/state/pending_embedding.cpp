#include "state/pending_embedding.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>

#include "tovrel-core/async.hpp"
#include "tovrel-format/memory_checks.hpp"

namespace tovrel {

// Every device keeps the embedding of a copy another one sent only up to this many values.
static_assert(kEmbeddingDimensions <= kMaxEmbeddingValues, "the vault's other devices would drop its embeddings");

namespace {

namespace asio = boost::asio;

asio::thread_pool& embedding_pool() {
  // The embedder runs one text at a time; two threads let a slow model load on one not hold up
  // a caller whose model is already there (tests run several states in one process).
  static asio::thread_pool pool(2);
  return pool;
}

asio::awaitable<PendingEmbedding::Result> run_embed(std::shared_ptr<EmbeddingProvider> embedder, std::string text) {
  try {
    co_return embedder->embed(text);
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  } catch (...) {
    co_return std::unexpected(std::string("unknown failure of the embedder"));
  }
}

}  // namespace

struct PendingEmbedding::Shared {
  std::mutex mutex;
  std::optional<Result> result;  // guarded by mutex
  async::Notify done;
};

PendingEmbedding::PendingEmbedding(std::shared_ptr<EmbeddingProvider> embedder, std::string text)
    : shared_(std::make_shared<Shared>()) {
  asio::co_spawn(embedding_pool(), run_embed(std::move(embedder), std::move(text)),
                 [shared = shared_](std::exception_ptr failure, Result result) {
                   {
                     std::lock_guard lock(shared->mutex);
                     shared->result = failure ? Result(std::unexpected(std::string("the embedding was abandoned")))
                                              : std::move(result);
                   }
                   shared->done.notify_one();
                 });
}

asio::awaitable<PendingEmbedding::Result> PendingEmbedding::get() {
  for (;;) {
    {
      std::lock_guard lock(shared_->mutex);
      if (shared_->result) co_return std::move(*shared_->result);
    }
    // A notification that came after the look above is kept as a permit, so none is missed.
    co_await shared_->done.notified();
  }
}

asio::awaitable<PendingEmbedding::Result> embed_off_workers(std::shared_ptr<EmbeddingProvider> embedder,
                                                            std::string text) {
  co_return co_await PendingEmbedding(std::move(embedder), std::move(text)).get();
}

}  // namespace tovrel
