/*
 * Answers the weekly digest route by turning a query string into a time window, reading that
 * window from the store and shaping the result as ordered JSON. The handler parses the query, the
 * composer does the work, and an error from either becomes the response. Rows are first reduced to
 * plain digest items, which feed both the prose prompt and the reply. Failures differ in weight: a
 * disabled digest, a failed window read or failed prose ends the request, while a failed vector
 * read still yields a digest.
 */
#include "routes/digest.hpp"

#include <algorithm>
#include <optional>
#include <unordered_map>
#include <utility>

#include "config/config_loose.hpp"
#include "http/query.hpp"
#include "tovrel-core/blocking.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/digest.hpp"

namespace tovrel {

namespace {

namespace asio = boost::asio;

constexpr std::string_view kLogTarget = "tovreld::routes::digest";
constexpr std::int64_t kDaySeconds = 86400;
// The prose request ends by its own time-out; this only guards against a transfer that
// somehow outlives it.
constexpr std::chrono::seconds kProseGrace{5};

constexpr std::string_view kDisabledMessage =
    "The weekly digest is disabled in config.json (digest.enabled = false)";
constexpr std::string_view kNotConfiguredMessage =
    "Prose requires a BYO-key LLM in config.json: set digest.llm.base_url (OpenAI-compatible, e.g. "
    "http://localhost:11434/v1) and digest.llm.model";

bool prose_wanted(const std::optional<std::string>& value) {
  if (!value) return false;
  return *value == "1" || *value == "on" || *value == "yes" || *value == "true";
}

// Keeps the order of the rows, so the prompt and the reply list memories in the order the window
// read gave them.
std::vector<DigestItem> items_of(const std::vector<Tovrel>& memories) {
  std::vector<DigestItem> items;
  items.reserve(memories.size());
  for (const Tovrel& m : memories) {
    items.push_back(DigestItem{m.id, m.content, std::string(layer_text(m.layer)), m.tags, m.strength});
  }
  return items;
}

// Starting from array() makes an empty list appear as [] and not null. The order of the
// assignments is the order of the members in the reply.
nlohmann::ordered_json items_json(const std::vector<DigestItem>& items) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const DigestItem& item : items) {
    nlohmann::ordered_json o;
    o["id"] = item.id;
    o["content"] = item.content;
    o["layer"] = item.layer;
    o["tags"] = item.tags;
    o["strength"] = item.strength;
    out.push_back(std::move(o));
  }
  return out;
}

nlohmann::ordered_json themes_json(const std::vector<DigestTheme>& themes) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const DigestTheme& theme : themes) {
    nlohmann::ordered_json o;
    o["label"] = theme.label;
    o["count"] = theme.count;
    o["examples"] = theme.examples;
    out.push_back(std::move(o));
  }
  return out;
}

// The "new" key is filled from new_count, as `new` is a C++ keyword and cannot name a member.
nlohmann::ordered_json stats_json(const DigestCounts& c) {
  nlohmann::ordered_json o;
  o["live_total"] = c.live_total;
  o["new"] = c.new_count;
  o["reinforced"] = c.reinforced;
  o["fading"] = c.fading;
  o["quarantined"] = c.quarantined;
  o["quarantined_new"] = c.quarantined_new;
  return o;
}

// Two results are nested here: the outer one is missing when the wait ran out and becomes a fixed
// time-out text, the inner one is the request's own text or error and is passed on as it is.
asio::awaitable<std::expected<std::string, std::string>> write_prose(LooseDigestSettings settings, std::string prompt,
                                                                     std::chrono::milliseconds timeout) {
  // The lambda takes over the settings and the prompt, so the blocking call does not depend on
  // this coroutine's frame if the wait ends first.
  auto call = [settings = std::move(settings), prompt = std::move(prompt), timeout](std::stop_token stop) {
    return request_digest_prose(settings, prompt, timeout, stop);
  };
  // The outer wait is longer than the request's own limit: with a timeout of 10 s it gives up
  // after 15 s, so the request can normally report its own error first.
  auto done = co_await async::run_blocking_for(timeout + kProseGrace, std::move(call));
  if (!done) co_return std::unexpected(std::string("LLM request failed: operation timed out"));
  co_return std::move(*done);
}

}  // namespace

std::expected<DigestQuery, ApiError> read_digest_query(std::string_view raw_query) {
  auto query = Query::parse(raw_query, {"days", "prose"});
  if (!query) return std::unexpected(std::move(query.error()));
  DigestQuery out;
  auto days = query->get_u32("days");
  if (!days) return std::unexpected(std::move(days.error()));
  // The first * opens the parse result, the second the optional value. Without `days` the default
  // of 7 stays; a 0 or 200 passes here and is brought into range by digest_window_days.
  if (*days) out.days = **days;
  out.prose = prose_wanted(query->get("prose"));
  return out;
}

std::uint32_t digest_window_days(std::uint32_t days) { return std::clamp<std::uint32_t>(days, 1, kDigestMaxDays); }

asio::awaitable<std::expected<nlohmann::ordered_json, ApiError>> compose_weekly_digest(AppState state,
                                                                                     DigestQuery query,
                                                                                     DigestOptions options) {
  // 1-2. Settings, read afresh; a disabled digest touches nothing else.
  const LooseDigestSettings settings = read_digest_settings(state.vault_dir);
  if (!settings.enabled) co_return std::unexpected(new_api_error_static("digest_disabled", kDisabledMessage, 409));

  // 3. The window.
  const std::uint32_t days = digest_window_days(query.days);
  // The clock is read once, so generated_at and window_end are equal and window_start lies exactly
  // the window's length before them.
  const UtcTime now = clock_now();
  const std::string now_text = format_store_time(now);
  // For 7 days this goes back 7 * 86400 = 604800 seconds.
  const std::string window_start = format_store_time(now - std::chrono::seconds(std::int64_t{days} * kDaySeconds));

  // 4. Counts and lists, from one state of the vault.
  DigestWindow window;
  {
    // The guard lives until the end of this block; the rows are moved to `window` outside it, so
    // they remain usable after the release.
    SharedStore::Guard store = co_await state.store->lock();
    auto read = co_await store->with_connection_async(
        [&window_start](sql::Connection& c) { return read_digest_window(c, window_start); });
    if (!read) {
      // The details go to the log, while the client gets a fixed text.
      log::error(kLogTarget, "digest_window failed", {{"error", read.error().to_string()}});
      co_return std::unexpected(new_api_error_static("internal_error", "Failed to assemble digest window", 500));
    }
    window = std::move(*read);
  }

  // 5-7. Themes from the new memories, else the reinforced ones; without vectors when they
  // cannot be read.
  const std::vector<Tovrel>& pool = !window.new_memories.empty() ? window.new_memories : window.reinforced;
  // Stays empty when the pool is empty or the read fails; the themes are built from the pool in
  // both cases.
  std::unordered_map<std::string, std::vector<double>> vectors;
  if (!pool.empty()) {
    std::vector<std::string> ids;
    ids.reserve(pool.size());
    for (const Tovrel& m : pool) ids.push_back(m.id);
    // The lock was released since the window was read, so the vault may have changed and the
    // vectors can come from a later state than the rows.
    SharedStore::Guard store = co_await state.store->lock();
    auto read =
        co_await store->with_connection_async([&ids](sql::Connection& c) { return read_embeddings_of(c, ids); });
    if (read) vectors = std::move(*read);
  }
  const std::vector<DigestTheme> themes = build_digest_themes(pool, vectors);

  // 8-10. Items, the prose settings, and the prose when asked for.
  const std::vector<DigestItem> new_items = items_of(window.new_memories);
  const std::vector<DigestItem> reinforced_items = items_of(window.reinforced);
  const std::vector<DigestItem> fading_items = items_of(window.fading);
  const bool llm_configured = digest_llm_configured(settings);
  std::optional<std::string> prose;
  if (query.prose) {
    // Checked only when prose is asked for: without it the digest is answered even with no LLM set
    // up, and llm_configured tells the client so.
    if (!llm_configured) {
      co_return std::unexpected(new_api_error_static("llm_not_configured", kNotConfiguredMessage, 409));
    }
    // Takes the clamped number of days, so a request for 200 is described to the LLM as the 90
    // that were read.
    std::string prompt =
        build_digest_prompt(days, window.counts, themes, new_items, reinforced_items, fading_items);
    auto written = co_await write_prose(settings, std::move(prompt), options.prose_timeout);
    if (!written) {
      log::error(kLogTarget, "BYO-key prose generation failed", {{"error", written.error()}});
      // Unlike the window failure above, the error text itself is put in the reply.
      co_return std::unexpected(new_api_error("llm_error", written.error(), 502));
    }
    prose = std::move(*written);
  }

  // 11. The reply, members in their declared order; no prose member at all without prose.
  nlohmann::ordered_json out;
  out["generated_at"] = now_text;
  out["window_start"] = window_start;
  out["window_end"] = now_text;
  out["stats"] = stats_json(window.counts);
  out["themes"] = themes_json(themes);
  out["new_memories"] = items_json(new_items);
  out["reinforced"] = items_json(reinforced_items);
  out["fading"] = items_json(fading_items);
  // Tests for presence, not length: an empty text that counted as success would still be sent as a
  // member.
  if (prose) out["prose"] = *prose;
  out["llm_configured"] = llm_configured;
  co_return out;
}

// An asio awaitable starts only when awaited, so `request` must still be alive then. Its query is
// read before the first suspension and reduced to plain values, so nothing later refers to it.
asio::awaitable<http::Response> get_weekly_digest(AppState state, const http::Request& request,
                                                  DigestOptions options) {
  auto query = read_digest_query(request.query);
  if (!query) co_return to_response(query.error());
  auto digest = co_await compose_weekly_digest(std::move(state), *query, options);
  if (!digest) co_return to_response(digest.error());
  co_return json_reply(*digest);
}

// The handler keeps its own copies of the state and options, and each call passes them by value
// into the coroutine, which therefore does not refer back to the lambda.
std::vector<http::Route> digest_routes(const AppState& state, DigestOptions options) {
  return {{"GET", "/digest/weekly",
           [state, options](http::Request& r) { return get_weekly_digest(state, r, options); }}};
}

}  // namespace tovrel
