// POST /memories in a vault of 100 000 memories, the handler driven in-process (no sockets):
//   BM_CaptureEpisodic   unique episodic captures, never embedded;
//   BM_CaptureSemantic   unique 32-token semantic captures, embedded by a model with the published
//                        model's shapes (6 layers, hidden 384, 12 heads, intermediate 1536,
//                        vocabulary 30522) and random weights, automatic links on (5, 0.35).
//   BM_ScreenAndSelect   the embedding index's part of a semantic capture alone (no write).
// Each iteration is timed alone; the counters give the median and the 90th percentile in ms and
// how many captures were stored (the rest were answered as skipped). BM_CaptureEpisodic also
// counts the pages the store's connection wrote to the log per capture (log_pages), and runs
// TOVREL_BENCH_PRAGMAS on that connection first: statements to compare, for example
// "DROP INDEX idx_tovrels_unsynced;" for what one index costs a capture.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <random>
#include <vector>

#include <nlohmann/json.hpp>
#include <sqlite3.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "routes/memories.hpp"
#include "support/bench_vault.hpp"
#include "support/vault_generator.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-embed/embedder.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/qem.hpp"
#include "tovrel-format/store_save.hpp"

namespace {

namespace asio = boost::asio;
using namespace tovrel;

// A copy of the generated vault per benchmark, removed at the end.
struct BenchVault : bench::VaultCopy {
  explicit BenchVault(bool with_model) : VaultCopy("capture", {.warm_index = true, .with_model = with_model}) {
    state.events = std::make_shared<EventChannel>(kEventChannelCapacity);
    state.noise_ignored_sources = {"ai-session", "ai-tool"};
    state.auto_link = AutoLinkSettings{5, 0.35};
  }
};

http::Response capture(const http::Handler& handler, const std::string& body) {
  http::Request request;
  request.method = "POST";
  request.target = request.path = "/memories";
  request.headers.add("content-type", "application/json");
  request.body = body;
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, handler(request), asio::use_future);
  ioc.run();
  return done.get();
}

void report(benchmark::State& state, std::vector<double>& ms, int stored) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["stored"] = stored;
  state.counters["captures"] = static_cast<double>(ms.size());
}

// Pages the store's connection has written to the log since it opened (commits and spills).
double log_pages_written(BenchVault& vault) {
  int pages = 0;
  int highest = 0;
  auto guard = vault.state.store->lock_blocking();
  guard->with_connection(
      [&](sql::Connection& c) { sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &pages, &highest, 0); });
  return pages;
}

template <class MakeBody>
void run_captures(benchmark::State& state, BenchVault& vault, MakeBody make_body) {
  const http::Handler handler = memory_routes(vault.state).front().handler;
  std::vector<double> ms;
  int stored = 0;
  int i = 0;
  for (auto _ : state) {
    const std::string body = make_body(i++);
    const auto t0 = std::chrono::steady_clock::now();
    const http::Response r = capture(handler, body);
    const auto t1 = std::chrono::steady_clock::now();
    ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    if (r.status != 200) state.SkipWithError(("capture failed: " + r.body).c_str());
    if (r.body.find("\"skipped\":false") != std::string::npos) ++stored;
  }
  report(state, ms, stored);
}

// Argument 1 runs the same with "PRAGMA synchronous = NORMAL" (WAL commits without an fsync), to
// show how much of the wall time is the disk's.
void BM_CaptureEpisodic(benchmark::State& state) {
  BenchVault vault(false);
  {
    auto guard = vault.state.store->lock_blocking();
    guard->with_connection([&](sql::Connection& c) {
      if (state.range(0) == 1) (void)c.exec("PRAGMA synchronous = NORMAL;");
      if (const char* pragmas = std::getenv("TOVREL_BENCH_PRAGMAS")) {
        if (auto ok = c.exec(pragmas); !ok) state.SkipWithError(ok.error().to_string().c_str());
      }
    });
  }
  bench::TextGenerator texts(99);
  const double pages_before = log_pages_written(vault);
  run_captures(state, vault, [&](int i) {
    return nlohmann::json{{"content", texts.next().content + " (capture " + std::to_string(i) + ")"}}.dump();
  });
  if (state.iterations() > 0) {
    state.counters["log_pages"] = (log_pages_written(vault) - pages_before) / static_cast<double>(state.iterations());
  }
}

// A 32-token text: 31 words that are one token each in the generated model's vocabulary, then
// "w<unique>" (a filler entry of the vocabulary) that makes every text unique.
std::string capture_like_text(std::mt19937_64& rng, int unique) {
  static const std::vector<std::string> words = {
      "the",     "quick", "brown", "fox",  "jump", "hello", "world", "memory", "cafe", "meeting", "project", "deadline",
      "friday", "remember", "user", "prefers", "dark", "mode", "is", "on", "a", "to", "of", "and", "in", "we"};
  std::string text;
  for (int w = 0; w < 31; ++w) text += words[rng() % words.size()] + " ";
  return text + "w" + std::to_string(unique);
}

void BM_CaptureSemantic(benchmark::State& state) {
  BenchVault vault(true);
  std::mt19937_64 rng(7);
  run_captures(state, vault, [&](int i) {
    return nlohmann::json{{"content", capture_like_text(rng, 100 + i % 29000)}, {"layer", "semantic"}}.dump();
  });
}

// The embedding index's share of a semantic capture, without the write: the screening scan of
// the whole vault, then the near-duplicate and the automatic-link selections (each re-checks its
// candidates against the stored 64-bit values). Queries are embeddings of capture-like texts.
void BM_ScreenAndSelect(benchmark::State& state) {
  BenchVault vault(true);
  std::mt19937_64 rng(11);
  std::vector<std::vector<double>> queries;
  for (int i = 0; i < 20; ++i) {
    auto embedded = vault.state.embedder->embed(capture_like_text(rng, 100 + i));
    if (!embedded) {
      state.SkipWithError("embedding failed");
      return;
    }
    queries.push_back(std::move(*embedded));
  }
  auto guard = vault.state.store->lock_blocking();
  std::vector<double> total_ms, scan_ms;
  std::size_t i = 0;
  guard->with_connection([&](sql::Connection& conn) {
    for (auto _ : state) {
      const std::vector<double>& q = queries[i++ % queries.size()];
      const auto t0 = std::chrono::steady_clock::now();
      auto index = synced_embedding_index(conn);
      if (!index) {
        state.SkipWithError("index");
        return;
      }
      const EmbeddingIndex::Scores scores = (*index)->score(q);
      const auto t1 = std::chrono::steady_clock::now();
      EmbeddingIndex::Selection near;
      near.limit = 1;
      near.min_similarity = kNearDuplicateSimilarity;
      EmbeddingIndex::Selection links;
      links.limit = 5;
      links.min_similarity = 0.35;
      links.exclude_quarantined = true;
      auto a = (*index)->select(conn, scores, near);
      auto b = (*index)->select(conn, scores, links);
      const auto t2 = std::chrono::steady_clock::now();
      if (!a || !b) state.SkipWithError("select");
      total_ms.push_back(std::chrono::duration<double, std::milli>(t2 - t0).count());
      scan_ms.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    }
  });
  std::sort(scan_ms.begin(), scan_ms.end());
  if (!scan_ms.empty()) state.counters["scan_median_ms"] = scan_ms[scan_ms.size() / 2];
  report(state, total_ms, 0);
}

// The embedding alone, for the share of the semantic capture that is the model's.
void BM_Embed32Tokens(benchmark::State& state) {
  BenchVault vault(true);
  std::vector<double> ms;
  int i = 0;
  for (auto _ : state) {
    const std::string text = "the quick brown fox is on a friday meeting and we remember the project deadline of "
                             "the user who prefers dark mode in the cafe and to jump w" +
                             std::to_string(100 + i++);
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(vault.state.embedder->embed(text));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, ms, 0);
}

BENCHMARK(BM_Embed32Tokens)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureEpisodic)->Arg(0)->Arg(1)->Iterations(2000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureSemantic)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ScreenAndSelect)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
