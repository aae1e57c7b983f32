// Work whose size a client chooses: a large import lets the daemon's other requests in and
// ends when the daemon shuts down; captures beside several large imports are answered while they
// run; exports that read the whole vault to select by tag leave captures served; a tag filter
// costs the same however often a tag repeats and is refused past its bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/h2_client.hpp"
#include "support/temp_env.hpp"
#include "support/vault_test_support.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::HttpReply;
using tovrel::test::memories_total;
using tovrel::test::TestDaemon;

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

// How many requests to `path` the daemon's trace shows begun (the daemon must log at debug level
// for tovreld::http).
int requests_begun(TestDaemon& daemon, std::string_view path) {
  const std::string uri = "uri=" + std::string(path) + "}";
  std::istringstream log(daemon.process().out());
  int begun = 0;
  for (std::string line; std::getline(log, line);) {
    if (line.find(uri) != std::string::npos && line.find("started processing request") != std::string::npos) ++begun;
  }
  return begun;
}

// Captures beside clients that import large batches are answered while the imports run: an import
// takes the store a short group of memories at a time, and imports take turns among themselves, so
// a capture waits for the group under way and at most one more, never for the imports' whole
// batches. The first capture is sent while one import is held at the disk (a write to the vault's
// log stopped by the test) and the others wait behind it; that import is let go once the capture
// has begun. The capture is then stored before the other imports have stored everything, which a
// capture that waits behind every import queued before it never is (each batch here is small
// enough for one commit). Whether the held import's group had ended before the hold is the
// vault's own affair, so the test asks only that. More captures follow until the imports end.
// Every imported memory and every capture is there afterwards.
TEST(BoundedWork, CapturesBesideLargeImportsAreAnsweredWhileTheyRun) {
  tovrel::testing::TempDir markers;
  const std::filesystem::path hold = markers.path() / "hold";
  const std::filesystem::path held = markers.path() / "held";
  tovrel::test::DaemonOptions options;
  options.env["TOVREL_LOG"] = "info,tovreld::http=debug";
  options.env["LD_PRELOAD"] = HOLD_VAULT_WRITES_PRELOAD;
  options.env["TOVREL_TEST_HOLD_WRITES_MARKER"] = hold.string();
  options.env["TOVREL_TEST_HOLD_WRITES_HELD"] = held.string();
  TestDaemon daemon(options);

  constexpr int kImporters = 4;
  constexpr int kMemories = 4000;
  const auto importer_of = [](int k) { return "importer " + std::to_string(k) + ": "; };
  std::vector<std::string> bodies(kImporters);
  for (int k = 0; k < kImporters; ++k) {
    for (int i = 0; i < kMemories; ++i) {
      bodies[k] += nlohmann::json{{"content", importer_of(k) + tovrel::test::memory_text(k * kMemories + i, 160)}}.dump();
      bodies[k] += '\n';
    }
  }

  // However the test ends, the disk answers again and the importers are waited for.
  std::vector<std::optional<HttpReply>> imported(kImporters);
  std::atomic<int> importing{kImporters};
  struct Importers {
    const std::filesystem::path& hold;
    std::vector<std::thread> threads;
    ~Importers() {
      std::error_code ec;
      std::filesystem::remove(hold, ec);
      for (std::thread& t : threads) t.join();
    }
  } importers{hold, {}};
  std::ofstream(hold).put('\n');
  for (int k = 0; k < kImporters; ++k) {
    importers.threads.emplace_back([&, k] {
      auto client = daemon.client();
      client->set_timeout(600s);
      imported[k] = client->send("POST", "/import", bodies[k], {"Content-Type: application/x-ndjson"});
      --importing;
    });
  }
  ASSERT_TRUE(tovrel::test::eventually([&] { return std::filesystem::exists(held); }, 120s))
      << "no import reached the disk";

  auto capturer = daemon.client();
  capturer->set_timeout(120s);  // a liveness bound only
  const auto capture = [&](int n) {
    return capturer->post("/memories", {{"content", "Captured beside the imports, number " + std::to_string(n)}});
  };
  std::optional<HttpReply> first;
  std::thread first_capture([&] { first = capture(0); });
  const bool begun = tovrel::test::eventually([&] { return requests_begun(daemon, "/memories") == 1; }, 120s);
  std::filesystem::remove(hold);
  first_capture.join();
  ASSERT_TRUE(begun) << "the capture never reached the daemon";
  ASSERT_EQ(first->status, 200) << first->body;
  int captures = 1;
  while (importing.load() > 0 && captures < 1000) {
    const HttpReply r = capture(captures);
    EXPECT_EQ(r.status, 200) << r.body;
    ++captures;
  }
  for (std::thread& t : importers.threads) t.join();
  importers.threads.clear();

  for (int k = 0; k < kImporters; ++k) {
    ASSERT_TRUE(imported[k].has_value());
    ASSERT_EQ(imported[k]->status, 200) << "importer " << k << ": " << imported[k]->body.substr(0, 300);
    const nlohmann::json report = imported[k]->json();
    EXPECT_EQ(report["imported"], kMemories) << "importer " << k;
    EXPECT_EQ(report["skipped"], 0) << "importer " << k;
  }
  EXPECT_EQ(memories_total(daemon), kImporters * kMemories + captures);
  ASSERT_EQ(daemon.stop(), 0);

  // Where each import's memories and the first capture lie in the order the vault stored them.
  auto vault = tovrel::open_with_passphrase(daemon.vault(), std::nullopt);
  ASSERT_TRUE(vault.has_value()) << vault.error().to_string();
  std::vector<std::pair<std::int64_t, std::int64_t>> spans(kImporters, {INT64_MAX, INT64_MIN});
  std::vector<int> stored(kImporters, 0);
  std::optional<std::int64_t> first_at;
  int captured = 0;
  for (const auto& row : tovrel::test::query_rows(*vault, "SELECT rowid, content FROM tovrels")) {
    const std::int64_t at = std::stoll(row[0]);
    const std::string& content = row[1];
    if (content.starts_with("Captured beside the imports, number ")) {
      ++captured;
      if (content.ends_with("number 0")) first_at = at;
      continue;
    }
    for (int k = 0; k < kImporters; ++k) {
      if (!content.starts_with(importer_of(k))) continue;
      ++stored[k];
      spans[k] = {std::min(spans[k].first, at), std::max(spans[k].second, at)};
    }
  }
  EXPECT_EQ(stored, std::vector<int>(kImporters, kMemories));
  EXPECT_EQ(captured, captures);
  ASSERT_TRUE(first_at.has_value());
  std::int64_t first_imported = INT64_MAX;
  std::int64_t last_imported = INT64_MIN;
  for (const auto& [low, high] : spans) {
    first_imported = std::min(first_imported, low);
    last_imported = std::max(last_imported, high);
  }
  EXPECT_TRUE(first_imported < *first_at && *first_at < last_imported)
      << "the capture sent while an import was held waited for every import's whole batch";
}

// Selecting by tag reads every memory's entry in a listing index. Exports of a rare tag on a vault
// of 10 000 memories go out together while a client captures one memory after another; then each
// export is held by its client, which gives it no room for its document yet. Captures are
// answered all along, and go on being answered while the exports wait to write: an export takes
// the store only to record its ledger rows. Once read, each document holds the rare memories as
// they were when its export began, none of the captures made meanwhile. (Whether a capture comes
// between an export's start and its head depends on the machine's load, not on the store lock:
// that the selection needs no store lock is shown where a test can hold the lock, beside the
// export's handler.)
TEST(BoundedWork, CapturesAreServedWhileExportsByTagAreHeld) {
  TestDaemon daemon;
  // Each memory carries a context of a few kilobytes, which a selection has no need to read.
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

  // The exports' reads open their connections to the vault first (a key derivation each), which
  // the test's exports must not spend their time on: six exports at once open six, kept for later.
  {
    std::vector<std::thread> warming;
    for (int i = 0; i < 6; ++i) {
      warming.emplace_back([&] { EXPECT_EQ(daemon.client()->post("/export", {{"limit", 1}}).status, 200); });
    }
    for (std::thread& t : warming) t.join();
  }

  // Captures go on, one after the other, until the test has seen what it needs.
  std::atomic<bool> capturing{true};
  std::atomic<int> started{0};  // captures asked for, numbered from 0
  std::atomic<int> captured{0};
  std::atomic<int> failed{0};
  std::thread captures([&] {
    auto client = daemon.client();
    client->set_timeout(20s);  // a liveness bound, far beyond any wait for the store
    for (int n = 0; capturing.load(); n = ++started) {
      const HttpReply r = client->post(
          "/memories", {{"content", "Captured beside the exports, number " + std::to_string(n)}, {"tags", {"rare"}}});
      (r.status == 200 ? captured : failed)++;
    }
  });
  ASSERT_TRUE(tovrel::test::eventually([&] { return captured.load() > 0 || failed.load() > 0; }));

  // HTTP/2 clients that give the document no room until the test says so: once an export has
  // answered its head, it has selected and waits to write.
  constexpr std::size_t kExports = 6;
  std::vector<std::unique_ptr<tovrel::test::H2Client>> clients;
  std::vector<std::int32_t> streams;
  for (std::size_t e = 0; e < kExports; ++e) {
    clients.push_back(std::make_unique<tovrel::test::H2Client>(daemon.port(), 0));
    ASSERT_TRUE(clients.back()->connected());
  }
  for (std::size_t e = 0; e < kExports; ++e) {
    streams.push_back(clients[e]->request("POST", "/export", {{"content-type", "application/json"}},
                                          nlohmann::json{{"tags", {"rare"}}}.dump()));
  }
  for (std::size_t e = 0; e < kExports; ++e) {
    auto& stream = clients[e]->stream(streams[e]);
    clients[e]->pump_until([&] { return stream.status != 0; }, 120s);
    ASSERT_EQ(stream.status, 200) << "export " << e;
  }
  // Every export is under way and holds its place: captures are still answered.
  const int after_heads = started.load() + 1;  // the first capture asked for after every export began
  const int before = captured.load();
  EXPECT_TRUE(tovrel::test::eventually([&] { return captured.load() >= before + 3 || failed.load() > 0; }, 60s))
      << captured.load() - before << " captures while the exports were held";
  capturing = false;
  captures.join();
  EXPECT_EQ(failed.load(), 0);

  for (std::size_t e = 0; e < kExports; ++e) {
    auto& client = *clients[e];
    auto& stream = client.stream(streams[e]);
    client.window_update(0, 1 << 30);
    client.window_update(streams[e], 1 << 30);
    ASSERT_TRUE(client.pump_until([&] { return stream.ended || stream.closed; }, 120s)) << "export " << e;
    const auto doc = nlohmann::json::parse(stream.body, nullptr, false);
    ASSERT_TRUE(doc.is_object()) << "export " << e << ": " << stream.body.substr(0, 300);
    EXPECT_EQ(doc["count"], doc["memories"].size()) << "export " << e;
    int originals = 0;
    for (const auto& m : doc["memories"]) {
      const std::string content = m["content"];
      constexpr std::string_view kCaptured = "Captured beside the exports, number ";
      if (!content.starts_with(kCaptured)) {
        ++originals;
      } else {
        EXPECT_LT(std::stoi(content.substr(kCaptured.size())), after_heads)
            << "export " << e << " holds a later capture";
      }
    }
    EXPECT_EQ(originals, rare) << "export " << e;
  }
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
