#pragma once
// Fetching one memory by id.
#include <string_view>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// The memory with its outgoing links (heaviest first), counting the fetch: the stored row gets
// retrievals + 1 and last_retrieved = now, while the record returned holds the values from
// before. NotFound carrying the id when no memory has it.
StoreResult<Tovrel> get_tovrel(sql::Connection& conn, std::string_view id);
inline StoreResult<Tovrel> get_tovrel(const TovrelStore& store, std::string_view id) {
  return store.with_connection([&](sql::Connection& c) { return get_tovrel(c, id); });
}

// The memory row alone: no links, nothing counted, nothing written. Every failure reads as
// NotFound carrying the id (callers treat the memory as absent).
StoreResult<Tovrel> peek_tovrel(sql::Connection& conn, std::string_view id);

}  // namespace tovrel
