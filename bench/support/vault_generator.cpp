#include "support/vault_generator.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string_view>
#include <unordered_map>

#include <fmt/format.h>

#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/noise.hpp"
#include "tovrel-format/sqlite.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel::bench {

namespace {

constexpr std::array<std::string_view, 24> kSubjects = {
    "the build", "the deploy script", "our CI pipeline", "the login page", "the billing service",
    "the search index", "the nightly backup", "the mobile app", "the onboarding flow", "the API gateway",
    "the release branch", "the database migration", "the cache layer", "the design review", "the sprint planning",
    "the customer call", "the team retro", "the load test", "the payment webhook", "the docs site",
    "the staging cluster", "the feature flag", "the error budget", "the on-call rotation"};
constexpr std::array<std::string_view, 20> kVerbs = {
    "failed because of", "was fixed after", "still depends on", "got slower after", "needs a decision about",
    "was blocked by", "improved thanks to", "broke again with", "should be split from", "now runs before",
    "keeps timing out on", "was rewritten around", "was discussed together with", "will ship with",
    "got a review comment about", "was rolled back due to", "shares a config with", "needs tests for",
    "has a flaky check on", "was moved behind"};
constexpr std::array<std::string_view, 24> kObjects = {
    "the new retry policy", "a missing environment variable", "the certificate rotation", "an old dependency",
    "the memory limit", "a race in the queue consumer", "the locale settings", "the rate limiter",
    "the schema change", "a typo in the YAML", "the token refresh", "the disk quota", "the slow query on orders",
    "the upgrade to the new runtime", "the timezone handling", "the logging format", "the proxy settings",
    "the search ranking", "the image resizing", "the session timeout", "the CSV export", "the webhook signature",
    "the pagination bug", "the dark mode styles"};
constexpr std::array<std::string_view, 16> kTails = {
    "", "", "", " Follow up tomorrow.", " Maria will check it.", " Noted for the retro.",
    " Ask Jonas before merging.", " See the ticket for details.", " It only happens on Fridays.",
    " The workaround is documented.", " Remember to update the runbook.", " Priya has the numbers.",
    " This cost us two hours.", " Not urgent.", " Users noticed it first.", " Fixed in the second attempt."};
constexpr std::array<std::string_view, 40> kTags = {
    "build", "deploy", "ci", "frontend", "backend", "billing", "search", "backup", "mobile", "onboarding",
    "api", "release", "database", "cache", "design", "planning", "customer", "retro", "performance", "payments",
    "docs", "infra", "flags", "oncall", "security", "testing", "bug", "idea", "decision", "todo",
    "meeting", "ops", "ux", "data", "ml", "cost", "hiring", "research", "incident", "refactor"};
constexpr std::array<std::string_view, 8> kSources = {"interaction", "chat", "window", "ai-session",
                                                      "agent", "research", "observation", "mic"};
constexpr std::array<int, 8> kSourceWeights = {30, 15, 15, 10, 10, 10, 5, 5};
constexpr std::array<std::string_view, 10> kProjects = {"tovrel", "webshop", "infra", "mobile-app", "docs",
                                                        "data-pipeline", "billing", "website", "ml-lab", ""};

template <class T, std::size_t N>
std::string_view pick(std::mt19937_64& rng, const std::array<T, N>& items) {
  return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

std::string marker_text(const VaultRecipe& recipe) {
  return fmt::format("memories={} dimensions={} seed={} passphrase={} without_embedding={}\n", recipe.memories,
                     recipe.dimensions, recipe.seed, recipe.passphrase ? "yes" : "no", recipe.without_embedding);
}

}  // namespace

GeneratedText TextGenerator::next() {
  GeneratedText g;
  const auto n = std::uniform_int_distribution<int>(100, 9999)(rng_);
  g.content = fmt::format("{} {} {} (#{}).{}", pick(rng_, kSubjects), pick(rng_, kVerbs), pick(rng_, kObjects), n,
                          pick(rng_, kTails));
  g.content[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(g.content[0])));
  const int tag_count = std::uniform_int_distribution<int>(0, 4)(rng_);
  for (int i = 0; i < tag_count; ++i) {
    std::string tag(pick(rng_, kTags));
    if (std::find(g.tags.begin(), g.tags.end(), tag) == g.tags.end()) g.tags.push_back(std::move(tag));
  }
  std::discrete_distribution<std::size_t> source(kSourceWeights.begin(), kSourceWeights.end());
  g.source = std::string(kSources[source(rng_)]);
  g.project = std::string(pick(rng_, kProjects));
  return g;
}

std::string TextGenerator::query() {
  const int words = std::uniform_int_distribution<int>(1, 3)(rng_);
  std::string q;
  for (int i = 0; i < words; ++i) {
    std::string_view phrase = pick(rng_, i % 2 == 0 ? kObjects : kSubjects);
    // The last word of the phrase: a content word, never "the".
    auto space = phrase.rfind(' ');
    if (!q.empty()) q += ' ';
    q += phrase.substr(space == std::string_view::npos ? 0 : space + 1);
  }
  return q;
}

std::vector<double> TextGenerator::unit_vector(std::size_t dimensions) {
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> v(dimensions);
  double s = 0.0;
  for (auto& x : v) {
    x = normal(rng_);
    s += x * x;
  }
  const double norm = std::sqrt(s);
  for (auto& x : v) x /= norm;
  return v;
}

std::filesystem::path default_cache_root() {
  if (const char* env = std::getenv("TOVREL_BENCH_CACHE"); env != nullptr && *env != '\0') return env;
  return std::filesystem::temp_directory_path() / "tovrel-bench-cache";
}

std::expected<void, std::string> generate_vault(const VaultRecipe& recipe, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  auto store = open_with_passphrase(dir, recipe.passphrase);
  if (!store) return std::unexpected(store.error().to_string());

  return store->with_connection([&](sql::Connection& c) -> std::expected<void, std::string> {
    auto fail = [&](std::string_view what) { return std::unexpected(fmt::format("{}: {}", what, c.last_error())); };
    auto tx = sql::Transaction::begin(c);
    if (!tx) return std::unexpected(tx.error().to_string());
    auto mem = c.prepare(
        "INSERT INTO tovrels (id, layer, source, privacy_level, content, context, strength, valence, retrievals, "
        "imagined, grounded, created_at, last_retrieved, project, tags, scope, content_type, occurred_at, "
        "modified_at, content_hash, agent_id) VALUES (?1, ?2, ?3, 'cloud_first', ?4, ?5, ?6, ?7, ?8, 0, 0, ?9, "
        "NULL, ?10, ?11, 'moment', 'text', NULL, ?9, ?12, NULL)");
    auto fts = c.prepare("INSERT INTO tovrels_fts (rowid, id, content) VALUES (?1, ?2, ?3)");
    auto emb = c.prepare(
        "INSERT INTO tovrel_embeddings (tovrel_id, embedding, model, dimensions, created_at) VALUES (?1, ?2, "
        "'all-MiniLM-L6-v2', ?3, ?4)");
    auto link = c.prepare(
        "INSERT OR REPLACE INTO tovrel_links (source_id, target_id, weight, link_type) VALUES (?1, ?2, ?3, ?4)");
    if (!mem || !fts || !emb || !link) return fail("prepare");

    TextGenerator gen(recipe.seed);
    auto& rng = gen.rng();
    std::uniform_real_distribution<double> unit(0.0, 1.0);
    std::unordered_map<std::string, std::string> last_of_source;
    std::unordered_map<std::string, std::string> last_with_tag;
    // A year of captures ending now, oldest first.
    const UtcTime end = clock_now();
    const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365));
    const auto step = span / static_cast<std::int64_t>(std::max<std::size_t>(recipe.memories, 1));

    for (std::size_t i = 0; i < recipe.memories; ++i) {
      GeneratedText g = gen.next();
      const std::string id = new_tovrel_id();
      const UtcTime created = end - span + step * static_cast<std::int64_t>(i);
      const std::string when = format_store_time(created);
      nlohmann::json context = nlohmann::json::object();
      if (!g.project.empty()) context["cwd"] = "/home/dev/src/" + g.project;
      context["session_id"] = fmt::format("s-{}", i / 40);
      std::string tags = "[";
      for (std::size_t t = 0; t < g.tags.size(); ++t) {
        if (t > 0) tags += ',';
        json::append_quoted(tags, g.tags[t]);
      }
      tags += ']';
      const double strength = 0.2 + 1.6 * unit(rng);

      mem->reset();
      bool ok = mem->bind_text(1, id) && mem->bind_text(2, unit(rng) < 0.9 ? "episodic" : "semantic") &&
                mem->bind_text(3, g.source) && mem->bind_text(4, g.content) &&
                mem->bind_text(5, json::dump_compact(context)) && mem->bind_double(6, strength) &&
                mem->bind_double(7, 2.0 * unit(rng) - 1.0) &&
                mem->bind_int64(8, std::uniform_int_distribution<int>(0, 6)(rng)) && mem->bind_text(9, when) &&
                (g.project.empty() ? mem->bind_null(10) : mem->bind_text(10, g.project)) &&
                mem->bind_text(11, tags) && mem->bind_text(12, normalized_content_hash(g.content)) && mem->run();
      if (!ok) return fail("memory row");
      const std::int64_t rowid = c.last_insert_rowid();
      fts->reset();
      if (!(fts->bind_int64(1, rowid) && fts->bind_text(2, id) && fts->bind_text(3, g.content) && fts->run())) {
        return fail("full-text row");
      }
      if (unit(rng) >= recipe.without_embedding) {
        auto values = gen.unit_vector(recipe.dimensions);
        emb->reset();
        if (!(emb->bind_text(1, id) && emb->bind_blob(2, embedding_to_blob(values)) &&
              emb->bind_int64(3, static_cast<std::int64_t>(values.size())) && emb->bind_text(4, when) &&
              emb->run())) {
          return fail("embedding row");
        }
      }
      auto add_link = [&](const std::string& target, double weight, std::string_view type) {
        link->reset();
        return link->bind_text(1, id) && link->bind_text(2, target) && link->bind_double(3, weight) &&
               link->bind_text(4, type) && link->run();
      };
      if (auto it = last_of_source.find(g.source); it != last_of_source.end()) {
        if (!add_link(it->second, 0.6, "temporal")) return fail("temporal link");
      }
      if (!g.tags.empty()) {
        if (auto it = last_with_tag.find(g.tags.front()); it != last_with_tag.end() && unit(rng) < 0.4) {
          if (!add_link(it->second, 0.4 + 0.6 * unit(rng), "associative")) return fail("tag link");
        }
        for (const auto& t : g.tags) last_with_tag[t] = id;
      }
      last_of_source[g.source] = id;
    }
    if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error().to_string());
    if (auto ok = c.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !ok) return std::unexpected(ok.error().to_string());
    std::ofstream marker(dir / "generated.txt");
    marker << marker_text(recipe);
    if (!marker) return std::unexpected("cannot write the marker file in " + dir.string());
    return {};
  });
}

std::expected<std::filesystem::path, std::string> ensure_generated_vault(const VaultRecipe& recipe,
                                                                        const std::filesystem::path& cache_root) {
  const auto dir = cache_root / fmt::format("vault-{}-{}-{}-{}", recipe.memories, recipe.dimensions, recipe.seed,
                                            recipe.passphrase ? "pass" : "machine");
  {
    std::ifstream in(dir / "generated.txt");
    std::stringstream text;
    text << in.rdbuf();
    if (in && text.str() == marker_text(recipe)) return dir;
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  if (auto ok = generate_vault(recipe, dir); !ok) return std::unexpected(ok.error());
  return dir;
}

std::expected<void, std::string> copy_vault(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_directories(to, ec);
  if (ec) return std::unexpected("cannot create " + to.string() + ": " + ec.message());
  for (const auto& entry : std::filesystem::directory_iterator(from, ec)) {
    std::filesystem::copy_file(entry.path(), to / entry.path().filename(),
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("cannot copy " + entry.path().string() + ": " + ec.message());
  }
  if (ec) return std::unexpected("cannot list " + from.string() + ": " + ec.message());
  return {};
}

}  // namespace tovrel::bench
