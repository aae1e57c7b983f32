// The encoder against an independent numpy forward pass of the same random weights.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "support/embed_test_support.hpp"
#include "tovrel-embed/bert.hpp"

namespace tovrel::embed_test {
namespace {

using Input = std::pair<std::vector<std::uint32_t>, std::vector<std::uint32_t>>;

// encoder stays empty when any step of load fails, so it has to be checked before use; config is
// filled as soon as it parses, whatever happens later.
struct Loaded {
  bert::Config config;
  std::optional<bert::Encoder> encoder;
};

// Uses EXPECT and early returns because gtest's ASSERT macros need a void function; the caller
// decides whether to stop. The streamed error() is evaluated only when the check fails, when there
// is an error to read.
Loaded load(const std::filesystem::path& dir, bert::RunOptions options = {}) {
  Loaded out;
  auto cfg = bert::parse_config(read_text(dir / "config.json"));
  EXPECT_TRUE(cfg) << cfg.error();
  if (!cfg) return out;
  out.config = *cfg;
  auto file = safetensors::MappedFile::open(dir / "model.safetensors");
  EXPECT_TRUE(file) << file.error();
  if (!file) return out;
  auto enc = bert::Encoder::create(*cfg, std::make_shared<safetensors::WeightSource>(*file), options);
  EXPECT_TRUE(enc) << enc.error();
  if (enc) out.encoder.emplace(std::move(*enc));
  return out;
}

// Every kernel set this machine can run (the plain C++ one always).
std::vector<bert::Kernels> runnable_kernels() {
  TempDir dir;
  make_model(dir.path(), "--seed 9 --hidden 16 --heads 2 --intermediate 16 --layers 1 --vocab 40");
  std::vector<bert::Kernels> out;
  if (::testing::Test::HasFatalFailure()) return out;  // no model: no kernel to try, and the test fails
  for (auto k : {bert::Kernels::Avx512, bert::Kernels::Avx2, bert::Kernels::Portable}) {
    auto file = safetensors::MappedFile::open(dir.path() / "model.safetensors");
    auto cfg = bert::parse_config(read_text(dir.path() / "config.json"));
    // Creating the encoder serves as the probe: a kernel set that is refused is left out without
    // failing the test, so there is no EXPECT here.
    if (file && cfg && bert::Encoder::create(*cfg, std::make_shared<safetensors::WeightSource>(*file), {0, k}))
      out.push_back(k);
  }
  return out;
}

const char* name_of(bert::Kernels k) {
  switch (k) {
    case bert::Kernels::Avx512: return "AVX-512";
    case bert::Kernels::Avx2: return "AVX2";
    case bert::Kernels::Portable: return "portable";
    case bert::Kernels::Automatic: break;
  }
  return "automatic";
}

// hidden holds n rows of width values, one row after the other, and n must not be zero. Summing in
// double keeps the rounding of the average itself small. With width 2 and n 2, {1, 2, 3, 4} gives
// {2, 3}.
std::vector<double> mean_of(std::span<const float> hidden, std::size_t n, std::size_t width) {
  std::vector<double> m(width, 0.0);
  for (std::size_t i = 0; i < n; ++i)
    for (std::size_t j = 0; j < width; ++j) m[j] += hidden[i * width + j];
  for (auto& v : m) v /= static_cast<double>(n);
  return m;
}

struct Variant {
  const char* name;
  const char* args;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of Variant;
// failures then show the name in place of raw bytes.
void PrintTo(const Variant& v, std::ostream* os) { *os << v.name; }

class EncoderVsReference : public ::testing::TestWithParam<Variant> {};

// Same weights, same ids and mask: our mean hidden state is within 1e-5 of the reference for
// every value, across activations, weight dtypes, name prefixes, lengths and padding masks, with
// every kernel set the machine can run; and the hidden states of one kernel set are the same to
// the bit on one thread and on three (which split every product and the heads unevenly).
TEST_P(EncoderVsReference, MeanHiddenStateMatches) {
  TempDir dir;
  // A fatal failure inside make_model returns only from make_model; the wrapper ends this test
  // too.
  ASSERT_NO_FATAL_FAILURE(make_model(dir.path(), GetParam().args));
  const std::size_t vocab = load(dir.path()).config.vocab_size;
  ASSERT_GT(vocab, 0u);

  // The standard fixes the output of mt19937 for a given seed, and a plain modulo adds nothing
  // that varies between libraries, so each run uses the same ids.
  std::mt19937 rng(42);
  std::vector<Input> inputs;
  auto random_ids = [&](std::size_t n) {
    std::vector<std::uint32_t> ids(n);
    for (auto& id : ids) id = static_cast<std::uint32_t>(rng() % vocab);
    return ids;
  };
  inputs.push_back({{7}, {1}});
  inputs.push_back({random_ids(5), {1, 1, 1, 1, 1}});
  inputs.push_back({random_ids(40), std::vector<std::uint32_t>(40, 1)});
  {  // right padding: the last 6 positions are masked out of attention (but still averaged)
    auto ids = random_ids(16);
    std::vector<std::uint32_t> mask(16, 1);
    for (std::size_t i = 10; i < 16; ++i) ids[i] = 0, mask[i] = 0;
    inputs.push_back({ids, mask});
  }
  inputs.push_back({{0, 0, 0, 0}, {0, 0, 0, 0}});  // nothing but padding
  // The longest input: a variant that sets --max-pos must allow at least 130 positions, as the 160
  // below does.
  inputs.push_back({random_ids(130), std::vector<std::uint32_t>(130, 1)});

  const auto reference = reference_embeddings(dir.path(), inputs);
  ASSERT_EQ(reference.size(), inputs.size());
  for (const auto kernels : runnable_kernels()) {
    auto one = load(dir.path(), {1, kernels});
    auto three = load(dir.path(), {3, kernels});
    ASSERT_TRUE(one.encoder && three.encoder);
    // Makes sure the requested set is the one in use; otherwise a fallback could pass under the
    // wrong name.
    ASSERT_EQ(one.encoder->kernels(), kernels);
    for (std::size_t k = 0; k < inputs.size(); ++k) {
      const auto& [ids, mask] = inputs[k];
      const std::vector<std::uint32_t> types(ids.size(), 0);
      auto hidden = one.encoder->forward(ids, types, mask);
      ASSERT_TRUE(hidden) << hidden.error();
      const std::vector<float> alone(hidden->begin(), hidden->end());
      auto shared = three.encoder->forward(ids, types, mask);
      ASSERT_TRUE(shared) << shared.error();
      // The four-iterator form also compares lengths, and a NaN fails here because it never equals
      // itself.
      EXPECT_TRUE(std::equal(alone.begin(), alone.end(), shared->begin(), shared->end()))
          << name_of(kernels) << " kernels, input #" << k << ": three threads differ from one";
      const auto ours = mean_of(alone, ids.size(), one.config.hidden_size);
      ASSERT_EQ(ours.size(), reference[k].size());
      double worst = 0.0;
      for (std::size_t j = 0; j < ours.size(); ++j) {
        // Needed before the maximum: std::max(worst, NaN) returns worst, so a NaN would otherwise
        // slip past the tolerance check.
        ASSERT_TRUE(std::isfinite(ours[j]));
        worst = std::max(worst, std::fabs(ours[j] - reference[k][j]));
      }
      EXPECT_LT(worst, 1e-5) << name_of(kernels) << " kernels, input #" << k << " of " << ids.size()
                             << " positions";
    }
  }
}

// The variants differ in shape too: 64 / 4 and 48 / 3 both give heads of width 16, but three heads
// are not a power of two. The last argument names each case, and gtest accepts only letters,
// digits and underscores there.
INSTANTIATE_TEST_SUITE_P(
    Models, EncoderVsReference,
    ::testing::Values(Variant{"GeluF32", "--seed 1 --act gelu"},
                      Variant{"TanhGeluF16Prefixed",
                              "--seed 2 --act gelu_new --dtype F16 --prefix bert. --hidden 64 --heads 4 "
                              "--intermediate 96 --max-pos 160"},
                      Variant{"ReluBF16", "--seed 3 --act relu --dtype BF16 --hidden 48 --heads 3 --layers 3"}),
    [](const auto& info) { return std::string(info.param.name); });

// Threads of this process that share forward passes (the encoder names its helpers).
std::size_t encoder_threads() {
  // Linux lists a process's threads under /proc/self/task, each with its name in comm. The name
  // must equal the one WorkTeam::start sets, which at 14 characters fits the kernel's limit of 15.
  // A thread that ends during the walk leaves name empty and is not counted.
  std::size_t count = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    count += name == "tovrel-encoder";
  }
  return count;
}

// Creating an encoder starts no thread; its first forward pass starts the helpers (as many as
// asked, less the caller), later passes reuse them, and they end with the encoder. By default
// an encoder uses at most four threads.
TEST(EncoderThreads, StartWithTheFirstForwardPassAndEndWithTheEncoder) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(make_model(dir.path(), "--seed 6 --hidden 32 --heads 2 --intermediate 64 --layers 1"));
  const std::vector<std::uint32_t> ids(40, 3), types(40, 0), mask(40, 1);
  ASSERT_EQ(encoder_threads(), 0u);
  {
    auto model = load(dir.path(), {3, bert::Kernels::Automatic});
    ASSERT_TRUE(model.encoder);
    EXPECT_EQ(encoder_threads(), 0u);
    ASSERT_TRUE(model.encoder->forward(ids, types, mask));
    // Three threads include the caller, hence two helpers. The count is exact here because the
    // thread that starts the helpers also names them; a name set by a helper itself might come
    // late.
    EXPECT_EQ(encoder_threads(), 2u);
    ASSERT_TRUE(model.encoder->forward(ids, types, mask));
    EXPECT_EQ(encoder_threads(), 2u);
  }
  // Leaving the scope destroyed the encoder, and WorkTeam joins its helpers in its destructor.
  EXPECT_EQ(encoder_threads(), 0u);

  auto model = load(dir.path());
  ASSERT_TRUE(model.encoder);
  EXPECT_GE(model.encoder->threads(), 1u);
  EXPECT_LE(model.encoder->threads(), 4u);
  EXPECT_EQ(encoder_threads(), 0u);
  ASSERT_TRUE(model.encoder->forward(ids, types, mask));
  // The default may vary, so only a bound is checked: four threads less the caller leave three.
  EXPECT_LE(encoder_threads(), 3u);
}

TEST(EncoderInputs, RefusesInputsOutsideTheModel) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(make_model(dir.path(), "--seed 4 --hidden 32 --heads 2 --intermediate 64 --max-pos 8"));
  auto model = load(dir.path());
  ASSERT_TRUE(model.encoder);
  const auto v = static_cast<std::uint32_t>(model.config.vocab_size);
  struct Case {
    std::vector<std::uint32_t> ids, types, mask;
    std::string expected;
  };
  // Each case breaks one rule and keeps the others, so the message shows which check answered. v
  // is the smallest id outside the vocabulary, and nine positions are one more than --max-pos 8
  // allows.
  const std::vector<Case> cases = {
      {{}, {}, {}, "empty input"},
      {{1, v}, {0, 0}, {1, 1}, "outside the vocabulary"},
      {{1, 2}, {0, 2}, {1, 1}, "outside type_vocab_size"},
      {std::vector<std::uint32_t>(9, 1), std::vector<std::uint32_t>(9, 0), std::vector<std::uint32_t>(9, 1),
       "exceeds max_position_embeddings 8"},
      {{1, 2}, {0}, {1, 1}, "differ in length"},
  };
  for (const auto& c : cases) {
    auto out = model.encoder->forward(c.ids, c.types, c.mask);
    ASSERT_FALSE(out) << c.expected;
    EXPECT_NE(out.error().find(c.expected), std::string::npos) << out.error();
  }
  // After refusals the encoder still works.
  EXPECT_TRUE(model.encoder->forward(std::vector<std::uint32_t>{1, 2}, std::vector<std::uint32_t>{0, 0},
                                     std::vector<std::uint32_t>{1, 1}));
}

TEST(EncoderCreate, ChecksEveryWeightAgainstTheConfiguration) {
  TempDir dir;
  ASSERT_NO_FATAL_FAILURE(make_model(dir.path(), "--seed 5 --hidden 32 --heads 2 --intermediate 64 --layers 2"));
  auto file = safetensors::MappedFile::open(dir.path() / "model.safetensors");
  ASSERT_TRUE(file);
  auto cfg = bert::parse_config(read_text(dir.path() / "config.json"));
  ASSERT_TRUE(cfg);
  struct Case {
    std::function<void(bert::Config&)> change;
    std::string expected;
  };
  // Each change contradicts a file with width 32, 2 heads, intermediate size 64 and 2 layers.
  // Width 48 still divides by 2 heads, so the weight shape is what fails; with 3 layers the first
  // one absent has index 2; 32 does not divide by 3 heads.
  const Case cases[] = {
      {[](bert::Config& c) { c.hidden_size = 48; }, "shape mismatch for embeddings.word_embeddings.weight"},
      {[](bert::Config& c) { c.intermediate_size = 65; }, "encoder.layer.0.intermediate.dense.weight"},
      {[](bert::Config& c) { c.num_hidden_layers = 3; }, "cannot find tensor encoder.layer.2."},
      {[](bert::Config& c) { c.num_attention_heads = 3; }, "not a positive multiple"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case, or the changes would pile up.
    bert::Config changed = *cfg;
    c.change(changed);
    auto enc = bert::Encoder::create(changed, std::make_shared<safetensors::WeightSource>(*file));
    ASSERT_FALSE(enc) << c.expected;
    EXPECT_NE(enc.error().find(c.expected), std::string::npos) << enc.error();
  }
}

TEST(EncoderConfig, ReadsTheKeysItNeedsAndRefusesTheRest) {
  // Left without braces so that a case can add keys before closing the object.
  const std::string base = R"("vocab_size":10,"hidden_size":8,"num_hidden_layers":1,"num_attention_heads":2,)"
                           R"("intermediate_size":16)";
  // foo is unknown and must not cause an error; max_position_embeddings is absent, so the 512
  // below is its default.
  auto ok = bert::parse_config("{" + base + R"(,"hidden_act":"gelu_pytorch_tanh","layer_norm_eps":1e-5,"foo":1})");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->hidden_act, bert::Activation::GeluTanh);
  EXPECT_EQ(ok->max_position_embeddings, 512u);
  EXPECT_DOUBLE_EQ(ok->layer_norm_eps, 1e-5);

  // The first text lacks its closing brace. The second lacks several keys, and hidden_size is the
  // one reported. The last checks that -1 is refused and not wrapped to a huge unsigned value.
  const std::pair<std::string, std::string> bad[] = {
      {"{" + base, "parse error"},
      {R"({"vocab_size":10})", "missing field `hidden_size`"},
      {"{" + base + R"(,"hidden_act":"swish"})", "`swish`"},
      {"{" + base + R"(,"position_embedding_type":"relative_key"})", "position_embedding_type"},
      {R"({"vocab_size":-1,"hidden_size":8,"num_hidden_layers":1,"num_attention_heads":2,"intermediate_size":16})",
       "vocab_size"},
  };
  for (const auto& [text, expected] : bad) {
    auto cfg = bert::parse_config(text);
    ASSERT_FALSE(cfg) << text;
    EXPECT_NE(cfg.error().find(expected), std::string::npos) << cfg.error();
  }
}

}  // namespace
}  // namespace tovrel::embed_test
