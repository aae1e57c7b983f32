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
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tovrel-embed/embedder.hpp"
#include "tovrel-embed/safetensors.hpp"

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

// The 64-bit reference's means of fixed_ids(32) and fixed_ids(256), for the PyTorch comparison.
std::vector<std::vector<double>> g_reference_means;

// The independent numpy forward pass in 64-bit floats that the tests use, on `inputs` (ids and
// mask each), optionally with the hidden states after every layer.
nlohmann::json reference_of(const nlohmann::json& inputs, const std::string& name, bool states) {
  const auto path = g_model_dir / (name + ".json");
  std::ofstream(path) << inputs.dump();
  int status = 0;
  // One BLAS thread: the reference's products are small, and spinning BLAS threads only slow a
  // busy machine further.
  const std::string out = run("OPENBLAS_NUM_THREADS=1 /usr/bin/python3 " + std::string(TOVREL_SOURCE_DIR) +
                                  "/tovrel-embed/tests/fixtures/ref_bert.py '" + g_model_dir.string() + "' '" +
                                  path.string() + "'" + (states ? " --states" : ""),
                              &status);
  if (status != 0) return nullptr;
  return nlohmann::json::parse(out);
}

double largest_difference(std::span<const float> ours, const std::vector<double>& reference) {
  double worst = 0.0;
  for (std::size_t j = 0; j < ours.size(); ++j)
    worst = std::max(worst, std::abs(static_cast<double>(ours[j]) - reference[j]));
  return worst;
}

template <class A, class B>
double cosine(const A& a, const B& b) {
  double ab = 0.0, aa = 0.0, bb = 0.0;
  for (std::size_t j = 0; j < a.size(); ++j) {
    const double x = a[j], y = b[j];
    ab += x * y, aa += x * x, bb += y * y;
  }
  return ab / std::sqrt(aa * bb);
}

// Our hidden states after the embeddings and after every layer (an encoder of the model's first
// L layers gives those after layer L) and our mean, against the 64-bit reference, at this
// model's full size: where the distance of the 32-bit pass grows.
void compare_layers_with_reference() {
  if (const char* v = std::getenv("TOVREL_BENCH_REFERENCE"); v && std::string(v) == "0") return;
  const std::vector<std::vector<std::uint32_t>> inputs = {fixed_ids(32), fixed_ids(256)};
  nlohmann::json doc = nlohmann::json::array();
  for (const auto& ids : inputs) doc.push_back({{"ids", ids}, {"mask", std::vector<std::uint32_t>(ids.size(), 1)}});
  const auto reference = reference_of(doc, "reference_inputs", true);
  if (reference.is_null()) {
    std::printf("Reference comparison skipped: ref_bert.py failed.\n");
    return;
  }
  g_reference_means.clear();
  for (const auto& r : reference) g_reference_means.push_back(r["mean"].get<std::vector<double>>());
  std::printf("\nLargest |difference| to the numpy forward pass in 64-bit floats (hidden states of every position;"
              " mean over positions):\n%-12s", "after");
  for (const auto& ids : inputs) std::printf(" %10zu ids: states     mean", ids.size());
  std::printf("\n");
  auto file = tovrel::safetensors::MappedFile::open(g_model_dir / "model.safetensors");
  if (!file) return;
  const auto source = std::make_shared<tovrel::safetensors::WeightSource>(*file);
  const auto& config = g_model->model.config();
  for (std::size_t layers = 0; layers <= config.num_hidden_layers; ++layers) {
    auto truncated = config;
    truncated.num_hidden_layers = layers;
    auto encoder = tovrel::bert::Encoder::create(truncated, source);
    if (!encoder) return;
    std::printf("%-12s", layers == 0 ? "embeddings" : ("layer " + std::to_string(layers)).c_str());
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const auto mean = encode_mean(*encoder, inputs[k]);
      const auto states = *encoder->forward(inputs[k], std::vector<std::uint32_t>(inputs[k].size(), 0),
                                            std::vector<std::uint32_t>(inputs[k].size(), 1));
      const auto expected = reference[k]["states"][layers].get<std::vector<double>>();
      const std::size_t h = config.hidden_size, n = inputs[k].size();
      std::vector<double> expected_mean(h, 0.0);
      for (std::size_t i = 0; i < n * h; ++i) expected_mean[i % h] += expected[i] / static_cast<double>(n);
      std::printf(" %24.2e %8.2e", largest_difference(states, expected), largest_difference(mean, expected_mean));
    }
    std::printf("\n");
  }
  for (std::size_t k = 0; k < inputs.size(); ++k)
    std::printf("%zu ids: cosine similarity of the mean to the reference's: %.10f\n", inputs[k].size(),
                cosine(encode_mean(g_model->model, inputs[k]), g_reference_means[k]));
  std::fflush(stdout);
}

// The check for reduced precision: every text of the tokenizer fixture corpus, embedded as the
// embedder does (tokenizer, first 256 word pieces, encoder, mean), has a cosine similarity of
// at least 0.9999 to the 64-bit reference pass on the same ids. False when a text fails it.
bool check_fixture_texts() {
  if (const char* v = std::getenv("TOVREL_BENCH_REFERENCE"); v && std::string(v) == "0") return true;
  const auto dir = g_model_dir / "fixture-texts";
  int status = 0;
  run("/usr/bin/python3 " + std::string(TOVREL_SOURCE_DIR) + "/tovrel-embed/tests/fixtures/make_tokenizers.py '" +
          dir.string() + "'",
      &status);
  if (status != 0) {
    std::printf("Fixture text check skipped: make_tokenizers.py failed.\n");
    return true;
  }
  std::ifstream in(dir / "corpus.json");
  const auto corpus = nlohmann::json::parse(in).get<std::vector<std::string>>();
  std::vector<std::vector<double>> ours;
  nlohmann::json inputs = nlohmann::json::array();
  std::size_t tokens = 0;
  for (const auto& text : corpus) {
    auto embedding = tovrel::compute_embedding(*g_model, text);
    if (!embedding) continue;  // a text without word pieces has no embedding
    auto enc = g_model->tokenizer.encode(text);
    const std::size_t n = std::min<std::size_t>(enc->ids.size(), 256);
    inputs.push_back({{"ids", std::vector<std::uint32_t>(enc->ids.begin(), enc->ids.begin() + n)},
                      {"mask", std::vector<std::uint32_t>(enc->attention_mask.begin(),
                                                          enc->attention_mask.begin() + n)}});
    ours.push_back(std::move(*embedding));
    tokens += n;
  }
  const auto reference = reference_of(inputs, "fixture_inputs", false);
  if (reference.is_null()) {
    std::printf("Fixture text check skipped: ref_bert.py failed.\n");
    return true;
  }
  double lowest = 1.0, worst = 0.0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    const auto ref = reference[i].get<std::vector<double>>();
    lowest = std::min(lowest, cosine(ours[i], ref));
    for (std::size_t j = 0; j < ref.size(); ++j) worst = std::max(worst, std::abs(ours[i][j] - ref[j]));
  }
  const bool pass = lowest >= 0.9999;
  std::printf("Tokenizer fixture texts (%zu of %zu have word pieces, %zu positions): lowest cosine similarity to the "
              "reference %.10f, largest |difference| %.2e: %s (cosine >= 0.9999)\n",
              ours.size(), corpus.size(), tokens, lowest, worst, pass ? "PASS" : "FAIL");
  std::fflush(stdout);
  return pass;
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
  std::printf("%7s %7s %10s %10s %10s %10s %11s %12s %10s %10s %10s %18s\n", "threads", "tokens", "ours min",
              "ours med", "torch min", "torch med", "torch runs", "med ratio", "|ours-pt|", "|ours-ref|", "|pt-ref|",
              "load avg 1/5/15");
  for (const std::size_t threads : {std::size_t{1}, std::size_t{4}}) {
    const std::string load_before = load_average();
    const auto torch = time_torch(ids_path, threads);
    if (!torch) {
      std::printf("PyTorch comparison skipped: /usr/bin/python3 with torch is not available.\n");
      return;
    }
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const auto ours = time_ours(*g_encoders.at(threads), inputs[k], inputs[k].size() <= 64 ? 300 : 60);
      // Largest differences over every value of the mean: ours to PyTorch's, and each to the
      // 64-bit reference (-1 when the reference did not run).
      const auto theirs_mean = (*torch)[k]["mean"].get<std::vector<double>>();
      double diff = 0.0, ours_ref = -1.0, theirs_ref = -1.0;
      for (std::size_t j = 0; j < ours.mean.size(); ++j) {
        diff = std::max(diff, std::abs(static_cast<double>(ours.mean[j]) - theirs_mean[j]));
        if (k < g_reference_means.size()) {
          ours_ref = std::max(ours_ref, std::abs(static_cast<double>(ours.mean[j]) - g_reference_means[k][j]));
          theirs_ref = std::max(theirs_ref, std::abs(theirs_mean[j] - g_reference_means[k][j]));
        }
      }
      const double theirs_min = (*torch)[k]["min_ms"].get<double>(), theirs = (*torch)[k]["median_ms"].get<double>();
      std::printf("%7zu %7zu %10.3f %10.3f %10.3f %10.3f %11d %12.2f %10.2e %10.2e %10.2e %18s\n", threads,
                  inputs[k].size(), ours.min_ms, ours.median_ms, theirs_min, theirs, (*torch)[k].value("runs", 0),
                  ours.median_ms / theirs, diff, ours_ref, theirs_ref, load_before.c_str());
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
          "/tovrel-embed/tests/fixtures/make_tiny_bert.py '" + g_model_dir.string() +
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
  compare_layers_with_reference();
  const bool texts_pass = check_fixture_texts();
  compare_with_torch();
  g_encoders.clear();
  g_model.reset();
  std::filesystem::remove_all(g_model_dir);
  return texts_pass ? 0 : 1;
}
