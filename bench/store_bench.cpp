// The memory store on a vault of 100 000 memories with 384-value embeddings (see
// support/vault_generator.hpp): a capture with an embedding (near-duplicate check, automatic
// links, the write), a save without one (with and without the measure of the memory as stored),
// a client's link (with the measure of the memory it grows), vector search, full-text search, and
// the in-memory embedding index that makes the first two fast, against the plain scan of the
// embedding table it replaces.
//
// Each timed operation is one repetition, so the aggregates are over single calls (median
// included). TOVREL_BENCH_MEMORIES overrides the vault size.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "support/vault_generator.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/embedding_index.hpp"
#include "tovrel-format/links.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/store_fetch.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/store_search.hpp"

namespace {

using namespace tovrel;

std::optional<TovrelStore> g_store;
std::filesystem::path g_work_dir;
bench::TextGenerator g_gen(99);
std::size_t g_memories = 100000;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "store_bench: %s\n", what.c_str());
  std::exit(1);
}

// The fastest of a benchmark's repetitions, reported beside the mean and median.
double min_of(const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); }

void BM_IndexLoad(benchmark::State& state) {
  for (auto _ : state) {
    EmbeddingIndex index;
    auto ok = g_store->with_connection([&](sql::Connection& c) { return index.load(c); });
    if (!ok) fail(ok.error().to_string());
    state.counters["entries"] = static_cast<double>(index.size());
    state.counters["MiB"] = static_cast<double>(index.value_bytes()) / (1024.0 * 1024.0);
  }
}
BENCHMARK(BM_IndexLoad)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// What the near-duplicate check and the automatic links cost per capture without the index.
void BM_PlainEmbeddingScan(benchmark::State& state) {
  const auto q = g_gen.unit_vector(384);
  for (auto _ : state) {
    double best = -2.0;
    g_store->with_connection([&](sql::Connection& c) {
      auto st = c.prepare("SELECT tovrel_id, embedding FROM tovrel_embeddings");
      if (!st) fail(st.error().to_string());
      while (st->step().value_or(false)) {
        auto blob = st->column_blob(1);
        if (!blob) continue;
        best = std::max(best, cosine_similarity(q, blob_to_embedding(*blob)));
      }
    });
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_PlainEmbeddingScan)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// range(0) = 1: every capture opens a new session, so the temporal link's session query finds
// no earlier memory and looks through every memory of the source.
void BM_SaveWithEmbedding(benchmark::State& state) {
  const bool new_session = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto g = g_gen.next();
    const std::string session = new_session ? "bench-" + new_uuid_v4_simple().substr(0, 12) : "bench-session";
    auto t = Tovrel::make(g.content + " " + new_uuid_v4_simple().substr(0, 8), SourceKind::Interaction,
                          {{"cwd", "/home/dev/src/tovrel"}, {"session_id", session}});
    t.tags = g.tags;
    SaveOptions options;
    options.embedding = g_gen.unit_vector(384);
    options.embedding_model = "all-MiniLM-L6-v2";
    options.auto_link = AutoLinkSettings{};
    state.ResumeTiming();
    auto outcome = save_tovrel(*g_store, t, options);
    if (!outcome) fail(outcome.error().to_string());
    if (!outcome->stored()) fail("capture was not stored");
  }
}
BENCHMARK(BM_SaveWithEmbedding)
    ->ArgName("new_session")
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(200)
    ->ComputeStatistics("min", min_of)
    ->ReportAggregatesOnly(true);

// A capture's save without an embedding (range(1) = 0), or an edit's save of a stored memory
// (range(1) = 1); range(0) = 1 measures the memory as it would be stored against what the vault's
// other devices receive (every save but a pulled copy's), 0 leaves that out: the difference is
// what the measure costs.
void BM_SaveEpisodic(benchmark::State& state) {
  const bool measured = state.range(0) == 1;
  const bool edit = state.range(1) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto g = g_gen.next();
    auto t = Tovrel::make(g.content + " " + new_uuid_v4_simple().substr(0, 8), SourceKind::Interaction,
                          {{"cwd", "/home/dev/src/tovrel"}, {"session_id", "bench-session"}});
    t.tags = g.tags;
    SaveOptions options;
    options.apply_capture_checks = !edit;
    options.refuse_unsendable = measured;
    if (edit) {
      if (auto first = save_tovrel(*g_store, t, options); !first || !first->stored()) fail("edit setup failed");
      t.content += " (edited)";
      t.modified_at = clock_now();
    }
    state.ResumeTiming();
    auto outcome = save_tovrel(*g_store, t, options);
    if (!outcome) fail(outcome.error().to_string());
    if (!outcome->stored()) fail("the save was not stored");
  }
}
BENCHMARK(BM_SaveEpisodic)
    ->ArgNames({"measured", "edit"})
    ->ArgsProduct({{0, 1}, {0, 1}})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1000)
    ->ComputeStatistics("min", min_of)
    ->ReportAggregatesOnly(true);

// Ids of stored memories to link, read once.
const std::vector<std::string>& stored_ids() {
  static const std::vector<std::string> ids = [] {
    std::vector<std::string> out;
    g_store->with_connection([&](sql::Connection& c) {
      auto st = c.prepare("SELECT id FROM tovrels ORDER BY rowid LIMIT 5000");
      if (!st) fail(st.error().to_string());
      while (st->step().value_or(false)) out.push_back(st->column_text(0).value_or(""));
    });
    if (out.size() < 2) fail("too few memories to link");
    return out;
  }();
  return ids;
}

// A client's link between two stored memories (POST /memories/link without the HTTP).
void link_from(benchmark::State& state, const std::function<const std::string&()>& source) {
  const std::vector<std::string>& ids = stored_ids();
  std::mt19937 pick(7);
  std::uniform_int_distribution<std::size_t> any(0, ids.size() - 1);
  for (auto _ : state) {
    state.PauseTiming();
    const std::string& from = source();
    const std::string& to = ids[any(pick)];
    state.ResumeTiming();
    auto linked =
        g_store->with_connection([&](sql::Connection& c) { return link_tovrels(c, from, to, 0.5, LinkType::Causal); });
    if (!linked) fail(linked.error().to_string());
  }
}

void BM_Link(benchmark::State& state) {
  const std::vector<std::string>& ids = stored_ids();
  std::mt19937 pick(11);
  std::uniform_int_distribution<std::size_t> any(0, ids.size() - 1);
  link_from(state, [&]() -> const std::string& { return ids[any(pick)]; });
}
BENCHMARK(BM_Link)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(1000)
    ->ComputeStatistics("min", min_of)
    ->ReportAggregatesOnly(true);

// The same from a memory whose stored texts are large enough (a context of 8 MiB) that its
// envelope is measured from its row rather than from the lengths of its texts.
void BM_LinkFromALargeMemory(benchmark::State& state) {
  static const std::string large = [] {
    Tovrel memory = Tovrel::make("a memory with a large context", SourceKind::Research,
                                 {{"log", std::string(std::size_t{8} << 20, 'x')}});
    SaveOptions options;
    options.apply_capture_checks = false;
    options.refuse_unsendable = false;
    auto saved = save_tovrel(*g_store, memory, options);
    if (!saved || !saved->stored()) fail("the large memory was not stored");
    return memory.id;
  }();
  link_from(state, [&]() -> const std::string& { return large; });
}
BENCHMARK(BM_LinkFromALargeMemory)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(40)
    ->ComputeStatistics("min", min_of)
    ->ReportAggregatesOnly(true);

void BM_VectorSearchTop20(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    auto q = g_gen.unit_vector(384);
    state.ResumeTiming();
    auto hits = vector_search(*g_store, q, 20);
    if (!hits) fail(hits.error().to_string());
    if (hits->size() != 20) fail("vector search returned " + std::to_string(hits->size()));
  }
}
BENCHMARK(BM_VectorSearchTop20)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(200)
    ->ReportAggregatesOnly(true);

int benchmark_fulltext_reps() {
  const char* n = std::getenv("TOVREL_BENCH_FULLTEXT_REPS");
  return n != nullptr ? std::atoi(n) : 300;
}

void BM_SearchFullText(benchmark::State& state) {
  std::size_t found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto q = g_gen.query();
    state.ResumeTiming();
    auto hits = search_tovrels(*g_store, q, 20, QuarantineFilter::Exclude);
    if (!hits) fail(hits.error().to_string());
    found += hits->size();
  }
  state.counters["hits"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchFullText)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(benchmark_fulltext_reps())
    ->ReportAggregatesOnly(true);

// A query naming something specific: a rare term (a ticket number) and a common word.
void BM_SearchFullTextRareTerm(benchmark::State& state) {
  std::size_t found = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto q = std::to_string(std::uniform_int_distribution<int>(100, 9999)(g_gen.rng())) + " " + g_gen.query();
    state.ResumeTiming();
    auto hits = search_tovrels(*g_store, q, 20, QuarantineFilter::Exclude);
    if (!hits) fail(hits.error().to_string());
    found += hits->size();
  }
  state.counters["hits"] = benchmark::Counter(static_cast<double>(found), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SearchFullTextRareTerm)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1)
    ->Repetitions(300)
    ->ReportAggregatesOnly(true);

void BM_ListRecent20(benchmark::State& state) {
  for (auto _ : state) {
    auto list = list_recent(*g_store, 20, 0, QuarantineFilter::Exclude);
    if (!list) fail(list.error().to_string());
  }
}
BENCHMARK(BM_ListRecent20)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  if (const char* n = std::getenv("TOVREL_BENCH_MEMORIES")) g_memories = std::stoul(n);
  bench::VaultRecipe recipe;
  recipe.memories = g_memories;
  std::fprintf(stderr, "store_bench: preparing a vault of %zu memories...\n", recipe.memories);
  auto dir = bench::ensure_generated_vault(recipe, bench::default_cache_root());
  if (!dir) fail(dir.error());
  g_work_dir = std::filesystem::temp_directory_path() / ("tovrel-store-bench-" + new_uuid_v4_simple().substr(0, 8));
  if (auto ok = bench::copy_vault(*dir, g_work_dir); !ok) fail(ok.error());
  auto store = open_with_passphrase(g_work_dir, std::nullopt);
  if (!store) fail(store.error().to_string());
  g_store.emplace(std::move(*store));
  if (auto ok = warm_embedding_index(*g_store); !ok) fail(ok.error().to_string());
  // TOVREL_BENCH_CACHE_KIB: a larger page cache than SQLite's default 2 MiB, to measure what
  // the connection's cache size does to the full-text queries.
  if (const char* kib = std::getenv("TOVREL_BENCH_CACHE_KIB")) {
    auto ok = g_store->with_connection(
        [&](sql::Connection& c) { return c.exec("PRAGMA cache_size = -" + std::to_string(std::stol(kib)) + ";"); });
    if (!ok) fail(ok.error().to_string());
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_store.reset();
  std::error_code ec;
  std::filesystem::remove_all(g_work_dir, ec);
  return 0;
}
