// One sync cycle of 500 memories between two vaults through the stand-in relay on loopback:
// device A seals and pushes 500 new memories (1 KiB of text, a 384-value embedding, three
// links, two tags each) in one request, device B pulls the page, opens every blob and applies
// it to its own vault. The relay's own work (a JSON parse and dump per request on its thread)
// is inside the figure; the 5-second start delay and the interval of the loop are not.
// Target: the daemon's work for such a cycle under 2 s.
#include <benchmark/benchmark.h>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

#include "support/peak_memory.hpp"
#include "support/daemon.hpp"
#include "support/stand_in_relay.hpp"
#include "support/temp_env.hpp"
#include "support/vault_device.hpp"
#include "support/wait.hpp"
#include "daemon/sync_task.hpp"
#include "sync/envelope.hpp"
#include "sync/sealing.hpp"
#include "sync/wire.hpp"
#include "tovrel-format/store_fetch.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/sync_store.hpp"
#include "tovrel-core/time.hpp"

namespace {

using namespace tovrel;
using namespace tovrel::sync;
namespace asio = boost::asio;

constexpr int kMemories = 500;

template <class T>
T run(asio::awaitable<T> work) {
  asio::io_context ioc;
  auto done = asio::co_spawn(ioc, std::move(work), asio::use_future);
  ioc.run();
  return done.get();
}

struct Device {
  tovrel::testing::TempDir dir;
  std::optional<TovrelStore> store;
  SyncContext context;
  LoopState state;

  Device(const tovrel::test::StandInRelay& relay, const std::string& vault, std::string device_id) {
    store.emplace(std::move(*open_with_passphrase(dir.path(), std::nullopt)));
    SyncKey enc{};
    SyncKey mac{};
    enc.fill(1);
    mac.fill(2);
    context.client = std::make_shared<const SyncClient>(
        build_sync_client(relay.url(), vault, enc, mac, std::move(device_id), std::nullopt, 0));
    context.store = std::make_shared<SharedStore>(*store);
    context.vault_dir = dir.path();
  }
};

// Saves the memory with a random 384-value embedding, as the daemon's model would give it one.
void save_with_embedding(TovrelStore& store, const Tovrel& memory, std::mt19937& rng) {
  std::uniform_real_distribution<double> component(-0.2, 0.2);
  SaveOptions options;
  options.apply_capture_checks = false;
  options.embedding = std::vector<double>(384);
  for (double& v : *options.embedding) v = static_cast<float>(component(rng));
  options.embedding_model = "all-MiniLM-L6-v2";
  (void)save_tovrel(store, memory, options);
}

void fill(TovrelStore& store, std::mt19937& rng) {
  static const char kWords[][9] = {"memory", "relay", "vault", "device", "context", "budget", "token", "sync"};
  for (int i = 0; i < kMemories; ++i) {
    std::string content = "note " + std::to_string(rng()) + ' ';
    while (content.size() < 1024) content += std::string(kWords[rng() % 8]) + ' ';
    Tovrel memory = Tovrel::make(std::move(content), SourceKind::Chat, nlohmann::json{{"cwd", "/home/user/project"}});
    memory.tags = {"sync", "bench"};
    for (int l = 0; l < 3; ++l) memory.links.push_back({"tvl_link" + std::to_string(l), 0.5, LinkType::Associative});
    save_with_embedding(store, memory, rng);
  }
}

void BM_SyncCycleOf500Memories(benchmark::State& bench) {
  std::mt19937 rng(11);
  int round = 0;
  double push_ms = 0;
  double pull_ms = 0;
  {
    // A running daemon loaded its HTTP library with its first relay request, long before this
    // cycle: so does the process, before the timing.
    tovrel::test::StandInRelay relay;
    Device warm(relay, "bench-warm-up", "device-w");
    if (run(pull_page(warm.context, warm.state))) bench.SkipWithError("the first pull failed");
  }
  for (auto _ : bench) {
    bench.PauseTiming();
    auto relay = std::make_unique<tovrel::test::StandInRelay>();
    const std::string vault = "bench-vault-" + std::to_string(round++);
    auto a = std::make_unique<Device>(*relay, vault, "device-a");
    auto b = std::make_unique<Device>(*relay, vault, "device-b");
    fill(*a->store, rng);
    bench.ResumeTiming();

    const auto t0 = std::chrono::steady_clock::now();
    auto pushed = run(push_local_changes(a->context, std::nullopt));
    const auto t1 = std::chrono::steady_clock::now();
    auto failed = run(pull_page(b->context, b->state));
    const auto t2 = std::chrono::steady_clock::now();
    push_ms += std::chrono::duration<double, std::milli>(t1 - t0).count();
    pull_ms += std::chrono::duration<double, std::milli>(t2 - t1).count();

    bench.PauseTiming();
    if (!pushed || pushed->accepted.size() != kMemories || failed ||
        count_tovrels(*b->store).value_or(0) != kMemories) {
      bench.SkipWithError("the cycle did not carry all 500 memories");
    }
    b.reset();
    a.reset();
    relay.reset();
    bench.ResumeTiming();
  }
  bench.counters["memories"] = kMemories;
  // Wall time of each half per cycle: A's push (list, seal, send) and B's pull (receive, open, apply).
  bench.counters["push_ms"] = benchmark::Counter(push_ms, benchmark::Counter::kAvgIterations);
  bench.counters["pull_ms"] = benchmark::Counter(pull_ms, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SyncCycleOf500Memories)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What the overlap costs a cycle: B pulls again a page of the 500 memories it took in an earlier
// run, as each run does with what was sealed in the overlap before the newest date pulled. They
// are remembered as seen (argument 0) or, once the seen set has forgotten them, known by their
// clocks (argument 1: each authenticator is checked, nothing is opened).
void BM_PullPageTakenBefore(benchmark::State& bench) {
  const bool forgotten = bench.range(0) == 1;
  std::mt19937 rng(12);
  tovrel::test::StandInRelay relay;
  Device a(relay, "bench-vault-again", "device-a");
  Device b(relay, "bench-vault-again", "device-b");
  fill(*a.store, rng);
  auto pushed = run(push_local_changes(a.context, std::nullopt));
  if (!pushed || pushed->accepted.size() != kMemories || run(pull_page(b.context, b.state)) ||
      count_tovrels(*b.store).value_or(0) != kMemories) {
    bench.SkipWithError("the first pull did not carry all 500 memories");
    return;
  }
  for (auto _ : bench) {
    bench.PauseTiming();
    b.state.pull = {};  // the same page again
    if (forgotten) b.state.seen_blobs.clear();
    bench.ResumeTiming();
    if (run(pull_page(b.context, b.state))) bench.SkipWithError("the pull failed");
  }
  bench.counters["memories"] = kMemories;
}
BENCHMARK(BM_PullPageTakenBefore)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(10);

// The exchange of a cycle in which nothing changed: a pull that finds no blob, with nothing to
// open or apply. What is left is the request to the relay itself, its connection included.
void BM_PullOfAnEmptyPage(benchmark::State& bench) {
  tovrel::test::StandInRelay relay;
  Device b(relay, "bench-vault-empty", "device-b");
  for (auto _ : bench) {
    if (run(pull_page(b.context, b.state))) bench.SkipWithError("the pull failed");
  }
}
BENCHMARK(BM_PullOfAnEmptyPage)->Unit(benchmark::kMicrosecond)->UseRealTime()->Iterations(200);

// A quiet vault after a burst: another device sealed memories within a few seconds, and B has
// pulled and applied them all; then nothing changes. Two bursts: 1 200 memories of 4 KiB of text
// (no embedding, as an import of notes sends them; about 6.5 KB a blob on the wire), sealed and
// pushed by A; and 300 memories of about 1 MB (about 1.3 MB a blob), sealed by a device of the
// vault and put on the relay as its push would. Counted: the bytes of the relay's pull replies,
// the pages asked for, and the CPU time of the process (B's work on every thread and the
// stand-in relay's JSON work on its own thread).
constexpr std::size_t kBurst = 1200;
constexpr std::size_t kBigBurst = 300;
constexpr std::size_t kBigMemoryBytes = 990'000;  // just within what a memory may hold

void fill_notes(TovrelStore& store, std::mt19937& rng, std::size_t count) {
  static const char kWords[][9] = {"memory", "relay", "vault", "device", "context", "budget", "token", "sync"};
  for (std::size_t i = 0; i < count; ++i) {
    std::string content = "note " + std::to_string(rng()) + ' ';
    while (content.size() < 4096) content += std::string(kWords[rng() % 8]) + ' ';
    Tovrel memory = Tovrel::make(std::move(content), SourceKind::Chat, nlohmann::json::object());
    SaveOptions options;
    options.apply_capture_checks = false;
    (void)save_tovrel(store, memory, options);
  }
}

double cpu_ms() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  const auto ms = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// Memories of about `bytes` of text each, sealed by another device of `vault` within a second
// from `at` and put on the relay as its push would.
void put_sealed(tovrel::test::StandInRelay& relay, const Device& like, const std::string& vault, std::size_t count,
                std::size_t bytes, UtcTime at) {
  auto sealer = std::make_shared<SyncClient>(*like.context.client);
  sealer->device_id = "device-c";
  std::mt19937 rng(14);
  static const char kWords[][9] = {"memory", "relay", "vault", "device", "context", "budget", "token", "sync"};
  for (std::size_t i = 0; i < count; ++i) {
    std::string content = "transcript " + std::to_string(rng()) + ' ';
    while (content.size() < bytes) content += std::string(kWords[rng() % 8]) + ' ';
    const Tovrel memory = Tovrel::make(std::move(content), SourceKind::Chat, nlohmann::json::object());
    sealer->local_clock = std::make_shared<DeviceClock>(i);
    SyncBlob blob = *seal_blob(*sealer, memory.id, build_blob_envelope(memory, {}, std::nullopt), false);
    blob.created_at = format_store_time(at + std::chrono::microseconds(i));
    blob.hmac = blob_hmac(sealer->hmac_key, blob.vault_id, blob.memory_id, blob.device_id, blob.vector_clock,
                          blob.ciphertext, blob.deleted, blob.created_at);
    relay.put_blob(vault, nlohmann::json::parse(write_push_request(std::span(&blob, 1)))["blobs"][0]);
  }
}

// B after the burst: every memory pulled and applied.
struct AfterBurst {
  tovrel::test::StandInRelay relay;
  Device a{relay, "bench-burst", "device-a"};
  Device b{relay, "bench-burst", "device-b"};
  UtcTime burst = clock_now();
  std::size_t count = 0;
  bool ready = false;

  // `big`: the 300 memories of 1 MB; else the 1 200 of 4 KiB.
  explicit AfterBurst(bool big = false) : count(big ? kBigBurst : kBurst) {
    if (big) {
      put_sealed(relay, a, "bench-burst", count, kBigMemoryBytes, burst);
    } else {
      std::mt19937 rng(13);
      fill_notes(*a.store, rng, kBurst);
      for (int i = 0; i < 3; ++i) run(run_sync_cycle(a.context, a.state));
    }
    for (int i = 0; i < 30 && count_tovrels(*b.store).value_or(0) < std::int64_t(count); ++i) {
      run(run_sync_cycle(b.context, b.state));
    }
    ready = count_tovrels(*b.store).value_or(0) == std::int64_t(count);
  }
  std::size_t pull_bytes(std::size_t& pages) const {
    std::size_t bytes = 0;
    const auto asked = relay.requests_to("pull");
    pages = asked.size();
    for (const auto& request : asked) bytes += request.reply_bytes;
    return bytes;
  }
};

// One cycle of B at the held time: its pull, then its pushes of nothing; the process's CPU time of
// each added to `pull_cpu` and `push_cpu`.
void quiet_cycle(Device& b, double& pull_cpu, double& push_cpu) {
  const double start = cpu_ms();
  run(pull_changes(b.context, b.state));
  const double pulled = cpu_ms();
  (void)run(push_local_changes(b.context, b.state.last_push));
  (void)run(push_tombstones(b.context));
  pull_cpu += pulled - start;
  push_cpu += cpu_ms() - pulled;
}

// A minute of quiet cycles 5 s apart (one an iteration) from `minutes` after the burst, B's clock
// held at each cycle's time. Arguments: minutes after the burst (1: within the 15-minute overlap;
// 20: past it), and 1 for the burst of 1 MB memories. The pushes find nothing to send; their CPU
// time is the listing of what changed here. Also per cycle: the CPU time of the count of what waits
// that GET /sync/status gives.
void BM_QuietCycleAfterABurst(benchmark::State& bench) {
  AfterBurst setup(bench.range(1) == 1);
  if (!setup.ready) {
    bench.SkipWithError("B did not pull the burst");
    return;
  }
  // Not before the present: B's runs so far were reckoned by the real clock.
  UtcTime at = std::max(setup.burst + std::chrono::minutes(bench.range(0)), clock_now());
  tovrel::ScopedClock held([&at] { return at; });
  // The first cycle at that time ends the run that the pull of the burst left; the ones after
  // show what a cycle then costs.
  run(run_sync_cycle(setup.b.context, setup.b.state));
  std::size_t pages_before = 0;
  const std::size_t bytes_before = setup.pull_bytes(pages_before);
  double pull_cpu = 0;
  double push_cpu = 0;
  double status_cpu = 0;
  for (auto _ : bench) {
    at += std::chrono::seconds(5);
    quiet_cycle(setup.b, pull_cpu, push_cpu);
    // The count of what waits for a push that GET /sync/status gives (up to its 1 000).
    const double counting = cpu_ms();
    if (!setup.b.store->with_connection([](sql::Connection& c) { return count_unsynced(c, 1000); })) {
      bench.SkipWithError("the count of what waits failed");
      return;
    }
    status_cpu += cpu_ms() - counting;
  }
  std::size_t pages_after = 0;
  const std::size_t bytes = setup.pull_bytes(pages_after) - bytes_before;
  const double cycles = static_cast<double>(bench.iterations());
  bench.counters["pull_bytes"] = static_cast<double>(bytes) / cycles;
  bench.counters["pages"] = static_cast<double>(pages_after - pages_before) / cycles;
  bench.counters["pull_cpu_ms"] = pull_cpu / cycles;
  bench.counters["push_cpu_ms"] = push_cpu / cycles;
  bench.counters["status_cpu_ms"] = status_cpu / cycles;
}
BENCHMARK(BM_QuietCycleAfterABurst)
    ->Args({1, 0})
    ->Args({20, 0})
    ->Args({1, 1})
    ->Args({20, 1})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(12);

// The 20 minutes after a burst as a device lives them: a cycle every 5 s (240 cycles), B's clock
// held at each cycle's time from 10 s after the burst (or from the end of B's pull of it, when
// that came later). Counted per run of the 240 cycles: the
// bytes of the pull replies in all and in the minute that downloaded most, the pages, and the
// process's CPU time in the pulls and in the pushes. Argument: 1 for the burst of 1 MB memories.
void BM_TwentyMinutesAfterABurst(benchmark::State& bench) {
  for (auto _ : bench) {
    bench.PauseTiming();
    auto setup = std::make_unique<AfterBurst>(bench.range(0) == 1);
    if (!setup->ready) {
      bench.SkipWithError("B did not pull the burst");
      break;
    }
    // Not before the present: B's runs so far were reckoned by the real clock.
    UtcTime at = std::max(setup->burst + std::chrono::seconds(10), clock_now());
    tovrel::ScopedClock held([&at] { return at; });
    std::size_t pages_before = 0;
    const std::size_t bytes_before = setup->pull_bytes(pages_before);
    std::vector<std::size_t> per_cycle;
    double pull_cpu = 0;
    double push_cpu = 0;
    bench.ResumeTiming();
    std::size_t last = bytes_before;
    for (int cycle = 0; cycle < 240; ++cycle) {
      at += std::chrono::seconds(5);
      quiet_cycle(setup->b, pull_cpu, push_cpu);
      std::size_t pages = 0;
      const std::size_t now = setup->pull_bytes(pages);
      per_cycle.push_back(now - last);
      last = now;
    }
    bench.PauseTiming();
    std::size_t pages_after = 0;
    const std::size_t bytes = setup->pull_bytes(pages_after) - bytes_before;
    std::size_t worst_minute = 0;
    for (std::size_t i = 0; i < per_cycle.size(); ++i) {
      std::size_t minute = 0;
      for (std::size_t j = i; j < std::min(per_cycle.size(), i + 12); ++j) minute += per_cycle[j];
      worst_minute = std::max(worst_minute, minute);
    }
    bench.counters["pull_bytes"] = static_cast<double>(bytes);
    bench.counters["worst_minute_bytes"] = static_cast<double>(worst_minute);
    bench.counters["pages"] = static_cast<double>(pages_after - pages_before);
    bench.counters["pull_cpu_ms"] = pull_cpu;
    bench.counters["push_cpu_ms"] = push_cpu;
    setup.reset();
    bench.ResumeTiming();
  }
}
BENCHMARK(BM_TwentyMinutesAfterABurst)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// What the daemon holds for one pull page of big memories: the built daemon, on a team vault of
// the stand-in relay that holds 40 memories of about 1 MB (a page of 52 MB, within what a device
// reads), pulls and applies them in its first cycle. Counted: the daemon's resident high-water
// mark (VmHWM) above what it held once it was ready, its vault's page cache included.
std::uint64_t status_kib(pid_t pid, std::string_view field) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoull(line.substr(field.size()));
  }
  return 0;
}

void BM_DaemonPullOfBigMemories(benchmark::State& bench) {
  static constexpr char kEnc[] = "AQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQEBAQE=";
  static constexpr char kMac[] = "AgICAgICAgICAgICAgICAgICAgICAgICAgICAgICAgI=";
  double growth_mb = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    tovrel::test::StandInRelay relay;
    const tovrel::test::VaultDevice other{"big page", kEnc, kMac, "device-c"};
    const UtcTime sealed = clock_now();
    for (int i = 0; i < 40; ++i) {
      std::string content = "transcript " + std::to_string(i) + ":";
      while (content.size() < kBigMemoryBytes) content += " line" + std::to_string(content.size() % 1009);
      relay.put_blob("big page", other.memory("tvl_big_" + std::to_string(i), content, i + 1,
                                              format_store_time(sealed + std::chrono::milliseconds(i))));
    }
    tovrel::testing::TempDir dir;
    const nlohmann::json sync = {{"enabled", true},       {"server_url", relay.url()}, {"interval_secs", 3600},
                                 {"vault_id", "big page"}, {"enc_key_b64", kEnc},       {"hmac_key_b64", kMac}};
    tovrel::testing::write_text(dir.path() / "config.json", nlohmann::json{{"sync", sync}}.dump(2));
    tovrel::test::DaemonOptions options;
    options.vault = dir.path();
    // The daemon's environment is cleared; the heap's tuning, when the run sets one, goes along.
    if (const char* tunables = std::getenv("GLIBC_TUNABLES")) options.env["GLIBC_TUNABLES"] = tunables;
    tovrel::test::TestDaemon daemon(std::move(options));
    const pid_t pid = daemon.process().pid();
    const std::uint64_t ready_kib = status_kib(pid, "VmRSS:");
    auto client = daemon.client();
    bench.ResumeTiming();
    // The first cycle, 5 s after the start, pulls the page.
    const bool arrived = tovrel::test::eventually(
        [&] { return client->get("/health").json().value("memories_total", std::int64_t{0}) == 40; },
        std::chrono::minutes(5));
    bench.PauseTiming();
    if (!arrived) {
      bench.SkipWithError("the daemon did not pull the 40 memories");
      break;
    }
    growth_mb += static_cast<double>(status_kib(pid, "VmHWM:") - ready_kib) / 1024.0;
    bench.ResumeTiming();
  }
  bench.counters["peak_growth_mb"] = benchmark::Counter(growth_mb, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_DaemonPullOfBigMemories)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// What a walk of the whole vault costs B once it holds it all (as every start of the daemon
// walks it): from the beginning until the relay has no more, in as many cycles as that takes,
// every blob known here by its clock. Counted per walk: the bytes, the pages, the cycles and
// the process's CPU time.
void BM_WalkOfTheWholeVaultHeld(benchmark::State& bench) {
  AfterBurst setup;
  if (!setup.ready) {
    bench.SkipWithError("B did not pull the burst");
    return;
  }
  tovrel::ScopedClock held([at = setup.burst + std::chrono::hours(1)] { return at; });
  std::size_t bytes = 0;
  std::size_t pages = 0;
  std::size_t cycles = 0;
  double cpu = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    LoopState fresh;
    fresh.known = setup.b.state.known;
    fresh.last_push = setup.b.state.last_push;
    setup.b.state = std::move(fresh);
    std::size_t pages_before = 0;
    const std::size_t bytes_before = setup.pull_bytes(pages_before);
    bench.ResumeTiming();
    const double cpu_before = cpu_ms();
    // A walk ends with the first page that says nothing more follows.
    for (std::size_t walked = 0;;) {
      run(run_sync_cycle(setup.b.context, setup.b.state));
      ++cycles;
      const auto asked = setup.relay.requests_to("pull");
      walked = 0;
      for (std::size_t i = pages_before; i < asked.size(); ++i) walked += asked[i].blobs;
      if (walked >= kBurst || cycles > 100) break;
    }
    cpu += cpu_ms() - cpu_before;
    bench.PauseTiming();
    std::size_t pages_after = 0;
    bytes += setup.pull_bytes(pages_after) - bytes_before;
    pages += pages_after - pages_before;
    bench.ResumeTiming();
  }
  const double walks = static_cast<double>(bench.iterations());
  bench.counters["pull_bytes"] = static_cast<double>(bytes) / walks;
  bench.counters["pages"] = static_cast<double>(pages) / walks;
  bench.counters["cycles"] = static_cast<double>(cycles) / walks;
  bench.counters["cpu_ms"] = cpu / walks;
}
BENCHMARK(BM_WalkOfTheWholeVaultHeld)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// Another device's edits beside this device's own, the two clocks apart: each simulated minute,
// device C seals one memory of 4 KiB of text 30 s after B's last cycle, dated by its clock
// (argument: how far it runs ahead of B's, in seconds; negative: behind), and B captures one and
// runs a cycle (its pull, then its push) 30 s later, B's clock held at each step. Counted per
// cycle over 30 minutes after five to settle: the bytes of the relay's pull replies, the pages and
// the blobs they held, and the share of C's memories that arrived with the cycle after they were
// sealed (the rest wait for a look back, every 5 minutes). The look back runs as configured.
void BM_EditsOfAnotherDeviceBesideOwn(benchmark::State& bench) {
  const auto offset = std::chrono::seconds(bench.range(0));
  tovrel::test::StandInRelay relay;
  const std::string vault = "bench-clocks-" + std::to_string(bench.range(0));
  Device b{relay, vault, "device-b"};
  auto sealer = std::make_shared<SyncClient>(*b.context.client);
  sealer->device_id = "device-c";
  sealer->local_clock = std::make_shared<DeviceClock>(0);
  UtcTime at = clock_now();
  tovrel::ScopedClock held([&at] { return at; });
  std::mt19937 rng(21);
  static const char kWords[][9] = {"memory", "relay", "vault", "device", "context", "budget", "token", "sync"};
  const auto text = [&](const char* what) {
    std::string content = std::string(what) + ' ' + std::to_string(rng()) + ' ';
    while (content.size() < 4096) content += std::string(kWords[rng() % 8]) + ' ';
    return content;
  };
  std::size_t arrived = 0;
  std::size_t sealed = 0;
  std::size_t pages_before = 0;
  std::size_t bytes_before = 0;
  std::size_t blobs_before = 0;
  const auto minute = [&](bool counted) {
    at += std::chrono::seconds(30);
    const Tovrel memory = Tovrel::make(text("edit on C"), SourceKind::Chat, nlohmann::json::object());
    SyncBlob blob = *seal_blob(*sealer, memory.id, build_blob_envelope(memory, {}, std::nullopt), false);
    blob.created_at = format_store_time(at + offset);
    blob.hmac = blob_hmac(sealer->hmac_key, blob.vault_id, blob.memory_id, blob.device_id, blob.vector_clock,
                          blob.ciphertext, blob.deleted, blob.created_at);
    relay.put_blob(vault, nlohmann::json::parse(write_push_request(std::span(&blob, 1)))["blobs"][0]);
    at += std::chrono::seconds(30);
    SaveOptions options;
    options.apply_capture_checks = false;
    (void)save_tovrel(*b.store, Tovrel::make(text("note on B"), SourceKind::Chat, nlohmann::json::object()), options);
    run(run_sync_cycle(b.context, b.state));
    if (!counted) return;
    ++sealed;
    if (b.store->with_connection([&](sql::Connection& c) { return get_tovrel(c, memory.id); })) ++arrived;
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
  for (int i = 0; i < 5; ++i) minute(false);
  totals(pages_before, bytes_before, blobs_before);
  for (auto _ : bench) minute(true);
  std::size_t pages = 0;
  std::size_t bytes = 0;
  std::size_t blobs = 0;
  totals(pages, bytes, blobs);
  const double cycles = static_cast<double>(bench.iterations());
  bench.counters["pull_bytes"] = static_cast<double>(bytes - bytes_before) / cycles;
  bench.counters["pages"] = static_cast<double>(pages - pages_before) / cycles;
  bench.counters["blobs"] = static_cast<double>(blobs - blobs_before) / cycles;
  bench.counters["next_cycle"] = static_cast<double>(arrived) / static_cast<double>(sealed);
}
BENCHMARK(BM_EditsOfAnotherDeviceBesideOwn)
    ->Arg(0)
    ->Arg(-90)
    ->Arg(90)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(30);

// A restart of a device that only reads: B has pulled A's 500 memories (as in the cycle above)
// and never pushed. Timed: B's start (the state file read, the push marks) and its first cycle.
// Counted: the blobs and bytes B pushes in that cycle, and the bytes of the pull replies of A's
// next cycle, which brings A whatever B sent.
void BM_RestartOfADeviceThatOnlyReads(benchmark::State& bench) {
  std::mt19937 rng(15);
  int round = 0;
  double blobs = 0;
  double push_bytes = 0;
  double pulled_again = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    auto relay = std::make_unique<tovrel::test::StandInRelay>();
    const std::string vault = "bench-reader-" + std::to_string(round++);
    auto a = std::make_unique<Device>(*relay, vault, "device-a");
    auto b = std::make_unique<Device>(*relay, vault, "device-b");
    fill(*a->store, rng);
    a->state = run(load_loop_state(a->context));
    b->state = run(load_loop_state(b->context));
    run(run_sync_cycle(a->context, a->state));
    run(run_sync_cycle(b->context, b->state));
    run(run_sync_cycle(a->context, a->state));
    if (count_tovrels(*b->store).value_or(0) != kMemories || !relay->requests_to("push").size()) {
      bench.SkipWithError("B did not pull the 500 memories");
      return;
    }
    const std::size_t pushes_before = relay->requests_to("push").size();
    bench.ResumeTiming();

    b->state = run(load_loop_state(b->context));
    run(run_sync_cycle(b->context, b->state));

    bench.PauseTiming();
    const auto pushes = relay->requests_to("push");
    for (std::size_t i = pushes_before; i < pushes.size(); ++i) {
      push_bytes += static_cast<double>(pushes[i].body_length);
      blobs += static_cast<double>(nlohmann::json::parse(pushes[i].body)["blobs"].size());
    }
    const std::size_t pulls_before = relay->requests_to("pull").size();
    run(run_sync_cycle(a->context, a->state));
    const auto pulls = relay->requests_to("pull");
    for (std::size_t i = pulls_before; i < pulls.size(); ++i) pulled_again += static_cast<double>(pulls[i].reply_bytes);
    b.reset();
    a.reset();
    relay.reset();
    bench.ResumeTiming();
  }
  bench.counters["blobs_sent_back"] = benchmark::Counter(blobs, benchmark::Counter::kAvgIterations);
  bench.counters["push_mb"] = benchmark::Counter(push_bytes / 1e6, benchmark::Counter::kAvgIterations);
  bench.counters["pulled_again_mb"] = benchmark::Counter(pulled_again / 1e6, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_RestartOfADeviceThatOnlyReads)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

// ---- the memory a push holds ----------------------------------------------------------------

// A relay that takes pushes without keeping them: each request's body is read and dropped as it
// arrives, so the process's memory is the pushing device's alone. A push is answered as taken
// whole ({"accepted":0,"rejected":[]}: every blob counts as accepted), a pull as an empty page.
// It counts the push requests and the longest body.
class SinkRelay {
 public:
  SinkRelay() {
    const asio::ip::tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(asio::socket_base::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    asio::co_spawn(ioc_, accept(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~SinkRelay() {
    ioc_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }
  std::size_t pushes() const { return pushes_; }
  std::size_t longest() const { return longest_; }

 private:
  asio::awaitable<void> accept() {
    for (;;) {
      auto socket = co_await acceptor_.async_accept(asio::use_awaitable);
      asio::co_spawn(ioc_, serve(std::move(socket)), asio::detached);
    }
  }

  asio::awaitable<void> serve(asio::ip::tcp::socket socket) {
    std::string head;
    std::vector<char> chunk(256 * 1024);
    try {
      for (;;) {
        // The head, up to its blank line; what follows of the body is counted below.
        std::size_t end = std::string::npos;
        while ((end = head.find("\r\n\r\n")) == std::string::npos) {
          const std::size_t n = co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
          head.append(chunk.data(), n);
        }
        std::string lower = head.substr(0, end);
        for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        std::size_t length = 0;
        if (const std::size_t at = lower.find("content-length:"); at != std::string::npos) {
          length = std::stoull(lower.substr(at + 15));
        }
        const bool push = lower.find("/push") != std::string::npos && lower.find("/push") < lower.find("\r\n");
        std::size_t left = length;
        const std::size_t held = std::min(left, head.size() - end - 4);
        head.erase(0, end + 4 + held);
        left -= held;
        while (left > 0) {
          const std::size_t n = co_await socket.async_read_some(
              asio::buffer(chunk.data(), std::min(left, chunk.size())), asio::use_awaitable);
          left -= n;
        }
        if (push) {
          ++pushes_;
          if (length > longest_.load()) longest_.store(length);
        }
        const std::string body = push ? R"({"accepted":0,"rejected":[]})" : R"({"blobs":[],"has_more":false})";
        const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                                  std::to_string(body.size()) + "\r\n\r\n" + body;
        co_await asio::async_write(socket, asio::buffer(reply), asio::use_awaitable);
      }
    } catch (const std::exception&) {
      // The client went away.
    }
  }

  asio::io_context ioc_;
  asio::ip::tcp::acceptor acceptor_{ioc_};
  std::thread thread_;
  std::atomic<std::size_t> pushes_{0};
  std::atomic<std::size_t> longest_{0};
};

// 500 memories of 1 MB of text (random words) with a 384-value embedding each. Filling such a
// vault takes minutes: with TOVREL_BENCH_PUSH_VAULT set, the vault is kept in that directory and
// taken from there by later runs (every memory's push mark cleared before each push).
constexpr int kDocuments = 500;
constexpr std::size_t kDocumentBytes = 1'000'000;

void fill_documents(TovrelStore& store) {
  std::mt19937 rng(14);
  std::uniform_int_distribution<int> letter('a', 'z');
  for (int i = 0; i < kDocuments; ++i) {
    std::string content = "document " + std::to_string(i) + ' ';
    while (content.size() < kDocumentBytes) {
      for (int n = 3 + static_cast<int>(rng() % 8); n > 0; --n) content.push_back(static_cast<char>(letter(rng)));
      content.push_back(' ');
    }
    content.resize(kDocumentBytes);
    save_with_embedding(store, Tovrel::make(std::move(content), SourceKind::Chat, nlohmann::json::object()), rng);
  }
}

// One cycle of a device whose 500 memories of 1 MB all wait for a push (as after a start without
// a sync_state.json, or an import of long documents), against a relay that drops what it takes.
// Counted: the process's resident memory before the cycle and its peak during it (VmHWM, reset
// just before when the kernel lets the process do so: `peak_reset` 1), the push requests and the
// longest one. Run it alone in a process of its own (--benchmark_filter) so that nothing earlier
// set the peak.
void BM_PushOf500DocumentsOf1MB(benchmark::State& bench) {
  std::optional<tovrel::testing::TempDir> temporary;
  std::filesystem::path dir;
  if (const char* kept = std::getenv("TOVREL_BENCH_PUSH_VAULT")) {
    dir = kept;
  } else {
    temporary.emplace();
    dir = temporary->path();
  }
  const bool filled = std::filesystem::exists(dir / "tovrels.db");
  std::filesystem::create_directories(dir);
  auto opened = open_with_passphrase(dir, std::nullopt);
  if (!opened) {
    bench.SkipWithError("cannot open the vault");
    return;
  }
  TovrelStore store = std::move(*opened);
  if (!filled) fill_documents(store);
  if (count_tovrels(store).value_or(0) != kDocuments) {
    bench.SkipWithError("the vault does not hold the 500 documents");
    return;
  }
  double rss_before = 0;
  double peak = 0;
  bool reset = true;
  std::size_t pushes = 0;
  std::size_t longest = 0;
  for (auto _ : bench) {
    bench.PauseTiming();
    (void)store.with_connection([](sql::Connection& conn) { return reset_sync_marks(conn); });
    SinkRelay relay;
    SyncKey enc{};
    SyncKey mac{};
    enc.fill(1);
    mac.fill(2);
    SyncContext context;
    context.client = std::make_shared<const SyncClient>(
        build_sync_client(relay.url(), "bench-documents", enc, mac, "device-a", std::nullopt, 0));
    context.store = std::make_shared<SharedStore>(store);
    context.vault_dir = dir;
    LoopState state;
    rss_before = static_cast<double>(tovrel::testing::resident_bytes());
    reset = reset && tovrel::testing::reset_peak_resident();
    bench.ResumeTiming();
    run(run_sync_cycle(context, state));
    bench.PauseTiming();
    peak = std::max(peak, static_cast<double>(tovrel::testing::peak_resident_bytes()));
    pushes = relay.pushes();
    longest = relay.longest();
    const auto left = store.with_connection([](sql::Connection& conn) { return count_unsynced(conn, kDocuments); });
    if (left.value_or(1) != 0) bench.SkipWithError("the cycle did not push all 500");
    bench.ResumeTiming();
  }
  constexpr double kMiB = 1024.0 * 1024.0;
  bench.counters["rss_before_mb"] = rss_before / kMiB;
  bench.counters["peak_mb"] = peak / kMiB;
  bench.counters["peak_reset"] = reset ? 1 : 0;
  bench.counters["push_requests"] = static_cast<double>(pushes);
  bench.counters["longest_request_mb"] = static_cast<double>(longest) / kMiB;
}
BENCHMARK(BM_PushOf500DocumentsOf1MB)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// How many cycles a burst needs after a bad spell: B has pulled a few memories, then one cycle
// meets a relay that fails its pulls (arg 1: no reply head within the stall time, as a relay that
// stalls for minutes; arg 2: pages cut while they arrive, three in a row), then five quiet cycles
// pass, then a member seals a burst (range 1: its memories) and B cycles until it has them all.
// Arg 0: no bad spell, the figure to match. The stall time is 2 s here, not 30 s: only the cycles
// count. Counted, not timed.
void BM_BurstAfterABadSpell(benchmark::State& bench) {
  const int spell = static_cast<int>(bench.range(0));
  const int burst = static_cast<int>(bench.range(1));
  double cycles = 0;
  for (auto _ : bench) {
    tovrel::test::StandInRelay relay;
    Device b(relay, "spell", "device-b");
    SyncClient client = *b.context.client;
    client.limits.stall_timeout = std::chrono::seconds(2);
    b.context.client = std::make_shared<const SyncClient>(std::move(client));
    auto sealer = std::make_shared<SyncClient>(*b.context.client);
    sealer->device_id = "device-c";
    std::uint64_t clock = 0;
    const auto put = [&](const std::string& content) {
      sealer->local_clock = std::make_shared<DeviceClock>(clock++);
      const Tovrel memory = Tovrel::make(content, SourceKind::Chat, {});
      SyncBlob blob = *seal_blob(*sealer, memory.id, build_blob_envelope(memory, {}, std::nullopt), false);
      relay.put_blob("spell", nlohmann::json::parse(write_push_request(std::span(&blob, 1)))["blobs"][0]);
    };
    for (int i = 0; i < 40; ++i) put("before the bad spell, number " + std::to_string(i));
    b.state = run(load_loop_state(b.context));
    run(run_sync_cycle(b.context, b.state));
    if (spell != 0) {
      tovrel::test::RelayFault fault = spell == 1 ? tovrel::test::RelayFault::slow(std::chrono::seconds(30))
                                                  : tovrel::test::RelayFault::stalled();
      if (spell == 2) fault.times = 3;
      relay.set_fault("pull", fault);
      run(run_sync_cycle(b.context, b.state));
      relay.clear_faults();
      relay.release_slow_replies();
      (void)tovrel::test::eventually([&] { return relay.requests_in_progress() == 0; });
    }
    for (int i = 0; i < 5; ++i) run(run_sync_cycle(b.context, b.state));
    for (int i = 0; i < burst; ++i) put("the burst, number " + std::to_string(i));
    const auto total = [&] { return b.state.known.size(); };  // one per memory applied
    int n = 0;
    while (total() < static_cast<std::size_t>(40 + burst) && n < 30) {
      run(run_sync_cycle(b.context, b.state));
      ++n;
    }
    cycles += n;
  }
  bench.counters["cycles"] = benchmark::Counter(cycles, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_BurstAfterABadSpell)
    ->Args({0, 1000})->Args({1, 1000})->Args({2, 1000})->Args({0, 300})->Args({1, 300})->Args({2, 300})
    ->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

// Three memories of 600 KB held back (the relay refused each of them, alone, for its size), then
// a relay that refuses only two of them, always: an hour of cycles a minute apart (the default
// interval), the device's clock held at each cycle's time. The two refused are the first by id.
// Counted: what the device uploads a cycle on average over the hour (`upload_kb`), how many
// cycles the third took to arrive (`third_after`; 0: it did not within the hour) and how often
// it was sent (`third_sent`).
void BM_PushWhileTheRelayRefusesTwoHeldBack(benchmark::State& bench) {
  for (auto _ : bench) {
    tovrel::test::StandInRelay relay;
    Device a(relay, "bench-held-back", "device-a");
    UtcTime at = clock_now();
    tovrel::ScopedClock held([&at] { return at; });
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
      Tovrel memory = Tovrel::make("a transcript " + std::to_string(i) + ' ' + std::string(600'000, 't'),
                                   SourceKind::Chat, nlohmann::json::object());
      ids.push_back(memory.id);
      SaveOptions options;
      options.apply_capture_checks = false;
      (void)save_tovrel(*a.store, memory, options);
    }
    std::sort(ids.begin(), ids.end());
    const auto refused = [](std::vector<std::string> these) {
      auto fault = tovrel::test::RelayFault::status(413, R"({"error":"request body too large"})");
      fault.only_if = [these](const tovrel::test::RelayRequest& request) {
        return std::any_of(these.begin(), these.end(),
                           [&](const std::string& id) { return request.body.find(id) != std::string::npos; });
      };
      return fault;
    };
    relay.set_fault("push", refused(ids));
    a.state = run(load_loop_state(a.context));
    // Until each has been refused in a request of its own.
    std::set<std::string> alone;
    for (int cycle = 0; cycle < 6 && alone.size() < 3; ++cycle) {
      run(run_sync_cycle(a.context, a.state));
      at += std::chrono::minutes(1);
      for (const auto& request : relay.requests_to("push")) {
        auto body = nlohmann::json::parse(request.body, nullptr, false);
        if (body.is_object() && body["blobs"].size() == 1) {
          alone.insert(body["blobs"][0]["memory_id"].get<std::string>());
        }
      }
    }
    if (alone.size() != 3) {
      bench.SkipWithError("the three were not held back");
      return;
    }
    relay.set_fault("push", refused({ids[0], ids[1]}));
    relay.clear_requests();
    int third_after = 0;
    std::size_t third_sent = 0;
    constexpr int kCycles = 60;
    for (int cycle = 1; cycle <= kCycles; ++cycle) {
      run(run_sync_cycle(a.context, a.state));
      at += std::chrono::minutes(1);
      if (third_after == 0 && !relay.blobs("bench-held-back").empty()) third_after = cycle;
    }
    std::uint64_t uploaded = 0;
    for (const auto& request : relay.requests_to("push")) {
      uploaded += request.body_length;
      third_sent += request.body.find(ids[2]) != std::string::npos;
    }
    bench.counters["upload_kb"] = static_cast<double>(uploaded) / kCycles / 1000.0;
    bench.counters["third_after"] = third_after;
    bench.counters["third_sent"] = static_cast<double>(third_sent);
  }
}
BENCHMARK(BM_PushWhileTheRelayRefusesTwoHeldBack)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

// One member memory of about 100 KB of text (a page of about 134 KB) whose pulls the relay sends at
// 4 000 B/s (some 33 s for the page) to a device whose page time is 10 s, more than three times
// less. B runs cycles back to back (no interval between them) until it has the memory. Counted:
// the seconds until it had it, the pull requests, and what the relay wrote of pull replies as a
// multiple of the page (`page_times_written`).
void BM_LargeMemoryOverASlowLink(benchmark::State& bench) {
  for (auto _ : bench) {
    tovrel::test::StandInRelay relay;
    Device b(relay, "bench-large", "device-b");
    b.context.page_time = std::chrono::seconds(10);
    auto sealer = std::make_shared<SyncClient>(*b.context.client);
    sealer->device_id = "device-c";
    std::string content = "a long report:";
    std::mt19937 rng(17);
    while (content.size() < 100'000) content += " word" + std::to_string(rng() % 100'000);
    const Tovrel memory = Tovrel::make(content, SourceKind::Chat, {});
    SyncBlob blob = *seal_blob(*sealer, memory.id, build_blob_envelope(memory, {}, std::nullopt), false);
    const nlohmann::json stored = nlohmann::json::parse(write_push_request(std::span(&blob, 1)))["blobs"][0];
    const double page = static_cast<double>(stored.dump().size());
    relay.put_blob("bench-large", stored);
    relay.set_rate("pull", tovrel::test::RelayRate{4000, std::nullopt});
    b.state = run(load_loop_state(b.context));
    const auto began = std::chrono::steady_clock::now();
    int cycles = 0;
    while (b.state.known.empty() && cycles < 40) {
      run(run_sync_cycle(b.context, b.state));
      ++cycles;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    if (b.state.known.empty()) bench.SkipWithError("the memory did not arrive in 40 cycles");
    bench.counters["seconds"] = seconds;
    bench.counters["cycles"] = cycles;
    bench.counters["pull_requests"] = static_cast<double>(relay.requests_to("pull").size());
    bench.counters["page_times_written"] = static_cast<double>(relay.bytes_written("pull")) / page;
  }
}
BENCHMARK(BM_LargeMemoryOverASlowLink)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
