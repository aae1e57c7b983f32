/*
 * Checks which HTTP redirects may be followed and what goes along with them, in tables that pair
 * an input with an exact result or refusal text. may_follow_redirect judges one pair of URLs.
 * RedirectChain carries URL, method, body and credential from hop to hop, so its getters are read
 * after next() to see what the coming request would send. Under RedirectReach::PublicHttps a chain
 * may leave its origin. For such hops connection_refusal judges the socket address itself, and
 * proxy_beyond_origin picks the proxy from the environment.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/un.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_env.hpp"
#include "tovrel-core/redirects.hpp"
#include "tovrel-core/text.hpp"

namespace {

using tovrel::connection_refusal;
using tovrel::may_follow_redirect;
using tovrel::RedirectChain;
using tovrel::RedirectReach;

// An origin is scheme, host and port, with the default port filled in. The step up to https passes
// either with the same explicit port (8080 to 8080) or from default to default (80 to 443), so
// http on 8080 to https on 443 is refused.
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
    // The argument order matters: http to https is allowed, https to http is not.
    EXPECT_EQ(may_follow_redirect(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  }
}

// What the chain does with each reply, starting from a POST with a body.
TEST(Redirects, AChainFollowsOnlyAllowedRedirectsAndSaysWhyItStops) {
  // The port is explicit, so the https row has to repeat 4000 to count as the same host stepping
  // up.
  const std::string origin = "http://127.0.0.1:4000";
  struct Case {
    const char* why;
    long status;
    // nullopt stands for a reply without a Location header, which ends the chain as a final answer
    // even for a 302.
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
      {"a host of 100 KB", 307, "http://" + std::string(100'000, 'h') + "/b",
       "refused a redirect to another origin (http://" + std::string(tovrel::kOutsideTextBytes - 7, 'h') +
           "\u2026 (100010 bytes))"},
  };
  for (const Case& c : cases) {
    // Each case needs a new chain, because next() changes the URL, the method and the count. No
    // reach is given, so the default applies, which keeps to the origin.
    RedirectChain chain(origin + "/a", "POST", true);
    // The view points into the case's own string, which outlives the call. A missing Location has
    // to stay nullopt on the way through.
    const auto step = chain.next(c.status, c.location ? std::optional<std::string_view>(*c.location) : std::nullopt);
    std::string got;
    // next() has three outcomes: a refusal text as the error, or one of the steps Final and Follow
    // as the value.
    if (!step) {
      got = step.error();
    } else if (*step == RedirectChain::Step::Final) {
      got = "final";
      // A final reply leaves the chain at the URL that was asked for, even where a Location came
      // with it, as in the 304 row.
      EXPECT_EQ(chain.url(), origin + "/a") << c.why;
    } else {
      // Method and body are read after next(), so they describe the request to send next and not
      // the one just answered.
      got = "follow " + chain.method() + (chain.sends_body() ? " body" : " no body");
      EXPECT_EQ(chain.url(), *c.location) << c.why;
    }
    EXPECT_EQ(got, c.result) << c.why;
  }
}

// The chain redirects to its own URL each time. That is no reason to stop by itself; only the
// count ends it.
TEST(Redirects, AChainEndsAfterTenRedirects) {
  RedirectChain chain("http://127.0.0.1:4000/a", "GET", false);
  for (int i = 0; i < tovrel::kMaxRedirects; ++i) {
    ASSERT_EQ(chain.next(302, "http://127.0.0.1:4000/a"), RedirectChain::Step::Follow) << i;
  }
  // The literal 10, here and in the refusal text, pins the limit, so a changed kMaxRedirects fails
  // the test even though the loop would adapt to it.
  EXPECT_EQ(chain.followed(), 10);
  const auto eleventh = chain.next(302, "http://127.0.0.1:4000/a");
  ASSERT_FALSE(eleventh.has_value());
  EXPECT_EQ(eleventh.error(), "more than 10 redirects");
}

// A chain that may reach public https hosts, from a hub's download URL: what each redirect
// does with a GET (with and without a credential) and with requests that must keep their origin.
TEST(Redirects, APublicHttpsChainLeavesTheOriginOnlyAsAnAnonymousGetToAPublicHost) {
  // The start is already https, so a move to plain http is refused even under the wider reach.
  const std::string from = "https://hub.example/m/resolve/main/model.safetensors";
  struct Case {
    const char* to;
    const char* method = "GET";
    bool body = false;
    bool credential = false;
    std::string result;  // "follow <METHOD>", then " credential" when it goes along and " elsewhere" when
                         // the hop left the origin; or the refusal
  };
  // Each row appends the origin and the closing bracket. The refusal names only scheme, host and
  // port, so neither path nor query of the target shows up in it.
  const std::string other = "refused a redirect to another origin (";
  const std::string local = "refused a redirect to this machine or its network (";
  const std::vector<Case> cases = {
      {"https://hub.example/blob/1", "GET", false, true, "follow GET credential"},
      {"https://cdn-lfs.hub.example/sha?X-Amz-Signature=1", "GET", false, false, "follow GET elsewhere"},
      {"https://cas-bridge.cdn.example/sha?sig=1", "GET", false, true, "follow GET elsewhere"},
      {"https://cdn.example:8443/sha", "HEAD", false, true, "follow HEAD elsewhere"},
      // What carries a body, or is more than a look, keeps to its origin.
      {"https://cdn.example/sha", "POST", true, false, other + "https://cdn.example:443)"},
      {"https://cdn.example/sha", "POST", true, true, other + "https://cdn.example:443)"},
      {"https://cdn.example/sha", "DELETE", false, false, other + "https://cdn.example:443)"},
      // Only https, and only to a host that is not this machine or its network.
      {"http://cdn.example/sha", "GET", false, false, other + "http://cdn.example:80)"},
      {"http://127.0.0.1:8787/memories", "GET", false, true, other + "http://127.0.0.1:8787)"},
      {"https://localhost:8787/memories", "GET", false, true, local + "https://localhost:8787)"},
      {"https://LocalHost./memories", "GET", false, false, local + "https://localhost.:443)"},
      {"https://api.localhost/x", "GET", false, false, local + "https://api.localhost:443)"},
      {"https://127.0.0.1:8787/memories", "GET", false, false, local + "https://127.0.0.1:8787)"},
      {"https://127.1/x", "GET", false, false, local + "https://127.1:443)"},
      {"https://0x7f.0.0.1/x", "GET", false, false, local + "https://0x7f.0.0.1:443)"},
      {"https://0177.0.0.1/x", "GET", false, false, local + "https://0177.0.0.1:443)"},
      {"https://2130706433/x", "GET", false, false, local + "https://2130706433:443)"},
      {"https://0.0.0.0/x", "GET", false, false, local + "https://0.0.0.0:443)"},
      {"https://10.1.2.3/x", "GET", false, false, local + "https://10.1.2.3:443)"},
      {"https://169.254.169.254/latest", "GET", false, false, local + "https://169.254.169.254:443)"},
      {"https://[::1]:8787/x", "GET", false, false, local + "https://[::1]:8787)"},
      {"https://[::]/x", "GET", false, false, local + "https://[::]:443)"},
      {"https://[fd00::5]/x", "GET", false, false, local + "https://[fd00::5]:443)"},
      {"https://[::ffff:127.0.0.1]/x", "GET", false, false, local + "https://[::ffff:127.0.0.1]:443)"},
      {"https://[::FFFF:c0a8:1]/x", "GET", false, false, local + "https://[::ffff:c0a8:1]:443)"},
      // Public addresses written as literals, and names that merely look numeric in front.
      {"https://8.8.8.8/x", "GET", false, false, "follow GET elsewhere"},
      {"https://[2606:4700::1111]/x", "GET", false, false, "follow GET elsewhere"},
      {"https://127.0.0.1.cdn.example/x", "GET", false, false, "follow GET elsewhere"},
      // Hosts that no two readers would take for the same address are not followed.
      {"https://cdn.example.123/x", "GET", false, false, other + "https://cdn.example.123:443)"},
      {"https://1.2.3.4.5/x", "GET", false, false, other + "https://1.2.3.4.5:443)"},
      {"https://256.0.0.1/x", "GET", false, false, other + "https://256.0.0.1:443)"},
      {"https://08.0.0.1/x", "GET", false, false, other + "https://08.0.0.1:443)"},
      {"https://cdn..example/x", "GET", false, false, other + "https://cdn..example:443)"},
      {"https://[1:2:3]/x", "GET", false, false, other + "https://[1:2:3]:443)"},
      {"https://cdn.example@127.0.0.1/x", "GET", false, false, other + "an unusable URL)"},
      {"", "GET", false, false, other + "an unusable URL)"},
  };
  for (const Case& c : cases) {
    RedirectChain chain(from, c.method, c.body, RedirectReach::PublicHttps, c.credential);
    // Before the first redirect the chain is at its origin, so the credential goes along exactly
    // when it was given.
    ASSERT_EQ(chain.sends_credential(), c.credential);
    const auto step = chain.next(302, std::string_view(c.to));
    std::string got;
    if (!step) {
      got = step.error();
      // A refused redirect leaves the chain where it was.
      EXPECT_EQ(chain.url(), from) << c.to;
    } else {
      ASSERT_EQ(*step, RedirectChain::Step::Follow) << c.to;
      // The credential is dropped in the same step that leaves the origin, so the first request to
      // the other host already goes without it.
      got = "follow " + chain.method() + (chain.sends_credential() ? " credential" : "") +
            (chain.left_origin() ? " elsewhere" : "");
      EXPECT_EQ(chain.url(), c.to);
      // Rows that are followed are GET or HEAD without a body; the only rows with a body are
      // refused.
      EXPECT_FALSE(chain.sends_body()) << c.to;
    }
    EXPECT_EQ(got, c.result) << c.method << " " << c.to;
  }

  // Without the widening, the same anonymous GET keeps to its origin.
  RedirectChain strict(from, "GET", false);
  EXPECT_EQ(strict.next(302, "https://cdn.example/sha").error(), other + "https://cdn.example:443)");
}

// Once the chain has left its origin the credential stays behind, also back at the first origin,
// and every later hop is still judged by the same rule.
TEST(Redirects, TheCredentialNeverFollowsAChainThatLeftItsOrigin) {
  // Starting at http lets the first hop test the step up to https, which must not count as leaving
  // the origin.
  RedirectChain chain("http://hub.example/f", "GET", false, RedirectReach::PublicHttps, true);
  ASSERT_EQ(chain.next(301, "https://hub.example/f"), RedirectChain::Step::Follow);
  EXPECT_TRUE(chain.sends_credential()) << "http to https of the same host stays within the origin";
  EXPECT_FALSE(chain.left_origin());
  ASSERT_EQ(chain.next(302, "https://cdn.example/sha?sig=1"), RedirectChain::Step::Follow);
  EXPECT_FALSE(chain.sends_credential());
  EXPECT_TRUE(chain.left_origin());
  // A hop within the second host is allowed too, and it does not make that host a new origin that
  // could win the credential back.
  ASSERT_EQ(chain.next(307, "https://cdn.example/sha?sig=2"), RedirectChain::Step::Follow);
  ASSERT_EQ(chain.next(302, "https://hub.example/f"), RedirectChain::Step::Follow);
  EXPECT_FALSE(chain.sends_credential());
  EXPECT_EQ(chain.next(302, "https://localhost/f").error(),
            "refused a redirect to this machine or its network (https://localhost:443)");
  // The hops followed are the 301, 302, 307 and 302; the refused one to localhost is not counted.
  EXPECT_EQ(chain.followed(), 4);
}

// Whether a chain that left its origin may connect to an address, by the address itself.
TEST(Redirects, ConnectionsBeyondTheOriginReachOnlyInternetAddresses) {
  struct Case {
    const char* address;
    bool refused;
  };
  const Case cases[] = {
      {"8.8.8.8", false},           {"0.0.0.0", true},           {"0.1.2.3", true},
      {"1.0.0.0", false},           {"9.255.255.255", false},    {"10.0.0.0", true},
      {"10.255.255.255", true},     {"11.0.0.0", false},         {"100.63.255.255", false},
      {"100.64.0.0", true},         {"100.127.255.255", true},   {"100.128.0.0", false},
      {"126.255.255.255", false},   {"127.0.0.1", true},         {"127.255.255.254", true},
      {"128.0.0.0", false},         {"169.253.255.255", false},  {"169.254.0.1", true},
      {"169.255.0.0", false},       {"172.15.255.255", false},   {"172.16.0.0", true},
      {"172.31.255.255", true},     {"172.32.0.0", false},       {"192.167.255.255", false},
      {"192.168.0.1", true},        {"192.169.0.0", false},      {"223.255.255.255", false},
      {"224.0.0.1", true},          {"255.255.255.255", true},   {"::1", true},
      {"::", true},                 {"::2", true},               {"::8.8.8.8", false},
      {"2606:4700::1111", false},   {"2001:db8::1", false},      {"fbff::1", false},
      {"fc00::1", true},            {"fdff:ffff::1", true},      {"fe80::1", true},
      {"febf::1", true},            {"fec0::1", true},           {"ff02::1", true},
      {"::ffff:127.0.0.1", true},   {"::ffff:10.1.1.1", true},   {"::ffff:100.64.0.1", true},
      {"::ffff:8.8.8.8", false},    {"64:ff9b::7f00:1", true},   {"64:ff9b::808:808", false},
      {"64:ff9b:1::7f00:1", false},
  };
  for (const Case& c : cases) {
    std::optional<std::string> refusal;
    sockaddr_in in{};
    sockaddr_in6 in6{};
    // inet_pton returns 1 only for text of the given family, so an IPv6 row fails here and takes
    // the other branch.
    if (::inet_pton(AF_INET, c.address, &in.sin_addr) == 1) {
      // inet_pton fills in the address alone. The family must be set by hand, as
      // connection_refusal gets a plain sockaddr and can tell the kind only from it.
      in.sin_family = AF_INET;
      refusal = connection_refusal(reinterpret_cast<const sockaddr*>(&in), sizeof in);
    } else {
      // A row that is neither IPv4 nor IPv6 stops the test, rather than being judged as an address
      // of zeros.
      ASSERT_EQ(::inet_pton(AF_INET6, c.address, &in6.sin6_addr), 1) << c.address;
      in6.sin6_family = AF_INET6;
      refusal = connection_refusal(reinterpret_cast<const sockaddr*>(&in6), sizeof in6);
    }
    EXPECT_EQ(refusal.has_value(), c.refused) << c.address;
    if (refusal) {
      // The function sees only bytes and prints the address anew, so a refused row must be written
      // in the usual short form that comes back, such as ::1.
      EXPECT_EQ(*refusal,
                "refused a redirect to an address of this machine or its network (" + std::string(c.address) + ")");
    }
  }

  // What is not an internet address, or is cut short, is not connected to either.
  sockaddr_un unix_address{};
  // The length is right for this type, so it is the family that gets it refused, and a fixed
  // phrase takes the place of the address.
  unix_address.sun_family = AF_UNIX;
  EXPECT_EQ(connection_refusal(reinterpret_cast<const sockaddr*>(&unix_address), sizeof unix_address),
            "refused a redirect to an address of this machine or its network (not an internet address)");
  sockaddr_in6 short_address{};
  short_address.sin6_family = AF_INET6;
  // The family says IPv6, but the length covers only a sockaddr_in, on Linux 16 bytes of the 28
  // needed.
  EXPECT_TRUE(connection_refusal(reinterpret_cast<const sockaddr*>(&short_address), sizeof(sockaddr_in)));
  EXPECT_TRUE(connection_refusal(nullptr, 0));
}

TEST(Redirects, LoopbackHostsAreThisMachinesNamesAndAddressesOnly) {
  struct Case {
    const char* host;
    bool loopback;
  };
  const Case cases[] = {
      {"localhost", true},
      {"LOCALHOST", true},
      {"localhost.", true},
      {"ollama.localhost", true},
      {"127.0.0.1", true},
      {"127.255.10.1", true},
      {"127.1", true},
      {"0x7f.0.0.1", true},
      {"0177.0.0.1", true},
      {"2130706433", true},
      {"0.0.0.0", true},
      {"0", true},
      {"[::1]", true},
      {"[0:0:0:0:0:0:0:1]", true},
      {"[::]", true},
      {"[::ffff:127.0.0.1]", true},
      {"[::FFFF:7f00:1]", true},
      {"[::ffff:0.0.0.0]", true},
      {"[::1%25lo]", true},
      // Another machine, or a name only a lookup could place.
      {"localhost.example", false},
      {"mylocalhost", false},
      {"relay.invalid", false},
      {"128.0.0.1", false},
      {"0.0.0.1", false},
      {"10.0.0.1", false},
      {"192.168.1.2", false},
      {"[::2]", false},
      {"[::127.0.0.1]", false},
      {"[64:ff9b::127.0.0.1]", false},
      {"[fe80::1]", false},
      {"[::ffff:10.0.0.1]", false},
      {"[::1", false},
      {"127.0.0.1.5", false},
      {"256.0.0.1", false},
      {"", false},
      {".", false},
      {"a..", false},
  };
  for (const Case& c : cases) EXPECT_EQ(tovrel::is_loopback_host(c.host), c.loopback) << c.host;
}

TEST(Redirects, BeyondTheOriginTheHttpsProxyOfTheEnvironmentIsTaken) {
  using tovrel::testing::ScopedEnv;
  // The variables that could give an https proxy are cleared first, so the result does not depend
  // on the machine running the test. Only http_proxy is set, and it must not be taken.
  ScopedEnv a("https_proxy", std::nullopt), b("HTTPS_PROXY", std::nullopt), c("all_proxy", std::nullopt),
      d("ALL_PROXY", std::nullopt), e("http_proxy", "http://127.0.0.1:1");
  EXPECT_EQ(tovrel::proxy_beyond_origin(), std::nullopt) << "a proxy for http is not one for https";
  // ALL_PROXY serves as the fallback. Each variable has a port of its own, so the result tells
  // which one was read.
  ScopedEnv all("ALL_PROXY", "http://127.0.0.1:3"), empty("https_proxy", "");
  EXPECT_EQ(tovrel::proxy_beyond_origin(), "http://127.0.0.1:3");
  // ALL_PROXY is still set to port 3 here, so getting port 2 shows that the specific variable goes
  // before the general one.
  ScopedEnv https("HTTPS_PROXY", "http://127.0.0.1:2");
  EXPECT_EQ(tovrel::proxy_beyond_origin(), "http://127.0.0.1:2");
}

}  // namespace
