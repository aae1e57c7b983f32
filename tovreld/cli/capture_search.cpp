/*
 * Runs the capture and search commands directly on the vault store. Both join their words into one
 * text, resolve the vault directory, open the store and then work through with_connection_async,
 * which hands a database connection to a lambda. Capture checks its input, builds a memory, may
 * add an embedding with link settings, and lets save_tovrel decide the outcome; search picks one
 * of three listings and prints it. Errors return as an Error value, while text for the user goes
 * to stdout and is flushed before returning.
 */
#include "cli/capture_search.hpp"

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/cli_helpers.hpp"
#include "cli/vault_access.hpp"
#include "config/config_loose.hpp"
#include "tovrel-core/log.hpp"
#include "tovrel-core/terminal_text.hpp"
#include "tovrel-core/text.hpp"
#include "tovrel-embed/embedder.hpp"
#include "tovrel-format/memory_checks.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/store_search.hpp"

namespace tovrel {

namespace {

// Only semantic memories longer than this many bytes are embedded by a capture.
constexpr std::size_t kEmbedAboveBytes = 100;

std::string join_words(const std::vector<std::string>& words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out.push_back(' ');
    out += words[i];
  }
  return out;
}

// "a, ,b " -> {"a", "", "b"}: every piece trimmed, empty ones kept.
std::vector<std::string> split_tags(std::string_view text) {
  // Every round pushes one piece, so the result is never empty: an empty text gives one empty tag,
  // and "a," gives "a" and an empty tag. Without a comma, substr receives npos as its length and
  // takes the whole rest.
  std::vector<std::string> tags;
  while (true) {
    const auto comma = text.find(',');
    tags.push_back(unicode_trim(text.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return tags;
}

// How a non-finite float is written in messages.
std::string float_word(double value) {
  // NaN must be tested first, because it compares false with 0 and would otherwise come out as
  // "-inf".
  if (std::isnan(value)) return "NaN";
  return value > 0 ? "inf" : "-inf";
}

}  // namespace

boost::asio::awaitable<std::expected<void, Error>> run_capture(cmd::Capture options) {
  const std::string content = join_words(options.content);
  if (content.empty()) {
    co_return std::unexpected(
        Error("content is required (example: tovrel capture \"We decided to freeze the API for the beta\")"));
  }
  // The vault's other devices would refuse a longer memory.
  if (auto refused = content_size_rejection(content)) co_return std::unexpected(Error(std::move(*refused)));
  if (auto refused = project_size_rejection(options.project)) co_return std::unexpected(Error(std::move(*refused)));
  // A NaN would survive the clamp and reach the database as NULL: refuse it, and infinities,
  // before the vault is touched.
  if (!std::isfinite(options.valence)) {
    co_return std::unexpected(Error(fmt::format("invalid valence: {} (use -1.0 to 1.0)", float_word(options.valence))));
  }

  auto resolved = resolve_cli_vault_dir(options.vault);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const std::filesystem::path vault_dir = std::move(*resolved);
  auto store = co_await open_vault_for_cli(vault_dir);
  if (!store) co_return std::unexpected(std::move(store.error()));

  const std::optional<Layer> layer = parse_layer(options.layer);
  if (!layer) {
    co_return std::unexpected(
        Error(fmt::format("invalid layer: {} (use episodic, semantic, or imagined)", options.layer)));
  }
  // An unknown source falls back to Interaction without a message, whereas an unknown layer ends
  // the command with an error.
  const SourceKind source = parse_source_kind(options.source).value_or(SourceKind::Interaction);

  Tovrel memory = Tovrel::make(content, source, nlohmann::json::object());
  memory.layer = *layer;
  if (options.tags) memory.tags = split_tags(*options.tags);
  // The value is finite here, so clamping only pulls it into range: 1.5 is stored as 1.0.
  memory.valence = std::clamp(options.valence, -1.0, 1.0);
  memory.project = options.project;

  SaveOptions save;
  save.apply_capture_checks = true;
  Embedder embedder(vault_dir);
  // The size is in bytes, not characters, and the limit is exclusive: 100 ASCII letters are not
  // embedded, but 60 letters of two bytes each (120 bytes) are.
  if (memory.layer == Layer::Semantic && content.size() > kEmbedAboveBytes) {
    auto vector = embedder.embed(content);
    if (!vector) {
      // A failed embedding is not fatal. The memory is still saved, only without a vector, and
      // without auto_link, which is set in the other branch alone.
      log::warn("tovreld", "Embedding generation failed for capture: " + vector.error());
    } else {
      save.embedding = std::move(*vector);
      save.embedding_model = std::string(embedder.model_id());
      // Linked as the daemon's capture links it, by the vault's own link settings.
      if (LinkSettings links = read_link_settings(vault_dir); links.auto_infer) {
        save.auto_link = AutoLinkSettings{static_cast<std::size_t>(links.max_links), links.min_similarity};
      }
    }
  }

  // The lambda borrows memory and save by reference. Both live in this coroutine's frame, which
  // stays in place while the save is awaited.
  auto outcome = co_await store->with_connection_async(
      [&](sql::Connection& conn) { return save_tovrel(conn, memory, save); });
  // Two kinds of failure are told apart: the store call itself failing, and a save that ran but
  // refused the memory as Unsendable. Both end the command with an error.
  if (!outcome) co_return std::unexpected(store_failure(outcome.error(), vault_dir));
  if (const auto* refused = outcome->as<SaveOutcome::Unsendable>()) co_return std::unexpected(Error(refused->reason));

  // The remaining outcomes all count as success. Duplicate, Similar and Noise only change the
  // printed line, so a script cannot tell them from a stored memory by the returned result.
  if (outcome->stored()) {
    fmt::print("\u2705 Memory captured: {}\n   {}\n", memory.id, shown(unicode_truncate(content, 80)));
  } else if (const auto* duplicate = outcome->as<SaveOutcome::Duplicate>()) {
    fmt::print("\u267b Duplicate of {} \u2014 strengthened instead\n", shown(duplicate->matched_id));
  } else if (const auto* similar = outcome->as<SaveOutcome::Similar>()) {
    fmt::print("\u267b Similar to {} (cosine {:.2f}) \u2014 not stored again\n", shown(similar->matched_id),
               similar->similarity);
  } else if (const auto* noise = outcome->as<SaveOutcome::Noise>()) {
    fmt::print("\u23ed Skipped (noise: {})\n", noise->reason);
  }
  std::fflush(stdout);
  co_return std::expected<void, Error>{};
}

boost::asio::awaitable<std::expected<void, Error>> run_search(cmd::Search options) {
  const std::string query = join_words(options.query);
  auto resolved = resolve_cli_vault_dir(options.vault);
  if (!resolved) co_return std::unexpected(std::move(resolved.error()));
  const std::filesystem::path vault_dir = std::move(*resolved);
  auto store = co_await open_vault_for_cli(vault_dir);
  if (!store) co_return std::unexpected(std::move(store.error()));

  // Starts as an empty success value that one of the three branches overwrites, so a single
  // failure check serves them all.
  StoreResult<std::vector<Tovrel>> found = std::vector<Tovrel>{};
  // The first condition that holds decides: a layer, then query words, then the most recent
  // memories when neither is given.
  if (options.layer) {
    const std::optional<Layer> layer = parse_layer(*options.layer);
    if (!layer) co_return std::unexpected(Error(fmt::format("invalid layer: {}", *options.layer)));
    found = co_await store->with_connection_async([&](sql::Connection& conn) {
      return list_by_layer(conn, *layer, options.limit, QuarantineFilter::Any);
    });
  } else if (!query.empty()) {
    found = co_await store->with_connection_async(
        [&](sql::Connection& conn) { return search_tovrels(conn, query, options.limit, QuarantineFilter::Any); });
  } else {
    found = co_await store->with_connection_async(
        [&](sql::Connection& conn) { return list_recent(conn, options.limit, 0, QuarantineFilter::Any); });
  }
  if (!found) co_return std::unexpected(store_failure(found.error(), vault_dir));

  if (found->empty()) {
    fmt::print("No memories found.\n");
  } else {
    std::string text = fmt::format("Found {} memories:\n\n", found->size());
    std::size_t number = 0;
    for (const Tovrel& memory : *found) {
      // Contents, tags and ids may come from another device: each entry stays one line.
      text += fmt::format("  {}. [{}] {} ({})\n", ++number, layer_text(memory.layer),
                          shown(unicode_truncate(memory.content, 100)), shown(memory.id));
      if (!memory.tags.empty()) text += fmt::format("     tags: {}\n", shown_tags(memory.tags));
      text += "\n";
    }
    // The listing is complete before anything is written, and it is written by length, so a null
    // byte would not cut it short.
    std::fwrite(text.data(), 1, text.size(), stdout);
  }
  std::fflush(stdout);
  co_return std::expected<void, Error>{};
}

}  // namespace tovrel
