// The weekly digest: themes from vectors and tags, the query, the counts and lists of a
// prepared vault at a fixed time, the settings read from config.json, and the prose request
// against a chat-completions stand-in on loopback (content, empty and error answers, bodies
// that are not JSON or too large, slow answers, redirects, and the key kept out of every reply
// and log line).
#include <chrono>
#include <cmath>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <gtest/gtest.h>

#include "routes/digest.hpp"
#include "routes/digest_themes.hpp"
#include "support/http_drive.hpp"
#include "support/stand_in.hpp"
#include "support/shared_vault.hpp"
#include "support/temp_env.hpp"
#include "tovrel-core/credentials.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store_save.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Vectors = std::unordered_map<std::string, std::vector<double>>;

// Repeats whole strings, not bytes, so a character of several bytes stays intact in each copy.
std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Fills only the fields that the theme tests use. Nothing is saved, which lets
// build_digest_themes() be tested without a vault.
Tovrel pool_memory(std::string id, std::string content, std::vector<std::string> tags = {}) {
  Tovrel t;
  t.id = std::move(id);
  t.content = std::move(content);
  t.tags = std::move(tags);
  return t;
}

// Reduces each theme to text such as "Zeta x2", so a failed comparison prints readable lists.
// Examples are left out here and checked in a test of their own.
std::vector<std::string> labels(const std::vector<DigestTheme>& themes) {
  std::vector<std::string> out;
  for (const auto& t : themes) out.push_back(t.label + " x" + std::to_string(t.count));
  return out;
}

// ---- themes ----

TEST(DigestThemes, TruncateWithEllipsis) {
  // The limit counts characters and not bytes: 48 of these take 96 bytes and stay whole, while 49
  // are cut to 48. The ellipsis comes on top of the limit, so a shortened text is one character
  // longer than the number passed.
  EXPECT_EQ(truncate_with_ellipsis(repeat("\u00e9", 49), 48), repeat("\u00e9", 48) + "\u2026");
  EXPECT_EQ(truncate_with_ellipsis(repeat("\u00e9", 48), 48), repeat("\u00e9", 48));
  EXPECT_EQ(truncate_with_ellipsis(repeat("a", 81), 80), repeat("a", 80) + "\u2026");
  EXPECT_EQ(truncate_with_ellipsis("", 0), "");
}

TEST(DigestThemes, VectorClustersThenTagGroups) {
  struct Case {
    const char* name;
    std::vector<Tovrel> pool;
    Vectors vectors;
    std::vector<std::string> expected;  // "label xcount"
  };
  // Three directions at right angles: the similarity between any two is 0, so they never join each
  // other.
  const std::vector<double> x{1, 0, 0};
  const std::vector<double> y{0, 1, 0};
  const std::vector<double> z{0, 0, 1};
  // In the case of 0.35, the second vector has length sqrt(49 + 289 + 49 + 9 + 4) = 20 and the
  // first is a unit vector, so the similarity is 7 / 20. In the central case, "centre" is about
  // 0.71 similar to both others, which are 0 to each other; its sum of 1.41 beats their 0.71, so
  // it becomes the seed. For unequal lengths, the two shared entries agree fully; with the whole
  // longer vector's length the result would be 1 / sqrt(51), about 0.14.
  const std::vector<Case> cases = {
      {"no vectors: tag groups in byte order of the tag, singletons skipped",
       {pool_memory("a", "A", {"beta"}), pool_memory("b", "B", {"Zeta", "x"}), pool_memory("c", "C", {"beta"}),
        pool_memory("d", "D", {"alpha"}), pool_memory("e", "E"), pool_memory("f", "F", {"Zeta"})},
       {},
       {"Zeta x2", "beta x2"}},
      {"one vector only: no vector theme",
       {pool_memory("a", "A", {"t"}), pool_memory("b", "B", {"t"})},
       {{"a", x}},
       {"t x2"}},
      {"identical vectors: one theme seeded by the earlier",
       {pool_memory("a", "first", {"t"}), pool_memory("b", "second", {"t"})},
       {{"a", {2, 2}}, {"b", {2, 2}}},
       {"first x2"}},
      {"an orthogonal third is left for the tags",
       {pool_memory("a", "A"), pool_memory("b", "B"), pool_memory("c", "C", {"solo"}), pool_memory("d", "D", {"solo"})},
       {{"a", x}, {"b", {1, 0.1, 0}}, {"c", z}},
       {"A x2", "solo x2"}},
      {"a seed that matches nobody ends clustering and joins a tag theme",
       {pool_memory("a", "A", {"t"}), pool_memory("b", "B", {"t"}), pool_memory("c", "C", {"t"})},
       {{"a", x}, {"b", y}, {"c", z}},
       {"t x3"}},
      {"the most central memory seeds the cluster",
       {pool_memory("a", "edge"), pool_memory("b", "centre"), pool_memory("c", "other edge")},
       {{"a", {1, 0}}, {"b", {1, 1}}, {"c", {0, 1}}},
       {"centre x3"}},
      {"a similarity of exactly 0.35 joins",
       {pool_memory("a", "A"), pool_memory("b", "B")},
       {{"a", {1, 0, 0, 0, 0}}, {"b", {7, 17, 7, 3, 2}}},
       {"A x2"}},
      {"a zero vector never joins",
       {pool_memory("a", "A"), pool_memory("b", "B"), pool_memory("c", "C", {"t"}), pool_memory("d", "D", {"t"})},
       {{"a", x}, {"b", x}, {"c", {0, 0, 0}}},
       {"A x2", "t x2"}},
      {"vectors of different lengths compare over their common prefix",
       {pool_memory("a", "A"), pool_memory("b", "B")},
       {{"a", {1, 0}}, {"b", {1, 0, 5, 5}}},
       {"A x2"}},
  };
  // Vector themes come first, and what they take is gone for the tags: the two identical vectors
  // share the tag "t", yet no "t x2" follows. A group of one never becomes a theme. Byte order
  // puts "Zeta" before "beta", because capital letters have lower codes.
  for (const Case& c : cases) EXPECT_EQ(labels(build_digest_themes(c.pool, c.vectors)), c.expected) << c.name;
}

TEST(DigestThemes, LabelsExamplesAndTheLimitOfFive) {
  // Each text is just over a limit: a seed label is cut at 48 characters and an example at 80. The
  // tag of 60 characters shows that a tag label is not cut.
  const std::string long_seed = repeat("s", 49);
  const std::string long_example = repeat("e", 81);
  const std::string long_tag = repeat("t", 60);
  std::vector<Tovrel> pool = {pool_memory("a", long_seed), pool_memory("b", long_example), pool_memory("c", "third"),
                              pool_memory("d", "fourth"), pool_memory("e", "tagged", {long_tag}),
                              pool_memory("f", "tagged too", {long_tag})};
  const Vectors vectors = {{"a", {1, 0}}, {"b", {1, 0}}, {"c", {1, 0}}, {"d", {1, 0}}};
  const std::vector<DigestTheme> themes = build_digest_themes(pool, vectors);
  ASSERT_EQ(themes.size(), 2u);
  // Four memories are counted but only three examples listed, so "fourth" is missing. The seed
  // appears twice, shortened as the label and whole as the first example, since 49 characters are
  // within 80.
  EXPECT_EQ(themes[0], (DigestTheme{repeat("s", 48) + "\u2026", 4,
                                    {repeat("s", 49).substr(0, 80), repeat("e", 80) + "\u2026", "third"}}));
  // The cluster's removals moved the last entries forward: the tag group keeps that order.
  EXPECT_EQ(themes[1], (DigestTheme{long_tag, 2, {"tagged too", "tagged"}}));

  // Six pairs of parallel vectors: five vector themes and no tag theme after them.
  pool.clear();
  Vectors pairs;
  // Each pair points along its own axis, so pairs cannot merge. The memories also share one tag,
  // so the pair left over after five themes would form a tag group of two if the limit held only
  // for vector themes.
  for (int i = 0; i < 6; ++i) {
    std::vector<double> v(6, 0.0);
    v[static_cast<std::size_t>(i)] = 1.0;
    for (const char* suffix : {"-1", "-2"}) {
      const std::string id = std::to_string(i).append(suffix);
      pool.push_back(pool_memory(id, id, {"shared"}));
      pairs[id] = v;
    }
  }
  const std::vector<DigestTheme> five = build_digest_themes(pool, pairs);
  ASSERT_EQ(five.size(), 5u);
  for (const auto& t : five) EXPECT_EQ(t.count, 2u);
}

// ---- the query ----

TEST(DigestQueryRead, DaysAndProse) {
  struct Case {
    const char* query;
    std::optional<DigestQuery> expected;  // nothing: 400
  };
  // Days must be a number that fits in 32 bits: 4294967295 passes and one more fails. %2B12 is
  // read as "+12", hence 12. Prose is looser: exactly true, 1, on or yes in lower case turn it on,
  // and another single value, even an empty one, means off. Either parameter given twice is an
  // error, while unknown ones are ignored.
  const std::vector<Case> cases = {
      {"", DigestQuery{7, false}},
      {"days=0", DigestQuery{0, false}},
      {"days=%2B12&other=x", DigestQuery{12, false}},
      {"days=4294967295", DigestQuery{4294967295u, false}},
      {"prose=true", DigestQuery{7, true}},
      {"prose=1", DigestQuery{7, true}},
      {"prose=on", DigestQuery{7, true}},
      {"prose=yes", DigestQuery{7, true}},
      {"prose=TRUE", DigestQuery{7, false}},
      {"prose=True", DigestQuery{7, false}},
      {"prose=false", DigestQuery{7, false}},
      {"prose=0", DigestQuery{7, false}},
      {"prose", DigestQuery{7, false}},
      {"prose=", DigestQuery{7, false}},
      {"days=7&days=3", std::nullopt},
      {"prose=1&prose=1", std::nullopt},
      {"days=-1", std::nullopt},
      {"days=abc", std::nullopt},
      {"days=", std::nullopt},
      {"days=4294967296", std::nullopt},
  };
  for (const Case& c : cases) {
    auto read = read_digest_query(c.query);
    if (!c.expected) {
      // Fatal, because error() may only be read from a result that holds one.
      ASSERT_FALSE(read.has_value()) << c.query;
      EXPECT_EQ(read.error().status, 400) << c.query;
      continue;
    }
    ASSERT_TRUE(read.has_value()) << c.query;
    EXPECT_EQ(*read, *c.expected) << c.query;
  }
  // Reading the query does not limit the days, as days=0 above stays 0. This separate step holds
  // them between 1 and 90.
  EXPECT_EQ(digest_window_days(0), 1u);
  EXPECT_EQ(digest_window_days(90), 90u);
  EXPECT_EQ(digest_window_days(365), 90u);
}

TEST(DigestPrompt, EmptyAndFilled) {
  // The wording is pinned as a whole, since it is what the model receives. Without themes their
  // heading disappears, whereas the headings of the three memory lists stay even when the lists
  // are empty.
  EXPECT_EQ(build_digest_prompt(7, DigestCounts{}, {}, {}, {}, {}),
            "Weekly memory digest (last 7 days).\n\nStats: 0 live memories, 0 new, 0 reinforced by use, 0 fading, 0 "
            "quarantined (0 new).\n\nNew memories:\n\nReinforced (used this week):\n\nFading (not used recently):\n"
            "\nWrite a warm, concise personal digest (3-5 short paragraphs) for the user: what their AI learned about "
            "them this week, what it kept using, and what might be worth revisiting. Do not invent memories or "
            "numbers; stick to the material above.");
  // The first text is one character over the prompt's limit of 120 per memory. Layer, tags and
  // strength are set but must not appear, since only the content goes into the prompt.
  const std::vector<DigestItem> fresh = {{"a", repeat("n", 121), "episodic", {"x"}, 1.0},
                                         {"b", "short", "semantic", {}, 0.5}};
  const std::vector<DigestItem> old = {{"c", "old news", "episodic", {}, 0.1}};
  const std::string prompt =
      build_digest_prompt(3, DigestCounts{10, 2, 1, 7, 4, 1}, {{"Deploys", 3, {}}, {"tag", 2, {}}}, fresh, {}, old);
  // The comparison stops before the closing instruction, which the empty case has already pinned.
  EXPECT_EQ(prompt.substr(0, prompt.find("\nWrite a warm")),
            "Weekly memory digest (last 3 days).\n\nStats: 10 live memories, 2 new, 1 reinforced by use, 7 fading, 4 "
            "quarantined (1 new).\n\nThemes:\n- Deploys (3 memories)\n- tag (2 memories)\n\nNew memories:\n- " +
                repeat("n", 120) + "\u2026\n- short\n\nReinforced (used this week):\n\nFading (not used recently):\n- "
                                   "old news\n");
}

// ---- the route on a prepared vault ----

UtcTime T() { return UtcTime{std::chrono::seconds{1'767'225'600}}; }  // 2026-01-01T00:00:00Z

// Calls the digest handler directly, without a router, on a vault whose memories are placed
// relative to T(). The clock is held at T() for as long as the fixture lives, so window edges and
// printed times are exact.
class DigestRoute : public test::SharedVaultTest {
 protected:
  DigestRoute() : clock_([] { return T(); }) {}

  struct Stored {
    // A constructor rather than an aggregate, so that a test can write only the leading values and
    // stop: text, age, strength, time since retrieval, quarantine, tags, vector. Both times are
    // given as how long ago, not as points in time.
    Stored(std::string text, std::chrono::seconds created_ago, double s = 1.0,
         std::optional<std::chrono::seconds> last_retrieved_ago = std::nullopt, bool is_quarantined = false,
         std::vector<std::string> tag_list = {}, std::optional<std::vector<double>> embedding = std::nullopt)
        : content(std::move(text)),
          age(created_ago),
          strength(s),
          retrieved_ago(last_retrieved_ago),
          quarantined(is_quarantined),
          tags(std::move(tag_list)),
          vector(std::move(embedding)) {}
    std::string content;
    std::chrono::seconds age;
    double strength;
    std::optional<std::chrono::seconds> retrieved_ago;
    bool quarantined;
    std::vector<std::string> tags;
    std::optional<std::vector<double>> vector;
  };

  // Creation and change time are set alike, at T() minus the age. Saving must end in a stored
  // memory, so a refusal is reported here and not later as a puzzling count.
  std::string put(const Stored& s) {
    Tovrel t = Tovrel::make(s.content, SourceKind::Interaction, json::object());
    t.created_at = t.modified_at = T() - s.age;
    t.strength = s.strength;
    t.tags = s.tags;
    if (s.retrieved_ago) t.last_retrieved = T() - *s.retrieved_ago;
    if (s.quarantined) {
      // Both the layer and the flag are set: the tests count a memory as quarantined when it is
      // imagined and not grounded.
      t.layer = Layer::Imagined;
      t.imagined = true;
    }
    SaveOptions options;
    options.apply_capture_checks = false;
    options.embedding = s.vector;
    auto saved = save_tovrel(*store_, t, options);
    EXPECT_TRUE(saved.has_value() && saved->stored()) << (saved ? "not stored" : saved.error().to_string());
    return t.id;
  }

  void config(const std::string& text) { testing::write_text(dir_ / "config.json", text); }

  http::Response get(const std::string& query = {}, DigestOptions options = {}) {
    // The routes are made afresh for every request, so options may differ from call to call and no
    // test needs to rebuild anything.
    const std::vector<http::Route> routes = digest_routes(state_, options);
    EXPECT_EQ(routes.size(), 1u);
    const std::string target = query.empty() ? "/digest/weekly" : "/digest/weekly?" + query;
    return testing::run(routes.front().handler, testing::make_request("GET", target));
  }
  nlohmann::ordered_json get_ok(const std::string& query = {}, DigestOptions options = {}) {
    const http::Response r = get(query, options);
    EXPECT_EQ(r.status, 200u) << r.body;
    // ordered_json keeps the keys as they were sent, which the order checks need; plain json would
    // sort them. Parsing is told not to throw, so a broken body fails the comparisons that follow
    // instead of ending the test with an exception.
    return nlohmann::ordered_json::parse(r.body, nullptr, false);
  }

  static std::vector<std::string> ids(const nlohmann::ordered_json& list) {
    std::vector<std::string> out;
    for (const auto& item : list) out.push_back(item["id"].get<std::string>());
    return out;
  }

  ScopedClock clock_;
};

constexpr auto kDay = std::chrono::seconds(86400);

TEST_F(DigestRoute, CountsAndListsOfAKnownWeek) {
  // The window runs from T() - 7 days to T(), and its start belongs to it: a memory created or
  // retrieved exactly seven days ago counts as new or reinforced. The ages of 20 to 50 days keep
  // the old memories out of the new list, so only their last retrieval decides between reinforced
  // and fading.
  const std::string fresh_strong = put({"Fresh and strong", 1 * kDay, 1.8});
  const std::string fresh_weak = put({"Fresh and weak", 2 * kDay, 0.4});
  const std::string at_start = put({"Created exactly at the window start", 7 * kDay, 1.0});
  const std::string used = put({"Old but used this week", 20 * kDay, 1.2, 3 * kDay});
  const std::string used_at_start = put({"Old, retrieved exactly at the start", 30 * kDay, 0.9, 7 * kDay});
  const std::string never = put({"Old and never retrieved", 40 * kDay, 0.2});
  const std::string long_ago = put({"Old, retrieved long ago", 50 * kDay, 0.3, 10 * kDay});
  // Both were retrieved a day ago, yet neither may appear as reinforced: a quarantined memory
  // counts only in its own two numbers.
  put({"Imagined this week", 1 * kDay, 0.5, 1 * kDay, true});
  put({"Imagined long ago", 60 * kDay, 0.5, 1 * kDay, true});
  // Grounded imagination is live.
  const std::string grounded = put({"Imagined and grounded", 3 * kDay, 0.6});
  // put() has no way to set this pair of flags, so the row is changed afterwards.
  ASSERT_TRUE(exec("UPDATE tovrels SET imagined = 1, grounded = 1 WHERE id = '" + grounded + "'"));

  const nlohmann::ordered_json d = get_ok();
  std::vector<std::string> keys;
  for (auto it = d.begin(); it != d.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"generated_at", "window_start", "window_end", "stats", "themes",
                                            "new_memories", "reinforced", "fading", "llm_configured"}));
  EXPECT_EQ(d["generated_at"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(d["window_end"], "2026-01-01T00:00:00+00:00");
  EXPECT_EQ(d["window_start"], "2025-12-25T00:00:00+00:00");
  // Ten memories less the two in quarantine leave 8 live. New are the two fresh ones, the one at
  // the start and the grounded one; reinforced are the two retrieved within the window; fading are
  // the two old ones that were not. 4 + 2 + 2 accounts for all 8.
  EXPECT_EQ(d["stats"].dump(),
            R"({"live_total":8,"new":4,"reinforced":2,"fading":2,"quarantined":2,"quarantined_new":1})");
  // New memories come strongest first: 1.8, 1.0, 0.6, 0.4. The fading list runs the other way
  // here, with 0.2 before 0.3.
  EXPECT_EQ(ids(d["new_memories"]), (std::vector<std::string>{fresh_strong, at_start, grounded, fresh_weak}));
  EXPECT_EQ(ids(d["reinforced"]), (std::vector<std::string>{used, used_at_start}));
  EXPECT_EQ(ids(d["fading"]), (std::vector<std::string>{never, long_ago}));
  EXPECT_EQ(d["new_memories"][0].dump(),
            R"({"id":")" + fresh_strong +
                R"(","content":"Fresh and strong","layer":"episodic","tags":[],"strength":1.8})");
  EXPECT_EQ(d["llm_configured"], false);
}

TEST_F(DigestRoute, ListsHoldTheFiftyStrongest) {
  // Strength grows with the number, from 0.01 for "0 new" to 0.60 for "59 new". The fifty
  // strongest are therefore 59 down to 10, while the count in stats still covers all 60.
  for (int i = 0; i < 60; ++i) put({std::to_string(i).append(" new"), 1 * kDay, 0.01 * (i + 1)});
  const nlohmann::ordered_json d = get_ok();
  EXPECT_EQ(d["stats"]["new"], 60);
  ASSERT_EQ(d["new_memories"].size(), 50u);
  EXPECT_EQ(d["new_memories"][0]["content"], "59 new");
  EXPECT_EQ(d["new_memories"][49]["content"], "10 new");
}

TEST_F(DigestRoute, DaysAreHeldWithinOneAndNinety) {
  // Zero is raised to one day and 365 lowered to 90, which reaches back from 1 January to 3
  // October. A negative value is no number of days at all and is refused, not raised.
  EXPECT_EQ(get_ok("days=0")["window_start"], "2025-12-31T00:00:00+00:00");
  EXPECT_EQ(get_ok("days=365")["window_start"], "2025-10-03T00:00:00+00:00");
  EXPECT_EQ(get("days=-1").status, 400u);
  const http::Response twice = get("days=7&days=3");
  EXPECT_EQ(twice.status, 400u);
  EXPECT_EQ(twice.body,
            "{\"error\":{\"code\":\"bad_request\",\"message\":\"Invalid request body \u2014 expected valid JSON with "
            "correct Content-Type.\"}}");
}

TEST_F(DigestRoute, ThemesFromStoredVectorsElseTheReinforcedPool) {
  // The two deploy memories point almost the same way, with a similarity of about 0.99, and form a
  // vector theme named after the stronger one. Lunch has a vector but no neighbour and coffee has
  // none, so the two can only meet through their tag.
  put({"Deploy went out on Monday", 1 * kDay, 1.5, std::nullopt, false, {"deploy"}, std::vector<double>{1, 0, 0}});
  put({"Deploy rolled back", 2 * kDay, 1.4, std::nullopt, false, {"deploy"}, std::vector<double>{0.9, 0.1, 0}});
  put({"Lunch with Ana", 1 * kDay, 1.3, std::nullopt, false, {"people"}, std::vector<double>{0, 0, 1}});
  put({"Coffee with Ana", 1 * kDay, 1.2, std::nullopt, false, {"people"}});
  const nlohmann::ordered_json d = get_ok();
  EXPECT_EQ(d["themes"].dump(),
            R"([{"label":"Deploy went out on Monday","count":2,"examples":["Deploy went out on Monday",)"
            R"("Deploy rolled back"]},{"label":"people","count":2,"examples":["Coffee with Ana","Lunch with Ana"]}])");

  // No new memories: the reinforced ones are the pool.
  ASSERT_TRUE(exec(
      "UPDATE tovrels SET created_at = '2025-01-01T00:00:00+00:00', last_retrieved = '2025-12-30T00:00:00+00:00'"));
  EXPECT_EQ(get_ok()["themes"][0]["label"], "Deploy went out on Monday");

  // Vectors that cannot be read: tag themes only, still 200.
  ASSERT_TRUE(exec("DROP TABLE tovrel_embeddings"));
  const nlohmann::ordered_json without = get_ok();
  ASSERT_EQ(without["themes"].size(), 2u);
  EXPECT_EQ(without["themes"][0]["label"], "deploy");
  EXPECT_EQ(without["themes"][1]["label"], "people");
}

TEST_F(DigestRoute, SettingsFromTheConfigurationFile) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // nothing: no file
    unsigned status;
    bool llm_configured;
  };
  // A file that is missing or unreadable as JSON behaves like default settings. Only the boolean
  // false turns the digest off; the text "false" does not. The model counts as configured when
  // base_url and model are both non-empty, and a blank is not empty. A masked key does not change
  // that.
  const std::vector<Case> cases = {
      {"no file", std::nullopt, 200, false},
      {"not JSON", "{digest", 200, false},
      {"enabled as text", R"({"digest":{"enabled":"false"}})", 200, false},
      {"disabled", R"({"digest":{"enabled":false}})", 409, false},
      {"llm null", R"({"digest":{"llm":null}})", 200, false},
      {"model missing", R"({"digest":{"llm":{"base_url":"http://127.0.0.1:9/v1"}}})", 200, false},
      {"base_url empty", R"({"digest":{"llm":{"base_url":"","model":"m"}}})", 200, false},
      {"blank values count as set", R"({"digest":{"llm":{"base_url":" ","model":" "}}})", 200, true},
      {"the masked key", R"({"digest":{"llm":{"base_url":"http://x","model":"m","api_key":"••••••••"}}})", 200,
       true},
  };
  for (const Case& c : cases) {
    // Removed before each case, so that the case without a file really has none and no setting
    // carries over from the one before.
    std::filesystem::remove(dir_ / "config.json");
    if (c.file) config(*c.file);
    const http::Response r = get();
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (c.status == 409) {
      // The second literal needs the delimiter j, because the message contains a closing
      // parenthesis followed by a quote, which would end an ordinary raw string.
      EXPECT_EQ(r.body, R"({"error":{"code":"digest_disabled","message":"The weekly digest is disabled in config.json )"
                        R"j((digest.enabled = false)"}})j")
          << c.name;
      continue;
    }
    EXPECT_EQ(json::parse(r.body)["llm_configured"], c.llm_configured) << c.name;
    EXPECT_EQ(r.body.find("\"prose\""), std::string::npos) << c.name;
  }
  // Prose asked for without complete settings: 409, nothing requested.
  config(R"({"digest":{"llm":{"base_url":"http://127.0.0.1:9/v1","model":""}}})");
  const http::Response r = get("prose=1");
  EXPECT_EQ(r.status, 409u);
  EXPECT_EQ(r.body,
            R"({"error":{"code":"llm_not_configured","message":"Prose requires a BYO-key LLM in config.json: set )"
            R"(digest.llm.base_url (OpenAI-compatible, e.g. http://localhost:11434/v1) and digest.llm.model"}})");
}

TEST_F(DigestRoute, AStoreFailureIsLoggedAndAnswered500) {
  // Renaming a column that the digest reads makes its query fail while the vault itself stays
  // open.
  ASSERT_TRUE(exec("ALTER TABLE tovrels RENAME COLUMN strength TO strength_gone"));
  const testing::LogCapture logs;
  const http::Response r = get();
  EXPECT_EQ(r.status, 500u);
  // The reply names only the step that failed; the details belong in the log, which must hold
  // exactly one line at ERROR.
  EXPECT_EQ(r.body, R"({"error":{"code":"internal_error","message":"Failed to assemble digest window"}})");
  ASSERT_EQ(logs.matching("digest_window failed").size(), 1u);
  EXPECT_NE(logs.matching("digest_window failed")[0].find("ERROR"), std::string::npos);
}

// ---- prose ----

const std::string kKey = "sk-test-1234567890";

standin::Reply chat_reply(int status, std::string reason, const json& body) {
  return standin::Reply::json(status, std::move(reason), body.dump());
}

json content_answer(const json& content) {
  // The additional braces make choices an array holding one object, not an object itself. Content
  // is taken as json so that a test can also pass something that is not a string.
  return {{"choices", {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", content}}}}}}};
}

// Adds a local chat server to the prepared vault. serve() has to come before prose(), because it
// writes the config.json that points the digest at the server. The memory stored in SetUp() gives
// the prompt something to list.
class DigestProse : public DigestRoute {
 protected:
  void SetUp() override {
    DigestRoute::SetUp();
    put({"Shipped the digest", 1 * kDay, 1.0, std::nullopt, false, {"work"}});
  }

  // May be called again within a test: the new server replaces the old one, and with it the
  // recorded requests. It contains an ASSERT, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
  // otherwise they would carry on without a server. Handlers that capture by reference need locals
  // that live until the request is answered.
  void serve(standin::Handler handler, std::string base_suffix = "/v1", std::string key = kKey) {
    server_ = standin::Server::start("127.0.0.1", 0, std::move(handler));
    ASSERT_TRUE(server_);
    const json llm = {{"base_url", server_->base_url() + base_suffix}, {"api_key", key}, {"model", "m-1"}};
    config(json{{"digest", {{"llm", llm}}}}.dump());
  }
  http::Response prose(std::chrono::milliseconds timeout = 5000ms) { return get("prose=yes", DigestOptions{timeout}); }

  std::unique_ptr<standin::Server> server_;
};

TEST_F(DigestProse, RequestAndTrimmedContent) {
  // The base URL ends in two slashes here, and the request must still go to /v1/chat/completions
  // with single ones. The line breaks and spaces around the answer have to be gone from prose.
  ASSERT_NO_FATAL_FAILURE(
      serve([](const standin::Request&) { return chat_reply(200, "OK", content_answer("\n\n  A good week.\n\n")); },
            "/v1//"));
  const testing::LogCapture logs;
  const http::Response r = prose();
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto d = nlohmann::ordered_json::parse(r.body);
  EXPECT_EQ(d["prose"], "A good week.");
  // Prose takes the place just before llm_configured, which stays the last key. When no prose was
  // asked for, the key is absent altogether.
  EXPECT_EQ(std::prev(d.end()).key(), "llm_configured");
  EXPECT_EQ(std::prev(std::prev(d.end())).key(), "prose");

  const auto requests = server_->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/chat/completions");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + kKey);
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  const json body = json::parse(requests[0].body);
  std::vector<std::string> keys;
  const auto ordered = nlohmann::ordered_json::parse(requests[0].body);
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  // The request body is read a second time as ordered_json, since the sorted json above could not
  // show in which order the keys were sent.
  EXPECT_EQ(keys, (std::vector<std::string>{"max_tokens", "messages", "model", "temperature"}));
  EXPECT_EQ(body["max_tokens"], 600);
  EXPECT_EQ(body["model"], "m-1");
  EXPECT_EQ(body["temperature"], 0.7);
  EXPECT_EQ(body["messages"][0],
            (json{{"content", "You write weekly digests for a personal, local-first AI memory vault. Warm, specific, "
                              "honest. Never invent memories or statistics."},
                  {"role", "system"}}));
  EXPECT_EQ(body["messages"][1]["role"], "user");
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("\nNew memories:\n- Shipped the digest\n"),
            std::string::npos);
  // The request succeeded, so this covers the ordinary log lines; the failing cases are checked in
  // the next test.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
}

TEST_F(DigestProse, AnswersThatGiveNoProse) {
  struct Case {
    const char* name;
    standin::Reply reply;
    std::string message;  // exact, or the start when it ends with "…"
  };
  // An HTML page with an error status: the body is judged as JSON first, so the message is about
  // the format and does not mention the 404.
  standin::Reply html = standin::Reply::json(404, "Not Found", "<html><body>nope</body></html>");
  html.headers = {{"Content-Type", "text/html"}};
  standin::Reply huge;
  huge.headers = {{"Content-Type", "application/json"}};
  // The 4 MiB of text plus the JSON around it just exceed the limit. The JSON itself is well
  // formed, so only its size can be the reason for the failure.
  huge.pieces = {"{\"choices\":[{\"message\":{\"content\":\"" + repeat("x", 4u * 1024 * 1024) + "\"}}]}"};
  // Here the server's own error text contains the key, which is passed on to the reply and the log
  // only after the key has been replaced.
  standin::Reply echoes = chat_reply(401, "Unauthorized", {{"error", {{"message", "Incorrect API key: " + kKey}}}});
  // A reply with status 200 but no usable text has one common message. An error status is quoted
  // with its standard phrase, and not the server's: 599 sent as "Odd" still reads "<unknown status
  // code>". The server's explanation is used only from error.message; other shapes such as detail
  // give "unknown error".
  const std::vector<Case> cases = {
      {"blank content", chat_reply(200, "OK", content_answer(" \n\t")), "LLM response had no message content"},
      {"content not a string", chat_reply(200, "OK", content_answer(42)), "LLM response had no message content"},
      {"empty choices", chat_reply(200, "OK", {{"choices", json::array()}}), "LLM response had no message content"},
      {"404 with an error object", chat_reply(404, "Not Found", {{"error", {{"message", "model not found"}}}}),
       "LLM endpoint returned 404 Not Found: model not found"},
      {"500 without one", chat_reply(500, "Internal Server Error", {{"detail", "boom"}}),
       "LLM endpoint returned 500 Internal Server Error: unknown error"},
      {"a status without a reason phrase", chat_reply(599, "Odd", json::object()),
       "LLM endpoint returned 599 <unknown status code>: unknown error"},
      {"an HTML page", html, "LLM response was not valid JSON: …"},
      {"a body over 4 MiB", huge, "LLM response was not valid JSON: response too large"},
      {"a message that echoes the key", echoes,
       "LLM endpoint returned 401 Unauthorized: Incorrect API key: [redacted]"},
  };
  for (const Case& c : cases) {
    // The reference to c is valid throughout, since the table outlives the loop and each round
    // installs its own server.
    ASSERT_NO_FATAL_FAILURE(serve([&c](const standin::Request&) { return c.reply; }));
    const testing::LogCapture logs;
    const http::Response r = prose();
    EXPECT_EQ(r.status, 502u) << c.name << ": " << r.body;
    const json error = json::parse(r.body, nullptr, false)["error"];
    EXPECT_EQ(error["code"], "llm_error") << c.name;
    const std::string message = error["message"].get<std::string>();
    if (c.message.ends_with("…")) {
      // The ellipsis takes three bytes in UTF-8, so taking three off leaves the fixed start of the
      // message. What follows is the JSON library's own wording and is not pinned.
      EXPECT_TRUE(message.starts_with(c.message.substr(0, c.message.size() - 3))) << c.name << ": " << message;
    } else {
      EXPECT_EQ(message, c.message) << c.name;
    }
    const auto logged = logs.matching("BYO-key prose generation failed");
    ASSERT_EQ(logged.size(), 1u) << c.name;
    EXPECT_NE(logged[0].find("ERROR"), std::string::npos);
    // The log carries the same text as the reply, so the replacement of the key must have happened
    // before either was written.
    EXPECT_NE(logged[0].find("error=" + message), std::string::npos) << logged[0];
    EXPECT_EQ(r.body.find(kKey), std::string::npos) << c.name;
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find(kKey), std::string::npos) << line;
  }
}

TEST_F(DigestProse, SlowAnswersRunOutOfTime) {
  // No head within the time-out: the request failed.
  ASSERT_NO_FATAL_FAILURE(serve([](const standin::Request&) {
    // The wait is five times the time-out of 300 ms, so the order of events does not depend on a
    // fast machine.
    std::this_thread::sleep_for(1500ms);
    return chat_reply(200, "OK", content_answer("late"));
  }));
  const http::Response no_head = prose(300ms);
  EXPECT_EQ(no_head.status, 502u);
  EXPECT_NE(no_head.body.find(R"("message":"LLM request failed: )"), std::string::npos) << no_head.body;

  // The head arrives, the body stalls: reading the answer failed.
  standin::Reply stalls = chat_reply(200, "OK", content_answer("late"));
  // Together the two pieces are valid JSON, so it is the gap of 1500 ms against a time-out of 500
  // ms that makes the reading fail. The message differs from the one above because the head had
  // already arrived.
  stalls.pieces = {"{\"choices\":", "[]}"};
  stalls.gap = 1500ms;
  ASSERT_NO_FATAL_FAILURE(serve([&stalls](const standin::Request&) { return stalls; }));
  const http::Response no_body = prose(500ms);
  EXPECT_EQ(no_body.status, 502u);
  EXPECT_NE(no_body.body.find(R"("message":"LLM response was not valid JSON: )"), std::string::npos) << no_body.body;
}

TEST_F(DigestProse, TheKeyStaysWithItsOrigin) {
  // A key that would break its header line is refused before anything is sent.
  ASSERT_NO_FATAL_FAILURE(serve([](const standin::Request&) { return chat_reply(200, "OK", content_answer("x")); },
                                "/v1", "sk-a\r\nX-Injected: 1"));
  const http::Response refused = prose();
  EXPECT_EQ(refused.status, 502u);
  EXPECT_EQ(json::parse(refused.body)["error"]["message"],
            "LLM request failed: digest.llm.api_key in config.json " + std::string(kUnsendableCredentialText));
  // The count shows that the refusal came before the connection was used, not from an answer of
  // the server.
  EXPECT_EQ(server_->request_count(), 0u);

  // The masked key sends no Authorization header; llm_configured stays true.
  ASSERT_NO_FATAL_FAILURE(serve([](const standin::Request&) { return chat_reply(200, "OK", content_answer("fine")); },
                                "/v1", "\u2022\u2022\u2022\u2022\u2022\u2022\u2022\u2022"));
  // This is the same masked text as in the settings test: it stands for a key without being one,
  // so the request goes out with no credentials and still succeeds.
  ASSERT_EQ(prose().status, 200u);
  EXPECT_EQ(server_->requests()[0].header_count("authorization"), 0u);

  // A redirect to another origin is refused: neither the prompt nor the key goes there.
  auto elsewhere = standin::Server::start("127.0.0.1", 0, [](const standin::Request&) {
    return chat_reply(200, "OK", content_answer("from elsewhere"));
  });
  ASSERT_TRUE(elsewhere);
  const std::string target = elsewhere->base_url() + "/v1/chat/completions";
  ASSERT_NO_FATAL_FAILURE(serve([&target](const standin::Request&) {
    // 307 keeps the method and the body, so following it would send the whole prompt to the new
    // place.
    standin::Reply r = standin::Reply::json(307, "Temporary Redirect", "{}");
    r.headers.emplace_back("Location", target);
    return r;
  }));
  const http::Response moved = prose();
  EXPECT_EQ(moved.status, 502u) << moved.body;
  // The message names only the origin of the target, without its path.
  EXPECT_EQ(json::parse(moved.body)["error"]["message"],
            "LLM request failed: refused a redirect to another origin (" + elsewhere->base_url() + ")");
  // The first server did receive the key, as it should; the second received no request at all.
  EXPECT_EQ(server_->requests()[0].header("authorization"), "Bearer " + kKey);
  EXPECT_EQ(elsewhere->request_count(), 0u);
}

}  // namespace
}  // namespace tovrel
