/*
 * Reads the episodic memories created since a cutoff, oldest first, and keeps going past rows that
 * cannot be read. Failures come back in three ways: a statement that cannot be prepared or bound
 * is the error of the whole call, a bad row goes to `unreadable`, and a walk cut short sets
 * `stopped` beside the rows gathered so far.
 */
#include "tovrel-format/narratives.hpp"

#include <utility>

#include "row_helpers.hpp"

namespace tovrel {

namespace {

// The cutoff itself is included. read_episode takes the columns by position, so their order here
// must match it.
constexpr std::string_view kRecentEpisodesSql =
    "SELECT id, content, context, project FROM tovrels WHERE layer = 'episodic' AND created_at >= ?1 "
    "ORDER BY created_at ASC";

StoreResult<EpisodeRow> read_episode(const sql::Statement& row) {
  EpisodeRow episode;
  auto id = row.column_text(0);
  if (!id) return std::unexpected(std::move(id).error());
  episode.id = std::move(*id);
  auto content = row.column_text(1);
  if (!content) return std::unexpected(std::move(content).error());
  episode.content = std::move(*content);
  auto context = row.column_text(2);
  if (!context) return std::unexpected(std::move(context).error());
  episode.context = std::move(*context);
  // Read as optional, so that a memory without a project is still a readable row.
  auto project = row.column_text_opt(3);
  if (!project) return std::unexpected(std::move(project).error());
  episode.project = std::move(*project);
  return episode;
}

}  // namespace

std::expected<RecentEpisodes, EpisodeQueryError> read_recent_episodes(sql::Connection& conn, std::string_view cutoff) {
  auto st = conn.prepare(kRecentEpisodesSql);
  if (!st) return std::unexpected(EpisodeQueryError{EpisodeQueryError::Stage::Prepare, std::move(st).error()});
  if (auto bound = st->bind_text(1, cutoff); !bound) {
    return std::unexpected(EpisodeQueryError{EpisodeQueryError::Stage::Bind, std::move(bound).error()});
  }
  RecentEpisodes out;
  // A row that does not read is noted and skipped; only a failing step ends the walk.
  auto walked = detail::for_each_row(*st, [&](const sql::Statement& row) -> StoreResult<void> {
    auto episode = read_episode(row);
    if (episode) {
      out.rows.push_back(std::move(*episode));
    } else {
      out.unreadable.push_back(std::move(episode).error());
    }
    return {};
  });
  // The rows read before the failure are kept, so a caller must look at `stopped` before taking
  // the list as complete.
  if (!walked) out.stopped = std::move(walked).error();
  return out;
}

}  // namespace tovrel
