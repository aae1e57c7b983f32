// Narrative distillation against a real vault in a scratch directory: the heuristic writer, the
// grouping of episodes, the request body and window, the stored narratives with and without a
// language model (a scripted one in this process), the time-out and budget of model calls, and
// what each failure leaves behind.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "config/config_loose.hpp"
#include "routes/narratives.hpp"
#include "routes/session_narrative.hpp"
#include "support/http_drive.hpp"
#include "support/shared_vault.hpp"
#include "support/store_test_support.hpp"
#include "support/temp_env.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;
using quelm::CompletionRequest;
using quelm::CompletionResponse;
using quelm::InferenceError;

// prefix + n (appending avoids a false -Wrestrict of g++ 12 on "literal" + std::string).
std::string numbered(std::string_view prefix, int n) { return std::string(prefix).append(std::to_string(n)); }

std::string repeat(std::string_view s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// ---- the heuristic writer ----

TEST(SessionNarrative, SectionsFromKeywords) {
  // Each row pairs the input texts with the whole expected output, so a changed heading, a changed
  // section order or a missing final line break fails the row.
  struct Case {
    const char* name;
    std::vector<std::string> texts;
    std::string expected;
  };
  // Seven matching texts go two past the cap of five items in a section. The writer keeps the
  // first five and drops "fixed 6" and "fixed 7" without a trace.
  const std::vector<std::string> seven_fixes = {"fixed 1", "fixed 2", "fixed 3", "fixed 4",
                                                "fixed 5", "fixed 6", "fixed 7"};
  const std::vector<std::string> eight_plain = {"one", "two", "three", "four", "five", "six", "seven", "eight"};
  // Expected only where no text matched a keyword, the empty input included. As soon as one
  // section is filled by a keyword, the output ends without this paragraph.
  const std::string closing = "## Why this matters\nRecorded session activity for later recall.\n";
  // Matching works on substrings of the lowercased text: "padded" holds "added" and "rebuilt"
  // holds "built". Sections come out in a fixed order whatever the order of the input, while the
  // items inside a section keep input order. One text may land in several sections.
  const std::vector<Case> cases = {
      {"one text per section, in section order",
       {"Next: wire the budget", "Tests failing on CI", "Decided to keep SQLite", "Fixed the login bug"},
       "## What was accomplished\n- Fixed the login bug\n## Key decisions\n- Decided to keep SQLite\n"
       "## Blockers / open questions\n- Tests failing on CI\n## Next steps\n- Next: wire the budget\n"},
      {"a text in two sections",
       {"fixed one error, another remains"},
       "## What was accomplished\n- fixed one error, another remains\n"
       "## Blockers / open questions\n- fixed one error, another remains\n"},
      {"keywords inside words and in any case",
       {"padded the table", "rebuilt the index", "two errors left", "it crashed twice", "MERGED upstream"},
       "## What was accomplished\n- padded the table\n- rebuilt the index\n- MERGED upstream\n"
       "## Blockers / open questions\n- two errors left\n- it crashed twice\n"},
      {"full Unicode lowercasing", {"\u00c9T\u00c9: DECIDED"}, "## Key decisions\n- \u00c9T\u00c9: DECIDED\n"},
      {"five items at most", seven_fixes,
       "## What was accomplished\n- fixed 1\n- fixed 2\n- fixed 3\n- fixed 4\n- fixed 5\n"},
      {"no keyword: the texts and the closing paragraph",
       {"met Ana", "read the RFC"},
       "## What was accomplished\n- met Ana\n- read the RFC\n" + closing},
      {"no keyword, eight texts", eight_plain,
       "## What was accomplished\n- one\n- two\n- three\n- four\n- five\n" + closing},
      {"no input", {}, closing},
      {"a text with a line break is inserted whole", {"todo:\nsecond line"}, "## Next steps\n- todo:\nsecond line\n"},
  };
  // The whole table runs even after a mismatch, and the streamed name tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(build_session_narrative(c.texts), c.expected) << c.name;
}

// ---- grouping, writer input, prompt, window ----

TEST(NarrativeGrouping, KeysInOrderOfFirstEpisode) {
  // Each row holds id, content, context JSON and project. A string session_id wins even when it is
  // empty or a project is set (e4 joins s-1, not "other"). Otherwise the project is the key, even
  // an empty one, and "misc" takes the rest. Broken JSON, a numeric session_id or an array in
  // place of an object counts as having no session_id. So e7, through its session, and e8, through
  // its project, meet in the group "".
  const std::vector<EpisodeRow> rows = {
      {"e1", "a1", R"({"session_id":"s-1"})", std::nullopt},
      {"e2", "b1", R"({"session_id":"s-2","cwd":"/x"})", std::string("proj")},
      {"e3", "c1", R"({"cwd":"/x"})", std::string("proj")},
      {"e4", "a2", R"({"session_id":"s-1"})", std::string("other")},
      {"e5", "m1", "not json", std::nullopt},
      {"e6", "m2", R"({"session_id":42})", std::nullopt},
      {"e7", "z1", R"({"session_id":""})", std::nullopt},
      {"e8", "p1", R"(["session_id"])", std::string("")},
  };
  const std::vector<EpisodeGroup> expected = {
      {"s-1", {"e1", "e4"}, {"a1", "a2"}}, {"s-2", {"e2"}, {"b1"}}, {"proj", {"e3"}, {"c1"}},
      {"misc", {"e5", "e6"}, {"m1", "m2"}}, {"", {"e7", "e8"}, {"z1", "p1"}},
  };
  // Groups stand in the order in which their key first appeared, and ids and contents stay
  // parallel inside a group. The narrative's source ids rely on that order.
  EXPECT_EQ(group_episodes(rows), expected);
}

// Of 45 episodes the last 30 survive, indexes 15 to 44, still oldest first. So the front is "text
// 15", and index 28 is "text 43".
TEST(NarrativeGrouping, WriterGetsTheNewestThirtyCutTo400Characters) {
  EpisodeGroup group{"s", {}, {}};
  for (int i = 0; i < 45; ++i) {
    group.ids.push_back(numbered("e", i));
    group.contents.push_back(numbered("text ", i));
  }
  // A text of two-byte characters shows that the cut counts characters: 400 of them are kept,
  // which is 800 bytes. A cut at 400 bytes would keep only 200.
  group.contents[44] = repeat("\u00e9", 1000);
  const std::vector<std::string> input = narrative_writer_input(group);
  ASSERT_EQ(input.size(), 30u);
  EXPECT_EQ(input.front(), "text 15");
  EXPECT_EQ(input[28], "text 43");
  EXPECT_EQ(input.back(), repeat("\u00e9", 400));

  // The prompt is compared in full because its wording is part of the contract with the model. The
  // "Session: " line matters to these tests too, since session_of reads the group key back from
  // it.
  EXPECT_EQ(narrative_prompt("s-9", {"first", "second"}),
            "You are summarizing a working session for a personal AI memory vault.\nThe vault is local-first and "
            "private; write nothing that was not in the input.\n\nSession: s-9\n\nSession memories:\n- first\n- "
            "second\n\nWrite a concise narrative with exactly these five sections. Omit a section entirely if there "
            "is no data for it (do not print an empty section):\n## What was accomplished\n## Key decisions\n## "
            "Blockers / open questions\n## Next steps\n## Why this matters\n");
}

// ---- the route ----

// A language model scripted by the test: each call runs `answer` on the calling thread.
class ScriptedModel final : public quelm::InferenceProvider {
 public:
  using Answer = std::function<std::expected<CompletionResponse, InferenceError>(const CompletionRequest&,
                                                                                 std::stop_token)>;
  explicit ScriptedModel(Answer answer) : answer_(std::move(answer)) {}

  // The request is recorded before the answer runs, so calls that time out or fail are counted as
  // well. The lock is released before answer_ is called; an answer that blocks would otherwise
  // hold up requests().
  std::expected<CompletionResponse, InferenceError> complete(CompletionRequest request,
                                                             std::stop_token stop) const override {
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
    }
    return answer_(request, stop);
  }
  // Distillation needs completions only, so embed and chat_stream return errors. A route that
  // began to use them would meet a failure, not a made-up result.
  std::expected<std::vector<double>, InferenceError> embed(std::string_view, std::stop_token) const override {
    return std::unexpected(InferenceError::provider("not used"));
  }
  std::expected<std::vector<std::string>, InferenceError> list_models(std::stop_token) const override {
    return std::vector<std::string>{model_name()};
  }
  // This name is what the report and the stored contexts show once an answer of the model has been
  // used.
  std::string model_name() const override { return "llama3:8b"; }
  std::expected<void, InferenceError> chat_stream(quelm::ChatStreamRequest, const quelm::ChatStreamSink&,
                                                  std::stop_token) const override {
    return std::unexpected(InferenceError::provider("not used"));
  }

  // Returns a copy taken under the lock, so a test can inspect it without holding the mutex.
  std::vector<CompletionRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  Answer answer_;
  // Mutable, like the list it guards, because the provider interface makes complete() const while
  // the script still has to record each call.
  mutable std::mutex mutex_;
  mutable std::vector<CompletionRequest> requests_;
};

// Blocks until the caller gives up on the call.
std::expected<CompletionResponse, InferenceError> never_answer(const CompletionRequest&, std::stop_token stop) {
  std::mutex m;
  // The _any variant is needed because std::condition_variable has no wait that takes a
  // stop_token.
  std::condition_variable_any cv;
  std::unique_lock lock(m);
  // The predicate is always false and nobody notifies, so only a stop request ends this wait. A
  // caller that never requests a stop would hang here.
  cv.wait(lock, stop, [] { return false; });
  // This text does not reach the log in the time-out test: the route reports such a call as
  // "Timeout".
  return std::unexpected(InferenceError::provider("request cancelled"));
}

// Skips the nine characters of "Session: " and reads up to the line break, so "Session: writes\n"
// gives "writes". It expects a prompt built by narrative_prompt, and a session name without a line
// break.
std::string session_of(const CompletionRequest& r) {
  const auto start = r.prompt.find("Session: ") + 9;
  return r.prompt.substr(start, r.prompt.find('\n', start) - start);
}

// Runs the route's handler directly against the store of StoreTest. A test that does not call
// use_model exercises the heuristic writer alone. Episodes are written through the store, and
// results are read back with SQL, so the checks see what was really stored.
class NarrativesRoute : public test::StoreTest {
 protected:
  void SetUp() override {
    // A fatal failure in the base SetUp returns only from that function. The wrapper stops here as
    // well, before store() is used to build the state.
    ASSERT_NO_FATAL_FAILURE(test::StoreTest::SetUp());
    state_ = test::shared_state(store());
  }

  // An episode of the given group, `age` before now.
  std::string episode(std::string content, nlohmann::json context, std::optional<std::string> project = std::nullopt,
                      std::chrono::seconds age = 60s) {
    Tovrel t = memory(std::move(content), SourceKind::Interaction, std::move(context));
    t.project = std::move(project);
    // Both times are moved back together. The default age of 60 seconds puts an episode inside
    // even the shortest window, while a larger age can push it out.
    t.created_at = t.modified_at = now() - age;
    put(t);
    return t.id;
  }
  std::string in_session(std::string content, std::string session) {
    return episode(std::move(content), {{"session_id", std::move(session)}});
  }

  // Routes are built anew from state_ on each call, so a model set by use_model takes effect at
  // the next post. With the default arguments there is no content type, which means no body and
  // the seven-day window.
  http::Response post(std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    const std::vector<http::Route> routes = narrative_routes(state_);
    EXPECT_EQ(routes.size(), 1u);
    return testing::run(routes.front().handler, testing::make_request("POST", "/consolidate/narratives",
                                                                      std::move(headers), std::move(body)));
  }
  nlohmann::json post_ok() {
    const http::Response r = post();
    EXPECT_EQ(r.status, 200u) << r.body;
    // Parsing runs with exceptions off: a body that is not JSON gives a discarded value, and the
    // test's own checks then fail. The status check is an EXPECT because ASSERT cannot be used in
    // a function that returns a value.
    return nlohmann::json::parse(r.body, nullptr, false);
  }

  // content, tags, context of the narratives, oldest first.
  Rows narratives() {
    // The filter is the layer alone, so a semantic memory stored by the test is listed too. The
    // rowid settles the order of narratives created at the same instant.
    return rows("SELECT content, tags, context, layer, source, scope FROM tovrels WHERE layer = 'semantic' "
                "ORDER BY created_at, rowid");
  }
  // Tests index these columns by position: 0 is the number of episodes and 3 the notes. Values
  // arrive as text, with SQL NULL shown as "NULL".
  Rows runs() {
    return rows("SELECT episodes_processed, semantics_created, tovrels_decayed, notes FROM consolidation_runs");
  }

  // The same object is kept twice: state_.llm is what the route calls, and model_ keeps the
  // concrete type so that tests can ask for requests().
  void use_model(ScriptedModel::Answer answer) {
    model_ = std::make_shared<ScriptedModel>(std::move(answer));
    state_.llm = model_;
  }

  AppState state_;
  std::shared_ptr<ScriptedModel> model_;
};

// Builds the exact text expected in the context column. An empty model becomes JSON null, and ids
// must be given in episode order because the comparison is textual. For example, ("", "s", {"x"})
// gives {"kind":"narrative","model":null,"session_id":"s","source_tovrel_ids":["x"]}.
std::string context_json(std::string_view model, std::string_view session, const std::vector<std::string>& ids) {
  nlohmann::json c = {{"kind", "narrative"},
                      {"model", model.empty() ? nlohmann::json(nullptr) : nlohmann::json(model)},
                      {"session_id", session},
                      {"source_tovrel_ids", ids}};
  return json::dump_compact(c);
}

TEST_F(NarrativesRoute, BodyAndWindowLength) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    unsigned status;
    std::string window;  // "(Nd window)" of the run's notes, when it ran
  };
  // Accepted values are clamped to 1 to 30 days: 0 becomes 1, 45 becomes 30, and 29 stays. Values
  // that are not unsigned 32-bit integers get 422; 4294967296 is 2^32, one past the largest.
  // Broken JSON is 400 and a foreign content type 415. Without a content type the body is not even
  // parsed, so "{not json" still runs with the default.
  const std::vector<Case> cases = {
      {"no content type: no body, whatever is sent", {}, "{not json", 200, "(7d window)"},
      {"an empty object", {{"Content-Type", "application/json"}}, "{}", 200, "(7d window)"},
      {"days 0", {{"Content-Type", "application/json"}}, R"({"days":0})", 200, "(1d window)"},
      {"days 29", {{"Content-Type", "application/vnd.x+json"}}, R"({"days":29,"other":true})", 200, "(29d window)"},
      {"days 45", {{"Content-Type", "application/json"}}, R"({"days":45})", 200, "(30d window)"},
      {"days null", {{"Content-Type", "application/json"}}, R"({"days":null})", 422, ""},
      {"days -1", {{"Content-Type", "application/json"}}, R"({"days":-1})", 422, ""},
      {"days as text", {{"Content-Type", "application/json"}}, R"({"days":"7"})", 422, ""},
      {"days 1.5", {{"Content-Type", "application/json"}}, R"({"days":1.5})", 422, ""},
      {"days too large", {{"Content-Type", "application/json"}}, R"({"days":4294967296})", 422, ""},
      {"days twice", {{"Content-Type", "application/json"}}, R"({"days":1,"days":2})", 422, ""},
      {"not JSON", {{"Content-Type", "application/json"}}, "{days", 400, ""},
      {"a content type that is not JSON", {{"Content-Type", "text/plain"}}, R"({"days":1})", 415, ""},
  };
  for (const Case& c : cases) {
    // The cases share one vault. Clearing the table leaves at most the row of the current case,
    // which the size checks below depend on.
    ASSERT_TRUE(exec("DELETE FROM consolidation_runs"));
    const http::Response r = post(c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    const Rows run = runs();
    // An empty window marks a request that must be refused. It leaves no run behind, and the error
    // code is "bad_request" whether the status is 400, 415 or 422.
    if (c.window.empty()) {
      EXPECT_TRUE(run.empty()) << c.name;
      EXPECT_NE(r.body.find("\"code\":\"bad_request\""), std::string::npos) << c.name << ": " << r.body;
      continue;
    }
    ASSERT_EQ(run.size(), 1u) << c.name;
    EXPECT_NE(run[0][3].find(c.window), std::string::npos) << c.name << ": " << run[0][3];
  }
}

TEST_F(NarrativesRoute, WindowLimitsTheEpisodes) {
  in_session("Fixed the parser", "s");
  // Three days old against a window of two, and in the same session on purpose: if the limit
  // failed, the one narrative would gain a second bullet and a second source id.
  episode("Fixed the old parser", {{"session_id", "s"}}, std::nullopt, std::chrono::seconds(3 * 86400));
  const http::Response r = post({{"Content-Type", "application/json"}}, R"({"days":2})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string recent = text("SELECT id FROM tovrels WHERE content = 'Fixed the parser'");
  EXPECT_EQ(narratives(), (Rows{{"## What was accomplished\n- Fixed the parser\n", R"(["consolidation","narrative"])",
                                 context_json("", "s", {recent}), "semantic", "consolidation", "session"}}));
}

TEST_F(NarrativesRoute, HeuristicNarrativesThenDuplicatesOnARepeat) {
  // The episodes of s-a are stored around the one of "billing". They must still end in one
  // narrative, which comes first because its first episode does.
  const std::string a1 = in_session("Fixed the flaky login test", "s-a");
  // The context has no session_id, so the project names the group.
  const std::string b1 = episode("Decided to keep SQLite for the cache", {{"cwd", "/tmp"}}, std::string("billing"));
  const std::string a2 = in_session("Next step: review the migration plan", "s-a");
  // With neither session nor project this falls to "misc". Its text has no keyword, so the
  // narrative also gets the closing paragraph.
  const std::string m1 = episode("Read about the weather", nlohmann::json::object());
  // Not an episode: no group of its own.
  Tovrel semantic = memory("A semantic fact that is not an episode");
  semantic.layer = Layer::Semantic;
  put(semantic);

  const testing::LogCapture logs;
  const nlohmann::json first = post_ok();
  // The expected JSON is split into two raw strings because the message ends in `)"`, which would
  // close a plain R"( literal; the second part uses the delimiter j.
  EXPECT_EQ(json::dump_compact(first),
            R"({"duplicates_skipped":0,"failed":0,"groups":3,"message":"Created 3 narrative memory(s) from 3 group(s) )"
            R"j((0 duplicate, 0 failed)","model":"heuristic","narratives_created":3,"ok":true})j");
  EXPECT_EQ(narratives(),
            (Rows{{"A semantic fact that is not an episode", "[]", "{}", "semantic", "interaction", "moment"},
                  {"## What was accomplished\n- Fixed the flaky login test\n## Next steps\n- Next step: review the "
                   "migration plan\n",
                   R"(["consolidation","narrative"])", context_json("", "s-a", {a1, a2}), "semantic", "consolidation",
                   "session"},
                  {"## Key decisions\n- Decided to keep SQLite for the cache\n", R"(["consolidation","narrative"])",
                   context_json("", "billing", {b1}), "semantic", "consolidation", "session"},
                  {"## What was accomplished\n- Read about the weather\n## Why this matters\nRecorded session activity "
                   "for later recall.\n",
                   R"(["consolidation","narrative"])", context_json("", "misc", {m1}), "semantic", "consolidation",
                   "session"}}));
  // Four episodes are counted though five memories were stored, since the semantic one is not an
  // episode.
  EXPECT_EQ(runs(), (Rows{{"4", "3", "NULL",
                           "Narrative distillation (7d window): 3 groups, 3 created, 0 duplicates, 0 failed"}}));
  EXPECT_EQ(text("SELECT substr(id, 1, 5) FROM consolidation_runs"), "narr_");

  // The same window again: the heuristic writes the same texts, which the store reinforces.
  const nlohmann::json second = post_ok();
  // The narratives of the first run are semantic, so they do not come back as episodes, and the
  // groups are the same three.
  EXPECT_EQ(second["narratives_created"], 0);
  EXPECT_EQ(second["duplicates_skipped"], 3);
  // One fact and three narratives: the repeat added no row. The run itself is still recorded,
  // which makes two runs.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels WHERE layer = 'semantic'"), 4);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM consolidation_runs"), 2);
  EXPECT_TRUE(logs.matching("WARN").empty());
}

TEST_F(NarrativesRoute, ModelNarrativesFallBackPerGroup) {
  const std::string f1 = in_session("Fixed the importer", "fails");
  const std::string w1 = in_session("Wrote the design note for sync", "writes");
  const std::string b1 = in_session("Pending review of the cache", "blank");
  const std::string h1 = in_session("Merged the release branch", "fails-again");
  // The line breaks at both ends are deliberate: the answer must be stored exactly as given,
  // untrimmed.
  const std::string model_text = "\n## What was accomplished\n- Wrote the sync design note\n\n";
  // Chooses the outcome by group: "writes" gets a usable text, "blank" only white space, and the
  // two failing sessions an error. The heuristic writes the narrative for all but "writes".
  use_model([&](const CompletionRequest& r, std::stop_token) -> std::expected<CompletionResponse, InferenceError> {
    const std::string session = session_of(r);
    if (session == "writes") return CompletionResponse{model_text, "stop", 42};
    if (session == "blank") return CompletionResponse{" \n\t ", "stop", 3};
    return std::unexpected(InferenceError::provider("Ollama /api/chat failed (HTTP 500 Internal Server Error): "));
  });

  const testing::LogCapture logs;
  const nlohmann::json report = post_ok();
  // One used answer is enough for the report to name the model, even though three of the four
  // narratives are heuristic.
  EXPECT_EQ(report["model"], "llama3:8b");
  EXPECT_EQ(report["narratives_created"], 4);

  // The failed group's narrative comes before any answer was used: its context has no model.
  // Later heuristic narratives carry the model of the report as it stands.
  EXPECT_EQ(narratives(),
            (Rows{{"## What was accomplished\n- Fixed the importer\n", R"(["consolidation","narrative"])",
                   context_json("", "fails", {f1}), "semantic", "consolidation", "session"},
                  {model_text, R"(["consolidation","narrative"])", context_json("llama3:8b", "writes", {w1}),
                   "semantic", "consolidation", "session"},
                  {"## Blockers / open questions\n- Pending review of the cache\n", R"(["consolidation","narrative"])",
                   context_json("llama3:8b", "blank", {b1}), "semantic", "consolidation", "session"},
                  {"## What was accomplished\n- Merged the release branch\n", R"(["consolidation","narrative"])",
                   context_json("llama3:8b", "fails-again", {h1}), "semantic", "consolidation", "session"}}));

  const std::vector<CompletionRequest> requests = model_->requests();
  // One call per group in group order, with no retry after a failure, so index 1 is the call for
  // "writes".
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[1].prompt, narrative_prompt("writes", {"Wrote the design note for sync"}));
  EXPECT_EQ(requests[1].max_tokens, std::optional<std::uint64_t>(800));
  EXPECT_EQ(requests[1].temperature, std::optional<float>(0.3f));
  // Model and think stay unset in the request, which leaves both choices to the provider.
  EXPECT_FALSE(requests[1].model.has_value());
  EXPECT_FALSE(requests[1].think.has_value());

  // One WARN per failed call, none for the blank answer.
  const auto warns = logs.matching("WARN");
  ASSERT_EQ(warns.size(), 2u);
  // The provider's message ends in a space, hence the two spaces before "group=".
  EXPECT_NE(warns[0].find("LLM narrative failed \u2014 falling back to heuristic for this group error=Provider "
                          "error: Ollama /api/chat failed (HTTP 500 Internal Server Error):  group=fails"),
            std::string::npos)
      << warns[0];
  EXPECT_NE(warns[1].find("group=fails-again"), std::string::npos) << warns[1];
}

TEST_F(NarrativesRoute, BlankAnswersLeaveTheReportHeuristic) {
  in_session("Fixed the importer", "only");
  use_model([](const CompletionRequest&, std::stop_token) -> std::expected<CompletionResponse, InferenceError> {
    // A successful call with empty text counts as no answer, so the report must stay "heuristic"
    // although a model is configured and was asked.
    return CompletionResponse{"", "length", 0};
  });
  const nlohmann::json report = post_ok();
  EXPECT_EQ(report["model"], "heuristic");
  EXPECT_EQ(narratives()[0][0], "## What was accomplished\n- Fixed the importer\n");
}

TEST_F(NarrativesRoute, CallTimeOutAndRunBudget) {
  in_session("Fixed one", "g1");
  in_session("Fixed two", "g2");
  in_session("Fixed three", "g3");
  use_model(never_answer);

  {
    // Each call is cut at its time-out; the budget is ample.
    const testing::ScopedEnv timeout(kNarrativeTimeoutVariable, "0.2");
    const testing::LogCapture logs;
    const auto started = std::chrono::steady_clock::now();
    const nlohmann::json report = post_ok();
    // Three cuts of 0.2 seconds need about 0.6; the wide bound allows for a slow machine and still
    // catches a call that is not cut.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    EXPECT_EQ(report["model"], "heuristic");
    EXPECT_EQ(report["narratives_created"], 3);
    // A time-out ends one call, not the run: every group is still asked, and its heuristic
    // narrative is stored.
    EXPECT_EQ(model_->requests().size(), 3u);
    const auto warns = logs.matching("LLM narrative failed");
    ASSERT_EQ(warns.size(), 3u);
    EXPECT_NE(warns[2].find("error=Timeout group=g3"), std::string::npos) << warns[2];
  }
  {
    // The budget runs out during the first call: the other groups are not asked at all.
    in_session("Fixed four", "g4");
    // The time-out of 30 seconds is far longer than the budget of 0.3, so it must be the budget
    // that ends the first call.
    const testing::ScopedEnv timeout(kNarrativeTimeoutVariable, "30");
    const testing::ScopedEnv budget(kNarrativeBudgetVariable, "0.3");
    // The scripted model keeps its requests from the first block, so only the difference counts.
    const std::size_t before = model_->requests().size();
    const testing::LogCapture logs;
    const nlohmann::json report = post_ok();
    EXPECT_EQ(report["narratives_created"], 1) << report.dump();
    // The first three groups fall back to the same heuristic texts as before and are duplicates;
    // only g4 is new.
    EXPECT_EQ(report["duplicates_skipped"], 3) << report.dump();
    EXPECT_EQ(model_->requests().size(), before + 1);
    // Groups that were not asked log a time-out as well: four lines for a single call.
    EXPECT_EQ(logs.matching("error=Timeout").size(), 4u);
  }
}

TEST_F(NarrativesRoute, ManyGroupsAndUnreadableRows) {
  std::vector<std::string> ids;
  // One episode each for g0 to g11, and g0 gets a second one below: 13 episodes in 12 groups.
  for (int g = 0; g < 12; ++g) ids.push_back(in_session(numbered("Fixed item ", g), numbered("g", g)));
  in_session("Fixed item 0 again", "g0");
  // A blob in the context column makes the row itself unreadable, unlike text that is merely not
  // JSON, which would still be grouped. The row is skipped, so g11 vanishes: 11 groups and 12
  // episodes remain.
  ASSERT_TRUE(exec("UPDATE tovrels SET context = x'00' WHERE id = '" + ids[11] + "'"));

  const testing::LogCapture logs;
  const nlohmann::json report = post_ok();
  EXPECT_EQ(report["groups"], 11);
  EXPECT_EQ(report["narratives_created"], 10);
  EXPECT_EQ(runs()[0][0], "12");
  // The skipped row is logged once and does not fail the request.
  EXPECT_EQ(logs.matching("Skipping unreadable episode row").size(), 1u);
}

TEST_F(NarrativesRoute, FailuresToStoreAreCountedAndLogged) {
  in_session("Fixed one", "g1");
  in_session("Fixed two", "g2");
  // The trigger is created after the episodes are stored and refuses semantic rows only, so
  // reading the episodes works and each narrative insert fails.
  ASSERT_TRUE(
      exec("CREATE TRIGGER refuse_narratives BEFORE INSERT ON tovrels WHEN NEW.layer = 'semantic' "
           "BEGIN SELECT RAISE(ABORT, 'narratives refused'); END;"));
  ASSERT_TRUE(
      exec("CREATE TRIGGER refuse_runs BEFORE INSERT ON consolidation_runs "
           "BEGIN SELECT RAISE(ABORT, 'runs refused'); END;"));

  const testing::LogCapture logs;
  const http::Response r = post();
  // Failed inserts do not fail the request: the status is 200 and "ok" is true, so a client has to
  // read "failed" to notice them.
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body,
            R"({"duplicates_skipped":0,"failed":2,"groups":2,"message":"Created 0 narrative memory(s) from 2 group(s) )"
            R"j((0 duplicate, 2 failed)","model":"heuristic","narratives_created":0,"ok":true})j");
  EXPECT_EQ(logs.matching("Failed to store narrative").size(), 2u);
  const auto run_warns = logs.matching("Failed to record consolidation run");
  // Failing to record the run is a warning only, and the log line carries SQLite's own message.
  ASSERT_EQ(run_warns.size(), 1u);
  EXPECT_NE(run_warns[0].find("WARN"), std::string::npos);
  EXPECT_NE(run_warns[0].find("runs refused"), std::string::npos);
}

TEST_F(NarrativesRoute, EmptyWindow) {
  const http::Response r = post();
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body,
            R"({"duplicates_skipped":0,"failed":0,"groups":0,"message":"Created 0 narrative memory(s) from 0 group(s) )"
            R"j((0 duplicate, 0 failed)","model":"heuristic","narratives_created":0,"ok":true})j");
  // An empty vault still leaves a run of zeros, so a run that found nothing can be told from one
  // that did not happen.
  EXPECT_EQ(runs(), (Rows{{"0", "0", "NULL",
                           "Narrative distillation (7d window): 0 groups, 0 created, 0 duplicates, 0 failed"}}));
}

TEST_F(NarrativesRoute, EpisodeQueryFailureWritesNothing) {
  // Renaming a column makes the episode query fail when it is prepared, before any group exists.
  ASSERT_TRUE(exec("ALTER TABLE tovrels RENAME COLUMN project TO project_gone"));
  const http::Response r = post();
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, R"({"error":{"code":"internal_error","message":"Failed to prepare episode query: no such column: )"
                    R"(project"}})");
  // Unlike a failed insert, a failed query ends the request with 500, and no run is recorded.
  EXPECT_TRUE(runs().empty());
}

}  // namespace
}  // namespace tovrel
