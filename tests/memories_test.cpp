// The memory routes against the running daemon: capture outcomes and the reply form, the edit,
// link and related routes with their error bodies, captures embedded by a generated model (the
// encoder's threads starting only with the first embedding) and stored without one, and many
// clients capturing at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/temp_env.hpp"
#include "tovrel-format/store.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string kDaemon = TOVRELD_EXE;

using Reply = tovrel::test::HttpReply;

// The daemon's client with the capture these tests repeat; `json_body` false sends no content
// type.
class Client : public tovrel::test::HttpClient {
 public:
  // The address is fixed to the local machine, so the port is all that a test thread needs to make
  // a client of its own.
  explicit Client(std::uint16_t port) : HttpClient("http://127.0.0.1:" + std::to_string(port)) {}
  Reply send(const std::string& method, const std::string& path, const std::string& body = {},
             bool json_body = true) {
    // An empty list leaves the headers as the base class sends them. The other branch serves the
    // 415 check and the routes that are posted to without a body.
    return HttpClient::send(method, path, body, json_body ? std::vector<std::string>{}
                                                           : std::vector<std::string>{"Content-Type:"});
  }
  Reply post(const std::string& path, const json& body) { return send("POST", path, body.dump()); }
  // Uses EXPECT rather than ASSERT because ASSERT returns without a value and so works in void
  // functions only. After a wrong status the failure is recorded and the body is still parsed and
  // handed back.
  json capture(const json& body) {
    Reply r = post("/memories", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
};

// Threads of process `pid` with the given name.
std::size_t threads_named(pid_t pid, const std::string& name) {
  // Linux lists a process's threads under /proc/<pid>/task, with each name in a `comm` file. The
  // kernel keeps at most 15 characters of a name; "tovrel-encoder" has 14, so it can be compared
  // whole.
  std::size_t count = 0;
  std::error_code ec;
  // If the folder cannot be opened, the error code makes the iterator empty instead of throwing,
  // and the result is 0.
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    // A thread may end between the listing and this read. The line then stays empty and does not
    // match.
    std::getline(comm, line);
    // The comparison is made first, and its result adds 0 or 1.
    count += line == name;
  }
  return count;
}

// The daemon is not started in SetUp because some tests must prepare the vault first: call
// make_model(), where wanted, and then start(). Every test has a temporary vault of its own.
class MemoriesDaemon : public ::testing::Test {
 protected:
  tovrel::testing::TempDir root;
  std::filesystem::path vault = root / "vault";
  // Zero until start() has succeeded in creating the daemon; construct a Client after that.
  std::uint16_t port = 0;
  std::unique_ptr<tovrel::test::TestDaemon> daemon;

  void SetUp() override { std::filesystem::create_directories(root / "home"); }
  // Stops holding the daemon before the fixture's members, the temporary folder among them, are
  // destroyed. Googletest calls this after a failed ASSERT in the test body too.
  void TearDown() override { daemon.reset(); }

  // Starts the daemon on a fresh port.
  void start() {
    tovrel::test::DaemonOptions o;
    o.vault = vault;
    daemon = std::make_unique<tovrel::test::TestDaemon>(o);
    port = daemon->port();
    // Proves that the daemon answers before a test relies on it, and shows its output if it does
    // not. A failed ASSERT leaves this helper only, which is why callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE.
    ASSERT_EQ(daemon->client()->get("/health").status, 200) << daemon->process().out() << daemon->process().err();
  }

  // Generates a small model in the vault's model folder by running a Python script. It needs the
  // vault path but no daemon, and is called before start() so that the files are in place when the
  // daemon comes up.
  void make_model() {
    const auto dir = vault / ".tovrel" / "models" / "sentence-transformers" / "all-MiniLM-L6-v2";
    std::filesystem::create_directories(dir);
    const std::string command = "/usr/bin/python3 '" TOVREL_SOURCE_DIR
                                "/tovrel-embed/tests/fixtures/make_tiny_bert.py' '" +
                                dir.string() + "' > /dev/null 2>&1";
    // The script's output is discarded, so the message names the requirement that a developer's
    // machine may lack.
    ASSERT_EQ(std::system(command.c_str()), 0) << "cannot generate the fixture model (python3-numpy)";
  }
};

TEST_F(MemoriesDaemon, CaptureOutcomesAndTheReplyForm) {
  ASSERT_NO_FATAL_FAILURE(start());
  Client c(port);

  // A stored capture: 26 members in order, only score absent.
  const Reply stored = c.post("/memories", {{"content", "The user prefers dark mode in every editor"}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  // The default json type sorts its members by name; ordered_json keeps them as they were sent,
  // which is what the order check needs.
  const auto view = nlohmann::ordered_json::parse(stored.body);
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "layer", "source", "privacy_level", "content", "context", "strength",
                                            "valence", "retrievals", "retrieval_count", "imagined", "grounded",
                                            "created_at", "modified_at", "last_retrieved", "project", "tags", "links",
                                            "scope", "content_type", "occurred_at", "evidence", "skipped",
                                            "skip_reason", "matched_id"}));
  EXPECT_EQ(view["privacy_level"], "strict_local");
  EXPECT_EQ(view["skipped"], false);
  // Kept for the duplicate case, which must be answered with this same id.
  const std::string id = view["id"];

  // `expected` is a partial reply: only the members listed in it are compared.
  struct Case {
    const char* name;
    json body;
    json expected;
  };
  // All cases run against one daemon, and the first depends on the capture stored above. Its
  // strength of 1.1 is higher than the 1.0 that a requested 7 is cut to, so the limit on input is
  // not a limit on what a repeated capture can report. In the offset case 10:00 at +02:00 comes
  // back as 08:00 in UTC. A date that cannot be read becomes null and the memory is stored anyway.
  // Source names match exactly: "AI-TOOL" is not ignored, but is recorded as "interaction".
  const std::vector<Case> cases = {
      {"duplicate",
       {{"content", "The user prefers dark mode in every editor"}},
       {{"skipped", true}, {"id", id}, {"matched_id", id}, {"skip_reason", "duplicate of " + id}, {"strength", 1.1}}},
      {"noise", {{"content", "ls"}}, {{"skipped", true}, {"matched_id", nullptr}}},
      {"ignored source",
       {{"content", "a transcript of a tool call"}, {"source", "ai-tool"}},
       {{"skipped", true}, {"skip_reason", "ignored source: ai-tool"}, {"source", "ai-tool"}}},
      {"ignored source is exact",
       {{"content", "a transcript in capitals"}, {"source", "AI-TOOL"}},
       {{"skipped", false}, {"source", "interaction"}}},
      {"clamped", {{"content", "held to the ranges"}, {"strength", 7}, {"valence", -3}},
       {{"strength", 1.0}, {"valence", -1.0}}},
      {"occurred at offset",
       {{"content", "the review happened in the morning"}, {"occurred_at", "2024-05-01T10:00:00+02:00"}},
       {{"occurred_at", "2024-05-01T08:00:00+00:00"}}},
      {"occurred at word", {{"content", "something happened at some point"}, {"occurred_at", "yesterday"}},
       {{"occurred_at", nullptr}, {"skipped", false}}},
  };
  // The case's name and the member's name go into the message, because a failure inside the loop
  // would otherwise not tell which case it was.
  for (const Case& k : cases) {
    const json got = c.capture(k.body);
    for (const auto& [key, value] : k.expected.items()) EXPECT_EQ(got[key], value) << k.name << ": " << key;
    EXPECT_FALSE(got.contains("score")) << k.name;
  }
  const json noise = c.capture({{"content", "ls"}});
  // The noise reason is held to being a string; its wording is left open.
  EXPECT_TRUE(noise["skip_reason"].is_string());
  // Skipped captures store nothing: the ignored one's fresh id names no memory.
  const json ignored = c.capture({{"content", "another tool transcript"}, {"source", "ai-tool"}});
  // A skipped reply carries an id even when nothing was stored, so an id alone does not prove that
  // a memory exists; `skipped` has to be read as well.
  EXPECT_EQ(c.send("GET", "/memories/" + ignored["id"].get<std::string>()).status, 404);

  // The body is valid JSON, so the missing content type is what gets refused. The status is 415
  // while the error code in the body is the general "bad_request".
  const Reply bad = c.send("POST", "/memories", R"({"content":"x"})", false);
  EXPECT_EQ(bad.status, 415);
  EXPECT_EQ(bad.json()["error"]["code"], "bad_request");
}

// Works through one set of three memories: a is edited and linked to b and d, then b is deleted
// and used as the missing id for the error replies. The parts build on each other and cannot be
// reordered freely.
TEST_F(MemoriesDaemon, EditLinkAndRelatedRoutes) {
  ASSERT_NO_FATAL_FAILURE(start());
  Client c(port);
  const std::string a = c.capture({{"content", "alpha memory about the fox"}, {"source", "sensor"}, {"tags", {"work"}}})["id"];
  const std::string b = c.capture({{"content", "bravo memory about the cafe"}, {"source", "slack"}})["id"];
  const std::string d = c.capture({{"content", "delta memory about the mode"}, {"source", "discord"}})["id"];

  // Patch.
  json patched = c.send("PATCH", "/memories/" + a, R"({"strength":5,"project":"tovrel","layer":"semantic"})").json();
  // A patch holds strength to the same upper limit as a capture: 5 becomes 1.0.
  EXPECT_EQ(patched["strength"], 1.0);
  EXPECT_EQ(patched["project"], "tovrel");
  EXPECT_EQ(patched["layer"], "semantic");
  // Layer names are case-sensitive. The body is compared as raw text, so the order of its members
  // is fixed as well.
  Reply r = c.send("PATCH", "/memories/" + a, R"({"layer":"Semantic"})");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":{"code":"bad_request","message":"invalid layer: Semantic"}})");

  // Mark-noise twice, then ground.
  json marked = c.post("/memories/" + a + "/mark-noise", json::object()).json();
  marked = c.send("POST", "/memories/" + a + "/mark-noise", "", false).json();
  // Marking twice leaves a single "noise" tag after the existing "work". The second call also
  // shows that the route needs neither a body nor a content type.
  EXPECT_EQ(marked["tags"], json({"work", "noise"}));
  EXPECT_EQ(marked["layer"], "imagined");
  EXPECT_EQ(marked["imagined"], true);
  // Grounding follows the marking on purpose of order: the memory is flagged imagined at this
  // point, and the reply must now say grounded.
  json grounded = c.send("POST", "/memories/" + a + "/ground", "", false).json();
  EXPECT_EQ(grounded["grounded"], true);

  // Links, listed heaviest first; related memories follow the links' order.
  EXPECT_EQ(c.post("/memories/link", {{"source_id", a}, {"target_id", b}, {"weight", 0.2}}).body, R"({"ok":true})");
  // The heavier link is created second, so a list in order of creation would fail the check below:
  // 0.9 has to come before 0.2.
  EXPECT_EQ(c.post("/memories/link", {{"source_id", a}, {"target_id", d}, {"weight", 0.9}, {"link_type", "causal"}}).status,
            200);
  // The link to b was made without a type and is listed as "associative", the default.
  EXPECT_EQ(c.send("GET", "/memories/" + a + "/links").body,
            R"({"incoming":[],"outgoing":[{"link_type":"causal","target_id":")" + d +
                R"(","weight":0.9},{"link_type":"associative","target_id":")" + b + R"(","weight":0.2}]})");
  const json related = c.send("GET", "/memories/" + a + "/related").json();
  ASSERT_EQ(related.size(), 2u);
  EXPECT_EQ(related[0]["id"], d);
  EXPECT_EQ(related[1]["id"], b);
  // A limit that is not a number is answered with 400 instead of falling back to a default.
  EXPECT_EQ(c.send("GET", "/memories/" + a + "/related?limit=1").json().size(), 1u);
  EXPECT_EQ(c.send("GET", "/memories/" + a + "/related?limit=many").status, 400);

  // Delete twice.
  EXPECT_EQ(c.send("DELETE", "/memories/" + b).body, R"({"ok":true})");
  // Deleting is not silently repeatable: the second attempt gets a 404 that names the id.
  r = c.send("DELETE", "/memories/" + b);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":{"code":"memory_not_found","message":"No memory found with id: )" + b + R"("}})");
  // The links route does not check that the memory exists. For the deleted b it returns empty
  // lists, which also shows that the link from a went away with it.
  EXPECT_EQ(c.send("GET", "/memories/" + b + "/links").body, R"({"incoming":[],"outgoing":[]})");

  // The 404 bodies of the other routes.
  r = c.send("GET", "/memories/" + b);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":{"code":"memory_not_found","message":"No memory found with id: )" + b + R"("}})");
  // These routes use the code "not_found", whereas get and delete use "memory_not_found". Clients
  // may depend on either, so the exact bodies are compared.
  for (const std::string route : {"ground", "mark-noise"}) {
    r = c.send("POST", "/memories/" + b + "/" + route, "", false);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"Not found: )" + b + R"("}})");
  }
  r = c.send("PATCH", "/memories/" + b, "{}");
  EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"Not found: )" + b + R"("}})");
  // The source still exists and the target does not; one message covers both possibilities.
  r = c.post("/memories/link", {{"source_id", a}, {"target_id", b}});
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":{"code":"memory_not_found","message":"Source or target memory not found"}})");
}

// The model files are made before the daemon starts. The test then watches two effects of the
// first embedding: helper threads appear, and a nearly equal text is recognised.
TEST_F(MemoriesDaemon, SemanticCapturesAreEmbeddedByTheLocalModel) {
  ASSERT_NO_FATAL_FAILURE(make_model());
  ASSERT_NO_FATAL_FAILURE(start());
  Client c(port);
  const std::string text =
      "we remember the project deadline is on friday and the user prefers dark mode in the editor and the meeting";
  // Guards the setup: if the sentence is shortened to 100 characters or fewer, the test stops here
  // and not at a later check that is harder to explain.
  ASSERT_GT(text.size(), 100u);
  // The encoder's helper threads start with the first embedding, not with the daemon, and
  // leave most processors to other work.
  EXPECT_EQ(threads_named(daemon->process().pid(), "tovrel-encoder"), 0u);
  const json first = c.capture({{"content", text}, {"layer", "semantic"}});
  EXPECT_EQ(first["skipped"], false);
  const std::size_t helpers = threads_named(daemon->process().pid(), "tovrel-encoder");
  EXPECT_LE(helpers, 3u);
  // A machine with fewer than four processors may run without helpers, so the lower bound is
  // checked from four upwards. The upper bound of three holds everywhere.
  if (std::thread::hardware_concurrency() >= 4) {
    EXPECT_GE(helpers, 1u);
  }
  // The added " ." makes the text differ, so an exact comparison would not catch it; the reason
  // has to be "similar to" and not "duplicate of".
  const json second = c.capture({{"content", text + " ."}, {"layer", "semantic"}});
  EXPECT_EQ(second["skipped"], true);
  EXPECT_EQ(second["matched_id"], first["id"]);
  // rfind with position 0 can match only at the start, so this is a prefix test. The cosine value
  // that follows is left open.
  EXPECT_EQ(second["skip_reason"].get<std::string>().rfind("similar to " + first["id"].get<std::string>() + " (cosine ", 0),
            0u)
      << second.dump();
}

// The counterpart to the test above: same texts and layer, but make_model() is not called. A
// failing embedding must not cost the user the memory.
TEST_F(MemoriesDaemon, WithoutModelFilesSemanticCapturesAreStillStored) {
  ASSERT_NO_FATAL_FAILURE(start());
  Client c(port);
  const std::string text =
      "we remember the project deadline is on friday and the user prefers dark mode in the editor and the meeting";
  const json first = c.capture({{"content", text}, {"layer", "semantic"}});
  EXPECT_EQ(first["skipped"], false);
  // Without a vector there is no near-duplicate test: the near-identical text is stored too.
  const json second = c.capture({{"content", text + " ."}, {"layer", "semantic"}});
  EXPECT_EQ(second["skipped"], false);
  EXPECT_EQ(c.send("GET", "/memories/" + first["id"].get<std::string>()).status, 200);
  // Waits for the log line instead of reading the output once, as the line need not be there yet
  // when the reply arrives.
  EXPECT_TRUE(daemon->process().wait_for_stdout("Embedding generation failed for capture: ", 60s))
      << daemon->process().out();
}

TEST_F(MemoriesDaemon, ConcurrentCapturesWithFailuresKeepEveryOtherCapture) {
  // Captures of many clients commit together; some fail in the database in a way that rolls
  // back the whole transaction. Each failing one is answered with its error and leaves nothing;
  // every other one is acknowledged, stored and readable.
  ASSERT_NO_FATAL_FAILURE(start());
  {
    // Opens the same vault from the test process while the daemon is running. The enclosing block
    // closes this second store before the clients begin.
    auto store = tovrel::open_with_passphrase(vault, std::nullopt);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
    // RAISE(ROLLBACK) ends the whole transaction, whereas ABORT would undo just the one statement.
    // Captures that share a transaction with a poisoned one are therefore rolled back too, and the
    // daemon has to store them again before it may acknowledge them.
    auto made = store->with_connection([](tovrel::sql::Connection& c) {
      return c.exec("CREATE TRIGGER refuse_poison BEFORE INSERT ON tovrels WHEN NEW.content LIKE '%poison%' "
                    "BEGIN SELECT RAISE(ROLLBACK, 'poisoned capture'); END");
    });
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
  }
  constexpr int kClients = 8;
  constexpr int kEach = 60;
  std::mutex mutex;
  std::vector<std::string> stored;
  std::vector<std::string> wrong;
  std::size_t refused = 0;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    // t is captured by value because the loop goes on changing it. The rest is captured by
    // reference, which holds because all threads are joined before these variables go out of
    // scope.
    threads.emplace_back([&, t] {
      Client c(port);
      for (int i = 0; i < kEach; ++i) {
        // Adding t shifts the pattern, so the clients do not all fail on the same note. Client 0
        // fails on notes 0, 7, 14 and so on up to 56, client 1 on 6, 13 and so on. That makes 69
        // of the 480 captures, leaving 411 to be stored.
        const bool poison = (i + t) % 7 == 0;
        const std::string content = std::string(poison ? "poison " : "") + "client " + std::to_string(t) +
                                    " note " + std::to_string(i) + " on the release schedule";
        const Reply r = c.post("/memories", json{{"content", content}});
        const json v = r.json();
        // Taken after the reply has arrived, so the requests still overlap and the lock covers
        // just the shared results.
        std::lock_guard lock(mutex);
        // Each reply is either the expected refusal, the expected success, or wrong. A poisoned
        // capture that succeeds counts as wrong, and so does a good one that receives another
        // client's error.
        if (poison && r.status == 500 && v["error"]["code"] == "database_error" &&
            r.body.find("poisoned capture") != std::string::npos) {
          ++refused;
        } else if (!poison && r.status == 200 && v["skipped"] == false && v["content"] == content) {
          stored.push_back(v["id"]);
        } else {
          wrong.push_back(content + " -> " + std::to_string(r.status) + " " + r.body);
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  // The message is evaluated only when the check fails, so front() is not called on an empty
  // vector.
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " wrong, first: " << wrong.front();
  EXPECT_EQ(refused + stored.size(), static_cast<std::size_t>(kClients * kEach));
  EXPECT_GT(refused, 0u);

  Client c(port);
  const Reply health = c.send("GET", "/health");
  ASSERT_EQ(health.status, 200) << health.body;
  // If a refused capture had left a row behind, this total would be higher than the number of
  // acknowledged ones.
  EXPECT_EQ(health.json()["memories_total"], stored.size());
  std::size_t missing = 0;
  for (const std::string& id : stored) missing += c.send("GET", "/memories/" + id).status != 200;
  EXPECT_EQ(missing, 0u);
}

// A load test without failures: 8 clients send 1000 captures each, and afterwards all 8000 must be
// counted and readable.
TEST_F(MemoriesDaemon, ConcurrentClientsLoseNothing) {
  ASSERT_NO_FATAL_FAILURE(start());
  constexpr int kClients = 8;
  constexpr int kEach = 1000;
  std::mutex mutex;
  std::vector<std::string> stored;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      Client c(port);
      // Each thread collects its results privately and merges them once at the end, so the clients
      // do not wait for each other between requests.
      std::vector<std::string> mine;
      std::vector<std::string> bad;
      for (int i = 0; i < kEach; ++i) {
        // Client and note number make every text unique, so none may be skipped as a duplicate.
        // Even notes are episodic and odd ones semantic, which sends both layers through at the
        // same time.
        const json body = {{"content", "client " + std::to_string(t) + " wrote note number " + std::to_string(i) +
                                           " about the nightly build"},
                           {"layer", i % 2 ? "semantic" : "episodic"}};
        const Reply r = c.post("/memories", body);
        const json v = r.json();
        // is_object() is tested before the member is read: indexing an array or a string by name
        // throws, and an exception leaving a thread would end the whole test program.
        if (r.status != 200 || !v.is_object() || v["skipped"] != false) {
          bad.push_back(std::to_string(r.status) + " " + r.body);
        } else {
          mine.push_back(v["id"]);
        }
      }
      std::lock_guard lock(mutex);
      stored.insert(stored.end(), mine.begin(), mine.end());
      failures.insert(failures.end(), bad.begin(), bad.end());
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(failures.empty()) << failures.size() << " failed, first: " << failures.front();
  EXPECT_EQ(stored.size(), static_cast<std::size_t>(kClients * kEach));
  // Every acknowledged capture is in the count, read without the store lock.
  const Reply health = Client(port).send("GET", "/health");
  ASSERT_EQ(health.status, 200) << health.body;
  EXPECT_EQ(health.json()["memories_total"], stored.size());

  // Atomic because all reader threads add to it without a lock.
  std::atomic<std::size_t> missing{0};
  // The joined threads must be removed first; joining them a second time below would throw.
  threads.clear();
  for (int t = 0; t < kClients; ++t) {
    threads.emplace_back([&, t] {
      Client c(port);
      // Divides the ids among the readers without overlap: client 3 takes 3, 11, 19 and so on,
      // which comes to 1000 ids for each of the 8.
      for (std::size_t i = static_cast<std::size_t>(t); i < stored.size(); i += kClients) {
        if (c.send("GET", "/memories/" + stored[i]).status != 200) ++missing;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(missing.load(), 0u);
}

}  // namespace
