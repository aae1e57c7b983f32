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
#include "tovrel-core/time.hpp"
#include "tovrel-format/sync_store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel::sync {

// Compact JSON. `links` are the memory's outgoing links as the store lists them; without an
// embedding, "embedding" and "embedding_model" are null. Floats that are not finite are
// written as null; the source is written with its hyphen ("ai-session"); agent_id is not
// carried.
std::string build_blob_envelope(const Tovrel& memory, std::span<const TovrelLink> links,
                                const std::optional<StoredEmbedding>& embedding);

// {"deleted":true,"deleted_at":<when it was made>,"id":<memory id>}: the time the deletion was made
// here (a time text), so that a deletion sent again meets a change made after it as the first
// sending would have. Without a time, {"deleted":true,"id":<memory id>}, as earlier versions sent
// every deletion; their readers pass the added member over.
std::string tombstone_envelope(std::string_view memory_id,
                               std::optional<std::string_view> deleted_at = std::nullopt);

// A memory as another device sealed it, read back from the opened envelope.
struct PulledMemory {
  Tovrel memory;
  std::optional<std::vector<double>> embedding;  // absent when the envelope carries no number
  std::optional<std::string> embedding_model;    // only beside an embedding
};

// Reads a received envelope leniently: every member that is present with its expected JSON type
// sets one field; anything else keeps the field's default (a new memory from `plaintext` as its
// content, source system, no links; created and modified at `received_at`). The id falls back to
// the blob's memory id. A value that is not an object gives that default memory. Never fails.
PulledMemory memory_from_envelope(const json::Value& envelope, std::string_view blob_memory_id,
                                  std::string_view plaintext, UtcTime received_at);

// The memory id an opened envelope names as its own ("id", a text), or nothing. The authenticator
// of a blob joins its memory id and its device id with nothing between them, so a relay can move
// characters from one into the other and the blob still verifies; the envelope is sealed, so its
// id is the one that holds.
std::optional<std::string_view> envelope_id(const json::Value& envelope);

// When a deletion was made, as its envelope tells it ("deleted_at", a time text); nothing when it
// does not (an earlier version's deletion) or the text does not read as a time.
std::optional<UtcTime> envelope_deleted_at(const json::Value& envelope);

// One element of an envelope's "links": an object whose "target_id" is a text, whose "weight"
// is a number and whose "link_type" is exactly one of the four link types; anything else gives
// no link.
std::optional<TovrelLink> link_from_json(const json::Value& value);

}  // namespace tovrel::sync
