// What one member whose clock runs behind costs the other devices' pulls after a burst: three
// devices of one vault on the stand-in relay (loopback), all in this process, one clock for all
// of them held by the benchmark and moved on a minute a cycle, so that ten minutes of cycles at
// the default interval take seconds.
//   - W, the device whose pulls are counted: the sync task's cycle (pull, then push), once a
//     simulated minute; its user captures a note of 4 KiB each minute, 15 s before the cycle.
//   - S, the member whose clock runs `behind` (the argument, in seconds) behind W's: each of the
//     ten minutes before the burst it seals a note of 4 KiB, 30 s before W's cycle, dated by its
//     own clock, so that W knows its lead; then it is quiet, but for one note 6 minutes into the
//     ten that are counted (how many of W's cycles it took to arrive is counted too).
//   - A, a member whose clock is right: a note each of those ten minutes, then a burst of 1 000
//     memories of 4 KiB (about 6.5 MB on the wire) sealed within a millisecond, 30 s before a
//     cycle of W.
// Blobs of S and A are put on the relay as their pushes would put them. Counted over the ten
// cycles of W from the one after the burst: the bytes of the relay's pull replies (`pull_mb`),
// the same as walks of the burst (`burst_walks`), the pages and blobs they held, W's CPU time
// (the process's, the stand-in relay's JSON work included), and the cycles S's note took
// (`s_note_cycles`; 1: the cycle after it was sealed).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <nlohmann/json.hpp>

#include "support/stand_in_relay.hpp"
#include "support/temp_env.hpp"
#include "daemon/sync_task.hpp"
#include "sync/envelope.hpp"
#include "sync/sealing.hpp"
#include "sync/wire.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store_fetch.hpp"
#include "tovrel-format/store_save.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::sync;
namespace asio = boost::asio;

constexpr std::size_t kBurst = 1000;
constexpr std::size_t kNoteBytes = 4096;
constexpr int kMinutesBefore = 10;
constexpr int kMinutesCounted = 10;
constexpr int kSNoteMinute = 6;  // of the counted ones

template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, std::move(work), asio::use_future);
  ioc.run();
  return done.get();
}

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

SyncKey key_of(std::uint8_t seed) {
  SyncKey key{};
  key.fill(seed);
  return key;
}

std::string note(std::mt19937& rng, const std::string& what) {
  static const char kWords[][9] = {"memory", "relay", "vault", "device", "context", "budget", "token", "sync"};
  std::string content = what + ' ' + std::to_string(rng()) + ' ';
  while (content.size() < kNoteBytes) content += std::string(kWords[rng() % 8]) + ' ';
  return content;
}

// A member of the vault that seals memories dated by its own clock and puts them on the relay.
class Member {
 public:
  Member(const SyncClient& like, std::string device_id, std::chrono::seconds lead)
      : client_(std::make_shared<SyncClient>(like)), lead_(lead) {
    client_->device_id = std::move(device_id);
  }
  // Seals `content` at `now` by the benchmark's clock; returns the memory's id.
  std::string seal(tovrel::test::StandInRelay& relay, const std::string& vault, std::string content, UtcTime now,
                   std::chrono::microseconds apart = {}) {
    client_->local_clock = std::make_shared<DeviceClock>(clock_++);
    const Tovrel memory = Tovrel::make(std::move(content), SourceKind::Chat, nlohmann::json::object());
    SyncBlob blob = *seal_blob(*client_, memory.id, build_blob_envelope(memory, {}, std::nullopt), false);
    blob.created_at = format_store_time(now + lead_ + apart);
    blob.hmac = blob_hmac(client_->hmac_key, blob.vault_id, blob.memory_id, blob.device_id, blob.vector_clock,
                          blob.ciphertext, blob.deleted, blob.created_at);
    const nlohmann::json stored = nlohmann::json::parse(write_push_request(std::span(&blob, 1)))["blobs"][0];
    bytes_ += stored.dump().size();
    relay.put_blob(vault, stored);
    return memory.id;
  }
  std::size_t bytes() const { return bytes_; }

 private:
  std::shared_ptr<SyncClient> client_;
  std::chrono::seconds lead_;
  std::uint64_t clock_ = 1;
  std::size_t bytes_ = 0;
};

void BM_TenMinutesAfterABurstWithAMemberBehind(benchmark::State& bench) {
  using std::chrono::seconds;
  const seconds behind(bench.range(0));
  const seconds interval(bench.range(1));
  // Times from the start, in seconds: the members' notes at 30 s into each minute, W's at 45 s.
  constexpr int kBurstAt = kMinutesBefore * 60 + 30;
  constexpr int kSNoteAt = kBurstAt + kSNoteMinute * 60;
  constexpr int kCountedUntil = kBurstAt + kMinutesCounted * 60;
  for (auto _ : bench) {
    bench.PauseTiming();
    tovrel::test::StandInRelay relay;
    const std::string vault = "bench-behind-" + std::to_string(behind.count());
    tovrel::testing::TempDir dir;
    auto store = std::make_shared<TovrelStore>(std::move(*open_with_passphrase(dir.path(), std::nullopt)));
    SyncContext w;
    w.client = std::make_shared<const SyncClient>(
        build_sync_client(relay.url(), vault, key_of(1), key_of(2), "device-w", std::nullopt, 0));
    w.store = std::make_shared<SharedStore>(*store);
    w.vault_dir = dir.path();
    Member s(*w.client, "device-s", -behind);
    Member a(*w.client, "device-a", seconds(0));
    std::mt19937 rng(31);

    const UtcTime start = clock_now();
    UtcTime at = start;
    tovrel::ScopedClock held([&at] { return at; });
    LoopState state = run(load_loop_state(w));
    const auto holds = [&](const std::string& id) {
      return store->with_connection([&](sql::Connection& c) { return get_tovrel(c, id); }).has_value();
    };
    const auto totals = [&](std::size_t& pages, std::size_t& bytes, std::size_t& blobs) {
      const auto asked = relay.requests_to("pull");
      pages = asked.size();
      bytes = 0;
      blobs = 0;
      for (const auto& request : asked) {
        bytes += request.reply_bytes;
        blobs += request.blobs;
      }
    };
    // What happens in (from, to] seconds after the start, in order of time.
    std::size_t burst_bytes = 0;
    std::string s_note;
    const auto events = [&](int from, int to) {
      for (int t = from + 1; t <= to; ++t) {
        const int in_minute = t % 60;
        if (in_minute != 30 && in_minute != 45) continue;
        at = start + seconds(t);
        if (in_minute == 45) {
          SaveOptions options;
          options.apply_capture_checks = false;
          (void)save_tovrel(*store, Tovrel::make(note(rng, "a note on W"), SourceKind::Chat, nlohmann::json::object()),
                            options);
        } else if (t < kBurstAt) {
          s.seal(relay, vault, note(rng, "a note on S"), at);
          a.seal(relay, vault, note(rng, "a note on A"), at);
        } else if (t == kBurstAt) {
          const std::size_t before = a.bytes();
          for (std::size_t i = 0; i < kBurst; ++i) {
            a.seal(relay, vault, note(rng, "one of a burst on A"), at, std::chrono::microseconds(i));
          }
          burst_bytes = a.bytes() - before;
        } else if (t == kSNoteAt) {
          s_note = s.seal(relay, vault, note(rng, "the note S seals later"), at);
        }
      }
    };
    // The cycles of W every `interval`, up to the burst.
    int t = 0;
    for (; t + interval.count() < kBurstAt; t += static_cast<int>(interval.count())) {
      events(t, t + static_cast<int>(interval.count()));
      at = start + seconds(t + interval.count());
      run(run_sync_cycle(w, state));
    }
    std::size_t pages_before = 0;
    std::size_t bytes_before = 0;
    std::size_t blobs_before = 0;
    totals(pages_before, bytes_before, blobs_before);
    bench.ResumeTiming();
    const double cpu_before = cpu_ms();
    int cycles = 0;
    int s_note_cycles = -1;  // not within the ten minutes
    for (; t + interval.count() < kCountedUntil; t += static_cast<int>(interval.count())) {
      events(t, t + static_cast<int>(interval.count()));
      at = start + seconds(t + interval.count());
      run(run_sync_cycle(w, state));
      ++cycles;
      if (!s_note.empty() && s_note_cycles < 0 && holds(s_note)) {
        s_note_cycles = (t + static_cast<int>(interval.count()) - kSNoteAt) / static_cast<int>(interval.count()) + 1;
      }
    }
    const double cpu = cpu_ms() - cpu_before;
    bench.PauseTiming();
    std::size_t pages = 0;
    std::size_t bytes = 0;
    std::size_t blobs = 0;
    totals(pages, bytes, blobs);
    bench.counters["pull_mb"] = static_cast<double>(bytes - bytes_before) / 1e6;
    bench.counters["burst_walks"] = static_cast<double>(bytes - bytes_before) / static_cast<double>(burst_bytes);
    bench.counters["pages"] = static_cast<double>(pages - pages_before);
    bench.counters["blobs"] = static_cast<double>(blobs - blobs_before);
    bench.counters["cycles"] = cycles;
    bench.counters["cpu_ms"] = cpu;
    bench.counters["s_note_cycles"] = s_note_cycles;
    bench.ResumeTiming();
  }
}
// Arguments: how far S's clock runs behind, and the interval of W's cycles (60 s, the default; 5 s).
BENCHMARK(BM_TenMinutesAfterABurstWithAMemberBehind)
    ->ArgsProduct({{0, 5, 240, 840}, {60, 5}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
