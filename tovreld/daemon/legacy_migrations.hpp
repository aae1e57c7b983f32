#pragma once
// One-time moves of data that older versions kept elsewhere, run at every daemon start right
// after the vault opens: the deleted ids of tombstones.jsonl into the tombstones table, and
// session-checkpoint memories into session_boundaries.jsonl. Failures are logged; start-up
// goes on and the next start retries.
#include <functional>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/session_boundaries.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

inline constexpr std::string_view kLegacyTombstonesFile = "tombstones.jsonl";

// (id, deleted_at) of every line that is a JSON object with a text "id"; a missing or
// non-text "deleted_at" gives the empty text. Other lines are skipped.
std::vector<std::pair<std::string, std::string>> parse_legacy_tombstones(std::string_view text);

// Inserts the file's tombstones (existing ids keep their row) and deletes the file once all
// went in. No file: nothing, silently.
boost::asio::awaitable<void> import_legacy_tombstones(std::filesystem::path vault_dir, TovrelStore store);

// Checkpoint memories: tagged "checkpoint" and beginning with "Session checkpoint:".
bool is_legacy_checkpoint(const Tovrel& memory);
// The boundary a checkpoint memory becomes.
SessionBoundary checkpoint_boundary(const Tovrel& memory);
// Oldest first; equal creation times keep their order.
void sort_checkpoint_memories(std::vector<Tovrel>& memories);

// The migration over plain functions (the listed memories, newest first, and a deletion).
// Returns how many memories were moved, or the error text that stopped it.
struct CheckpointMigrationResult {
  std::size_t migrated = 0;
  std::optional<std::string> error;
};
CheckpointMigrationResult run_checkpoint_migration(
    const std::filesystem::path& vault_dir, const std::function<StoreResult<std::vector<Tovrel>>()>& list,
    const std::function<StoreResult<void>(const std::string& id)>& remove);

// The migration on the daemon's store (the 1000 newest checkpoint memories at most, each deleted
// with a tombstone), logging its outcome.
boost::asio::awaitable<void> migrate_legacy_checkpoints(std::filesystem::path vault_dir, TovrelStore store);

}  // namespace tovrel
