#include "routes/ledger_log_cost.hpp"

#include <algorithm>

namespace tovrel {

std::uint64_t LedgerLogCost::price(std::size_t rows, std::int64_t last_id) const {
  std::uint64_t page_bytes = 0;
  std::int64_t page_last_id = 0;
  std::int64_t known_last_id = 0;
  {
    std::lock_guard lock(mutex_);
    page_bytes = page_bytes_;
    page_last_id = page_last_id_;
    known_last_id = last_id_;
  }
  const auto at_most = [](std::size_t n) { return static_cast<std::uint64_t>(n) * kRowBytesAtMost; };
  if (page_bytes == 0 || page_last_id <= 0) return at_most(rows);
  // The index at the coming ledger's end, relative to the one the page was measured on.
  const double ledger_end = static_cast<double>(std::max(last_id, known_last_id)) + static_cast<double>(rows);
  const double growth = std::max(1.0, ledger_end / static_cast<double>(page_last_id));
  // Commits of the same size differ by a few percent from one to the next (the pages they split):
  // a sixteenth more covers the page measured being one of the cheaper ones.
  const double per_page = static_cast<double>(page_bytes) * growth * (1.0 + 1.0 / 16);
  std::uint64_t total = 0;
  for (std::size_t start = 0; start < rows; start += page_rows_) {
    const std::size_t in_page = std::min(page_rows_, rows - start);
    const std::uint64_t most = at_most(in_page);
    total += per_page >= static_cast<double>(most) ? most : static_cast<std::uint64_t>(per_page) + 1;
  }
  return total;
}

namespace {

// Whether the ids follow one another in no particular order: each rises over the one before it
// between a quarter and three quarters of the time (about half, for ids in random order).
bool in_no_order(std::span<const std::string> ids) {
  if (ids.size() < 2) return false;
  std::size_t rises = 0;
  for (std::size_t i = 1; i < ids.size(); ++i) rises += ids[i - 1] < ids[i] ? 1 : 0;
  const std::size_t pairs = ids.size() - 1;
  return 4 * rises >= pairs && 4 * rises <= 3 * pairs;
}

}  // namespace

void LedgerLogCost::observe(std::span<const std::string> memory_ids, std::int64_t last_id, std::uint64_t bytes) {
  const bool measured = memory_ids.size() >= page_rows_ && in_no_order(memory_ids);
  std::lock_guard lock(mutex_);
  last_id_ = std::max(last_id_, last_id);
  // A full page, measured on a ledger at least as large as the last one: what it added stands for
  // every page of the next ledgers.
  if (measured && last_id >= page_last_id_) {
    page_bytes_ = bytes;
    page_last_id_ = last_id;
  }
}

}  // namespace tovrel
