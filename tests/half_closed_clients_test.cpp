// HTTP/1.1 lets a client shut its sending side once its request is out and wait for the answer
// (`nc -N`, a script whose input has ended). Such a client has not gone: its export is answered
// whole, however large the vault, after an interim 100 (Continue) that the daemon writes to tell it
// from a client that has closed its connection. A client that closes its connection after all is
// then found gone: its export is given up, keeps no ledger rows, and the log says so.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/h2_client.hpp"
#include "support/raw_export.hpp"
#include "support/socket_io.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovrel::test::TestDaemon;

constexpr std::string_view kInterim = "HTTP/1.1 100 Continue\r\n\r\n";

std::string export_request(const json& query) {
  const std::string body = query.dump();
  return "POST /export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

// The answers on one connection, in order, each a status and a dechunked body, with the interim
// answers before them counted apart; nothing for an answer that is not whole.
struct Answers {
  int interims = 0;
  std::vector<std::pair<int, std::string>> finals;
};

Answers read_answers(std::string_view bytes) {
  Answers out;
  while (!bytes.empty()) {
    if (bytes.starts_with(kInterim)) {
      ++out.interims;
      bytes.remove_prefix(kInterim.size());
      continue;
    }
    const auto head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos) break;
    const int status = tovrel::test::raw_status(std::string(bytes.substr(0, head_end)));
    bytes.remove_prefix(head_end + 4);
    const auto last = bytes.find("\r\n0\r\n\r\n");
    if (last == std::string_view::npos) break;
    out.finals.emplace_back(status, tovrel::test::dechunk(bytes.substr(0, last + 7)));
    bytes.remove_prefix(last + 7);
  }
  return out;
}

// Every memory of a vault of 2 000 (a selection of several steps and a ledger of several pages,
// during which a daemon that took the end of the client's stream for its leaving gave the export
// up), sent alone or two ahead of each other, then the sending side shut.
TEST(HalfClosedClients, AnExportSentWholeThenHalfClosedIsAnsweredWhole) {
  constexpr int kMemories = 2000;
  TestDaemon daemon;
  ASSERT_TRUE(tovrel::test::import_memories(daemon, kMemories, 200));
  struct Case {
    std::string name;
    int exports;
  };
  const std::vector<Case> cases = {{"one export", 1}, {"two exports, the second sent ahead", 2}};
  std::int64_t rows = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int fd = tovrel::test::connect_loopback(daemon.port());
    ASSERT_GE(fd, 0);
    std::string requests;
    for (int i = 0; i < c.exports; ++i) requests += export_request(json::object());
    ASSERT_TRUE(tovrel::test::send_all(fd, requests));
    ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
    std::string received;
    EXPECT_EQ(tovrel::test::read_paced(fd, received, tovrel::test::kFullSpeed, 120s), tovrel::test::ReadEnd::Closed);
    ::close(fd);
    const Answers answers = read_answers(received);
    ASSERT_EQ(answers.finals.size(), static_cast<std::size_t>(c.exports))
        << received.size() << " bytes: " << received.substr(0, 300);
    for (const auto& [status, body] : answers.finals) {
      EXPECT_EQ(status, 200);
      const json doc = json::parse(body, nullptr, false);
      ASSERT_FALSE(doc.is_discarded()) << body.substr(0, 300);
      EXPECT_EQ(doc["count"], kMemories);
      std::set<std::string> ids;
      for (const json& m : doc["memories"]) ids.insert(m["id"].get<std::string>());
      EXPECT_EQ(ids.size(), static_cast<std::size_t>(kMemories));
    }
    rows += static_cast<std::int64_t>(kMemories) * c.exports;
  }
  ASSERT_EQ(daemon.stop(), 0);
  EXPECT_EQ(tovrel::test::ledger_rows(daemon.vault(), "export"), rows);
}

// An export that waits for its turn (sixteen exports hold every read, their clients taking
// nothing), its client half-closed and still there to read: the daemon keeps the export. Once the
// client closes its connection, the daemon's next interim answer is refused, the export is given
// up without a ledger row, and the log says so at INFO.
TEST(HalfClosedClients, AHalfClosedClientThatThenLeavesIsGivenUp) {
  constexpr int kMemories = 500;
  TestDaemon daemon;
  // Documents of 2 MB: more than the connections' buffers take while nobody reads.
  ASSERT_TRUE(tovrel::test::import_memories(daemon, kMemories, 4000));
  std::optional<tovrel::test::H2Client> holders(std::in_place, daemon.port(), 0);
  std::vector<std::int32_t> held;
  for (int i = 0; i < 16; ++i) {
    held.push_back(holders->request("POST", "/export", {{"content-type", "application/json"}}, "{}"));
  }
  const auto all_held = [&] {
    for (std::int32_t s : held) {
      if (holders->stream(s).status != 200 || holders->stream(s).closed) return false;
    }
    return true;
  };
  ASSERT_TRUE(holders->pump_until(all_held, 120s));

  const int fd = tovrel::test::connect_loopback(daemon.port());
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(tovrel::test::send_all(fd, export_request(json::object())));
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  std::string received;
  tovrel::test::read_paced(fd, received, tovrel::test::kFullSpeed, 60s,
                           [](const std::string& got) { return got.size() >= kInterim.size(); });
  ASSERT_EQ(received, kInterim) << "the export was not kept for its half-closed client";
  ::close(fd);

  constexpr std::string_view kGivenUp = "the client went before its answer";
  ASSERT_TRUE(tovrel::test::eventually(
      [&] { return daemon.process().out().find(kGivenUp) != std::string::npos; }, 60s))
      << daemon.process().out().substr(0, 4000);
  const std::string out = daemon.process().out();
  const auto at = out.find(kGivenUp);
  const auto begin = out.rfind('\n', at) + 1;
  const std::string line = out.substr(begin, out.find('\n', at) - begin);
  EXPECT_NE(line.find(" INFO "), std::string::npos) << line;
  EXPECT_NE(line.find("path=/export"), std::string::npos) << line;
  // The export was given up while it waited: the reads it waited for are still held.
  holders->pump_until([] { return false; }, 10ms);
  EXPECT_TRUE(all_held());
  holders.reset();
  ASSERT_EQ(daemon.stop(), 0);
  EXPECT_EQ(tovrel::test::ledger_rows(daemon.vault(), "export"), 16 * kMemories);
}

}  // namespace
