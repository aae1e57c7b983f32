// Exports as a backup tool and the clients around it see them: an export of large memories,
// read at full speed, at the minimum rate or not at all, leaves captures served and the daemon's
// memory bounded; an export is the vault as it was when it began, whatever other clients delete,
// edit and capture while it is read, on either protocol; a shutdown during exports of large
// memories ends within the drain deadline; and no run of exports, however they overlap, grows the
// vault's write-ahead log past its bound, which shrinks back once they are done.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/h2_client.hpp"
#include "support/raw_export.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovrel::test::DaemonOptions;
using tovrel::test::kFullSpeed;
using tovrel::test::RawExport;
using tovrel::test::ReadEnd;
using tovrel::test::TestDaemon;

// A document as a backup needs it: whole, its count the memories it lists, none listed twice.
void expect_sound(const json& doc, const std::string& what) {
  ASSERT_TRUE(doc.is_object()) << what << ": not a JSON document";
  ASSERT_TRUE(doc["memories"].is_array()) << what;
  EXPECT_EQ(doc["count"], doc["memories"].size()) << what;
  std::set<std::string> ids;
  for (const json& m : doc["memories"]) {
    EXPECT_TRUE(ids.insert(m["id"].get<std::string>()).second) << what << ": " << m["id"];
  }
}

// A selection's document against the whole vault's: exactly the memories the selection takes, in
// its order. The whole vault comes newest first; a tag selection keeps that order, a layer comes
// strongest first and then newest first; equal creation times come by id, the greatest first.
void expect_selection(const json& all, const json& doc, const json& kind) {
  const auto newer = [](const json& a, const json& b) {
    const std::string at_a = a["created_at"], at_b = b["created_at"];
    return at_a != at_b ? at_a > at_b : a["id"].get<std::string>() > b["id"].get<std::string>();
  };
  const json& memories = all["memories"];
  EXPECT_TRUE(std::is_sorted(memories.begin(), memories.end(), newer)) << "the whole vault's order";
  std::vector<json> expected;
  for (const json& m : memories) {
    bool taken = true;
    if (kind.contains("layer")) {
      taken = m["layer"] == kind["layer"];
    } else if (kind.contains("tags")) {
      for (const json& tag : kind["tags"]) {
        taken = taken && std::find(m["tags"].begin(), m["tags"].end(), tag) != m["tags"].end();
      }
    }
    if (taken) expected.push_back(m);
  }
  if (kind.contains("layer")) {
    std::stable_sort(expected.begin(), expected.end(), [](const json& a, const json& b) {
      return a["strength"].get<double>() > b["strength"].get<double>();
    });
  }
  ASSERT_EQ(doc["memories"].size(), expected.size()) << kind.dump();
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_EQ(doc["memories"][i], expected[i]) << kind.dump() << ", memory " << i;
  }
}

// Captures one small memory every quarter second and samples the daemon's resident memory every
// 50 ms until stopped: the longest capture and the highest memory seen.
class Watch {
 public:
  explicit Watch(TestDaemon& daemon) : daemon_(daemon) {
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        peak_ = std::max<std::uint64_t>(peak_, daemon_.process().resident_bytes());
        std::this_thread::sleep_for(50ms);
      }
    });
    capturer_ = std::thread([this] {
      auto client = daemon_.client();
      client->set_timeout(60s);
      while (!stop_.load()) {
        const auto asked = std::chrono::steady_clock::now();
        const auto reply = client->post(
            "/memories", {{"content", "Captured beside the exports, number " + std::to_string(++captured_)}});
        const auto took = std::chrono::steady_clock::now() - asked;
        longest_ = std::max(longest_, took);
        ++captures_;
        if (reply.status != 200) ++failed_;
        std::this_thread::sleep_for(250ms);
      }
    });
  }
  ~Watch() { finish(); }
  void finish() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    if (capturer_.joinable()) capturer_.join();
  }
  std::uint64_t peak() const { return peak_; }
  std::chrono::steady_clock::duration longest() const { return longest_; }
  int captures() const { return captures_; }
  int failed() const { return failed_; }

 private:
  static inline std::atomic<int> captured_{0};  // numbers every capture of the test apart
  TestDaemon& daemon_;
  std::atomic<bool> stop_{false};
  std::uint64_t peak_ = 0;
  std::chrono::steady_clock::duration longest_{};
  int captures_ = 0;
  int failed_ = 0;
  std::thread sampler_;
  std::thread capturer_;
};

// The daemon's open sockets once their count has stayed the same for half a second: what the
// clients of a case before closed is closed on the daemon's side too (a daemon short of CPU
// notices that late).
std::size_t settled_sockets(TestDaemon& daemon) {
  std::size_t seen = daemon.process().open_sockets();
  for (int i = 0; i < 120; ++i) {
    std::this_thread::sleep_for(500ms);
    const std::size_t now = daemon.process().open_sockets();
    if (now == seen) break;
    seen = now;
  }
  return seen;
}

// Twelve exports of sixteen memories of a megabyte each. Before pages were bounded by bytes, each
// export read all sixteen at once and held them until its client had read them (about 17 MB an
// export, 200 MB for twelve), and a capture waited while a page of them was read under the store
// lock. Now an export holds a page of at most 256 KiB past one memory and the part of the
// document not yet handed to the connection, and never the store lock while it reads.
TEST(ExportReads, LargeMemoriesReadAtAnySpeedLeaveCapturesServedAndMemoryBounded) {
  DaemonOptions options;
  // Also all an export may wait: twelve begin at once, and most open a connection of their own
  // (a key derivation each), which a loaded machine may take seconds to do.
  options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = "10";
  // The twelve readers of the minimum-rate case take 6 MiB/s in all at twice this rate, which a
  // loaded machine still gives.
  constexpr std::size_t kMinRate = 256 * 1024;
  options.env["TOVRELD_HTTP_MIN_RATE"] = std::to_string(kMinRate);
  TestDaemon daemon(options);
  constexpr std::size_t kMemories = 16;
  ASSERT_TRUE(tovrel::test::import_memories(daemon, kMemories, 1'000'000));
  {
    RawExport warm(daemon.port(), json::object());  // what any export allocates once is in the baseline
    ASSERT_EQ(warm.read_to_end(), ReadEnd::Done);
  }

  constexpr int kExports = 12;
  std::size_t sockets = 0;  // the daemon's sockets before a case (the capture's connection comes on top)
  struct Case {
    std::string name;
    std::function<void(RawExport&)> read;
    bool whole;  // the documents arrive whole
  };
  const std::vector<Case> cases = {
      {"read at full speed", [](RawExport& e) { e.read_to_end(); }, true},
      // Twice the daemon's minimum rate for a while, then what is left at once.
      {"read at the minimum rate",
       [](RawExport& e) {
         if (e.read_to_end(2 * kMinRate, 4s) == ReadEnd::TimedOut) e.read_to_end();
       },
       true},
      // Each is cut once it has fallen behind the minimum rate for ten seconds; those that
      // waited for a read of their own are cut in turn.
      {"not read at all",
       [&](RawExport& e) {
         // Only as far as the reply's head, which says the export has begun (the daemon's socket
         // count cannot: it may still hold connections of the case before); then every
         // connection closed by the daemon.
         e.read(kFullSpeed, 60s, [&e] { return e.has_head(); });
         EXPECT_TRUE(e.has_head());
         EXPECT_TRUE(tovrel::test::eventually([&] { return daemon.process().open_sockets() <= sockets + 1; }, 60s))
             << daemon.process().open_sockets() << " sockets open, " << sockets << " before the exports";
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint64_t baseline = daemon.process().resident_bytes();
    ASSERT_GT(baseline, 0u);
    sockets = settled_sockets(daemon);
    Watch watch(daemon);
    std::vector<std::unique_ptr<RawExport>> exports;
    for (int i = 0; i < kExports; ++i) exports.push_back(std::make_unique<RawExport>(daemon.port(), json::object()));
    std::vector<std::thread> readers;
    for (auto& e : exports) readers.emplace_back([&c, &e] { c.read(*e); });
    for (std::thread& t : readers) t.join();
    watch.finish();

    EXPECT_GE(watch.captures(), 1);
    EXPECT_EQ(watch.failed(), 0);
    EXPECT_LT(watch.longest(), 10s) << "a capture waited for the exports";
    EXPECT_LT(watch.peak(), baseline + 96u * 1024 * 1024) << "baseline " << baseline << ", peak " << watch.peak();
    for (int i = 0; i < kExports; ++i) {
      RawExport& e = *exports[static_cast<std::size_t>(i)];
      const std::string what = "export " + std::to_string(i);
      if (c.whole) {
        ASSERT_EQ(e.status(), 200) << what;
        ASSERT_TRUE(e.whole()) << what << ": " << e.received() << " bytes";
        const json doc = e.document();
        ASSERT_NO_FATAL_FAILURE(expect_sound(doc, what));
        EXPECT_GE(doc["count"], kMemories) << what;
      } else {
        e.read_to_end(kFullSpeed, 10s);  // what the kernel kept for it, then the end the daemon made
        EXPECT_FALSE(e.whole()) << what << " arrived whole";
      }
    }
  }
  auto client = daemon.client();
  EXPECT_EQ(client->get("/health").status, 200);
}

// Exports of every kind, paused by their clients once they have begun, while other clients
// delete, edit and capture memories all through the vault: each document is whole and is the
// vault as it was when its export began, memory for memory, as an export taken just before says.
TEST(ExportReads, AnExportIsTheVaultAsItWasWhenItBegan) {
  TestDaemon daemon;
  auto client = daemon.client();
  client->set_timeout(120s);
  // Documents of megabytes, more than the kernel holds for a reader that has stopped, so that
  // most of each is read after the changes.
  constexpr int kMemories = 2000;
  std::string lines;
  for (int i = 0; i < kMemories; ++i) {
    json m = {{"id", "m" + std::to_string(i)}, {"content", tovrel::test::memory_text(i, 3000)}};
    m["tags"] = i % 2 == 0 ? json{"even", "kept"} : json{"odd"};
    m["layer"] = i % 3 == 0 ? "episodic" : "semantic";
    m["strength"] = 0.25 + (i % 7) * 0.25;
    lines += m.dump() + "\n";
  }
  const auto imported = client->send("POST", "/import", lines, {"Content-Type: application/x-ndjson"});
  ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 300);
  ASSERT_EQ(imported.json()["imported"], kMemories) << imported.body.substr(0, 300);

  const std::vector<json> kinds = {json::object(), {{"tags", {"kept"}}}, {{"layer", "semantic"}}};
  const auto without_time = [](json doc) {
    doc.erase("exported_at");
    return doc;
  };
  std::vector<json> before;
  for (const json& kind : kinds) {
    const auto reply = client->post("/export", kind);
    ASSERT_EQ(reply.status, 200) << kind.dump();
    before.push_back(without_time(reply.json()));
    ASSERT_NO_FATAL_FAILURE(expect_selection(before.front(), before.back(), kind));
  }

  // Each kind over HTTP/1.1, read up to a first part of its document and then left unread, and
  // over HTTP/2 with no window for its data yet.
  std::vector<std::unique_ptr<RawExport>> h1;
  std::vector<std::unique_ptr<tovrel::test::H2Client>> h2;
  std::vector<std::int32_t> h2_streams;
  for (const json& kind : kinds) {
    h1.push_back(std::make_unique<RawExport>(daemon.port(), kind));
    ASSERT_EQ(h1.back()->read(kFullSpeed, 60s, [&e = *h1.back()] { return e.received() >= 64 * 1024; }), ReadEnd::Done);
    ASSERT_EQ(h1.back()->status(), 200) << kind.dump();
    h2.push_back(std::make_unique<tovrel::test::H2Client>(daemon.port(), 0));
    ASSERT_TRUE(h2.back()->connected());
    h2_streams.push_back(h2.back()->request("POST", "/export", {{"content-type", "application/json"}}, kind.dump()));
    auto& stream = h2.back()->stream(h2_streams.back());
    ASSERT_TRUE(h2.back()->pump_until([&] { return stream.status != 0; }, 60s)) << kind.dump();
    ASSERT_EQ(stream.status, 200) << kind.dump();
  }

  // Deletions, edits (content, tags, strength and layer, which move memories in and out of the
  // selections and reorder them) and captures, all through the vault and all at once.
  std::vector<std::thread> others;
  std::atomic<int> refused{0};
  const auto each = [&](int first, const std::function<long(tovrel::test::HttpClient&, int)>& change) {
    others.emplace_back([&, first, change] {
      auto other = daemon.client();
      for (int i = first; i < kMemories; i += 20) {
        if (change(*other, i) != 200) ++refused;
      }
    });
  };
  each(3, [](tovrel::test::HttpClient& c, int i) { return c.del("/memories/m" + std::to_string(i)).status; });
  each(8, [](tovrel::test::HttpClient& c, int i) {
    return c
        .patch("/memories/m" + std::to_string(i), {{"content", "rewritten " + std::to_string(i)}, {"tags", {"odd"}}})
        .status;
  });
  each(13, [](tovrel::test::HttpClient& c, int i) {
    return c
        .patch("/memories/m" + std::to_string(i), {{"strength", 2.0}, {"layer", i % 2 == 0 ? "episodic" : "semantic"}})
        .status;
  });
  each(0, [](tovrel::test::HttpClient& c, int i) {
    return c
        .post("/memories", {{"content", "captured while the exports ran, " + std::to_string(i)}, {"tags", {"kept"}}})
        .status;
  });
  for (std::thread& t : others) t.join();
  EXPECT_EQ(refused.load(), 0);

  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const std::string what = kinds[k].dump();
    ASSERT_EQ(h1[k]->read_to_end(), ReadEnd::Done) << what << " over HTTP/1.1";
    const json doc1 = h1[k]->document();
    ASSERT_NO_FATAL_FAILURE(expect_sound(doc1, what));
    EXPECT_EQ(without_time(doc1), before[k]) << what << " over HTTP/1.1";

    auto& client2 = *h2[k];
    auto& stream = client2.stream(h2_streams[k]);
    client2.window_update(0, 1 << 30);
    client2.window_update(h2_streams[k], 1 << 30);
    ASSERT_TRUE(client2.pump_until([&] { return stream.ended || stream.closed; }, 120s)) << what << " over HTTP/2";
    EXPECT_EQ(stream.reset, 0u) << what;
    const json doc2 = json::parse(stream.body, nullptr, false);
    ASSERT_NO_FATAL_FAILURE(expect_sound(doc2, what));
    EXPECT_EQ(without_time(doc2), before[k]) << what << " over HTTP/2";
  }
  // The vault itself has moved on, and each selection follows it.
  const json all_now = client->post("/export", json::object()).json();
  for (std::size_t k = 0; k < kinds.size(); ++k) {
    const json now = client->post("/export", kinds[k]).json();
    EXPECT_NE(without_time(now), before[k]) << kinds[k].dump();
    EXPECT_NO_FATAL_FAILURE(expect_selection(all_now, now, kinds[k]));
  }
}

// A shutdown while exports of large memories are being read, three times as fast as the minimum
// rate, and go on being read: each export stops once the piece of its document it is writing (at
// most 256 KiB, where a memory of a megabyte is written in several) has gone out, and says so, so
// the daemon ends at about its drain deadline (10 s) at the latest instead of waiting for those
// readers until the drain cuts them. A document cut off never looks whole, and exports still
// waiting for a read of their own answer 503. (The kernel takes a few megabytes of a reply ahead
// of its reader and lets the daemon write again only once about half of that is read, so the rate
// is high enough that a piece goes out every few seconds.)
TEST(ExportReads, AShutdownDuringExportsOfLargeMemoriesEndsWithinTheDrainDeadline) {
  DaemonOptions options;
  options.env["TOVRELD_HTTP_MIN_RATE"] = std::to_string(256 * 1024);
  TestDaemon daemon(options);
  ASSERT_TRUE(tovrel::test::import_memories(daemon, 16, 1'000'000));
  constexpr int kExports = 20;  // more than the reads the daemon keeps at once
  std::vector<std::unique_ptr<RawExport>> exports;
  for (int i = 0; i < kExports; ++i) exports.push_back(std::make_unique<RawExport>(daemon.port(), json::object()));
  std::atomic<int> started{0};  // exports under way: more than their head has come
  std::atomic<bool> ended{false};
  std::vector<std::thread> readers;
  for (auto& e : exports) {
    readers.emplace_back([&e, &started, &ended] {
      bool counted = false;
      e->read(768 * 1024, 120s, [&] {
        if (!counted && e->received() > 64 * 1024) {
          counted = true;
          ++started;
        }
        return e->whole() || ended.load();
      });
      // What the daemon sent before it ended, however it ended.
      e->read_to_end(kFullSpeed, 60s);
    });
  }
  ASSERT_TRUE(tovrel::test::eventually([&] { return started.load() >= 4; }, 60s))
      << started.load() << " exports under way";
  const auto asked = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon.stop(60s), 0);
  const auto took = std::chrono::steady_clock::now() - asked;
  ended = true;
  // The drain deadline with room for a loaded machine: the exports end themselves (below).
  EXPECT_LT(took, 30s) << "the daemon ended after "
                       << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  for (std::thread& t : readers) t.join();
  int cut = 0;
  for (int i = 0; i < kExports; ++i) {
    RawExport& e = *exports[static_cast<std::size_t>(i)];
    if (e.status() == 503) continue;
    ASSERT_EQ(e.status(), 200) << "export " << i;
    if (e.whole()) {
      ASSERT_NO_FATAL_FAILURE(expect_sound(e.document(), "export " + std::to_string(i)));
    } else {
      EXPECT_TRUE(e.document().is_discarded()) << "export " << i << " is cut off but reads as a document";
      ++cut;
    }
  }
  EXPECT_GT(cut, 0);
  // Cut by the exports themselves at the shutdown, not by the drain deadline closing their
  // connections (which a daemon that waited for its readers would come to).
  EXPECT_NE(daemon.process().out().find("the daemon is shutting down; the document is cut off"), std::string::npos)
      << daemon.process().out().substr(0, 4000);
}

// The size of the vault's write-ahead log file, sampled until stopped: the largest seen.
class LogWatch {
 public:
  explicit LogWatch(std::filesystem::path vault) : log_(vault / "tovrels.db-wal") {
    sampler_ = std::thread([this] {
      while (!stop_.load()) {
        peak_ = std::max(peak_.load(), now());
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~LogWatch() { finish(); }
  void finish() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
  }
  std::uintmax_t now() const {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log_, ec);
    return ec ? 0 : size;
  }
  std::uintmax_t peak() const { return peak_.load(); }

 private:
  std::filesystem::path log_;
  std::atomic<bool> stop_{false};
  std::atomic<std::uintmax_t> peak_{0};
  std::thread sampler_;
};

// Clients that each send POST /export {"limit":1000000}, read the reply's head and hang up, one
// export after another, until `stop`; the heads that said 200.
class ExportLoops {
 public:
  ExportLoops(std::uint16_t port, int clients) {
    for (int i = 0; i < clients; ++i) {
      threads_.emplace_back([this, port] {
        while (!stop_.load()) {
          RawExport e(port, {{"limit", 1000000}});
          e.read(kFullSpeed, 120s, [&] { return e.has_head() || stop_.load(); });
          if (e.status() == 200) ++heads_;
        }
      });
    }
  }
  ~ExportLoops() { stop(); }
  int heads() const { return heads_.load(); }
  int stop() {
    stop_ = true;
    for (std::thread& t : threads_) {
      if (t.joinable()) t.join();
    }
    return heads_.load();
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> heads_{0};
  std::vector<std::thread> threads_;
};

// Lines of POST /import: `count` memories of `bytes` each, none like any other of the test.
std::string import_lines(std::size_t count, std::size_t bytes) {
  static std::atomic<std::size_t> next{1'000'000};
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    lines += json{{"content", tovrel::test::memory_text(next++, bytes)}}.dump() + "\n";
  }
  return lines;
}

// Each export holds a read of the vault for as long as its document goes out, and while any read
// lasts the log cannot start over; overlapping exports would never let it. With a bound of 4 MiB
// no run of exports takes the log far past it (by one export's ledger rows and what is written
// while the last reads end): several clients exporting in a loop, the same
// with a slow reader besides (whose read keeps the log from starting over until it ends: the
// others wait, then go on), and exports that overlap one another while memories are written.
// Once they are done the log starts over and its file shrinks back. Without the bound the log grew
// by everything written while the exports ran (0.7 to 2.3 GB here) and kept its size.
TEST(ExportReads, NoRunOfExportsGrowsTheLogPastItsBoundAndItShrinksBackAfter) {
  DaemonOptions options;
  options.env["TOVRELD_WAL_LIMIT_MIB"] = "4";
  options.env["TOVRELD_HTTP_MIN_RATE"] = "1024";  // the slow reader is never cut
  TestDaemon daemon(options);
  constexpr std::size_t kMemories = 1500;
  ASSERT_TRUE(tovrel::test::import_memories(daemon, kMemories, 3000));  // documents of about 5 MB
  constexpr std::uintmax_t kBound = 4u << 20;

  // One export read to its end: the log the import left starts over once its read has ended.
  RawExport first(daemon.port(), json::object());
  ASSERT_EQ(first.read_to_end(), ReadEnd::Done);

  struct Case {
    std::string name;
    std::function<void()> load;
  };
  const std::vector<Case> cases = {
      {"four clients exporting in a loop",
       [&] {
         ExportLoops clients(daemon.port(), 4);
         std::this_thread::sleep_for(8s);
         EXPECT_GT(clients.stop(), 4) << "the exports did not get going";
       }},
      // The slow reader's read keeps the log from starting over: once the log has reached its
      // bound, the other exports wait for it to end, then go on.
      {"four clients exporting in a loop, and a slow reader",
       [&] {
         RawExport slow(daemon.port(), json::object());
         ASSERT_EQ(slow.read(64 * 1024, 60s, [&slow] { return slow.received() >= 64 * 1024; }), ReadEnd::Done);
         ExportLoops clients(daemon.port(), 4);
         slow.read(64 * 1024, 6s, [&slow] { return slow.whole(); });
         const int before = clients.heads();
         ASSERT_EQ(slow.read_to_end(), ReadEnd::Done);
         EXPECT_TRUE(tovrel::test::eventually([&] { return clients.heads() > before; }))
             << "the exports that waited did not go on";
         clients.stop();
         ASSERT_EQ(slow.status(), 200);
         const json doc = slow.document();
         ASSERT_NO_FATAL_FAILURE(expect_sound(doc, "the slow export"));
         EXPECT_GE(doc["count"], kMemories);
       }},
      // Exports that nobody reads hold their reads until their clients hang up: a new one every
      // second group of imported memories, each closed three groups after it began, so that one or
      // two are always under way.
      {"overlapping exports while memories are written",
       [&] {
         auto writer = daemon.client();
         std::deque<std::pair<int, std::unique_ptr<RawExport>>> open;
         for (int group = 0; group < 120; ++group) {
           if (group % 2 == 0) open.emplace_back(group, std::make_unique<RawExport>(daemon.port(), json::object()));
           while (!open.empty() && group - open.front().first >= 3) open.pop_front();
           const auto imported =
               writer->send("POST", "/import", import_lines(10, 1000), {"Content-Type: application/x-ndjson"});
           ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 300);
         }
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogWatch log(daemon.vault());
    c.load();
    // The last exports end: within 15 seconds the log has started over and its file shrunk.
    EXPECT_TRUE(tovrel::test::eventually([&] { return log.now() <= kBound / 4; }, 15s))
        << "the log file kept " << log.now() << " bytes";
    log.finish();
    // Past the bound by one export's ledger (the whole vault's rows, several megabytes here) and
    // what the imports write while the last reads end and the log is copied back, which takes a
    // loaded machine seconds.
    EXPECT_LT(log.peak(), 16 * kBound) << "the log file reached " << log.peak() << " bytes";
  }
  EXPECT_EQ(daemon.client()->get("/health").status, 200);
}

}  // namespace

namespace {

// Sixteen clients exporting in a loop, each export's ledger rows a fair part of the log's bound.
// A ledger goes in only when it fits within the bound, so while they export the log stays within
// it (it used to pass it by the rest of the ledger that reached it, each time it did). Once they
// stop, an export whose client left while its rows went in takes them back: that goes into the
// room of one ledger above the bound.
TEST(ExportReads, SixteenClientsExportingInALoopKeepTheLogWithinItsBound) {
  DaemonOptions options;
  options.env["TOVRELD_WAL_LIMIT_MIB"] = "4";
  TestDaemon daemon(options);
  constexpr std::size_t kMemories = 400;
  ASSERT_TRUE(tovrel::test::import_memories(daemon, kMemories, 3000));
  constexpr std::uintmax_t kBound = 4u << 20;
  constexpr std::uintmax_t kHeader = 32;                     // the log file's own
  constexpr std::uintmax_t kLedger = kMemories * 4635;       // about 4.6 KB of log a row at most
  // One export read to its end: the log the import left starts over once its read has ended.
  RawExport first(daemon.port(), json::object());
  ASSERT_EQ(first.read_to_end(), ReadEnd::Done);
  ASSERT_TRUE(tovrel::test::eventually([&] { return LogWatch(daemon.vault()).now() <= kBound / 4; }, 15s));

  LogWatch log(daemon.vault());
  ExportLoops clients(daemon.port(), 16);
  // Ledgers several times the bound in all, so that the log starts over again and again.
  ASSERT_TRUE(tovrel::test::eventually([&] { return clients.heads() >= 60; }, 120s)) << clients.heads();
  const std::uintmax_t exporting = log.peak();
  clients.stop();
  EXPECT_TRUE(tovrel::test::eventually([&] { return log.now() <= kBound / 4; }, 15s))
      << "the log file kept " << log.now() << " bytes";
  log.finish();
  EXPECT_LE(exporting, kBound + kHeader) << "while exporting, the log file reached " << exporting << " bytes";
  EXPECT_LE(log.peak(), kBound + kHeader + kLedger) << "the log file reached " << log.peak() << " bytes";
}

}  // namespace
