#pragma once
// Links between memories: the links the store infers when a memory is saved, and the reads
// of outgoing links.
//
// The connection-level functions take no lock and open no transaction: they run inside a
// store operation that holds the connection lock (the save runs the two link builders inside
// its transaction).
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// Weight of the temporal link to the previous memory of the same source.
inline constexpr double kTemporalLinkWeight = 0.6;
// The smallest share of a memory's tags that a recent memory must carry to get a tag link.
inline constexpr double kTagLinkMinScore = 0.4;
// How many recent memories of the same source the tag link looks at.
inline constexpr int kTagLinkCandidates = 20;

// "causal", "analogical" and "temporal" name their types; every other text is associative.
LinkType read_link_type(std::string_view text);

// A temporal link to the newest other memory of the same source (of the same session when
// the context names a "session_id" text), and an associative link to the recent memory of the
// same source that shares the largest share (at least 0.4) of the memory's tags. Neither is
// written to a target the memory already links to.
StoreResult<void> link_new_tovrel(sql::Connection& conn, const Tovrel& memory);

// A link chosen by a client: writes (or replaces) the link from `source_id` to `target_id` and
// stamps the source's modified_at, in one transaction. False, with nothing written, when either
// memory does not exist.
StoreResult<bool> link_tovrels(sql::Connection& conn, std::string_view source_id, std::string_view target_id,
                               double weight, LinkType type);

// Writes (or replaces) an associative link from `source_id` to each target, weighted as given,
// in one transaction; the memories' modified_at stay as they are.
StoreResult<void> write_associative_links(sql::Connection& conn, std::string_view source_id,
                                          std::span<const std::pair<std::string, double>> targets);

// Replaces the `links` of every listed memory by its outgoing links, heaviest first (one read
// of the whole link table; an empty list reads nothing). On a failure the list is unchanged.
StoreResult<void> load_link_graph(sql::Connection& conn, std::vector<Tovrel>& memories);

// The outgoing links of one memory, heaviest first; empty when it has none or does not exist.
StoreResult<std::vector<TovrelLink>> links_from(sql::Connection& conn, std::string_view id);
inline StoreResult<std::vector<TovrelLink>> links_from(const TovrelStore& store, std::string_view id) {
  return store.with_connection([&](sql::Connection& c) { return links_from(c, id); });
}

}  // namespace tovrel
