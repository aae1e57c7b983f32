#pragma once
// Reading the audit ledger (access_events: one row each time memory content left the vault)
// and the deletions still on record (tombstones), newest first, after a point in time.
//
// `since` is compared with the stored texts, which are all in the one store form (UTC,
// "+00:00", a fraction only when there is one): callers pass a time in that same form
// (format_store_time), so that text order is time order.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tombstones.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

struct AccessEventRow {
  std::int64_t id = 0;
  std::string memory_id;
  std::string op;  // as stored
  std::string client;
  std::optional<std::string> content_hash;
  std::string at;  // as stored
  bool operator==(const AccessEventRow&) const = default;
};

// The current row of a statement selecting (id, memory_id, op, client, content_hash, at);
// nothing when it does not read (a NULL or a value of another kind where text or an integer is
// required, text that is not UTF-8).
std::optional<AccessEventRow> access_event_row(const sql::Statement& row);

// Ledger rows written after `since`, most recently written first, at most `limit`.
StoreResult<std::vector<AccessEventRow>> list_access_events(sql::Connection& conn, std::string_view since,
                                                            std::int64_t limit);

// Tombstones deleted after `since`, newest deletion first, at most `limit`. A row that does
// not read fails the list.
StoreResult<std::vector<Tombstone>> list_tombstones_since(sql::Connection& conn, std::string_view since,
                                                          std::int64_t limit);

}  // namespace tovrel
