// Hostile HTTP/2 clients against a daemon with one-second deadlines: uploads and header blocks
// that never finish, clients that take no reply or take it a byte at a time, WebSocket frames
// the protocol forbids or that never end. None of them takes the service from other clients,
// holds a slot, budget or reply memory past its deadline, or keeps SIGTERM from ending the
// process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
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
using tovrel::test::TestDaemon;

constexpr std::uint32_t kCancel = 8;         // RST_STREAM's CANCEL
constexpr std::uint32_t kRefusedStream = 7;  // not processed: the client may send it again
constexpr std::size_t kTenMiB = 10 * 1024 * 1024;

tovrel::test::DaemonOptions short_deadlines(tovrel::test::EnvChanges more = {}) {
  tovrel::test::DaemonOptions options;
  options.env = std::move(more);
  options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = "1";
  return options;
}

// One HTTP/2 frame as it travels: 9-byte head, then the payload.
std::string h2_frame(std::uint8_t type, std::uint8_t flags, std::uint32_t stream, const std::string& payload) {
  std::string f;
  const auto n = payload.size();
  f.push_back(static_cast<char>((n >> 16) & 0xff));
  f.push_back(static_cast<char>((n >> 8) & 0xff));
  f.push_back(static_cast<char>(n & 0xff));
  f.push_back(static_cast<char>(type));
  f.push_back(static_cast<char>(flags));
  for (int shift = 24; shift >= 0; shift -= 8) f.push_back(static_cast<char>((stream >> shift) & 0xff));
  return f + payload;
}

// ":method GET", ":scheme http", ":path /" from the static table.
const std::string kGetRoot = "\x82\x86\x84";

// Resident memory of a process in bytes.
std::size_t resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6)) * 1024;
  }
  return 0;
}

// Pumps every client until `done` holds or `timeout` passes.
bool pump_all(std::vector<std::unique_ptr<H2Client>>& clients, const std::function<bool()>& done,
              std::chrono::milliseconds timeout, const std::function<void()>& each_turn = {}) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    for (auto& c : clients) c->pump_until([] { return false; }, 5ms);
    if (each_turn) each_turn();
  }
  return true;
}

std::string ws_ticket(TestDaemon& daemon) {
  return daemon.client()->post("/ws/ticket", json::object()).json()["ticket"].get<std::string>();
}

// An event WebSocket over an extended CONNECT stream of `c`; its stream id once accepted.
std::int32_t open_tunnel(TestDaemon& daemon, H2Client& c) {
  const std::vector<std::pair<std::string, std::string>> headers{
      {"sec-websocket-version", "13"}, {"origin", "http://127.0.0.1:" + std::to_string(daemon.port())}};
  const auto id = c.request("CONNECT", "/ws/events?ticket=" + ws_ticket(daemon), headers, {}, false, "websocket");
  EXPECT_TRUE(c.pump_until([&] { return c.stream(id).status != 0; }));
  EXPECT_EQ(c.stream(id).status, 200);
  return id;
}

// Opens the window of each of `ids` (and of the connection) by one byte every 50 ms until all
// of them are closed (true) or `bound` passes.
bool trickle_until_closed(H2Client& c, const std::vector<std::int32_t>& ids, std::chrono::milliseconds bound) {
  const auto all_closed = [&] { return std::all_of(ids.begin(), ids.end(), [&](auto s) { return c.stream(s).closed; }); };
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!all_closed() && std::chrono::steady_clock::now() < end) {
    for (auto s : ids) {
      if (!c.stream(s).closed) c.window_update(s, 1);
    }
    c.window_update(0, 1);
    c.pump_until(all_closed, 50ms);
  }
  return all_closed();
}

class Http2Hostile : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { daemon_ = new TestDaemon(short_deadlines()); }
  static void TearDownTestSuite() {
    delete daemon_;
    daemon_ = nullptr;
  }
  static TestDaemon& daemon() { return *daemon_; }
  // A small capture from a fresh client: its status (0 when no answer came within 2 seconds).
  static long other_post(bool http2) {
    auto client = daemon().client();
    client->use_http2(http2);
    client->set_timeout(2s);
    return client->post("/memories", {{"content", "Another client writes while the attack runs"}}).status;
  }

  static TestDaemon* daemon_;
};
TestDaemon* Http2Hostile::daemon_ = nullptr;

TEST_F(Http2Hostile, StalledUploadsAreResetAtTheirDeadline) {
  struct Case {
    std::string name;
    int connections;
    int streams;                          // per connection
    std::optional<std::size_t> declared;  // Content-Length sent with the head
  };
  // Nothing has arrived, so nothing is reserved, whatever the heads declare: other clients
  // are served meanwhile, and every stream is reset at its deadline.
  const std::vector<Case> cases{
      {"unknown length, no data", 1, 16, std::nullopt},
      {"declared 10 MiB on one connection", 1, 16, kTenMiB},
      {"declared 10 MiB on four connections", 4, 4, kTenMiB},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::unique_ptr<H2Client>> attackers;
    std::vector<std::pair<H2Client*, std::int32_t>> streams;
    std::vector<std::pair<std::string, std::string>> headers{{"content-type", "application/json"}};
    if (c.declared) headers.emplace_back("content-length", std::to_string(*c.declared));
    for (int i = 0; i < c.connections; ++i) {
      attackers.push_back(std::make_unique<H2Client>(daemon().port()));
      for (int j = 0; j < c.streams; ++j) {
        streams.emplace_back(attackers.back().get(), attackers.back()->request("POST", "/memories", headers, {}, false));
      }
    }
    // A PING answered: every head before it has been read.
    for (auto& a : attackers) a->ping();
    ASSERT_TRUE(pump_all(
        attackers,
        [&] { return std::all_of(attackers.begin(), attackers.end(), [](auto& a) { return a->pings_acked() > 0; }); },
        2s));

    EXPECT_EQ(other_post(false), 200);
    EXPECT_EQ(other_post(true), 200);

    const auto all_closed = [&] {
      return std::all_of(streams.begin(), streams.end(), [](auto& s) { return s.first->stream(s.second).closed; });
    };
    ASSERT_TRUE(pump_all(attackers, all_closed, 5s));
    for (auto& [client, id] : streams) {
      EXPECT_EQ(client->stream(id).status, 0);
      EXPECT_EQ(client->stream(id).reset, kCancel);
    }
  }
}

// Clients that open the window of a reply one byte at a time: any byte used to count as
// progress, so a reply that moved a byte every two seconds was never reset and its connection
// never idle. Now a reply moves at the minimum rate or its stream is reset at the deadline,
// and the connection, with nothing left under way, is closed.
TEST_F(Http2Hostile, RepliesTakenAByteAtATimeAreResetAtTheDeadline) {
  auto writer = daemon().client();
  std::string content = "A memory read back a byte at a time: ";
  while (content.size() < 300'000) content += "lorem ipsum dolor sit amet ";
  auto stored = writer->post("/memories", {{"content", content}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::string id = stored.json()["id"];

  struct Case {
    std::string name;
    // Opens the streams that take their replies slowly.
    std::function<std::vector<std::int32_t>(H2Client&)> open;
  };
  const std::vector<Case> cases{
      {"a whole reply",
       [&](H2Client& c) {
         return std::vector<std::int32_t>{c.request("GET", "/memories/" + id), c.request("GET", "/memories/" + id)};
       }},
      {"the context stream",
       [&](H2Client& c) { return std::vector<std::int32_t>{c.request("GET", "/context/stream?limit=4")}; }},
      {"an event tunnel",
       [&](H2Client& c) {
         const auto ws = open_tunnel(daemon(), c);
         // An event of about the size of the memory, for the tunnel to send.
         std::string other = "An event for the tunnel: ";
         while (other.size() < 300'000) other += "consectetur adipiscing elit ";
         const auto captured = writer->post("/memories", {{"content", other}});
         EXPECT_EQ(captured.status, 200);
         EXPECT_FALSE(captured.json().value("skipped", true)) << captured.body.substr(0, 200);
         return std::vector<std::int32_t>{ws};
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    H2Client c(daemon().port(), 0);
    const auto ids = k.open(c);
    ASSERT_TRUE(trickle_until_closed(c, ids, 15s)) << "a reply taken a byte at a time was never reset";
    for (auto s : ids) {
      EXPECT_EQ(c.stream(s).status, 200);
      EXPECT_EQ(c.stream(s).reset, kCancel);
      EXPECT_FALSE(c.stream(s).body.empty()) << "the window was opened, so bytes came";
    }
    // Nothing is under way any more: the connection is closed as idle, its slot free.
    EXPECT_TRUE(c.pump_until([&] { return c.peer_closed(); }, 10s));
  }
}

// Clients that open a whole 64 KiB of window at once, every 0.8 deadline: each piece is taken
// as soon as it is allowed, which emptied the reply's queue, and an emptied queue used to start
// the reply's pace over; so a client reading at a twenty-fifth of the minimum rate was never
// reset, and held its stream (and its slot, its queue, its export) for as long as it liked.
// What a client takes late now earns only its worth at the rate: the stream is reset at about
// the deadline, after the first piece or two. A deadline of 2 seconds and a minimum rate of
// 1 MiB/s: 64 KiB every 1.6 seconds is 40 KiB/s.
TEST(Http2Window, AWholeWindowEveryFourFifthsOfTheDeadlineIsResetNearIt) {
  tovrel::test::DaemonOptions options;
  options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = "2";
  options.env["TOVRELD_HTTP_MIN_RATE"] = "1048576";
  TestDaemon daemon(options);
  // 1.6 MB of memories: more than twelve windows' worth, in every reply below.
  constexpr std::size_t kMemories = 40;
  constexpr std::size_t kContent = 40'000;
  ASSERT_TRUE(tovrel::test::import_memories(daemon, kMemories, kContent));
  constexpr std::int32_t kWindow = 64 * 1024;

  struct Case {
    std::string name;
    std::function<std::int32_t(H2Client&)> open;
  };
  std::thread capturing;
  const std::vector<Case> cases{
      {"the context stream", [](H2Client& c) { return c.request("GET", "/context/stream?limit=200"); }},
      {"an export",
       [](H2Client& c) { return c.request("POST", "/export", {{"content-type", "application/json"}}, "{}"); }},
      {"an event tunnel",
       [&](H2Client& c) {
         const auto ws = open_tunnel(daemon, c);
         // The events come while the client takes its windows.
         capturing = std::thread([&daemon] {
           auto writer = daemon.client();
           for (std::size_t i = 0; i < kMemories; ++i) {
             const auto content = tovrel::test::memory_text(kMemories + i, kContent);
             EXPECT_EQ(writer->post("/memories", {{"content", content}}).status, 200);
           }
         });
         return ws;
       }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    H2Client c(daemon.port(), 0);
    const auto id = k.open(c);
    const auto closed = [&] { return c.stream(id).closed; };
    // The connection's window is opened wide once: each stream window then takes exactly the
    // 64 KiB the reply has queued. Twelve windows would be 768 KiB at 40 KiB/s; the stream must
    // not get that far.
    c.window_update(0, 1 << 30);
    for (int i = 0; i < 12 && !closed(); ++i) {
      c.pump_until(closed, 1600ms);
      if (closed()) break;
      c.window_update(id, kWindow);
    }
    if (capturing.joinable()) capturing.join();
    ASSERT_TRUE(c.pump_until(closed, 5s)) << "received " << c.stream(id).body.size() << " bytes and still open";
    EXPECT_EQ(c.stream(id).status, 200);
    EXPECT_EQ(c.stream(id).reset, kCancel);
    EXPECT_FALSE(c.stream(id).ended);
    EXPECT_LE(c.stream(id).body.size(), 2u * kWindow) << "reset only after more than two windows";
  }
}

// Complete requests waiting for a handler while the connection's replies wait for a client that
// takes them a byte at a time: they are refused (or started once those replies are reset), and
// none of them keeps its body.
TEST_F(Http2Hostile, ACompleteRequestWaitingBehindTheBacklogHasADeadline) {
  auto writer = daemon().client();
  std::string content = "Backlog memory: ";
  while (content.size() < 700'000) content += "lorem ipsum dolor sit amet ";
  auto stored = writer->post("/memories", {{"content", content}});
  ASSERT_EQ(stored.status, 200) << stored.body;
  const std::string id = stored.json()["id"];

  H2Client c(daemon().port(), 0);
  // Two replies of 700 KB: more than the connection's backlog of 1 MiB, so no further
  // handler starts.
  std::vector<std::int32_t> backlog{c.request("GET", "/memories/" + id), c.request("GET", "/memories/" + id)};
  c.ping();
  ASSERT_TRUE(c.pump_until([&] { return c.stream(backlog[0]).status != 0 && c.stream(backlog[1]).status != 0; }, 5s));
  std::vector<std::int32_t> waiting;
  const std::string body(1024 * 1024, ' ');
  for (int i = 0; i < 4; ++i) waiting.push_back(c.request("POST", "/nowhere", {{"content-type", "application/json"}}, body));
  std::vector<std::int32_t> all = backlog;
  all.insert(all.end(), waiting.begin(), waiting.end());
  ASSERT_TRUE(trickle_until_closed(c, all, 15s)) << "requests waiting behind the backlog were never refused nor started";
  for (auto s : backlog) EXPECT_EQ(c.stream(s).reset, kCancel);
  for (auto s : waiting) {
    // Refused at the deadline, or started once the backlog was reset (its own short reply then
    // taken a byte at a time, or reset in turn).
    const auto& st = c.stream(s);
    EXPECT_TRUE((st.status == 0 && st.reset == kRefusedStream) || st.status == 404)
        << "status " << st.status << ", reset " << st.reset;
  }
}

TEST_F(Http2Hostile, ZeroWindowRepliesAreResetAndTheirMemoryBounded) {
  // Memories of about a megabyte, each read back whole.
  std::vector<std::string> ids;
  auto writer = daemon().client();
  for (int i = 0; i < 2; ++i) {
    std::string content = "Large memory " + std::to_string(i) + ": ";
    while (content.size() < 1'000'000) content += "lorem ipsum dolor sit amet ";
    content.resize(1'000'000);  // the most a memory's content may hold
    auto stored = writer->post("/memories", {{"content", content}});
    ASSERT_EQ(stored.status, 200) << stored.body;
    ids.push_back(stored.json()["id"]);
  }
  const pid_t pid = daemon().process().pid();
  const std::size_t before = resident_bytes(pid);

  // Two clients that announce a zero window: the heads come, the bodies never can.
  std::vector<std::unique_ptr<H2Client>> clients;
  std::vector<std::pair<H2Client*, std::int32_t>> streams;
  for (int i = 0; i < 2; ++i) {
    clients.push_back(std::make_unique<H2Client>(daemon().port(), 0));
    for (int j = 0; j < 64; ++j) streams.emplace_back(clients.back().get(), clients.back()->request("GET", "/memories/" + ids[j % ids.size()]));
  }
  const auto context = clients.front()->request("GET", "/context/stream?limit=4");
  std::size_t peak = before;
  const bool done = pump_all(
      clients,
      [&] {
        return clients.front()->stream(context).closed &&
               std::all_of(streams.begin(), streams.end(), [](auto& s) { return s.first->stream(s.second).closed; });
      },
      15s, [&] { peak = std::max(peak, resident_bytes(pid)); });
  ASSERT_TRUE(done);
  // Each reply was reset at the deadline, or, while the replies before it waited for the client,
  // its request was refused without being processed.
  for (auto& [client, id] : streams) {
    const auto& st = client->stream(id);
    EXPECT_TRUE((st.status == 200 && st.reset == kCancel) || (st.status == 0 && st.reset == kRefusedStream))
        << "status " << st.status << ", reset " << st.reset;
  }
  const auto& ctx = clients.front()->stream(context);
  EXPECT_TRUE((ctx.status == 200 && ctx.reset == kCancel) || (ctx.status == 0 && ctx.reset == kRefusedStream))
      << "status " << ctx.status << ", reset " << ctx.reset;
  // 128 replies of a megabyte were asked for; no more than a few dozen were ever held.
  EXPECT_LT(peak - before, 96u * 1024 * 1024) << "peak " << peak << ", before " << before;
  // The connections serve on (a reply without a body needs no window).
  const auto after = clients.back()->request("HEAD", "/health");
  ASSERT_TRUE(clients.back()->pump_until([&] { return clients.back()->stream(after).ended; }));
  EXPECT_EQ(clients.back()->stream(after).status, 200);
}

// Tunnels whose client opens no window: each holds the one event frame it is sending (the
// message, queued piece by piece, not copied whole into a frame besides) until its reply
// deadline resets it.
TEST_F(Http2Hostile, TunnelsNobodyReadsHoldOneCopyOfTheirEvent) {
  constexpr int kTunnels = 48;
  std::string content;
  while (content.size() < 3'000'000) content += "sed do eiusmod tempor incididunt ";
  // A memory's content holds at most 1 000 000 bytes: the rest of the 3 MB rides in its context.
  const auto large = [&](const std::string& head) {
    return json{{"content", head + content.substr(0, 990'000)}, {"context", {{"notes", content.substr(990'000)}}}};
  };
  // A capture of the same size first: what capturing it costs is in the baseline.
  auto writer = daemon().client();
  ASSERT_EQ(writer->post("/memories", large("A first large memory: ")).status, 200);
  H2Client c(daemon().port(), 0);
  std::vector<std::int32_t> tunnels;
  for (int i = 0; i < kTunnels; ++i) tunnels.push_back(open_tunnel(daemon(), c));
  const pid_t pid = daemon().process().pid();
  const std::size_t before = resident_bytes(pid);
  ASSERT_EQ(writer->post("/memories", large("An event every tunnel must send: ")).status, 200);
  std::size_t peak = before;
  const bool reset = c.pump_until([&] {
    peak = std::max(peak, resident_bytes(pid));
    return std::all_of(tunnels.begin(), tunnels.end(), [&](auto id) { return c.stream(id).closed; });
  }, 15s);
  ASSERT_TRUE(reset);
  for (auto id : tunnels) EXPECT_EQ(c.stream(id).reset, kCancel);
  // One copy of a 3 MB event a tunnel is 144 MB, two would be 288 MB; the rest is what building
  // each tunnel's copy leaves in the allocator.
  EXPECT_LT(peak - before, 270u * 1000 * 1000) << "peak " << peak << ", before " << before;
}

TEST_F(Http2Hostile, TunnelTakesAWholeLargestMessageAndTheConnectionGoesOn) {
  H2Client c(daemon().port());
  const auto ws = open_tunnel(daemon(), c);
  // 65 536 bytes: the message limit, in a frame of 65 550 bytes, more than the first window.
  c.send(ws, tovrel::test::ws_client_frame(1, std::string(65536, 'm')));
  c.send(ws, tovrel::test::ws_client_frame(9, "after the large one"));
  std::optional<tovrel::test::WsFrame> frame;
  ASSERT_TRUE(c.pump_until([&] { return (frame = tovrel::test::ws_take_frame(c.stream(ws).body)).has_value(); }, 5s));
  EXPECT_EQ(frame->opcode, 10);
  EXPECT_EQ(frame->payload, "after the large one");
  // The connection's window is open for request bodies too.
  const std::string body = json{{"content", "Sent beside a tunnel that took a large message"}}.dump();
  const auto post = c.request("POST", "/memories", {{"content-type", "application/json"}}, body);
  ASSERT_TRUE(c.pump_until([&] { return c.stream(post).ended; }, 5s));
  EXPECT_EQ(c.stream(post).status, 200) << c.stream(post).body;
}

TEST_F(Http2Hostile, TunnelRefusesFramesTheProtocolForbids) {
  const std::string protocol_error("\x03\xea", 2);  // close 1002
  const std::string too_big("\x03\xf1", 2);         // close 1009
  auto with_rsv1 = tovrel::test::ws_client_frame(1, "compressed?");
  with_rsv1[0] = static_cast<char>(with_rsv1[0] | 0x40);
  struct Case {
    std::string name;
    std::string frame;
    std::string close;  // the close frame's payload
  };
  const std::vector<Case> cases{
      {"ping of 1000 bytes", tovrel::test::ws_client_frame(9, std::string(1000, 'p')), protocol_error},
      {"ping without FIN", tovrel::test::ws_client_frame(9, "part", false), protocol_error},
      {"close with a 1-byte payload", tovrel::test::ws_client_frame(8, "\x03"), protocol_error},
      {"close code 1005", tovrel::test::ws_client_frame(8, std::string("\x03\xed", 2)), protocol_error},
      {"close code 5000", tovrel::test::ws_client_frame(8, std::string("\x13\x88", 2)), protocol_error},
      {"close reason not UTF-8", tovrel::test::ws_client_frame(8, std::string("\x03\xe8\xff", 3)), protocol_error},
      {"reserved opcode 3", tovrel::test::ws_client_frame(3, "data"), protocol_error},
      {"reserved control opcode 11", tovrel::test::ws_client_frame(11, ""), protocol_error},
      {"RSV1 set", with_rsv1, protocol_error},
      {"continuation with no message begun", tovrel::test::ws_client_frame(0, "orphan"), protocol_error},
      {"unmasked frame", std::string("\x81\x05hello", 7), protocol_error},
      // Only the head and a little of a frame over the 64 KiB limit: it is refused unread.
      {"frame over 64 KiB", tovrel::test::ws_client_frame(2, std::string(70'000, 'b')).substr(0, 100), too_big},
      {"message over 64 KiB in two frames",
       tovrel::test::ws_client_frame(2, std::string(40'000, 'b'), false) +
           tovrel::test::ws_client_frame(0, std::string(40'000, 'b')),
       too_big},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    H2Client c(daemon().port());
    const auto ws = open_tunnel(daemon(), c);
    c.send(ws, k.frame);
    std::optional<tovrel::test::WsFrame> frame;
    ASSERT_TRUE(c.pump_until([&] { return (frame = tovrel::test::ws_take_frame(c.stream(ws).body)).has_value(); }, 5s));
    EXPECT_EQ(frame->opcode, 8);
    EXPECT_EQ(frame->payload, k.close);
    // The close frame ends the server's side; the reset that follows stops the client's.
    EXPECT_TRUE(c.pump_until([&] { return c.stream(ws).closed; }, 5s));
    EXPECT_TRUE(c.stream(ws).ended);
    EXPECT_EQ(c.stream(ws).reset, kCancel);
  }
  // A close with a code of the application range is answered with the same code.
  H2Client c(daemon().port());
  const auto ws = open_tunnel(daemon(), c);
  c.send(ws, tovrel::test::ws_client_frame(8, std::string("\x0f\xa0", 2)));  // 4000
  std::optional<tovrel::test::WsFrame> frame;
  ASSERT_TRUE(c.pump_until([&] { return (frame = tovrel::test::ws_take_frame(c.stream(ws).body)).has_value(); }, 5s));
  EXPECT_EQ(frame->opcode, 8);
  EXPECT_EQ(frame->payload, std::string("\x0f\xa0", 2));
}

TEST_F(Http2Hostile, AFrameOrMessageThatNeverEndsIsCut) {
  struct Case {
    std::string name;
    std::string first;  // sent once
    std::string each;   // sent at every turn after it
  };
  const std::vector<Case> cases{
      // Empty continuations keep coming, none of them the last.
      {"fragmented message", tovrel::test::ws_client_frame(1, "begun", false), tovrel::test::ws_client_frame(0, "", false)},
      // A frame that declares 60 000 bytes, and its payload a byte at a time.
      {"frame cut short", tovrel::test::ws_client_frame(2, std::string(60'000, 'f')).substr(0, 24), "f"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    H2Client c(daemon().port());
    const auto ws = open_tunnel(daemon(), c);
    c.send(ws, k.first);
    const bool cut = c.pump_until([&] {
      c.send(ws, k.each);
      return c.stream(ws).closed;
    }, 5s);
    ASSERT_TRUE(cut);
    EXPECT_EQ(c.stream(ws).reset, kCancel);
  }
}

// A pong asked for while a large event waits for the client's window goes out after the
// event's frame, never inside it.
// (The default deadlines: the frame waits on the test's window, not on the reply deadline.)
TEST(Http2Tunnel, APongWaitsForTheFrameUnderWay) {
  TestDaemon daemon;
  H2Client c(daemon.port(), 1000);
  const auto ws = open_tunnel(daemon, c);
  std::string content;
  while (content.size() < 200'000) content += "ut labore et dolore magna aliqua ";
  ASSERT_EQ(daemon.client()->post("/memories", {{"content", content}}).status, 200);
  // The event's frame has begun: the window lets a part of it through.
  ASSERT_TRUE(c.pump_until([&] { return c.stream(ws).body.size() >= 1000; }, 5s));
  c.send(ws, tovrel::test::ws_client_frame(9, "are you there"));
  c.ping();
  ASSERT_TRUE(c.pump_until([&] { return c.pings_acked() > 0; }, 5s));
  c.window_update(ws, 1 << 20);
  c.window_update(0, 1 << 20);
  std::vector<tovrel::test::WsFrame> frames;
  ASSERT_TRUE(c.pump_until([&] {
    while (auto f = tovrel::test::ws_take_frame(c.stream(ws).body)) frames.push_back(*f);
    return frames.size() >= 2;
  }, 10s));
  EXPECT_EQ(frames[0].opcode, 1);
  EXPECT_NE(frames[0].payload.find(content.substr(0, 1000)), std::string::npos);
  EXPECT_EQ(frames[1].opcode, 10);
  EXPECT_EQ(frames[1].payload, "are you there");
}

// Connections that never finish a request hold their slots only until the deadline. The cap is
// lowered so that the attack fills every slot with few connections.
TEST(Http2StalledConnections, SlotsAreFreedAtTheDeadline) {
  TestDaemon daemon(short_deadlines({{"TOVRELD_HTTP_MAX_CONNECTIONS", "24"}}));
  struct Case {
    std::string name;
    std::function<void(H2Client&)> stall;
  };
  const std::vector<Case> cases{
      {"header block without END_HEADERS",
       [](H2Client& c) { c.send_raw(h2_frame(1, 0x1 /* END_STREAM */, 1, kGetRoot)); }},
      {"frame cut short", [](H2Client& c) { c.send_raw(h2_frame(1, 0x5, 1, kGetRoot + "\x41").substr(0, 11)); }},
      {"request body never sent", [](H2Client& c) { c.request("POST", "/memories", {}, {}, false); }},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    std::vector<std::unique_ptr<H2Client>> attackers;
    for (int i = 0; i < 24; ++i) {
      attackers.push_back(std::make_unique<H2Client>(daemon.port()));
      k.stall(*attackers.back());
    }
    tovrel::test::HttpClient probe(daemon.port());
    probe.set_timeout(2s);
    EXPECT_EQ(probe.get("/health").status, 503) << "the attack did not fill the slots";
    EXPECT_TRUE(pump_all(
        attackers,
        [&] { return std::all_of(attackers.begin(), attackers.end(), [](auto& a) { return a->peer_closed(); }); },
        4s));
    // Without keep-alive, so that the probe leaves no connection behind for the next case.
    EXPECT_EQ(probe.send("GET", "/health", {}, {"Connection: close"}).status, 200);
  }
}

// SIGTERM while an attack is under way (with the default deadlines, so that no attack ends by
// itself first): the process exits by the drain deadline (ten seconds). The cases run side by
// side, one daemon each.
TEST(Http2Shutdown, SigtermEndsTheProcessDuringEachAttack) {
  struct Case {
    std::string name;
    std::function<void(TestDaemon&, std::vector<std::unique_ptr<H2Client>>&)> attack;
  };
  const std::vector<Case> cases{
      {"stalled uploads",
       [](TestDaemon& d, auto& clients) {
         clients.push_back(std::make_unique<H2Client>(d.port()));
         for (int i = 0; i < 16; ++i) clients.back()->request("POST", "/memories", {}, {}, false);
       }},
      {"unfinished header block",
       [](TestDaemon& d, auto& clients) {
         clients.push_back(std::make_unique<H2Client>(d.port()));
         clients.back()->send_raw(h2_frame(1, 0x1, 1, kGetRoot));
       }},
      {"zero window", [](TestDaemon& d, auto& clients) {
         clients.push_back(std::make_unique<H2Client>(d.port(), 0));
         for (int i = 0; i < 32; ++i) clients.back()->request("GET", "/context/stream?limit=10");
       }},
      {"open tunnel", [](TestDaemon& d, auto& clients) {
         clients.push_back(std::make_unique<H2Client>(d.port()));
         open_tunnel(d, *clients.back());
       }},
  };
  std::vector<std::thread> runs;
  for (const auto& k : cases) {
    runs.emplace_back([&k] {
      SCOPED_TRACE(k.name);
      TestDaemon daemon;
      std::vector<std::unique_ptr<H2Client>> clients;
      k.attack(daemon, clients);
      pump_all(clients, [] { return false; }, 200ms);
      std::optional<int> status;
      std::atomic<bool> stopped{false};
      std::thread stopper([&] {
        status = daemon.stop(12s);
        stopped = true;
      });
      pump_all(clients, [&] { return stopped.load(); }, 12s);
      stopper.join();
      EXPECT_EQ(status, 0);
    });
  }
  for (auto& run : runs) run.join();
}

}  // namespace
