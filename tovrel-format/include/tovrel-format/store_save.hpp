#pragma once
// Saving a memory: noise filter, duplicate and near-duplicate checks, then one transaction
// that writes the row, its full-text row, its embedding row and its links.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tovrel-format/memory_checks.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// The stored embedding nearest to a new one at this cosine or above makes the capture a
// near-duplicate.
inline constexpr double kNearDuplicateSimilarity = 0.95;

struct SaveOutcome {
  struct Stored {
    bool operator==(const Stored&) const = default;
  };
  // Another memory with the same normalised content; it was strengthened instead.
  struct Duplicate {
    std::string matched_id;
    bool operator==(const Duplicate&) const = default;
  };
  // A stored embedding at cosine 0.95 or more; nothing was written.
  struct Similar {
    std::string matched_id;
    double similarity = 0.0;
    bool operator==(const Similar&) const = default;
  };
  // Shell or client noise; nothing was written.
  struct Noise {
    std::string reason;
    bool operator==(const Noise&) const = default;
  };

  // The memory as it would be stored breaks a limit of the vault's other devices; nothing was
  // written.
  using Unsendable = tovrel::Unsendable;

  std::variant<Stored, Duplicate, Similar, Noise, Unsendable> value;

  bool stored() const { return std::holds_alternative<Stored>(value); }
  template <class T>
  const T* as() const { return std::get_if<T>(&value); }
  bool operator==(const SaveOutcome&) const = default;
};

// Automatic links by embedding (the capture route passes them from the vault's "links"
// settings; every other caller passes none).
struct AutoLinkSettings {
  std::size_t max_links = 5;
  double min_similarity = 0.35;
};

struct SaveOptions {
  // The memory's embedding; absent or empty means none.
  std::optional<std::vector<double>> embedding;
  // Stored as "unknown" when absent.
  std::optional<std::string> embedding_model;
  std::optional<AutoLinkSettings> auto_link;
  // New captures set it (noise filter, duplicate checks, tag normalisation); re-saves of an
  // edited memory clear it.
  bool apply_capture_checks = true;
  // A memory the vault's other devices could not receive is refused (stored_memory_rejection,
  // memory_checks.hpp). A copy that came from one of them is kept as it came.
  bool refuse_unsendable = true;
  // The memory is another device's copy: it is written as it came, under its own id (no capture
  // checks, no tags or project filled in, no links made here beside those it carries), and it is
  // not a change made here, so no push sends it back. Every other save is a change made here.
  bool from_another_device = false;
};

// Writes `tovrel` (a new memory or over the one with its id) unless a capture check, or a limit
// of the vault's other devices, refuses it. Keeps the in-memory embedding index in step with what it writes.
StoreResult<SaveOutcome> save_tovrel(sql::Connection& conn, const Tovrel& tovrel, const SaveOptions& options);
inline StoreResult<SaveOutcome> save_tovrel(const TovrelStore& store, const Tovrel& tovrel,
                                            const SaveOptions& options) {
  return store.with_connection([&](sql::Connection& c) { return save_tovrel(c, tovrel, options); });
}

// save_tovrel for a caller that runs several saves in one transaction of its own, each in a
// savepoint of the caller's (so a failed save is undone whole by the caller): no savepoint of
// its own unless the memory has an embedding, and the memory's full-text row is left for
// write_fulltext_row after the transaction's last savepoint. The full-text index writes out its
// pending rows at every savepoint, so rows written after the last one reach the disk together
// at the commit, as one segment, instead of one segment per save.
StoreResult<SaveOutcome> save_tovrel_in_group(sql::Connection& conn, const Tovrel& tovrel, const SaveOptions& options);
// The full-text row of the stored memory `id` (under the memory's rowid); its old row, if any,
// must be gone already (save_tovrel_in_group removes it).
StoreResult<void> write_fulltext_row(sql::Connection& conn, std::string_view id);

// The same with the arguments one by one.
inline StoreResult<SaveOutcome> save_tovrel(const TovrelStore& store, const Tovrel& tovrel,
                                            std::optional<std::vector<double>> embedding,
                                            std::optional<std::string> embedding_model,
                                            std::optional<AutoLinkSettings> auto_link, bool apply_capture_checks) {
  SaveOptions options{std::move(embedding), std::move(embedding_model), auto_link, apply_capture_checks};
  return save_tovrel(store, tovrel, options);
}

// Deletes the full-text rows of memory `id`: the same rows as "DELETE FROM tovrels_fts WHERE
// id = ?1", found through the full-text index instead of a scan of the whole table (which
// costs tens of milliseconds in a large vault). For every path that deletes memories.
StoreResult<void> delete_fulltext_rows(sql::Connection& conn, std::string_view id);

// Adds `amount` to the counter `key` of `app_metrics` (a statement of its own); a missing
// counter starts at 0.
StoreResult<void> add_to_app_metric(sql::Connection& conn, std::string_view key, std::int64_t amount);
// Adds one.
inline StoreResult<void> bump_app_metric(sql::Connection& conn, std::string_view key) {
  return add_to_app_metric(conn, key, 1);
}

// The tags a memory of this source gets when it has none: chat "chat"; window "terminal",
// "window"; mic "voice"; agent "agent"; observation "auto"; ai-session "session".
std::vector<std::string> default_tags_for_source(SourceKind source);

// The project a context names: the last "/"-part of "cwd" (trailing "/" dropped; not "" or
// "."), else "repo" trimmed, else "project" trimmed; none for a non-object context.
std::optional<std::string> project_from_context(const nlohmann::json& context);

}  // namespace tovrel
