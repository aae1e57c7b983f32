// What a member whose clock runs behind costs the other devices' pulls: devices of one vault on
// the stand-in relay (loopback), all in this process, one clock for all of them held by the
// benchmark and moved on from one event to the next, so that minutes of cycles take seconds.
//   - W, the device whose pulls are counted: the sync task's cycle (pull, then push) every
//     `interval`; its user captures a note of 4 KiB each minute, at 45 s into it.
//   - S, the member whose clock runs `behind` W's (the first argument, in seconds): a note of
//     4 KiB at 30 s into a minute, dated by its own clock.
//   - A, a member whose clock is right: a note at 30 s into a minute too, and a burst of 1 000
//     memories of 4 KiB (about 6.5 MB on the wire) sealed within a millisecond.
//   - Q, a member whose clock is right and that sealed one note a while before (the restart only).
// Blobs of S, A and Q are put on the relay as their pushes would put them. Counted over the ten
// minutes measured: the bytes of the relay's pull replies (`pull_mb`), the same as walks of the
// burst (`burst_walks`), the pages and blobs they held, the cycles, the process's CPU time (W's
// work on every thread and the stand-in relay's JSON work), and how many of W's cycles S's notes
// took to arrive (1: the first cycle after it was sealed).
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/run_awaitable.hpp"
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
using std::chrono::seconds;

constexpr std::size_t kBurst = 1000;
constexpr std::size_t kNoteBytes = 4096;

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
  Member(const SyncClient& like, std::string device_id, seconds lead)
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
  seconds lead_;
  std::uint64_t clock_ = 1;
  std::size_t bytes_ = 0;
};

// W and the members, the relay, and the clock they share: the benchmark's times are seconds
// from when the scene was set up.
class Scene {
 public:
  explicit Scene(seconds behind)
      : vault_("bench-behind-" + std::to_string(behind.count())),
        store_(std::move(*open_with_passphrase(dir_.path(), std::nullopt))),
        w_(context(relay_, vault_, store_, dir_.path())),
        s(*w_.client, "device-s", -behind),
        a(*w_.client, "device-a", seconds(0)),
        q(*w_.client, "device-q", seconds(0)) {
    state = tovrel::testing::run_awaitable(load_loop_state(w_));
  }

  // Moves the clock to `t`.
  void at(int t) { now_ = start_ + seconds(t); }
  UtcTime now() const { return now_; }
  // W's cycle at `t`.
  void cycle(int t) {
    at(t);
    tovrel::testing::run_awaitable(run_sync_cycle(w_, state));
  }
  // W stops and starts again: the state a start reads back from its files.
  void restart() { state = tovrel::testing::run_awaitable(load_loop_state(w_)); }
  void note_on_w() {
    SaveOptions options;
    options.apply_capture_checks = false;
    (void)save_tovrel(store_, Tovrel::make(note(rng_, "a note on W"), SourceKind::Chat, nlohmann::json::object()),
                      options);
  }
  std::string seal(Member& member, const std::string& what, std::chrono::microseconds apart = {}) {
    return member.seal(relay_, vault_, note(rng_, what), now_, apart);
  }
  bool holds(const std::string& id) {
    return store_.with_connection([&](sql::Connection& c) { return get_tovrel(c, id); }).has_value();
  }
  struct Pulls {
    std::size_t pages = 0;
    std::size_t bytes = 0;
    std::size_t blobs = 0;
  };
  Pulls pulls() const {
    Pulls total;
    for (const auto& request : relay_.requests_to("pull")) {
      ++total.pages;
      total.bytes += request.reply_bytes;
      total.blobs += request.blobs;
    }
    return total;
  }

  LoopState state;

 private:
  static SyncContext context(const tovrel::test::StandInRelay& relay, const std::string& vault, TovrelStore& store,
                             const std::filesystem::path& dir) {
    SyncContext w;
    w.client = std::make_shared<const SyncClient>(
        build_sync_client(relay.url(), vault, key_of(1), key_of(2), "device-w", std::nullopt, 0));
    w.store = std::make_shared<SharedStore>(store);
    w.vault_dir = dir;
    return w;
  }

  tovrel::test::StandInRelay relay_;
  std::string vault_;
  tovrel::testing::TempDir dir_;
  TovrelStore store_;
  SyncContext w_;
  std::mt19937 rng_{31};
  UtcTime start_ = clock_now();
  UtcTime now_ = start_;
  tovrel::ScopedClock held_{[this] { return now_; }};

 public:
  Member s;
  Member a;
  Member q;
};

// What happens at second `t`: W's note at 45 s into each minute; `members` at 30 s.
void events(Scene& scene, int from, int to, const std::function<void(int)>& members) {
  for (int t = from + 1; t <= to; ++t) {
    if (t % 60 == 45) {
      scene.at(t);
      scene.note_on_w();
    } else if (t % 60 == 30) {
      scene.at(t);
      members(t);
    }
  }
}

void count(benchmark::State& bench, const Scene::Pulls& before, const Scene::Pulls& after, double burst_bytes,
           int cycles, double cpu) {
  bench.counters["pull_mb"] = static_cast<double>(after.bytes - before.bytes) / 1e6;
  bench.counters["burst_walks"] = static_cast<double>(after.bytes - before.bytes) / burst_bytes;
  bench.counters["pages"] = static_cast<double>(after.pages - before.pages);
  bench.counters["blobs"] = static_cast<double>(after.blobs - before.blobs);
  bench.counters["cycles"] = cycles;
  bench.counters["cpu_ms"] = cpu;
}

// Ten minutes after a burst: for ten minutes S and A each seal a note a minute (W learns S's
// lead), then S is quiet and A seals the burst; W's cycles are counted for the ten minutes from
// the burst, S sealing one more note six minutes in (`s_note_cycles`: the cycles it took).
// Arguments: how far S's clock runs behind, and the interval of W's cycles (60 s, the default;
// 5 s).
void BM_TenMinutesAfterABurstWithAMemberBehind(benchmark::State& bench) {
  const seconds behind(bench.range(0));
  const int interval = static_cast<int>(bench.range(1));
  constexpr int kBurstAt = 10 * 60 + 30;
  constexpr int kSNoteAt = kBurstAt + 6 * 60;
  constexpr int kCountedUntil = kBurstAt + 10 * 60;
  for (auto _ : bench) {
    bench.PauseTiming();
    Scene scene(behind);
    std::size_t burst_bytes = 0;
    std::string s_note;
    const auto members = [&](int t) {
      if (t < kBurstAt) {
        scene.seal(scene.s, "a note on S");
        scene.seal(scene.a, "a note on A");
      } else if (t == kBurstAt) {
        const std::size_t before = scene.a.bytes();
        for (std::size_t i = 0; i < kBurst; ++i) {
          scene.seal(scene.a, "one of a burst on A", std::chrono::microseconds(i));
        }
        burst_bytes = scene.a.bytes() - before;
      } else if (t == kSNoteAt) {
        s_note = scene.seal(scene.s, "the note S seals later");
      }
    };
    int t = 0;
    for (; t + interval < kBurstAt; t += interval) {
      events(scene, t, t + interval, members);
      scene.cycle(t + interval);
    }
    const Scene::Pulls before = scene.pulls();
    bench.ResumeTiming();
    const double cpu_before = cpu_ms();
    int cycles = 0;
    int s_note_cycles = -1;  // not within the ten minutes
    for (; t + interval < kCountedUntil; t += interval) {
      events(scene, t, t + interval, members);
      scene.cycle(t + interval);
      ++cycles;
      if (!s_note.empty() && s_note_cycles < 0 && scene.holds(s_note)) s_note_cycles = (t + interval - kSNoteAt) / interval + 1;
    }
    const double cpu = cpu_ms() - cpu_before;
    bench.PauseTiming();
    count(bench, before, scene.pulls(), static_cast<double>(burst_bytes), cycles, cpu);
    bench.counters["s_note_cycles"] = s_note_cycles;
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_TenMinutesAfterABurstWithAMemberBehind)
    ->ArgsProduct({{0, 5, 240, 840}, {60, 5}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

// Ten minutes after a restart that lost what W knew of the other clocks (a state file without
// them: written by an earlier version, or kept past the week a lead is kept): S and A seal a note
// a minute throughout, Q one note 90 s before the restart, A the burst 30 s before it. W runs ten
// minutes of cycles a minute apart, stops for a minute after its cycle at 10 min, and runs ten
// more; counted are those ten, and the cycles each of S's notes sealed after the restart's first
// cycle took to arrive: the most (`s_note_most_cycles`) and the mean (`s_note_mean_cycles`).
// Argument: how far S's clock runs behind.
void BM_TenMinutesAfterARestartBesideAMemberBehind(benchmark::State& bench) {
  const seconds behind(bench.range(0));
  constexpr int kInterval = 60;
  constexpr int kRestartAt = 10 * 60;
  constexpr int kFirstCycleAfter = kRestartAt + 2 * kInterval;
  constexpr int kCountedUntil = kFirstCycleAfter + 10 * 60;
  for (auto _ : bench) {
    bench.PauseTiming();
    Scene scene(behind);
    std::size_t burst_bytes = 0;
    std::vector<std::pair<int, std::string>> s_notes;  // sealed after the restart's first cycle, at
    const auto members = [&](int t) {
      const std::string id = scene.seal(scene.s, "a note on S");
      if (t > kFirstCycleAfter) s_notes.emplace_back(t, id);
      if (t == kRestartAt - 90) scene.seal(scene.q, "a note on Q");
      if (t == kRestartAt - 30) {
        const std::size_t before = scene.a.bytes();
        for (std::size_t i = 0; i < kBurst; ++i) scene.seal(scene.a, "one of a burst on A", std::chrono::microseconds(i));
        burst_bytes = scene.a.bytes() - before;
      } else {
        scene.seal(scene.a, "a note on A");
      }
    };
    int t = 0;
    for (; t < kRestartAt; t += kInterval) {
      events(scene, t, t + kInterval, members);
      scene.cycle(t + kInterval);
    }
    events(scene, t, kFirstCycleAfter - kInterval, members);
    t = kFirstCycleAfter - kInterval;
    scene.restart();
    scene.state.pull.leads.clear();
    const Scene::Pulls before = scene.pulls();
    bench.ResumeTiming();
    const double cpu_before = cpu_ms();
    int cycles = 0;
    std::vector<int> took(s_notes.size(), 0);
    for (; t + kInterval < kCountedUntil; t += kInterval) {
      events(scene, t, t + kInterval, members);
      scene.cycle(t + kInterval);
      ++cycles;
      took.resize(s_notes.size(), 0);
      for (std::size_t i = 0; i < s_notes.size(); ++i) {
        if (took[i] == 0 && scene.holds(s_notes[i].second)) took[i] = (t + kInterval - s_notes[i].first) / kInterval + 1;
      }
    }
    const double cpu = cpu_ms() - cpu_before;
    bench.PauseTiming();
    count(bench, before, scene.pulls(), static_cast<double>(burst_bytes), cycles, cpu);
    // Those not arrived within the ten minutes count as the cycles left.
    double sum = 0;
    int most = 0;
    for (std::size_t i = 0; i < s_notes.size(); ++i) {
      const int cycles_took = took[i] != 0 ? took[i] : (kCountedUntil - s_notes[i].first) / kInterval + 1;
      sum += cycles_took;
      most = std::max(most, cycles_took);
    }
    bench.counters["s_note_most_cycles"] = most;
    bench.counters["s_note_mean_cycles"] = s_notes.empty() ? 0.0 : sum / static_cast<double>(s_notes.size());
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_TenMinutesAfterARestartBesideAMemberBehind)
    ->Arg(0)
    ->Arg(240)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
