// Work whose size a client chooses: a large import lets the daemon's other requests in and
// ends when the daemon shuts down; exports that read the whole vault to select by tag let
// captures in; a tag filter costs the same however often a tag repeats and is refused past its
// bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::HttpReply;
using tovrel::test::TestDaemon;

std::int64_t memories_total(const TestDaemon& daemon) {
  auto client = daemon.client();
  client->set_timeout(5s);
  const auto health = client->get("/health");
  if (health.status != 200) return -1;
  return health.json().value("memories_total", std::int64_t{-1});
}

TEST(BoundedWork, ALargeImportLetsOthersInAndEndsWithTheDaemon) {
  TestDaemon daemon;
  // Many groups of memories: seconds of work even on a quiet machine.
  constexpr int kMemories = 60000;
  std::string lines;
  for (int i = 0; i < kMemories; ++i) {
    lines += R"({"content":"Chose the queue of service )" + std::to_string(i) + R"( for its delivery guarantees"})";
    lines += '\n';
  }
  std::optional<HttpReply> imported;
  std::thread importer([&] {
    auto client = daemon.client();
    client->set_timeout(300s);
    imported = client->send("POST", "/import", lines, {"Content-Type: application/x-ndjson"});
  });
  std::int64_t seen = 0;
  ASSERT_TRUE(tovrel::test::eventually([&] { return (seen = memories_total(daemon)) > 0; }))
      << "the import never began";
  ASSERT_LT(seen, kMemories) << "the import ended before the test could look at it";

  // A request that needs the store lock is served between the import's groups.
  auto other = daemon.client();
  other->set_timeout(20s);
  EXPECT_EQ(other->get("/consolidate/history").status, 200);

  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon.stop(60s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 20s) << "the drain deadline is 10 s";
  importer.join();
  ASSERT_TRUE(imported.has_value());
  // Either the answer names what was and was not imported, or the connection was cut: never a
  // success for a batch that was not stored whole.
  if (imported->status != 0) {
    EXPECT_EQ(imported->status, 503) << imported->body;
    EXPECT_NE(imported->body.find("shutting down"), std::string::npos) << imported->body;
  }
  ASSERT_TRUE(daemon.start());
  const std::int64_t kept = memories_total(daemon);
  EXPECT_GT(kept, 0);
  EXPECT_LT(kept, kMemories);
}

// Selecting by tag reads every memory. Eight exports of a rare tag on a vault of 10 000
// memories queue for the store together; captures sent one after the other beside them must
// each wait for a page of each selection, not for whole selections, so many captures are
// answered before the first export is. (Were each selection one hold of the store, the second
// capture would queue behind all eight selections: one to three captures answered before the
// first export, against ten to fifteen when the selections go a page at a time.)
TEST(BoundedWork, CapturesAreServedBetweenPagesOfExportsByTag) {
  TestDaemon daemon;
  // Each memory carries a context of a few kilobytes, stored before its tags: the selection
  // reads every row whole, as on a vault of long memories, while the import stays quick.
  constexpr int kMemories = 10000;
  constexpr int kRareEvery = 700;  // the rare tag on memories spread over the whole vault
  const std::string bulk(6000, 'x');
  std::vector<std::string> bodies(1);
  int rare = 0;
  for (int i = 0; i < kMemories; ++i) {
    const bool is_rare = i % kRareEvery == 0;
    rare += is_rare ? 1 : 0;
    if (bodies.back().size() > 8 * 1024 * 1024) bodies.emplace_back();
    bodies.back() += nlohmann::json{{"content", "Moved the nightly job " + std::to_string(i) + " to the second worker pool"},
                                    {"context", {{"notes", bulk}}},
                                    {"tags", {is_rare ? "rare" : "common"}}}
                         .dump();
    bodies.back() += '\n';
  }
  auto capturer = daemon.client();
  capturer->set_timeout(300s);
  for (const std::string& body : bodies) {
    const HttpReply imported = capturer->send("POST", "/import", body, {"Content-Type: application/x-ndjson"});
    ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 300);
    ASSERT_EQ(imported.json()["skipped"], 0) << imported.body.substr(0, 300);
  }
  ASSERT_EQ(capturer->post("/memories", {{"content", "A first capture, before the exports"}}).status, 200);

  // The exports go out together once every client is ready.
  constexpr int kExports = 8;
  std::latch ready(kExports + 1);
  std::atomic<int> answered{0};
  std::vector<HttpReply> exports(kExports);
  std::vector<std::thread> exporters;
  for (int e = 0; e < kExports; ++e) {
    exporters.emplace_back([&, e] {
      auto client = daemon.client();
      client->set_timeout(300s);
      ready.arrive_and_wait();
      exports[static_cast<std::size_t>(e)] = client->post("/export", {{"tags", {"rare"}}});
      ++answered;
    });
  }
  ready.arrive_and_wait();
  int captured = 0;
  int before_any_export = 0;
  while (answered.load() == 0) {
    const HttpReply r = capturer->post("/memories", {{"content", "Captured beside the exports, number " + std::to_string(captured)}});
    if (r.status != 200) {
      ADD_FAILURE() << "capture: " << r.status << " " << r.body;
      break;
    }
    ++captured;
    if (answered.load() == 0) ++before_any_export;
  }
  for (std::thread& t : exporters) t.join();
  for (const HttpReply& r : exports) {
    ASSERT_EQ(r.status, 200) << r.body.substr(0, 300);
    EXPECT_EQ(r.json()["count"], rare);
  }
  EXPECT_GE(before_any_export, 5) << captured << " captures in all";
}

TEST(BoundedWork, TagFiltersIgnoreRepeatsAndRefuseTooManyTags) {
  TestDaemon daemon;
  auto client = daemon.client();
  ASSERT_EQ(client->post("/memories", {{"content", "release checklist for the payments service"}, {"tags", {"ops"}}}).status, 200);
  ASSERT_EQ(client->post("/memories", {{"content", "notes from the design review of the search page"}}).status, 200);

  nlohmann::json repeated = nlohmann::json::array();
  for (int i = 0; i < 100000; ++i) repeated.push_back("ops");
  nlohmann::json too_many = nlohmann::json::array();
  for (int i = 0; i < 65; ++i) too_many.push_back("tag" + std::to_string(i));

  struct Case {
    const char* what;
    std::string path;
    nlohmann::json body;
    long status;
    int found;  // memories in the answer (search: results, export: count); -1 for a refusal
  };
  const Case cases[] = {
      {"search, one tag", "/memories/search", {{"tags", {"ops"}}}, 200, 1},
      {"search, one tag 100000 times", "/memories/search", {{"tags", repeated}}, 200, 1},
      {"search, 65 tags", "/memories/search", {{"tags", too_many}}, 400, -1},
      {"export, one tag 100000 times", "/export", {{"tags", repeated}}, 200, 1},
      {"export, 65 tags", "/export", {{"tags", too_many}}, 400, -1},
  };
  for (const Case& c : cases) {
    const HttpReply reply = client->post(c.path, c.body);
    ASSERT_EQ(reply.status, c.status) << c.what << ": " << reply.body.substr(0, 300);
    const auto body = reply.json();
    if (c.found < 0) {
      EXPECT_NE(body["error"]["message"].get<std::string>().find("at most 64"), std::string::npos) << c.what;
    } else if (c.path == "/export") {
      EXPECT_EQ(body["count"], c.found) << c.what;
    } else {
      EXPECT_EQ(body["results"].size(), static_cast<std::size_t>(c.found)) << c.what;
    }
  }
}

}  // namespace
