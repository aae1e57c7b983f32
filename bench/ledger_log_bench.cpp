// What an export's ledger adds to the vault's write-ahead log, export after export, and what the
// export route counts it at before writing it (routes/ledger_log_cost.hpp).
//
// A fresh vault gets the ledgers of `exports` exports of the same `memories` memories, one after
// another, written as the export route writes them: in commits of `rows` rows (500 by default),
// each counted first by the route's LedgerLogCost, which then sees what each commit added. The ids
// come in one listing order: `random` against the ids (as a listing by strength or time is when
// ids are random), `sorted` (as when they follow the memories' time), or `alternate` (sorted for
// the odd exports, random for the even ones). Before each ledger the log is copied back and started
// over; after it, the log's length is what the ledger added. Each line gives the export's number,
// the rows the ledger held before it, the log's growth in bytes (4 096-byte pages and their 24-byte
// frame headers), bytes per row, the largest commit's bytes per row, what the ledger was counted at
// and that over what it added.
//
//   ledger_log_bench [memories] [exports] [rows] [random|sorted|alternate]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <span>
#include <string>
#include <vector>

#include <sqlite3.h>

#include "routes/ledger_log_cost.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tombstones.hpp"

namespace {

using namespace tovrel;

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "ledger_log_bench: %s\n", what.c_str());
  std::exit(1);
}

// The log's length in frames after the last commit, as SQLite reports it to the daemon's
// checkpointer (which the bound reads); this hook checkpoints nothing, so only the bench's own
// restarts move it back.
int g_log_frames = 0;
int on_commit(void*, sqlite3*, const char*, int frames) {
  g_log_frames = frames;
  return SQLITE_OK;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t memories = argc > 1 ? std::stoul(argv[1]) : 10000;
  const int exports = argc > 2 ? std::stoi(argv[2]) : 32;
  const std::size_t rows = argc > 3 ? std::stoul(argv[3]) : 500;
  const std::string order = argc > 4 ? argv[4] : "random";
  if (order != "random" && order != "sorted" && order != "alternate") fail("order: random, sorted or alternate");

  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("tovrel-ledger-log-bench-" + new_uuid_v4_simple().substr(0, 8));
  std::filesystem::create_directories(dir);
  auto opened = open_with_passphrase(dir, std::nullopt);
  if (!opened) fail(opened.error().to_string());
  TovrelStore store = std::move(*opened);

  std::vector<std::string> shuffled;
  std::mt19937_64 random(7);
  for (std::size_t i = 0; i < memories; ++i) shuffled.push_back("tvl_" + new_uuid_v4_simple().substr(0, 16));
  std::shuffle(shuffled.begin(), shuffled.end(), random);
  std::vector<std::string> sorted = shuffled;
  std::sort(sorted.begin(), sorted.end());

  LedgerLogCost cost(rows);
  auto run = store.with_connection([&](sql::Connection& c) -> StoreResult<void> {
    sqlite3* db = c.handle();
    sqlite3_wal_hook(db, on_commit, nullptr);
    const std::uint64_t frame = static_cast<std::uint64_t>(c.query_int64("PRAGMA page_size").value_or(4096)) + 24;
    std::printf("export  order   ledger_rows_before  log_bytes  bytes_per_row  worst_commit_per_row  counted_at  counted/added\n");
    std::int64_t last_id = 0;
    for (int e = 1; e <= exports; ++e) {
      const bool in_id_order = order == "sorted" || (order == "alternate" && e % 2 == 1);
      const std::vector<std::string>& ids = in_id_order ? sorted : shuffled;
      if (sqlite3_wal_checkpoint_v2(db, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) != SQLITE_OK) {
        return std::unexpected(StoreError::database(sqlite3_errmsg(db)));
      }
      g_log_frames = 0;
      const std::uint64_t counted = cost.price(ids.size(), last_id);
      const UtcTime at = clock_now();
      double worst = 0;
      std::uint64_t frames = 0;
      for (std::size_t first = 0; first < ids.size(); first += rows) {
        const std::span<const std::string> page(ids.data() + first, std::min(rows, ids.size() - first));
        TOVREL_TRY(record_access_events(c, page, "bench", AccessOp::Export, at));
        last_id = c.last_insert_rowid();
        const std::uint64_t added = (static_cast<std::uint64_t>(g_log_frames) - frames) * frame;
        frames = static_cast<std::uint64_t>(g_log_frames);
        // As the export route does: not the ledger's first commit.
        if (first > 0) cost.observe(page, last_id, added);
        worst = std::max(worst, static_cast<double>(added) / static_cast<double>(page.size()));
      }
      const std::uint64_t bytes = frames * frame;
      std::printf("%6d  %-6s  %18llu  %9llu  %13.0f  %20.0f  %10llu  %13.2f\n", e, in_id_order ? "sorted" : "random",
                  static_cast<unsigned long long>(static_cast<std::uint64_t>(e - 1) * ids.size()),
                  static_cast<unsigned long long>(bytes), static_cast<double>(bytes) / static_cast<double>(ids.size()),
                  worst, static_cast<unsigned long long>(counted),
                  static_cast<double>(counted) / static_cast<double>(bytes));
      std::fflush(stdout);
    }
    return {};
  });
  if (!run) fail(run.error().to_string());
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
