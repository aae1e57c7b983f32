/*
 * Prints two reports straight from the vault on standard output. Both commands resolve the vault
 * directory, open the store, run their queries through with_connection_async, and build the whole
 * text before print_text writes it, so a command that returns an error has printed no partial
 * report. run_today filters recently listed memories down to the current UTC day. run_eco reads
 * stored token counters and turns their sum into a CO2 figure; when the capture counter is zero it
 * also writes an estimate back to the vault.
 */
#include "cli/today_eco.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/cli_helpers.hpp"
#include "cli/vault_access.hpp"
#include "tovrel-core/terminal_text.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/vault_reports.hpp"

namespace tovrel {

namespace {

// `today` looks at no more memories than this, `eco` estimates from no more than that.
constexpr std::uint64_t kTodayWindow = 1000;
constexpr std::uint64_t kEcoEstimateWindow = 10000;
// Counted in characters, not bytes. The length test and the cut in run_today must share this
// value, or the ellipsis would no longer match what was cut.
constexpr std::size_t kTodayExcerptChars = 90;

// Written by length rather than as a format string, so percent signs or NUL bytes in memory
// content come out unchanged.
void print_text(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

// The day filter runs here and not in the query: up to kTodayWindow rows are fetched first, and
// the count in the heading is of the matches among those.
boost::asio::awaitable<std::expected<void, Error>> run_today(cmd::Today options) {
  auto resolved = resolve_cli_vault_dir(options.vault);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  // Kept under its own name because it is needed again for error texts after the open.
  const std::filesystem::path vault_dir = std::move(*resolved);
  auto store = co_await open_vault_for_cli(vault_dir);
  if (!store) co_return std::unexpected(std::move(store.error()));
  auto recent = co_await store->with_connection_async(
      [](sql::Connection& conn) { return list_recent(conn, kTodayWindow, 0, QuarantineFilter::Any); });
  if (!recent) co_return std::unexpected(store_failure(recent.error(), vault_dir));

  // The day runs from midnight to midnight UTC, whatever the local time zone says.
  const auto today = std::chrono::floor<std::chrono::days>(clock_now());
  // These pointers refer to elements of *recent, which must stay alive and unmodified until the
  // text is built.
  std::vector<const Tovrel*> kept;
  for (const Tovrel& memory : *recent) {
    // Days are compared for equality, so a memory stamped 23:59 UTC yesterday is left out, and so
    // is one dated tomorrow.
    if (std::chrono::floor<std::chrono::days>(memory.created_at) == today) kept.push_back(&memory);
  }
  // An empty day is a normal result: the hint is printed and the command succeeds.
  if (kept.empty()) {
    print_text("No memories captured today.\nTry: tovrel capture \"something I learned today\"\n");
    co_return std::expected<void, Error>{};
  }
  std::string text = fmt::format("Today's memories ({})\n\n", kept.size());
  for (const Tovrel* memory : kept) {
    const auto since_midnight = memory->created_at - std::chrono::floor<std::chrono::days>(memory->created_at);
    // Both values are whole units since midnight. For 13:05:42 the hours are 13 and the minutes
    // 785, which % 60 reduces to 5.
    const auto hours = std::chrono::duration_cast<std::chrono::hours>(since_midnight).count();
    const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(since_midnight).count() % 60;
    // Measured on the stored content, before shown() is applied: 90 characters pass whole, 91 are
    // cut and get the ellipsis.
    const bool cut = unicode_length(memory->content) > kTodayExcerptChars;
    // One line per memory, whatever its content holds.
    text += fmt::format("  {:02}:{:02} [{}] {} {}\n", hours, minutes, layer_text(memory->layer),
                        shown(unicode_truncate(memory->content, kTodayExcerptChars)), cut ? "\u2026" : "");
    // The nine spaces place the tags under the layer name, just past the bracket.
    if (!memory->tags.empty()) text += fmt::format("         tags: {}\n", shown_tags(memory->tags));
  }
  print_text(text);
  co_return std::expected<void, Error>{};
}

// A failed read ends the command with an error, while a failed write of the estimate does not.
boost::asio::awaitable<std::expected<void, Error>> run_eco(cmd::Eco options) {
  auto resolved = resolve_cli_vault_dir(options.vault);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const std::filesystem::path vault_dir = std::move(*resolved);
  auto store = co_await open_vault_for_cli(vault_dir);
  if (!store) co_return std::unexpected(std::move(store.error()));

  auto total_memories = co_await store->with_connection_async([](sql::Connection& conn) { return count_tovrels(conn); });
  if (!total_memories) co_return std::unexpected(store_failure(total_memories.error(), vault_dir));
  auto counters =
      co_await store->with_connection_async([](sql::Connection& conn) { return read_token_counters(conn); });
  if (!counters) co_return std::unexpected(store_failure(counters.error(), vault_dir));

  // A vault without a capture counter (filled only by the daemon's capture route) gets an
  // estimate from its contents, kept as the counter's starting value.
  if (counters->capture == 0) {
    auto recent = co_await store->with_connection_async(
        [](sql::Connection& conn) { return list_recent(conn, kEcoEstimateWindow, 0, QuarantineFilter::Any); });
    if (!recent) co_return std::unexpected(store_failure(recent.error(), vault_dir));
    // Bytes are summed over all fetched memories and divided once, so remainders are not lost per
    // memory: three contents of 3 bytes give 9 / 4 = 2, where dividing each would give 0.
    std::uint64_t bytes = 0;
    for (const Tovrel& memory : *recent) bytes += memory.content.size();
    // Set in place so that the write below and the printed sums use the same number. An estimate
    // of 0, as for an empty vault, leaves the counter at zero, and the next run estimates again.
    counters->capture = static_cast<std::int64_t>(bytes / 4);
    // The report shows the estimate whether or not it could be kept.
    (void)co_await store->with_connection_async(
        [&](sql::Connection& conn) { return keep_capture_token_estimate(conn, counters->capture); });
  }

  // Wrapping sums, as 64-bit counters add.
  const auto total = static_cast<std::int64_t>(static_cast<std::uint64_t>(counters->capture) +
                                               static_cast<std::uint64_t>(counters->context) +
                                               static_cast<std::uint64_t>(counters->dedup));
  // 0.0004 kg per 1000 tokens: 2,500,000 tokens give 2500 * 0.0004 = 1 kg.
  const double kilograms = static_cast<double>(total) / 1000.0 * 0.0004;

  std::string text = "\n  \U0001F331 Tovrel by Brennhavik Systems \u2014 Environmental Impact\n  ";
  // The rule character takes several bytes in UTF-8, so it is appended as a string and not
  // repeated as a char.
  for (int i = 0; i < 55; ++i) text += "\u2550";
  text += "\n";
  text += fmt::format("  Total memories:         {:>8}\n", *total_memories);
  // The width of 8 is a minimum; a longer number widens its column and is not cut.
  text += fmt::format("  Memory tokens counted:  {:>8} (captures {} \u00b7 context {} \u00b7 deduped {})\n", total,
                      counters->capture, counters->context, counters->dedup);
  // With two decimals, a total well below 12,500 tokens (0.005 kg) prints as 0.00.
  text += fmt::format("  Est. CO\u2082e equivalent:   {:>8.2f} kg\n\n", kilograms);
  text +=
      "  Estimates, not measurements: ~4 chars per token, counted as memories\n"
      "  are captured, context assembled, and duplicates rejected \u2014 0.4 g CO\u2082e\n"
      "  per 1K tokens (public estimate). These measure vault activity, not net\n"
      "  savings \u2014 retrieval itself costs tokens.\n\n";
  print_text(text);
  co_return std::expected<void, Error>{};
}

}  // namespace tovrel
