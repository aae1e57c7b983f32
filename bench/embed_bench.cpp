// Sentence embedder: the tokenizer alone on a mixed 4 KiB text; latency of one text (32 and
// 256 word pieces) with a model of the published model's shapes (6 layers, hidden 384, 12 heads,
// intermediate 1536, vocabulary 30522; random weights), resident memory added by loading it, the
// encoder on 1, 2 and 4 threads, and PyTorch on the same weights and ids with the same thread
// counts, timed in the same run (bench/embed_torch.py, when python3-torch is installed).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovrel-format/embed.hpp"
#include "tovrel-format/safetensors.hpp"

namespace {

std::filesystem::path g_model_dir;
std::unique_ptr<tovrel::LoadedModel> g_model;
long g_rss_added_kb = -1;
constexpr std::size_t kThreadCounts[] = {1, 2, 4};
// Encoders of the same model with a fixed thread count, by thread count.
std::map<std::size_t, std::unique_ptr<tovrel::bert::Encoder>> g_encoders;

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

const char* kernels_name(tovrel::bert::Kernels k) {
  switch (k) {
    case tovrel::bert::Kernels::Avx512: return "AVX-512";
    case tovrel::bert::Kernels::Avx2: return "AVX2";
    case tovrel::bert::Kernels::Portable: return "portable";
    case tovrel::bert::Kernels::Automatic: break;
  }
  return "automatic";
}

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

// Median and minimum of single calls, in ms.
void report(benchmark::State& state, const std::vector<double>& ms) {
  state.counters["median_ms"] = median(ms);
  state.counters["min_ms"] = ms.empty() ? 0.0 : *std::min_element(ms.begin(), ms.end());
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
  report(state, ms);
}
BENCHMARK(BM_EmbedText)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The tokenizer alone on a mixed text of about 4 KiB: ASCII prose, accented Latin, Greek, CJK,
// an emoji, Unicode white space and a few ill-formed bytes, so that the UTF-8 decoding, the
// white-space and punctuation splits and the normalizer all run.
void BM_Tokenize(benchmark::State& state) {
  std::string text;
  while (text.size() < 4096)
    text += "The caf\u00e9 na\u00efve r\u00e9sum\u00e9, \u03ba\u03b1\u03bb\u03b7\u03bc\u03ad\u03c1\u03b1 "
            "\u4e16\u754c\u4f60\u597d\u3002\u00a0tab\there \U0001F600 w12 w345-w6789 "
            "\xC3(\xE2\x82 end.\u2003\n";
  if (!g_model->tokenizer.encode(text)) {
    state.SkipWithError("tokenize failed");
    return;
  }
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto enc = g_model->tokenizer.encode(text);
    benchmark::DoNotOptimize(enc);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, ms);
}
BENCHMARK(BM_Tokenize)->Unit(benchmark::kMicrosecond)->MinTime(2.0);

std::vector<std::uint32_t> fixed_ids(std::size_t n) {
  std::vector<std::uint32_t> ids(n);
  for (std::size_t i = 0; i < n; ++i) ids[i] = static_cast<std::uint32_t>((i * 7919 + 5) % 30522);
  return ids;
}

// The encoder and the mean over positions (what the PyTorch script times).
std::vector<float> encode_mean(tovrel::bert::Encoder& encoder, const std::vector<std::uint32_t>& ids) {
  const std::vector<std::uint32_t> types(ids.size(), 0), mask(ids.size(), 1);
  auto h = encoder.forward(ids, types, mask);
  std::vector<double> sum(384, 0.0);
  for (std::size_t i = 0; i < ids.size(); ++i)
    for (std::size_t j = 0; j < 384; ++j) sum[j] += (*h)[i * 384 + j];
  // Summed in 64 bits as the embedder does, so that the comparisons see the encoder's error alone.
  std::vector<float> mean(384);
  for (std::size_t j = 0; j < 384; ++j) mean[j] = static_cast<float>(sum[j] / static_cast<double>(ids.size()));
  return mean;
}

// The encoder and the mean alone, on fixed ids, with the default thread count.
void BM_EncoderOnly(benchmark::State& state) {
  const auto ids = fixed_ids(static_cast<std::size_t>(state.range(0)));
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(encode_mean(g_model->model, ids));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, ms);
  state.counters["rss_added_MB"] = static_cast<double>(g_rss_added_kb) / 1024.0;
}
BENCHMARK(BM_EncoderOnly)->Arg(32)->Arg(256)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The same on a fixed number of threads (second argument).
void BM_EncoderThreads(benchmark::State& state) {
  const auto ids = fixed_ids(static_cast<std::size_t>(state.range(0)));
  auto& encoder = *g_encoders.at(static_cast<std::size_t>(state.range(1)));
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(encode_mean(encoder, ids));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report(state, ms);
}
BENCHMARK(BM_EncoderThreads)
    ->ArgsProduct({{32, 256}, {1, 2, 4}})
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);

struct Timing {
  double min_ms = 0, median_ms = 0;
  std::vector<float> mean;
};

Timing time_ours(tovrel::bert::Encoder& encoder, const std::vector<std::uint32_t>& ids, int runs) {
  Timing t;
  std::vector<double> ms;
  for (int r = 0; r < 20; ++r) (void)encode_mean(encoder, ids);
  for (int r = 0; r < runs; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    t.mean = encode_mean(encoder, ids);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  t.min_ms = *std::min_element(ms.begin(), ms.end());
  t.median_ms = median(ms);
  return t;
}

// PyTorch on `threads` threads (its own and those of the BLAS it calls), one entry per input.
std::optional<nlohmann::json> time_torch(const std::filesystem::path& ids_path, std::size_t threads) {
  const std::string env = "OMP_NUM_THREADS=" + std::to_string(threads) +
                          " OPENBLAS_NUM_THREADS=" + std::to_string(threads) + " ";
  int status = 0;
  const std::string out = run(env + "/usr/bin/python3 " + std::string(TOVREL_SOURCE_DIR) + "/bench/embed_torch.py '" +
                                  g_model_dir.string() + "' '" + ids_path.string() + "' 2>/dev/null",
                              &status);
  if (status != 0) return std::nullopt;
  return nlohmann::json::parse(out);
}

// The largest difference of our mean hidden state (default threads) to the independent numpy
// forward pass in 64-bit floats that the tests use, at this model's full size.
void compare_with_reference() {
  std::vector<std::vector<std::uint32_t>> inputs = {fixed_ids(32), fixed_ids(256)};
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& ids : inputs) doc.push_back({{"ids", ids}, {"mask", std::vector<std::uint32_t>(ids.size(), 1)}});
  const auto path = g_model_dir / "reference_inputs.json";
  std::ofstream(path) << doc.dump();
  int status = 0;
  const std::string out = run("/usr/bin/python3 " + std::string(TOVREL_SOURCE_DIR) +
                                  "/tovrel-format/tests/fixtures/ref_bert.py '" + g_model_dir.string() + "' '" +
                                  path.string() + "'",
                              &status);
  if (status != 0) {
    std::printf("Reference comparison skipped: ref_bert.py failed.\n");
    return;
  }
  const auto reference = nlohmann::json::parse(out);
  for (std::size_t k = 0; k < inputs.size(); ++k) {
    const auto ours = encode_mean(g_model->model, inputs[k]);
    double worst = 0.0;
    for (std::size_t j = 0; j < ours.size(); ++j)
      worst = std::max(worst, std::abs(static_cast<double>(ours[j]) - reference[k][j].get<double>()));
    std::printf("%zu ids: largest difference of the mean to the numpy reference (64-bit floats): %.2e\n",
                inputs[k].size(), worst);
  }
  std::fflush(stdout);
}

// Ours and PyTorch side by side, each thread count in turn: PyTorch's runs, then ours, so that
// both see about the same load.
void compare_with_torch() {
  if (const char* v = std::getenv("TOVREL_BENCH_TORCH"); v && std::string(v) == "0") return;
  std::vector<std::vector<std::uint32_t>> inputs = {fixed_ids(32), fixed_ids(256)};
  const auto ids_path = g_model_dir / "ids.json";
  std::ofstream(ids_path) << nlohmann::json(inputs).dump();
  std::printf("\nSide by side, encoder + mean on the same weights and ids (%s kernels for ours):\n",
              kernels_name(g_model->model.kernels()));
  std::printf("%7s %7s %10s %10s %10s %10s %11s %12s %10s %18s\n", "threads", "tokens", "ours min", "ours med",
              "torch min", "torch med", "torch runs", "med ratio", "max |diff|", "load avg 1/5/15");
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    const std::string load_before = load_average();
    const auto torch = time_torch(ids_path, threads);
    if (!torch) {
      std::printf("PyTorch comparison skipped: /usr/bin/python3 with torch is not available.\n");
      return;
    }
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const auto ours = time_ours(*g_encoders.at(threads), inputs[k], inputs[k].size() <= 64 ? 300 : 60);
      double diff = 0.0;
      for (std::size_t j = 0; j < 8; ++j)
        diff = std::max(diff, std::abs(static_cast<double>(ours.mean[j]) - (*torch)[k]["mean"][j].get<double>()));
      const double theirs_min = (*torch)[k]["min_ms"].get<double>(), theirs = (*torch)[k]["median_ms"].get<double>();
      std::printf("%7zu %7zu %10.3f %10.3f %10.3f %10.3f %11d %12.2f %10.2e %18s\n", threads, inputs[k].size(),
                  ours.min_ms, ours.median_ms, theirs_min, theirs, (*torch)[k].value("runs", 0),
                  ours.median_ms / theirs, diff, load_before.c_str());
      std::fflush(stdout);  // each row as soon as it is known: a full run takes minutes on a busy machine
    }
  }
  std::printf("load average at the end: %s\n", load_average().c_str());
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
  std::printf("Encoder: %s kernels, %zu threads by default; load average %s\n",
              kernels_name(g_model->model.kernels()), g_model->model.threads(), load_average().c_str());
  for (const std::size_t threads : kThreadCounts) {
    auto file = tovrel::safetensors::MappedFile::open(g_model_dir / "model.safetensors");
    auto encoder = tovrel::bert::Encoder::create(g_model->model.config(),
                                                 std::make_shared<tovrel::safetensors::WeightSource>(*file),
                                                 {threads, tovrel::bert::Kernels::Automatic});
    if (!file || !encoder) {
      std::fprintf(stderr, "cannot create the encoder on %zu threads\n", threads);
      return 1;
    }
    g_encoders[threads] = std::make_unique<tovrel::bert::Encoder>(std::move(*encoder));
  }

  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  compare_with_reference();
  compare_with_torch();
  g_encoders.clear();
  g_model.reset();
  std::filesystem::remove_all(g_model_dir);
  return 0;
}
