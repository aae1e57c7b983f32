// The relay client against the stand-in relay: the requests it sends, the replies it reads, and
// one text for every way a relay can fail.
#include "sync/relay_client.hpp"

#include <chrono>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "support/peak_memory.hpp"
#include "support/stand_in_relay.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_env.hpp"
#include "sync/relay_errors.hpp"
#include "sync/sealing.hpp"
#include "tovrel-core/credentials.hpp"
#include "tovrel-outgoing/http.hpp"

namespace {

using namespace std::chrono_literals;
using namespace tovrel;
using namespace tovrel::sync;
using tovrel::test::RelayFault;
using tovrel::test::StandInRelay;
using tovrel::test::StandInServer;
using tovrel::testing::ScopedEnv;

constexpr std::string_view kVault = "team vault/\u00e9";
constexpr std::string_view kEncodedVault = "team%20vault%2F%C3%A9";

SyncKey key_of(std::uint8_t seed) {
  SyncKey key{};
  key.fill(seed);
  return key;
}

SyncClient client_for(const StandInRelay& relay, std::optional<std::string> api_key = std::nullopt,
                      std::string_view suffix = "") {
  return build_sync_client(relay.url() + std::string(suffix), std::string(kVault), key_of(1), key_of(2), "device-a",
                           std::move(api_key), 0);
}

std::vector<SyncBlob> sealed(const SyncClient& client, int n, std::string_view prefix = "tvl_") {
  std::vector<SyncBlob> blobs;
  for (int i = 0; i < n; ++i) {
    const std::string id = std::string(prefix) + std::to_string(i);
    blobs.push_back(*seal_blob(client, id, "{\"id\":\"" + id + "\"}", false));
  }
  return blobs;
}

TEST(RelayClient, PushThenPullPagesWithCursorAndBearer) {
  StandInRelay relay({.api_key = "relay-key"});
  // Trailing slashes on the configured URL change nothing.
  const SyncClient client = client_for(relay, "relay-key", "//");
  EXPECT_EQ(client.server_url, relay.url());
  const auto blobs = sealed(client, 3);
  auto pushed = push_blobs(client, blobs);
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(pushed->accepted, 3u);
  EXPECT_TRUE(pushed->rejected.empty());
  EXPECT_TRUE(pushed->revoked_devices.empty());

  auto push_requests = relay.requests_to("push");
  ASSERT_EQ(push_requests.size(), 1u);
  EXPECT_EQ(push_requests[0].target, "/v1/vaults/" + std::string(kEncodedVault) + "/push");
  EXPECT_EQ(push_requests[0].params.at(0), kVault);
  EXPECT_EQ(push_requests[0].authorization, "Bearer relay-key");
  EXPECT_EQ(push_requests[0].content_type, "application/json");
  EXPECT_EQ(push_requests[0].body, write_push_request(blobs));

  auto first = pull_blobs(client, 2, std::nullopt);
  ASSERT_TRUE(first) << first.error().text;
  ASSERT_EQ(first->blobs.size(), 2u);
  EXPECT_TRUE(first->has_more);
  EXPECT_EQ(first->blobs[0], blobs[0]);
  const std::string cursor = first->blobs[1].created_at;
  auto second = pull_blobs(client, 2, cursor);
  ASSERT_TRUE(second) << second.error().text;
  EXPECT_FALSE(second->has_more);
  for (const auto& blob : second->blobs) {
    EXPECT_TRUE(blob_authentic(client.hmac_key, blob));
    auto opened = open_authentic_blob(client.enc_key, blob);
    EXPECT_TRUE(opened) << opened.error();
  }
  auto pulls = relay.requests_to("pull");
  ASSERT_EQ(pulls.size(), 2u);
  EXPECT_EQ(pulls[0].target, "/v1/vaults/" + std::string(kEncodedVault) + "/pull?limit=2");
  EXPECT_EQ(pulls[1].target, "/v1/vaults/" + std::string(kEncodedVault) + "/pull?limit=2&since=" +
                                 encode_path_segment(cursor));
  EXPECT_NE(pulls[1].target.find("%2B00%3A00"), std::string::npos);
  EXPECT_EQ(pulls[1].query.at("since"), cursor);
}

TEST(RelayClient, PushReplyNamesRejectedMemoriesAndRevokedDevices) {
  StandInRelay relay;
  const SyncClient client = client_for(relay);
  relay.reject_memory("tvl_1");
  relay.set_revoked_devices({"device-a", "device-b"});
  auto pushed = push_blobs(client, sealed(client, 3));
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(pushed->accepted, 2u);
  EXPECT_EQ(pushed->rejected, std::vector<std::string>{"tvl_1"});
  EXPECT_EQ(pushed->revoked_devices, (std::vector<std::string>{"device-a", "device-b"}));
  // No credential configured: none sent.
  EXPECT_FALSE(relay.requests_to("push").at(0).authorization.has_value());
}

TEST(RelayClient, RefusalsBecomeOneTextPerExchange) {
  StandInRelay relay({.api_key = "relay-key"});
  const std::string hint = " \u2014 upgrade your plan (" + plan_pointer() + ") to raise the limit";
  struct Case {
    std::optional<RelayFault> fault;  // none: the relay's own refusal of a wrong key
    std::string text;                 // after "push rejected: " / "pull rejected: "
  };
  const Case cases[] = {
      {std::nullopt, "HTTP 401 Unauthorized: unauthorized"},
      {RelayFault::quota("bytes", std::int64_t{1} << 30, std::int64_t{5} << 30),
       "HTTP 402 Payment Required: storage quota reached (1 GiB of 5 GiB)" + hint},
      {RelayFault::status(413, R"({"error":"payload too large"})"), "HTTP 413 Payload Too Large: payload too large"},
      {RelayFault::status(429, R"({"error":{"code":"rate_limited"}})"), "HTTP 429 Too Many Requests: rate_limited"},
      {RelayFault::status(500, "<h1>oops</h1>", "text/html"), "HTTP 500 Internal Server Error: <h1>oops</h1>"},
  };
  for (const auto& c : cases) {
    relay.clear_faults();
    const SyncClient client = client_for(relay, std::string(c.fault ? "relay-key" : "wrong-key"));
    if (c.fault) {
      relay.set_fault("push", *c.fault);
      relay.set_fault("pull", *c.fault);
    }
    auto pushed = push_blobs(client, sealed(client, 1));
    ASSERT_FALSE(pushed);
    EXPECT_EQ(pushed.error(), "push rejected: " + c.text);
    auto pulled = pull_blobs(client, kPullPageLimit, std::nullopt);
    ASSERT_FALSE(pulled);
    EXPECT_EQ(pulled.error().text, "pull rejected: " + c.text);
  }
}

TEST(RelayClient, UnreadableSuccessRepliesAreParseFailures) {
  StandInRelay relay;
  const SyncClient client = client_for(relay);
  struct Case {
    const char* route;
    RelayFault fault;
    std::string error_start;
  };
  const Case cases[] = {
      {"push", RelayFault::raw_body(R"({"accepted":1})"), "push parse: missing field `rejected`"},
      {"push", RelayFault::raw_body("OK"), "push parse: "},
      {"push", RelayFault::raw_body(std::string(kMaxReplyBytes + 1, ' ')), "push parse: reply body larger than 1 MiB"},
      {"pull", RelayFault::raw_body(R"({"blobs":[{"vault_id":"v"}],"has_more":false})"), "pull parse: missing field"},
      {"pull", RelayFault::raw_body(std::string(200000, '[') + std::string(200000, ']')), "pull parse: "},
      {"pull", RelayFault::raw_body(std::string(kMaxPullPageBytes + 1, ' ')), "pull parse: reply body larger than 64 MiB"},
  };
  // A reply that does not announce its length is counted as it arrives.
  RelayFault unannounced = RelayFault::raw_body(std::string(kMaxReplyBytes + 1, ' '));
  unannounced.reply->chunked = true;
  for (const auto& c : cases) {
    relay.clear_faults();
    relay.set_fault(c.route, c.fault);
    const std::string error = std::string(c.route) == "push" ? push_blobs(client, sealed(client, 1)).error()
                                                             : pull_blobs(client, 10, std::nullopt).error().text;
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
  }
  relay.set_fault("push", unannounced);
  EXPECT_EQ(push_blobs(client, sealed(client, 1)).error(), "push parse: reply body larger than 1 MiB");
  // A refusal whose body is over the cap is described without it.
  relay.set_fault("push", RelayFault::status(500, std::string(kMaxReplyBytes + 1, 'x')));
  EXPECT_EQ(push_blobs(client, sealed(client, 1)).error(), "push rejected: HTTP 500 Internal Server Error");
}

TEST(RelayClient, APageRefusedForItsSizeIsToldApartFromEveryOtherFailure) {
  // The pull asks for fewer blobs only after a refusal for size or a page cut while it arrived: a
  // page that does not read, a refusal, or a reply whose head never came must not pass for
  // either, whatever its text says.
  StandInRelay relay;
  const SyncClient client = client_for(relay);
  using Kind = PullFailure::Kind;
  const std::string too_large = std::string(kMaxPullPageBytes + 1, ' ');
  RelayFault unannounced = RelayFault::raw_body(too_large);
  unannounced.reply->chunked = true;
  SyncClient quick = client;
  quick.limits.stall_timeout = 1s;  // the reply cut short ends here
  // A page that keeps arriving, a byte a millisecond, for 10 s.
  RelayFault crawling = RelayFault::raw_body(std::string(10'000, ' '));
  crawling.trickle = 1ms;
  struct Case {
    std::string why;
    RelayFault fault;
    Kind kind;
    const SyncClient& asking;
    std::optional<std::chrono::milliseconds> deadline = std::nullopt;  // from the request
  };
  const Case cases[] = {
      {"a page announced larger than a device reads", RelayFault::raw_body(too_large), Kind::TooLarge, client},
      {"a page found larger as it arrives", unannounced, Kind::TooLarge, client},
      {"a page that says it is too large", RelayFault::raw_body("reply body larger than 64 MiB"), Kind::Unreadable,
       client},
      {"a page with one blob more than asked for", RelayFault::raw_body(R"({"blobs":[{},{}],"has_more":false})"),
       Kind::Unreadable, client},
      {"a refusal larger than a device reads", RelayFault::status(413, too_large), Kind::Rejected, client},
      {"a reply cut short", RelayFault::stalled(), Kind::Cut, quick},
      {"a page still arriving at its deadline", crawling, Kind::Cut, client, 3s},
      // Nothing of the page had come: its size played no part.
      {"no head within the stall time", RelayFault::slow(10s), Kind::Transport, quick},
      {"no head by the deadline", RelayFault::slow(10s), Kind::Transport, client, 1s},
  };
  for (const Case& c : cases) {
    relay.clear_faults();
    relay.release_slow_replies();
    relay.set_fault("pull", c.fault);
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (c.deadline) deadline = std::chrono::steady_clock::now() + *c.deadline;
    auto page = pull_blobs(c.asking, 1, std::nullopt, nullptr, deadline);
    ASSERT_FALSE(page) << c.why;
    EXPECT_EQ(page.error().kind, c.kind) << c.why << ": " << page.error().text;
  }
}

TEST(RelayClient, APageIsBoundedBeforeItIsParsedWhole) {
  StandInRelay relay;
  const SyncClient client = client_for(relay);
  auto million = [](std::string_view element) {
    std::string out;
    out.reserve(1'000'000 * (element.size() + 1));
    for (int i = 0; i < 1'000'000; ++i) {
      if (i > 0) out += ',';
      out += element;
    }
    return out;
  };
  const std::string zeros = million("0");
  std::string three = write_push_request(sealed(client, 3));  // {"blobs":[...]}
  three.insert(three.size() - 1, R"(,"has_more":false)");
  struct Case {
    std::string why;
    std::string page;
    std::size_t limit;
    std::string error;
  };
  const Case cases[] = {
      {"a million zeros", R"({"blobs":[)" + zeros + R"(],"has_more":false})", kPullPageLimit,
       "pull parse: blob 1 of the page is not an object"},
      {"a million empty objects", R"({"blobs":[)" + million("{}") + R"(],"has_more":false})", kPullPageLimit,
       "pull parse: the page holds more than the 500 blobs asked for"},
      {"a million zeros beside the blobs", R"({"blobs":[],"has_more":false,"padding":[)" + zeros + "]}",
       kPullPageLimit, "pull parse: the page holds more than " + std::to_string(kMaxPageValues) + " JSON values"},
      {"good blobs, one more than asked for", three, 2,
       "pull parse: the page holds more than the 2 blobs asked for"},
  };
  ASSERT_TRUE(tovrel::testing::reset_peak_resident());
  const std::size_t before = tovrel::testing::resident_bytes();
  for (const Case& c : cases) {
    relay.set_fault("pull", RelayFault::raw_body(c.page));
    auto page = pull_blobs(client, c.limit, std::nullopt);
    EXPECT_EQ(page ? "a page of " + std::to_string(page->blobs.size()) + " blobs" : page.error().text, c.error) << c.why;
  }
  // A document of a million values alone would take over 100 MiB.
  EXPECT_LT(tovrel::testing::peak_resident_bytes() - before, std::size_t{48} << 20);
  relay.set_fault("pull", RelayFault::raw_body(three));
  auto page = pull_blobs(client, 3, std::nullopt);
  ASSERT_TRUE(page) << page.error().text;
  EXPECT_EQ(page->blobs.size(), 3u);
}

TEST(RelayClient, RedirectsAreFollowedOnlyWithinTheRelaysOrigin) {
  StandInRelay relay({.api_key = "relay-key"});
  StandInRelay elsewhere;  // the same host, another port: as the daemon's own API would be
  const SyncClient client = client_for(relay, "relay-key");
  const std::string push_path = "/v1/vaults/" + std::string(kEncodedVault) + "/push";
  auto once = [](RelayFault fault) {
    fault.times = 1;
    return fault;
  };
  const std::string other_port = "push failed: refused a redirect to another origin (" + elsewhere.url() + ")";
  struct Case {
    std::string why;
    RelayFault fault;
    std::string error;  // empty: the push goes through
  };
  const Case cases[] = {
      {"307 to the same URL", once(RelayFault::redirect(307, relay.url() + push_path)), ""},
      {"308 to a relative path", once(RelayFault::redirect(308, push_path)), ""},
      {"302 to the same origin", once(RelayFault::redirect(302, relay.url() + push_path)), ""},
      {"307 to another port", once(RelayFault::redirect(307, elsewhere.url() + push_path)), other_port},
      {"301 to another port", once(RelayFault::redirect(301, elsewhere.url() + "/memories/m/mark-noise")),
       "push failed: refused a redirect to another origin (" + elsewhere.url() + ")"},
      {"307 to another name of the same machine",
       once(RelayFault::redirect(307, "http://localhost:" + std::to_string(relay.port()) + push_path)),
       "push failed: refused a redirect to another origin (http://localhost:" + std::to_string(relay.port()) + ")"},
      {"a redirect to a file", once(RelayFault::redirect(307, "file:///etc/passwd")),
       "push failed: refused a redirect to another origin (an unusable URL)"},
      {"a loop", RelayFault::redirect(307, push_path), "push failed: more than 10 redirects"},
  };
  const auto blobs = sealed(client, 1);
  for (const Case& c : cases) {
    relay.clear_faults();
    relay.clear_requests();
    relay.set_fault("push", c.fault);
    auto pushed = push_blobs(client, blobs);
    if (c.error.empty()) {
      ASSERT_TRUE(pushed) << c.why << ": " << pushed.error();
      // The request reached the relay again whole, credential and body.
      const auto requests = relay.requests_to("push");
      ASSERT_EQ(requests.size(), 2u) << c.why;
      EXPECT_EQ(requests[1].authorization, "Bearer relay-key") << c.why;
      EXPECT_EQ(requests[1].body, write_push_request(blobs)) << c.why;
    } else {
      ASSERT_FALSE(pushed) << c.why;
      EXPECT_EQ(pushed.error(), c.error) << c.why;
    }
  }
  relay.clear_faults();
  relay.set_fault("pull", RelayFault::redirect(302, elsewhere.url() + "/v1/vaults/x/pull"));
  EXPECT_EQ(pull_blobs(client, 1, std::nullopt).error().text,
            "pull failed: refused a redirect to another origin (" + elsewhere.url() + ")");
  EXPECT_TRUE(elsewhere.requests().empty());
}

TEST(RelayClient, ForgedAuthenticatorsArriveButDoNotOpen) {
  StandInRelay relay;
  const SyncClient client = client_for(relay);
  ASSERT_TRUE(push_blobs(client, sealed(client, 2)));
  relay.set_fault("pull", RelayFault::forged_hmac());
  auto page = pull_blobs(client, 10, std::nullopt);
  ASSERT_TRUE(page) << page.error().text;
  ASSERT_EQ(page->blobs.size(), 2u);
  for (const auto& blob : page->blobs) {
    EXPECT_FALSE(blob_authentic(client.hmac_key, blob));
  }
}

// Bounded by progress, a push and a pull page that keep moving above the stall rate are let
// finish however long they take, up and down; below it they end as timed out, so that the task
// asks again with less (the pull counts what arrived of the page).
TEST(RelayClient, ExchangesThatMoveAreLetFinishAndOnesThatCrawlEndAsTimedOut) {
  struct Case {
    std::string name;
    std::size_t rate;  // bytes a second, both ways
    bool ends;
  };
  // The floor is 10 KB/s; about 200 KB go up, and a page of about 400 KB comes down.
  const std::vector<Case> cases = {{"at ten times the floor", 100'000, false}, {"at half the floor", 5'000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInRelay relay;
    SyncClient client = client_for(relay);
    client.limits.stall_timeout = 1s;
    client.limits.stall_rate = 10'000;
    std::vector<SyncBlob> blobs;
    for (int i = 0; i < 8; ++i) {
      const std::string id = "tvl_big_" + std::to_string(i);
      blobs.push_back(*seal_blob(client, id, "{\"id\":\"" + id + "\",\"content\":\"" + std::string(18'000, 'x') + "\"}", false));
    }
    // What moves at the rate: pushed first at full speed, the page comes back slowly.
    ASSERT_TRUE(push_blobs(client, blobs));
    relay.set_rate("*", tovrel::test::RelayRate::both(c.rate));
    PushFailure failure;
    auto pushed = push_body(client, write_push_request(blobs), &failure);
    auto page = pull_blobs(client, 500, std::nullopt);
    if (!c.ends) {
      EXPECT_TRUE(pushed) << pushed.error();
      ASSERT_TRUE(page) << page.error().text;
      EXPECT_EQ(page->blobs.size(), 8u + (pushed ? 8u : 0u));
      continue;
    }
    ASSERT_FALSE(pushed);
    EXPECT_TRUE(failure.timed_out) << pushed.error();
    EXPECT_NE(pushed.error().find("too slow"), std::string::npos) << pushed.error();
    ASSERT_FALSE(page);
    EXPECT_EQ(page.error().kind, PullFailure::Kind::Cut) << page.error().text;
    EXPECT_GT(page.error().received, 0u) << "what arrived of the page is counted";
  }
}

// The sync task's requests end once they move nothing for their stall time, the probes at their
// total time-out.
TEST(RelayClient, SlowRepliesEndAtEachTimeOut) {
  StandInRelay relay;
  SyncClient client = client_for(relay);
  client.limits.stall_timeout = 1s;
  const RelayEndpoint endpoint = endpoint_of(client);
  for (const char* route : {"push", "pull", "devices", "register", "stats", "health"}) {
    // Far longer than any loaded machine delays a time-out of a second: a request that waits for
    // the reply instead of its time-out is told apart with room to spare.
    RelayFault slow = RelayFault::slow(60s);
    slow.times = 1;
    relay.set_fault(route, slow);
  }
  auto timed = [](auto call) {
    const auto start = std::chrono::steady_clock::now();
    auto result = call();
    return std::pair{std::move(result), std::chrono::steady_clock::now() - start};
  };
  auto [push, push_took] = timed([&] { return push_blobs(client, sealed(client, 1)); });
  ASSERT_FALSE(push);
  EXPECT_TRUE(push.error().starts_with("push failed: ")) << push.error();
  EXPECT_NE(push.error().find("too slow"), std::string::npos) << push.error();
  EXPECT_LT(push_took, 20s);
  auto [pull, pull_took] = timed([&] { return pull_blobs(client, 10, std::nullopt); });
  EXPECT_TRUE(pull.error().text.starts_with("pull failed: ")) << pull.error().text;
  EXPECT_LT(pull_took, 20s);
  auto [devices, devices_took] = timed([&] { return list_relay_devices(endpoint, client.vault_id); });
  EXPECT_FALSE(devices);
  EXPECT_LT(devices_took, 20s);
  auto [registered, register_took] = timed([&] { return register_device_label(client, "laptop"); });
  EXPECT_FALSE(registered);
  EXPECT_LT(register_took, 20s);
  auto [probe, probe_took] = timed([&] { return probe_relay_vault(relay.url(), client.vault_id, std::nullopt, 300ms); });
  ASSERT_FALSE(probe);
  EXPECT_TRUE(probe.error().starts_with("stats probe failed: ")) << probe.error();
  EXPECT_LT(probe_took, 20s);
  auto [health, health_took] = timed([&] { return fetch_relay_health(make_endpoint(relay.url(), std::nullopt, 300ms)); });
  EXPECT_FALSE(health);
  EXPECT_LT(health_took, 20s);
  // Each fault was for one request: the relay answers again.
  EXPECT_TRUE(push_blobs(client, sealed(client, 1)));
}

TEST(RelayClient, UnreachableRelayAndUnusableCredential) {
  std::string url;
  {
    StandInRelay gone;
    url = gone.url();
  }
  SyncClient client = build_sync_client(url, "v", key_of(1), key_of(2), "d", std::nullopt, 0);
  EXPECT_TRUE(push_blobs(client, {}).error().starts_with("push failed: "));
  EXPECT_TRUE(pull_blobs(client, 1, std::nullopt).error().text.starts_with("pull failed: "));
  EXPECT_TRUE(probe_relay_vault(url, "v", std::nullopt).error().starts_with("stats probe failed: "));

  // A key that would end the header line never leaves the process.
  StandInRelay relay;
  SyncClient injected = client_for(relay, "key\r\nX-Injected: 1");
  auto pushed = push_blobs(injected, sealed(injected, 1));
  ASSERT_FALSE(pushed);
  // Named as the setting it came from, the only place such a key can still come from.
  EXPECT_EQ(pushed.error(), "push failed: sync.api_key in config.json " + std::string(kUnsendableCredentialText));
  EXPECT_TRUE(relay.requests().empty());
}

// A request whose time runs out says when: before it was sent, or while it followed a redirect
// (when the first request had already gone out). The second cannot be brought about on purpose
// (the deadline would have to fall between two hops), so the client's own account is handed in.
TEST(RelayClient, ARequestOutOfTimeSaysWhetherItWasSent) {
  using outgoing::Fault;
  for (const std::string text : {"timed out before the request was sent", "timed out while following a redirect"}) {
    Fault fault;
    fault.kind = Fault::Kind::OutOfTime;
    fault.text = text;
    const HttpFailure failure = failure_of(fault);
    EXPECT_EQ(failure.kind, HttpFailure::Kind::Transport);
    EXPECT_EQ(failure.text, text);
  }
}

TEST(RelayClient, ProbeOutcomes) {
  StandInRelay relay({.api_key = "k"});
  struct Case {
    std::optional<RelayFault> fault;
    RelayProbe probe;
  };
  const Case cases[] = {
      {RelayFault::raw_body(R"({"total_blobs":3})"), RelayProbe::HasBlobs},
      {RelayFault::raw_body(R"({"total_blobs":0})"), RelayProbe::Empty},
      {RelayFault::raw_body(R"({"total_blobs":3.0})"), RelayProbe::Empty},
      {RelayFault::raw_body(R"({"total_blobs":-2})"), RelayProbe::Empty},
      {RelayFault::raw_body(R"({"total_blobs":"3"})"), RelayProbe::Empty},
      {RelayFault::raw_body("{}"), RelayProbe::Empty},
      {RelayFault::raw_body("[3]"), RelayProbe::Empty},
      {RelayFault::raw_body("not json"), RelayProbe::Empty},
      {RelayFault::status(201, R"({"total_blobs":3})"), RelayProbe::OtherStatus},
      {RelayFault::status(404, ""), RelayProbe::OtherStatus},
      {RelayFault::status(500, ""), RelayProbe::OtherStatus},
      {RelayFault::status(401, ""), RelayProbe::Unauthorized},
  };
  for (const auto& c : cases) {
    relay.set_fault("stats", *c.fault);
    auto probe = probe_relay_vault(relay.url() + "/", "vault id", std::string("k"));
    ASSERT_TRUE(probe) << probe.error();
    EXPECT_EQ(*probe, c.probe) << c.fault->reply->body;
  }
  relay.clear_faults();
  relay.clear_requests();
  // The relay's own answers: no blobs, then one; a wrong key is refused.
  EXPECT_EQ(probe_relay_vault(relay.url(), "vault id", std::string("k")), RelayProbe::Empty);
  relay.put_blob("vault id", {{"memory_id", "m"}, {"created_at", "t"}});
  EXPECT_EQ(probe_relay_vault(relay.url() + "///", "vault id", std::string("k")), RelayProbe::HasBlobs);
  EXPECT_EQ(probe_relay_vault(relay.url(), "vault id", std::string("other")), RelayProbe::Unauthorized);
  const auto requests = relay.requests_to("stats");
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].target, "/sync/vault%20id/stats");
  EXPECT_EQ(requests[1].target, requests[0].target);
  EXPECT_EQ(requests[0].authorization, "Bearer k");
}

TEST(RelayClient, DeviceListRegistrationAndHealth) {
  StandInRelay relay({.api_key = std::nullopt, .version = "1.4.2"});
  const SyncClient client = client_for(relay);
  relay.set_devices(std::string(kVault),
                    nlohmann::json::parse(R"([{"device_id":"other","label":"desk"},"bare",
                                              {"device_id":"device-a","label":""},{"device_id":"device-a","label":"x"}])"));
  auto list = list_relay_devices(endpoint_of(client), client.vault_id);
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->status, 200);
  ASSERT_TRUE(list->devices.has_value());
  EXPECT_EQ(list->devices->items.size(), 4u);
  // The first entry of this device decides, an empty label included.
  EXPECT_EQ(relay_label_of(*list->devices, "device-a"), "");
  EXPECT_EQ(relay_label_of(*list->devices, "other"), "desk");
  EXPECT_EQ(relay_label_of(*list->devices, "missing"), std::nullopt);
  EXPECT_EQ(relay_label_of(*json::parse_strict(R"([{"device_id":"d","label":7}])"), "d"), std::nullopt);

  auto status = register_device_label(client, "Lab \"PC\"");
  ASSERT_TRUE(status);
  EXPECT_EQ(*status, 200);
  const auto registered = relay.requests_to("register").at(0);
  EXPECT_EQ(registered.target, "/v1/vaults/" + std::string(kEncodedVault) + "/devices/register");
  EXPECT_EQ(registered.body, R"({"device_id":"device-a","label":"Lab \"PC\""})");
  EXPECT_EQ(registered.content_type, "application/json");
  relay.set_fault("register", RelayFault::status(404, ""));
  EXPECT_EQ(register_device_label(client, "x"), 404);

  // A refused or unreadable list gives no devices but says what the relay answered.
  relay.set_fault("devices", RelayFault::status(500, R"({"devices":[]})"));
  EXPECT_EQ(list_relay_devices(endpoint_of(client), client.vault_id)->status, 500);
  EXPECT_FALSE(list_relay_devices(endpoint_of(client), client.vault_id)->devices.has_value());
  relay.set_fault("devices", RelayFault::raw_body("<html>"));
  auto unreadable = list_relay_devices(endpoint_of(client), client.vault_id);
  EXPECT_EQ(unreadable->status, 200);
  EXPECT_FALSE(unreadable->devices.has_value());

  const RelayEndpoint status_endpoint = make_endpoint(relay.url() + "/", std::nullopt, kStatusTimeout);
  auto health = fetch_relay_health(status_endpoint);
  ASSERT_TRUE(health) << health.error();
  EXPECT_EQ(health->version, "1.4.2");
  EXPECT_EQ(health->vaults, 1u);
  EXPECT_EQ(relay.requests_to("health").back().target, "/health");
  struct Case {
    RelayFault fault;
    long status;
    std::optional<std::string> version;
    std::uint64_t vaults;
  };
  const Case cases[] = {
      {RelayFault::status(401, "<html>no</html>", "text/html"), 401, std::nullopt, 0},
      {RelayFault::raw_body(R"({"version":"0.3.1","vaults":7})"), 200, "0.3.1", 7},
      {RelayFault::raw_body(R"({"version":3,"vaults":-1})"), 200, std::nullopt, 0},
      {RelayFault::raw_body(R"({"vaults":7.5})"), 200, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    relay.set_fault("health", c.fault);
    auto h = fetch_relay_health(status_endpoint);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->status, c.status);
    EXPECT_EQ(h->version, c.version);
    EXPECT_EQ(h->vaults, c.vaults);
  }
}

// Through a proxy that forwards plain http, a reply may be the proxy's own: its account that the
// relay could not be reached is no health of the relay's. The relay's own refusal, and any reply
// that came straight from the relay, still are.
TEST(RelayClient, AProxysOwnFailureIsNoHealthOfTheRelay) {
  StandInServer proxy;
  ScopedEnv http_proxy("http_proxy", proxy.url());
  const RelayEndpoint through_proxy = make_endpoint("http://relay.invalid", std::nullopt, kStatusTimeout);
  struct Case {
    int status;
    std::string body;
    bool health;
  };
  const Case cases[] = {
      {200, R"({"version":"2.0.0","vaults":3})", true},
      {401, "<html>no</html>", true},
      {407, "<html>proxy sign-in</html>", false},
      {500, "Unable to connect", false},
      {502, "<html>Bad Gateway</html>", false},
      {503, "<html>connect failed</html>", false},
      {504, "<html>Gateway Timeout</html>", false},
  };
  for (const Case& c : cases) {
    proxy.set_reply(c.status, c.body);
    const auto health = fetch_relay_health(through_proxy);
    EXPECT_EQ(health.has_value(), c.health) << c.status;
    if (health) {
      EXPECT_EQ(health->status, c.status);
    }
  }
  const auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), std::size(cases));
  EXPECT_EQ(asked[0].target, "http://relay.invalid/health");

  // The same statuses from the relay itself are its answer.
  StandInRelay relay;
  relay.set_fault("health", RelayFault::status(502, "<html>Bad Gateway</html>", "text/html"));
  const auto direct = fetch_relay_health(make_endpoint(relay.url(), std::nullopt, kStatusTimeout));
  ASSERT_TRUE(direct) << direct.error();
  EXPECT_EQ(direct->status, 502);
  EXPECT_EQ(proxy.requests().size(), std::size(cases));
}

// What a cycle relies on: each of its requests reaches the relay once and is answered, also
// from a relay that closes every connection once it has answered, without saying so. A kept
// connection found closed must cost neither a request (a lost push) nor a repeat (a push sent
// twice).
TEST(RelayClient, RequestsKeepTheirConnectionAndOutliveARelayThatDropsIt) {
  StandInRelay relay;
  const SyncClient client = client_for(relay);
  ASSERT_TRUE(push_blobs(client, sealed(client, 2)));
  ASSERT_TRUE(pull_blobs(client, 10, std::nullopt));
  ASSERT_TRUE(register_device_label(client, "laptop"));

  RelayFault hangs_up;
  hangs_up.hang_up = true;
  relay.set_fault("*", hangs_up);
  for (int i = 0; i < 3; ++i) {
    auto pushed = push_blobs(client, sealed(client, 1, "tvl_again" + std::to_string(i) + "_"));
    ASSERT_TRUE(pushed) << pushed.error();
    EXPECT_EQ(pushed->accepted, 1u);
    auto page = pull_blobs(client, 10, std::nullopt);
    ASSERT_TRUE(page) << page.error().text;
    EXPECT_EQ(page->blobs.size(), 3u + i);
  }
  EXPECT_EQ(relay.requests_to("push").size(), 4u);
  EXPECT_EQ(relay.requests_to("pull").size(), 4u);
  EXPECT_EQ(relay.requests_to("register").size(), 1u);
  std::multiset<std::string> stored;
  for (const auto& blob : relay.blobs(std::string(kVault))) stored.insert(blob["memory_id"].get<std::string>());
  EXPECT_EQ(stored, (std::multiset<std::string>{"tvl_0", "tvl_1", "tvl_again0_0", "tvl_again1_0", "tvl_again2_0"}));
}

TEST(RelayClient, CoroutinesAwaitRelayCallsOffTheirWorkers) {
  StandInRelay relay;
  const SyncClient client = client_for(relay);
  const auto blobs = sealed(client, 2);
  boost::asio::io_context ioc;
  auto future = boost::asio::co_spawn(
      ioc,
      [&]() -> boost::asio::awaitable<std::expected<PushResponse, std::string>> {
        co_return co_await run_off_workers([&] { return push_blobs(client, blobs); });
      },
      boost::asio::use_future);
  ioc.run();
  auto pushed = future.get();
  ASSERT_TRUE(pushed) << pushed.error();
  EXPECT_EQ(pushed->accepted, 2u);
}

TEST(RelayClient, PathSegmentEncoding) {
  EXPECT_EQ(encode_path_segment("abc-DEF_1.2~"), "abc-DEF_1.2~");
  EXPECT_EQ(encode_path_segment("a b/c"), "a%20b%2Fc");
  EXPECT_EQ(encode_path_segment("\u00e9"), "%C3%A9");
  EXPECT_EQ(encode_path_segment("?#%+:"), "%3F%23%25%2B%3A");
  EXPECT_EQ(encode_path_segment(""), "");
  EXPECT_EQ(vault_url("http://h:1//", "a/b", "/push"), "http://h:1/v1/vaults/a%2Fb/push");
}

}  // namespace
