// One relay probe for the status requests that ask the same thing at about the same time.
#include "routes/shared_probe.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tovrel {
namespace {

namespace asio = boost::asio;

// Requests, each spawned before any runs: `keys[i]` is what request i asks. The probe yields once
// before it answers, so every request spawned with it arrives while it runs.
struct Burst {
  std::vector<std::string> answers;
  int probes = 0;
};
Burst burst(SharedProbe<std::string>& shared, const std::vector<std::string>& keys) {
  asio::io_context ioc;
  Burst out;
  out.answers.resize(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    asio::co_spawn(
        ioc,
        [&, i]() -> asio::awaitable<void> {
          out.answers[i] = co_await shared.get(keys[i], [&, i]() -> asio::awaitable<std::string> {
            const int n = ++out.probes;
            co_await asio::post(ioc, asio::use_awaitable);
            co_return keys[i] + " #" + std::to_string(n);
          });
        },
        asio::detached);
  }
  ioc.run();
  return out;
}

TEST(SharedProbe, RequestsOfOneKeyShareOneProbeAndAnotherKeyProbesAgain) {
  struct Case {
    std::string name;
    std::chrono::steady_clock::duration share_for;
    std::vector<std::string> keys;
    int probes;
    std::vector<std::string> answers;
  };
  const std::vector<Case> cases = {
      {"thirty-two at once", std::chrono::hours{1}, std::vector<std::string>(32, "relay"), 1,
       std::vector<std::string>(32, "relay #1")},
      {"another key between", std::chrono::hours{1}, {"a", "a", "b", "a"}, 3, {"a #1", "a #1", "b #2", "a #3"}},
      // Shared for no time at all: each request probes in its turn.
      {"nothing kept after the probe", std::chrono::seconds{0}, {"a", "a", "a"}, 3, {"a #1", "a #2", "a #3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SharedProbe<std::string> shared(c.share_for);
    const Burst b = burst(shared, c.keys);
    EXPECT_EQ(b.probes, c.probes);
    EXPECT_EQ(b.answers, c.answers);
  }

  // A later burst within the time still takes the earlier result.
  SharedProbe<std::string> shared(std::chrono::hours{1});
  burst(shared, {"relay"});
  const Burst later = burst(shared, {"relay", "relay"});
  EXPECT_EQ(later.probes, 0);
  EXPECT_EQ(later.answers, (std::vector<std::string>{"relay #1", "relay #1"}));
}

}  // namespace
}  // namespace tovrel
