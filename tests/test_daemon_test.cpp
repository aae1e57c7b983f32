// The test daemon of the support library: a start counts only on what the daemon it started can
// give, never on whatever else answers on its port.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon.hpp"
#include "support/stand_in_server.hpp"

namespace {

using tovrel::test::DaemonOptions;
using tovrel::test::StandInServer;
using tovrel::test::TestDaemon;

// A stranger holds the port the test asked for and answers GET /health as a web server, the
// stand-in relay or another daemon would. The daemon cannot bind the port: it prints no ready
// line, and neither the first start nor a later one counts.
TEST(TestDaemonStart, AStrangerAnsweringOnThePortIsNeverTakenForTheDaemon) {
  struct Case {
    std::string name;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"404", 404, R"({"error":"not found"})"},
      {"200 naming no vault", 200, R"({"status":"ok"})"},
      {"200 naming another vault", 200, R"({"status":"ok","vault":"/somewhere/else"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInServer stranger;
    stranger.set_reply(c.status, c.body);
    DaemonOptions options;
    options.port = static_cast<std::uint16_t>(stranger.port());

    ::testing::TestPartResultArray reported;
    std::unique_ptr<TestDaemon> daemon;
    {
      const ::testing::ScopedFakeTestPartResultReporter intercept(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &reported);
      daemon = std::make_unique<TestDaemon>(options);
    }
    ASSERT_EQ(reported.size(), 1) << "the start was counted";
    EXPECT_NE(std::string(reported.GetTestPartResult(0).message()).find("the daemon did not come up"),
              std::string::npos)
        << reported.GetTestPartResult(0).message();
    EXPECT_FALSE(daemon->start()) << "a start again";

    EXPECT_TRUE(daemon->process().wait(std::chrono::seconds(30)).has_value());
    EXPECT_EQ(daemon->process().out().find("daemon ready"), std::string::npos) << daemon->process().out();
    EXPECT_NE(daemon->process().err().find("in use"), std::string::npos) << daemon->process().err();
  }
}

}  // namespace
