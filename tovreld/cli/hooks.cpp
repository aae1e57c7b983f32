/*
 * Two of these commands ask the daemon for its state and print it; the third writes a record into
 * the vault's files without contacting the daemon. The printing commands send their two requests
 * in parallel through send_both, reduce each reply to JSON or null with ok_json, and add a part
 * for each field they can read, so only a good health reply is indispensable. The brief also reads
 * the session-boundary file that record_checkpoint appends to, which ties the commands together
 * through the disk. No command returns an error to its caller.
 */
#include "cli/hooks.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <future>
#include <vector>

#include <fmt/format.h>

#include "cli/cli_helpers.hpp"
#include "cli/http_client.hpp"
#include "config/paths.hpp"
#include "config/session_boundaries.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/terminal_text.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel {

namespace {

// Applies to each request, but as the pair runs in parallel, a silent daemon holds a hook up for
// about two seconds, not four.
constexpr std::chrono::seconds kHookTimeout{2};
constexpr std::size_t kCheckpointRetention = 500;
constexpr std::string_view kOfflineLine = "**Tovrel** \u00b7 daemon offline\n";

void print_text(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once, since standard output is fully buffered when a hook's host reads it through a
  // pipe.
  std::fflush(stdout);
}

// All of standard input as one JSON value; null when it cannot be read, is not UTF-8 or is not
// one JSON value.
nlohmann::json read_stdin_json() {
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    // Only end of input ends the loop normally, so this waits until the writer closes its end.
    if (n == 0) break;
    if (n < 0) {
      // A signal arrived before any data was read; nothing is lost by reading again.
      if (errno == EINTR) continue;
      return nullptr;
    }
    text.append(buffer, static_cast<std::size_t>(n));
    // Checked after the append, so `text` may pass the limit by at most one buffer. Oversized
    // input is dropped whole instead of being parsed as a fragment.
    if (text.size() > kMaxReplyBytes) return nullptr;
  }
  return parse_reply_json(text).value_or(nullptr);
}

// The reply's body as JSON when the request got a 2xx reply, else null.
nlohmann::json ok_json(const std::expected<HttpResponse, std::string>& reply) {
  // A 2xx status is not enough: a body that was cut off or too large counts as no JSON.
  if (!reply || !reply->ok() || reply->body_error) return nullptr;
  return parse_reply_json(reply->body).value_or(nullptr);
}

// Both requests at once; each bounded by the client's time-out.
std::pair<std::expected<HttpResponse, std::string>, std::expected<HttpResponse, std::string>> send_both(
    const HttpClient& client, const HttpRequest& first, const HttpRequest& second) {
  // launch::async forces a second thread; a deferred task would start only at get() and the
  // requests would run one after the other. Capturing by reference holds because get() waits for
  // the thread before this function returns.
  auto other = std::async(std::launch::async, [&] { return client.send(second); });
  auto one = client.send(first);
  return {std::move(one), other.get()};
}

}  // namespace

// Each field that is absent or of the wrong type drops its own part, except sync, which is shown
// in every case. For example, 12 memories, a hit rate of 0.5, a reachable remote and vault "v1"
// give "**Tovrel** · 12 memories · QEM 50% · sync ✓ · vault v1".
std::string statusline_text(const nlohmann::json& health, const nlohmann::json& sync_status,
                            const nlohmann::json& host) {
  std::vector<std::string> parts{"**Tovrel**"};
  if (auto total = json::unsigned_value(json::member(&health, "memories_total"))) {
    parts.push_back(fmt::format("{} memories", *total));
  }
  if (const nlohmann::json* rate = json::member(&health, "qem_hit_rate"); rate != nullptr && rate->is_number()) {
    parts.push_back(fmt::format("QEM {:.0f}%", rate->get<double>() * 100.0));
  }
  // Zero is left out, so this part appears only when something is waiting.
  if (auto pending = json::unsigned_value(json::member(&sync_status, "pending_push_count")); pending && *pending != 0) {
    parts.push_back(fmt::format("{} to push", *pending));
  }
  bool enabled = false;
  if (const nlohmann::json* sync = json::member(&health, "sync")) {
    const nlohmann::json* e = json::member(sync, "enabled");
    enabled = e != nullptr && e->is_boolean() && e->get<bool>();
  }
  const nlohmann::json* reachable = json::member(&sync_status, "remote_reachable");
  if (reachable != nullptr && reachable->is_boolean()) {
    // A reachable remote wins whatever `enabled` says. An unreachable one is a warning only if
    // sync is enabled; otherwise it reads as off.
    parts.push_back(reachable->get<bool>() ? "sync \u2713" : (enabled ? "sync \u26a0" : "sync off"));
  } else {
    // Without a reachability answer, for instance when the sync request failed, the health reply's
    // flag decides alone, so the tick here means enabled, not confirmed reachable.
    parts.push_back(enabled ? "sync \u2713" : "sync off");
  }
  if (auto vault_id = json::string_value(json::member(&health, "vault_id")); vault_id && !vault_id->empty()) {
    parts.push_back("vault " + shown(*vault_id));
  }
  if (const nlohmann::json* cost = json::member(&host, "total_cost_usd"); cost != nullptr && cost->is_number()) {
    parts.push_back(fmt::format("${:.2f}", cost->get<double>()));
  }
  if (auto tokens = json::unsigned_value(json::member(&host, "total_tokens"))) {
    parts.push_back(fmt::format("{} tok", *tokens));
  }
  return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

boost::asio::awaitable<void> run_statusline(cmd::Statusline options) {
  const nlohmann::json host = read_stdin_json();
  const std::string base = trim_trailing_slashes(options.url);
  auto client = HttpClient::build(kHookTimeout);
  if (!client) {
    print_text(kOfflineLine);
    co_return;
  }
  auto [health, sync] = send_both(*client, HttpRequest{"GET", base + "/health", {}, {}},
                                  HttpRequest{"GET", base + "/sync/status", {}, {}});
  // Health alone decides whether the daemon counts as offline; a failed sync request becomes null
  // and only changes the sync part.
  if (!health || !health->ok()) {
    print_text(kOfflineLine);
    co_return;
  }
  print_text(statusline_text(ok_json(health), ok_json(sync), host) + "\n");
}

boost::asio::awaitable<void> run_brief(cmd::Brief options) {
  const std::string base = trim_trailing_slashes(options.url);
  auto client = HttpClient::build(kHookTimeout);
  // Unlike the status line, the brief prints nothing at all when the daemon cannot be used.
  if (!client) co_return;
  auto [health_reply, search_reply] =
      send_both(*client, HttpRequest{"GET", base + "/health", {}, {}},
                HttpRequest{"POST", base + "/memories/search", R"({"limit":8,"sort_by":"recency"})", {}});
  if (!health_reply || !health_reply->ok()) co_return;
  const nlohmann::json health = ok_json(health_reply);
  const nlohmann::json search = ok_json(search_reply);

  // The checkpoint comes from the default-resolved vault, whatever vault the daemon serves.
  const auto vault_dir = resolve_vault_dir(std::filesystem::path(kDefaultVaultOption), home_dir());
  // A vault folder that cannot be resolved costs only the checkpoint line; the rest of the brief
  // still prints.
  const std::vector<SessionBoundary> checkpoints =
      vault_dir ? read_session_boundaries(*vault_dir) : std::vector<SessionBoundary>{};

  const std::uint64_t total = json::unsigned_value(json::member(&health, "memories_total")).value_or(0);
  std::vector<std::string> lines;
  if (auto vault_id = json::string_value(json::member(&health, "vault_id")); vault_id && !vault_id->empty()) {
    lines.push_back(
        fmt::format("**Tovrel session brief** \u2014 vault {} \u00b7 {} memories", shown(*vault_id), total));
  } else {
    lines.push_back(fmt::format("**Tovrel session brief** \u2014 {} memories", total));
  }
  if (!checkpoints.empty()) {
    // Records are appended, so the last one is the newest.
    const SessionBoundary& last = checkpoints.back();
    lines.push_back("Last checkpoint: " + shown(split_line(last.cwd + " \u2014 compacted at " + last.ts, 200)));
  }
  if (const nlohmann::json* results = json::member(&search, "results"); results != nullptr && results->is_array()) {
    std::vector<std::string> items;
    auto it = results->cbegin();
    // The cap repeats the limit sent with the search, so a longer reply cannot lengthen the brief.
    // The loop does not move `it` itself: it relies on memory_summary_json to advance it and to
    // return nothing when no summary is left.
    while (items.size() < 8) {
      auto summary = memory_summary_json(it, results->cend());
      if (!summary) break;
      items.push_back(fmt::format("- [mem {}] {}", shown(summary->id), shown(split_line(summary->content, 160))));
    }
    if (!items.empty()) {
      lines.push_back("Recent memories:");
      lines.insert(lines.end(), items.begin(), items.end());
    }
  }
  // An empty vault takes precedence over the citation hint, which would have nothing to cite.
  if (total == 0) {
    lines.push_back("Nothing stored yet \u2014 capture is explicit (tovrel_capture stores only when called).");
  } else if (options.session) {
    lines.push_back(
        "Cite memories as [mem <id>] rather than restating them; use tovrel_search / tovrel_get when you need one in "
        "full.");
  }
  print_text(fmt::format("{}\n", fmt::join(lines, "\n")));
}

std::expected<void, std::string> record_checkpoint(const std::filesystem::path& vault_dir,
                                                   const nlohmann::json& hook_input) {
  SessionBoundary record;
  // Stands when the input is null, not an object, or has a missing or empty "cwd", so the record
  // is still written and the brief has a folder to show.
  record.cwd = "unknown";
  if (hook_input.is_object()) {
    if (auto cwd = json::string_value(json::member(&hook_input, "cwd")); cwd && !cwd->empty()) record.cwd = *cwd;
    record.session_id = json::string_value(json::member(&hook_input, "session_id"));
    record.trigger = json::string_value(json::member(&hook_input, "trigger"));
  }
  std::error_code ec;
  // No database counts as success, so the hook stays silent. With `ec`, a file system error reads
  // as "not there" instead of throwing.
  if (!std::filesystem::exists(vault_dir / "tovrels.db", ec)) return {};
  // The record names the session and its folder: it goes only into a vault that is the user's
  // alone, like every command's.
  if (auto checked = check_vault_files(vault_dir); !checked) return checked;
  record.ts = format_store_time(clock_now());
  // Two hooks firing at once, or a hook and the daemon's start-up, keep each other's records:
  // the append and the trim to the last 500 happen under the boundary file's lock.
  return append_session_boundary_keeping_last(vault_dir, record, kCheckpointRetention);
}

boost::asio::awaitable<void> run_checkpoint(cmd::Checkpoint options) {
  const nlohmann::json input = read_stdin_json();
  // Without a vault option this resolves the same default as run_brief, which is where the brief
  // looks for checkpoints; records put in another vault do not appear there.
  auto vault_dir = resolve_vault_dir(options.vault.value_or(std::filesystem::path(kDefaultVaultOption)), home_dir());
  std::expected<void, std::string> recorded =
      vault_dir ? record_checkpoint(*vault_dir, input) : std::unexpected(vault_dir.error());
  // The hook still succeeds; whoever reads its error output learns why nothing was kept.
  if (!recorded) {
    std::fputs(("tovrel checkpoint: nothing recorded: " + recorded.error() + "\n").c_str(), stderr);
    std::fflush(stderr);
  }
  co_return;
}

}  // namespace tovrel
