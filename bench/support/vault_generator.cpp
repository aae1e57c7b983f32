/*
 * Builds synthetic vaults for benchmarks, caches them on disk and copies them for use.
 * ensure_generated_vault turns a recipe into a directory name and a marker text; if the marker
 * found there matches, the vault is reused, otherwise generate_vault writes it anew. That opens a
 * current store or a database in an earlier layout and hands the connection to fill_vault, which
 * inserts rows drawn from a TextGenerator and writes the marker last. The seed steers the random
 * draws, while ids and times are fresh at each generation.
 */
#include "support/vault_generator.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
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
#include "tovrel-format/vault_keys.hpp"

namespace tovrel::bench {

namespace {

// Subjects start in lower case because next() capitalises the sentence, and their last word should
// be worth searching for, since query() takes just that one. Editing these lists changes what a
// seed produces, but the marker does not record it: vaults already in the cache stay as they are
// until they are deleted.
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
// A tail is placed directly after the sentence's full stop, so one with text brings its own
// leading space.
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
// Each value has to be one that the CHECK on tovrels.source in the earlier layout allows, or the
// insert in fill_vault fails.
constexpr std::array<std::string_view, 8> kSources = {"interaction", "chat", "window", "ai-session",
                                                      "agent", "research", "observation", "mic"};
// Matched to kSources by position, so both arrays must keep the same length and order. The weights
// add up to 100 and read as percentages: about 30 of 100 memories come from interaction and 5 from
// mic.
constexpr std::array<int, 8> kSourceWeights = {30, 15, 15, 10, 10, 10, 5, 5};
constexpr std::array<std::string_view, 10> kProjects = {"tovrel", "webshop", "infra", "mobile-app", "docs",
                                                        "data-pipeline", "billing", "website", "ml-lab", ""};

// The view points into one of the constant arrays, so it stays valid for the whole run. Both
// bounds of the distribution are inclusive, hence N - 1.
template <class T, std::size_t N>
std::string_view pick(std::mt19937_64& rng, const std::array<T, N>& items) {
  return items[std::uniform_int_distribution<std::size_t>(0, N - 1)(rng)];
}

// The parameters added later appear only when they are not their defaults, so that vaults
// already generated with the defaults stay valid.
std::string recipe_extras(const VaultRecipe& recipe, std::string_view separator) {
  // The marker passes a space as separator and the directory name a dash: content_bytes of 4096
  // becomes " content_bytes=4096" in the one and "-content_bytes=4096" in the other.
  std::string extras;
  if (recipe.content_bytes != 0) extras += fmt::format("{}content_bytes={}", separator, recipe.content_bytes);
  if (recipe.earlier_layout) extras += fmt::format("{}earlier_layout", separator);
  // column_marks has an effect only together with earlier_layout, here as in generate_vault and
  // fill_vault, so the flag alone does not ask for a different vault.
  if (recipe.earlier_layout && recipe.column_marks) extras += fmt::format("{}column_marks", separator);
  if (recipe.pushed != 0.0) extras += fmt::format("{}pushed={}", separator, recipe.pushed);
  return extras;
}

// ensure_generated_vault compares this text byte for byte with generated.txt. Any change to the
// wording, the order or the final newline therefore makes each cached vault count as stale and be
// generated again.
std::string marker_text(const VaultRecipe& recipe) {
  return fmt::format("memories={} dimensions={} seed={} passphrase={} without_embedding={}{}\n", recipe.memories,
                     recipe.dimensions, recipe.seed, recipe.passphrase ? "yes" : "no", recipe.without_embedding,
                     recipe_extras(recipe, " "));
}

// The schema as the version before this device's own push mark (37ab671) left a vault, read from
// one it made (sqlite_master in its order, user_version 10, the seeded coherence row): the
// memories carry no `local_change`, what waits for a push is found through idx_tovrels_unsynced.
constexpr std::string_view kEarlierLayoutSql = R"sql(
PRAGMA foreign_keys=OFF;
BEGIN;
CREATE TABLE tovrel_links (source_id TEXT NOT NULL REFERENCES tovrels(id) ON DELETE CASCADE, target_id TEXT NOT NULL REFERENCES tovrels(id) ON DELETE CASCADE, weight REAL NOT NULL DEFAULT 0.5, link_type TEXT NOT NULL CHECK(link_type IN ('associative','causal','analogical','temporal')), PRIMARY KEY (source_id, target_id));
CREATE TABLE coherence_state (id INTEGER PRIMARY KEY DEFAULT 1, baseline_valence REAL NOT NULL DEFAULT 0.3, character_strengths TEXT NOT NULL, purpose_vector TEXT NOT NULL, last_hygiene_daily TEXT, last_hygiene_weekly TEXT, drift_score REAL DEFAULT 0.0, updated_at TEXT NOT NULL);
CREATE TABLE goals (id TEXT PRIMARY KEY, description TEXT NOT NULL, pathways TEXT NOT NULL, agency_score REAL DEFAULT 0.5, created_at TEXT NOT NULL, status TEXT DEFAULT 'active' CHECK(status IN ('active','achieved','released')));
CREATE TABLE consolidation_runs (id TEXT PRIMARY KEY, run_at TEXT NOT NULL, episodes_processed INTEGER, semantics_created INTEGER, tovrels_decayed INTEGER, notes TEXT);
CREATE INDEX idx_tovrel_links_source ON tovrel_links(source_id);
CREATE INDEX idx_tovrel_links_target ON tovrel_links(target_id);
CREATE TABLE app_metrics (key TEXT PRIMARY KEY, value INTEGER NOT NULL);
CREATE TABLE tovrel_embeddings (tovrel_id TEXT PRIMARY KEY REFERENCES tovrels(id) ON DELETE CASCADE, embedding BLOB NOT NULL, model TEXT NOT NULL DEFAULT 'all-MiniLM-L6-v2', dimensions INTEGER NOT NULL DEFAULT 384, created_at TEXT NOT NULL);
CREATE INDEX idx_embeddings_created ON tovrel_embeddings(created_at);
CREATE TABLE memory_evidence (memory_id TEXT NOT NULL REFERENCES tovrels(id) ON DELETE CASCADE, evidence_id TEXT NOT NULL REFERENCES tovrels(id) ON DELETE CASCADE, relationship TEXT NOT NULL DEFAULT 'supports', PRIMARY KEY (memory_id, evidence_id));
CREATE INDEX idx_memory_evidence_memory ON memory_evidence(memory_id);
CREATE INDEX idx_memory_evidence_evidence ON memory_evidence(evidence_id);
CREATE TABLE annotations (id TEXT PRIMARY KEY, memory_id TEXT NOT NULL REFERENCES tovrels(id) ON DELETE CASCADE, content TEXT NOT NULL, created_at TEXT NOT NULL);
CREATE INDEX idx_annotations_memory ON annotations(memory_id);
CREATE TABLE saved_searches (id TEXT PRIMARY KEY, query TEXT NOT NULL DEFAULT '', layer TEXT, tags TEXT, notify INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, last_checked_at TEXT);
CREATE TABLE tombstones (id TEXT PRIMARY KEY, deleted_at TEXT NOT NULL);
CREATE TABLE access_events (id INTEGER PRIMARY KEY AUTOINCREMENT, memory_id TEXT NOT NULL, op TEXT NOT NULL CHECK(op IN ('get','search_hit','export')), client TEXT NOT NULL DEFAULT 'http', content_hash TEXT, at TEXT NOT NULL);
CREATE INDEX idx_access_events_at ON access_events(at);
CREATE INDEX idx_access_events_memory ON access_events(memory_id);
CREATE TABLE "tovrels" (id TEXT PRIMARY KEY, layer TEXT NOT NULL CHECK(layer IN ('episodic','semantic','imagined')), source TEXT NOT NULL DEFAULT 'interaction' CHECK(source IN ('interaction','sensor','consolidation','imagined','chat','slack','discord','telegram','window','mic','agent','research','system','user','observation','ai-session','ai-tool')), privacy_level TEXT NOT NULL DEFAULT 'cloud_first' CHECK(privacy_level IN ('strict_local','hybrid','cloud_first','enterprise')), content TEXT NOT NULL, context TEXT NOT NULL, strength REAL NOT NULL DEFAULT 1.0, valence REAL NOT NULL DEFAULT 0.0 CHECK(valence BETWEEN -1.0 AND 1.0), retrievals INTEGER NOT NULL DEFAULT 0, imagined INTEGER NOT NULL DEFAULT 0, grounded INTEGER NOT NULL DEFAULT 0, created_at TEXT NOT NULL, last_retrieved TEXT, project TEXT, tags TEXT, content_hash TEXT, scope TEXT NOT NULL DEFAULT 'moment', content_type TEXT NOT NULL DEFAULT 'text', occurred_at TEXT, modified_at TEXT, synced_at TEXT, agent_id TEXT);
CREATE INDEX idx_tovrels_layer ON tovrels(layer);
CREATE INDEX idx_tovrels_source ON tovrels(source);
CREATE INDEX idx_tovrels_imagined ON tovrels(imagined);
CREATE INDEX idx_tovrels_content_hash ON tovrels(content_hash);
CREATE VIRTUAL TABLE tovrels_fts USING fts5(id, content);
CREATE INDEX idx_tovrels_agent_id ON tovrels(agent_id);
CREATE INDEX idx_tovrels_session ON tovrels((CASE WHEN json_valid(context) AND json_type(context, '$.session_id') = 'text' THEN lower(json_extract(context, '$.session_id')) END), source, created_at);
CREATE INDEX idx_tovrels_source_created ON tovrels(source, created_at);
CREATE INDEX idx_tovrels_created_id_tags ON tovrels(created_at, id, tags);
CREATE INDEX idx_tovrels_unsynced ON tovrels(modified_at, id, synced_at) WHERE (synced_at IS NULL OR modified_at > synced_at);
INSERT INTO coherence_state (id, baseline_valence, character_strengths, purpose_vector, drift_score, updated_at) VALUES (1, 0.3, '{"curiosity":0.9,"creativity":0.85,"wisdom":0.8,"kindness":0.85,"courage":0.75,"integrity":0.9,"beauty":0.8,"hope":0.85,"perseverance":0.8}', '[]', 0.0, '2026-12-01T00:00:00+00:00');
COMMIT;
PRAGMA user_version=10;
PRAGMA foreign_keys=ON;
)sql";

// What the version after it (d9a9000) made of that layout at its first open, read from a vault it
// upgraded: its mark of what changed here, a column at the end of the memories' rows, the partial
// index of the marked memories in place of 37ab671's, and the index of memories without a
// modification time. Each memory it marked is written with its number (fill_vault), as a capture
// of that version wrote it.
constexpr std::string_view kColumnMarksSql = R"sql(
BEGIN;
ALTER TABLE tovrels ADD COLUMN local_change INTEGER;
DROP INDEX idx_tovrels_unsynced;
CREATE INDEX idx_tovrels_undated ON tovrels(id) WHERE modified_at IS NULL;
CREATE INDEX idx_tovrels_changed_here ON tovrels(modified_at, id, created_at) WHERE (local_change IS NOT NULL);
COMMIT;
)sql";

// A connection to a new vault file at `dir` in the earlier layout (machine key).
std::expected<sql::Connection, std::string> create_earlier_layout(const std::filesystem::path& dir,
                                                                  bool column_marks) {
  // The CREATE statements have no IF NOT EXISTS, so the directory must not already hold a database
  // with these tables.
  auto conn = open_vault_connection(dir / "tovrels.db", derive_machine_key());
  if (!conn) return std::unexpected("cannot create a vault file in " + dir.string());
  if (auto ok = conn->exec(kEarlierLayoutSql); !ok) {
    return std::unexpected("the earlier layout: " + ok.error().to_string());
  }
  // Runs second because it alters the tovrels table and drops an index, both of which the first
  // script creates.
  if (column_marks) {
    if (auto ok = conn->exec(kColumnMarksSql); !ok) {
      return std::unexpected("the layout of the marks in a column: " + ok.error().to_string());
    }
  }
  return std::move(*conn);
}

// The content of one memory: the generated sentence, then (for document-sized memories)
// sentences of `filler` until it has `bytes` bytes.
std::string memory_content(std::string sentence, std::size_t bytes, TextGenerator& filler) {
  // With `bytes` at 0 the loop does not run and the filler is left untouched. Otherwise whole
  // sentences are added, so the result can pass the target by at most the length of the last one:
  // 80 bytes with a target of 100 may end at 150. The filler is a generator of its own, so
  // content_bytes does not shift the draws for tags, sources and links.
  while (sentence.size() < bytes) {
    sentence += ' ';
    sentence += filler.next().content;
  }
  return sentence;
}

}  // namespace

// A result reads like "The cache layer was blocked by the rate limiter (#4711). Not urgent." The
// number has 9900 possible values, so in 100 000 memories a given one turns up about ten times,
// which makes it a rare search term beside the common words.
GeneratedText TextGenerator::next() {
  GeneratedText g;
  const auto n = std::uniform_int_distribution<int>(100, 9999)(rng_);
  g.content = fmt::format("{} {} {} (#{}).{}", pick(rng_, kSubjects), pick(rng_, kVerbs), pick(rng_, kObjects), n,
                          pick(rng_, kTails));
  // toupper is defined only for values that fit an unsigned char (or EOF), hence the inner cast.
  g.content[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(g.content[0])));
  // tag_count is an upper limit: a tag drawn twice is kept once, so three draws of "ci", "api",
  // "ci" leave two tags.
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

// Words come in turn from objects and subjects, so "the rate limiter" and "the cache layer" give
// "limiter layer". Since the memories are built from the same lists, such words are common: one
// object appears in about 1 of 24 memories, roughly 4200 of 100 000.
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

// Independent normal values scaled to length 1 favour no direction. Two such vectors are nearly at
// right angles: with 384 values their cosine spreads around 0 by about 1/sqrt(384), or 0.05, so
// generated embeddings hardly ever look like near-duplicates. Zero dimensions give an empty
// vector, as the dividing loop has nothing to visit.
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
  // A variable that is set but empty counts as unset; an empty root would put the vaults under the
  // current directory.
  if (const char* env = std::getenv("TOVREL_BENCH_CACHE"); env != nullptr && *env != '\0') return env;
  return std::filesystem::temp_directory_path() / "tovrel-bench-cache";
}

namespace {

// The memories of `recipe`, their full-text rows, embeddings and links, in one transaction, then
// the log copied into the file.
std::expected<void, std::string> fill_vault(sql::Connection& c, const VaultRecipe& recipe,
                                            const std::filesystem::path& dir) {
  // Reads the connection's last error at the moment of the call, so it belongs directly after the
  // statement that failed.
  auto fail = [&](std::string_view what) { return std::unexpected(fmt::format("{}: {}", what, c.last_error())); };
  auto tx = sql::Transaction::begin(c);
  if (!tx) return std::unexpected(tx.error().to_string());
  const bool column_marks = recipe.earlier_layout && recipe.column_marks;
  // ?9 fills both created_at and modified_at, so each memory starts out as never edited. The
  // local_change column and ?14 are added under the same condition, which keeps the column list
  // and the values in step.
  auto mem = c.prepare(
      std::string("INSERT INTO tovrels (id, layer, source, privacy_level, content, context, strength, valence, "
                  "retrievals, imagined, grounded, created_at, last_retrieved, project, tags, scope, content_type, "
                  "occurred_at, modified_at, content_hash, agent_id, synced_at") +
      (column_marks ? ", local_change" : "") +
      ") VALUES (?1, ?2, ?3, 'cloud_first', ?4, ?5, ?6, ?7, ?8, 0, 0, ?9, NULL, ?10, ?11, 'moment', 'text', NULL, ?9, "
      "?12, NULL, ?13" +
      (column_marks ? ", ?14" : "") + ")");
  auto fts = c.prepare("INSERT INTO tovrels_fts (rowid, id, content) VALUES (?1, ?2, ?3)");
  auto emb = c.prepare(
      "INSERT INTO tovrel_embeddings (tovrel_id, embedding, model, dimensions, created_at) VALUES (?1, ?2, "
      "'all-MiniLM-L6-v2', ?3, ?4)");
  // The table's key is the pair of source and target. When the latest memory of the same source is
  // also the latest with the same tag, the pair comes up twice; OR REPLACE lets the later,
  // associative link take the place of the temporal one instead of failing on the key.
  auto link = c.prepare(
      "INSERT OR REPLACE INTO tovrel_links (source_id, target_id, weight, link_type) VALUES (?1, ?2, ?3, ?4)");
  if (!mem || !fts || !emb || !link) return fail("prepare");

  TextGenerator gen(recipe.seed);
  TextGenerator filler(recipe.seed + 1);
  // A reference into gen, not a copy: texts, vectors and the draws below share one sequence. An
  // extra draw anywhere shifts everything generated after it for the same seed.
  auto& rng = gen.rng();
  // Every `pushed_every`-th memory (at the recipe's share) was pushed.
  const std::size_t pushed_every =
      recipe.pushed > 0.0 ? static_cast<std::size_t>(std::llround(1.0 / std::min(recipe.pushed, 1.0))) : 0;
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::int64_t marks = 0;  // the numbers of the column marks given so far
  std::unordered_map<std::string, std::string> last_of_source;
  std::unordered_map<std::string, std::string> last_with_tag;
  // A year of captures ending now, oldest first.
  const UtcTime end = clock_now();
  // Nanoseconds keep the division below fine-grained: 100 000 memories in 365 days are 315.36
  // seconds apart. The max with 1 avoids dividing by zero for an empty recipe, and the last memory
  // lies one step before `end`.
  const auto span = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::hours(24 * 365));
  const auto step = span / static_cast<std::int64_t>(std::max<std::size_t>(recipe.memories, 1));

  for (std::size_t i = 0; i < recipe.memories; ++i) {
    GeneratedText g = gen.next();
    g.content = memory_content(std::move(g.content), recipe.content_bytes, filler);
    // The share is rounded to one in n: 0.25 gives every fourth memory, 0.3 every third, and 1 or
    // more gives all of them. A pushed memory gets a synced_at equal to its modified_at, so it is
    // outside the condition of idx_tovrels_unsynced; the others get NULL there and, with column
    // marks, the next number.
    const bool pushed = pushed_every != 0 && i % pushed_every == 0;
    const std::string id = new_tovrel_id();
    const UtcTime created = end - span + step * static_cast<std::int64_t>(i);
    const std::string when = format_store_time(created);
    nlohmann::json context = nlohmann::json::object();
    if (!g.project.empty()) context["cwd"] = "/home/dev/src/" + g.project;
    // Integer division puts 40 memories in a row into one session: 0 to 39 are s-0, 40 to 79 are
    // s-1. At 100 000 memories a session covers about three and a half hours.
    context["session_id"] = fmt::format("s-{}", i / 40);
    // The column holds a JSON array in text form; a memory without tags gets [] rather than NULL.
    std::string tags = "[";
    for (std::size_t t = 0; t < g.tags.size(); ++t) {
      if (t > 0) tags += ',';
      json::append_quoted(tags, g.tags[t]);
    }
    tags += ']';
    const double strength = 0.2 + 1.6 * unit(rng);

    // SQLite refuses new bindings on a statement that has run until it is reset. The old values
    // survive the reset, so each parameter is bound again in each round, NULL included; otherwise
    // a memory without a project would inherit the previous one's.
    mem->reset();
    // The && chain stops at the first failure and also fixes the order of the draws: layer,
    // valence, retrievals. 2 * unit - 1 keeps the valence from -1 up to 1, as the column's CHECK
    // demands.
    bool ok = mem->bind_text(1, id) && mem->bind_text(2, unit(rng) < 0.9 ? "episodic" : "semantic") &&
              mem->bind_text(3, g.source) && mem->bind_text(4, g.content) &&
              mem->bind_text(5, json::dump_compact(context)) && mem->bind_double(6, strength) &&
              mem->bind_double(7, 2.0 * unit(rng) - 1.0) &&
              mem->bind_int64(8, std::uniform_int_distribution<int>(0, 6)(rng)) && mem->bind_text(9, when) &&
              (g.project.empty() ? mem->bind_null(10) : mem->bind_text(10, g.project)) &&
              mem->bind_text(11, tags) && mem->bind_text(12, normalized_content_hash(g.content)) &&
              (pushed ? mem->bind_text(13, when) : mem->bind_null(13)) &&
              (!column_marks || (pushed ? mem->bind_null(14) : mem->bind_int64(14, ++marks))) && mem->run();
    if (!ok) return fail("memory row");
    // Has to be read before the full-text insert, which sets the connection's last rowid itself.
    // Giving both rows the same rowid ties the full-text entry to its memory.
    const std::int64_t rowid = c.last_insert_rowid();
    fts->reset();
    if (!(fts->bind_int64(1, rowid) && fts->bind_text(2, id) && fts->bind_text(3, g.content) && fts->run())) {
      return fail("full-text row");
    }
    // unit is below 1, so a share of 0 gives each memory an embedding and a share of 1 gives none.
    // The vector is drawn only when needed, so changing this share or the dimensions also changes
    // the memories that follow.
    if (unit(rng) >= recipe.without_embedding) {
      auto values = gen.unit_vector(recipe.dimensions);
      emb->reset();
      if (!(emb->bind_text(1, id) && emb->bind_blob(2, embedding_to_blob(values)) &&
            emb->bind_int64(3, static_cast<std::int64_t>(values.size())) && emb->bind_text(4, when) &&
            emb->run())) {
        return fail("embedding row");
      }
    }
    // Links run from the new memory back to an earlier one. Both rows are in the table by then,
    // which the foreign keys on tovrel_links call for.
    auto add_link = [&](const std::string& target, double weight, std::string_view type) {
      link->reset();
      return link->bind_text(1, id) && link->bind_text(2, target) && link->bind_double(3, weight) &&
             link->bind_text(4, type) && link->run();
    };
    // Each source forms a chain in time, every memory pointing to the one before it from that
    // source; the first of a source has nothing to point to.
    if (auto it = last_of_source.find(g.source); it != last_of_source.end()) {
      if (!add_link(it->second, 0.6, "temporal")) return fail("temporal link");
    }
    if (!g.tags.empty()) {
      // Only the first tag is looked up, and unit is drawn only if an earlier memory carries it.
      // About 40 % of these cases get a link, with a weight from 0.4 up to 1.
      if (auto it = last_with_tag.find(g.tags.front()); it != last_with_tag.end() && unit(rng) < 0.4) {
        if (!add_link(it->second, 0.4 + 0.6 * unit(rng), "associative")) return fail("tag link");
      }
      // Recorded after the lookup, since otherwise a memory would find itself and link to its own
      // id. The same goes for last_of_source below.
      for (const auto& t : g.tags) last_with_tag[t] = id;
    }
    last_of_source[g.source] = id;
  }
  // Stores the last number given, which is also the highest local_change in the table: 100
  // memories with a quarter pushed leave 75. Without column marks, or with everything pushed, no
  // row is written.
  if (marks > 0) {
    auto counter = c.prepare("INSERT INTO app_metrics (key, value) VALUES ('local_changes', ?1)");
    if (!counter || !counter->bind_int64(1, marks) || !counter->run()) return fail("change counter");
  }
  if (auto ok = tx->commit(); !ok) return std::unexpected(ok.error().to_string());
  // Must follow the commit, as SQLite does not checkpoint inside an open write transaction.
  // TRUNCATE empties the log, so the database file alone carries the data.
  if (auto ok = c.exec("PRAGMA wal_checkpoint(TRUNCATE);"); !ok) return std::unexpected(ok.error().to_string());
  // Written last on purpose: a run that stops earlier leaves no marker, and ensure_generated_vault
  // then starts over instead of using a half-filled vault.
  std::ofstream marker(dir / "generated.txt");
  marker << marker_text(recipe);
  if (!marker) return std::unexpected("cannot write the marker file in " + dir.string());
  return {};
}

}  // namespace

std::expected<void, std::string> generate_vault(const VaultRecipe& recipe, const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return std::unexpected("cannot create " + dir.string() + ": " + ec.message());
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  // The earlier layout is made from the SQL above on a bare connection, not through
  // open_with_passphrase. Its file is keyed with the machine key, so a recipe that also asks for a
  // passphrase is refused before anything is created in the directory.
  if (recipe.earlier_layout) {
    if (recipe.passphrase) return std::unexpected("a vault of the earlier layout is written with the machine key only");
    auto conn = create_earlier_layout(dir, recipe.column_marks);
    if (!conn) return std::unexpected(conn.error());
    return fill_vault(*conn, recipe, dir);
  }
  auto store = open_with_passphrase(dir, recipe.passphrase);
  if (!store) return std::unexpected(store.error().to_string());
  return store->with_connection([&](sql::Connection& c) { return fill_vault(c, recipe, dir); });
}

// A recipe of 100000 memories, 384 dimensions, seed 42 and no passphrase lands in
// vault-100000-384-42-machine. without_embedding is in the marker but not in the name, so two
// recipes that differ only there share a directory and each replaces the other's vault.
std::expected<std::filesystem::path, std::string> ensure_generated_vault(const VaultRecipe& recipe,
                                                                        const std::filesystem::path& cache_root) {
  const auto dir = cache_root / fmt::format("vault-{}-{}-{}-{}{}", recipe.memories, recipe.dimensions, recipe.seed,
                                            recipe.passphrase ? "pass" : "machine", recipe_extras(recipe, "-"));
  {
    std::ifstream in(dir / "generated.txt");
    std::stringstream text;
    text << in.rdbuf();
    // A missing marker leaves `in` in a failed state, which leads to generation just as a
    // differing text does.
    if (in && text.str() == marker_text(recipe)) return dir;
  }
  std::error_code ec;
  // Clears what an interrupted run or another recipe left, because generation expects to start
  // from an empty directory.
  std::filesystem::remove_all(dir, ec);
  if (auto ok = generate_vault(recipe, dir); !ok) return std::unexpected(ok.error());
  return dir;
}

// Copies one level only: the entries must be regular files, as copy_file reports an error for a
// directory. Files of the same name in `to` are overwritten, others there remain.
std::expected<void, std::string> copy_vault(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code ec;
  std::filesystem::create_directories(to, ec);
  if (ec) return std::unexpected("cannot create " + to.string() + ": " + ec.message());
  for (const auto& entry : std::filesystem::directory_iterator(from, ec)) {
    const auto copy = to / entry.path().filename();
    std::filesystem::copy_file(entry.path(), copy, std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return std::unexpected("cannot copy " + entry.path().string() + ": " + ec.message());
    // On the disk before the clock starts: otherwise the first sync of the vault file that a
    // timed operation makes (a checkpoint) also writes out the whole copy (about 0.4 s for the
    // 100 000-memory vault here), and only for builds whose untimed set-up did not sync first.
    const int fd = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
    // The || skips fsync when the open failed, and the descriptor is closed on the error path only
    // if there is one.
    if (fd < 0 || ::fsync(fd) != 0) {
      if (fd >= 0) ::close(fd);
      return std::unexpected("cannot sync " + copy.string());
    }
    ::close(fd);
  }
  // Catches a directory that could not be opened: the iterator then equals the end, the loop body
  // does not run, and `ec` still holds the reason.
  if (ec) return std::unexpected("cannot list " + from.string() + ": " + ec.message());
  return {};
}

}  // namespace tovrel::bench
