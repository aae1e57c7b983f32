#pragma once
// The plaintexts inside sync blobs: the envelope of a memory (all 22 members, always, in
// ascending byte order of their names) and the envelope of a deletion; and the reader of one
// link of a received envelope.
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-core/json.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel::sync {

// A memory's stored embedding and the model id saved with it.
struct StoredEmbedding {
  std::string model;
  std::vector<double> values;
};

// Compact JSON. `links` are the memory's outgoing links as the store lists them; without an
// embedding, "embedding" and "embedding_model" are null. Floats that are not finite are
// written as null; the source is written with its hyphen ("ai-session"); agent_id is not
// carried.
std::string build_blob_envelope(const Tovrel& memory, std::span<const TovrelLink> links,
                                const std::optional<StoredEmbedding>& embedding);

// {"deleted":true,"id":<memory id>}
std::string tombstone_envelope(std::string_view memory_id);

// One element of an envelope's "links": an object whose "target_id" is a text, whose "weight"
// is a number and whose "link_type" is exactly one of the four link types; anything else gives
// no link.
std::optional<TovrelLink> link_from_json(const json::Value& value);

}  // namespace tovrel::sync
