// The report routes on a copy of the generated vault of 100 000 memories, the handlers driven
// in-process (no sockets), one request timed at a time (counters: min, median, p90 in ms):
//   BM_VaultStats       GET /analytics/stats;
//   BM_AuditEvents      GET /audit/events?limit=100 with 100 000 ledger rows and 2 000 tombstones
//                       (argument 1: a `since` an hour before the newest row instead of none);
//   BM_PrivacyAudit     GET /privacy/audit (no target; for reference);
//   BM_LayerByListing   the three layer figures taken by listing up to 100 000 memories of each
//                       layer with their links, the way a listing would count them: what
//                       BM_VaultStats avoids by counting.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "routes/analytics.hpp"
#include "routes/audit.hpp"
#include "routes/privacy.hpp"
#include "support/bench_vault.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/qem.hpp"
#include "tovrel-format/store_search.hpp"

namespace {

namespace asio = boost::asio;
using namespace tovrel;

constexpr int kLedgerRows = 100000;
constexpr int kTombstones = 2000;

struct BenchVault : bench::VaultCopy {
  BenchVault() : VaultCopy("reports", {}) {}

  // A ledger of a well-used vault: rows one second apart ending now, a few thousand deletions.
  void add_ledger() {
    auto guard = state.store->lock_blocking();
    guard->with_connection([](sql::Connection& c) {
      (void)c.exec("BEGIN");
      auto ledger = c.prepare("INSERT INTO access_events (memory_id, op, client, content_hash, at) VALUES (?1, ?2, ?3, NULL, ?4)");
      auto tomb = c.prepare("INSERT INTO tombstones (id, deleted_at) VALUES (?1, ?2)");
      const UtcTime now = clock_now();
      for (int i = 0; i < kLedgerRows; ++i) {
        ledger->reset();
        (void)ledger->bind_text(1, "tvl_" + std::to_string(i % 5000));
        (void)ledger->bind_text(2, i % 3 == 0 ? "get" : i % 3 == 1 ? "search_hit" : "export");
        (void)ledger->bind_text(3, "bench");
        (void)ledger->bind_text(4, format_store_time(now - std::chrono::seconds(kLedgerRows - i)));
        (void)ledger->run();
      }
      for (int i = 0; i < kTombstones; ++i) {
        tomb->reset();
        (void)tomb->bind_text(1, "tvl_gone_" + std::to_string(i));
        (void)tomb->bind_text(2, format_store_time(now - std::chrono::seconds(3 * (kTombstones - i))));
        (void)tomb->run();
      }
      (void)c.exec("COMMIT");
    });
  }
};

http::Response get(const http::Handler& handler, const std::string& target) {
  http::Request request;
  request.method = "GET";
  request.target = target;
  const auto q = target.find('?');
  request.path = target.substr(0, q);
  if (q != std::string::npos) request.query = target.substr(q + 1);
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, handler(request), asio::use_future);
  ioc.run();
  return done.get();
}

void report(benchmark::State& state, std::vector<double>& ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["min_ms"] = ms.front();
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
}

void run_gets(benchmark::State& state, const http::Handler& handler, const std::string& target) {
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const http::Response r = get(handler, target);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r.status != 200) state.SkipWithError(("request failed: " + r.body).c_str());
  }
  report(state, ms);
}

const http::Handler& route(const std::vector<http::Route>& routes, std::string_view path) {
  for (const auto& r : routes) {
    if (r.path == path) return r.handler;
  }
  std::fprintf(stderr, "no route %s\n", std::string(path).c_str());
  std::exit(1);
}

void BM_VaultStats(benchmark::State& state) {
  BenchVault vault;
  const auto routes = analytics_routes(vault.state);
  run_gets(state, route(routes, "/analytics/stats"), "/analytics/stats");
}

void BM_AuditEvents(benchmark::State& state) {
  BenchVault vault;
  vault.add_ledger();
  const auto routes = audit_routes(vault.state);
  std::string target = "/audit/events?limit=100";
  if (state.range(0) == 1) {
    const std::string since = format_z_time(clock_now() - std::chrono::hours(1));
    target += "&since=" + since;
  }
  run_gets(state, route(routes, "/audit/events"), target);
}

void BM_PrivacyAudit(benchmark::State& state) {
  BenchVault vault;
  const auto routes = privacy_routes(vault.state);
  run_gets(state, route(routes, "/privacy/audit"), "/privacy/audit");
}

void BM_LayerByListing(benchmark::State& state) {
  BenchVault vault;
  std::vector<double> ms;
  auto guard = vault.state.store->lock_blocking();
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::size_t total = 0;
    for (Layer layer : {Layer::Episodic, Layer::Semantic, Layer::Imagined}) {
      auto listed = guard->with_connection(
          [&](sql::Connection& c) { return list_by_layer(c, layer, 100000, QuarantineFilter::Any); });
      total += listed ? listed->size() : 0;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    benchmark::DoNotOptimize(total);
  }
  report(state, ms);
}

}  // namespace

BENCHMARK(BM_VaultStats)->Iterations(50)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AuditEvents)->Arg(0)->Arg(1)->Iterations(300)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PrivacyAudit)->Iterations(20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LayerByListing)->Iterations(5)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
