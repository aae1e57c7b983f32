// Exports that cost only what someone receives: an export that cannot get its turn to read gives up
// at the request deadline, and few may wait for one; an export whose client leaves (a closed
// HTTP/1.1 connection, a reset HTTP/2 stream, a closed HTTP/2 connection) stops wherever it is,
// waiting, selecting or writing its ledger rows, and leaves no ledger rows; an export holds its
// query, never its request body, while it waits and selects; and a shutdown while exports select
// or write their ledger rows answers them 503 and keeps none of their rows.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/h2_client.hpp"
#include "support/raw_export.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovrel::test::DaemonOptions;
using tovrel::test::H2Client;
using tovrel::test::kFullSpeed;
using tovrel::test::ledger_rows;
using tovrel::test::memories_total;
using tovrel::test::RawExport;
using tovrel::test::TestDaemon;
using Clock = std::chrono::steady_clock;

// Memories of `content_bytes` bytes each, one in `rare_every` tagged "rare": an export by that tag
// reads every row of the vault whole to select a few.
void import_tagged(const TestDaemon& daemon, int count, std::size_t content_bytes, int rare_every) {
  auto client = daemon.client();
  client->set_timeout(300s);
  std::string lines;
  const auto flush = [&] {
    const auto reply = client->send("POST", "/import", lines, {"Content-Type: application/x-ndjson"});
    ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    ASSERT_EQ(reply.json()["skipped"], 0) << reply.body.substr(0, 300);
    lines.clear();
  };
  for (int i = 0; i < count; ++i) {
    lines += json{{"content", tovrel::test::memory_text(static_cast<std::size_t>(i), content_bytes)},
                  {"tags", {i % rare_every == 0 ? "rare" : "common"}}}
                 .dump();
    lines += '\n';
    if (lines.size() >= 8 * 1024 * 1024) {
      ASSERT_NO_FATAL_FAILURE(flush());
    }
  }
  if (!lines.empty()) {
    ASSERT_NO_FATAL_FAILURE(flush());
  }
}

// A large import under way: it takes the store lock a group of memories at a time, so that what
// else needs the store (an export's ledger rows) waits for each group. It has stored its first
// group once constructed.
class BackgroundImport {
 public:
  explicit BackgroundImport(const TestDaemon& daemon) {
    const std::int64_t before = memories_total(daemon);
    std::string lines;
    for (int i = 0; i < 60000; ++i) {
      lines += json{{"content", "Imported beside the exports, note " + std::to_string(i) + " on the queue of service " +
                                    std::to_string(i % 97)}}
                   .dump();
      lines += '\n';
    }
    thread_ = std::thread([client = daemon.client(), lines = std::move(lines)] {
      client->set_timeout(300s);
      (void)client->send("POST", "/import", lines, {"Content-Type: application/x-ndjson"});
    });
    EXPECT_TRUE(tovrel::test::eventually([&] { return memories_total(daemon) > before; }, 120s))
        << "the import stored nothing";
  }
  ~BackgroundImport() { thread_.join(); }

 private:
  std::thread thread_;
};

// A vault where an export by the rare tag selects a few memories, and one by the common tag
// nearly all, so that it writes many ledger rows.
constexpr int kTaggedMemories = 20000;
constexpr int kRareEvery = 100;

// Where exports are when a test acts on them: just begun (selecting, which is brief, or soon
// after), or writing their ledger rows.
struct Phase {
  std::string name;
  json query;
  std::int64_t rows;   // the ledger rows of each export that answers
  bool behind_import;  // a large import runs beside the exports
  // Returns once the exports (all begun) are in the phase; `kept` is the ledger's rows before.
  std::function<void(const tovrel::test::Ledger&, std::int64_t kept)> reached;
};

std::vector<Phase> selecting_and_writing_rows() {
  return {
      {"once begun", {{"tags", {"rare"}}}, kTaggedMemories / kRareEvery, false,
       [](const tovrel::test::Ledger&, std::int64_t) {}},
      // The ledger rows wait for the store behind the groups of a large import, which the common
      // memories selected are not part of.
      {"while writing ledger rows",
       {{"tags", {"common"}}, {"limit", kTaggedMemories}},
       kTaggedMemories - kTaggedMemories / kRareEvery,
       true,
       [](const tovrel::test::Ledger& ledger, std::int64_t kept) {
         ASSERT_TRUE(tovrel::test::eventually([&] { return ledger.rows("export") > kept; }, 120s));
       }},
  };
}

// Exports as the daemon's request trace tells them (the daemon must log at debug level for
// tovreld::http): begun, answered (their head: status 200) and given up because their clients
// had gone (status 499). A request the daemon never read is in none; one answered and then cut
// off is answered only.
struct ExportTrace {
  int begun = 0;
  int answered = 0;
  int gone = 0;
};

ExportTrace export_trace(TestDaemon& daemon) {
  std::istringstream log(daemon.process().out());
  ExportTrace trace;
  for (std::string line; std::getline(log, line);) {
    if (line.find("uri=/export}") == std::string::npos) continue;
    if (line.find("started processing request") != std::string::npos) ++trace.begun;
    if (line.find("status=200") != std::string::npos) ++trace.answered;
    if (line.find("status=499") != std::string::npos) ++trace.gone;
  }
  return trace;
}

// Waits until `count` exports more than `before` have begun.
::testing::AssertionResult exports_begun(TestDaemon& daemon, const ExportTrace& before, int count) {
  if (tovrel::test::eventually([&] { return export_trace(daemon).begun - before.begun == count; }, 120s)) {
    return ::testing::AssertionSuccess();
  }
  return ::testing::AssertionFailure() << export_trace(daemon).begun - before.begun << " of " << count
                                       << " exports begun";
}

DaemonOptions tracing_options() {
  DaemonOptions options;
  options.env["TOVREL_LOG"] = "info,tovreld::http=debug";
  return options;
}

// Sixteen exports that read their documents slowly, so that they hold every read the daemon
// keeps for as long as the test needs. They are HTTP/2 streams whose window the client opens at
// a steady rate: over HTTP/1.1 the kernel takes megabytes of a reply ahead of a slow reader and
// lets the daemon write again only once a third of that is read, which a reader at twice a low
// minimum rate takes longer to do than the daemon waits. An export refused (503: on a loaded
// machine its read may not begin within a short request deadline, while the daemon opens its
// connections) is sent again, so that the test waits for the reads, not for a time.
class BusyReads {
 public:
  BusyReads(const TestDaemon& daemon, const json& query, std::int32_t rate, int count = 16)
      : client_(daemon.port(), 0), query_(query.dump()) {
    for (int i = 0; i < count; ++i) streams_.push_back(send());
    reader_ = std::thread([this, rate] {
      constexpr int kTurnsPerSecond = 10;
      while (!stop_.load()) {
        // The readers let go of leave first: their streams are reset.
        while (left_ < streams_.size() && static_cast<int>(left_) < leaving_.load()) {
          client_.reset(streams_[left_++]);
        }
        for (std::size_t i = left_; i < streams_.size(); ++i) {
          const auto& state = client_.stream(streams_[i]);
          if (state.status == 503 && (state.ended || state.closed)) streams_[i] = send();
        }
        const std::span<const std::int32_t> reading = std::span<const std::int32_t>(streams_).subspan(left_);
        client_.window_update(0, rate / kTurnsPerSecond * static_cast<std::int32_t>(reading.size()));
        for (std::int32_t s : reading) client_.window_update(s, rate / kTurnsPerSecond);
        client_.pump_until([] { return false; }, std::chrono::milliseconds(1000 / kTurnsPerSecond));
        std::lock_guard lock(mutex_);
        heads_ = 0;
        ended_ = 0;
        for (std::int32_t s : reading) {
          const auto& state = client_.stream(s);
          heads_ += state.status == 200 ? 1 : 0;
          ended_ += state.ended || state.closed ? 1 : 0;
        }
        left_now_ = left_;
      }
    });
  }
  ~BusyReads() { end(); }
  // Every reader still reading has its head.
  bool all_reading() {
    std::lock_guard lock(mutex_);
    return heads_ == static_cast<int>(streams_.size() - left_now_);
  }
  bool none_ended() {
    std::lock_guard lock(mutex_);
    return ended_ == 0;
  }
  // One reader leaves (its stream is reset); returns once it has.
  bool one_leaves() {
    const int now = ++leaving_;
    return tovrel::test::eventually([&] {
      std::lock_guard lock(mutex_);
      return static_cast<int>(left_now_) >= now;
    }, 120s);
  }
  // The readers leave.
  void end() {
    stop_ = true;
    if (reader_.joinable()) reader_.join();
  }

 private:
  std::int32_t send() {
    return client_.request("POST", "/export", {{"content-type", "application/json"}}, query_);
  }
  H2Client client_;
  const std::string query_;
  std::vector<std::int32_t> streams_;
  std::size_t left_ = 0;  // the reader's own
  std::atomic<int> leaving_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  int heads_ = 0;
  int ended_ = 0;
  std::size_t left_now_ = 0;
  std::thread reader_;
};

// Sixteen exports hold every read. Eighty more arrive: sixty-four wait for a turn and the rest
// are refused at once, before any waiting one is answered; the waiting ones are answered 503 with
// Retry-After once the request deadline has passed, while the sixteen still read. Nothing that
// was refused is in the ledger.
TEST(ExportTurns, ExportsWaitForATurnUntilTheRequestDeadlineAndFewWait) {
  DaemonOptions options;
  constexpr auto kDeadline = 20s;
  options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = "20";
  options.env["TOVRELD_HTTP_MIN_RATE"] = "8192";
  TestDaemon daemon(options);
  constexpr int kMemories = 4000;
  ASSERT_TRUE(tovrel::test::import_memories(daemon, kMemories, 3000));
  BusyReads busy(daemon, json::object(), 16 * 1024);  // 12 MB each: minutes
  ASSERT_TRUE(tovrel::test::eventually([&] { return busy.all_reading(); }, 120s));

  constexpr int kMore = 80;
  constexpr int kWaiting = 64;
  std::vector<std::unique_ptr<RawExport>> more;
  std::vector<Clock::time_point> sent;
  for (int i = 0; i < kMore; ++i) {
    sent.push_back(Clock::now());
    more.push_back(std::make_unique<RawExport>(daemon.port(), json::object()));
    ASSERT_TRUE(more.back()->sent()) << "export " << i;
  }
  const auto answered = [&] {
    int n = 0;
    for (auto& e : more) {
      e->take_arrived();
      n += e->whole() ? 1 : 0;
    }
    return n;
  };
  ASSERT_TRUE(tovrel::test::eventually([&] { return answered() >= kMore - kWaiting; }, 120s));
  EXPECT_EQ(answered(), kMore - kWaiting) << "waiting exports were answered with the refused ones";
  std::vector<bool> refused;
  for (auto& e : more) {
    refused.push_back(e->whole());
    if (!e->whole()) continue;
    EXPECT_EQ(e->status(), 503);
    EXPECT_EQ(e->header("retry-after"), "1");
  }

  ASSERT_TRUE(tovrel::test::eventually([&] { return answered() == kMore; }, kDeadline + 120s));
  EXPECT_TRUE(busy.none_ended()) << "a busy read ended before the waiting exports were answered";
  for (int i = 0; i < kMore; ++i) {
    if (refused[static_cast<std::size_t>(i)]) continue;
    RawExport& e = *more[static_cast<std::size_t>(i)];
    EXPECT_EQ(e.status(), 503) << "export " << i;
    EXPECT_EQ(e.header("retry-after"), "1") << "export " << i;
    EXPECT_GE(Clock::now() - sent[static_cast<std::size_t>(i)], kDeadline) << "export " << i;
  }
  busy.end();
  EXPECT_EQ(ledger_rows(daemon.vault(), "export"), 16 * kMemories);
}

// Exports of a whole layer at once, each ledger a fair share of the log's bound (4 MiB) and its
// rows at most worth more than the bound: each ledger is counted by what the ledgers before it
// measurably added, so all of them go in while every one of their reads is open (as they are until
// their clients have read the documents, minutes here), and the log stays within its bound. Counted
// at the most a row can add, a ledger went in only while the log was under an eighth of its bound:
// the others waited for reads that did not end before their deadline.
TEST(ExportTurns, ExportsAtOnceAllWriteTheirLedgersWithinTheLogsBound) {
  DaemonOptions options;
  options.env["TOVRELD_WAL_LIMIT_MIB"] = "4";
  options.env["TOVRELD_HTTP_MIN_RATE"] = "1024";
  TestDaemon daemon(options);
  constexpr int kMemories = 1000;  // documents of 3 MB
  ASSERT_TRUE(tovrel::test::import_memories(daemon, kMemories, 3000));
  constexpr std::uintmax_t kBound = 4u << 20;
  const json whole_layer = {{"layer", "episodic"}};
  // One export read to its end: its ledger is measured, and the log the import left starts over
  // once its read has ended.
  RawExport first(daemon.port(), whole_layer);
  ASSERT_EQ(first.read_to_end(), tovrel::test::ReadEnd::Done);
  ASSERT_EQ(first.status(), 200);
  const std::filesystem::path log = daemon.vault() / "tovrels.db-wal";
  const auto log_size = [&] {
    std::error_code ec;
    const std::uintmax_t size = std::filesystem::file_size(log, ec);
    return ec ? std::uintmax_t{0} : size;
  };
  ASSERT_TRUE(tovrel::test::eventually([&] { return log_size() <= kBound / 4; }, 60s)) << log_size();

  constexpr int kExports = 6;
  BusyReads readers(daemon, whole_layer, 16 * 1024, kExports);
  EXPECT_TRUE(tovrel::test::eventually([&] { return readers.all_reading(); }, 120s))
      << "not every export got its head while the others read";
  // No read has ended since the first of them began, so the log has not started over: its file
  // holds all it grew by.
  EXPECT_LE(log_size(), kBound + 32) << "the log's file grew past its bound";
  readers.end();
  EXPECT_EQ(ledger_rows(daemon.vault(), "export"), (1 + kExports) * kMemories);
}

// A client of one export that leaves before its document has come.
class Leaver {
 public:
  virtual ~Leaver() = default;
  virtual bool has_head() = 0;
  virtual void leave() = 0;
};

// HTTP/1.1: the client closes its connection.
class ClosingConnection final : public Leaver {
 public:
  ClosingConnection(std::uint16_t port, const json& query) : export_(port, query) {}
  bool has_head() override {
    export_.take_arrived();
    return export_.has_head();
  }
  void leave() override { export_.leave(); }

 private:
  RawExport export_;
};

// HTTP/2, with no room for the document: the client resets the stream and stays connected, or
// closes the whole connection.
class Http2Leaver final : public Leaver {
 public:
  Http2Leaver(std::uint16_t port, const json& query, bool close_connection)
      : client_(std::make_unique<H2Client>(port, 0)), close_(close_connection) {
    stream_ = client_->request("POST", "/export", {{"content-type", "application/json"}}, query.dump());
  }
  bool has_head() override {
    if (!client_) return false;
    auto& s = client_->stream(stream_);
    client_->pump_until([&] { return s.status != 0; }, 10ms);
    return s.status != 0;
  }
  void leave() override {
    if (close_) {
      client_.reset();
    } else {
      client_->reset(stream_);
    }
  }

 private:
  std::unique_ptr<H2Client> client_;
  std::int32_t stream_ = 0;
  bool close_ = false;
};

std::vector<std::unique_ptr<Leaver>> leavers(std::uint16_t port, const json& query) {
  std::vector<std::unique_ptr<Leaver>> out;
  for (int i = 0; i < 3; ++i) {
    out.push_back(std::make_unique<ClosingConnection>(port, query));
    out.push_back(std::make_unique<Http2Leaver>(port, query, false));
    out.push_back(std::make_unique<Http2Leaver>(port, query, true));
  }
  return out;
}

// Clients of each protocol leave their exports while they wait for a turn, as soon as they have
// begun, and while they write their ledger rows. Each export stops (the daemon answers nobody: 499
// in its trace) and its ledger rows are taken back; only an export whose rows were all in before
// its client left keeps them (then it has answered its head).
TEST(ExportTurns, ExportsWhoseClientsLeaveStopAndLeaveNoLedgerRows) {
  DaemonOptions options = tracing_options();
  options.env["TOVRELD_HTTP_MIN_RATE"] = "8192";
  // The sixteen slow readers below must all begin, on a vault the large import has grown: their
  // ledgers (5 000 rows each) pass the log's usual bound, past which new exports would wait for
  // the readers to end.
  options.env["TOVRELD_WAL_LIMIT_MIB"] = "4096";
  TestDaemon daemon(options);
  ASSERT_NO_FATAL_FAILURE(import_tagged(daemon, kTaggedMemories, 3000, kRareEvery));
  tovrel::test::Ledger ledger(daemon.vault());
  std::int64_t kept = 0;  // ledger rows before the case
  for (const Phase& c : selecting_and_writing_rows()) {
    SCOPED_TRACE(c.name);
    kept = ledger.rows("export");
    const ExportTrace before = export_trace(daemon);
    std::optional<BackgroundImport> load;
    if (c.behind_import) load.emplace(daemon);
    auto clients = leavers(daemon.port(), c.query);
    const int sent = static_cast<int>(clients.size());
    // A request the daemon never read would have nothing to stop.
    ASSERT_TRUE(exports_begun(daemon, before, sent));
    ASSERT_NO_FATAL_FAILURE(c.reached(ledger, kept));
    for (auto& l : clients) l->leave();
    // Each export either stopped, or had all its rows in (and its head out) before its client left.
    int stopped = 0;
    int answered = 0;
    ASSERT_TRUE(tovrel::test::eventually(
        [&] {
          const ExportTrace now = export_trace(daemon);
          stopped = now.gone - before.gone;
          answered = now.answered - before.answered;
          return stopped + answered == sent && ledger.rows("export") == kept + answered * c.rows;
        },
        120s))
        << stopped << " of " << sent << " stopped, " << answered << " answered; ledger rows "
        << ledger.rows("export") - kept;
    EXPECT_GE(stopped, 1);
  }

  // Behind sixteen exports that hold every read, until the daemon notices, then none of them ever
  // reads: the ledger holds only the sixteen.
  SCOPED_TRACE("while waiting for a turn");
  kept = ledger.rows("export");
  const int gone_before = export_trace(daemon).gone;
  constexpr int kBusyRows = 5000;  // 15 MB a document: minutes
  {
    BusyReads busy(daemon, json{{"limit", kBusyRows}}, 16 * 1024);
    ASSERT_TRUE(tovrel::test::eventually([&] { return busy.all_reading(); }, 120s));
    auto clients = leavers(daemon.port(), json::object());
    std::this_thread::sleep_for(300ms);
    for (auto& l : clients) {
      EXPECT_FALSE(l->has_head());
      l->leave();
    }
    EXPECT_TRUE(tovrel::test::eventually(
        [&] { return export_trace(daemon).gone - gone_before == static_cast<int>(clients.size()); }, 120s))
        << export_trace(daemon).gone - gone_before << " of " << clients.size() << " stopped";
    EXPECT_TRUE(busy.none_ended());
  }
  EXPECT_EQ(ledger.rows("export"), kept + 16 * kBusyRows);
}

// Sixteen exports whose bodies are 10 MiB (the query after white space), as much as the daemon
// buffers of request bodies at once, wait for their turn behind sixteen exports that hold every
// read: meanwhile the small captures of other clients are served, since each export let its body
// go once it had read the query. (The body goes at one place, before the export waits or
// selects; a wait is what a test can hold for as long as it needs, a selection is soon done.)
TEST(ExportTurns, AnExportLetsItsBodyGoBeforeItWaitsOrSelects) {
  TestDaemon daemon;
  ASSERT_TRUE(tovrel::test::import_memories(daemon, 4000, 3000));
  BusyReads busy(daemon, json::object(), 16 * 1024);
  ASSERT_TRUE(tovrel::test::eventually([&] { return busy.all_reading(); }, 120s));
  const std::string query = json{{"limit", 10}}.dump();
  const std::string body = std::string(10 * 1024 * 1024 - query.size(), ' ') + query;

  struct Case {
    std::string name;
    std::function<std::function<bool()>()> send;  // sends the sixteen; then whether any has its head
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1",
       [&] {
         auto exports = std::make_shared<std::vector<std::unique_ptr<RawExport>>>(16);
         std::vector<std::thread> senders;
         for (auto& e : *exports) senders.emplace_back([&] { e = std::make_unique<RawExport>(daemon.port(), body); });
         for (std::thread& t : senders) t.join();
         for (auto& e : *exports) EXPECT_TRUE(e->sent());
         return std::function<bool()>([exports] {
           return std::any_of(exports->begin(), exports->end(), [](auto& e) {
             e->take_arrived();
             return e->has_head();
           });
         });
       }},
      {"HTTP/2, four streams a connection",
       [&] {
         // A connection each sender, all at once: a body that stalls would fall behind the minimum rate.
         auto clients = std::make_shared<std::vector<std::pair<std::unique_ptr<H2Client>, std::vector<std::int32_t>>>>(4);
         std::vector<std::thread> senders;
         for (auto& entry : *clients) {
           senders.emplace_back([&] {
             auto& [client, streams] = entry;
             client = std::make_unique<H2Client>(daemon.port());
             for (int s = 0; s < 4; ++s) {
               streams.push_back(client->request("POST", "/export", {{"content-type", "application/json"}}, body));
             }
             // Until every body is out (the daemon gives the window back as it takes them in).
             EXPECT_TRUE(client->pump_until(
                 [&] {
                   return std::all_of(streams.begin(), streams.end(), [&](std::int32_t id) { return client->body_sent(id); });
                 },
                 120s));
           });
         }
         for (std::thread& t : senders) t.join();
         return std::function<bool()>([clients] {
           return std::any_of(clients->begin(), clients->end(), [](auto& entry) {
             auto& [client, streams] = entry;
             client->pump_until([] { return false; }, 10ms);
             return std::any_of(streams.begin(), streams.end(),
                                [&](std::int32_t s) { return client->stream(s).status != 0; });
           });
         });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto any_head = c.send();
    auto capturer = daemon.client();
    for (int i = 0; i < 5; ++i) {
      const auto reply = capturer->post("/memories", {{"content", c.name + ": a capture beside the exports, " + std::to_string(i)}});
      EXPECT_EQ(reply.status, 200) << reply.body.substr(0, 300);
    }
    EXPECT_FALSE(any_head());
  }
}

// A shutdown while exports select by a tag, and while exports of the whole vault write their
// ledger rows: each export not yet answered is answered 503, none ends without a head, the daemon
// ends at about its drain deadline at the latest, and the ledger keeps the rows of the exports
// that answered 200 only.
TEST(ExportTurns, AShutdownWhileExportsSelectOrWriteTheirLedgerRowsAnswers503) {
  TestDaemon daemon(tracing_options());
  ASSERT_NO_FATAL_FAILURE(import_tagged(daemon, kTaggedMemories, 3000, kRareEvery));
  for (const Phase& c : selecting_and_writing_rows()) {
    SCOPED_TRACE(c.name);
    std::int64_t kept = 0;  // ledger rows before the case
    std::vector<std::unique_ptr<RawExport>> exports;
    std::vector<std::thread> readers;
    {
      const tovrel::test::Ledger ledger(daemon.vault());
      kept = ledger.rows("export");
      std::optional<BackgroundImport> load;
      if (c.behind_import) load.emplace(daemon);
      const ExportTrace before = export_trace(daemon);
      for (int i = 0; i < 8; ++i) exports.push_back(std::make_unique<RawExport>(daemon.port(), c.query));
      for (auto& e : exports) readers.emplace_back([&e] { e->read_to_end(kFullSpeed, 120s); });
      // A request the daemon has not read yet when it stops is closed unanswered, as HTTP lets a
      // server do with a request it never began.
      ASSERT_TRUE(exports_begun(daemon, before, static_cast<int>(exports.size())));
      ASSERT_NO_FATAL_FAILURE(c.reached(ledger, kept));
      const auto asked = Clock::now();
      EXPECT_EQ(daemon.stop(60s), 0);
      const auto took = Clock::now() - asked;
      // The drain deadline (10 s) with room for a loaded machine.
      EXPECT_LT(took, 30s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    }
    for (std::thread& t : readers) t.join();
    int answered = 0;
    int refused = 0;
    for (std::size_t i = 0; i < exports.size(); ++i) {
      const RawExport& e = *exports[i];
      if (e.status() == 200) {
        ++answered;
        continue;
      }
      ASSERT_EQ(e.status(), 503) << "export " << i << " ended without a head";
      ASSERT_TRUE(e.whole()) << "export " << i;
      ++refused;
    }
    EXPECT_GE(refused, 1);
    EXPECT_EQ(ledger_rows(daemon.vault(), "export"), kept + answered * c.rows) << answered << " answered 200";
    ASSERT_TRUE(daemon.start());
  }
}

}  // namespace

namespace {

// An export waits for a read (all sixteen are taken) and then for its turn to write its ledger
// (another export holds it, its first row held at the disk for as long as the test needs). Each
// wait is shorter than the request deadline, together they are longer: the export answers 503 with
// Retry-After at the deadline counted from its arrival, and leaves no ledger rows. A second export
// that arrives after it and waits for a read all along marks that deadline: once it has its 503,
// the first export's deadline has passed too, and the test lets the turn go.
TEST(ExportTurns, AnExportWhoseWaitsAddUpPastTheDeadlineAnswers503AtIt) {
  tovrel::testing::TempDir markers;
  const std::filesystem::path hold = markers.path() / "hold";
  const std::filesystem::path held = markers.path() / "held";
  DaemonOptions options = tracing_options();
  // What comes before the waits under test (fifteen reads begun, the turn taken) is done by events,
  // whatever the deadline; the deadline only has to outlast the handing over of a read (a sleep of
  // half of it below makes the first wait long).
  constexpr auto kDeadline = 10s;
  options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = "10";
  options.env["TOVRELD_HTTP_MIN_RATE"] = "1024";
  options.env["LD_PRELOAD"] = HOLD_VAULT_WRITES_PRELOAD;
  options.env["TOVREL_TEST_HOLD_WRITES_MARKER"] = hold.string();
  options.env["TOVREL_TEST_HOLD_WRITES_HELD"] = held.string();
  TestDaemon daemon(options);
  // Documents of 15 MB with a short ledger each.
  constexpr int kMemories = 150;
  ASSERT_TRUE(tovrel::test::import_memories(daemon, kMemories, 100 * 1000));

  // Fifteen exports read slowly (minutes): each holds its read.
  BusyReads holders(daemon, json::object(), 16 * 1024, 15);
  ASSERT_TRUE(tovrel::test::eventually([&] { return holders.all_reading(); }, 120s));
  const std::int64_t kept = ledger_rows(daemon.vault(), "export");
  ASSERT_EQ(kept, 15 * kMemories);

  // The sixteenth read, whose export holds the ledger turn while its first row is held at the disk.
  // One that its deadline ended before it got there (a slow machine) is sent again. However the test
  // ends, the disk answers again before the daemon is stopped.
  std::ofstream(hold).put('\n');
  struct LetGo {
    const std::filesystem::path& hold;
    ~LetGo() {
      std::error_code ec;
      std::filesystem::remove(hold, ec);
    }
  } let_go{hold};
  std::optional<RawExport> turn_holder;
  ASSERT_TRUE(tovrel::test::eventually(
      [&] {
        if (std::filesystem::exists(held)) return true;
        if (turn_holder) turn_holder->take_arrived();
        if (!turn_holder || turn_holder->whole()) turn_holder.emplace(daemon.port(), json{{"limit", 1}});
        return false;
      },
      120s));

  // The export under test, then the one that marks the deadline; both wait for a read.
  const ExportTrace before = export_trace(daemon);
  const Clock::time_point sent = Clock::now();
  RawExport waiting(daemon.port(), json{{"limit", 2}});
  ASSERT_TRUE(exports_begun(daemon, before, 1));
  RawExport marker(daemon.port(), json{{"limit", 3}});
  ASSERT_TRUE(exports_begun(daemon, before, 2));
  // Half the deadline waiting for a read (the time only makes this first wait long).
  std::this_thread::sleep_for(kDeadline / 2);
  waiting.take_arrived();
  EXPECT_FALSE(waiting.has_head()) << "the export did not wait for a read";
  ASSERT_TRUE(holders.one_leaves());  // its read ends and goes to the export under test

  ASSERT_TRUE(tovrel::test::eventually([&] {
    marker.take_arrived();
    return marker.whole();
  }, 120s));
  EXPECT_EQ(marker.status(), 503);
  std::filesystem::remove(hold);  // the ledger turn comes free

  ASSERT_TRUE(tovrel::test::eventually([&] {
    waiting.take_arrived();
    return waiting.whole();
  }, 120s));
  EXPECT_EQ(waiting.status(), 503) << waiting.header("content-type");
  EXPECT_EQ(waiting.header("retry-after"), "1");
  EXPECT_GE(Clock::now() - sent, kDeadline);
  // The turn holder's row; none of the others.
  ASSERT_TRUE(tovrel::test::eventually([&] {
    turn_holder->take_arrived();
    return turn_holder->has_head();
  }, 120s));
  EXPECT_EQ(turn_holder->status(), 200);
  EXPECT_EQ(ledger_rows(daemon.vault(), "export") - kept, 1);
}

}  // namespace
