#pragma once
// What an export's ledger rows add to the vault's write-ahead log, counted before they are written
// so that a ledger goes in only when it fits within the log's bound (SnapshotRead::log_turn).
//
// A commit of ledger rows adds a frame to the log for every page it changes: a share of the pages
// of the table and of its index by time (both written at their ends, dozens of rows a page), and
// for each row the page of the index by memory where that memory's entries are, which the rows of
// one commit share only while that index has few pages, and the pages above those. So a row costs
// a few hundred bytes of log while the ledger is small and more than a page once it is large
// (bench/ledger_log_bench.cpp, bench/README.md: 540 bytes a row for a first whole-vault ledger of
// 10 000 rows, 4.8 KB for the thirty-second). One figure for every row cannot be right at both
// ends: at a page a row, a ledger of 1 000 rows that adds 0.3 to 0.9 MB counted 4.6 MB, and a
// large ledger adds more than a page a row.
//
// So the count follows what the pages written last measurably added. A page of ledger rows
// changes no more pages than a full page of them does at the same size of the ledger, and what a
// page changes grows with the index by memory no faster than that index does (the pages a batch
// of rows reaches among N grow more slowly than N). So a full page seen to add B bytes to the log
// when the ledger's last id was M counts each page of a coming ledger at B * (I + R) / M, where I
// is the ledger's last id now and R the coming ledger's rows: the index at that ledger's end,
// relative to the one measured, ids standing for entries (the ledger only grows; rows taken back
// leave gaps that only make the count higher). A sixteenth is added for the spread between one
// commit and the next. A row never counts more than the most it can add
// (kRowBytesAtMost); until a full page has been seen, every row counts that much.
//
// That holds for rows whose memory ids come in no particular order, as the listings give them
// (strongest or newest first) when ids are random. A page whose ids mostly rise, or mostly fall,
// one after the other (a listing of memories imported with ids that follow their time) reaches few
// pages of the index and says nothing of what a page in another order costs: it is not measured.
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>

namespace tovrel {

class LedgerLogCost {
 public:
  // A row at most: a page of the index by memory (4 KiB and the 24 bytes of its frame), a page of
  // the level above it (which the rows of a commit come to reach one each once that index has tens
  // of thousands of pages; at 310 000 rows a commit of 500 changed a page above for every nine
  // rows), and an eighth of a page for its share of the table and of the index by time.
  static constexpr std::uint64_t kRowBytesAtMost = 2 * 4120 + 4120 / 8;

  // Ledgers are written `page_rows` rows a commit.
  explicit LedgerLogCost(std::size_t page_rows) : page_rows_(page_rows > 0 ? page_rows : 1) {}
  LedgerLogCost(const LedgerLogCost&) = delete;
  LedgerLogCost& operator=(const LedgerLogCost&) = delete;

  // The log bytes that a ledger of `rows` rows counts at now, where `last_id` is the ledger's last
  // id as the caller saw it (whichever is higher of it and the last id written here is used).
  std::uint64_t price(std::size_t rows, std::int64_t last_id) const;
  // A commit of the ledger rows of `memory_ids` (in the order they went in), the last of them with
  // the id `last_id`, added `bytes` to the log.
  void observe(std::span<const std::string> memory_ids, std::int64_t last_id, std::uint64_t bytes);

 private:
  const std::size_t page_rows_;
  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::uint64_t page_bytes_ = 0;   // what the last full page added; 0 until one was seen
  std::int64_t page_last_id_ = 0;  // the ledger's last id after that page
  std::int64_t last_id_ = 0;       // the highest id any page written here ended with
};

}  // namespace tovrel
