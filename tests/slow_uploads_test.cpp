// Uploads that hold the body budget without delivering, over HTTP/1.1 and HTTP/2: bodies that
// are declared and never sent, and bodies that crawl below the minimum rate. A body holds what
// has arrived of it, an upload that falls behind the rate is cut after its grace, and other
// clients' requests go on being served.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/h2_client.hpp"
#include "support/socket_io.hpp"
#include "support/wait.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::test::H2Client;
using tovrel::test::TestDaemon;

constexpr std::uint32_t kCancel = 8;   // RST_STREAM's CANCEL
constexpr std::uint32_t kRefused = 7;  // REFUSED_STREAM
constexpr std::size_t kTenMiB = 10 * 1024 * 1024;

// An HTTP/1.1 upload on a raw connection: the head, then whatever the test sends.
class RawUpload {
 public:
  RawUpload(std::uint16_t port, std::size_t declared) {
    fd_ = tovrel::test::connect_loopback(port);
    if (fd_ < 0) return;
    send("POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(declared) + "\r\n\r\n");
  }
  ~RawUpload() { ::close(fd_); }
  RawUpload(const RawUpload&) = delete;
  RawUpload& operator=(const RawUpload&) = delete;

  // Sends all of `bytes` (blocking); false once the server has cut the connection.
  bool send(const std::string& bytes) { return tovrel::test::send_all(fd_, bytes); }
  // Waits up to `timeout` for any of `uploads` to have something to read (an answer, the end).
  static bool wait_for_any(const std::vector<std::unique_ptr<RawUpload>>& uploads, std::chrono::milliseconds timeout) {
    std::vector<pollfd> fds;
    for (const auto& u : uploads) {
      if (!u->closed_) fds.push_back({u->fd_, POLLIN, 0});
    }
    return ::poll(fds.data(), fds.size(), static_cast<int>(timeout.count())) > 0;
  }
  // True once the server has closed the connection (whatever it answered first).
  bool closed_by_server() {
    char buf[4096];
    while (!closed_) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) continue;
      closed_ = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
      break;
    }
    return closed_;
  }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

// A request from a fresh client: its status (0 when no answer came in time).
long other_request(const TestDaemon& daemon, bool http2, const std::string& path, const std::string& body) {
  auto client = daemon.client();
  client->use_http2(http2);
  client->set_timeout(5s);
  return client->send("POST", path, body).status;
}

long other_capture(const TestDaemon& daemon, bool http2) {
  return other_request(daemon, http2, "/memories",
                       nlohmann::json{{"content", "Another client writes while uploads stall"}}.dump());
}

// The attack of one protocol: opens uploads, sends them something each turn, and re-opens the
// ones the server cut.
struct Attack {
  virtual ~Attack() = default;
  virtual void open_all() = 0;
  // One turn: pump, send each open upload `trickle`, re-open the cut ones; how many were cut.
  virtual int turn(const std::string& trickle) = 0;
};

class RawAttack final : public Attack {
 public:
  RawAttack(std::uint16_t port, int uploads, std::size_t declared) : port_(port), count_(uploads), declared_(declared) {}
  void open_all() override {
    for (int i = 0; i < count_; ++i) uploads_.push_back(std::make_unique<RawUpload>(port_, declared_));
  }
  int turn(const std::string& trickle) override {
    int cut = 0;
    for (auto& u : uploads_) {
      if (u->closed_by_server() || (!trickle.empty() && !u->send(trickle))) {
        u = std::make_unique<RawUpload>(port_, declared_);
        ++cut;
      }
    }
    return cut;
  }

 private:
  std::uint16_t port_;
  int count_;
  std::size_t declared_;
  std::vector<std::unique_ptr<RawUpload>> uploads_;
};

class H2Attack final : public Attack {
 public:
  H2Attack(std::uint16_t port, int connections, int streams, std::size_t declared)
      : port_(port), connections_(connections), streams_(streams), declared_(declared) {}
  void open_all() override {
    for (int i = 0; i < connections_; ++i) {
      clients_.push_back(std::make_unique<H2Client>(port_));
      ids_.emplace_back(streams_, -1);
      for (auto& id : ids_.back()) id = open(*clients_.back());
    }
  }
  int turn(const std::string& trickle) override {
    int cut = 0;
    for (auto& c : clients_) c->pump_until([] { return false; }, 5ms);
    for (std::size_t k = 0; k < clients_.size(); ++k) {
      auto& c = clients_[k];
      for (auto& id : ids_[k]) {
        const auto& st = c->stream(id);
        if (st.closed) {
          // Cut at the deadline; or, opened on a connection closing for idleness (streams that
          // wait for their request are no work under way), refused. Either way the server let
          // go of it.
          EXPECT_TRUE(st.reset == kCancel || st.reset == kRefused) << st.reset;
          ++cut;
          id = -1;
        } else if (!trickle.empty()) {
          c->send(id, trickle);
        }
      }
      // A connection going away is replaced; what it still had open goes with it, cut as well.
      if (c->peer_closed() || c->goaway_last_stream()) {
        c = std::make_unique<H2Client>(port_);
        for (auto& id : ids_[k]) {
          if (id >= 0) ++cut;
          id = -1;
        }
      }
      for (auto& id : ids_[k]) {
        if (id < 0) id = open(*c);
      }
    }
    return cut;
  }

 private:
  std::int32_t open(H2Client& c) const {
    return c.request("POST", "/nowhere",
                     {{"content-type", "application/json"}, {"content-length", std::to_string(declared_)}}, {}, false);
  }
  std::uint16_t port_;
  int connections_;
  int streams_;
  std::size_t declared_;
  std::vector<std::unique_ptr<H2Client>> clients_;
  std::vector<std::vector<std::int32_t>> ids_;  // per connection
};

// Uploads that declare the largest body and send nothing, re-opened whenever cut: before,
// sixteen of them held the whole budget and every other POST got 503.
TEST(SlowUploads, DeclaredButIdleUploadsHoldNoBudget) {
  tovrel::test::DaemonOptions options;
  options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = "1";
  TestDaemon daemon(options);
  struct Case {
    std::string name;
    std::function<std::unique_ptr<Attack>()> attack;
    int uploads;
  };
  const std::vector<Case> cases{
      {"HTTP/1.1, 20 connections", [&] { return std::make_unique<RawAttack>(daemon.port(), 20, kTenMiB); }, 20},
      {"HTTP/2, 4 connections of 4 streams", [&] { return std::make_unique<H2Attack>(daemon.port(), 4, 4, kTenMiB); },
       16},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto attack = c.attack();
    attack->open_all();
    // Until every upload has been cut and re-opened twice, other clients' writes go through. The
    // bound is for a loaded machine; on an idle one this takes a few seconds.
    int cut = 0;
    int probes = 0;
    const auto bound = std::chrono::steady_clock::now() + 120s;
    while (cut < 2 * c.uploads && std::chrono::steady_clock::now() < bound) {
      cut += attack->turn({});
      EXPECT_EQ(other_capture(daemon, probes % 2 == 1), 200);
      ++probes;
    }
    EXPECT_GE(cut, 2 * c.uploads) << "the uploads were not cut at their grace";
  }
}

// Uploads that send most of the largest body fast, then crawl: what arrived fills the budget
// (others get 503), and once each falls behind the minimum rate it is cut and its share
// returns, long before any other deadline.
TEST(SlowUploads, UploadsBelowTheMinimumRateAreCutAndReturnTheirShare) {
  tovrel::test::DaemonOptions options;
  options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = "120";  // the rate, not a deadline, cuts them
  TestDaemon daemon(options);
  const std::string burst(kTenMiB - 64 * 1024, 'x');
  const std::string probe_body(2 * 1024 * 1024, 'y');
  // HTTP/1.1: sixteen uploads fill the daemon's budget. HTTP/2: four streams fill the share of
  // their connection, and the probe is a fifth stream on it.
  std::vector<std::unique_ptr<RawUpload>> raw;
  std::unique_ptr<H2Client> h2;
  std::vector<std::int32_t> h2_ids;
  const auto h2_probe = [&] {
    const auto id = h2->request("POST", "/nowhere", {{"content-type", "application/json"}}, probe_body);
    EXPECT_TRUE(h2->pump_until([&] { return h2->stream(id).status != 0 || h2->stream(id).closed; }, 20s));
    return static_cast<long>(h2->stream(id).status);
  };
  const std::function<long()> raw_probe = [&] { return other_request(daemon, false, "/nowhere", probe_body); };
  struct Run {
    std::string name;
    std::function<void()> start;
    std::function<void()> crawl;  // one turn of the crawl
    std::function<bool()> all_cut;
    std::function<long()> probe;
  };
  const std::vector<Run> runs{
      {"HTTP/1.1",
       [&] {
         for (int i = 0; i < 16; ++i) {
           raw.push_back(std::make_unique<RawUpload>(daemon.port(), kTenMiB));
           ASSERT_TRUE(raw.back()->send(burst));
         }
       },
       [&] {
         // A byte each, at most as often as the server could close one of them.
         (void)RawUpload::wait_for_any(raw, 50ms);
         for (auto& u : raw) {
           if (!u->closed_by_server()) (void)u->send("x");
         }
       },
       [&] { return std::all_of(raw.begin(), raw.end(), [](auto& u) { return u->closed_by_server(); }); }, raw_probe},
      {"HTTP/2",
       [&] {
         h2 = std::make_unique<H2Client>(daemon.port());
         for (int i = 0; i < 4; ++i) {
           h2_ids.push_back(h2->request("POST", "/nowhere", {{"content-type", "application/json"}}, burst, false));
         }
         ASSERT_TRUE(h2->pump_until(
             [&] {
               return std::all_of(h2_ids.begin(), h2_ids.end(), [&](auto id) { return h2->out_.at(id).bytes.empty(); });
             },
             60s));
       },
       [&] {
         for (auto id : h2_ids) {
           if (!h2->stream(id).closed) h2->send(id, "x");
         }
         h2->pump_until([] { return false; }, 5ms);
       },
       [&] {
         return std::all_of(h2_ids.begin(), h2_ids.end(), [&](auto id) { return h2->stream(id).closed; });
       },
       h2_probe},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    const auto started = std::chrono::steady_clock::now();
    r.start();
    // What arrived is held: the probe does not fit (the server may still be reading the burst).
    long status = 0;
    while ((status = r.probe()) != 503 && std::chrono::steady_clock::now() < started + 30s) r.crawl();
    EXPECT_EQ(status, 503);
    // Crawling at a byte a turn, every upload falls behind and is cut; the budget is back.
    while (!r.all_cut() && std::chrono::steady_clock::now() < started + 60s) r.crawl();
    EXPECT_TRUE(r.all_cut());
    EXPECT_EQ(r.probe(), 404);
  }
  for (auto id : h2_ids) EXPECT_EQ(h2->stream(id).reset, kCancel);
}

// Sends `total` bytes through `send` at about `bytes_per_second`, in pieces of what the rate
// allows since the start (a late turn catches up); `send` gets each piece and whether it is the
// last, and answers false once the server no longer takes them.
bool send_paced(std::size_t total, std::size_t bytes_per_second,
                const std::function<bool(std::size_t, bool)>& send) {
  const auto start = std::chrono::steady_clock::now();
  std::size_t sent = 0;
  while (sent < total) {
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start).count();
    const auto allowed = std::min(total, static_cast<std::size_t>(static_cast<double>(bytes_per_second) * elapsed / 1e6));
    if (allowed > sent) {
      if (!send(allowed - sent, allowed == total)) return false;
      sent = allowed;
    }
    std::this_thread::sleep_for(10ms);  // the client's pace
  }
  return true;
}

// An upload of 9 MiB at twice the minimum rate takes more than twice the deadline: it keeps the
// rate, so it is served, where a deadline on the whole body used to cut it.
TEST(SlowUploads, AnUploadThatKeepsTheRateIsNotCutForItsLength) {
  tovrel::test::DaemonOptions options;
  options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = "2";
  options.env["TOVRELD_HTTP_MIN_RATE"] = "1048576";
  TestDaemon daemon(options);
  constexpr std::size_t kBody = 9 * 1024 * 1024;
  constexpr std::size_t kRate = 2 * 1024 * 1024;
  const auto body_piece = [](std::size_t n, bool last) {
    return last ? std::string(n - 2, ' ') + "{}" : std::string(n, ' ');
  };
  struct Case {
    std::string name;
    std::function<long()> upload;  // the status of the answer, 0 when none came
  };
  const std::vector<Case> cases{
      {"HTTP/1.1",
       [&]() -> long {
         const int fd = tovrel::test::connect_loopback(daemon.port());
         if (fd < 0) return 0;
         bool sent = tovrel::test::send_all(fd, "POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: "
                                                "application/json\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
         sent = sent && send_paced(kBody, kRate, [&](std::size_t n, bool last) {
           return tovrel::test::send_all(fd, body_piece(n, last));
         });
         std::string answer;
         if (sent) {
           (void)tovrel::test::read_paced(fd, answer, 1u << 30, 10s,
                                          [](const std::string& got) { return got.find("\r\n\r\n") != std::string::npos; });
         }
         ::close(fd);
         return tovrel::test::raw_status(answer);
       }},
      {"HTTP/2",
       [&]() -> long {
         H2Client c(daemon.port());
         const auto id = c.request("POST", "/nowhere", {{"content-type", "application/json"}}, {}, false);
         const bool sent = send_paced(kBody, kRate, [&](std::size_t n, bool last) {
           c.send(id, body_piece(n, last), last);
           c.pump_until([] { return false; }, 5ms);
           return !c.stream(id).closed;
         });
         if (!sent || !c.pump_until([&] { return c.stream(id).status != 0 || c.stream(id).closed; }, 10s)) return 0;
         return c.stream(id).status;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.upload(), 404);
  }
}

// Exports whose bodies are 10 MiB of white space before their query, sixteen at once: their
// bodies fill the budget while they arrive. Each export then streams a document that takes far
// longer than that to read at about the minimum rate; the body has done its work once the
// handler answered, and others' writes are served meanwhile, where they used to get 503 for as
// long as the exports ran.
TEST(SlowUploads, AStreamedReplyHoldsNoneOfItsRequestBody) {
  tovrel::test::DaemonOptions options;
  options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = "10";
  TestDaemon daemon(options);
  // 6 MB: more than the kernel's buffers take of a reply nobody reads.
  ASSERT_TRUE(tovrel::test::import_memories(daemon, 120, 50'000));
  const std::string query = R"({"limit": 1000000})";
  const std::string body = std::string(kTenMiB - query.size(), ' ') + query;
  constexpr int kExports = 16;
  constexpr std::size_t kReadRate = 80 * 1024;  // a little above the minimum rate

  struct Run {
    std::string name;
    std::function<void()> start;         // sends the exports; returns once each has its 200 head
    std::function<bool()> all_streaming;  // none has ended or been cut
    std::function<void()> stop;
  };
  // HTTP/1.1: one connection each, read on threads of their own.
  std::atomic<bool> stop_reading{false};
  std::atomic<int> heads{0};
  std::atomic<int> ended{0};
  std::vector<std::thread> readers;
  // HTTP/2: four connections of four streams, each connection's share of the budget full; the
  // client takes the documents by opening their windows at the reading rate.
  std::vector<std::unique_ptr<H2Client>> h2;
  std::vector<std::pair<H2Client*, std::int32_t>> streams;
  const auto h2_read = [&](std::chrono::milliseconds turn) {
    const auto window = static_cast<std::int32_t>(kReadRate * turn.count() / 1000);
    for (auto& [c, id] : streams) {
      if (!c->stream(id).closed) c->window_update(id, window);
    }
    for (auto& c : h2) {
      c->window_update(0, window * 4);
      c->pump_until([] { return false; }, turn / h2.size());
    }
  };
  const std::vector<Run> runs{
      {"HTTP/1.1",
       [&] {
         for (int i = 0; i < kExports; ++i) {
           const int fd = tovrel::test::connect_loopback(daemon.port(), 4096);
           ASSERT_GE(fd, 0);
           ASSERT_TRUE(tovrel::test::send_all(
               fd, "POST /export HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body));
           readers.emplace_back([&, fd] {
             std::string got;
             bool counted = false;
             const auto end = tovrel::test::read_paced(fd, got, kReadRate, 120s, [&](const std::string& g) {
               if (!counted && g.find("\r\n\r\n") != std::string::npos) {
                 counted = true;
                 EXPECT_EQ(tovrel::test::raw_status(g), 200) << g.substr(0, 300);
                 ++heads;
               }
               return stop_reading.load();
             });
             if (end != tovrel::test::ReadEnd::Done) ++ended;
             ::close(fd);
           });
         }
         ASSERT_TRUE(tovrel::test::eventually([&] { return heads.load() == kExports; }, 60s));
       },
       [&] { return ended.load() == 0; },
       [&] {
         stop_reading = true;
         for (auto& r : readers) r.join();
       }},
      {"HTTP/2",
       [&] {
         for (int i = 0; i < 4; ++i) {
           h2.push_back(std::make_unique<H2Client>(daemon.port(), 0));
           for (int j = 0; j < kExports / 4; ++j) {
             streams.emplace_back(h2.back().get(),
                                  h2.back()->request("POST", "/export", {{"content-type", "application/json"}}, body));
           }
         }
         const auto bound = std::chrono::steady_clock::now() + 60s;
         const auto all_heads = [&] {
           return std::all_of(streams.begin(), streams.end(), [](auto& s) { return s.first->stream(s.second).status != 0; });
         };
         while (!all_heads() && std::chrono::steady_clock::now() < bound) h2_read(40ms);
         ASSERT_TRUE(all_heads());
         for (auto& [c, id] : streams) EXPECT_EQ(c->stream(id).status, 200);
       },
       [&] {
         return std::none_of(streams.begin(), streams.end(), [](auto& s) { return s.first->stream(s.second).closed; });
       },
       [&] { h2.clear(); }},
  };
  for (const auto& r : runs) {
    SCOPED_TRACE(r.name);
    r.start();
    // Every export has answered and streams on: others' writes, over either protocol, are served.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(other_capture(daemon, i % 2 == 1), 200);
      if (!h2.empty()) h2_read(100ms);
    }
    EXPECT_TRUE(r.all_streaming()) << "an export ended before the others' writes were tried";
    r.stop();
  }
}

}  // namespace
