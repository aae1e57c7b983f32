#pragma once
// The push marks of this device (listing_indexes.hpp): the numbers of the changes made here, and
// the marks set on many memories at once, for the schema's upgrade and for a push of everything
// again.
#include <cstdint>
#include <string_view>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"

namespace tovrel::detail {

// The numbers of the next `count` changes made here, the first of them returned: the vault's own
// sequence ("local_changes" in app_metrics), never handed out twice, so a change made while an
// earlier one of the same memory is being pushed (or after a pulled copy took its mark away) never
// carries the number a push will take off.
StoreResult<std::int64_t> reserve_local_changes(sql::Connection& conn, std::int64_t count);
inline StoreResult<std::int64_t> next_local_change(sql::Connection& conn) { return reserve_local_changes(conn, 1); }

// Numbers the memories that `condition` (an SQL condition on `tovrels`) picks, and that wait for
// no push yet, as changes made here, oldest `modified_at` first, after every change already waiting.
StoreResult<void> number_changes_here(sql::Connection& conn, std::string_view condition);

}  // namespace tovrel::detail
