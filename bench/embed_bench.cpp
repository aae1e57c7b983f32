// Sentence embedder: latency of one text (32 and 256 word pieces) with a model of the
// published model's shapes (6 layers, hidden 384, 12 heads, intermediate 1536, vocabulary
// 30522; random weights), resident memory added by loading it, and PyTorch on the same
// weights and ids for comparison (bench/embed_torch.py, when python3-torch is installed).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovrel-format/embed.hpp"

namespace {

std::filesystem::path g_model_dir;
std::unique_ptr<tovrel::LoadedModel> g_model;
long g_rss_added_kb = -1;

long rss_kb() {
  std::ifstream in("/proc/self/statm");
  long size = 0, resident = 0;
  in >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

std::string run(const std::string& cmd, int* status) {
  std::string out;
  std::FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
  const int rc = ::pclose(p);
  if (status) *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  return out;
}

// "w0 w1 ..." are single word pieces of the generated vocabulary.
std::string text_of(int pieces) {
  std::string t;
  for (int i = 0; i < pieces; ++i) t += "w" + std::to_string(i * 37 % 30000) + " ";
  return t;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0.0 : v[v.size() / 2];
}

// One text at a time through tokenizer, encoder and pooling, as the embedder runs it.
void BM_EmbedText(benchmark::State& state) {
  const std::string text = text_of(static_cast<int>(state.range(0)));
  auto check = tovrel::compute_embedding(*g_model, text);
  if (!check || check->size() != 384) {
    state.SkipWithError("embedding failed");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto v = tovrel::compute_embedding(*g_model, text);
    benchmark::DoNotOptimize(v);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["median_ms"] = median(ms);
}
BENCHMARK(BM_EmbedText)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The encoder and the mean alone, on fixed ids (what the PyTorch script times).
void BM_EncoderOnly(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  std::vector<std::uint32_t> ids(n), types(n, 0), mask(n, 1);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>((i * 7919 + 5) % 30522);
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto h = g_model->model.forward(ids, types, mask);
    std::vector<float> mean(384, 0.0f);
    for (std::size_t i = 0; i < n; ++i)
      for (std::size_t j = 0; j < 384; ++j) mean[j] += (*h)[i * 384 + j];
    benchmark::DoNotOptimize(mean);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  state.counters["median_ms"] = median(ms);
  state.counters["rss_added_MB"] = static_cast<double>(g_rss_added_kb) / 1024.0;
}
BENCHMARK(BM_EncoderOnly)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

void compare_with_torch() {
  std::vector<std::vector<std::uint32_t>> inputs;
  for (std::size_t n : {32u, 256u}) {
    std::vector<std::uint32_t> ids(n);
    for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>((i * 7919 + 5) % 30522);
    inputs.push_back(ids);
  }
  const auto ids_path = g_model_dir / "ids.json";
  std::ofstream(ids_path) << nlohmann::json(inputs).dump();
  int status = 0;
  const std::string out = run("/usr/bin/python3 " + std::string(TOVREL_SOURCE_DIR) + "/bench/embed_torch.py '" +
                                  g_model_dir.string() + "' '" + ids_path.string() + "' 2>/dev/null",
                              &status);
  if (status != 0) {
    std::printf("\nPyTorch comparison skipped: /usr/bin/python3 with torch is not available.\n");
    return;
  }
  const auto torch = nlohmann::json::parse(out);
  std::printf("\nSide by side, encoder + mean on the same weights and ids (median of single runs):\n");
  std::printf("%8s %12s %12s %8s %14s\n", "tokens", "ours ms", "torch ms", "ratio", "max |diff|");
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const auto& ids = inputs[k];
    const std::vector<std::uint32_t> types(ids.size(), 0), mask(ids.size(), 1);
    std::vector<double> ms;
    std::vector<float> mean(384);
    for (int r = 0; r < 20; ++r) (void)g_model->model.forward(ids, types, mask);
    for (int r = 0; r < (ids.size() <= 64 ? 300 : 60); ++r) {
      const auto t0 = std::chrono::steady_clock::now();
      auto h = g_model->model.forward(ids, types, mask);
      std::fill(mean.begin(), mean.end(), 0.0f);
      for (std::size_t i = 0; i < ids.size(); ++i)
        for (std::size_t j = 0; j < 384; ++j) mean[j] += (*h)[i * 384 + j] / static_cast<float>(ids.size());
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    }
    double diff = 0.0;
    for (std::size_t j = 0; j < 8; ++j)
      diff = std::max(diff, std::abs(static_cast<double>(mean[j]) - torch[k]["mean"][j].get<double>()));
    const double ours = median(ms), theirs = torch[k]["median_ms"].get<double>();
    std::printf("%8zu %12.3f %12.3f %8.2f %14.2e\n", ids.size(), ours, theirs, ours / theirs, diff);
  }
  std::printf("(PyTorch %s threads)\n", torch[0]["threads"].dump().c_str());
}

}  // namespace

int main(int argc, char** argv) {
  char tmpl[] = "/tmp/tovrel-embed-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  g_model_dir = tmpl;
  int status = 0;
  run("/usr/bin/python3 " + std::string(TOVREL_SOURCE_DIR) +
          "/tovrel-format/tests/fixtures/make_tiny_bert.py '" + g_model_dir.string() +
          "' --seed 1 --layers 6 --hidden 384 --heads 12 --intermediate 1536 --vocab 30522",
      &status);
  if (status != 0) {
    std::fprintf(stderr, "cannot generate the benchmark model\n");
    return 1;
  }
  // Load the way the embedder does (from <base>/.tovrel/models/<id>), measuring resident memory.
  const auto base = g_model_dir / "vault";
  const auto dir = base / ".tovrel/models" / std::string(tovrel::kEmbeddingModelId);
  std::filesystem::create_directories(dir);
  for (const char* name : {"config.json", "tokenizer.json", "model.safetensors"})
    std::filesystem::copy_file(g_model_dir / name, dir / name);
  const long before = rss_kb();
  auto loaded = tovrel::load_embedding_model(base, tovrel::kEmbeddingModelId);
  if (!loaded) {
    std::fprintf(stderr, "load failed: %s\n", loaded.error().c_str());
    return 1;
  }
  g_model = std::make_unique<tovrel::LoadedModel>(std::move(*loaded));
  (void)tovrel::compute_embedding(*g_model, text_of(256));  // touch every weight and the work buffers
  g_rss_added_kb = rss_kb() - before;
  std::printf("Resident memory added by the loaded model (after one 256-token text): %.1f MB\n",
              static_cast<double>(g_rss_added_kb) / 1024.0);

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare_with_torch();
  g_model.reset();
  std::filesystem::remove_all(g_model_dir);
  return 0;
}
