/*
 * Moves two kinds of older vault data to their present places: deleted ids from a text file into
 * the store, and checkpoint memories into the session-boundary file. Both moves write to the new
 * place before they remove the old, so a run that stops halfway leaves its source for the next
 * one. The checkpoint move is plain synchronous code over two callbacks, and the coroutine at the
 * end supplies them from a locked store connection.
 */
#include "daemon/legacy_migrations.hpp"

#include <algorithm>
#include <set>
#include <system_error>

#include "tovrel-core/fs.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/tombstones.hpp"

namespace tovrel {

namespace {
constexpr std::string_view kTarget = "tovreld";
constexpr std::string_view kCliTarget = "tovreld::cli";
constexpr std::string_view kCheckpointTag = "checkpoint";
// Older vaults hold few of them; the rest, if any, move at the next start.
constexpr std::uint64_t kCheckpointsPerStart = 1000;
// The prefix decides whether a memory is a checkpoint; the lead, with its space, is what the
// parser needs. "Session checkpoint:/x" is therefore still moved, but with "unknown" as its
// directory.
constexpr std::string_view kCheckpointPrefix = "Session checkpoint:";
constexpr std::string_view kCheckpointLead = "Session checkpoint: ";
constexpr std::string_view kCompactedAt = " \u2014 compacted at ";
}  // namespace

std::vector<std::pair<std::string, std::string>> parse_legacy_tombstones(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    // Without a line feed, substr(0, npos) takes all that is left as the last line, and the text
    // is then emptied to end the loop.
    const auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    // The last argument turns exceptions off: a malformed or blank line gives a discarded value,
    // which is skipped below.
    nlohmann::json value = nlohmann::json::parse(line, nullptr, false);
    if (value.is_discarded() || !value.is_object()) continue;
    auto id = value.find("id");
    if (id == value.end() || !id->is_string()) continue;
    std::string deleted_at;
    if (auto at = value.find("deleted_at"); at != value.end() && at->is_string()) deleted_at = at->get<std::string>();
    out.emplace_back(id->get<std::string>(), std::move(deleted_at));
  }
  return out;
}

// Both parameters are taken by value because the coroutine can suspend, and a reference to a
// caller's object might not outlive that.
boost::asio::awaitable<void> import_legacy_tombstones(std::filesystem::path vault_dir, TovrelStore store) {
  const std::filesystem::path file = vault_dir / kLegacyTombstonesFile;
  // A file that cannot be read ends the import just as quietly as a missing one.
  auto text = fs::read_file_ec(file, fs::Links::Refuse);
  if (!text) co_return;
  const std::vector<Tombstone> tombstones = parse_legacy_tombstones(*text);
  // Capturing by reference works because tombstones lives in the coroutine frame until the await
  // has finished.
  auto added = co_await store.with_connection_async(
      [&](sql::Connection& conn) { return add_missing_tombstones(conn, tombstones); });
  if (!added) {
    log::warn(kTarget, "Legacy tombstone import failed (continuing)", {{"error", added.error().to_string()}});
    co_return;
  }
  // Reached only after the insert succeeded. If the removal fails, the next start reads the same
  // ids again, and those already in the table keep their rows.
  std::error_code ignored;
  std::filesystem::remove(file, ignored);
}

// Tag and prefix are both required, so a user's own memory that merely carries the tag stays where
// it is.
bool is_legacy_checkpoint(const Tovrel& memory) {
  return std::find(memory.tags.begin(), memory.tags.end(), kCheckpointTag) != memory.tags.end() &&
         memory.content.starts_with(kCheckpointPrefix);
}

// "Session checkpoint: /work/proj — compacted at 2024-05-01T10:00:00Z" gives the directory
// "/work/proj" and the timestamp after the separator, copied as it stands. Content without the
// separator falls back to the memory's creation time and "unknown".
SessionBoundary checkpoint_boundary(const Tovrel& memory) {
  std::string_view content = memory.content;
  if (content.starts_with(kCheckpointLead)) {
    std::string_view rest = content.substr(kCheckpointLead.size());
    if (auto at = rest.find(kCompactedAt); at != std::string_view::npos) {
      return SessionBoundary{std::string(rest.substr(at + kCompactedAt.size())), std::string(rest.substr(0, at)),
                             std::nullopt, std::nullopt};
    }
  }
  return SessionBoundary{format_store_time(memory.created_at), "unknown", std::nullopt, std::nullopt};
}

void sort_checkpoint_memories(std::vector<Tovrel>& memories) {
  std::stable_sort(memories.begin(), memories.end(),
                   [](const Tovrel& a, const Tovrel& b) { return a.created_at < b.created_at; });
}

// Stops at the first error, and migrated then counts the memories finished before it. If the
// second of three cannot be deleted, the result is 1 plus the error, and the second one's line is
// already in the file.
CheckpointMigrationResult run_checkpoint_migration(
    const std::filesystem::path& vault_dir, const std::function<StoreResult<std::vector<Tovrel>>()>& list,
    const std::function<StoreResult<void>(const std::string& id)>& remove) {
  CheckpointMigrationResult result;
  auto listed = list();
  if (!listed) {
    result.error = listed.error().to_string();
    return result;
  }
  std::vector<Tovrel> checkpoints;
  for (auto& memory : *listed) {
    if (is_legacy_checkpoint(memory)) checkpoints.push_back(std::move(memory));
  }
  if (checkpoints.empty()) return result;
  // The list arrives newest first; sorting makes the appended lines run forward in time.
  sort_checkpoint_memories(checkpoints);
  std::set<std::string> known;
  // A timestamp already in the file marks a checkpoint whose line was written by an earlier run
  // that did not get to the deletion. Such a memory is only deleted, not appended again.
  for (const auto& b : read_session_boundaries(vault_dir)) known.insert(b.ts);
  for (const auto& memory : checkpoints) {
    SessionBoundary boundary = checkpoint_boundary(memory);
    if (!known.contains(boundary.ts)) {
      if (auto appended = append_session_boundary(vault_dir, boundary); !appended) {
        result.error = appended.error().message();
        return result;
      }
    }
    // Must follow the append: deleting first would lose the boundary if the write then failed.
    if (auto removed = remove(memory.id); !removed) {
      result.error = removed.error().to_string();
      return result;
    }
    ++result.migrated;
  }
  return result;
}

boost::asio::awaitable<void> migrate_legacy_checkpoints(std::filesystem::path vault_dir, TovrelStore store) {
  // Start-up is the only user of the store at this point: hold the connection for the run.
  ConnectionGuard guard = co_await store.lock_async();
  // The callbacks borrow the guard by reference, which holds because the call is synchronous and
  // ends before the unlock below.
  CheckpointMigrationResult result = run_checkpoint_migration(
      vault_dir,
      [&] { return list_filtered(*guard, {std::string(kCheckpointTag)}, kCheckpointsPerStart, QuarantineFilter::Any); },
      // The other devices learn of the deletion through the tombstone.
      [&](const std::string& id) { return delete_tovrel(*guard, id, true); });
  guard.unlock();
  // With nothing to move, neither branch logs, so an ordinary start stays quiet.
  if (result.error) {
    log::warn(kTarget, "Legacy checkpoint migration failed (continuing)", {{"error", *result.error}});
  } else if (result.migrated > 0) {
    log::info(kCliTarget, "Moved legacy session-checkpoint rows to the boundary sidecar",
              {{"migrated", std::to_string(result.migrated)}});
  }
}

}  // namespace tovrel
