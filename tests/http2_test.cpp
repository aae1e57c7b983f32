// HTTP/2 on the daemon's one listener: every route answers over it as over HTTP/1.1 (curl with
// prior knowledge), the context stream arrives streamed, the event socket opens through an
// extended CONNECT, a shutdown sends GOAWAY and lets the stream under way finish, and a broken
// preface, oversized headers or a flood of resets harm no other connection.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/h2_client.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovrel::test::H2Client;

class Http2 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new tovrel::test::TestDaemon(); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  static tovrel::test::TestDaemon& daemon() { return *daemon_; }
  static std::unique_ptr<tovrel::test::HttpClient> h2() {
    auto client = daemon().client();
    client->use_http2();
    return client;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(daemon().port()); }

  static tovrel::test::TestDaemon* daemon_;
};
tovrel::test::TestDaemon* Http2::daemon_ = nullptr;

TEST_F(Http2, RoutesAnswerAsOverHttp1) {
  auto client = h2();
  auto stored = client->post("/memories", {{"content", "The staging database moved to the new cluster"}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(stored.http_version, 2);
  const std::string id = stored.json()["id"];
  struct Case {
    std::string method, path, body;
    long status;
    bool same_body;  // false where a read changes what the next one sees (retrievals, times)
  };
  const std::vector<Case> cases{
      {"GET", "/health", "", 200, false},
      {"HEAD", "/health", "", 200, true},
      {"GET", "/memories/" + id, "", 200, false},
      {"POST", "/memories/search", R"({"query":"staging database","mode":"keyword"})", 200, false},
      {"GET", "/memories/tvl_nope", "", 404, true},
      {"GET", "/no/such/route", "", 404, true},
      {"POST", "/memories", "not json", 400, true},
  };
  auto h1 = daemon().client();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto over_h2 = client->send(c.method, c.path, c.body);
    auto over_h1 = h1->send(c.method, c.path, c.body);
    EXPECT_EQ(over_h2.http_version, 2);
    EXPECT_EQ(over_h2.status, c.status);
    EXPECT_TRUE(over_h2.complete);
    // One reply model: the same status, type and body on both protocols.
    EXPECT_EQ(over_h2.status, over_h1.status);
    EXPECT_EQ(over_h2.header("content-type"), over_h1.header("content-type"));
    if (c.method != "HEAD") {
      EXPECT_EQ(over_h2.header("content-length"), std::to_string(over_h2.body.size()));
    }
    if (c.same_body) {
      EXPECT_EQ(over_h2.body, over_h1.body);
    } else {
      EXPECT_EQ(over_h2.json()["id"], over_h1.json()["id"]);
    }
  }

  // The body limit is the same.
  auto big = client->send("POST", "/memories", std::string(10 * 1024 * 1024 + 1, 'a'));
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.json()["error"]["code"], "content_too_large");
}

TEST_F(Http2, ContextStreamArrivesWhole) {
  auto client = h2();
  ASSERT_EQ(client->post("/memories", {{"content", "Streaming over the second protocol works"}}).status, 200);
  auto streamed = client->get("/context/stream?limit=5");
  EXPECT_EQ(streamed.http_version, 2);
  EXPECT_EQ(streamed.status, 200);
  EXPECT_TRUE(streamed.complete);
  EXPECT_EQ(streamed.header("content-type"), "text/event-stream");
  EXPECT_NE(streamed.body.find("event: memory\n"), std::string::npos) << streamed.body;
  EXPECT_NE(streamed.body.find("event: done\n"), std::string::npos) << streamed.body;
}

TEST_F(Http2, EventSocketOverExtendedConnect) {
  H2Client c(daemon().port());
  ASSERT_TRUE(c.connected());
  EXPECT_TRUE(c.connect_protocol_enabled());
  const std::vector<std::pair<std::string, std::string>> headers{{"sec-websocket-version", "13"}, {"origin", origin()}};
  auto ticket = [&] { return daemon().client()->post("/ws/ticket", json::object()).json()["ticket"].get<std::string>(); };

  // The HTTP/2 form's refusals: GET is the wrong method, :protocol must be "websocket".
  const auto get = c.request("GET", "/ws/events?ticket=" + ticket(), headers);
  const auto chat = c.request("CONNECT", "/ws/events?ticket=" + ticket(), headers, {}, false, "chat");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(get).ended && c.stream(chat).ended; }));
  EXPECT_EQ(c.stream(get).status, 405);
  EXPECT_EQ(c.stream(chat).status, 400);
  EXPECT_EQ(json::parse(c.stream(chat).body)["error"]["code"], "bad_request");

  const auto ws = c.request("CONNECT", "/ws/events?ticket=" + ticket(), headers, {}, false, "websocket");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(ws).status != 0; }));
  ASSERT_EQ(c.stream(ws).status, 200);

  auto capture = daemon().client()->post("/memories", {{"content", "An event travels through the tunnel"}});
  ASSERT_EQ(capture.status, 200);
  std::optional<tovrel::test::WsFrame> frame;
  ASSERT_TRUE(c.pump_until([&] { return (frame = tovrel::test::ws_take_frame(c.stream(ws).body)).has_value(); }));
  EXPECT_EQ(frame->opcode, 1);
  EXPECT_EQ(json::parse(frame->payload)["memory"]["id"], capture.json()["id"]);

  c.send(ws, tovrel::test::ws_client_frame(9, "ping over h2"));
  ASSERT_TRUE(c.pump_until([&] { return (frame = tovrel::test::ws_take_frame(c.stream(ws).body)).has_value(); }));
  EXPECT_EQ(frame->opcode, 10);
  EXPECT_EQ(frame->payload, "ping over h2");

  c.send(ws, tovrel::test::ws_client_frame(8, std::string("\x03\xe8", 2)));
  ASSERT_TRUE(c.pump_until([&] { return (frame = tovrel::test::ws_take_frame(c.stream(ws).body)).has_value(); }));
  EXPECT_EQ(frame->opcode, 8);
  EXPECT_EQ(frame->payload, std::string("\x03\xe8", 2));
  EXPECT_TRUE(c.pump_until([&] { return c.stream(ws).ended; }));
  EXPECT_EQ(c.stream(ws).reset, 0u);
}

TEST_F(Http2, BrokenOrHostileConnectionsHarmNoOther) {
  // Garbage after a valid preface: the connection ends, with a GOAWAY.
  {
    H2Client bad(daemon().port());
    bad.send_raw(std::string(64, '\xff'));
    EXPECT_TRUE(bad.pump_until([&] { return bad.goaway_last_stream().has_value(); }));
    EXPECT_NE(bad.goaway_code(), 0u);
  }
  // A preface that is not quite HTTP/2 is read as HTTP/1 and refused.
  EXPECT_EQ(tovrel::test::raw_status(tovrel::test::raw_exchange(daemon().port(), "PRI * HTTP/2.0\r\n\r\nXX\r\n\r\n")), 400);

  // Headers beyond the announced list size: the stream is refused, the connection lives on.
  H2Client c(daemon().port());
  const std::string half(40 * 1024, 'a');
  const auto big = c.request("GET", "/health", {{"x-one", half}, {"x-two", half}});
  ASSERT_TRUE(c.pump_until([&] { return c.stream(big).closed; }));
  EXPECT_NE(c.stream(big).status, 200);
  EXPECT_TRUE(c.stream(big).status == 431 || c.stream(big).reset == 7 /* REFUSED_STREAM */);
  const auto after = c.request("GET", "/health");
  ASSERT_TRUE(c.pump_until([&] { return c.stream(after).ended; }));
  EXPECT_EQ(c.stream(after).status, 200);

  // A flood of opened-and-reset streams ends that connection only.
  H2Client flood(daemon().port());
  for (int i = 0; i < 3000 && !flood.goaway_last_stream(); ++i) {
    const auto id = flood.request("GET", "/health");
    if (id < 0) break;
    flood.reset(id);
    if (i % 100 == 0) flood.pump_until([] { return false; }, 1ms);
  }
  EXPECT_TRUE(flood.pump_until([&] { return flood.goaway_last_stream().has_value(); }));
  auto healthy = h2()->get("/health");
  EXPECT_EQ(healthy.status, 200);
  EXPECT_EQ(healthy.http_version, 2);
}

TEST(Http2Shutdown, GoawayLetsTheStreamUnderWayFinish) {
  tovrel::test::TestDaemon daemon;
  H2Client c(daemon.port());
  const std::string body = json{{"content", "Written while the daemon was stopping"}}.dump();
  // The request is under way: its head is in, its body not yet. The daemon reads frames in
  // order, so the answer to a PING sent after them shows it has the stream.
  const auto id = c.request("POST", "/memories", {{"content-type", "application/json"}}, body.substr(0, 10), false);
  c.ping();
  ASSERT_TRUE(c.pump_until([&] { return c.pings_acked() > 0; }));
  std::optional<int> exit_status;
  std::thread stopper([&] { exit_status = daemon.stop(); });
  ASSERT_TRUE(c.pump_until([&] { return c.goaway_last_stream().has_value(); }));
  EXPECT_EQ(c.goaway_code(), 0u);
  EXPECT_GE(*c.goaway_last_stream(), id);
  c.send(id, body.substr(10), true);
  ASSERT_TRUE(c.pump_until([&] { return c.stream(id).ended; }));
  EXPECT_EQ(c.stream(id).status, 200) << c.stream(id).body;
  EXPECT_EQ(json::parse(c.stream(id).body)["content"], "Written while the daemon was stopping");
  stopper.join();
  EXPECT_EQ(exit_status, 0);
}

}  // namespace
