// GET /digest/weekly against the running daemon on a vault prepared before it starts: the
// counts and lists of a known week, themes from stored vectors that form known clusters, the
// bounds of `days`, and the prose written by a chat-completions stand-in on loopback, with the
// configured key kept out of every reply and log line.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/stand_in.hpp"
#include "support/temp_env.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/store_save.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovrel::test::DaemonOptions;
using tovrel::test::HttpClient;
using tovrel::test::HttpReply;
using tovrel::test::TestDaemon;

// The tests write memories of chosen age, strength and vector straight into a store, then start a
// daemon on that vault and ask it for the weekly digest over HTTP. The order matters: the store is
// closed and the configuration written before the daemon starts. Ids are kept in row order, so
// expected lists can name memories by their index. For prose, a local endpoint plays the language
// model and records what the daemon sends it.
constexpr auto kDay = std::chrono::hours(24);
const std::string kKey = "sk-digest-test-0123456789";

// Rows are filled by position, so a new field belongs at the end, with a default, or the existing
// rows change meaning. Ages count back from the moment the vault is written.
struct Memory {
  std::string content;
  std::chrono::hours age;
  double strength = 1.0;
  std::optional<std::chrono::hours> retrieved_ago = std::nullopt;
  bool quarantined = false;
  std::vector<std::string> tags = {};
  std::optional<std::vector<double>> vector = std::nullopt;
};

// A vault written before the daemon opens it (the daemon's machine key, so the same fallback
// material as the test daemon), and the daemon on it.
class DigestDaemon {
 public:
  DigestDaemon(const std::vector<Memory>& memories, std::optional<json> config = std::nullopt) {
    const std::filesystem::path vault = dir_.path() / "vault";
    std::filesystem::create_directories(vault);
    {
      const tovrel::testing::ScopedEnv machine("TOVREL_MACHINE_FALLBACK_ID", "daemon-test-machine");
      auto store = tovrel::open_with_passphrase(vault, std::nullopt);
      if (!store) {
        ADD_FAILURE() << store.error().to_string();
        return;
      }
      // One reading of the clock serves all rows, so their distances from each other are exact.
      // The daemon reads its clock later, so a row aged exactly 7 days would already be outside a
      // 7-day window; test rows need to stay clear of the edges.
      const tovrel::UtcTime now = tovrel::clock_now();
      for (const Memory& m : memories) {
        tovrel::Tovrel t = tovrel::Tovrel::make(m.content, tovrel::SourceKind::Interaction, json::object());
        t.created_at = t.modified_at = now - m.age;
        t.strength = m.strength;
        t.tags = m.tags;
        if (m.retrieved_ago) t.last_retrieved = now - *m.retrieved_ago;
        // A quarantined row needs both the layer and the flag, set before it is saved.
        if (m.quarantined) {
          t.layer = tovrel::Layer::Imagined;
          t.imagined = true;
        }
        tovrel::SaveOptions options;
        // The rows are fixtures and have to be stored as given; the expectation after the save
        // fails for any that was not.
        options.apply_capture_checks = false;
        options.embedding = m.vector;
        auto saved = tovrel::save_tovrel(*store, t, options);
        EXPECT_TRUE(saved && saved->stored()) << m.content;
        ids_.push_back(t.id);
      }
    }
    if (config) tovrel::testing::write_text(vault / "config.json", config->dump());
    DaemonOptions options;
    options.vault = vault;
    daemon_ = std::make_unique<TestDaemon>(std::move(options));
    client_ = daemon_->client();
  }

  HttpClient& client() { return *client_; }
  std::string output() { return daemon_->process().out() + daemon_->process().err(); }
  // Log lines reach the test through a pipe read on another thread: wait for them.
  bool logged(std::string_view text) { return daemon_->process().wait_for_stdout(text, 60s); }
  const std::string& id(std::size_t i) const { return ids_[i]; }

 private:
  tovrel::testing::TempDir dir_;  // outlives the daemon
  // Members are destroyed in reverse order: the client goes first, then the daemon, and the
  // directory it works in last.
  std::unique_ptr<TestDaemon> daemon_;
  std::unique_ptr<HttpClient> client_;
  std::vector<std::string> ids_;
};

// The order of the list is kept, so comparing the result checks the digest's order as well as its
// members.
std::vector<std::string> ids_of(const json& list) {
  std::vector<std::string> out;
  for (const json& item : list) out.push_back(item["id"]);
  return out;
}

std::chrono::seconds window_length(const json& digest) {
  const auto start = tovrel::parse_rfc3339(digest["window_start"].get<std::string>());
  const auto end = tovrel::parse_rfc3339(digest["window_end"].get<std::string>());
  EXPECT_TRUE(start && end) << digest.dump();
  // A timestamp that does not parse is already recorded as a failure; returning zero here avoids
  // reading an empty result.
  if (!start || !end) return {};
  return std::chrono::duration_cast<std::chrono::seconds>(*end - *start);
}

TEST(DigestRoute, CountsListsAndThemesOfAKnownWeek) {
  // Rows 0 to 3 are younger than 7 days and count as new. Row 4 is old but was retrieved 2 days
  // ago, so it is reinforced. Rows 5 and 6 are weak and fading; the retrieval of row 6, 20 days
  // ago, lies outside the window. Row 7 is quarantined: though new and recently retrieved, it
  // appears only in the two quarantine counts, which leaves 7 of 8 live. The vectors form two
  // pairs with the same direction but different lengths, such as (1,0,0) and (2,0,0), so length
  // must not keep a pair apart.
  DigestDaemon d({
      {"Deploy went out on Monday", 1 * kDay, 1.5, std::nullopt, false, {"deploy"}, std::vector<double>{1, 0, 0}},
      {"Deploy rolled back on Tuesday", 2 * kDay, 1.4, std::nullopt, false, {"deploy"}, std::vector<double>{2, 0, 0}},
      {"Lunch with Ana", 3 * kDay, 1.3, std::nullopt, false, {"people"}, std::vector<double>{0, 0, 1}},
      {"Coffee with Ana", 4 * kDay, 1.2, std::nullopt, false, {"people"}, std::vector<double>{0, 0, 3}},
      {"Old but used again", 30 * kDay, 0.9, 2 * kDay},
      {"Old and untouched", 40 * kDay, 0.2},
      {"Old, used long ago", 50 * kDay, 0.3, 20 * kDay},
      {"An imagined scene", 1 * kDay, 0.5, 1 * kDay, true},
  });
  const HttpReply r = d.client().get("/digest/weekly");
  ASSERT_EQ(r.status, 200) << r.body << d.output();
  const json digest = r.json();
  // The end of the window and the time of generation must be the same instant, not two readings of
  // the clock.
  EXPECT_EQ(digest["generated_at"], digest["window_end"]);
  EXPECT_EQ(window_length(digest), std::chrono::seconds(7 * 86400));
  EXPECT_EQ(digest["stats"],
            (json{{"fading", 2},
                  {"live_total", 7},
                  {"new", 4},
                  {"quarantined", 1},
                  {"quarantined_new", 1},
                  {"reinforced", 1}}));
  EXPECT_EQ(ids_of(digest["new_memories"]), (std::vector<std::string>{d.id(0), d.id(1), d.id(2), d.id(3)}));
  EXPECT_EQ(ids_of(digest["reinforced"]), (std::vector<std::string>{d.id(4)}));
  EXPECT_EQ(ids_of(digest["fading"]), (std::vector<std::string>{d.id(5), d.id(6)}));
  EXPECT_EQ(digest["new_memories"][0],
            (json{{"content", "Deploy went out on Monday"}, {"id", d.id(0)}, {"layer", "episodic"}, {"strength", 1.5},
                  {"tags", {"deploy"}}}));
  // Each theme takes its label from its first example, so the order within a cluster decides the
  // label too.
  EXPECT_EQ(digest["themes"],
            (json::array({{{"count", 2}, {"examples", {"Deploy went out on Monday", "Deploy rolled back on Tuesday"}},
                           {"label", "Deploy went out on Monday"}},
                          // The first cluster's removal moved Coffee ahead of Lunch in the pool.
                          {{"count", 2},
                           {"examples", {"Coffee with Ana", "Lunch with Ana"}},
                           {"label", "Coffee with Ana"}}})));
  EXPECT_FALSE(digest.contains("prose"));
  EXPECT_EQ(digest["llm_configured"], false);
}

TEST(DigestRoute, DaysBounds) {
  DigestDaemon d({{"Fresh note about the garden", 12h}, {"Older note about the garden", 3 * kDay}});
  struct Case {
    const char* query;
    long status;
    std::chrono::seconds window;
    int new_count;
  };
  // Numbers out of range are clamped: 0 becomes 1 day, which leaves out the note from 3 days ago,
  // and 365 becomes 90 days. A negative value, text or a repeated parameter is refused instead.
  const std::vector<Case> cases = {
      {"", 200, std::chrono::seconds(7 * 86400), 2},
      {"?days=0", 200, std::chrono::seconds(86400), 1},
      {"?days=2", 200, std::chrono::seconds(2 * 86400), 1},
      {"?days=365", 200, std::chrono::seconds(90 * 86400), 2},
      {"?days=-1", 400, {}, 0},
      {"?days=abc", 400, {}, 0},
      {"?days=7&days=3", 400, {}, 0},
  };
  for (const Case& c : cases) {
    const HttpReply r = d.client().get(std::string("/digest/weekly") + c.query);
    EXPECT_EQ(r.status, c.status) << c.query << ": " << r.body;
    // A refusal carries no window or stats, so the checks below apply to successful replies only.
    if (c.status != 200) {
      EXPECT_EQ(r.json()["error"]["code"], "bad_request") << c.query;
      continue;
    }
    EXPECT_EQ(window_length(r.json()), c.window) << c.query;
    EXPECT_EQ(r.json()["stats"]["new"], c.new_count) << c.query;
  }
}

TEST(DigestRoute, ProseFromTheConfiguredEndpointWithoutLeakingTheKey) {
  const json message = {{"role", "assistant"}, {"content", "\nYour week was full of deploys.\n"}};
  const json answer = {{"choices", {{{"message", message}}}}};
  // The endpoint may answer on another thread while the test changes this flag, so it is atomic.
  // The handler holds it and the answer by reference, so both are declared before the endpoint and
  // outlive it.
  std::atomic<bool> fail{false};
  auto endpoint = standin::Server::start("127.0.0.1", 0, [&](const standin::Request&) {
    if (fail) {
      // The refusal repeats the key on purpose, so the daemon has to remove it from text it did
      // not write itself.
      return standin::Reply::json(401, "Unauthorized",
                                  json{{"error", {{"message", "Invalid key " + kKey}}}}.dump());
    }
    return standin::Reply::json(200, "OK", answer.dump());
  });
  ASSERT_TRUE(endpoint);
  // The base URL ends in a slash, and the target checked below has just one before "chat", so the
  // daemon must not simply join the two.
  const json llm = {{"base_url", endpoint->base_url() + "/v1/"}, {"api_key", kKey}, {"model", "gpt-x"}};
  DigestDaemon d({{"Deploy went out on Monday", 1 * kDay}}, json{{"digest", {{"llm", llm}}}});

  const HttpReply r = d.client().get("/digest/weekly?prose=1");
  ASSERT_EQ(r.status, 200) << r.body << d.output();
  // The endpoint's text has a newline at each end; the digest gives it trimmed.
  EXPECT_EQ(r.json()["prose"], "Your week was full of deploys.");
  EXPECT_EQ(r.json()["llm_configured"], true);
  ASSERT_EQ(endpoint->request_count(), 1u);
  const standin::Request sent = endpoint->requests()[0];
  EXPECT_EQ(sent.target, "/v1/chat/completions");
  EXPECT_EQ(sent.header("authorization"), "Bearer " + kKey);
  const json body = json::parse(sent.body);
  EXPECT_EQ(body["model"], "gpt-x");
  // The second message carries the memories as a list, one "- " line each.
  EXPECT_NE(body["messages"][1]["content"].get<std::string>().find("- Deploy went out on Monday\n"), std::string::npos);

  fail = true;
  const HttpReply refused = d.client().get("/digest/weekly?prose=true");
  // The endpoint's 401 reaches the client as 502: the fault lies behind the daemon, not in the
  // client's own request.
  EXPECT_EQ(refused.status, 502);
  EXPECT_EQ(refused.json()["error"],
            (json{{"code", "llm_error"},
                  {"message", "LLM endpoint returned 401 Unauthorized: Invalid key [redacted]"}}));
  // This wait has to come before the search for the key. Otherwise the search could pass only
  // because the log line had not arrived yet.
  EXPECT_TRUE(d.logged("BYO-key prose generation failed")) << d.output();
  EXPECT_EQ(d.output().find(kKey), std::string::npos) << d.output();
  EXPECT_EQ(refused.body.find(kKey), std::string::npos);

  // Without prose nothing is requested.
  EXPECT_EQ(d.client().get("/digest/weekly?prose=TRUE").status, 200);
  // The two requests are those for prose=1 and prose=true. The value is case-sensitive, so TRUE
  // gives a plain digest and succeeds even though the endpoint is still failing.
  EXPECT_EQ(endpoint->request_count(), 2u);
}

}  // namespace
