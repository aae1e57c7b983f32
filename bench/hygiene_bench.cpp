// Decay and weekly consolidation on a vault of 100 000 memories (support/vault_generator.hpp).
// Each repetition works on a fresh copy of the generated vault, prepared so that every part of
// the run has work to do: a tenth of the memories were retrieved within the last day (the
// strengthening statement), the rest are decay candidates, almost all of which are rewritten on
// a first pass (their strengths are spread over 0.2..1.8 and their ages over a year); episodic
// memories with 5 or 6 retrievals are promoted and weak imagined memories are pruned with their
// tombstone, full-text row, links and embedding, in the amounts of `Week` below. Only the
// operation itself is timed (copy, open and preparation are not).
//
// The generated vault is written by the build that runs (in its own schema) the first time it is
// needed and then kept: a cache that another build wrote is upgraded at every copy's open, and
// the pass then runs on the rows that upgrade left (give each build a TOVREL_BENCH_CACHE of its
// own, as bench/gbench_abba.sh does). BM_ApplyDecayAfterUpgrade starts from the vault an earlier
// version wrote instead, the same file for every build. The decay passes count the pages the
// store's connection read from its files and wrote to its log, and the calling thread's CPU time
// in user space and in the kernel.
//
// TOVREL_BENCH_MEMORIES overrides the vault size, TOVREL_BENCH_CACHE the cache of generated
// vaults. With TOVREL_BENCH_WARM_INDEX set, the embedding index is loaded before each run, as in
// the daemon, so the pruning also pays for keeping it in step (without it, the refresh finds the
// index unloaded and costs nothing). TOVREL_BENCH_PRAGMAS runs connection settings to compare.
// With TOVREL_BENCH_CHECKPOINT_APART set, BM_ConsolidateWeekly commits without copying its log
// into the database file (automatic checkpoint off on the store's connection) and then, untimed,
// checkpoints on a second connection to the vault, as a daemon could once its store lock is
// released; the counter checkpoint_ms is that checkpoint.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <sqlite3.h>
#include <sys/resource.h>

#include "support/vault_generator.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/hygiene.hpp"
#include "tovrel-format/store.hpp"

namespace {

using namespace tovrel;

std::filesystem::path g_cached_vault;
std::size_t g_memories = 100000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "hygiene_bench: %s\n", what.c_str());
  std::exit(1);
}

// How much the weekly run finds to do.
enum class Week {
  // As generated: retrievals spread over 0..6, so about a quarter of the vault is promoted at
  // once (a first run over an imported vault), and one memory in 50 is pruned.
  First,
  // A later week: one episode in 100 has reached 5 retrievals and one memory in 1000 is pruned.
  Typical,
};

// A fresh, prepared copy of the generated vault (or of `source`); removed when it goes.
class FreshVault {
 public:
  explicit FreshVault(Week week = Week::First, const std::filesystem::path& source = g_cached_vault) {
    dir_ = std::filesystem::temp_directory_path() / ("tovrel-hygiene-bench-" + new_uuid_v4_simple().substr(0, 8));
    if (auto ok = bench::copy_vault(source, dir_); !ok) fail(ok.error());
    auto opened = open_with_passphrase(dir_, std::nullopt);
    if (!opened) fail(opened.error().to_string());
    store_.emplace(std::move(*opened));
    const std::string recent = format_store_time(clock_now() - std::chrono::hours{1});
    const std::string weak = week == Week::First ? "rowid % 50 = 1" : "rowid % 1000 = 1";
    const std::string settled =
        week == Week::First ? "" : "UPDATE tovrels SET retrievals = 4 WHERE retrievals >= 5 AND rowid % 100 != 0;";
    auto prepared = store_->with_connection([&](sql::Connection& c) {
      return c.exec("BEGIN;"
                    "UPDATE tovrels SET last_retrieved = '" + recent + "' WHERE rowid % 10 = 0;"
                    "UPDATE tovrels SET layer = 'imagined', imagined = 1, strength = 0.02 WHERE " + weak + ";" +
                    settled + "COMMIT;");
    });
    if (!prepared) fail(prepared.error().to_string());
    // Connection settings to try against the store's own (for example "PRAGMA cache_size = -65536;").
    if (const char* pragmas = std::getenv("TOVREL_BENCH_PRAGMAS")) {
      auto ok = store_->with_connection([&](sql::Connection& c) { return c.exec(pragmas); });
      if (!ok) fail(ok.error().to_string());
    }
    if (std::getenv("TOVREL_BENCH_WARM_INDEX") != nullptr) {
      if (auto ok = warm_embedding_index(*store_); !ok) fail(ok.error().to_string());
    }
  }
  ~FreshVault() {
    store_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  FreshVault(const FreshVault&) = delete;
  FreshVault& operator=(const FreshVault&) = delete;
  TovrelStore& store() { return *store_; }

  // Copies the log into the database file on a connection of its own: the milliseconds.
  double checkpoint_apart() {
    auto other = store_->open_reader_connection();
    if (!other) fail("no second connection to the vault");
    const auto start = std::chrono::steady_clock::now();
    if (auto ok = other->exec("PRAGMA wal_checkpoint(PASSIVE);"); !ok) fail(ok.error().to_string());
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  }

 private:
  std::filesystem::path dir_;
  std::optional<TovrelStore> store_;
};

// Pages the vault's connection read from its files (cache misses) and wrote to the log.
struct PageTraffic {
  int read = 0;
  int written = 0;
};
PageTraffic page_traffic(TovrelStore& store) {
  PageTraffic t;
  store.with_connection([&](sql::Connection& c) {
    int highest = 0;
    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_MISS, &t.read, &highest, 0);
    sqlite3_db_status(c.handle(), SQLITE_DBSTATUS_CACHE_WRITE, &t.written, &highest, 0);
  });
  return t;
}

double milliseconds(const timeval& t) { return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_usec) / 1e3; }

// One timed decay pass on `vault`: its counts, page traffic, and the calling thread's CPU time in
// user space and in the kernel (user_ms, sys_ms) as counters.
void timed_decay(benchmark::State& state, FreshVault& vault) {
  const PageTraffic before = page_traffic(vault.store());
  rusage used_before{};
  getrusage(RUSAGE_THREAD, &used_before);
  state.ResumeTiming();
  auto counts = apply_decay(vault.store());
  state.PauseTiming();
  rusage used_after{};
  getrusage(RUSAGE_THREAD, &used_after);
  if (!counts) fail(counts.error().to_string());
  const PageTraffic after = page_traffic(vault.store());
  state.counters["strengthened"] = counts->strengthened;
  state.counters["decayed"] = counts->decayed;
  state.counters["pages_read"] = after.read - before.read;
  state.counters["pages_written"] = after.written - before.written;
  state.counters["user_ms"] = milliseconds(used_after.ru_utime) - milliseconds(used_before.ru_utime);
  state.counters["sys_ms"] = milliseconds(used_after.ru_stime) - milliseconds(used_before.ru_stime);
}

void BM_ApplyDecay(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FreshVault vault;
    timed_decay(state, vault);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyDecay)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

void BM_ApplyDecaySecondPass(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FreshVault vault;
    if (auto first = apply_decay(vault.store()); !first) fail(first.error().to_string());
    timed_decay(state, vault);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyDecaySecondPass)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// The same pass on the first day after this build's first open of a vault an earlier version
// wrote (vault_generator.hpp, `earlier_layout`, the same memories as the generated vault), the
// open not timed. Argument: thousandths of the memories whose last change was pushed before (0:
// the vault never synced).
void BM_ApplyDecayAfterUpgrade(benchmark::State& state) {
  bench::VaultRecipe recipe;
  recipe.memories = g_memories;
  recipe.earlier_layout = true;
  recipe.pushed = static_cast<double>(state.range(0)) / 1000.0;
  const auto source = bench::ensure_generated_vault(recipe, bench::default_cache_root());
  if (!source) fail(source.error());
  for (auto _ : state) {
    state.PauseTiming();
    FreshVault vault(Week::First, *source);
    timed_decay(state, vault);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ApplyDecayAfterUpgrade)
    ->ArgName("pushed")
    ->Arg(0)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

void BM_ConsolidateWeekly(benchmark::State& state) {
  const bool checkpoint_apart = std::getenv("TOVREL_BENCH_CHECKPOINT_APART") != nullptr;
  for (auto _ : state) {
    state.PauseTiming();
    FreshVault vault;
    if (checkpoint_apart) {
      auto ok = vault.store().with_connection([](sql::Connection& c) { return c.exec("PRAGMA wal_autocheckpoint=0;"); });
      if (!ok) fail(ok.error().to_string());
    }
    state.ResumeTiming();
    auto counts = consolidate_weekly(vault.store());
    state.PauseTiming();
    if (!counts) fail(counts.error().to_string());
    state.counters["promoted"] = counts->promoted;
    state.counters["pruned"] = counts->pruned;
    if (checkpoint_apart) state.counters["checkpoint_ms"] = vault.checkpoint_apart();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConsolidateWeekly)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

void BM_ConsolidateWeeklyTypical(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FreshVault vault(Week::Typical);
    state.ResumeTiming();
    auto counts = consolidate_weekly(vault.store());
    state.PauseTiming();
    if (!counts) fail(counts.error().to_string());
    state.counters["promoted"] = counts->promoted;
    state.counters["pruned"] = counts->pruned;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConsolidateWeeklyTypical)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// The week after a run: nothing left to promote or prune, only the scans.
void BM_ConsolidateWeeklyNothingToDo(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    FreshVault vault;
    if (auto first = consolidate_weekly(vault.store()); !first) fail(first.error().to_string());
    state.ResumeTiming();
    auto counts = consolidate_weekly(vault.store());
    state.PauseTiming();
    if (!counts) fail(counts.error().to_string());
    state.counters["promoted"] = counts->promoted;
    state.counters["pruned"] = counts->pruned;
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ConsolidateWeeklyNothingToDo)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  if (const char* n = std::getenv("TOVREL_BENCH_MEMORIES")) g_memories = std::stoul(n);
  bench::VaultRecipe recipe;
  recipe.memories = g_memories;
  std::fprintf(stderr, "hygiene_bench: preparing a vault of %zu memories...\n", recipe.memories);
  auto dir = bench::ensure_generated_vault(recipe, bench::default_cache_root());
  if (!dir) fail(dir.error());
  g_cached_vault = *dir;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
