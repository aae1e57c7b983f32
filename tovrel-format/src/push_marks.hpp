#pragma once
// The push marks of this device (listing_indexes.hpp), set on many memories at once: for the
// schema's upgrade and for a push of everything again.
#include <string_view>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"

namespace tovrel::detail {

// Numbers the memories that `condition` (an SQL condition on `tovrels`) picks, and that wait for
// no push yet, as changes made here, oldest `modified_at` first, after every change already waiting.
StoreResult<void> number_changes_here(sql::Connection& conn, std::string_view condition);

}  // namespace tovrel::detail
