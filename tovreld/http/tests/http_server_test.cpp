// The front end: keep-alive, streamed bodies, the body limit, the graceful drain, and an
// HTTP/2 connection that goes on while its handlers work.
#include <gtest/gtest.h>

#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_future.hpp>
#include <curl/curl.h>

#include "http/server.hpp"
#include "support/h2_client.hpp"
#include "support/wait.hpp"

namespace asio = boost::asio;
using tovrel::http::Request;
using tovrel::http::Response;

namespace {

struct Reply {
  long status = 0;
  std::string body;
  CURLcode code = CURLE_OK;
};

size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

Reply fetch(CURL* curl, const std::string& url, const std::string* post = nullptr) {
  Reply r;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  if (post) {
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, post->data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(post->size()));
  } else {
    curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
  }
  r.code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &r.status);
  return r;
}

class ServerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    server = std::make_unique<tovrel::http::Server>(ioc.get_executor(), [this](Request& req) { return handle(req); },
                                                    limits);
    ASSERT_TRUE(server->listen({asio::ip::make_address("127.0.0.1"), 0}).has_value());
    base = "http://127.0.0.1:" + std::to_string(server->local_endpoint().port());
    stop_timer.expires_at(asio::steady_timer::time_point::max());
    slow_gate.expires_at(asio::steady_timer::time_point::max());
    served = asio::co_spawn(ioc, server->serve(wait_stop()), asio::use_future);
    for (int i = 0; i < 4; ++i) threads.emplace_back([this] { ioc.run(); });
  }
  void TearDown() override {
    stop();
    for (auto& t : threads) t.join();
  }
  void stop() {
    asio::post(ioc, [this] { stop_timer.cancel(); });
  }
  void open_slow_gate() {
    asio::post(ioc, [this] { slow_gate.cancel(); });
  }
  asio::awaitable<void> wait_stop() {
    boost::system::error_code ec;
    co_await stop_timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  asio::awaitable<Response> handle(Request& req) {
    if (req.path == "/slow") {
      // Runs until the test opens the gate, so the test decides what happens meanwhile.
      slow_entered = true;
      boost::system::error_code ec;
      co_await slow_gate.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      co_return Response::json(200, "\"done\"");
    }
    if (req.path == "/block") {
      // Holds its thread, as a long synchronous step of a handler would.
      (void)released.wait_for(std::chrono::seconds(5));
      co_return Response::json(200, "\"released\"");
    }
    if (req.path == "/echo") {
      if (req.body_over_limit) co_return Response::json(413, "\"too large\"");
      co_return Response::json(200, req.body);
    }
    if (req.path == "/watch") {
      // Watches its client until it goes or the test lets the handler answer.
      const std::stop_token gone = req.client_gone();
      watch_entered = true;
      asio::steady_timer tick(co_await asio::this_coro::executor);
      while (!gone.stop_requested() && !watch_released.load()) {
        tick.expires_after(std::chrono::milliseconds(5));
        boost::system::error_code ec;
        co_await tick.async_wait(asio::redirect_error(asio::use_awaitable, ec));
      }
      watch_saw_gone = gone.stop_requested();
      co_return Response::json(200, "\"watched\"");
    }
    if (req.path == "/stream") {
      Response r;
      r.headers.set("content-type", "text/event-stream");
      r.stream = [](tovrel::http::BodyWriter& w) -> asio::awaitable<void> {
        for (int i = 0; i < 3; ++i) co_await w.write("data: " + std::to_string(i) + "\n\n");
      };
      co_return r;
    }
    if (req.path == "/stream-abort") {
      Response r;
      r.headers.set("content-type", "application/json");
      r.stream = [](tovrel::http::BodyWriter& w) -> asio::awaitable<void> {
        co_await w.write("{\"items\":[1,");
        w.abort();
      };
      co_return r;
    }
    co_return Response::empty(404);
  }

  tovrel::http::ServerLimits limits;  // set before SetUp by a fixture of its own
  std::promise<void> release;         // lets /block go on
  std::shared_future<void> released = release.get_future().share();
  asio::io_context ioc;
  asio::steady_timer stop_timer{ioc};
  asio::steady_timer slow_gate{ioc};  // /slow answers once it is cancelled
  std::atomic<bool> slow_entered{false};
  std::atomic<bool> watch_entered{false};
  std::atomic<bool> watch_released{false};  // /watch answers
  std::atomic<bool> watch_saw_gone{false};
  std::unique_ptr<tovrel::http::Server> server;
  std::future<std::expected<void, std::string>> served;
  std::vector<std::thread> threads;
  std::string base;
};

TEST_F(ServerFixture, KeepAliveReusesOneConnection) {
  CURL* curl = curl_easy_init();
  for (int i = 0; i < 3; ++i) {
    auto r = fetch(curl, base + "/nothing");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.body, "");
  }
  long connects = -1;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  EXPECT_EQ(connects, 0);  // the last request reused the connection
  curl_easy_cleanup(curl);
}

TEST_F(ServerFixture, StreamedBodyArrivesWhole) {
  CURL* curl = curl_easy_init();
  auto r = fetch(curl, base + "/stream");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "data: 0\n\ndata: 1\n\ndata: 2\n\n");
  curl_easy_cleanup(curl);
}

TEST_F(ServerFixture, AbortedStreamReachesTheClientCutOff) {
  CURL* curl = curl_easy_init();
  auto cut = fetch(curl, base + "/stream-abort");
  EXPECT_EQ(cut.status, 200);
  EXPECT_EQ(cut.body, "{\"items\":[1,");
  // The body never ended: the client knows it lacks the rest.
  EXPECT_EQ(cut.code, CURLE_PARTIAL_FILE);
  // The connection closed; the next request takes a new one and is served.
  auto next = fetch(curl, base + "/stream");
  EXPECT_EQ(next.status, 200);
  EXPECT_EQ(next.code, CURLE_OK);
  curl_easy_cleanup(curl);
}

TEST_F(ServerFixture, BodyLimitIsExactlyTenMebibytes) {
  CURL* curl = curl_easy_init();
  std::string at_limit(tovrel::http::kBodyLimit, 'x');
  auto ok = fetch(curl, base + "/echo", &at_limit);
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body.size(), at_limit.size());
  std::string over(tovrel::http::kBodyLimit + 1, 'x');
  auto big = fetch(curl, base + "/echo", &over);
  EXPECT_EQ(big.status, 413);
  curl_easy_cleanup(curl);
}

TEST_F(ServerFixture, DrainFinishesRunningRequestsAndRefusesNewOnes) {
  auto slow = std::async(std::launch::async, [this] {
    CURL* curl = curl_easy_init();
    auto r = fetch(curl, base + "/slow");
    curl_easy_cleanup(curl);
    return r;
  });
  // The request reaches the handler, then the server is asked to stop. Only once the listener
  // is closed does the handler answer: the drain must have waited for it.
  ASSERT_TRUE(tovrel::test::eventually([&] { return slow_entered.load(); }));
  const auto port = server->local_endpoint().port();
  stop();
  const bool refusing = tovrel::test::eventually([&] {
    asio::io_context probe_context;
    asio::ip::tcp::socket probe(probe_context);
    boost::system::error_code ec;
    probe.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return ec == asio::error::connection_refused;
  });
  open_slow_gate();
  EXPECT_TRUE(refusing) << "the listener stayed open after the stop";
  auto r = slow.get();
  EXPECT_EQ(r.code, CURLE_OK);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "\"done\"");
  ASSERT_EQ(served.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_TRUE(served.get().has_value());
  CURL* curl = curl_easy_init();
  auto refused = fetch(curl, base + "/nothing");
  EXPECT_EQ(refused.code, CURLE_COULDNT_CONNECT);
  curl_easy_cleanup(curl);
}

// The HTTP/2 connection reads and answers while a handler works: a handler never runs inside
// the connection's read.
TEST_F(ServerFixture, Http2PingIsAnsweredWhileAHandlerWorks) {
  tovrel::test::H2Client c(server->local_endpoint().port());
  const auto id = c.request("GET", "/block");
  c.ping();
  const bool answered = c.pump_until([&] { return c.pings_acked() > 0; }, std::chrono::seconds(3));
  release.set_value();
  EXPECT_TRUE(answered) << "the PING waited for the handler";
  ASSERT_TRUE(c.pump_until([&] { return c.stream(id).ended; }));
  EXPECT_EQ(c.stream(id).status, 200);
}

// A handler that asks learns when its client goes, however it goes.
TEST_F(ServerFixture, AHandlerThatWatchesLearnsItsClientHasGone) {
  const auto port = server->local_endpoint().port();
  struct Case {
    std::string name;
    std::function<std::function<void()>()> send;  // sends GET /watch; then how the client leaves
  };
  // An HTTP/1.1 connection that has sent GET /watch, with the context its socket lives on.
  const auto ask_watch = [](std::uint16_t to) {
    auto client = std::make_shared<asio::io_context>();
    auto socket = std::make_shared<asio::ip::tcp::socket>(*client);
    socket->connect({asio::ip::make_address("127.0.0.1"), to});
    asio::write(*socket, asio::buffer(std::string_view("GET /watch HTTP/1.1\r\nHost: x\r\n\r\n")));
    return std::pair(client, socket);
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1, the connection closed",
       [port, ask_watch] {
         auto [client, socket] = ask_watch(port);
         return std::function<void()>([client, socket] { socket->close(); });
       }},
      {"HTTP/1.1, the connection reset",
       [port, ask_watch] {
         auto [client, socket] = ask_watch(port);
         return std::function<void()>([client, socket] {
           socket->set_option(asio::socket_base::linger(true, 0));
           socket->close();
         });
       }},
      {"HTTP/1.1, the sending side shut after the request, then the connection closed",
       [port, ask_watch] {
         auto [client, socket] = ask_watch(port);
         socket->shutdown(asio::socket_base::shutdown_send);
         return std::function<void()>([client, socket] { socket->close(); });
       }},
      {"HTTP/1.1, the sending side shut after the request, the interim answer read, then the connection "
       "closed",
       [port, ask_watch] {
         auto [client, socket] = ask_watch(port);
         socket->shutdown(asio::socket_base::shutdown_send);
         std::string interim(25, '\0');
         asio::read(*socket, asio::buffer(interim));
         return std::function<void()>([client, socket] { socket->close(); });
       }},
      {"HTTP/2, the stream reset",
       [port] {
         auto c = std::make_shared<tovrel::test::H2Client>(port);
         const auto id = c->request("GET", "/watch");
         return std::function<void()>([c, id] {
           c->reset(id);
           c->pump_until([] { return false; }, std::chrono::milliseconds(100));
         });
       }},
      {"HTTP/2, the connection closed",
       [port] {
         auto c = std::make_shared<tovrel::test::H2Client>(port);
         c->request("GET", "/watch");
         return std::function<void()>([c]() mutable { c.reset(); });
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    watch_entered = false;
    watch_saw_gone = false;
    auto leave = c.send();
    ASSERT_TRUE(tovrel::test::eventually([&] { return watch_entered.load(); }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_FALSE(watch_saw_gone.load());
    leave();
    EXPECT_TRUE(tovrel::test::eventually([&] { return watch_saw_gone.load(); }));
  }
}

// A client that shuts only its sending side after its request waits for its answer: it has not
// gone. Over HTTP/1.1 the answer comes after an interim 100 (Continue), which tells such a client
// from one that closed its connection; an HTTP/1.0 client gets none.
TEST_F(ServerFixture, AClientThatShutsOnlyItsSendingSideIsAnswered) {
  for (const std::string version : {"1.1", "1.0"}) {
    SCOPED_TRACE("HTTP/" + version);
    watch_entered = false;
    watch_saw_gone = false;
    watch_released = false;
    asio::io_context client_context;
    asio::ip::tcp::socket client(client_context);
    client.connect({asio::ip::make_address("127.0.0.1"), server->local_endpoint().port()});
    asio::write(client, asio::buffer("GET /watch HTTP/" + version + "\r\nHost: x\r\n\r\n"));
    client.shutdown(asio::socket_base::shutdown_send);
    ASSERT_TRUE(tovrel::test::eventually([&] { return watch_entered.load(); }));
    const std::string interim = version == "1.1" ? "HTTP/1.1 100 Continue\r\n\r\n" : "";
    std::string got;
    const auto read_some = [&] {
      std::string chunk(4096, '\0');
      boost::system::error_code ec;
      chunk.resize(client.read_some(asio::buffer(chunk), ec));
      got += chunk;
      return !ec;
    };
    if (!interim.empty()) {
      while (got.size() < interim.size() && read_some()) {
      }
      EXPECT_EQ(got, interim);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_FALSE(watch_saw_gone.load());
    watch_released = true;
    while (read_some()) {
    }
    EXPECT_FALSE(watch_saw_gone.load());
    ASSERT_EQ(got.substr(0, interim.size() + 12), interim + "HTTP/" + version + " 200") << got;
    EXPECT_EQ(got.substr(got.size() - 9), "\"watched\"") << got;
  }
}

// Bytes the client sends while its handler watches the connection (a request sent ahead) are
// the next request, whole; a client that sends them has not gone.
TEST_F(ServerFixture, ARequestSentAheadWhileAHandlerWatchesIsServedNext) {
  asio::io_context client_context;
  asio::ip::tcp::socket client(client_context);
  client.connect({asio::ip::make_address("127.0.0.1"), server->local_endpoint().port()});
  asio::write(client, asio::buffer(std::string_view("GET /watch HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_TRUE(tovrel::test::eventually([&] { return watch_entered.load(); }));
  asio::write(client, asio::buffer(std::string_view("POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 7\r\n\r\n")));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  asio::write(client, asio::buffer(std::string_view("\"ahead\"")));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  watch_released = true;
  std::string got;
  while (got.find("\"ahead\"") == std::string::npos) {
    std::string chunk(4096, '\0');
    boost::system::error_code ec;
    chunk.resize(client.read_some(asio::buffer(chunk), ec));
    if (ec) break;
    got += chunk;
  }
  EXPECT_FALSE(watch_saw_gone.load());
  const auto first = got.find("HTTP/1.1 200");
  const auto second = got.find("HTTP/1.1 200", first + 1);
  ASSERT_NE(second, std::string::npos) << got;
  EXPECT_NE(got.find("\"watched\""), std::string::npos) << got;
  EXPECT_EQ(got.substr(got.size() - 7), "\"ahead\"") << got;
}

// An upload's grace far shorter than the head's deadline: the connection's one timer, asleep
// until the head's deadline, must be brought forward when the body's pace is set.
class ShortBodyDeadline : public ServerFixture {
 protected:
  void SetUp() override {
    limits.head_timeout = std::chrono::seconds(60);
    limits.write_timeout = std::chrono::seconds(60);
    limits.rate_grace = std::chrono::milliseconds(300);
    ServerFixture::SetUp();
  }
};

TEST_F(ShortBodyDeadline, AStalledBodyIsCutAtItsOwnDeadline) {
  asio::io_context client_context;
  asio::ip::tcp::socket client(client_context);
  client.connect({asio::ip::make_address("127.0.0.1"), server->local_endpoint().port()});
  const auto read_some = [&client] {
    std::string got(4096, '\0');
    boost::system::error_code ec;
    got.resize(client.read_some(asio::buffer(got), ec));
    return ec ? std::string() : got;
  };
  asio::write(client, asio::buffer(std::string_view("GET /nothing HTTP/1.1\r\nHost: x\r\n\r\n")));
  ASSERT_EQ(read_some().substr(0, 12), "HTTP/1.1 404");
  // Idle past the body's deadline: the timer now sleeps until the next head's, a minute away.
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto start = std::chrono::steady_clock::now();
  asio::write(client, asio::buffer(std::string_view(
                          "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n{\"partial\":")));
  pollfd readable{client.native_handle(), POLLIN, 0};
  ASSERT_EQ(::poll(&readable, 1, 30000), 1) << "nothing within 30 seconds";
  EXPECT_EQ(read_some(), "") << "the stalled request got an answer";
  const auto waited = std::chrono::steady_clock::now() - start;
  // Closed at the body's grace, long before the head's 60 seconds.
  EXPECT_LT(waited, std::chrono::seconds(20));
}

}  // namespace
