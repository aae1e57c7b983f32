// A language-model endpoint cannot steer the daemon: the narrative model (an Ollama-like
// stand-in) and the digest's prose endpoint (a chat-completions stand-in) answer with redirects
// into the daemon's own API, to another port, and within their own origin. Only the last is
// followed; the others end that request with its documented failure, nothing reaches the
// redirect's target, and the memory the redirect aimed at stays as it was.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/stand_in.hpp"
#include "support/temp_env.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovrel::test::DaemonOptions;
using tovrel::test::HttpClient;
using tovrel::test::HttpReply;
using tovrel::test::TestDaemon;

const std::vector<std::string> kNoContentType = {"Content-Type:"};
const std::string kWritten = "## What was accomplished\n- The model wrote this\n";

// One stand-in for both model endpoints. A request under /moved is answered; any other is sent
// on with a 307 to where `aim` says.
class ModelEndpoint {
 public:
  ModelEndpoint() {
    server_ = standin::Server::start("127.0.0.1", 0, [this](const standin::Request& r) { return answer(r); });
  }
  const standin::Server* operator->() const { return server_.get(); }
  explicit operator bool() const { return server_ != nullptr; }

  // The Location given for a request to `target`.
  void aim(std::function<std::string(const std::string& target)> where) {
    std::lock_guard lock(mutex_);
    where_ = std::move(where);
  }

 private:
  standin::Reply answer(const standin::Request& r) {
    if (r.target == "/moved/api/chat") {
      const json reply = {{"model", "llama3:test"}, {"message", {{"role", "assistant"}, {"content", kWritten}}},
                          {"done", true}};
      return standin::Reply::json(200, "OK", reply.dump());
    }
    if (r.target == "/moved/v1/chat/completions") {
      const json reply = {{"choices", {{{"message", {{"role", "assistant"}, {"content", "Prose of the week."}}}}}}};
      return standin::Reply::json(200, "OK", reply.dump());
    }
    standin::Reply moved = standin::Reply::json(307, "Temporary Redirect", "{}");
    std::lock_guard lock(mutex_);
    moved.headers.emplace_back("Location", where_(r.target));
    return moved;
  }

  std::mutex mutex_;
  std::function<std::string(const std::string&)> where_ = [](const std::string& t) { return "/moved" + t; };
  std::unique_ptr<standin::Server> server_;
};

json memory_state(HttpClient& c, const std::string& id) {
  const HttpReply r = c.get("/memories/" + id);
  EXPECT_EQ(r.status, 200) << r.body;
  const json m = r.json();
  return {{"layer", m["layer"]}, {"imagined", m["imagined"]}, {"tags", m["tags"]}};
}

TEST(ModelRedirects, FollowedWithinTheEndpointsOriginOnly) {
  ModelEndpoint model;
  ASSERT_TRUE(model) << "the model stand-in could not listen";
  auto elsewhere = standin::Server::start("127.0.0.1", 0, [](const standin::Request&) {
    return standin::Reply::json(200, "OK", "{}");
  });
  ASSERT_TRUE(elsewhere);

  tovrel::testing::TempDir dir;
  const std::filesystem::path vault = dir.path() / "vault";
  std::filesystem::create_directories(vault);
  const json config = {{"summarization", {{"llm", "ollama:llama3:test"}}},
                       {"digest", {{"llm", {{"base_url", model->base_url() + "/v1"}, {"model", "gpt-x"}}}}}};
  tovrel::testing::write_text(vault / "config.json", config.dump());
  DaemonOptions options;
  options.vault = vault;
  options.env["TOVRELD_NARRATIVE_OLLAMA_URL"] = model->base_url();
  options.env["TOVRELD_NARRATIVE_TIMEOUT_SECS"] = "20";
  TestDaemon daemon(std::move(options));
  auto client = daemon.client();
  HttpClient& c = *client;
  ASSERT_EQ(c.get("/health").status, 200);

  const HttpReply captured =
      c.post("/memories", {{"content", "Chose Postgres for the billing service"}, {"context", {{"session_id", "s"}}}});
  ASSERT_EQ(captured.status, 200) << captured.body;
  const std::string id = captured.json()["id"];
  const json before = memory_state(c, id);
  const std::string noise = daemon.base_url() + "/memories/" + id + "/mark-noise";

  struct Case {
    std::string why;
    std::function<std::string(const std::string&)> where;
    std::string refused;  // the origin named in the refusal; empty when the redirect is followed
  };
  const std::vector<Case> cases = {
      {"into the daemon's API", [&](const std::string&) { return noise; }, daemon.base_url()},
      {"to another port", [&](const std::string& t) { return elsewhere->base_url() + t; }, elsewhere->base_url()},
      {"within the endpoint's origin", [](const std::string& t) { return "/moved" + t; }, ""},
  };
  for (const Case& c_ : cases) {
    model.aim(c_.where);
    const std::string refusal = "refused a redirect to another origin (" + c_.refused + ")";

    // Narratives: a refused redirect is the model's failure, and the heuristic writes instead.
    const HttpReply narratives = c.send("POST", "/consolidate/narratives", {}, kNoContentType);
    ASSERT_EQ(narratives.status, 200) << c_.why << ": " << narratives.body;
    EXPECT_EQ(narratives.json()["model"], std::string(c_.refused.empty() ? "llama3:test" : "heuristic")) << c_.why;
    if (!c_.refused.empty()) {
      EXPECT_TRUE(daemon.process().wait_for_stdout("error=Provider error: " + refusal + " group=s", 60s))
          << c_.why << "\n" << daemon.process().out();
    }

    // Digest prose: a refused redirect is the request's llm_error.
    const HttpReply digest = c.get("/digest/weekly?prose=1");
    if (c_.refused.empty()) {
      ASSERT_EQ(digest.status, 200) << c_.why << ": " << digest.body;
      EXPECT_EQ(digest.json()["prose"], "Prose of the week.");
    } else {
      ASSERT_EQ(digest.status, 502) << c_.why << ": " << digest.body;
      EXPECT_EQ(digest.json()["error"],
                (json{{"code", "llm_error"}, {"message", "LLM request failed: " + refusal}}))
          << c_.why;
    }
  }

  EXPECT_EQ(memory_state(c, id), before);
  EXPECT_EQ(elsewhere->request_count(), 0u);
}

}  // namespace
