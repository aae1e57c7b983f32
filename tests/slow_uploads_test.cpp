// Uploads that hold the body budget without delivering, over HTTP/1.1 and HTTP/2: bodies that
// are declared and never sent, and bodies that crawl below the minimum rate. A body holds what
// has arrived of it, an upload that falls behind the rate is cut after its grace, and other
// clients' requests go on being served.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/h2_client.hpp"
#include "support/socket_io.hpp"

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
// returns, long before the body deadline.
TEST(SlowUploads, UploadsBelowTheMinimumRateAreCutAndReturnTheirShare) {
  tovrel::test::DaemonOptions options;
  options.env["TOVRELD_HTTP_TIMEOUT_SECS"] = "120";  // the rate, not the body deadline, cuts them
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

}  // namespace
