/*
 * Implements two commands that open a vault, change it and print a short report. The demo first
 * looks for its own marker memory and then either reports the existing vault or saves the samples
 * one by one and counts the result. The link backfill compares stored embeddings pairwise under
 * one connection lock and writes the closest matches of each memory. Both resolve the vault
 * directory before opening the store, and the first failure ends the run as an Error.
 */
#include "cli/demo_backfill.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <vector>

#include <fmt/format.h>

#include "cli/demo_memories.hpp"
#include "cli/vault_access.hpp"
#include "tovrel-format/links.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/stored_embeddings.hpp"

namespace tovrel {

namespace {

constexpr std::uint64_t kDemoSeenWindow = 1000;
// The layer counts are the sizes of lists fetched with this limit, so a printed count cannot
// exceed it.
constexpr std::uint64_t kDemoLayerCountLimit = 100000;

void print_text(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed at once so that progress shows before the database work that follows, not when the
  // buffer fills.
  std::fflush(stdout);
}

std::string rule(int width) {
  std::string out;
  // The character takes three bytes in UTF-8, so it is appended as a string; `width` counts
  // characters.
  for (int i = 0; i < width; ++i) out += "\u2550";
  return out;
}

constexpr std::string_view kOpenTheUi = "    tovrel daemon\n    \u2192 http://localhost:8787\n\n";

}  // namespace

// A hash of 2^63 gives 0.3 + 0.7 * 0.5 = 0.65. Short texts stay close to 0.3, since the hash needs
// about 13 bytes to fill 64 bits: "ab" is only 97 * 31 + 98 = 3105. The bytes are read as unsigned
// so that non-ASCII text hashes the same whether or not plain char is signed.
double demo_strength(std::string_view content) {
  std::uint64_t h = 0;
  for (unsigned char byte : content) h = h * 31 + byte;
  return 0.3 + 0.7 * (static_cast<double>(h) * 0x1p-64);
}

std::string shortest_decimal(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Fixed notation can need 309 digits for the largest doubles and well over 300 decimals for the
  // smallest, hence the large buffer. Called without a precision, to_chars picks the shortest
  // digits that read back to the same value.
  char buf[400];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::fixed);
  if (ec != std::errc()) return fmt::format("{}", value);
  return std::string(buf, end);
}

boost::asio::awaitable<std::expected<void, Error>> run_demo(cmd::Demo options) {
  auto resolved = resolve_cli_vault_dir(options.vault);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const std::filesystem::path vault_dir = std::move(*resolved);
  auto store = co_await open_vault_for_cli(vault_dir);
  if (!store) co_return std::unexpected(std::move(store.error()));

  print_text("\n  \U0001F9EC Tovrel by Brennhavik Systems Demo \u2014 The Memory Lifecycle\n  " + rule(60) + "\n\n");

  const std::vector<DemoSample> samples = demo_memories();
  auto recent = co_await store->with_connection_async(
      [](sql::Connection& conn) { return list_recent(conn, kDemoSeenWindow, 0, QuarantineFilter::Any); });
  if (!recent) co_return std::unexpected(store_failure(recent.error(), vault_dir));
  // The marker is compared by exact content, and quarantined memories count too. Changing the text
  // of the first sample would make vaults seeded earlier look unseeded.
  const bool seeded = std::any_of(recent->begin(), recent->end(),
                                  [&](const Tovrel& m) { return m.content == samples.front().content; });
  if (seeded) {
    auto total = co_await store->with_connection_async([](sql::Connection& conn) { return count_tovrels(conn); });
    if (!total) co_return std::unexpected(store_failure(total.error(), vault_dir));
    print_text(fmt::format(
        "  \u26a0\ufe0f  Demo data already exists. Skipping seed.\n\n  Vault status:\n    Total:     {}\n\n  To re-run the "
        "demo, use a fresh vault:\n    tovrel demo --vault ./demo-vault\n\n  Open the UI:\n{}",
        *total, kOpenTheUi));
    co_return std::expected<void, Error>{};
  }

  print_text(fmt::format("  Seeding {} sample memories...\n", samples.size()));
  for (const DemoSample& sample : samples) {
    // A source or layer name that does not parse falls back to Interaction or Episodic, so a
    // mistyped sample is still seeded, only under the wrong heading.
    Tovrel memory = Tovrel::make(sample.content, parse_source_kind(sample.source).value_or(SourceKind::Interaction),
                                 nlohmann::json::object());
    memory.layer = parse_layer(sample.layer).value_or(Layer::Episodic);
    memory.tags.assign(sample.tags.begin(), sample.tags.end());
    // The spread stands in for a month of decay; no decay pass runs.
    memory.strength = demo_strength(sample.content);
    SaveOptions save;
    save.apply_capture_checks = true;
    auto saved = co_await store->with_connection_async(
        [&](sql::Connection& conn) { return save_tovrel(conn, memory, save); });
    // The first failed save ends the run; the remaining samples are not tried.
    if (!saved) co_return std::unexpected(store_failure(saved.error(), vault_dir));
  }
  print_text(fmt::format("  \u2705 Seeded {} memories\n", samples.size()));

  // These figures cover the whole vault, including memories from before the seeding. Imagined
  // memories have no line of their own, so Episodic and Semantic need not add up to Total.
  auto total = co_await store->with_connection_async([](sql::Connection& conn) { return count_tovrels(conn); });
  if (!total) co_return std::unexpected(store_failure(total.error(), vault_dir));
  auto episodic = co_await store->with_connection_async([](sql::Connection& conn) {
    return list_by_layer(conn, Layer::Episodic, kDemoLayerCountLimit, QuarantineFilter::Any);
  });
  if (!episodic) co_return std::unexpected(store_failure(episodic.error(), vault_dir));
  auto semantic = co_await store->with_connection_async([](sql::Connection& conn) {
    return list_by_layer(conn, Layer::Semantic, kDemoLayerCountLimit, QuarantineFilter::Any);
  });
  if (!semantic) co_return std::unexpected(store_failure(semantic.error(), vault_dir));
  print_text(fmt::format(
      "\n  Vault status:\n    Total:     {}\n    Episodic:  {}\n    Semantic:  {}\n\n  Open the UI to see your memory "
      "graph:\n{}",
      *total, episodic->size(), semantic->size(), kOpenTheUi));
  co_return std::expected<void, Error>{};
}

// Each memory is compared with every other one, so the work grows with the square of the number of
// embeddings. A pair is computed once from each side because each memory keeps its own best list:
// B may be among A's closest while A is not among B's.
boost::asio::awaitable<std::expected<void, Error>> run_backfill_links(cmd::BackfillLinks options) {
  auto resolved = resolve_cli_vault_dir(options.vault);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const std::filesystem::path vault_dir = std::move(*resolved);
  auto store = co_await open_vault_for_cli(vault_dir);
  if (!store) co_return std::unexpected(std::move(store.error()));

  // The connection lock is held for the whole run; each memory's links commit together, so a
  // daemon on the same vault waits only for one memory's writes at a time.
  ConnectionGuard guard = co_await store->lock_async();
  sql::Connection& conn = guard.connection();
  auto rows = list_stored_embeddings(conn);
  if (!rows) co_return std::unexpected(store_failure(rows.error(), vault_dir));

  std::uint64_t written = 0;
  std::vector<std::pair<std::size_t, double>> candidates;
  std::vector<std::pair<std::string, double>> links;
  for (std::size_t i = 0; i < rows->size(); ++i) {
    candidates.clear();
    for (std::size_t j = 0; j < rows->size(); ++j) {
      if (j == i) continue;
      const double similarity = cosine_similarity((*rows)[i].vector, (*rows)[j].vector);
      // The threshold is inclusive, and a NaN similarity fails the comparison and is dropped.
      if (similarity >= options.min_similarity) candidates.emplace_back(j, similarity);
    }
    // Best first, so that the cut below removes the weakest; the stable sort leaves equal
    // similarities in row order.
    std::stable_sort(candidates.begin(), candidates.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    // With at most 2 links and a minimum of 0.35, similarities 0.35, 0.9, 0.34 and 0.7 leave 0.9
    // and 0.7. A maximum of 0 empties the list, and the memory is skipped.
    if (candidates.size() > options.max_links) candidates.resize(options.max_links);
    if (candidates.empty()) continue;
    links.clear();
    for (const auto& [j, similarity] : candidates) links.emplace_back((*rows)[j].id, similarity);
    auto made = write_associative_links(conn, (*rows)[i].id, links);
    if (!made) co_return std::unexpected(store_failure(made.error(), vault_dir));
    // Adds the count the writer reports, not the number of links handed to it.
    written += *made;
  }
  // Given up before printing, so that a slow terminal does not keep others waiting for the
  // connection.
  guard.unlock();

  print_text(fmt::format("\U0001F517 Backfilled {} link rows (max {}/memory, min similarity {})\n", written,
                         options.max_links, shortest_decimal(options.min_similarity)));
  co_return std::expected<void, Error>{};
}

}  // namespace tovrel
