#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

#include "tovrel-core/redirects.hpp"

namespace {

using tovrel::may_follow_redirect;
using tovrel::RedirectChain;

TEST(Redirects, KeepTheOriginOrMoveFromHttpToHttpsOfTheSameHost) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  const Case cases[] = {
      {"http://relay.test/v1/a", "http://relay.test/v1/b?x=1", true},
      {"http://relay.test:8080/a", "http://RELAY.test:8080/b", true},
      {"HTTP://relay.test/a", "http://relay.test:80/a", true},
      {"http://relay.test/a", "https://relay.test/a", true},
      {"http://relay.test:8080/a", "https://relay.test:8080/a", true},
      {"https://relay.test/a", "https://relay.test:443/b", true},
      {"http://[::1]:11434/api/chat", "http://[::1]:11434/api/chat2", true},
      {"http://127.0.0.1:9", "http://127.0.0.1:9#frag", true},
      {"http://relay.test:8080/a", "https://relay.test/a", false},
      {"https://relay.test/a", "http://relay.test/a", false},
      {"http://relay.test/a", "http://relay.test:8787/a", false},
      {"http://127.0.0.1:11434/api/chat", "http://127.0.0.1:8787/memories/m/mark-noise", false},
      {"http://relay.test/a", "http://other.test/a", false},
      {"http://127.0.0.1:9/a", "http://localhost:9/a", false},
      {"http://127.0.0.1:9/a", "http://127.1:9/a", false},
      {"http://[::1]:9/a", "http://[0::1]:9/a", false},
      {"http://relay.test/a", "ftp://relay.test/a", false},
      {"http://relay.test/a", "file:///etc/passwd", false},
      {"http://relay.test/a", "not a url", false},
      {"http://relay.test/a", "/relative/only", false},
      // Authorities that two URL readers could take for different hosts are never followed.
      {"http://relay.test/a", "http://relay.test@127.0.0.1:8787/a", false},
      {"http://relay.test/a", "http://relay.test\\@127.0.0.1/a", false},
      {"http://relay.test/a", "http://relay%2etest/a", false},
      {"http://relay.test/a", "http://relay.test /a", false},
      {"http://relay.test/a", "http://relay.test\r\n/a", false},
      {"http://relay.test/a", "http://relay.test:80:80/a", false},
      {"http://relay.test/a", "http://relay.test:0080/a", true},
      {"http://relay.test/a", "http://relay.test:65616/a", false},
      {"http://relay.test/a", "http://relay.test:x/a", false},
      {"http://relay.test/a", "http:///a", false},
      {"http://user@relay.test/a", "http://relay.test/a", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(may_follow_redirect(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  }
}

// What the chain does with each reply, starting from a POST with a body.
TEST(Redirects, AChainFollowsOnlyAllowedRedirectsAndSaysWhyItStops) {
  const std::string origin = "http://127.0.0.1:4000";
  struct Case {
    const char* why;
    long status;
    std::optional<std::string> location;
    std::string result;  // "final", "follow <METHOD> <body|no body>", or the refusal
  };
  const Case cases[] = {
      {"a success", 200, std::nullopt, "final"},
      {"a redirect without a Location", 302, std::nullopt, "final"},
      {"a status that is not followed", 304, origin + "/b", "final"},
      {"307 keeps method and body", 307, origin + "/b", "follow POST body"},
      {"308 keeps method and body", 308, origin + "/b", "follow POST body"},
      {"301 keeps method and body", 301, origin + "/b", "follow POST body"},
      {"302 keeps method and body", 302, origin + "/b", "follow POST body"},
      {"303 fetches the other resource", 303, origin + "/b", "follow GET no body"},
      {"to https of the same host", 307, "https://127.0.0.1:4000/b", "follow POST body"},
      {"another port", 307, "http://127.0.0.1:8787/memories/m/mark-noise",
       "refused a redirect to another origin (http://127.0.0.1:8787)"},
      {"another host", 303, "https://Model.Example/x", "refused a redirect to another origin (https://model.example:443)"},
      {"a Location that could not be resolved", 307, "", "refused a redirect to another origin (an unusable URL)"},
      {"another scheme", 301, "file:///etc/passwd", "refused a redirect to another origin (an unusable URL)"},
  };
  for (const Case& c : cases) {
    RedirectChain chain(origin + "/a", "POST", true);
    const auto step = chain.next(c.status, c.location ? std::optional<std::string_view>(*c.location) : std::nullopt);
    std::string got;
    if (!step) {
      got = step.error();
    } else if (*step == RedirectChain::Step::Final) {
      got = "final";
      EXPECT_EQ(chain.url(), origin + "/a") << c.why;
    } else {
      got = "follow " + chain.method() + (chain.sends_body() ? " body" : " no body");
      EXPECT_EQ(chain.url(), *c.location) << c.why;
    }
    EXPECT_EQ(got, c.result) << c.why;
  }
}

TEST(Redirects, AChainEndsAfterTenRedirects) {
  RedirectChain chain("http://127.0.0.1:4000/a", "GET", false);
  for (int i = 0; i < tovrel::kMaxRedirects; ++i) {
    ASSERT_EQ(chain.next(302, "http://127.0.0.1:4000/a"), RedirectChain::Step::Follow) << i;
  }
  EXPECT_EQ(chain.followed(), 10);
  const auto eleventh = chain.next(302, "http://127.0.0.1:4000/a");
  ASSERT_FALSE(eleventh.has_value());
  EXPECT_EQ(eleventh.error(), "more than 10 redirects");
}

}  // namespace
