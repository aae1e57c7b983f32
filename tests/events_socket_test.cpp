// The live event feed against the running daemon: tickets, the upgrade and its refusals in
// order, the frames of the three event kinds, the filters, control frames, a client that falls
// behind, and many clients following one burst.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/wait.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovrel::test::WsClient;

const std::string kTicketRefused = R"({"code":"forbidden","error":"missing, used, or expired ws ticket"})";
const std::string kOriginRefused = R"({"code":"forbidden","error":"origin not allowed"})";
const std::string kBadRequest =
    "{\"error\":{\"code\":\"bad_request\",\"message\":\"Invalid request body \u2014 expected valid JSON with correct "
    "Content-Type.\"}}";

class EventSocket : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { start_daemon({}); }
  // `timeout_secs`: the daemon's deadlines (TOVRELD_HTTP_TIMEOUT_SECS), else its defaults.
  static void start_daemon(std::optional<int> timeout_secs) {
    tovrel::test::DaemonOptions options;
    options.env["TOVREL_LOG"] = "debug";
    if (timeout_secs) options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = std::to_string(*timeout_secs);
    daemon_ = new tovrel::test::TestDaemon(std::move(options));
  }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  static tovrel::test::TestDaemon& daemon() { return *daemon_; }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(daemon().port()); }

  std::string ticket() {
    auto reply = daemon().client()->post("/ws/ticket", json::object());
    EXPECT_EQ(reply.status, 200);
    return reply.json().value("ticket", "");
  }

  std::unique_ptr<WsClient> open(const std::string& query, std::optional<std::string> with_origin) {
    return std::make_unique<WsClient>(daemon().port(), "/ws/events?" + query, WsClient::upgrade_headers(with_origin));
  }
  std::unique_ptr<WsClient> open_ok(const std::string& filters = "") {
    auto ws = open("ticket=" + ticket() + filters, origin());
    EXPECT_EQ(ws->status(), 101) << ws->body();
    return ws;
  }

  json capture(const json& body) {
    auto reply = daemon().client()->post("/memories", body);
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json();
  }

  static tovrel::test::TestDaemon* daemon_;
};
tovrel::test::TestDaemon* EventSocket::daemon_ = nullptr;

TEST_F(EventSocket, TicketsAreFreshHexAndTheirReplyIsExact) {
  auto client = daemon().client();
  // Any body and content type are accepted.
  auto first = client->send("POST", "/ws/ticket", "not json", {"Content-Type: text/plain"});
  auto second = client->send("POST", "/ws/ticket");
  ASSERT_EQ(first.status, 200);
  EXPECT_EQ(first.header("content-type"), "application/json");
  EXPECT_TRUE(std::regex_match(first.body, std::regex(R"(\{"ticket":"[0-9a-f]{64}"\})"))) << first.body;
  EXPECT_NE(first.json()["ticket"], second.json()["ticket"]);
}

TEST_F(EventSocket, EachEventKindArrivesAsItsFrame) {
  auto ws = open_ok();
  EXPECT_NE(ws->head().find("Sec-WebSocket-Accept: " + std::string(WsClient::kAccept) + "\r\n"), std::string::npos)
      << ws->head();
  EXPECT_EQ(ws->head().find("Sec-WebSocket-Protocol"), std::string::npos);

  const json stored = capture({{"content", "The team moved the launch review to Thursday"}});
  auto frame = ws->read_text();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(frame->starts_with(R"({"type":"capture","memory":{)")) << *frame;
  const json capture_event = json::parse(*frame);
  EXPECT_EQ(capture_event["memory"]["id"], stored["id"]);
  EXPECT_EQ(capture_event["memory"]["content"], stored["content"]);
  // The memory's own creation time, with the offset written out.
  std::string created = capture_event["memory"]["created_at"];
  ASSERT_TRUE(created.ends_with("Z"));
  EXPECT_EQ(capture_event["timestamp"], created.substr(0, created.size() - 1) + "+00:00");
  EXPECT_TRUE(std::regex_search(*frame, std::regex(R"(,"timestamp":"[^"]+\+00:00"\}$)"))) << *frame;

  const std::regex decay(R"(\{"type":"decay","strengthened":\d+,"decayed":\d+,"timestamp":"[^"]+\+00:00"\})");
  const std::regex weekly(R"(\{"type":"consolidation","promoted":\d+,"pruned":\d+,"timestamp":"[^"]+\+00:00"\})");
  ASSERT_EQ(daemon().client()->post("/consolidate/decay", json::object()).status, 200);
  frame = ws->read_text();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(std::regex_match(*frame, decay)) << *frame;
  ASSERT_EQ(daemon().client()->post("/consolidate/weekly", json::object()).status, 200);
  frame = ws->read_text();
  ASSERT_TRUE(frame);
  EXPECT_TRUE(std::regex_match(*frame, weekly)) << *frame;

  // A duplicate capture stores nothing and publishes nothing.
  capture({{"content", "The team moved the launch review to Thursday"}});
  EXPECT_FALSE(ws->read_text(300ms));
}

TEST_F(EventSocket, RefusalsComeInTheirOrderAndUseTheTicketUp) {
  const std::vector<std::string> plain_get{"Origin: " + origin()};
  auto version_12 = WsClient::upgrade_headers(origin());
  version_12.back() = "Origin: " + origin();
  version_12[3] = "Sec-WebSocket-Version: 12";
  auto no_key = WsClient::upgrade_headers(origin());
  no_key.erase(no_key.begin() + 2);
  struct Case {
    const char* name;
    std::string query;  // "{t}" is a fresh ticket
    std::vector<std::string> headers;
    int status;
    std::string body;
  };
  const std::vector<Case> cases{
      {"no ticket", "layer=episodic", WsClient::upgrade_headers(origin()), 403, kTicketRefused},
      {"unknown ticket", "ticket=" + std::string(64, 'a'), WsClient::upgrade_headers(origin()), 403, kTicketRefused},
      {"name in capitals", "Ticket={t}", WsClient::upgrade_headers(origin()), 403, kTicketRefused},
      {"escaped ticket", "ticket=%61{t}", WsClient::upgrade_headers(origin()), 403, kTicketRefused},
      {"layer twice", "ticket={t}&layer=a&layer=b", WsClient::upgrade_headers(origin()), 400, kBadRequest},
      {"no upgrade headers", "ticket={t}", plain_get, 400, kBadRequest},
      {"no key", "ticket={t}", no_key, 400, kBadRequest},
      {"version 12", "ticket={t}", version_12, 400, kBadRequest},
      {"no origin", "ticket={t}", WsClient::upgrade_headers(std::nullopt), 403, kOriginRefused},
      {"foreign origin", "ticket={t}", WsClient::upgrade_headers("http://evil.example"), 403, kOriginRefused},
      {"trailing slash", "ticket={t}", WsClient::upgrade_headers(origin() + "/"), 403, kOriginRefused},
      {"host in capitals", "ticket={t}", WsClient::upgrade_headers("http://LOCALHOST:" + std::to_string(daemon().port())),
       403, kOriginRefused},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string query = c.query;
    std::string issued;
    if (auto at = query.find("{t}"); at != std::string::npos) {
      issued = ticket();
      query.replace(at, 3, issued);
    }
    WsClient ws(daemon().port(), "/ws/events?" + query, c.headers);
    EXPECT_EQ(ws.status(), c.status);
    EXPECT_EQ(ws.body(), c.body);
    if (!issued.empty() && c.body != kTicketRefused) {
      // A refusal after the ticket check does not give the ticket back.
      WsClient again(daemon().port(), "/ws/events?ticket=" + issued, WsClient::upgrade_headers(origin()));
      EXPECT_EQ(again.status(), 403);
      EXPECT_EQ(again.body(), kTicketRefused);
    }
  }

  // A ticket opens one socket only.
  const std::string t = ticket();
  WsClient first(daemon().port(), "/ws/events?ticket=" + t, WsClient::upgrade_headers(origin()));
  WsClient second(daemon().port(), "/ws/events?ticket=" + t, WsClient::upgrade_headers(origin()));
  EXPECT_EQ(first.status(), 101);
  EXPECT_EQ(second.status(), 403);

  // The first ticket piece counts; a later one stays unused.
  const std::string spare = ticket();
  WsClient two(daemon().port(), "/ws/events?layer=x&ticket=" + ticket() + "&ticket=" + spare,
               WsClient::upgrade_headers(origin()));
  EXPECT_EQ(two.status(), 101);
  WsClient with_spare(daemon().port(), "/ws/events?ticket=" + spare, WsClient::upgrade_headers(origin()));
  EXPECT_EQ(with_spare.status(), 101);

  // Without an upgradable connection (HTTP/1.0) the answer is 426.
  const auto reply = tovrel::test::raw_exchange(
      daemon().port(), "GET /ws/events?ticket=" + ticket() +
                           " HTTP/1.0\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " +
                           std::string(WsClient::kKey) + "\r\nSec-WebSocket-Version: 13\r\nOrigin: " + origin() + "\r\n\r\n");
  EXPECT_EQ(tovrel::test::raw_status(reply), 426) << reply;

  // The trace names the route but never a ticket.
  EXPECT_EQ(daemon().process().err().find(t), std::string::npos);
  EXPECT_EQ(daemon().process().out().find(t), std::string::npos);
  EXPECT_NE((daemon().process().err() + daemon().process().out()).find("ticket=[redacted]"), std::string::npos);
}

TEST_F(EventSocket, FiltersSelectCapturesOnly) {
  struct Case {
    const char* filters;
    bool capture_sent;
  };
  const std::vector<Case> cases{
      {"", true},
      {"&layer=episodic", true},
      {"&layer=semantic", false},
      {"&layer=Episodic", false},
      {"&layer=", false},
      {"&source=slack", true},
      {"&source=Slack", false},
      {"&layer=episodic&source=slack", true},
      {"&layer=episodic&source=interaction", false},
  };
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (const auto& c : cases) sockets.push_back(open_ok(c.filters));
  capture({{"content", "A session with the assistant about caching"}, {"source", "slack"}});
  ASSERT_EQ(daemon().client()->post("/consolidate/decay", json::object()).status, 200);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].filters);
    auto first = sockets[i]->read_text();
    ASSERT_TRUE(first);
    // Decay passes every filter; the capture, published first, only the matching ones.
    EXPECT_EQ(json::parse(*first)["type"], std::string(cases[i].capture_sent ? "capture" : "decay"));
  }
}

TEST_F(EventSocket, ClientMessagesAreDroppedPingsAnsweredAndCloseEchoed) {
  auto ws = open_ok();
  EXPECT_TRUE(ws->send_text("hello?"));
  EXPECT_TRUE(ws->send_frame(9, "are you there"));
  WsClient::Frame frame;
  ASSERT_EQ(ws->read_frame(frame), WsClient::Got::Frame);
  EXPECT_EQ(frame.opcode, 10);
  EXPECT_EQ(frame.payload, "are you there");
  // Still open: an event arrives after the client's text.
  ASSERT_EQ(daemon().client()->post("/consolidate/decay", json::object()).status, 200);
  ASSERT_TRUE(ws->read_text());
  EXPECT_TRUE(ws->send_frame(8, std::string("\x03\xe8", 2)));
  ASSERT_EQ(ws->read_frame(frame), WsClient::Got::Frame);
  EXPECT_EQ(frame.opcode, 8);
  EXPECT_EQ(frame.payload.substr(0, 2), std::string("\x03\xe8", 2));
  EXPECT_EQ(ws->read_frame(frame), WsClient::Got::Closed);

  // A message beyond the read limit ends the session.
  auto big = open_ok();
  EXPECT_TRUE(big->send_text(std::string(70 * 1024, 'x')));
  for (;;) {
    const auto got = big->read_frame(frame);
    ASSERT_NE(got, WsClient::Got::Timeout);
    if (got == WsClient::Got::Closed) break;
  }
}

// RFC 6455 defines no close code from 5000 on: such a close is answered as a protocol error,
// the others are echoed.
TEST_F(EventSocket, CloseCodesFrom5000AreRefusedAsAProtocolError) {
  struct Case {
    std::uint16_t sent;
    std::uint16_t answered;
  };
  for (const Case c : {Case{1000, 1000}, Case{4999, 4999}, Case{5000, 1002}, Case{65535, 1002}}) {
    auto ws = open_ok();
    const std::string code{static_cast<char>(c.sent >> 8), static_cast<char>(c.sent & 0xff)};
    ASSERT_TRUE(ws->send_frame(8, code + "bye"));
    WsClient::Frame frame;
    ASSERT_EQ(ws->read_frame(frame), WsClient::Got::Frame) << c.sent;
    EXPECT_EQ(frame.opcode, 8) << c.sent;
    ASSERT_GE(frame.payload.size(), 2u) << c.sent;
    const unsigned answered = (static_cast<unsigned char>(frame.payload[0]) << 8) | static_cast<unsigned char>(frame.payload[1]);
    EXPECT_EQ(answered, c.answered) << c.sent;
    EXPECT_EQ(ws->read_frame(frame), WsClient::Got::Closed) << c.sent;
  }
}

TEST_F(EventSocket, AClientThatFallsBehindIsDroppedWithoutClose) {
  // A small window: the daemon's send blocks after a few megabytes.
  auto stalled = std::make_unique<WsClient>(daemon().port(), "/ws/events?ticket=" + ticket(),
                                            WsClient::upgrade_headers(origin()), 64 * 1024);
  ASSERT_EQ(stalled->status(), 101);
  auto reading = open_ok();
  std::atomic<int> read_count{0};
  std::thread reader([&] {
    while (reading->read_text(20s)) ++read_count;
  });
  const std::string filler(32 * 1024, 'x');
  constexpr int kEvents = 500;
  for (int i = 0; i < kEvents; ++i) {
    capture({{"content", "Lag note " + std::to_string(i) + " " + filler}});
  }
  // Now the stalled client reads: a prefix of the events in order, then the end without a
  // close frame.
  int got = 0;
  WsClient::Frame frame;
  for (;;) {
    const auto r = stalled->read_frame(frame, 20s);
    ASSERT_NE(r, WsClient::Got::Timeout);
    if (r == WsClient::Got::Closed) break;
    ASSERT_EQ(frame.opcode, 1) << "no close frame is sent";
    EXPECT_EQ(json::parse(frame.payload)["memory"]["content"].get<std::string>().rfind("Lag note " + std::to_string(got) + " ", 0), 0u);
    ++got;
  }
  EXPECT_LT(got, kEvents - 256);
  reading->send_frame(8, std::string("\x03\xe8", 2));
  reader.join();
  EXPECT_EQ(read_count.load(), kEvents);
}

TEST_F(EventSocket, HundredClientsFollowABurstInOrder) {
  constexpr int kClients = 100;
  constexpr int kEvents = 1000;
  std::vector<std::unique_ptr<WsClient>> sockets;
  for (int i = 0; i < kClients; ++i) sockets.push_back(open_ok());
  std::vector<int> in_order(kClients, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kClients; ++i) {
    readers.emplace_back([&, i] {
      for (int n = 0; n < kEvents; ++n) {
        auto text = sockets[i]->read_text(30s);
        if (!text) return;
        if (json::parse(*text)["memory"]["content"] != "Burst note " + std::to_string(n)) return;
        ++in_order[i];
      }
    });
  }
  for (int n = 0; n < kEvents; ++n) capture({{"content", "Burst note " + std::to_string(n)}});
  for (auto& t : readers) t.join();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(in_order[i], kEvents) << "client " << i;
}

// The same feed on a daemon with the deadlines given.
template <int kTimeoutSecs>
class EventSocketWithDeadline : public EventSocket {
 protected:
  static void SetUpTestSuite() { start_daemon(kTimeoutSecs); }
};
using EventSocketShortDeadline = EventSocketWithDeadline<3>;
using EventSocketLargeEvents = EventSocketWithDeadline<20>;

// A message must end within the deadline from its first frame: one that goes on with empty
// continuation frames is cut off. An idle socket, and a fragmented message that ends in time,
// stay open.
TEST_F(EventSocketShortDeadline, AMessageThatNeverEndsIsCutOffAtTheDeadline) {
  WsClient::Frame frame;
  // Begins a message and goes on with empty continuation frames: true once the daemon has closed
  // the socket.
  const auto cut_off = [&frame](WsClient& ws) {
    if (!ws.send_frame(1, "the start of", false)) return false;
    for (int i = 0; i < 30; ++i) {
      (void)ws.send_frame(0, "", false);
      if (ws.read_frame(frame, 500ms) == WsClient::Got::Closed) return true;
    }
    return false;
  };
  auto idle = open_ok();
  auto endless = open_ok();
  EXPECT_TRUE(cut_off(*endless)) << "an endless message kept its connection open for 15 s";

  // Both of these outlive the deadline. The pong shows the fragmented message has been read; an
  // endless message begun after it is cut off at its own deadline, which comes later.
  auto fragmented = open_ok();
  ASSERT_TRUE(fragmented->send_frame(1, "one message in ", false));
  ASSERT_TRUE(fragmented->send_frame(0, "two parts", true));
  ASSERT_TRUE(fragmented->send_frame(9, "read?"));
  ASSERT_EQ(fragmented->read_frame(frame), WsClient::Got::Frame);
  EXPECT_EQ(frame.opcode, 10);
  auto later = open_ok();
  ASSERT_TRUE(cut_off(*later));
  for (auto* ws : {idle.get(), fragmented.get()}) {
    ASSERT_TRUE(ws->send_frame(9, "still there?"));
    ASSERT_EQ(ws->read_frame(frame), WsClient::Got::Frame);
    EXPECT_EQ(frame.opcode, 10);
  }
}

// Clients that never read, on large captures: the daemon keeps what the channel's byte bound
// allows and one frame per socket, and drops each socket at the write deadline.
TEST_F(EventSocketLargeEvents, SocketsNobodyReadsStayWithinTheMemoryBoundAndCloseAtTheDeadline) {
  const std::string filler(999'000, 'x');  // with its name, at most the content a memory may hold
  auto note = [&](const std::string& name, int i) { return name + " " + std::to_string(i) + " " + filler; };
  // The same work once without sockets: what captures allocate anyway is in the baseline.
  for (int i = 0; i < 30; ++i) capture({{"content", note("warm-up", i)}});
  const std::uint64_t baseline = daemon().process().resident_bytes();
  ASSERT_GT(baseline, 0u);

  constexpr int kSockets = 40;
  std::vector<std::unique_ptr<WsClient>> stalled;
  for (int i = 0; i < kSockets; ++i) {
    stalled.push_back(std::make_unique<WsClient>(daemon().port(), "/ws/events?ticket=" + ticket(),
                                                 WsClient::upgrade_headers(origin()), 4096));
    ASSERT_EQ(stalled.back()->status(), 101);
  }
  const std::size_t sockets_held = daemon().process().open_sockets();
  ASSERT_GE(sockets_held, static_cast<std::size_t>(kSockets));
  // 150 MB of events: kept whole in the channel and copied per socket, they would take over
  // 230 MB; bounded, the channel keeps 16 MiB and each socket one frame (40 MB).
  std::uint64_t peak = 0;
  for (int i = 0; i < 150; ++i) {
    capture({{"content", note("large", i)}});
    if (i % 10 == 9) peak = std::max(peak, daemon().process().resident_bytes());
  }
  EXPECT_LT(peak, baseline + 100u * 1024 * 1024) << "baseline " << baseline << ", peak " << peak;

  // At the write deadline every socket is dropped. Nothing is read before the daemon has let go
  // of them (a read would let the stalled write go on); then a client gets what was on its way,
  // then the end.
  EXPECT_TRUE(
      tovrel::test::eventually([&] { return daemon().process().open_sockets() <= sockets_held - kSockets; }, 120s))
      << "the daemon still holds " << daemon().process().open_sockets() << " sockets";
  for (auto& ws : stalled) {
    WsClient::Frame frame;
    WsClient::Got got = WsClient::Got::Frame;
    while (got == WsClient::Got::Frame) got = ws->read_frame(frame, 5s);
    EXPECT_EQ(got, WsClient::Got::Closed);
  }
}

}  // namespace
