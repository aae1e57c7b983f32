// Sealing and opening sync blobs on one core: a memory of 1 KiB of text with a 384-value
// embedding (float32 model output kept as 64-bit floats, as the store keeps it), five links and
// three tags. Seal: envelope text to SyncBlob (fresh nonce, AES-256-GCM, clock tick, time stamp,
// HMAC). Open: authenticator check, base64 decoding, decryption and the UTF-8 check. The
// envelope's writing and the received envelope's parsing are measured beside them.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "sync/envelope.hpp"
#include "sync/sealing.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::sync;

// One set of inputs for all four benchmarks. The blob is sealed from the envelope with the
// client's own keys, so the opening benchmarks can check and decrypt it with that same client.
struct Fixture {
  Tovrel memory;
  std::vector<TovrelLink> links;
  StoredEmbedding embedding;
  SyncClient client;
  std::string envelope;
  SyncBlob blob;
};

// The static is built on the first call and shared from then on. Each benchmark calls this before
// its timing loop, so the building stays out of the figures.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture x;
    // The fixed seed gives the same words in every run, which keeps the text comparable between
    // runs.
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> component(-0.2f, 0.2f);
    static const char kWords[][9] = {"memory", "relay", "vault", "device", "context", "budget", "token", "sync"};
    x.memory.id = "tvl_0123456789abcdef";
    while (x.memory.content.size() < 1024) {
      x.memory.content += kWords[rng() % 8];
      x.memory.content += ' ';
    }
    // The loop can overshoot: from 1023 bytes, "context" and its space lead to 1031. The cut
    // brings the text to exactly 1 KiB.
    x.memory.content.resize(1024);
    x.memory.context = nlohmann::json{{"cwd", "/home/user/project"}, {"session", "s-1"}};
    x.memory.created_at = clock_now();
    x.memory.modified_at = x.memory.created_at;
    x.memory.project = "tovrel";
    x.memory.tags = {"sync", "bench", "memory"};
    for (int i = 0; i < 5; ++i) x.links.push_back({"tvl_link" + std::to_string(i), 0.5 + i * 0.05, LinkType::Associative});
    x.embedding.model = "all-MiniLM-L6-v2";
    for (int i = 0; i < 384; ++i) x.embedding.values.push_back(static_cast<double>(component(rng)));
    SyncKey enc{};
    SyncKey mac{};
    // The two keys differ in every byte: enc runs from 0 up to 31, mac from 255 down to 224.
    for (std::size_t i = 0; i < 32; ++i) {
      enc[i] = static_cast<std::uint8_t>(i);
      mac[i] = static_cast<std::uint8_t>(255 - i);
    }
    x.client = build_sync_client("http://127.0.0.1:9", std::string(64, 'a'), enc, mac,
                                 "0b6f5d3e-2c1a-4f7e-9a8b-1c2d3e4f5a6b", std::nullopt, 0);
    x.envelope = build_blob_envelope(x.memory, x.links, x.embedding);
    x.blob = *seal_blob(x.client, x.memory.id, x.envelope, false);
    return x;
  }();
  return f;
}

// The envelope is ready beforehand, so only sealing is timed; BM_BuildEnvelopeAndSeal less this
// figure is roughly the cost of writing the envelope.
void BM_SealMemoryBlob(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto blob = seal_blob(f.client, f.memory.id, f.envelope, false);
    // Makes the result count as used, so that the compiler cannot drop the work that produced it.
    benchmark::DoNotOptimize(blob);
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["envelope_bytes"] = static_cast<double>(f.envelope.size());
}

void BM_OpenMemoryBlob(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    // The authenticator is checked first because the opening call below receives only the
    // encryption key and so cannot check the HMAC itself.
    if (!blob_authentic(f.client.hmac_key, f.blob)) state.SkipWithError("not authentic");
    auto text = open_authentic_blob(f.client.enc_key, f.blob);
    if (!text) state.SkipWithError("open failed");
    benchmark::DoNotOptimize(text);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_BuildEnvelopeAndSeal(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    auto blob = seal_blob(f.client, f.memory.id, build_blob_envelope(f.memory, f.links, f.embedding), false);
    benchmark::DoNotOptimize(blob);
  }
  state.SetItemsProcessed(state.iterations());
}

// Does the work of BM_OpenMemoryBlob and then parses the decrypted text; the difference between
// the two figures is roughly the parsing.
void BM_OpenAndParseEnvelope(benchmark::State& state) {
  const Fixture& f = fixture();
  for (auto _ : state) {
    if (!blob_authentic(f.client.hmac_key, f.blob)) state.SkipWithError("not authentic");
    auto text = open_authentic_blob(f.client.enc_key, f.blob);
    auto parsed = json::parse_strict(*text);
    benchmark::DoNotOptimize(parsed);
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SealMemoryBlob);
BENCHMARK(BM_OpenMemoryBlob);
BENCHMARK(BM_BuildEnvelopeAndSeal);
BENCHMARK(BM_OpenAndParseEnvelope);

}  // namespace

// Stands outside the unnamed namespace because it defines main, which must be a global function.
BENCHMARK_MAIN();
