// The daemon's front end under slow, hostile and malformed clients: every request gets an HTTP
// answer, no client can hold a connection slot or the shutdown forever, and others keep being
// served meanwhile.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <csignal>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/socket_io.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::DaemonOptions;
using tovrel::test::raw_exchange;
using tovrel::test::raw_status;
using tovrel::test::ledger_rows;
using tovrel::test::TestDaemon;

// An open connection that has sent `bytes` and then waits; closed at scope end.
class HeldConnection {
 public:
  // A `receive_buffer` (bytes) set before connecting keeps what the server may send ahead of
  // the reader small, so that a reply stream it never reads stalls at once.
  HeldConnection(std::uint16_t port, const std::string& bytes, int receive_buffer = 0) {
    fd_ = tovrel::test::connect_loopback(port, receive_buffer);
    connected_ = fd_ >= 0;
    if (connected_) (void)tovrel::test::send_all(fd_, bytes);
  }
  ~HeldConnection() { ::close(fd_); }
  HeldConnection(const HeldConnection&) = delete;
  HeldConnection& operator=(const HeldConnection&) = delete;
  bool connected() const { return connected_; }
  // The first bytes of the answer (empty when none came within `timeout`).
  std::string first_bytes(std::chrono::milliseconds timeout) const {
    pollfd p{fd_, POLLIN, 0};
    char buf[4096];
    if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return {};
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
  }
  // True once the server has closed the connection (within `timeout`).
  bool closed_by_server(std::chrono::milliseconds timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      timeval tv{0, 100000};
      ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) return true;
    }
    return false;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

// The most a TCP socket's send buffer grows to by itself (the third figure of tcp_wmem), or a
// generous guess where it cannot be read.
std::size_t send_buffer_bound() {
  std::ifstream in("/proc/sys/net/ipv4/tcp_wmem");
  std::size_t least = 0, initial = 0, most = 0;
  if (in >> least >> initial >> most && most > 0) return most;
  return 16 * 1024 * 1024;
}

long health_status(const TestDaemon& daemon) {
  auto client = daemon.client();
  client->set_timeout(3s);
  return client->get("/health").status;
}

TEST(HttpLimits, MalformedHeadsGetTheirHttpAnswer) {
  TestDaemon daemon;
  const std::string host = "Host: 127.0.0.1\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    int status;
  };
  const std::vector<Case> cases = {
      {"not a request line", "GARBAGE\r\n\r\n", 400},
      {"a header line without a colon", "GET /health HTTP/1.1\r\n" + host + "Bad Header\r\n\r\n", 400},
      {"a content length that is not a number", "POST /memories HTTP/1.1\r\n" + host + "Content-Length: abc\r\n\r\n", 400},
      {"two different content lengths",
       "POST /memories HTTP/1.1\r\n" + host + "Content-Length: 2\r\nContent-Length: 3\r\n\r\n{}", 400},
      {"a request target over 64 KiB", "GET /" + std::string(70000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"header fields over 64 KiB", "GET /health HTTP/1.1\r\n" + host + "X-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       431},
      // Declared over the limit and never sent: answered at once, before any route runs.
      {"a declared body over 10 MiB",
       "POST /consolidate/decay HTTP/1.1\r\n" + host + "Content-Type: application/json\r\nContent-Length: 20000000\r\n\r\n",
       413},
  };
  for (const auto& c : cases) {
    const std::string reply = raw_exchange(daemon.port(), c.bytes, 10s);
    EXPECT_EQ(raw_status(reply), c.status) << c.what << ": " << reply.substr(0, 200);
    EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.what;
    EXPECT_NE(reply.find("\"error\""), std::string::npos) << c.what;
  }
  EXPECT_EQ(health_status(daemon), 200);
}

TEST(HttpLimits, SlowHeadsAndBodiesAreClosedAtTheDeadlineWhileOthersAreServed) {
  DaemonOptions options;
  options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = "2";
  TestDaemon daemon(options);
  HeldConnection slow_head(daemon.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  HeldConnection slow_body(daemon.port(),
                           "POST /memories HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                           "Content-Length: 100\r\n\r\n{\"content\":");
  HeldConnection idle(daemon.port(), "");
  ASSERT_TRUE(slow_head.connected() && slow_body.connected() && idle.connected());
  EXPECT_EQ(health_status(daemon), 200);  // served while the three wait
  EXPECT_TRUE(slow_head.closed_by_server(8s));
  EXPECT_TRUE(slow_body.closed_by_server(8s));
  EXPECT_TRUE(idle.closed_by_server(8s));
  EXPECT_EQ(health_status(daemon), 200);
}

TEST(HttpLimits, ConnectionsBeyondTheCapAreAnswered503) {
  DaemonOptions options;
  options.env["TOVRELD_HTTP_MAX_CONNECTIONS"] = "4";
  TestDaemon daemon(options);
  // Four kept-alive connections, each served once so the server surely counts them. The start-up
  // probe's connection may still be counted for a moment after the probe closed it (the server
  // sees the close only when it reads it): a held connection refused meanwhile is tried again,
  // so exactly four served ones hold the cap.
  std::vector<std::unique_ptr<HeldConnection>> held;
  for (int attempt = 0; held.size() < 4 && attempt < 100; ++attempt) {
    auto conn = std::make_unique<HeldConnection>(daemon.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    const std::string answer = conn->first_bytes(10s);
    ASSERT_FALSE(answer.empty()) << "connection " << held.size() + 1 << " got no answer";
    if (raw_status(answer) == 200) {
      held.push_back(std::move(conn));
    } else {
      ASSERT_EQ(raw_status(answer), 503) << answer;
      std::this_thread::sleep_for(50ms);
    }
  }
  ASSERT_EQ(held.size(), 4u);
  const std::string refused = raw_exchange(daemon.port(), "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 5s);
  EXPECT_EQ(raw_status(refused), 503) << refused;
  std::string lower = refused;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_NE(lower.find("retry-after: 1"), std::string::npos) << refused;
  held.clear();
  EXPECT_TRUE(tovrel::test::eventually([&] { return health_status(daemon) == 200; }));
}

TEST(HttpLimits, HeadOnTheContextStreamSendsTheHeadOnlyAndRecordsNoDelivery) {
  TestDaemon daemon;
  ASSERT_EQ(daemon.client()->post("/memories", {{"content", "a memory the stream would deliver"}}).status, 200);
  ASSERT_EQ(daemon.stop(), 0);
  const std::int64_t before = ledger_rows(daemon.vault());
  ASSERT_TRUE(daemon.start());

  const std::string head =
      raw_exchange(daemon.port(), "HEAD /context/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 5s);
  EXPECT_EQ(raw_status(head), 200) << head;
  EXPECT_NE(head.find("text/event-stream"), std::string::npos);
  const auto end_of_head = head.find("\r\n\r\n");
  ASSERT_NE(end_of_head, std::string::npos);
  EXPECT_EQ(head.size(), end_of_head + 4) << "bytes after the head: " << head.substr(end_of_head + 4);
  ASSERT_EQ(daemon.stop(), 0);
  EXPECT_EQ(ledger_rows(daemon.vault()), before);
}

TEST(HttpLimits, ContextStreamsBeyondTheCapAreAnswered503) {
  TestDaemon daemon;
  // A stream nobody reads keeps its slot only while it has more to send than its queue, one page
  // of rows and the kernel's buffers hold: the socket's send buffer grows by itself up to the
  // system's bound, and a stream whose every byte fits there is over for the daemon. So each
  // stream carries more than all of them together.
  constexpr int kRows = 150;
  const std::size_t stream_bytes = send_buffer_bound() + 4 * 1024 * 1024;
  const std::size_t row_bytes = stream_bytes / kRows + 1;
  std::string lines;
  int imported_rows = 0;
  const auto import_lines = [&] {
    auto imported = daemon.client()->send("POST", "/import", lines, {"Content-Type: application/x-ndjson"});
    ASSERT_EQ(imported.status, 200) << imported.body.substr(0, 300);
    imported_rows += imported.json()["imported"].get<int>();
    lines.clear();
  };
  for (int i = 0; i < kRows; ++i) {
    lines += nlohmann::json{{"content", "stream row " + std::to_string(i) + " " + std::string(row_bytes, 'a' + i % 26)}}.dump();
    lines += '\n';
    if (lines.size() > 4 * 1024 * 1024) {
      ASSERT_NO_FATAL_FAILURE(import_lines());
    }
  }
  if (!lines.empty()) {
    ASSERT_NO_FATAL_FAILURE(import_lines());
  }
  ASSERT_EQ(imported_rows, kRows);

  const std::string open_stream = "GET /context/stream?limit=200 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<HeldConnection>> streams;
  for (int i = 0; i < 32; ++i) {
    streams.push_back(std::make_unique<HeldConnection>(daemon.port(), open_stream, 4096));
    const std::string head = streams.back()->first_bytes(10s);
    ASSERT_EQ(raw_status(head), 200) << "stream " << i << ": " << head.substr(0, 300);
  }
  const std::string refused = raw_exchange(daemon.port(), open_stream, 5s);
  EXPECT_EQ(raw_status(refused), 503) << refused.substr(0, 300);
  EXPECT_NE(refused.find("Too many context streams"), std::string::npos) << refused.substr(0, 300);
  EXPECT_EQ(health_status(daemon), 200);

  // A stream whose client leaves gives its slot back.
  streams.pop_back();
  EXPECT_TRUE(
      tovrel::test::eventually([&] { return raw_status(raw_exchange(daemon.port(), open_stream, 2s)) == 200; }));
}

TEST(HttpLimits, ContextStreamsNobodyReadsStayWithinTheMemoryBoundAndCloseAtTheDeadline) {
  DaemonOptions options;
  options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = "8";
  TestDaemon daemon(options);
  auto client = daemon.client();
  // Memories of half a megabyte whose events are 1.5 MB each (a control character travels as
  // six bytes): 30 of them would fill a queue of 64 events with 45 MB.
  const std::string filler = std::string(200'000, '\x01') + " " + std::string(300'000, 'x');
  for (int i = 0; i < 30; ++i) {
    auto reply = client->post("/memories", {{"content", "large memory " + std::to_string(i) + " " + filler}});
    ASSERT_EQ(reply.status, 200);
    ASSERT_FALSE(reply.json().value("skipped", true)) << reply.body.substr(0, 300);
  }
  // One stream read to its end first: what any stream allocates once is in the baseline.
  ASSERT_EQ(client->get("/context/stream?limit=2").status, 200);
  const std::uint64_t baseline = daemon.process().resident_bytes();
  ASSERT_GT(baseline, 0u);

  constexpr int kStreams = 16;
  const std::string open_stream = "GET /context/stream?limit=200 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  std::vector<std::unique_ptr<HeldConnection>> streams;
  for (int i = 0; i < kStreams; ++i) {
    streams.push_back(std::make_unique<HeldConnection>(daemon.port(), open_stream, 4096));
    ASSERT_EQ(raw_status(streams.back()->first_bytes(10s)), 200) << "stream " << i;
  }
  // Each stream holds at most its queue (1 MiB, or one event), the event it is writing and the
  // one it read last: under 5 MB here. 64 queued events would be over 40 MB a stream.
  std::uint64_t peak = 0;
  for (int i = 0; i < 20; ++i) {
    peak = std::max(peak, daemon.process().resident_bytes());
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LT(peak, baseline + 150u * 1024 * 1024) << "baseline " << baseline << ", peak " << peak;

  // Unread past the write deadline, every stream's connection is closed; others are served.
  for (int i = 0; i < kStreams; ++i) EXPECT_TRUE(streams[i]->closed_by_server(20s)) << "stream " << i;
  EXPECT_EQ(health_status(daemon), 200);
}

// The whole WebSocket frames at the front of `bytes` (a server's frames, unmasked).
std::size_t whole_frames(std::string_view bytes) {
  std::size_t count = 0;
  while (bytes.size() >= 2) {
    std::uint64_t length = static_cast<unsigned char>(bytes[1]) & 0x7f;
    std::size_t head = 2;
    if (length >= 126) {
      head = length == 126 ? 4 : 10;
      if (bytes.size() < head) break;
      length = 0;
      for (std::size_t i = 2; i < head; ++i) length = (length << 8) | static_cast<unsigned char>(bytes[i]);
    }
    if (bytes.size() - head < length) break;
    bytes.remove_prefix(head + static_cast<std::size_t>(length));
    ++count;
  }
  return count;
}

// Streamed replies over HTTP/1.1 used to meet only a deadline per write: a client that let each
// event or chunk through within it, however slowly it read overall, kept the stream (its slot,
// its queue, its page of memories) as long as it liked. Now a stream meets the minimum rate like
// any other reply, the time the daemon has nothing to send excepted. Each client reads at its
// rate from its reply's first byte until the reply ends: one below the rate finds it cut off, one
// above it gets it whole although it outlasts the deadline. The kernel holds a few megabytes of
// what the daemon wrote and lets it write again only once about half of that is read: so the
// replies are larger than that, and the slow clients read fast enough that each write of the
// daemon would still have met a deadline of its own (at 4 MiB/s, a quarter of it is 1 MiB/s). A
// reply that is not streamed (a search's hundred memories, some 20 MB in one write) read below
// the rate is cut the same way.
TEST(HttpLimits, RepliesReadBelowTheMinimumRateAreCut) {
  DaemonOptions options;
  options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = "3";
  options.env["TOVRELD_HTTP_MIN_RATE"] = std::to_string(4 * 1024 * 1024);
  TestDaemon daemon(options);
  constexpr std::size_t kMemories = 120;
  constexpr std::size_t kContent = 100'000;  // 12 MB in all; each event or chunk is a write of its own
  ASSERT_TRUE(tovrel::test::import_memories(daemon, kMemories, kContent));
  // Events of a megabyte: enough of them queued beyond what the kernel holds for the daemon to
  // find a slow reader the deadline behind, and fewer than the 16 MiB of events a socket may fall
  // behind (a cut of its own).
  constexpr std::size_t kLargeCaptures = 16;
  constexpr std::size_t kBelow = 1024 * 1024;     // a quarter of the rate
  constexpr std::size_t kAbove = 6 * 1024 * 1024;  // one and a half times the rate
  const std::string host = "Host: 127.0.0.1\r\n";
  // A chunked reply is whole once its last chunk came; another once the length its head announces
  // came after the head.
  const auto chunked_whole = [](const std::string& got) { return got.ends_with("\r\n0\r\n\r\n"); };
  const auto length_whole = [](const std::string& got) {
    const auto head_end = got.find("\r\n\r\n");
    const auto field = got.find("\r\nContent-Length: ");
    if (head_end == std::string::npos || field == std::string::npos || field > head_end) return false;
    return got.size() - (head_end + 4) >= std::stoull(got.substr(field + 18, head_end - field - 18));
  };

  std::thread capturing;
  struct Case {
    std::string name;
    std::function<int()> open;  // the connection, its request sent
    std::function<bool(const std::string&)> whole;
    std::size_t rate;
  };
  // A small receive buffer keeps what the kernel takes of a slow reader's reply small; a fast
  // reader keeps the default.
  const auto request = [&](const std::string& bytes, int receive_buffer = 4096) {
    const int fd = tovrel::test::connect_loopback(daemon.port(), receive_buffer);
    EXPECT_GE(fd, 0);
    EXPECT_TRUE(tovrel::test::send_all(fd, bytes));
    return fd;
  };
  const std::string export_request = "POST /export HTTP/1.1\r\n" + host +
                                     "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{}";
  const std::string search_request = "POST /memories/search HTTP/1.1\r\n" + host +
                                     "Content-Type: application/json\r\nContent-Length: 13\r\n\r\n{\"limit\":100}";
  const std::vector<Case> cases{
      {"the context stream", [&] { return request("GET /context/stream?limit=200 HTTP/1.1\r\n" + host + "\r\n"); },
       chunked_whole, kBelow},
      {"an export", [&] { return request(export_request); }, chunked_whole, kBelow},
      {"the event socket",
       [&] {
         const auto ticket = daemon.client()->post("/ws/ticket", nlohmann::json::object()).json()["ticket"];
         std::string upgrade = "GET /ws/events?ticket=" + ticket.get<std::string>() + " HTTP/1.1\r\n" + host;
         for (const auto& line :
              tovrel::test::WsClient::upgrade_headers("http://127.0.0.1:" + std::to_string(daemon.port()))) {
           upgrade += line + "\r\n";
         }
         const int fd = request(upgrade + "\r\n");
         std::string head;
         EXPECT_EQ(tovrel::test::read_paced(fd, head, 1 << 20, 10s,
                                            [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; }),
                   tovrel::test::ReadEnd::Done);
         EXPECT_EQ(raw_status(head), 101) << head;
         // The events come while the client reads, far faster than it reads, so that it is the
         // client that keeps the daemon waiting, never the captures: events of a megabyte each,
         // most of it in the memory's context, which costs a capture little, from captures sent
         // all at once. (One after the other, each waiting for its flush, they took a second or
         // more each on a loaded machine: the client kept up with them and nothing was cut.)
         capturing = std::thread([&daemon] {
           std::vector<std::thread> writers;
           for (std::size_t i = 0; i < kLargeCaptures; ++i) {
             writers.emplace_back([&daemon, i] {
               const nlohmann::json memory{{"content", tovrel::test::memory_text(kMemories + i, 1000)},
                                           {"context", {{"notes", tovrel::test::memory_text(i, 1'000'000)}}}};
               EXPECT_EQ(daemon.client()->post("/memories", memory).status, 200);
             });
           }
           for (std::thread& writer : writers) writer.join();
         });
         return fd;
       },
       // Every capture's event (the 101's head was read apart).
       [](const std::string& got) { return whole_frames(got) >= kLargeCaptures; }, kBelow},
      {"a search's reply", [&] { return request(search_request); }, length_whole, kBelow},
      {"an export read above the rate", [&] { return request(export_request, 0); }, chunked_whole, kAbove},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    const int fd = k.open();
    // The pace starts with the reply: a search of a hundred large memories may take seconds on a
    // loaded machine, and a client's waiting for it is no slow reading.
    pollfd first{fd, POLLIN, 0};
    EXPECT_EQ(::poll(&first, 1, 60'000), 1) << "no reply came";
    // At its rate until the reply ends, cut or whole, however late the cut comes. What the
    // kernel holds counts as taken, so a reader at a quarter of the rate is cut some 6 or 7
    // seconds into its reply on a quiet machine (not the 4 the rate alone gives) and later on a
    // loaded one. A reply that is not cut arrives whole at the client's pace (within some 20
    // seconds).
    std::string got;
    const auto end = tovrel::test::read_paced(fd, got, k.rate, 120s, k.whole);
    if (capturing.joinable()) capturing.join();
    if (k.rate == kBelow) {
      EXPECT_EQ(end, tovrel::test::ReadEnd::Closed) << "received " << got.size() << " bytes";
      EXPECT_FALSE(k.whole(got)) << "the reply arrived whole";
    } else {
      EXPECT_EQ(end, tovrel::test::ReadEnd::Done) << "received " << got.size() << " bytes";
    }
    ::close(fd);
  }
  EXPECT_EQ(health_status(daemon), 200);
}

TEST(HttpLimits, AHalfSentBodyDoesNotHoldTheShutdown) {
  DaemonOptions options;
  options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = "600";  // only the drain deadline can end it
  TestDaemon daemon(options);
  HeldConnection upload(daemon.port(),
                        "POST /memories HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                        "Content-Length: 1000\r\nExpect: 100-continue\r\n\r\n{\"content\":\"");
  ASSERT_TRUE(upload.connected());
  // The interim answer: the daemon has the head and is reading the body when it is stopped.
  ASSERT_EQ(upload.first_bytes(60s).substr(0, 13), "HTTP/1.1 100 ");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(daemon.stop(30s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
  EXPECT_TRUE(daemon.process().wait_for_stdout("Shutdown complete. Goodbye.", 1s));
}

}  // namespace

namespace {

TEST(HttpLimits, AHugeSearchQueryIsBoundedAndHealthAnswersMeanwhile) {
  TestDaemon daemon;
  auto client = daemon.client();
  ASSERT_EQ(client->post("/memories", {{"content", "quarterly planning notes"}}).status, 200);
  // About 1 MiB of distinct words after the one that matches.
  std::string query = "planning";
  for (int i = 0; query.size() < (1u << 20); ++i) query += " word" + std::to_string(i);
  std::atomic<long> search_status{0};
  std::thread searcher([&] {
    auto c = daemon.client();
    search_status = c->post("/memories/search", {{"query", query}, {"mode", "fts5"}}).status;
  });
  // /health keeps answering while the search runs.
  auto probe = daemon.client();
  probe->set_timeout(5s);
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(probe->get("/health").status, 200);
    std::this_thread::sleep_for(50ms);
  }
  searcher.join();
  EXPECT_EQ(search_status.load(), 200);
}

}  // namespace
