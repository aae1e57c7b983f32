#pragma once
// Links between memories: the links the store infers when a memory is saved, and the reads
// of outgoing links.
//
// The connection-level functions take no lock and open no transaction: they run inside a
// store operation that holds the connection lock (the save runs the two link builders inside
// its transaction).
#include <cstddef>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tovrel-format/memory_checks.hpp"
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

// Every outgoing link travels in its memory's sync envelope, which every device reads only up to
// kMaxEnvelopeBytes (memory_checks.hpp): no writer here takes a memory past that bound. A
// client's link that would is refused; a link the store would make by itself is not made.

// Whether one more outgoing link of the memory being linked fits in what its envelope may still
// carry; the link is counted against that room when it does.
using LinkRoom = std::function<StoreResult<bool>(const TovrelLink&)>;

// A temporal link to the newest other memory of the same source (of the same session when
// the context names a "session_id" text), and an associative link to the recent memory of the
// same source that shares the largest share (at least 0.4) of the memory's tags. Neither is
// written to a target the memory already links to, nor when `room` has no place for it.
StoreResult<void> link_new_tovrel(sql::Connection& conn, const Tovrel& memory, const LinkRoom& room);

// What a client's link did.
struct LinkOutcome {
  enum class Kind { Linked, NoSuchMemory, Unsendable };
  Kind kind = Kind::Linked;
  std::optional<Unsendable> refused;  // why, for Unsendable
};

// A link chosen by a client: writes (or replaces) the link from `source_id` to `target_id` and
// stamps the source's modified_at, in one transaction. Nothing is written when either memory does
// not exist (NoSuchMemory), or when the link would take the source's envelope past
// kMaxEnvelopeBytes (Unsendable, "memory too large to sync: ..."); a link that does not grow the
// envelope (it replaces one at least as long) is taken whatever the source's size.
StoreResult<LinkOutcome> link_tovrels(sql::Connection& conn, std::string_view source_id, std::string_view target_id,
                                      double weight, LinkType type);

// Writes (or replaces) an associative link from `source_id` to each target, weighted as given,
// in one transaction, but for those that would take the source's envelope past
// kMaxEnvelopeBytes; the memories' modified_at stay as they are. Gives the number written.
StoreResult<std::size_t> write_associative_links(sql::Connection& conn, std::string_view source_id,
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
