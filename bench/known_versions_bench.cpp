// What the versions a vault knows cost it on disk and in the daemon's memory, and what a re-link's
// walk holds for each memory the relay shows it. Sizes, not times: each benchmark runs once.
//
// BM_KnownVersionsOnDisk/memories/deletions: the `known_versions` rows of a vault that exchanged
// `memories` memories with the relay, `deletions` thousandths of them deletions. The rows go in
// the order of their random ids, as exchanges record them, 500 a transaction (a pull's group);
// three devices sealed them; a deletion carries when it was made (a time text of 32 bytes) and
// every row the flag of a deletion to send again, in the columns `deleted_at` and `resend` (added
// here when the vault's table lacks them). Counters: table_mb, the pages the rows took (the
// vault's page count before and after, times the page size; nothing else writes meanwhile), and
// bytes_a_memory.
//
// BM_KnownVersionsHeld/memories: the copy of those versions the sync task holds
// (sync::KnownVersions), loaded from the rows the vault returns (read_known_versions), three
// devices. Heap bytes in use (glibc's mallinfo2, the one arena of this single thread):
// held_a_memory once loaded, the rows freed; load_peak_a_memory while the rows read and the copy
// are both held.
//
// BM_RelayLatestOfAWalk/memories: what the walk of a re-link (the first pull after a set-up) adds
// for every memory the relay shows it: LoopState::relay_latest, a KnownVersions raised with each
// blob's version, as the pull raises it (latest_a_memory). Beside it, for the build before it, the
// set of ids it kept instead (`newer_here`, std::set<std::string>), with every memory in it
// (set_a_memory): that set held only the memories found newer here than on the relay, none on a
// vault in step with it.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "sync/versions.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/sync_store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace {

using namespace tovrel;

void fail(const std::string& what) {
  std::fprintf(stderr, "known_versions_bench: %s\n", what.c_str());
  std::exit(1);
}

std::filesystem::path bench_root() {
  static const std::filesystem::path root = [] {
    auto p = std::filesystem::temp_directory_path() / ("tovrel-known-versions-" + new_uuid_v4_simple().substr(0, 8));
    std::filesystem::create_directories(p);
    return p;
  }();
  return root;
}

// Heap bytes in use now.
std::size_t heap_in_use() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// The versions of `memories` memories: random ids, clocks in the order of the exchanges, three
// devices (UUID texts, as device ids are), every `deletion_every`-th a deletion (0: none).
std::vector<KnownVersion> versions(std::size_t memories, std::size_t deletion_every) {
  const std::string devices[] = {new_uuid_v4(), new_uuid_v4(), new_uuid_v4()};
  std::mt19937_64 rng(20261217);
  std::vector<KnownVersion> out;
  out.reserve(memories);
  for (std::size_t i = 0; i < memories; ++i) {
    out.push_back(KnownVersion{new_tovrel_id(), i + 1, devices[rng() % 3], deletion_every != 0 && i % deletion_every == 0});
  }
  return out;
}

StoreResult<bool> has_known_versions_column(sql::Connection& c, std::string_view name) {
  auto n = c.query_int64("SELECT count(*) FROM pragma_table_info('known_versions') WHERE name = '" + std::string(name) +
                         "'");
  if (!n) return std::unexpected(n.error());
  return *n > 0;
}

// A new vault in `dir` whose `known_versions` has the columns of a deletion's time and of a
// deletion to send again.
TovrelStore vault_with_deletion_columns(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto store = open_with_passphrase(dir, std::nullopt);
  if (!store) fail(store.error().to_string());
  store->with_connection([](sql::Connection& c) {
    for (const auto& [column, alter] :
         {std::pair{"deleted_at", "ALTER TABLE known_versions ADD COLUMN deleted_at TEXT"},
          std::pair{"resend", "ALTER TABLE known_versions ADD COLUMN resend INTEGER NOT NULL DEFAULT 0"}}) {
      auto present = has_known_versions_column(c, column);
      if (!present) fail(present.error().to_string());
      if (!*present) {
        if (auto ok = c.exec(alter); !ok) fail(ok.error().to_string());
      }
    }
  });
  return std::move(*store);
}

std::int64_t page_count(sql::Connection& c) {
  auto n = c.query_int64("PRAGMA page_count");
  if (!n) fail(n.error().to_string());
  return *n;
}

void write_rows(sql::Connection& c, const std::vector<KnownVersion>& rows) {
  const std::string deleted_at = format_store_time(clock_now());
  constexpr std::size_t kGroup = 500;
  for (std::size_t first = 0; first < rows.size(); first += kGroup) {
    auto tx = sql::Transaction::begin(c);
    if (!tx) fail(tx.error().to_string());
    auto st = c.prepare_cached(
        "INSERT INTO known_versions (id, clock, device, deleted, deleted_at, resend) VALUES (?1, ?2, ?3, ?4, ?5, 0)");
    if (!st) fail(st.error().to_string());
    for (std::size_t i = first; i < std::min(rows.size(), first + kGroup); ++i) {
      const KnownVersion& v = rows[i];
      sql::Statement& s = **st;
      s.reset();
      const bool ok = s.bind_text(1, v.id) && s.bind_int64(2, static_cast<std::int64_t>(v.clock)) &&
                      s.bind_text(3, v.device) && s.bind_int64(4, v.deleted ? 1 : 0) &&
                      (v.deleted ? s.bind_text(5, deleted_at) : s.bind_null(5)) && s.run();
      if (!ok) fail("a known version: " + c.last_error());
    }
    if (auto ok = tx->commit(); !ok) fail(ok.error().to_string());
  }
}

void BM_KnownVersionsOnDisk(benchmark::State& state) {
  const auto memories = static_cast<std::size_t>(state.range(0));
  const auto permille = static_cast<std::size_t>(state.range(1));
  const auto rows = versions(memories, permille == 0 ? 0 : 1000 / permille);
  double table_mb = 0;
  for (auto _ : state) {
    const auto dir = bench_root() / ("disk-" + std::to_string(memories) + "-" + std::to_string(permille));
    std::filesystem::remove_all(dir);
    TovrelStore store = vault_with_deletion_columns(dir);
    store.with_connection([&](sql::Connection& c) {
      const auto page_size = c.query_int64("SELECT CAST(page_size AS INTEGER) FROM pragma_page_size");
      if (!page_size) fail(page_size.error().to_string());
      const std::int64_t before = page_count(c);
      write_rows(c, rows);
      table_mb = static_cast<double>((page_count(c) - before) * *page_size) / 1e6;
    });
  }
  state.counters["table_mb"] = table_mb;
  state.counters["bytes_a_memory"] = table_mb * 1e6 / static_cast<double>(memories);
}
BENCHMARK(BM_KnownVersionsOnDisk)
    ->ArgNames({"memories", "deletions"})
    ->Args({100000, 0})
    ->Args({100000, 100})
    ->Args({100000, 1000})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_KnownVersionsHeld(benchmark::State& state) {
  const auto memories = static_cast<std::size_t>(state.range(0));
  const auto dir = bench_root() / ("held-" + std::to_string(memories));
  std::filesystem::remove_all(dir);
  TovrelStore store = vault_with_deletion_columns(dir);
  store.with_connection([&](sql::Connection& c) { write_rows(c, versions(memories, 10)); });
  double held = 0;
  double peak = 0;
  for (auto _ : state) {
    const std::size_t before = heap_in_use();
    std::optional<sync::KnownVersions> known;
    {
      auto rows = store.with_connection([](sql::Connection& c) { return read_known_versions(c); });
      if (!rows) fail(rows.error().to_string());
      known.emplace();
      known->load(*rows, {}, "this-device");
      peak = static_cast<double>(heap_in_use() - before);
    }
    held = static_cast<double>(heap_in_use() - before);
    benchmark::DoNotOptimize(known);
  }
  state.counters["held_a_memory"] = held / static_cast<double>(memories);
  state.counters["load_peak_a_memory"] = peak / static_cast<double>(memories);
  state.counters["held_mb"] = held / 1e6;
}
BENCHMARK(BM_KnownVersionsHeld)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_RelayLatestOfAWalk(benchmark::State& state) {
  const auto memories = static_cast<std::size_t>(state.range(0));
  const auto shown = versions(memories, 10);
  double latest = 0;
  double set = 0;
  for (auto _ : state) {
    std::size_t before = heap_in_use();
    sync::KnownVersions relay_latest;
    for (const KnownVersion& v : shown) relay_latest.raise(v.id, sync::Version{v.clock, v.device}, v.deleted);
    latest = static_cast<double>(heap_in_use() - before);
    before = heap_in_use();
    std::set<std::string> newer_here;
    for (const KnownVersion& v : shown) newer_here.insert(v.id);
    set = static_cast<double>(heap_in_use() - before);
    benchmark::DoNotOptimize(relay_latest);
    benchmark::DoNotOptimize(newer_here);
  }
  state.counters["latest_a_memory"] = latest / static_cast<double>(memories);
  state.counters["latest_mb"] = latest / 1e6;
  state.counters["set_a_memory"] = set / static_cast<double>(memories);
}
BENCHMARK(BM_RelayLatestOfAWalk)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::error_code ec;
  std::filesystem::remove_all(bench_root(), ec);
  return 0;
}
