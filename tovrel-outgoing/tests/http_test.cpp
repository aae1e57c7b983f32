// The one outgoing transfer against local stand-ins: how it applies the redirect rule (method,
// body and credential of each hop; a redirect not followed is the reply), where it refuses and
// sends nothing, its deadline and cancellation, the body caps, and the proxy choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "support/stand_in.hpp"
#include "support/temp_env.hpp"
#include "support/wait.hpp"
#include "tovrel-outgoing/http.hpp"

namespace {

using namespace std::chrono_literals;
using tovrel::RedirectReach;
using tovrel::outgoing::Client;
using tovrel::outgoing::Fault;
using tovrel::outgoing::Head;
using tovrel::outgoing::Receiver;
using tovrel::outgoing::Request;
using tovrel::testing::ScopedEnv;

// Port 0 lets the system pick a free port, so a test has to take the address from base_url() or
// port(). The handlers refer to locals of their tests, so those locals have to be declared before
// the server and outlive it.
std::unique_ptr<standin::Server> serve(standin::Handler handler) {
  return standin::Server::start("127.0.0.1", 0, std::move(handler));
}

// The body and the X-Hop line are markers. A test that gets this body back knows the redirect
// itself was the reply, and one that finds the X-Hop line knows the head of a followed hop was
// seen.
standin::Reply moved(int status, const std::string& location) {
  standin::Reply reply = standin::Reply::json(status, "Moved", "{\"redirect\":true}");
  reply.headers.emplace_back("Location", location);
  reply.headers.emplace_back("X-Hop", "first");
  return reply;
}

// Keeps what a transfer hands over.
class Recorder final : public Receiver {
 public:
  // A later head overwrites an earlier one, so the status left after a transfer is that of the
  // last head handed over.
  bool on_head(const Head& head) override {
    status = head.status;
    return true;
  }
  bool on_data(std::string_view bytes) override {
    // A body may come in several pieces, so they are joined here and compared as a whole.
    body.append(bytes);
    return true;
  }
  // The line is copied out of its view and keeps its CR LF, so a search through the recorded lines
  // has to include both characters.
  void on_header_line(std::string_view line) override { lines.emplace_back(line); }

  long status = 0;
  std::string body;
  std::vector<std::string> lines;
};

// Each status gets a server of its own that redirects /start to /next on the same origin. The
// recorded second request then shows what the hop changed.
TEST(OutgoingRedirects, EachHopCarriesWhatTheRuleLeavesIt) {
  struct Case {
    int status;
    std::string method;  // of the second request
    std::string body;
  };
  // Only 303 turns the POST into a GET and drops the body. 301 and 302 keep both here, though many
  // HTTP clients switch to GET for them, so these rows pin the difference.
  const std::vector<Case> cases = {
      {301, "POST", "{\"a\":1}"}, {302, "POST", "{\"a\":1}"}, {307, "POST", "{\"a\":1}"},
      {308, "POST", "{\"a\":1}"}, {303, "GET", ""},
  };
  for (const Case& c : cases) {
    // The Location is relative, so the client has to resolve it against the address it just asked.
    // That also keeps the hop within the origin, which the credential check below depends on.
    auto server = serve([&](const standin::Request& r) {
      return r.target == "/start" ? moved(c.status, "/next") : standin::Reply::json(200, "OK", "done");
    });
    ASSERT_TRUE(server);
    Request request;
    request.method = "POST";
    request.url = server->base_url() + "/start";
    request.body = "{\"a\":1}";
    request.authorization = "Bearer secret";
    Recorder recorder;
    // perform returns a fault only when something went wrong, so an empty optional means the whole
    // chain, redirect included, went through.
    EXPECT_EQ(Client().perform(request, recorder), std::nullopt) << c.status;
    EXPECT_EQ(recorder.status, 200) << c.status;
    // The redirect's own body is not read; its header lines are seen.
    EXPECT_EQ(recorder.body, "done") << c.status;
    EXPECT_NE(std::find(recorder.lines.begin(), recorder.lines.end(), "X-Hop: first\r\n"), recorder.lines.end());

    const auto requests = server->requests();
    // This has to be an ASSERT: with fewer than two requests, the reads of requests[1] below would
    // run past the end.
    ASSERT_EQ(requests.size(), 2u) << c.status;
    EXPECT_EQ(requests[1].method, c.method) << c.status;
    EXPECT_EQ(requests[1].body, c.body) << c.status;
    // Within the origin the credential goes on.
    EXPECT_EQ(requests[1].header("Authorization"), "Bearer secret") << c.status;
  }
}

// The next hop goes out while the redirect's body is still on its way: nothing of it is waited
// for or read, however long it would be.
TEST(OutgoingRedirects, AFollowedRedirectEndsAtItsHead) {
  // The counter is atomic because the handler that raises it and the wait in before_end can run on
  // different threads. Both locals are declared before the server because its handlers use them.
  std::atomic<int> arrived{0};
  std::promise<bool> next_while_open;
  auto server = serve([&](const standin::Request& r) {
    ++arrived;
    // The first request raises the counter to 1 and the followed hop to 2, which is the value the
    // redirect's reply waits for.
    if (r.target != "/start") return standin::Reply::json(200, "OK", "done");
    standin::Reply reply = moved(302, "/next");
    reply.cut = true;  // announces more than it sends, then waits below before it closes
    // The redirect's connection stays open until the second request arrives or 30 s pass. A client
    // that waited for the rest of the body would not send that request in time, and the promise
    // would get false. The promise can be set only once, so /start may be asked only once.
    reply.before_end = [&] {
      next_while_open.set_value(tovrel::test::eventually([&] { return arrived.load() == 2; }, 30s));
    };
    return reply;
  });
  ASSERT_TRUE(server);
  Request request;
  request.url = server->base_url() + "/start";
  const auto reply = Client().fetch(request);
  ASSERT_TRUE(reply.has_value()) << reply.error().text;
  EXPECT_EQ(reply->status, 200);
  EXPECT_EQ(reply->body, "done");
  // get() blocks until before_end has stored its result, so the check cannot run ahead of the
  // server's side.
  EXPECT_TRUE(next_while_open.get_future().get());
}

TEST(OutgoingRedirects, NotFollowedARedirectIsTheReply) {
  auto server = serve([](const standin::Request&) { return moved(307, "/next"); });
  ASSERT_TRUE(server);
  Request request;
  request.url = server->base_url() + "/start";
  // An empty redirect reach turns following off. The 307 then counts as an ordinary reply whose
  // body is read, and the single request shows /next was not asked.
  request.redirects = std::nullopt;
  const auto reply = Client().fetch(request);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->status, 307);
  EXPECT_EQ(reply->body, "{\"redirect\":true}");
  EXPECT_EQ(server->request_count(), 1u);
}

// The date of the last reply wins, but a date seen on an earlier hop stays when the last reply has
// none. In the second case the redirect's 10:00:00 is kept because the 200 carries no date.
TEST(OutgoingRedirects, AFetchKeepsTheDateOfTheReplyItEndsWith) {
  struct Case {
    std::string name;
    std::optional<std::string> final_date;  // of the reply after the redirect
    std::optional<std::string> kept;
  };
  const std::vector<Case> cases = {
      {"both dated", "Wed, 01 May 2024 10:00:05 GMT", "Wed, 01 May 2024 10:00:05 GMT"},
      {"only the redirect dated", std::nullopt, "Wed, 01 May 2024 10:00:00 GMT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = serve([&](const standin::Request& r) {
      standin::Reply reply = r.target == "/start" ? moved(302, "/next") : standin::Reply::json(200, "OK", "{}");
      if (r.target == "/start") reply.headers.emplace_back("Date", "Wed, 01 May 2024 10:00:00 GMT");
      // The name is in lower case here and capitalised on the redirect, so the case passes only if
      // header names are matched without regard to letter case.
      if (r.target != "/start" && c.final_date) reply.headers.emplace_back("date", *c.final_date);
      return reply;
    });
    ASSERT_TRUE(server);
    Request request;
    request.url = server->base_url() + "/start";
    const auto reply = Client().fetch(request);
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->date, c.kept);
  }
  // With no date on any hop, the field stays empty instead of being filled from somewhere else.
  auto undated = serve([](const standin::Request&) { return standin::Reply::json(200, "OK", "{}"); });
  ASSERT_TRUE(undated);
  Request request;
  request.url = undated->base_url() + "/";
  const auto reply = Client().fetch(request);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->date, std::nullopt);
}

TEST(OutgoingRedirects, ARefusedHopIsNeverSent) {
  auto elsewhere = serve([](const standin::Request&) { return standin::Reply::json(200, "OK", "{}"); });
  ASSERT_TRUE(elsewhere);
  // The handler reads this by reference at each request, so one server can serve both cases by
  // having its target changed between transfers.
  std::string aim;
  auto server = serve([&](const standin::Request&) { return moved(302, aim); });
  ASSERT_TRUE(server);
  struct Case {
    std::string location;
    std::string refusal;
    std::size_t sent;  // requests that reached the server
  };
  const std::vector<Case> cases = {
      {elsewhere->base_url() + "/x", "refused a redirect to another origin (" + elsewhere->base_url() + ")", 1},
      {"/again", "more than 10 redirects", 11},
  };
  for (const Case& c : cases) {
    aim = c.location;
    // The server's count runs on across the cases, so each case is measured by the difference.
    const auto before = server->request_count();
    Request request;
    request.url = server->base_url() + "/start";
    const auto reply = Client().fetch(request);
    ASSERT_FALSE(reply.has_value()) << c.location;
    EXPECT_EQ(reply.error().kind, Fault::Kind::Refused);
    EXPECT_EQ(reply.error().text, c.refusal);
    EXPECT_EQ(server->request_count() - before, c.sent) << c.location;
  }
  // A refusal that came only after contacting the target would show up here, since the other
  // server counts every request it gets.
  EXPECT_EQ(elsewhere->request_count(), 0u);
}

TEST(OutgoingTime, APassedDeadlineOrAStopSendsNothing) {
  auto server = serve([](const standin::Request&) { return standin::Reply::json(200, "OK", "{}"); });
  ASSERT_TRUE(server);
  Request request;
  request.url = server->base_url() + "/x";
  request.timeout = 60s;
  // The timeout alone would leave 60 s, so the fault can come only from the deadline, which passed
  // 1 ms ago. The earlier of the two bounds decides.
  request.deadline = std::chrono::steady_clock::now() - 1ms;
  const auto late = Client().fetch(request);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().kind, Fault::Kind::OutOfTime);
  EXPECT_EQ(late.error().text, "timed out before the request was sent");

  // The deadline is cleared so that the stop is the only reason left to end the second transfer.
  request.deadline.reset();
  std::stop_source stopped;
  stopped.request_stop();
  Recorder recorder;
  const auto cancelled = Client().perform(request, recorder, stopped.get_token());
  ASSERT_TRUE(cancelled.has_value());
  EXPECT_EQ(cancelled->kind, Fault::Kind::Cancelled);
  // One count covers both attempts: neither the late nor the cancelled request reached the server.
  EXPECT_EQ(server->request_count(), 0u);
}

TEST(OutgoingTime, AStopWhileTheBodyArrivesEndsTheTransfer) {
  auto server = serve([](const standin::Request&) {
    // The 200 ms gap between pieces leaves part of the body outstanding when the first piece
    // triggers the stop.
    standin::Reply reply = standin::Reply::chunked(200, "OK", "text/plain", {"one", "two", "three"});
    reply.gap = 200ms;
    return reply;
  });
  ASSERT_TRUE(server);
  std::stop_source stop;
  // The receiver asks for the stop but still answers true, so the transfer has to end through the
  // token and not because the receiver turned data away. It holds the source by reference, so the
  // source is declared first.
  class StopOnFirstPiece final : public Receiver {
   public:
    explicit StopOnFirstPiece(std::stop_source& stop) : stop_(stop) {}
    bool on_head(const Head&) override { return true; }
    bool on_data(std::string_view) override {
      stop_.request_stop();
      return true;
    }

   private:
    std::stop_source& stop_;
  } receiver(stop);
  Request request;
  request.url = server->base_url() + "/x";
  const auto fault = Client().perform(request, receiver, stop.get_token());
  ASSERT_TRUE(fault.has_value());
  EXPECT_EQ(fault->kind, Fault::Kind::Cancelled);
  // The head was handed over before the stop, and the fault has to say so; a caller can thus tell
  // a broken reply from none at all.
  EXPECT_TRUE(fault->after_head);
}

// Bounded by its progress, a transfer that keeps moving at least the stall rate goes on for as
// long as it takes, and one that moves less (or nothing) ends as timed out, whether before its
// head or while its body arrives.
TEST(OutgoingTime, ATransferBelowItsStallRateEndsAndOneAboveItGoesOn) {
  struct Case {
    std::string name;
    std::size_t stall_rate;   // bytes a second
    std::chrono::milliseconds before_head;
    bool ends;
  };
  // 400 bytes a second (40 bytes every 100 ms) for 3.2 s: three times the stall time.
  const std::vector<Case> cases = {
      {"at ten times the rate", 40, 0ms, false},
      {"at a quarter of the rate", 1600, 0ms, true},
      {"no head for three times the stall time", 1, 3000ms, true},
  };
  for (const Case& c : cases) {
    auto server = serve([&](const standin::Request&) {
      // The pause comes before the handler returns, so the client has a connection but no head.
      // 3000 ms is three times the stall time of 1 s set below.
      if (c.before_head.count() > 0) std::this_thread::sleep_for(c.before_head);
      // 32 pieces of 40 bytes make 1280 bytes. Sent 100 ms apart, they take about 3.2 s, well
      // beyond the stall time, so the passing case shows that total length alone does not end a
      // transfer.
      std::vector<std::string> pieces(32, std::string(40, 'x'));
      standin::Reply reply = standin::Reply::chunked(200, "OK", "text/plain", std::move(pieces));
      reply.gap = 100ms;
      return reply;
    });
    ASSERT_TRUE(server);
    Request request;
    request.url = server->base_url() + "/x";
    request.stall_timeout = 1s;
    // The server's 400 bytes a second are ten times a rate of 40 and a quarter of 1600. In the
    // case without a head even 1 byte a second is too much, as nothing arrives.
    request.stall_rate = c.stall_rate;
    const auto reply = Client().fetch(request);
    if (!c.ends) {
      ASSERT_TRUE(reply.has_value()) << c.name << ": " << reply.error().reason();
      // The message is evaluated only when the check fails, which is when cut_off does hold a
      // fault to describe.
      EXPECT_FALSE(reply->cut_off.has_value()) << c.name << ": " << reply->cut_off->reason();
      EXPECT_EQ(reply->body.size(), 32u * 40) << c.name;
      continue;
    }
    // A stall shows up in two places: as cut_off on the reply once a head has arrived, and as the
    // error of the fetch when none has. Both are brought into one optional so the checks below fit
    // either.
    const std::optional<Fault> fault = reply ? reply->cut_off : std::optional<Fault>(reply.error());
    ASSERT_TRUE(fault.has_value()) << c.name;
    EXPECT_EQ(fault->kind, Fault::Kind::Transport) << c.name;
    EXPECT_TRUE(fault->timed_out) << c.name << ": " << fault->reason();
    // Without a pause the head is already there when the stall ends the transfer; with the 3 s
    // pause it is not.
    EXPECT_EQ(fault->after_head, c.before_head.count() == 0) << c.name;
    if (reply) {
      EXPECT_GT(reply->received, 0u) << c.name << ": what arrived before it ended is counted";
      EXPECT_LT(reply->received, 32u * 40) << c.name;
    }
  }
}

TEST(OutgoingBodies, CapsAndBrokenBodies) {
  struct Case {
    std::string name;
    standin::Reply reply;
    // Holds the cap that was exceeded, not the size of the body: 8 for a 200, 4 for a 500. The
    // body is then expected empty, with no partial text left in it.
    std::optional<std::size_t> too_large;
    std::string body;  // when whole
    bool cut_off = false;
  };
  const std::string eight(8, 'x');
  // One piece is sent and then the connection ends without the end of the chunked body. The
  // expected body is empty, so the "ab" that did arrive must not pass for a whole reply.
  standin::Reply cut = standin::Reply::chunked(200, "OK", "text/plain", {"ab"});
  cut.cut = true;
  const std::vector<Case> cases = {
      {"exactly the cap", standin::Reply::json(200, "OK", eight), std::nullopt, eight},
      {"announced beyond the cap", standin::Reply::json(200, "OK", eight + "y"), 8, ""},
      {"chunked beyond the cap", standin::Reply::chunked(200, "OK", "text/plain", {eight, "y"}), 8, ""},
      {"a refusal within its own cap", standin::Reply::json(500, "Oops", "1234"), std::nullopt, "1234"},
      {"a refusal beyond its own cap", standin::Reply::json(500, "Oops", "12345"), 4, ""},
      {"cut before its end", cut, std::nullopt, "", true},
  };
  for (const Case& c : cases) {
    auto server = serve([&](const standin::Request&) { return c.reply; });
    ASSERT_TRUE(server);
    Request request;
    request.url = server->base_url() + "/x";
    // The first cap applies to a successful reply, the second to a refusal. Five bytes with status
    // 500 are therefore too many, though they would fit under 8.
    const auto reply = Client().fetch(request, {8, 4});
    ASSERT_TRUE(reply.has_value()) << c.name;
    EXPECT_EQ(reply->status, c.reply.status) << c.name;
    EXPECT_EQ(reply->too_large, c.too_large) << c.name;
    EXPECT_EQ(reply->body, c.body) << c.name;
    EXPECT_EQ(reply->cut_off.has_value(), c.cut_off) << c.name;
    if (reply->cut_off) {
      EXPECT_EQ(reply->cut_off->kind, Fault::Kind::Transport) << c.name;
    }
  }

  // Nothing listens: no head, so no reply.
  std::string gone;
  {
    // The server goes away at the end of this block, which leaves an address that was valid a
    // moment ago and has no listener now.
    auto closed = serve([](const standin::Request&) { return standin::Reply::json(200, "OK", "{}"); });
    ASSERT_TRUE(closed);
    gone = closed->base_url();
  }
  Request request;
  request.url = gone + "/x";
  const auto unreachable = Client().fetch(request);
  ASSERT_FALSE(unreachable.has_value());
  EXPECT_EQ(unreachable.error().kind, Fault::Kind::Transport);
  EXPECT_FALSE(unreachable.error().after_head);
  EXPECT_FALSE(unreachable.error().text.empty());
}

// This machine, however its host is written, is asked directly; any other host through the
// proxy of the environment (which alone knows "relay.invalid": nothing is looked up here).
TEST(OutgoingProxy, ThisMachineNeverThroughTheEnvironmentsProxy) {
  auto server = serve([](const standin::Request&) { return standin::Reply::json(200, "OK", "direct"); });
  auto proxy = serve([](const standin::Request&) { return standin::Reply::json(200, "OK", "proxied"); });
  ASSERT_TRUE(server && proxy);
  ScopedEnv http_proxy("http_proxy", proxy->base_url());
  // Both spellings are cleared, so an exemption set on the machine running the tests cannot decide
  // which way a request goes.
  ScopedEnv no_proxy("no_proxy", std::nullopt);
  ScopedEnv no_proxy_upper("NO_PROXY", std::nullopt);
  const std::string port = std::to_string(server->port());
  struct Case {
    std::string host;
    std::string via;
  };
  const std::vector<Case> cases = {
      {"127.0.0.1", "direct"},
      {"localhost", "direct"},
      {"LOCALHOST", "direct"},
      {"127.1", "direct"},
      {"2130706433", "direct"},
      {"0.0.0.0", "direct"},
      {"[::ffff:127.0.0.1]", "direct"},
      {"relay.invalid", "proxied"},
  };
  for (const Case& c : cases) {
    Request request;
    // The port is the direct server's in every row, so for relay.invalid only the proxy can have
    // answered.
    request.url = "http://" + c.host + ":" + port + "/x";
    const auto reply = Client().fetch(request);
    ASSERT_TRUE(reply.has_value()) << c.host << ": " << reply.error().reason();
    EXPECT_EQ(reply->body, c.via) << c.host;
    EXPECT_EQ(reply->through_proxy, c.via == "proxied") << c.host;
  }
  const auto proxied = proxy->requests();
  // Of the eight hosts exactly one may reach the proxy; a second request here would mean a local
  // one leaked through it.
  ASSERT_EQ(proxied.size(), 1u);
  // A proxy receives the absolute URL as its target, where a directly asked server gets only the
  // path.
  EXPECT_EQ(proxied[0].target, "http://relay.invalid:" + port + "/x");
}

TEST(OutgoingUrl, PartsAsTheTransferReadsThem) {
  // The scheme comes back in lower case whatever the input used, and the host of an IPv6 URL keeps
  // its brackets.
  const auto parts = tovrel::outgoing::parse_url("HTTPS://Example.org:8443/a?b");
  ASSERT_TRUE(parts.has_value());
  EXPECT_EQ(parts->scheme, "https");
  EXPECT_EQ(tovrel::outgoing::parse_url("http://[::1]:8787/")->host, "[::1]");
  EXPECT_FALSE(tovrel::outgoing::parse_url("not a url").has_value());
}

// One rule for every header line and credential: what would end a line (CR, LF, NUL) or is no
// character of a header at all refuses the request before anything is sent; a header value
// may carry tabs and bytes from 0x80, a credential only visible ASCII and blanks.
TEST(OutgoingHeaders, LinesAndCredentialsThatAHeaderCannotCarryAreRefused) {
  auto server = serve([](const standin::Request&) { return standin::Reply::json(200, "OK", "{}"); });
  ASSERT_TRUE(server);
  struct Case {
    std::string value;
    bool as_header;
    bool as_credential;
  };
  // The NUL row gives its length, 15, because a string built from the bare literal would end at
  // the NUL and test only "k". The last two rows separate the two rules: a tab and the UTF-8 bytes
  // of an accented letter pass in a header value but not in a credential.
  const std::vector<Case> cases = {
      {"plain value 1.0/x=y", true, true},
      {"k\r\nX-Injected: 1", false, false},
      {"k\nX-Injected: 1", false, false},
      {"k\rX", false, false},
      {std::string("k\0X-Injected: 1", 15), false, false},
      {"k\x01", false, false},
      {"k\x7f", false, false},
      {"k\tv", true, false},
      {"caf\xc3\xa9", true, false},
  };
  for (const Case& c : cases) {
    // The predicates are checked beside the real transfer below, so the two cannot drift apart
    // unnoticed.
    EXPECT_EQ(tovrel::outgoing::is_sendable_header_line("X-Note: " + c.value), c.as_header);
    EXPECT_EQ(tovrel::outgoing::is_sendable_credential("Bearer " + c.value), c.as_credential);
    for (const bool credential : {false, true}) {
      const auto before = server->request_count();
      Request request;
      request.url = server->base_url() + "/x";
      if (credential) request.authorization = "Bearer " + c.value;
      else request.headers.push_back("X-Note: " + c.value);
      const auto reply = Client().fetch(request);
      const bool sendable = credential ? c.as_credential : c.as_header;
      ASSERT_EQ(reply.has_value(), sendable) << c.value << (credential ? " as a credential" : " as a header");
      if (!sendable) {
        EXPECT_EQ(reply.error().kind, Fault::Kind::Unsendable);
        EXPECT_EQ(reply.error().text, tovrel::outgoing::kUnsendableHeaderText);
        // The count is compared with the one taken before the fetch, since sendable rows have
        // already raised it.
        EXPECT_EQ(server->request_count(), before) << c.value;
        continue;
      }
      // The fetches run one after another, so the last recorded request is the one just answered.
      const auto received = server->requests().back();
      EXPECT_EQ(received.header(credential ? "Authorization" : "X-Note"), (credential ? "Bearer " : "") + c.value);
    }
  }
  Request agent;
  agent.url = server->base_url() + "/x";
  // The user agent becomes a header line too and falls under the same rule, although it is set
  // through its own field.
  agent.user_agent = "tool/1\r\nX-Injected: 1";
  const auto refused = Client().fetch(agent);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, Fault::Kind::Unsendable);
  // Looks over every request of the whole test, so a value that had split into a second header
  // anywhere would be found.
  for (const auto& r : server->requests()) EXPECT_EQ(r.header_count("X-Injected"), 0u);
}

// A header is known by its whole name, in any letter case, and its value without the blanks
// around it or the line end.
TEST(OutgoingHeaders, AValueIsReadOnlyForItsOwnName) {
  struct Case {
    std::string line;
    std::optional<std::string> value;
  };
  // An empty value and no value are different results: the name with a colon and nothing after it
  // gives "", while a line without a colon or with another name gives nullopt.
  const Case cases[] = {
      {"X-Repo-Commit: 0123abcd\r\n", "0123abcd"},
      {"x-repo-commit:\t 0123abcd \r\n", "0123abcd"},
      {"x-repo-commit:\r\n", ""},
      {"X-Repo-Commits: 0123abcd\r\n", std::nullopt},  // another header whose name starts alike
      {"X-Repo: 0123abcd\r\n", std::nullopt},
      {"x-repo-commit", std::nullopt},  // no colon
  };
  for (const Case& c : cases) {
    const auto value = tovrel::outgoing::header_value(c.line, "x-repo-commit");
    // The result is copied into an optional string so that both sides of the comparison have the
    // same type.
    EXPECT_EQ(value ? std::optional<std::string>(*value) : std::nullopt, c.value) << c.line;
  }
}

}  // namespace
