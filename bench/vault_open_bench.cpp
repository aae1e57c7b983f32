// Open time of an existing vault with 10 000 memories: a passphrase vault (version-2 key,
// one Argon2id derivation) and a machine-keyed one; a bare key try and the Argon2id derivation
// alone show where the time goes.
//
// BM_FirstOpenOfEarlierVault: the first open, by this build, of a vault an earlier version wrote
// (support/vault_generator.hpp, `earlier_layout`: built by SQL, so every build opens the same
// file), on a fresh copy each run; the copy is not timed. Arguments: memories, bytes of content a
// memory (0: one sentence), thousandths of the memories whose last change was pushed (0: the vault
// never synced, every memory waits for a push), the earlier version's marks (0: by time stamps,
// 37ab671; 1: in a column of the memories, d9a9000, `column_marks`). Counters: wal_mb, the size of
// the vault's write-ahead log when the open returns; written_mb, what the process wrote to files
// meanwhile (wchar of /proc/self/io: the log, and the database file when a checkpoint ran);
// peak_mb, the process's resident high-water mark during the open (VmHWM, reset just before it
// through /proc/self/clear_refs after the heap's free memory went back: what the process held before
// the open included), and peak_growth_mb, that mark above what the process held then. The generated
// vaults are kept in TOVREL_BENCH_CACHE (else <temp>/tovrel-bench-cache).
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "support/vault_generator.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tovrel.hpp"
#include "tovrel-format/vault_keys.hpp"

namespace {

constexpr int kMemories = 10000;
constexpr const char* kPassphrase = "bench passphrase for the vault";

std::filesystem::path bench_root() {
  static const std::filesystem::path root = [] {
    auto p = std::filesystem::temp_directory_path() / ("tovrel-vault-bench-" + tovrel::new_uuid_v4_simple().substr(0, 8));
    std::filesystem::create_directories(p);
    return p;
  }();
  return root;
}

void fail(const std::string& what) {
  std::fprintf(stderr, "vault_open_bench: %s\n", what.c_str());
  std::exit(1);
}

// Memories, full-text rows and 384-dimension embeddings, written with plain SQL.
void fill(const tovrel::TovrelStore& store) {
  store.with_connection([](tovrel::sql::Connection& c) {
    auto tx = tovrel::sql::Transaction::begin(c);
    if (!tx) fail(tx.error().to_string());
    auto mem = c.prepare(
        "INSERT INTO tovrels (id, layer, source, privacy_level, content, context, created_at, modified_at, tags, "
        "content_hash) VALUES (?1, 'episodic', 'chat', 'cloud_first', ?2, '{}', ?3, ?3, '[]', ?4)");
    auto fts = c.prepare("INSERT INTO tovrels_fts (rowid, id, content) VALUES (?1, ?2, ?3)");
    auto emb = c.prepare("INSERT INTO tovrel_embeddings (tovrel_id, embedding, created_at) VALUES (?1, ?2, ?3)");
    if (!mem || !fts || !emb) fail("prepare failed");
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    std::vector<double> vec(384);
    for (int i = 0; i < kMemories; ++i) {
      std::string id = tovrel::new_tovrel_id();
      std::string content = "memory number " + std::to_string(i) + " about the project, the build and the weather";
      std::string when = "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "+00:00";
      for (auto& v : vec) v = u(rng);
      auto blob = tovrel::embedding_to_blob(vec);
      mem->reset();
      fts->reset();
      emb->reset();
      bool ok = mem->bind_text(1, id) && mem->bind_text(2, content) && mem->bind_text(3, when) &&
                mem->bind_text(4, std::to_string(i)) && mem->run() &&
                fts->bind_int64(1, c.last_insert_rowid()) && fts->bind_text(2, id) && fts->bind_text(3, content) &&
                fts->run() && emb->bind_text(1, id) && emb->bind_blob(2, blob) && emb->bind_text(3, when) && emb->run();
      if (!ok) fail("insert failed");
    }
    if (auto done = tx->commit(); !done) fail(done.error().to_string());
  });
}

std::filesystem::path make_vault(const char* name, const std::optional<std::string>& passphrase) {
  auto dir = bench_root() / name;
  if (std::filesystem::exists(dir / "tovrels.db")) return dir;
  std::filesystem::create_directories(dir);
  auto store = tovrel::open_with_passphrase(dir, passphrase);
  if (!store) fail(store.error().to_string());
  fill(*store);
  return dir;
}

void open_loop(benchmark::State& state, const std::filesystem::path& dir, const std::optional<std::string>& passphrase) {
  for (auto _ : state) {
    auto store = tovrel::open_with_passphrase(dir, passphrase);
    if (!store) {
      state.SkipWithError(store.error().to_string().c_str());
      break;
    }
    benchmark::DoNotOptimize(store);
  }
}

void BM_OpenPassphraseVault(benchmark::State& state) {
  static const auto dir = make_vault("v2", std::string(kPassphrase));
  open_loop(state, dir, std::string(kPassphrase));
}
BENCHMARK(BM_OpenPassphraseVault)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_OpenMachineKeyedVault(benchmark::State& state) {
  static const auto dir = make_vault("machine", std::nullopt);
  open_loop(state, dir, std::nullopt);
}
BENCHMARK(BM_OpenMachineKeyedVault)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// The key try alone (SQLCipher's own key derivation and the schema read), without the schema step.
void BM_KeyTryMachineKey(benchmark::State& state) {
  static const auto dir = make_vault("machine", std::nullopt);
  const std::string key = tovrel::derive_machine_key();
  for (auto _ : state) {
    auto conn = tovrel::open_vault_connection(dir / "tovrels.db", key);
    if (!conn) {
      state.SkipWithError("machine key did not open the vault");
      break;
    }
    benchmark::DoNotOptimize(conn);
  }
}
BENCHMARK(BM_KeyTryMachineKey)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

void BM_DeriveVersion2Key(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(tovrel::derive_vault_key_v2(kPassphrase, std::nullopt));
}
BENCHMARK(BM_DeriveVersion2Key)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// What this process has written to files so far (bytes handed to write and pwrite).
std::uint64_t written_bytes() {
  std::ifstream io("/proc/self/io");
  std::string key;
  std::uint64_t value = 0;
  while (io >> key >> value) {
    if (key == "wchar:") return value;
  }
  return 0;
}

// Starts the process's resident high-water mark again from what it holds now, after handing the
// heap's free memory back (what an earlier open freed would otherwise count as held).
void reset_peak_resident() {
  malloc_trim(0);
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
}

// A size of /proc/self/status in bytes: VmHWM (the resident high-water mark), VmRSS (resident now).
std::uint64_t status_bytes(std::string_view name) {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    if (key == name) {
      std::uint64_t kib = 0;
      status >> kib;
      return kib * 1024;
    }
    status.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return 0;
}

void BM_FirstOpenOfEarlierVault(benchmark::State& state) {
  tovrel::bench::VaultRecipe recipe;
  recipe.memories = static_cast<std::size_t>(state.range(0));
  recipe.content_bytes = static_cast<std::size_t>(state.range(1));
  recipe.pushed = static_cast<double>(state.range(2)) / 1000.0;
  recipe.earlier_layout = true;
  recipe.column_marks = state.range(3) == 1;
  // Document-sized memories as an import without a model leaves them: no embeddings.
  if (recipe.content_bytes > 0) recipe.without_embedding = 1.0;
  auto source = tovrel::bench::ensure_generated_vault(recipe, tovrel::bench::default_cache_root());
  if (!source) fail(source.error());
  int run = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = bench_root() / ("first-open-" + std::to_string(run++));
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (auto copied = tovrel::bench::copy_vault(*source, dir); !copied) fail(copied.error());
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
    const std::uint64_t written_before = written_bytes();
    reset_peak_resident();
    const std::uint64_t resident_before = status_bytes("VmRSS:");
    {
      state.ResumeTiming();
      auto store = tovrel::open_with_passphrase(dir, std::nullopt);
      state.PauseTiming();
      if (!store) fail(store.error().to_string());
      state.counters["written_mb"] = static_cast<double>(written_bytes() - written_before) / 1e6;
      const std::uint64_t peak = status_bytes("VmHWM:");
      state.counters["peak_mb"] = static_cast<double>(peak) / 1e6;
      state.counters["peak_growth_mb"] = static_cast<double>(peak - std::min(peak, resident_before)) / 1e6;
      const auto wal = dir / "tovrels.db-wal";
      state.counters["wal_mb"] =
          std::filesystem::exists(wal) ? static_cast<double>(std::filesystem::file_size(wal)) / 1e6 : 0.0;
    }  // the vault is closed, untimed
    std::filesystem::remove_all(dir, ec);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_FirstOpenOfEarlierVault)
    ->ArgNames({"memories", "bytes", "pushed", "column_marks"})
    ->Args({100000, 0, 0, 0})
    ->Args({100000, 0, 1000, 0})
    ->Args({10030, 8000, 0, 0})
    ->Args({10030, 8000, 1000, 0})
    ->Args({100000, 0, 0, 1})
    ->Args({100000, 0, 1000, 1})
    ->Args({10030, 8000, 0, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench_root(), ec);
  return 0;
}
