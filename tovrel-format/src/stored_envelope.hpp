#pragma once
// What a stored memory's sync envelope may take (envelope_size_bound, memory_checks.hpp), read
// from the vault: for the writers that grow a memory without saving it (links), and for a save
// that must know what the memory took before it.
//
// Everything here runs on a connection whose lock the caller already holds.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-format/memory_checks.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel::detail {

// A memory's tags as the store writes them: a JSON array of texts.
std::string tags_text(const std::vector<std::string>& tags);

// Adds the stored outgoing links of memory `id`, measured from the links themselves.
StoreResult<void> add_stored_links(sql::Connection& conn, std::string_view id, EnvelopeExtras& extras);
// Sets the embedding of `extras` to the stored embedding of memory `id`, measured from its
// values; no embedding when it has none.
StoreResult<void> set_stored_embedding(sql::Connection& conn, std::string_view id, EnvelopeExtras& extras);
// Sets the embedding of `extras` to `values` of `model`, measured from the values.
void set_embedding(EnvelopeExtras& extras, const std::vector<double>& values, std::string_view model);

// envelope_size_bound of the stored memory `id` as it stands: its row, links and embedding read
// and measured. Nothing when no memory has that id.
StoreResult<std::optional<std::size_t>> stored_envelope_bound(sql::Connection& conn, std::string_view id);

// Whether the envelope of the stored memory `id` can take `added` bytes more: nothing when its
// bound with them stays within kMaxEnvelopeBytes (or no memory has that id), else that bound.
// The lengths of its row answer for most memories; the row is read and measured only when they
// leave it near the limit.
StoreResult<std::optional<std::size_t>> envelope_overflow(sql::Connection& conn, std::string_view id,
                                                          std::size_t added);

// The same for one more link, `new_link`, counted as a new one: the link, with a comma when the
// memory has others (more than it adds when it replaces a link to the same target).
StoreResult<std::optional<std::size_t>> envelope_overflow(sql::Connection& conn, std::string_view id,
                                                          const TovrelLink& new_link);

// What writing `link` from `source_id` adds to the source's envelope: nothing when it replaces a
// link to the same target that took as much, else the difference; the whole link when the pair
// is new, with a comma when the source has other links.
StoreResult<std::size_t> link_growth(sql::Connection& conn, std::string_view source_id, const TovrelLink& link);

}  // namespace tovrel::detail
