// What an export's ledger is counted at against the log's bound: the most a row can add until a
// full page of rows in no particular order was measured, then that page's bytes for each page of
// the coming ledger, grown with the ledger's size (and a sixteenth), never more than the most its
// rows can add.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "routes/ledger_log_cost.hpp"

namespace tovrel {
namespace {

constexpr std::uint64_t kAtMost = LedgerLogCost::kRowBytesAtMost;
constexpr std::size_t kPage = 500;

enum class Order { Random, Rising, Falling };

std::vector<std::string> memory_ids(std::size_t count, Order order) {
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < count; ++i) {
    std::string n = std::to_string(100000 + i);
    ids.push_back("tvl_" + n);
  }
  if (order == Order::Random) std::shuffle(ids.begin(), ids.end(), std::mt19937(11));
  if (order == Order::Falling) std::reverse(ids.begin(), ids.end());
  return ids;
}

struct Seen {
  std::size_t rows;
  Order order;
  std::int64_t last_id;
  std::uint64_t bytes;
};

TEST(LedgerLogCost, CountsALedgerByWhatTheLastFullPageInNoOrderAdded) {
  struct Case {
    std::string name;
    std::vector<Seen> seen;
    std::size_t rows;        // the ledger to count
    std::int64_t last_id;    // its last id as the export's read sees it
    std::uint64_t expected;  // bytes
  };
  const std::vector<Case> cases = {
      {"nothing measured yet", {}, 1200, 0, 1200 * kAtMost},
      // Two pages, each at the measured page's bytes grown by (1 000 + 1 000) / 1 000, and a
      // sixteenth more.
      {"a full page measured", {{kPage, Order::Random, 1000, 600000}}, 1000, 1000, 2 * 1275000},
      // 600 000 grown by 1.6 a page; the last page holds 100 rows: at most 100 rows' worth.
      {"a last page of a few rows", {{kPage, Order::Random, 1000, 600000}}, 600, 1000, 1020000 + 100 * kAtMost},
      {"a page grown past the most its rows can add", {{kPage, Order::Random, 500, 3000000}}, 1000, 500,
       1000 * kAtMost},
      // The read began before later ledgers were written: their ids count, its own would undercount.
      {"a read older than the ledgers written since", {{kPage, Order::Random, 4000, 400000}}, 500, 100,
       478125},
      {"a page in rising id order is not measured", {{kPage, Order::Rising, 1000, 60000}}, 500, 1000, 500 * kAtMost},
      {"nor one in falling id order",
       {{kPage, Order::Random, 1000, 600000}, {kPage, Order::Falling, 2000, 60000}},
       500,
       2000,
       1593750},
      {"nor a page short of full", {{kPage - 1, Order::Random, 1000, 60000}}, 500, 1000, 500 * kAtMost},
      {"the latest full page measured stands",
       {{kPage, Order::Random, 1000, 600000}, {kPage, Order::Random, 3000, 1500000}},
       500,
       3000,
       1859375},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LedgerLogCost cost(kPage);
    for (const Seen& s : c.seen) {
      const std::vector<std::string> ids = memory_ids(s.rows, s.order);
      cost.observe(ids, s.last_id, s.bytes);
    }
    // Rounding up a page's count adds at most a byte a page.
    const std::uint64_t counted = cost.price(c.rows, c.last_id);
    EXPECT_GE(counted, c.expected);
    EXPECT_LE(counted, c.expected + (c.rows + kPage - 1) / kPage);
  }
}

}  // namespace
}  // namespace tovrel
