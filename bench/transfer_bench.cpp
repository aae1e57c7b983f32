// Export and import on a vault of 100 000 memories (support/vault_generator.hpp), through the
// built daemon over loopback, as a client sees them.
//
// BM_Export: POST /export {"limit": N} for the whole vault, the document read to its end. Each
// repetition starts the daemon on a fresh copy of the generated vault (the export appends its
// ledger rows). `/0` is the first export after start-up, `/1` a second one on the same daemon.
// Counters: the daemon's resident memory before the export and its peak during it (sampled
// every millisecond and read from VmHWM after resetting it), their difference, and the bytes.
//
// BM_ImportIntoFreshVault: the document of one export, split into JSON Lines bodies below the
// 10 MiB body limit, posted one after the other to a daemon on a fresh, empty vault.
//
// TOVREL_BENCH_MEMORIES overrides the vault size, TOVREL_BENCH_CACHE the cache of generated
// vaults.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/vault_generator.hpp"
#include "tovrel-core/crypto.hpp"

namespace {

using namespace tovrel;
using test::DaemonOptions;
using test::HttpClient;
using test::TestDaemon;

std::filesystem::path g_cached_vault;
std::size_t g_memories = 100000;
std::string g_document;                 // one export of the generated vault
std::vector<std::string> g_import_bodies;  // the same as JSON Lines bodies under 10 MiB

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "transfer_bench: %s\n", what.c_str());
  std::exit(1);
}

std::filesystem::path scratch(const std::string& what) {
  return std::filesystem::temp_directory_path() / ("tovrel-transfer-bench-" + what + "-" + new_uuid_v4_simple().substr(0, 8));
}

// A kB figure of /proc/<pid>/status ("VmRSS", "VmHWM").
long status_kb(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  }
  return -1;
}

// The daemon's resident memory while something runs: sampled every millisecond, and VmHWM
// (reset first) to catch a peak between samples.
class RssWatch {
 public:
  explicit RssWatch(pid_t pid) : pid_(pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
    before_ = status_kb(pid, "VmRSS");
    peak_ = before_;
    sampler_ = std::thread([this] {
      while (!stop_) {
        peak_ = std::max(peak_.load(), status_kb(pid_, "VmRSS"));
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
  }
  // (before, peak) in kB.
  std::pair<long, long> finish() {
    stop_ = true;
    sampler_.join();
    return {before_, std::max(peak_.load(), status_kb(pid_, "VmHWM"))};
  }

 private:
  pid_t pid_;
  long before_ = 0;
  std::atomic<long> peak_{0};
  std::atomic<bool> stop_{false};
  std::thread sampler_;
};

// The daemon on a vault directory (removed with it).
struct Daemon {
  explicit Daemon(const std::filesystem::path& vault_dir) : vault(vault_dir) {
    DaemonOptions o;
    o.vault = vault;
    daemon.emplace(o);
    client = daemon->client();
    client->set_timeout(std::chrono::minutes(10));
    if (client->get("/health").status != 200) {
      fail("the daemon did not start: " + daemon->process().out() + daemon->process().err());
    }
  }
  ~Daemon() {
    client.reset();
    daemon.reset();
    std::error_code ec;
    std::filesystem::remove_all(vault, ec);
  }
  std::filesystem::path vault;
  std::optional<TestDaemon> daemon;
  std::unique_ptr<HttpClient> client;
};

std::unique_ptr<Daemon> daemon_on_copy() {
  const auto dir = scratch("vault");
  if (auto ok = bench::copy_vault(g_cached_vault, dir); !ok) fail(ok.error());
  return std::make_unique<Daemon>(dir);
}

std::string export_body() { return nlohmann::json{{"limit", g_memories}}.dump(); }

void BM_Export(benchmark::State& state) {
  const bool warm = state.range(0) == 1;
  for (auto _ : state) {
    state.PauseTiming();
    auto d = daemon_on_copy();
    if (warm && d->client->send("POST", "/export", export_body()).status != 200) fail("warm-up export failed");
    RssWatch rss(d->daemon->process().pid());
    state.ResumeTiming();
    const auto reply = d->client->send("POST", "/export", export_body());
    state.PauseTiming();
    const auto [before, peak] = rss.finish();
    if (reply.status != 200) fail("export failed: " + std::to_string(reply.status));
    state.counters["bytes"] = static_cast<double>(reply.body.size());
    state.counters["rss_before_mb"] = before / 1024.0;
    state.counters["rss_growth_mb"] = (peak - before) / 1024.0;
    if (g_document.empty()) g_document = reply.body;
    d.reset();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_Export)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

// The exported memories as JSON Lines, cut into bodies under the body limit.
void make_import_bodies() {
  if (!g_import_bodies.empty()) return;
  if (g_document.empty()) {
    auto d = daemon_on_copy();
    const auto reply = d->client->send("POST", "/export", export_body());
    if (reply.status != 200) fail("export failed");
    g_document = reply.body;
  }
  const auto doc = nlohmann::json::parse(g_document);
  constexpr std::size_t kMaxBody = 9 * 1024 * 1024;
  std::string body;
  for (const auto& m : doc["memories"]) {
    std::string line = m.dump();
    if (body.size() + line.size() + 1 > kMaxBody) {
      g_import_bodies.push_back(std::move(body));
      body.clear();
    }
    body += line;
    body += '\n';
  }
  if (!body.empty()) g_import_bodies.push_back(std::move(body));
}

void BM_ImportIntoFreshVault(benchmark::State& state) {
  make_import_bodies();
  for (auto _ : state) {
    state.PauseTiming();
    Daemon d(scratch("import"));
    std::int64_t imported = 0;
    std::int64_t skipped = 0;
    state.ResumeTiming();
    for (const std::string& body : g_import_bodies) {
      const auto reply = d.client->send("POST", "/import", body, {"Content-Type: application/x-ndjson"});
      if (reply.status != 200) fail("import failed: " + std::to_string(reply.status) + " " + reply.body);
      const auto counts = reply.json();
      imported += counts["imported"].get<std::int64_t>();
      skipped += counts["skipped"].get<std::int64_t>();
    }
    state.PauseTiming();
    state.counters["bodies"] = static_cast<double>(g_import_bodies.size());
    state.counters["imported"] = static_cast<double>(imported);
    state.counters["skipped"] = static_cast<double>(skipped);
    state.ResumeTiming();
  }
}
BENCHMARK(BM_ImportIntoFreshVault)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1)->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  if (const char* n = std::getenv("TOVREL_BENCH_MEMORIES")) g_memories = std::stoul(n);
  bench::VaultRecipe recipe;
  recipe.memories = g_memories;
  std::fprintf(stderr, "transfer_bench: preparing a vault of %zu memories...\n", recipe.memories);
  auto dir = bench::ensure_generated_vault(recipe, bench::default_cache_root());
  if (!dir) fail(dir.error());
  g_cached_vault = *dir;

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
