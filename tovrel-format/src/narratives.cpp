#include "tovrel-format/narratives.hpp"

#include <utility>

namespace tovrel {

namespace {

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
  while (true) {
    auto more = st->step();
    if (!more) {
      out.stopped = std::move(more).error();
      break;
    }
    if (!*more) break;
    auto episode = read_episode(*st);
    if (!episode) {
      out.unreadable.push_back(std::move(episode).error());
      continue;
    }
    out.rows.push_back(std::move(*episode));
  }
  return out;
}

}  // namespace tovrel
