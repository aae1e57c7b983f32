#pragma once
// The store's side of narrative distillation: the episodic memories of a recent window, read
// oldest first. Grouping them and writing the narratives is the caller's; the narratives are
// stored with save_tovrel and the run with record_consolidation_run.
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {

// One episode as the distillation needs it: its context as the stored text, not parsed.
struct EpisodeRow {
  std::string id;
  std::string content;
  std::string context;
  std::optional<std::string> project;
  bool operator==(const EpisodeRow&) const = default;
};

struct RecentEpisodes {
  std::vector<EpisodeRow> rows;  // oldest first (created_at ascending)
  // One entry per row left out because id, content or context is not text (or project is
  // neither text nor NULL); the reading goes on with the next row.
  std::vector<StoreError> unreadable;
  // A failure while stepping ended the reading; `rows` holds what was read until then.
  std::optional<StoreError> stopped;
};

struct EpisodeQueryError {
  enum class Stage { Prepare, Bind };
  Stage stage = Stage::Prepare;
  StoreError error;
};

// Every episodic memory created at or after `cutoff` (an RFC 3339 text in the store's form;
// times compare as texts), without a row limit. Runs on a connection whose lock the caller
// holds; only reads.
std::expected<RecentEpisodes, EpisodeQueryError> read_recent_episodes(sql::Connection& conn, std::string_view cutoff);

}  // namespace tovrel
