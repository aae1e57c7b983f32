// GET /digest/weekly without prose on a copy of the generated vault of 100 000 memories
// (support/vault_generator.hpp), the handler driven in-process (no sockets), one request timed
// at a time (counters: median, 90th percentile and minimum in ms).
//
// The copy is prepared so that every list and count has rows: the clock is set one hour after
// the newest memory (so the last week of the generated year is the window, about 1 900 new
// memories), one memory in 20 was retrieved within the last week (reinforced when older), and
// one in 100 is imagined and ungrounded (quarantined).
//   BM_DigestWeekly/7 and /90   the whole route, days=7 and days=90
//   BM_DigestWindowReads        the nine counting and listing statements alone
//
// TOVREL_BENCH_MEMORIES overrides the vault size, TOVREL_BENCH_CACHE the cache of generated
// vaults.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "routes/digest.hpp"
#include "support/vault_generator.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/digest.hpp"

namespace {

namespace asio = boost::asio;
using namespace tovrel;

std::size_t g_memories = 100000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "digest_bench: %s\n", what.c_str());
  std::exit(1);
}

struct BenchVault {
  std::filesystem::path dir;
  AppState state;
  std::optional<ScopedClock> clock;

  BenchVault() {
    bench::VaultRecipe recipe;
    recipe.memories = g_memories;
    const auto source = bench::ensure_generated_vault(recipe, bench::default_cache_root());
    if (!source) fail(source.error());
    dir = std::filesystem::temp_directory_path() / ("tovrel-digest-bench-" + new_uuid_v4_simple().substr(0, 12));
    if (auto copied = bench::copy_vault(*source, dir); !copied) fail(copied.error());
    auto opened = open_with_passphrase(dir, std::nullopt);
    if (!opened) fail(opened.error().to_string());

    // The newest memory marks the end of the generated year; the digest's "now" follows it.
    auto newest = opened->with_connection([](sql::Connection& c) -> StoreResult<std::string> {
      auto st = c.prepare("SELECT MAX(created_at) FROM tovrels");
      if (!st) return std::unexpected(st.error());
      if (auto row = st->step(); !row || !*row) return std::unexpected(StoreError::database("no rows"));
      return st->column_text(0);
    });
    if (!newest) fail(newest.error().to_string());
    const auto end = parse_rfc3339(*newest);
    if (!end) fail("unreadable created_at");
    const UtcTime now = *end + std::chrono::hours(1);
    const std::string retrieved = format_store_time(now - std::chrono::hours(24 * 3));
    auto prepared = opened->with_connection([&](sql::Connection& c) {
      return c.exec("BEGIN;"
                    "UPDATE tovrels SET last_retrieved = '" + retrieved + "' WHERE rowid % 20 = 0;"
                    "UPDATE tovrels SET layer = 'imagined', imagined = 1, grounded = 0 WHERE rowid % 100 = 7;"
                    "COMMIT;");
    });
    if (!prepared) fail(prepared.error().to_string());
    clock.emplace([now] { return now; });
    state.store = std::make_shared<SharedStore>(*opened);
    state.vault_dir = dir;
  }
  ~BenchVault() {
    state = AppState{};
    clock.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

http::Response get(const http::Handler& handler, const std::string& target) {
  http::Request request;
  request.method = "GET";
  request.target = target;
  request.path = "/digest/weekly";
  request.query = target.substr(target.find('?') + 1);
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, handler(request), asio::use_future);
  ioc.run();
  return done.get();
}

void report(benchmark::State& state, std::vector<double> ms) {
  if (ms.empty()) return;
  std::sort(ms.begin(), ms.end());
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["p90_ms"] = ms[ms.size() * 9 / 10];
  state.counters["min_ms"] = ms.front();
}

void BM_DigestWeekly(benchmark::State& state) {
  BenchVault vault;
  const http::Handler handler = digest_routes(vault.state).front().handler;
  const std::string target = "/digest/weekly?days=" + std::to_string(state.range(0));
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const http::Response r = get(handler, target);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (r.status != 200) state.SkipWithError(("request failed: " + r.body).c_str());
  }
  report(state, std::move(ms));
}
BENCHMARK(BM_DigestWeekly)->Arg(7)->Arg(90)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(21);

void BM_DigestWindowReads(benchmark::State& state) {
  BenchVault vault;
  const std::string window_start = format_store_time(clock_now() - std::chrono::hours(24 * 7));
  auto guard = vault.state.store->lock_blocking();
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto window = guard->with_connection([&](sql::Connection& c) { return read_digest_window(c, window_start); });
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!window) state.SkipWithError(window.error().to_string().c_str());
    benchmark::DoNotOptimize(window);
  }
  report(state, std::move(ms));
}
BENCHMARK(BM_DigestWindowReads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(21);

}  // namespace

int main(int argc, char** argv) {
  if (const char* n = std::getenv("TOVREL_BENCH_MEMORIES")) g_memories = std::stoul(n);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
