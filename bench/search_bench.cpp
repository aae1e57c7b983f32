// POST /memories/search and POST /context/assemble in a vault of 100 000 memories with
// 384-value embeddings, the handlers driven in-process (no sockets):
//   BM_SearchFts5        mode "fts5", a one-to-three-word query, limit 20;
//   BM_SearchHybrid      mode "hybrid", the query embedded by a model with the published model's
//                        shapes (6 layers, hidden 384, 12 heads, intermediate 1536, vocabulary
//                        30522) and random weights, then full-text and vector search, limit 20;
//   BM_ContextAssemble   a query with the vector dimension on (same model), default body.
// Each iteration is timed alone; the counters give the median and the 90th percentile in ms.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "routes/context.hpp"
#include "routes/search.hpp"
#include "support/bench_vault.hpp"
#include "support/vault_generator.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/tombstones.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-embed/embedder.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/qem.hpp"

namespace {

namespace asio = boost::asio;
using namespace tovrel;

struct BenchVault : bench::VaultCopy {
  explicit BenchVault(bool with_model) : VaultCopy("search", {.warm_index = true, .with_model = with_model}) {}
};

http::Response post(const http::Handler& handler, const std::string& path, const std::string& body) {
  http::Request request;
  request.method = "POST";
  request.target = request.path = path;
  request.headers.add("content-type", "application/json");
  request.body = body;
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, handler(request), asio::use_future);
  ioc.run();
  return done.get();
}

template <class MakeBody>
void run_requests(benchmark::State& state, const http::Handler& handler, const std::string& path, MakeBody make_body) {
  std::vector<double> ms;
  for (auto _ : state) {
    const std::string body = make_body();
    const auto t0 = std::chrono::steady_clock::now();
    const http::Response r = post(handler, path, body);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r.status != 200) state.SkipWithError(("request failed: " + r.body).c_str());
  }
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

// Argument 1 runs the same with "PRAGMA synchronous = NORMAL": the ledger rows' commit without
// an fsync, to show how much of the wall time is the disk's.
void BM_SearchFts5(benchmark::State& state) {
  BenchVault vault(false);
  if (state.range(0) == 1) {
    auto guard = vault.state.store->lock_blocking();
    guard->with_connection([](sql::Connection& c) { (void)c.exec("PRAGMA synchronous = NORMAL;"); });
  }
  bench::TextGenerator texts(7);
  run_requests(state, search_routes(vault.state).front().handler, "/memories/search", [&] {
    return nlohmann::json{{"query", texts.query()}, {"search_mode", "fts5"}}.dump();
  });
}

void BM_SearchHybrid(benchmark::State& state) {
  BenchVault vault(true);
  bench::TextGenerator texts(7);
  run_requests(state, search_routes(vault.state).front().handler, "/memories/search", [&] {
    return nlohmann::json{{"query", texts.query()}, {"search_mode", "hybrid"}}.dump();
  });
}

void BM_ContextAssemble(benchmark::State& state) {
  BenchVault vault(true);
  bench::TextGenerator texts(7);
  run_requests(state, context_routes(vault.state).front().handler, "/context/assemble",
               [&] { return nlohmann::json{{"query", texts.query()}}.dump(); });
}

// The vault count every search reports ("vault_total"), alone; argument 1 runs a full-text
// search (untimed) before each count, as a search request does, so the page cache holds other
// pages.
void BM_CountTovrels(benchmark::State& state) {
  BenchVault vault(false);
  bench::TextGenerator texts(7);
  std::vector<double> ms;
  auto guard = vault.state.store->lock_blocking();
  for (auto _ : state) {
    if (state.range(0) == 1) {
      const std::string q = texts.query();
      auto found = guard->with_connection(
          [&](sql::Connection& c) { return search_tovrels(c, q, 20, QuarantineFilter::Exclude); });
      benchmark::DoNotOptimize(found);
    }
    const auto t0 = std::chrono::steady_clock::now();
    auto n = guard->with_connection([](sql::Connection& c) { return count_tovrels(c); });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(n);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
}

// The full-text query alone (links attached), with the same queries as BM_SearchFts5;
// argument 1 adds the ledger rows of its results, as a search request writes them.
void BM_SearchTovrelsAlone(benchmark::State& state) {
  BenchVault vault(false);
  bench::TextGenerator texts(7);
  std::vector<double> ms;
  auto guard = vault.state.store->lock_blocking();
  for (auto _ : state) {
    const std::string q = texts.query();
    const auto t0 = std::chrono::steady_clock::now();
    auto found = guard->with_connection(
        [&](sql::Connection& c) { return search_tovrels(c, q, 20, QuarantineFilter::Exclude); });
    if (state.range(0) == 1 && found) {
      std::vector<AccessEvent> events;
      for (const Tovrel& m : *found) events.push_back(AccessEvent{m.id, "bench", AccessOp::SearchHit, std::nullopt});
      (void)guard->with_connection([&](sql::Connection& c) { return record_access_events(c, events); });
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(found);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
}

// The ledger write of one search (20 "search_hit" rows in one transaction), alone.
void BM_LedgerRows20(benchmark::State& state) {
  BenchVault vault(false);
  if (state.range(0) == 1) {
    auto guard = vault.state.store->lock_blocking();
    guard->with_connection([](sql::Connection& c) { (void)c.exec("PRAGMA synchronous = NORMAL;"); });
  }
  std::vector<AccessEvent> events;
  for (int i = 0; i < 20; ++i) events.push_back(AccessEvent{"tvl_" + std::to_string(i), "bench", AccessOp::SearchHit, std::nullopt});
  std::vector<double> ms;
  auto guard = vault.state.store->lock_blocking();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto done = guard->with_connection([&](sql::Connection& c) { return record_access_events(c, events); });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(done);
  }
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
}


// The store's full-text search against FTS5's own `ORDER BY rank` on the same queries (all terms,
// else any term; the best 20 that pass the quarantine filter): the ids and their order must be
// the same. The counter "differ" counts queries whose results differ (the run fails if any do);
// "fts5_order_ms" and "search_ms" are the medians of the two, timed in the same run.
void BM_FtsOrderCheck(benchmark::State& state) {
  BenchVault vault(false);
  bench::TextGenerator texts(static_cast<unsigned>(state.range(0)));
  auto guard = vault.state.store->lock_blocking();
  int differ = 0;
  std::vector<double> reference_ms;
  std::vector<double> search_ms;
  for (auto _ : state) {
    const std::string q = texts.query();
    const std::vector<std::string> terms = match_terms(q);
    guard->with_connection([&](sql::Connection& c) {
      std::vector<std::string> expected;
      auto t0 = std::chrono::steady_clock::now();
      auto ranked = c.prepare("SELECT id FROM tovrels_fts WHERE tovrels_fts MATCH ?1 ORDER BY rank LIMIT 1000");
      auto lookup = c.prepare("SELECT id FROM tovrels WHERE id = ?1" + quarantine_clause(QuarantineFilter::Exclude));
      for (std::string_view sep : {" AND ", " OR "}) {
        std::string expression;
        for (const auto& t : terms) expression += (expression.empty() ? "" : std::string(sep)) + t;
        ranked->reset();
        (void)ranked->bind_text(1, expression);
        while (expected.size() < 20 && ranked->step().value_or(false)) {
          auto id = ranked->column_text(0);
          lookup->reset();
          (void)lookup->bind_text(1, *id);
          if (lookup->step().value_or(false)) expected.push_back(*id);
        }
        if (!expected.empty()) break;
      }
      reference_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      t0 = std::chrono::steady_clock::now();
      auto found = search_tovrels(c, q, 20, QuarantineFilter::Exclude);
      search_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      std::vector<std::string> ids;
      if (found) {
        for (const Tovrel& m : *found) ids.push_back(m.id);
      }
      if (ids != expected) ++differ;
    });
  }
  std::sort(reference_ms.begin(), reference_ms.end());
  std::sort(search_ms.begin(), search_ms.end());
  state.counters["differ"] = differ;
  state.counters["fts5_order_ms"] = reference_ms[reference_ms.size() / 2];
  state.counters["search_ms"] = search_ms[search_ms.size() / 2];
  if (differ > 0) state.SkipWithError("results differ from FTS5's own order");
}

}  // namespace

BENCHMARK(BM_FtsOrderCheck)->Arg(7)->Arg(11)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LedgerRows20)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchTovrelsAlone)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CountTovrels)->Arg(0)->Arg(1)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchFts5)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchHybrid)->Iterations(100)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ContextAssemble)->Iterations(100)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
