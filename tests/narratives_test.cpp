// POST /consolidate/narratives against the running daemon: the heuristic narratives of a
// prepared week without a model, and, with a local Ollama model configured, an Ollama-like
// stand-in that answers, answers nothing, fails or never answers, group by group. While a call
// hangs, the daemon keeps serving; the run shows up in the consolidation history. The stand-in
// listens on a free port that TOVRELD_NARRATIVE_OLLAMA_URL hands to the daemon.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/stand_in.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovrel::test::DaemonOptions;
using tovrel::test::HttpClient;
using tovrel::test::HttpReply;
using tovrel::test::TestDaemon;

// A POST that declares no content type at all.
const std::vector<std::string> kNoContentType = {"Content-Type:"};

// A daemon whose vault names a local Ollama model served by `model`, with more settings in its
// environment.
class ModelDaemon {
 public:
  // The vault and its config.json must exist before TestDaemon is constructed, because that last
  // step starts the daemon with them. Nothing written here later would be part of its start.
  explicit ModelDaemon(const standin::Server& model, tovrel::test::EnvChanges env = {}) {
    std::filesystem::create_directories(vault_dir_.path() / "vault");
    tovrel::testing::write_text(vault_dir_.path() / "vault" / "config.json",
                                R"({"summarization":{"llm":"ollama:llama3:test"}})");
    DaemonOptions options;
    options.vault = vault_dir_.path() / "vault";
    options.env = std::move(env);
    options.env["TOVRELD_NARRATIVE_OLLAMA_URL"] = model.base_url();
    daemon_ = std::make_unique<TestDaemon>(std::move(options));
  }
  TestDaemon& operator*() { return *daemon_; }
  TestDaemon* operator->() { return daemon_.get(); }

 private:
  tovrel::testing::TempDir vault_dir_;  // outlives the daemon
  // Members are destroyed in reverse order of declaration, so the daemon goes first and the
  // directory with its vault after it. Swapping the two members would remove the vault under a
  // running daemon.
  std::unique_ptr<TestDaemon> daemon_;
};

// Stdout comes first and stderr after it, so the order of lines across the two streams says
// nothing about time.
std::string output_of(TestDaemon& daemon) { return daemon.process().out() + daemon.process().err(); }

// Uses EXPECT because ASSERT needs a function returning void. After a failed capture the test
// therefore goes on, and a reply without an id throws when the caller converts the null value to a
// string.
json capture(HttpClient& c, const std::string& content, const json& context) {
  const HttpReply r = c.post("/memories", {{"content", content}, {"context", context}});
  EXPECT_EQ(r.status, 200) << r.body;
  return r.json();
}

// The stored narratives by their session_id.
std::map<std::string, json> narratives_by_session(HttpClient& c) {
  const HttpReply r = c.post("/memories/search", {{"query", ""}, {"layer", "semantic"}, {"limit", 50}});
  EXPECT_EQ(r.status, 200) << r.body;
  std::map<std::string, json> out;
  // Keeps the parsed reply alive for the whole loop; ranging directly over r.json()["results"]
  // could leave the loop with a reference into a destroyed temporary.
  const json reply = r.json();
  // Each result must carry context.session_id, as a const json does not tolerate a missing key.
  // Two narratives of one session would share an entry, the later one winning, so the map's size
  // counts distinct sessions.
  for (const json& m : reply["results"]) out[m["context"]["session_id"].get<std::string>()] = m;
  return out;
}

// Relies on the history listing the newest run first. With no runs it returns a null json, so a
// caller fails on the missing fields instead of this function indexing an empty array.
json last_run(HttpClient& c) {
  const HttpReply r = c.get("/consolidate/history");
  EXPECT_EQ(r.status, 200) << r.body;
  const json runs = r.json()["runs"];
  return runs.empty() ? json() : runs[0];
}

// Finds out which group a model call is for by reading the prompt in the first message. The 9 is
// the length of "Session: ": for "Session: blank\n" the start lands on the b, the newline is five
// characters on, and the result is "blank". The label must be in the prompt; if no newline
// follows, substr stops at the end of the text.
std::string session_of(const standin::Request& request) {
  const json body = json::parse(request.body, nullptr, false);
  const std::string prompt = body["messages"][0]["content"].get<std::string>();
  const auto start = prompt.find("Session: ") + 9;
  return prompt.substr(start, prompt.find('\n', start) - start);
}

// One complete, non-streamed chat reply, with the text under message.content. It matches the
// stream=false that the daemon is expected to send.
standin::Reply ollama_answer(const std::string& content) {
  const json reply = {
      {"model", "llama3:test"}, {"message", {{"role", "assistant"}, {"content", content}}}, {"done", true}};
  return standin::Reply::json(200, "OK", reply.dump());
}

TEST(Narratives, HeuristicWeekWithoutModel) {
  TestDaemon daemon;
  auto client = daemon.client();
  HttpClient& c = *client;
  ASSERT_EQ(c.get("/health").status, 200) << output_of(daemon);
  // The capture for the other group sits between the two of s-a, so grouping has to go by key and
  // not by neighbouring captures.
  const std::string a1 = capture(c, "Fixed the flaky login test on CI", {{"session_id", "s-a"}})["id"];
  const std::string b1 = capture(c, "Decided to keep SQLite for the local cache", {{"cwd", "/home/u/billing"}})["id"];
  const std::string a2 = capture(c, "Next step: review the schema migration plan", {{"session_id", "s-a"}})["id"];

  const HttpReply r = c.send("POST", "/consolidate/narratives", {}, kNoContentType);
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, which also fixes the order of the members. The second raw string needs the
  // delimiter j because its content holds a parenthesis followed by a quote, which would end a
  // plain R"( string early.
  EXPECT_EQ(r.body,
            R"({"duplicates_skipped":0,"failed":0,"groups":2,"message":"Created 2 narrative memory(s) from 2 group(s) )"
            R"j((0 duplicate, 0 failed)","model":"heuristic","narratives_created":2,"ok":true})j");

  auto stored = narratives_by_session(c);
  ASSERT_EQ(stored.size(), 2u);
  // The wording of a capture picks its heading: "Fixed" goes under accomplishments, "Next step:"
  // under next steps with the prefix kept. Headings without entries are left out, as the single
  // heading of the billing narrative shows.
  EXPECT_EQ(stored["s-a"]["content"],
            "## What was accomplished\n- Fixed the flaky login test on CI\n## Next steps\n- Next step: review the "
            "schema migration plan\n");
  EXPECT_EQ(stored["s-a"]["tags"], json::array({"consolidation", "narrative"}));
  EXPECT_EQ(stored["s-a"]["layer"], "semantic");
  EXPECT_EQ(stored["s-a"]["source"], "consolidation");
  EXPECT_EQ(stored["s-a"]["scope"], "session");
  // The whole context is compared, so an additional member fails too. A null model marks text that
  // came from no model, and the ids stand in capture order.
  EXPECT_EQ(stored["s-a"]["context"],
            (json{{"kind", "narrative"}, {"model", nullptr}, {"session_id", "s-a"}, {"source_tovrel_ids", {a1, a2}}}));
  // Grouped by the project the capture took from its working directory.
  EXPECT_EQ(stored["billing"]["content"], "## Key decisions\n- Decided to keep SQLite for the local cache\n");
  EXPECT_EQ(stored["billing"]["context"]["source_tovrel_ids"], json::array({b1}));

  const json run = last_run(c);
  EXPECT_EQ(run["type"], "narratives");
  // Three episodes are the two captures of s-a plus the one of billing; the two created narratives
  // are one per group.
  EXPECT_EQ(run["episodes_processed"], 3);
  EXPECT_EQ(run["semantics_created"], 2);
  EXPECT_EQ(run["tovrels_decayed"], nullptr);
  EXPECT_EQ(run["notes"], "Narrative distillation (7d window): 2 groups, 2 created, 0 duplicates, 0 failed");

  // Unchanged episodes give the same texts again: duplicates, nothing new.
  const HttpReply again = c.post("/consolidate/narratives", {{"days", 3}});
  ASSERT_EQ(again.status, 200) << again.body;
  // The counts swap from 2 created and 0 duplicates to 0 and 2, and duplicates do not count as
  // failed.
  EXPECT_EQ(again.json()["duplicates_skipped"], 2);
  EXPECT_EQ(again.json()["narratives_created"], 0);
  // A run that creates nothing is still recorded, and its notes carry the requested window: 3d
  // here, against 7d for the earlier request that named none.
  EXPECT_EQ(last_run(c)["notes"], "Narrative distillation (3d window): 2 groups, 0 created, 2 duplicates, 0 failed");
}

class NarrativesWithModel : public ::testing::Test {
 protected:
  // A failed ASSERT only returns from this helper, so tests wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well. Without that they would dereference a null model_.
  void start_model(standin::Handler handler) {
    model_ = standin::Server::start("127.0.0.1", 0, std::move(handler));
    ASSERT_TRUE(model_) << "the model stand-in could not listen";
  }
  // Owned by the fixture, so it outlives the ModelDaemon that each test declares in its body.
  std::unique_ptr<standin::Server> model_;
};

TEST_F(NarrativesWithModel, AnswerBlankAndErrorPerGroup) {
  const std::string written = "## What was accomplished\n- Wrote the migration guide\n";
  ASSERT_NO_FATAL_FAILURE(start_model([&](const standin::Request& request) {
    // A call to another path gets a 404, so the group "answers" would end up without the model's
    // text and fail its content check.
    if (request.target != "/api/chat") return standin::Reply::json(404, "Not Found", "{}");
    const std::string session = session_of(request);
    if (session == "answers") return ollama_answer(written);
    // A successful reply holding only whitespace, to tell a call that fails from one that succeeds
    // without usable text.
    if (session == "blank") return ollama_answer(" \n ");
    // Taken by the group "fails". The body is plain text and must turn up unchanged in the
    // daemon's warning.
    return standin::Reply::json(500, "Internal Server Error", "model exploded");
  }));

  ModelDaemon daemon(*model_);
  auto client = daemon->client();
  HttpClient& c = *client;
  ASSERT_EQ(c.get("/health").status, 200) << output_of(*daemon);
  capture(c, "Decided to drop the legacy export API", {{"session_id", "fails"}});
  const std::string w1 = capture(c, "Wrote the guide for the schema migration", {{"session_id", "answers"}})["id"];
  capture(c, "Fixed the cache eviction order", {{"session_id", "blank"}});

  const HttpReply r = c.send("POST", "/consolidate/narratives", {}, kNoContentType);
  ASSERT_EQ(r.status, 200) << r.body;
  // One usable answer is enough for the reply to name the model, although the other two groups
  // were written by the heuristic. All three count as created, since a fallback is not a failure.
  EXPECT_EQ(r.json()["model"], "llama3:test");
  EXPECT_EQ(r.json()["narratives_created"], 3);

  auto stored = narratives_by_session(c);
  ASSERT_EQ(stored.size(), 3u);
  // The first group fell back before any answer was used: no model in its context.
  EXPECT_EQ(stored["fails"]["content"], "## Key decisions\n- Decided to drop the legacy export API\n");
  EXPECT_EQ(stored["fails"]["context"]["model"], nullptr);
  EXPECT_EQ(stored["answers"]["content"], written);
  EXPECT_EQ(stored["answers"]["context"],
            (json{{"kind", "narrative"},
                  {"model", "llama3:test"},
                  {"session_id", "answers"},
                  {"source_tovrel_ids", {w1}}}));
  EXPECT_EQ(stored["blank"]["content"], "## What was accomplished\n- Fixed the cache eviction order\n");
  // The model stays named here because its call succeeded, even though the heuristic supplied the
  // text. The failed call above leaves null instead.
  EXPECT_EQ(stored["blank"]["context"]["model"], "llama3:test");
  EXPECT_EQ(stored["blank"]["tags"], json::array({"consolidation", "narrative"}));

  // The native request of the first group, and the one WARN.
  const auto requests = model_->requests();
  // Three groups make three requests, so the call answered with 500 is not tried again; a retry
  // would make it four.
  ASSERT_EQ(requests.size(), 3u);
  const json sent = json::parse(requests[0].body);
  EXPECT_EQ(sent["model"], "llama3:test");
  // The odd temperature is 0.3 held as a 32-bit float and widened to double. Comparing with a
  // plain 0.3 would fail.
  EXPECT_EQ(sent["options"], (json{{"num_predict", 800}, {"temperature", 0.30000001192092896}}));
  EXPECT_EQ(sent["stream"], false);
  EXPECT_EQ(sent["think"], false);
  // Log lines reach the test through a pipe read on another thread: wait for them.
  EXPECT_TRUE(daemon->process().wait_for_stdout(
      "WARN tovreld::routes::consolidation: LLM narrative failed \u2014 falling back to heuristic for this group "
      "error=Provider error: Ollama /api/chat failed (HTTP 500 Internal Server Error): model exploded group=fails",
      60s))
      << output_of(*daemon);
  // The fallback for a blank answer must leave no log line naming its group.
  EXPECT_EQ(output_of(*daemon).find("group=blank"), std::string::npos) << output_of(*daemon);

  const json run = last_run(c);
  EXPECT_EQ(run["type"], "narratives");
  EXPECT_EQ(run["notes"], "Narrative distillation (7d window): 3 groups, 3 created, 0 duplicates, 0 failed");
}

TEST_F(NarrativesWithModel, HungCallKeepsTheDaemonServing) {
  std::mutex m;
  std::condition_variable cv;
  bool release = false;
  ASSERT_NO_FATAL_FAILURE(start_model([&](const standin::Request&) {
    std::unique_lock lock(m);
    // The predicate is checked before sleeping and after each wakeup, so an early release is not
    // missed and a spurious wakeup does not end the wait. The 60 seconds bound the handler if no
    // release comes.
    cv.wait_for(lock, 60s, [&] { return release; });
    return ollama_answer("too late");
  }));
  // Releases the handler on every way out of the test, including the early return of a failed
  // ASSERT. It is declared after the mutex, condition variable and flag it refers to, so they are
  // still alive when its destructor runs.
  struct Release {
    std::mutex& m;
    std::condition_variable& cv;
    bool& flag;
    ~Release() {
      // The flag changes under the mutex the handler waits with; otherwise the notification could
      // fall between its check and its sleep and be lost.
      std::lock_guard lock(m);
      flag = true;
      cv.notify_all();
    }
  } release_at_end{m, cv, release};

  ModelDaemon daemon(*model_, tovrel::test::EnvChanges{{"TOVRELD_NARRATIVE_TIMEOUT_SECS", "8"}});
  auto client = daemon->client();
  HttpClient& c = *client;
  ASSERT_EQ(c.get("/health").status, 200) << output_of(*daemon);
  capture(c, "Fixed the scheduler drift", {{"session_id", "hangs"}});

  std::atomic<bool> distilled{false};
  // The thread takes its own client because the main one must stay free for requests while this
  // POST is pending. The future's destructor waits for the thread, and it runs before the
  // daemon's, so an early return does not pull the daemon away from the request.
  auto narratives = std::async(std::launch::async, [&] {
    auto own = daemon->client();
    HttpReply r = own->send("POST", "/consolidate/narratives", {}, kNoContentType);
    distilled = true;
    return r;
  });
  // Without this wait the requests below could be answered before the model call had begun, and
  // would prove nothing.
  ASSERT_TRUE(tovrel::test::eventually([&] { return model_->request_count() > 0; })) << output_of(*daemon);
  ASSERT_EQ(model_->request_count(), 1u) << output_of(*daemon);

  // The model has the request and holds it; requests that need the store lock still answer.
  const HttpReply health = c.get("/health");
  EXPECT_EQ(health.status, 200) << health.body;
  const HttpReply history = c.get("/consolidate/history");
  EXPECT_EQ(history.status, 200) << history.body;
  // Together with the log check that follows, this shows the replies came during the hang: the
  // POST had not returned, and the daemon had not yet reported a timeout.
  EXPECT_FALSE(distilled.load()) << "the model call ended before the other requests were answered";
  EXPECT_EQ(output_of(*daemon).find("error=Timeout"), std::string::npos)
      << "answered only after the model call was cut";

  // Blocks until the daemon gives up on the model. The timeout still ends in a 200, and with no
  // group answered the reply names the heuristic.
  const HttpReply r = narratives.get();
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.json()["model"], "heuristic");
  EXPECT_EQ(r.json()["narratives_created"], 1);
  EXPECT_TRUE(
      daemon->process().wait_for_stdout("falling back to heuristic for this group error=Timeout group=hangs", 60s))
      << output_of(*daemon);
  EXPECT_EQ(narratives_by_session(c)["hangs"]["content"], "## What was accomplished\n- Fixed the scheduler drift\n");
}

}  // namespace
