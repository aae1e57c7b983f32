/*
 * Turns recent episode rows into narrative memories and a JSON report. Rows are grouped by key,
 * the last texts of a group become the writer input, and that same input feeds the model's prompt
 * or the heuristic. A finished text is wrapped as a memory with the ids of its source episodes,
 * and the saves are tallied for the run record and the reply. Narrative i belongs to group i,
 * which the save step relies on for its log lines. A model failure costs a group its model text,
 * not the run, while a failed episode query ends the run.
 */
#include "routes/narratives.hpp"

#include <algorithm>
#include <memory>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "config/config_loose.hpp"
#include "http/request_body.hpp"
#include "hygiene/passes.hpp"
#include "routes/consolidation.hpp"
#include "routes/session_narrative.hpp"
#include "tovrel-core/blocking.hpp"
#include "tovrel-core/error.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/hygiene.hpp"
#include "tovrel-format/store_save.hpp"

namespace tovrel {

namespace {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

constexpr std::int64_t kDaySeconds = 86400;
constexpr std::string_view kMiscGroup = "misc";
constexpr std::string_view kLogTarget = kConsolidationLogTarget;

constexpr std::string_view kPromptHead =
    "You are summarizing a working session for a personal AI memory vault.\n"
    "The vault is local-first and private; write nothing that was not in the input.\n\nSession: ";
constexpr std::string_view kPromptMemories = "\n\nSession memories:\n";
constexpr std::string_view kPromptTail =
    "\n\nWrite a concise narrative with exactly these five sections. Omit a section entirely if there is no data "
    "for it (do not print an empty section):\n## What was accomplished\n## Key decisions\n## Blockers / open "
    "questions\n## Next steps\n## Why this matters\n";

// Parsing is told not to throw, so a broken context gives a discarded value and the row falls
// through to its project. A context of {"session_id": "s1"} gives s1 whatever the project is;
// {"session_id": 7} is not a string, so a row with project p gives p.
std::string group_key(const EpisodeRow& row) {
  const nlohmann::json context = nlohmann::json::parse(row.context, nullptr, false);
  if (!context.is_discarded() && context.is_object()) {
    if (auto session = context.find("session_id"); session != context.end() && session->is_string()) {
      return session->get<std::string>();
    }
  }
  if (row.project) return *row.project;
  return std::string(kMiscGroup);
}

// The source ids cover the whole group, also the older episodes that the writer input left out. A
// missing model is stored as an explicit null.
Tovrel narrative_memory(std::string text, const EpisodeGroup& group, const std::optional<std::string>& model) {
  nlohmann::json context = {{"kind", "narrative"},
                            {"model", model ? nlohmann::json(*model) : nlohmann::json(nullptr)},
                            {"session_id", group.key},
                            {"source_tovrel_ids", group.ids}};
  Tovrel memory = Tovrel::make(std::move(text), SourceKind::Consolidation, std::move(context));
  memory.layer = Layer::Semantic;
  memory.tags = {"consolidation", "narrative"};
  memory.scope = "session";
  return memory;
}

ApiError episode_query_error(const EpisodeQueryError& failure) {
  const std::string_view what = failure.stage == EpisodeQueryError::Stage::Prepare
                                    ? "Failed to prepare episode query: "
                                    : "Failed to load episodes: ";
  return new_api_error("internal_error", std::string(what) + failure.error.detail(), 500);
}

void warn_model_failed(std::string_view error, const std::string& group) {
  log::warn(kLogTarget, "LLM narrative failed \u2014 falling back to heuristic for this group",
            {{"error", std::string(error)}, {"group", group}});
}

// The model's narrative for one group, or nothing when the heuristic must write it: the call
// failed or ran out of time (logged), or the answer is blank (not logged). The call gets the
// smaller of the per-call time-out and what is left of the run's budget.
asio::awaitable<std::optional<std::string>> model_narrative(std::shared_ptr<const quelm::InferenceProvider> llm,
                                                            std::string prompt, std::string group,
                                                            SteadyClock::time_point budget_end,
                                                            std::chrono::milliseconds call_timeout) {
  // Checked before the call is prepared: with the budget spent, the group counts as timed out and
  // no model is asked.
  const auto left = budget_end - SteadyClock::now();
  if (left <= SteadyClock::duration::zero()) {
    warn_model_failed(quelm::InferenceError::timeout().display(), group);
    co_return std::nullopt;
  }
  quelm::CompletionRequest request;
  request.max_tokens = kNarrativeMaxTokens;
  request.temperature = kNarrativeTemperature;
  request.prompt = std::move(prompt);
  // Named, not a temporary of the co_await expression: g++ 12 mishandles temporaries with
  // destructors there.
  auto call = [llm, request = std::move(request)](std::stop_token stop) mutable {
    // Moves the request out, so the callable works once. Its copy of the shared pointer keeps the
    // provider alive for as long as the callable exists.
    return llm->complete(std::move(request), stop);
  };
  // With a call limit of 30 seconds and 12 seconds left in the budget, the call gets 12.
  const SteadyClock::duration limit = std::min<SteadyClock::duration>(call_timeout, left);
  auto answer = co_await async::run_blocking_for(limit, std::move(call));
  // The result has two layers: an empty outer one is logged as a time-out, while an error in the
  // inner one is the model's own failure.
  if (!answer) {
    warn_model_failed(quelm::InferenceError::timeout().display(), group);
    co_return std::nullopt;
  }
  if (!*answer) {
    warn_model_failed(answer->error().display(), group);
    co_return std::nullopt;
  }
  // The trimmed copy serves to detect a blank answer; a usable one is returned with its white
  // space as it came.
  if (unicode_trim((*answer)->text).empty()) co_return std::nullopt;
  co_return std::move((*answer)->text);
}

// A narrative lands in exactly one of these, so their sum is the number of narratives handed to
// the save.
struct SaveCounts {
  std::uint32_t created = 0;
  std::uint32_t duplicates = 0;
  std::uint32_t failed = 0;
};

SaveCounts save_narratives(sql::Connection& conn, const std::vector<Tovrel>& narratives,
                           const std::vector<EpisodeGroup>& groups) {
  SaveCounts counts;
  for (std::size_t i = 0; i < narratives.size(); ++i) {
    auto saved = save_tovrel(conn, narratives[i], SaveOptions{});
    if (!saved) {
      ++counts.failed;
      log::warn(kLogTarget, "Failed to store narrative",
                {{"error", saved.error().to_string()}, {"group", groups[i].key}});
      continue;
    }
    if (saved->stored()) {
      ++counts.created;
    } else if (saved->as<SaveOutcome::Noise>() != nullptr) {
      ++counts.failed;
    } else if (const auto* refused = saved->as<SaveOutcome::Unsendable>()) {
      ++counts.failed;
      log::warn(kLogTarget, "Failed to store narrative", {{"error", refused->reason}, {"group", groups[i].key}});
    } else {
      // The outcomes not named above, among them Duplicate and Similar, count as duplicates; a new
      // outcome type would land here too.
      ++counts.duplicates;
    }
  }
  return counts;
}

}  // namespace

std::expected<NarrativesBody, json::ParseError> read_narratives_body(const json::Value& value) {
  auto fields = json::RecordFields::read(value, "NarrativesBody", {"days"});
  if (!fields) return std::unexpected(fields.error());
  NarrativesBody body;
  TOVREL_TRY(json::read_given(*fields, 0, body.days, json::read_u32));
  return body;
}

std::uint32_t narrative_window_days(const std::optional<NarrativesBody>& body) {
  if (!body) return kNarrativeDefaultDays;
  // Zero days would put the cutoff at the present moment and leave no window, so it counts as one
  // day.
  if (body->days == 0) return 1;
  return std::min(body->days, kNarrativeMaxDays);
}

std::vector<EpisodeGroup> group_episodes(const std::vector<EpisodeRow>& rows) {
  std::vector<EpisodeGroup> groups;
  std::unordered_map<std::string, std::size_t> index;
  for (const EpisodeRow& row : rows) {
    std::string key = group_key(row);
    // The map holds positions, not pointers, because groups may move its elements when it grows.
    // Keys a, b, a give two groups: a with the first and third row, b with the second.
    auto [it, added] = index.try_emplace(key, groups.size());
    if (added) groups.push_back(EpisodeGroup{std::move(key), {}, {}});
    EpisodeGroup& group = groups[it->second];
    group.ids.push_back(row.id);
    group.contents.push_back(row.content);
  }
  return groups;
}

std::vector<std::string> narrative_writer_input(const EpisodeGroup& group) {
  const std::size_t n = group.contents.size();
  // With 45 texts the first 15 are skipped and indexes 15 to 44 remain. The comparison comes first
  // because the unsigned subtraction would wrap for a shorter group.
  const std::size_t skip = n > kNarrativeWriterTexts ? n - kNarrativeWriterTexts : 0;
  std::vector<std::string> input;
  input.reserve(n - skip);
  for (std::size_t i = skip; i < n; ++i) {
    input.push_back(unicode_truncate(group.contents[i], kNarrativeWriterChars));
  }
  return input;
}

std::string narrative_prompt(std::string_view group_key, const std::vector<std::string>& writer_input) {
  std::string prompt(kPromptHead);
  prompt += group_key;
  prompt += kPromptMemories;
  for (std::size_t i = 0; i < writer_input.size(); ++i) {
    // The newline goes between items, as the tail brings its own: a and b become "- a", a line
    // break and "- b".
    if (i > 0) prompt += '\n';
    prompt += "- ";
    prompt += writer_input[i];
  }
  prompt += kPromptTail;
  return prompt;
}

asio::awaitable<std::expected<nlohmann::json, ApiError>> build_narratives(AppState state,
                                                                          std::optional<NarrativesBody> body) {
  const std::uint32_t days = narrative_window_days(body);
  const std::string cutoff = format_store_time(clock_now() - std::chrono::seconds(std::int64_t{days} * kDaySeconds));
  const NarrativeLimits limits = read_narrative_limits(state.vault_dir);

  // 1. The episodes, under the store lock; it is let go before any model is asked.
  RecentEpisodes episodes;
  {
    SharedStore::Guard store = co_await state.store->lock();
    auto read = co_await store->with_connection_async(
        [&cutoff](sql::Connection& c) { return read_recent_episodes(c, cutoff); });
    if (!read) co_return std::unexpected(episode_query_error(read.error()));
    episodes = std::move(*read);
  }
  // Neither kind of row error ends the run: both are logged, and the rows that were read go on to
  // be grouped.
  for (const StoreError& error : episodes.unreadable) {
    log::warn(kLogTarget, "Skipping unreadable episode row", {{"error", error.to_string()}});
  }
  if (episodes.stopped) {
    log::warn(kLogTarget, "Skipping unreadable episode row", {{"error", episodes.stopped->to_string()}});
  }

  const std::vector<EpisodeGroup> groups = group_episodes(episodes.rows);
  const std::uint64_t episodes_processed = episodes.rows.size();

  // 2. One narrative per group among the first ten, with no lock held.
  const std::size_t written = std::min(groups.size(), kNarrativeMaxGroups);
  // Fixed once before the loop, since the calls run one after another and share it. When it has
  // passed, the remaining groups go to the heuristic without a model call.
  const SteadyClock::time_point budget_end = SteadyClock::now() + limits.run_budget;
  std::optional<std::string> report_model;
  std::vector<Tovrel> narratives;
  narratives.reserve(written);
  for (std::size_t i = 0; i < written; ++i) {
    const EpisodeGroup& group = groups[i];
    std::vector<std::string> input = narrative_writer_input(group);
    std::optional<std::string> text;
    if (state.llm) {
      std::string prompt = narrative_prompt(group.key, input);
      text = co_await model_narrative(state.llm, std::move(prompt), group.key, budget_end, limits.call_timeout);
      // The name is taken once, at the first group whose text the model wrote. If there is no such
      // group it stays empty and the report says "heuristic".
      if (text && !report_model) report_model = state.llm->model_name();
    }
    if (!text) text = build_session_narrative(input);
    narratives.push_back(narrative_memory(std::move(*text), group, report_model));
  }

  // 3. The narratives and the run, under the store lock again.
  SaveCounts counts;
  {
    SharedStore::Guard store = co_await state.store->lock();
    counts = co_await store->with_connection_async([&](sql::Connection& c) {
      SaveCounts saved = save_narratives(c, narratives, groups);
      // Recorded after the saves because the run carries their counts; this happens also when
      // there was nothing to summarize.
      hygiene::record_run_or_warn(c,
                                  narrative_consolidation_run(days, groups.size(), episodes_processed, saved.created,
                                                              saved.duplicates, saved.failed),
                                  kLogTarget);
      return saved;
    });
  }

  co_return nlohmann::json{
      {"duplicates_skipped", counts.duplicates},
      {"failed", counts.failed},
      {"groups", groups.size()},
      {"message", fmt::format("Created {} narrative memory(s) from {} group(s) ({} duplicate, {} failed)",
                              counts.created, groups.size(), counts.duplicates, counts.failed)},
      {"model", report_model.value_or("heuristic")},
      {"narratives_created", counts.created},
      {"ok", true}};
}

asio::awaitable<http::Response> build_narratives_route(AppState state, const http::Request& request) {
  std::optional<NarrativesBody> body;
  // Without a Content-Type the request counts as having no body, whatever it carries.
  if (request.headers.contains("content-type")) {
    auto read = read_json_body<NarrativesBody>(request, read_narratives_body);
    if (!read) co_return to_response(read.error());
    body = *read;
  }
  auto result = co_await build_narratives(std::move(state), body);
  if (!result) co_return to_response(result.error());
  co_return json_reply(*result);
}

std::vector<http::Route> narrative_routes(const AppState& state) {
  // The handler holds its own copy of the state and passes a further copy to the coroutine, which
  // may still be running after the handler has returned.
  return {{"POST", "/consolidate/narratives",
           [state](http::Request& r) { return build_narratives_route(state, r); }}};
}

}  // namespace tovrel
