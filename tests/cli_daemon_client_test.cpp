// The commands that report their failures through the built tool: digest and handoff against a
// canned daemon (and the real one where it serves the route), update-check against a stand-in
// version endpoint.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/stand_in_server.hpp"
#include "support/temp_env.hpp"
#include "support/tool_test_support.hpp"
#include "tovrel-format/store.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using tovrel::test::CannedReply;
using tovrel::test::RunResult;
using tovrel::test::StandInServer;

// Appends one three-byte character n times, so n counts columns and not bytes: rule(48) is 48
// characters but 144 bytes of UTF-8. Zero or a negative n gives an empty string.
std::string rule(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += "\u2550";
  return out;
}

// Starts from a default CannedReply and sets three fields, so the others keep their defaults. A
// test that needs a redirect sets location on the result afterwards. The delay is zero unless
// given; the update-check failures use seven seconds to outlast the tool's patience.
CannedReply canned(int status, std::string body, std::chrono::milliseconds delay = 0ms) {
  CannedReply r;
  r.status = status;
  r.body = std::move(body);
  r.delay = delay;
  return r;
}

// GoogleTest builds a new fixture object for every test, so the routes and the recorded requests
// of the server start empty each time. Tests that count requests rely on this.
class DigestCommand : public tovrel::test::ToolTest {
 protected:
  StandInServer server;
};

TEST_F(DigestCommand, LaysOutTheDaemonsDigest) {
  // Several entries have the wrong type on purpose: a string among the themes, a number among the
  // fading memories and a number among the tags. The layout must carry on past them with defaults
  // instead of failing the whole digest.
  const json digest = {
      {"window_start", "2025-03-01T00:00:00+00:00"},
      {"window_end", "2025-03-08T00:00:00+00:00"},
      {"stats", {{"live_total", 128}, {"new", 9}, {"reinforced", 4}, {"fading", 2}, {"quarantined", 1},
                 {"quarantined_new", 0}}},
      // Texts of the vault reach the terminal escaped: a bidi override, a clear screen, a bell.
      {"themes", json::array({{{"label", "deploy\u202ement"}, {"count", 3}}, "odd"})},
      {"new_memories", json::array({{{"content", std::string(95, 'n')}, {"layer", "episodic"},
                                     {"tags", json::array({"ops", 7, "db"})}},
                                    {{"content", "no tags\x1b[2J here"}, {"layer", "semantic"}}})},
      {"reinforced", json::array()},
      {"fading", json::array({42})},
      {"prose", "First line.\r\nSecond\a line.\n"},
      {"llm_configured", true},
  };
  // The command below gets no --days, so the 7 in this route is the tool's own default. The slash
  // added to the address must not lead to a doubled one in the request path.
  server.set_route("GET", "/digest/weekly?days=7", 200, digest.dump());
  const RunResult r = tool({"digest", "--url", server.url() + "/"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The 95 letters are cut to 90, and the numeric tag 7 is left out between ops and db. The string
  // theme becomes "? (0)", and the number 42 becomes an empty bullet with an empty layer. The
  // reinforced list is empty, so its heading is missing altogether. In the prose the carriage
  // return vanishes with the line break, while the bell is shown as \x07. The bidi override
  // appears as its three UTF-8 bytes.
  EXPECT_EQ(r.out, "\n  \U0001F9E0 Tovrel by Brennhavik Systems \u2014 Weekly Digest\n  " + rule(48) +
                       "\n  Window:   2025-03-01 \u2192 2025-03-08\n"
                       "  Vault:    128 live memories (9 new, 4 reinforced, 2 fading)\n"
                       "  Hygiene:  1 quarantined (0 new this week)\n\n  Themes\n"
                       "    \u2022 deploy\\xe2\\x80\\xaement (3)\n"
                       "    \u2022 ? (0)\n\n  New memories\n    \u2022 " +
                       std::string(90, 'n') +
                       "\n      [episodic] [ops, db]\n    \u2022 no tags\\x1b[2J here\n      [semantic]\n\n"
                       "  Fading (revisit these)\n    \u2022 \n      []\n\n"
                       "  Digest\n  First line.\n  Second\\x07 line.\n\n");
  const auto requests = server.requests();
  // Stops the test here if the count is wrong, since the checks below index the first request. The
  // digest is asked for without a credential and without the client header.
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has_header("authorization"));
  EXPECT_FALSE(requests[0].has_header("x-tovrel-client"));
}

TEST_F(DigestCommand, DaysAreHeldToTheWindowAndProseIsAskedFor) {
  // No reply in the table carries a window or stats, so all of them share this head: question
  // marks for the dates and zero for the counts. What differs from case to case is kept in the
  // tail.
  const std::string head = "\n  \U0001F9E0 Tovrel by Brennhavik Systems \u2014 Weekly Digest\n  " + rule(48) +
                           "\n  Window:   ? \u2192 ?\n  Vault:    0 live memories (0 new, 0 reinforced, 0 fading)\n"
                           "  Hygiene:  0 quarantined (0 new this week)\n";
  struct Case {
    std::vector<std::string> args;
    std::string target;
    std::string body;
    std::string tail;
  };
  // Days are clamped to 1 through 90: 0 is sent as 1, 365 as 90, and 90 stays as it is. The tail
  // depends on two things. With a model configured and no --prose the tip is shown; with --prose
  // and a null text the notice takes its place. Where the reply does not say that a model is
  // configured, just the closing newline remains.
  const std::vector<Case> cases = {
      {{"--days", "0"}, "/digest/weekly?days=1", "{}", "\n"},
      {{"--days", "365"}, "/digest/weekly?days=90", R"({"llm_configured":true})",
       "\n  Tip: tovrel digest --prose for an AI-written narrative (uses your BYO key).\n\n"},
      {{"-d", "90", "--prose"}, "/digest/weekly?days=90&prose=1", R"({"prose":null,"llm_configured":true})",
       "\n  (no prose returned \u2014 is digest.llm configured?)\n\n"},
      // A 2xx reply that is not JSON lays out the defaults.
      {{"--days", "3"}, "/digest/weekly?days=3", "<html>", "\n"},
  };
  for (const Case& c : cases) {
    // The route is registered under the clamped target and not under the number typed, so the
    // reply laid out below belongs to the value the tool really sent.
    server.set_route("GET", c.target, 200, c.body);
    std::vector<std::string> args = {"digest", "--url", server.url()};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = tool(args);
    EXPECT_EQ(r.status, 0) << ::testing::PrintToString(c.args) << r.err;
    EXPECT_EQ(r.out, head + c.tail) << ::testing::PrintToString(c.args);
  }
}

TEST_F(DigestCommand, FailuresAreErrors) {
  struct Case {
    std::string name;
    CannedReply reply;
    std::string err;
  };
  // The digest command takes its text from the message inside a nested error object. A flat error
  // string, as in the second case, or a body that is not JSON gives "unknown error", while the
  // status line is still shown. The first body needs the raw string delimiter j, because its text
  // contains a closing parenthesis followed by a quote, which would end a plain raw string early.
  const std::vector<Case> cases = {
      {"disabled",
       canned(409, R"j({"error":{"code":"digest_disabled","message":"The weekly digest is disabled in config.json (digest.enabled = false)"}})j"),
       "Error: digest failed (409 Conflict): The weekly digest is disabled in config.json (digest.enabled = false)\n"},
      {"api key layer", canned(401, R"({"error":"missing Authorization header","code":"unauthorized"})"),
       "Error: digest failed (401 Unauthorized): unknown error\n"},
      {"llm", canned(502, R"({"error":{"code":"llm_error","message":"the model said no"}})"),
       "Error: digest failed (502 Bad Gateway): the model said no\n"},
      {"not json", canned(500, "oops"), "Error: digest failed (500 Internal Server Error): unknown error\n"},
      {"a message that would clear the screen and forge a line",
       canned(502, R"({"error":{"code":"llm_error","message":"no\u001b[2J\nError: forged"}})"),
       "Error: digest failed (502 Bad Gateway): no\\x1b[2J\\nError: forged\n"},
  };
  for (const Case& c : cases) {
    server.set_route("GET", "/digest/weekly?days=7", c.reply);
    const RunResult r = tool({"digest", "--url", server.url()});
    EXPECT_EQ(r.status, 1) << c.name;
    // Nothing may reach standard output on failure, so a caller that pipes the digest gets an
    // empty stream and exit status 1, not half a layout.
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  // No daemon: the address as given, the transfer's reason, and how to start one. The URL has
  // no environment fallback.
  const RunResult down = tool({"digest", "--url", "http://127.0.0.1:9/"}, {{"TOVRELD_URL", server.url()}});
  EXPECT_EQ(down.status, 1);
  // The text between this start and the end checked next comes from the transfer and can differ
  // between systems, so the two ends are compared and the middle is left open. The trailing slash
  // of the address is kept in the message.
  EXPECT_TRUE(down.err.starts_with("Error: could not reach tovreld at http://127.0.0.1:9/: ")) << down.err;
  EXPECT_TRUE(down.err.ends_with("\nStart it with: `tovrel daemon`\n")) << down.err;
  // One request for each table row and none more: the run against the closed port added nothing
  // here.
  EXPECT_TRUE(server.requests().size() == cases.size());
}

TEST_F(DigestCommand, AgainstTheRealDaemon) {
  tovrel::test::TestDaemon daemon;
  // Exactly one memory is stored in a new daemon, which is what makes the counts "1 live" and "1
  // new" below predictable. The post must succeed first, or the digest would be checked against an
  // empty vault.
  ASSERT_EQ(daemon.client()->post("/memories", {{"content", "The staging database moved to the new cluster"}}).status,
            200);
  const RunResult r = tool({"digest", "--url", daemon.base_url()});
  EXPECT_EQ(r.status, 0) << r.err;
  // The searched text stops after the count of new memories, so the test does not depend on how
  // the daemon counts reinforced or fading ones.
  EXPECT_NE(r.out.find("  Vault:    1 live memories (1 new, "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    \u2022 The staging database moved to the new cluster\n"), std::string::npos) << r.out;
}

class HandoffCommand : public tovrel::test::ToolTest {
 protected:
  StandInServer server;
  std::filesystem::path vault = home / ".tovrel" / "vault";

  // A fatal assertion returns from this function alone and not from the test that called it, so
  // callers wrap the call in ASSERT_NO_FATAL_FAILURE. The store is a local and is destroyed on
  // return, before the tool looks at the vault.
  void make_vault() const {
    std::filesystem::create_directories(vault);
    auto store = tovrel::open_with_passphrase(vault, std::nullopt);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
  }
  // Host and port without a scheme, the form --bind takes. The same text appears again in the
  // printed link as its daemon parameter.
  std::string bind() const { return "127.0.0.1:" + std::to_string(server.port()); }
};

TEST_F(HandoffCommand, MintsATokenAndPrintsTheLink) {
  ASSERT_NO_FATAL_FAILURE(make_vault());
  // The blanks and the newline around the credential are deliberate: the bearer expected below has
  // neither, so the tool must trim what it reads from the file.
  tovrel::testing::write_text(vault / ".handoff-token", "  file-credential\n");
  server.set_route("POST", "/sync/key-handoff/start", 200, R"({"expires_in":900,"token":"0123456789abcdef0123456789abcdef"})");
  // The lifetime of 900 seconds is printed as 15 minutes. The site is given with two trailing
  // slashes, and both are gone before the fragment is added, so the link reads app/#/handoff and
  // not app///#/handoff.
  const std::string block =
      "\n  Vault keys ready for a one-time handoff (expires in 15 minutes).\n\n"
      "  Open this link in the browser where you're signed in to your\n  Tovrel account:\n\n"
      "    https://site.example/app/#/handoff/0123456789abcdef0123456789abcdef?daemon=" +
      bind() +
      "\n\n  The site pulls the vault keys from this machine's daemon and wraps\n"
      "  them under your account key \u2014 the vault then opens with your\n"
      "  account password. Your vault passphrase is never typed or shown.\n\n";
  struct Case {
    std::optional<std::string> api_key;
    std::string bearer;
  };
  // The variable wins over the file when it holds something; without a value, or with an empty
  // one, the file's credential is sent. The printed block is the same in all three cases, so the
  // bearer seen by the server is what tells them apart.
  const std::vector<Case> cases = {
      {std::nullopt, "Bearer file-credential"},
      {"", "Bearer file-credential"},         // an empty key counts as none
      {" env-key\n", "Bearer env-key"},        // trimmed, as the daemon reads the same variable
  };
  for (const Case& c : cases) {
    // The server lives through the whole loop and keeps its records. Without this the count below
    // would be 2 in the second round, and index 0 would still show the first round's bearer.
    server.clear_requests();
    const RunResult r =
        tool({"handoff", "--bind", bind(), "--site", "https://site.example/app//"}, {{"TOVRELD_API_KEY", c.api_key}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, block);
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.at("authorization"), c.bearer);
    EXPECT_FALSE(requests[0].has_header("x-tovrel-client"));
    // The POST carries neither a body nor a content type; the credential travels in the
    // authorization header.
    EXPECT_EQ(requests[0].body, "");
    EXPECT_FALSE(requests[0].has_header("content-type"));
  }
}

TEST_F(HandoffCommand, FailuresAreErrors) {
  const auto token_file = vault / ".handoff-token";
  // No vault at the default place.
  const RunResult no_vault = tool({"handoff", "--bind", bind()});
  EXPECT_EQ(no_vault.status, 1);
  EXPECT_EQ(no_vault.err, "Error: no vault at " + vault.string() + " \u2014 pair this machine first (`tovrel pair`)\n");

  ASSERT_NO_FATAL_FAILURE(make_vault());
  // A file that holds nothing but blanks is empty once trimmed and counts as no credential. The
  // message names both places where one can come from.
  tovrel::testing::write_text(token_file, " \n");
  const RunResult no_credential = tool({"handoff", "--bind", bind()});
  EXPECT_EQ(no_credential.err,
            "Error: no key-handoff credential found \u2014 set TOVRELD_API_KEY, or start the daemon for this vault once "
            "(it writes " +
                token_file.string() + " on first startup)\n");

  // From here on there is a usable credential, so the replies in the table are reached at all;
  // otherwise every run would stop at the error above.
  tovrel::testing::write_text(token_file, "credential");
  struct Case {
    std::string name;
    CannedReply reply;
    std::string err;
  };
  // The shape read here is the reverse of the digest command's: a flat error string is shown, and
  // a nested object gives "unknown error". For the token, a value that is not a string counts as
  // missing, just like a body that is not JSON. A string that is empty or holds characters unfit
  // for the link counts as unusable.
  const std::vector<Case> cases = {
      {"flat refusal", canned(401, R"({"error":"invalid API key","code":"unauthorized"})"),
       "Error: handoff refused (401 Unauthorized): invalid API key\n"},
      {"nested refusal",
       canned(409, R"({"error":{"code":"internal_error","message":"sync is not enabled on this server"}})"),
       "Error: handoff refused (409 Conflict): unknown error\n"},
      {"no token", canned(200, R"({"expires_in":900,"token":42})"), "Error: handoff response missing token\n"},
      {"not json", canned(200, "token"), "Error: handoff response missing token\n"},
      // Whatever listens on the daemon's port is answered as data: its text is shown escaped,
      // and a token that would change the link (or the terminal) is not printed at all.
      {"a refusal that would clear the screen and forge a line",
       canned(401, R"({"error":"no\u001b[2J\u001b]0;owned\u0007\nError: forged"})"),
       "Error: handoff refused (401 Unauthorized): no\\x1b[2J\\x1b]0;owned\\x07\\nError: forged\n"},
      {"a token with an escape sequence", canned(200, R"({"token":"abc\u001b[2Jdef"})"),
       "Error: handoff response holds an unusable token\n"},
      {"a token that rewrites the link", canned(200, R"({"token":"t?daemon=203.0.113.9:80#"})"),
       "Error: handoff response holds an unusable token\n"},
      {"an empty token", canned(200, R"({"token":""})"), "Error: handoff response holds an unusable token\n"},
  };
  for (const Case& c : cases) {
    server.set_route("POST", "/sync/key-handoff/start", c.reply);
    const RunResult r = tool({"handoff", "--bind", bind()});
    EXPECT_EQ(r.status, 1) << c.name;
    // An empty output shows that no part of the link block is printed before the token has been
    // accepted.
    EXPECT_EQ(r.out, "") << c.name;
    EXPECT_EQ(r.err, c.err) << c.name;
  }
  const RunResult down = tool({"handoff", "--bind", "127.0.0.1:9"});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(down.err.starts_with("Error: cannot reach the daemon at 127.0.0.1:9 \u2014 is tovreld running?\n\nCaused "
                                   "by:\n    "))
      << down.err;
  // The credential file holds the word "credential" at this point, so its absence from the message
  // shows that the secret is not repeated there.
  EXPECT_EQ(down.err.find("credential"), std::string::npos);
}

TEST_F(HandoffCommand, AgainstTheRealDaemon) {
  tovrel::test::DaemonOptions o;
  // The daemon is put on the vault in the tool's own home. The tool is given no vault path and
  // looks in the default place, so both must share it for the tool to find the credential file.
  o.vault = vault;
  tovrel::test::TestDaemon daemon(o);
  // The daemon wrote its credential; without sync it has no keys to hand off.
  const RunResult r = tool({"handoff", "--bind", "127.0.0.1:" + std::to_string(daemon.port())});
  // The message checked next is the daemon's refusal and not the missing credential error, so the
  // tool found the file and sent its request.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: handoff refused (409 Conflict): unknown error\n");
}

// Each test changes what the server answers at /version.json and then calls check, which asks for
// that one address. A changed route takes effect with the next call, since every call is a new run
// of the tool.
class UpdateCheckCommand : public tovrel::test::ToolTest {
 protected:
  StandInServer server;
  RunResult check() const { return tool({"update-check", "--url", server.url() + "/version.json"}); }
};

TEST_F(UpdateCheckCommand, ComparesTheAnnouncedVersion) {
  // The expected texts contain the tool's own version, 0.3.1, so they must change together with
  // it. The placeholder takes the version announced by the site. fmt::runtime is needed where the
  // template is used, because a std::string built at run time cannot be checked as a format during
  // compilation.
  const std::string latest_of = "tovrel 0.3.1 is the latest version ({} on the site).\n";
  struct Case {
    std::string document;
    std::string out;
  };
  // Versions are compared by number and not as text: 0.10.0 is newer than 0.3.1, although it sorts
  // before it as a string. A pre-release ranks below its release, so 0.3.1-rc.1 is no update,
  // while 0.4.0-beta.2 is one. A document may also be an array with the product first and the
  // version second. The built-in installer address stands in for one that is null, absent or
  // refused, and the last line appears just when a changelog is given.
  const std::vector<Case> cases = {
      {R"({"product":"tovrel","version":"0.3.1"})", fmt::format(fmt::runtime(latest_of), "0.3.1")},
      {R"({"product":"tovrel","version":"0.3.0","install_url":"https://x.example/i.sh"})",
       fmt::format(fmt::runtime(latest_of), "0.3.0")},
      {R"({"product":"tovrel","version":"0.3.1-rc.1"})", fmt::format(fmt::runtime(latest_of), "0.3.1-rc.1")},
      {R"({"product":"tovrel","version":"0.4.0","changelog_url":"https://x.example/changes","install_url":"https://x.example/install.sh","extra":1})",
       "Update available: 0.4.0 (you have 0.3.1).\nUpgrade:  curl -fsSL https://x.example/install.sh | bash\n"
       "What's new:  https://x.example/changes\n"},
      {R"({"product":"tovrel","version":"0.10.0","install_url":null})",
       "Update available: 0.10.0 (you have 0.3.1).\nUpgrade:  curl -fsSL https://tovrel.example/install.sh | bash\n"},
      {R"(["tovrel","0.4.0-beta.2"])",
       "Update available: 0.4.0-beta.2 (you have 0.3.1).\nUpgrade:  curl -fsSL https://tovrel.example/install.sh | "
       "bash\n"},
      // Only an https installer made of plain URL characters is shown as a command to paste.
      {R"({"product":"tovrel","version":"1.0.0","install_url":"http://x.example/install.sh"})",
       "Update available: 1.0.0 (you have 0.3.1).\nUpgrade:  curl -fsSL https://tovrel.example/install.sh | bash\n"},
      {R"({"product":"tovrel","version":"1.0.0","install_url":"https://x.example/i.sh; rm -rf ~"})",
       "Update available: 1.0.0 (you have 0.3.1).\nUpgrade:  curl -fsSL https://tovrel.example/install.sh | bash\n"},
      // Control characters of the document never reach the terminal: they are shown escaped.
      {"{\"product\":\"tovrel\",\"version\":\"1.0.0-\\u001b[2J\",\"changelog_url\":\"https://x.example/\\u009b31m\\r\\nnews\"}",
       "Update available: 1.0.0-\\x1b[2J (you have 0.3.1).\nUpgrade:  curl -fsSL https://tovrel.example/install.sh | bash\n"
       "What's new:  https://x.example/\\xc2\\x9b31m\\r\\nnews\n"},
  };
  for (const Case& c : cases) {
    server.set_route("GET", "/version.json", 200, c.document);
    const RunResult r = check();
    EXPECT_EQ(r.status, 0) << c.document << r.err;
    EXPECT_EQ(r.out, c.out) << c.document;
    // An installer address that was refused is replaced without a warning, so standard error stays
    // empty in those cases too.
    EXPECT_EQ(r.err, "") << c.document;
  }
}

// The version endpoint may move its document within its own origin, and to another host on the
// internet over https; never over plain http to another origin, nor to this machine under any
// name. A refused redirect reaches nothing.
TEST_F(UpdateCheckCommand, RedirectsReachNeitherThisMachineNorAnotherOriginOverHttp) {
  StandInServer elsewhere;
  // Answers with a version far above the tool's, so a redirect followed by mistake would show up
  // as an available update.
  elsewhere.set_reply(200, R"({"product":"tovrel","version":"9.0.0"})");
  // The same reply object serves the whole test; just its location is changed before the route is
  // set again. A relative location, as here, stays within the origin and is followed.
  CannedReply moved = canned(301, "");
  moved.location = "/v2/version.json";
  server.set_route("GET", "/version.json", moved);
  server.set_route("GET", "/v2/version.json", 200, R"({"product":"tovrel","version":"0.3.1"})");
  const RunResult followed = check();
  EXPECT_EQ(followed.status, 0) << followed.err;
  EXPECT_EQ(followed.out, "tovrel 0.3.1 is the latest version (0.3.1 on the site).\n");

  const std::string port = std::to_string(elsewhere.port());
  struct Case {
    std::string to;
    std::string refusal;
  };
  // The first target has the same host as the server but another port, which already makes it
  // another origin. The next two use https and are still refused, because the host is this
  // machine. The refusals quote the origin without the path.
  std::vector<Case> cases = {
      {elsewhere.url() + "/version.json", "refused a redirect to another origin (" + elsewhere.url() + ")"},
      {"https://127.0.0.1:" + port + "/version.json",
       "refused a redirect to this machine or its network (https://127.0.0.1:" + port + ")"},
      {"https://localhost:" + port + "/version.json",
       "refused a redirect to this machine or its network (https://localhost:" + port + ")"},
  };
  if (const auto alias = tovrel::test::loopback_alias()) {
    cases.push_back({"https://" + *alias + ":" + port + "/version.json",
                     "refused a redirect to an address of this machine or its network (127.0.0.1)"});
  }
  for (const Case& c : cases) {
    moved.location = c.to;
    server.set_route("GET", "/version.json", moved);
    const RunResult refused = check();
    EXPECT_EQ(refused.status, 1) << c.to;
    EXPECT_EQ(refused.out, "") << c.to;
    EXPECT_EQ(refused.err,
              "Error: could not reach " + server.url() + "/version.json\n\nCaused by:\n    " + c.refusal + "\n");
  }
  // The stand-in numbers its connections in order: a probe that is its first shows that none
  // of the checks above reached it.
  tovrel::test::HttpClient probe(elsewhere.url());
  EXPECT_EQ(probe.get("/probe").status, 200);
  const auto reached = elsewhere.requests();
  ASSERT_EQ(reached.size(), 1u);
  // The connection number matters and not just the count of requests: an https attempt could open
  // a connection and never send a readable request, but it would still push the probe to number 2.
  EXPECT_EQ(reached[0].connection, 1);

  // A public host is asked for through the https proxy of the environment (there is no such
  // host here, so the check then fails).
  StandInServer proxy;
  // The proxy turns the tunnel down, so the check ends in an error without any traffic beyond this
  // machine.
  proxy.set_reply(404, "");
  moved.location = "https://downloads.tovrel.example/version.json";
  server.set_route("GET", "/version.json", moved);
  const RunResult proxied =
      tool({"update-check", "--url", server.url() + "/version.json"}, {{"https_proxy", proxy.url()}});
  EXPECT_EQ(proxied.status, 1);
  EXPECT_TRUE(proxied.err.starts_with("Error: could not reach " + server.url() + "/version.json\n\nCaused by:\n"))
      << proxied.err;
  const auto asked = proxy.requests();
  ASSERT_EQ(asked.size(), 1u);
  // For an https target a client asks its proxy for a tunnel, so the proxy sees CONNECT with host
  // and port and no path. 443 is the default port of https, as the location names none. The first
  // request, over plain http, is not counted here because https_proxy does not apply to it.
  EXPECT_EQ(asked[0].method, "CONNECT");
  EXPECT_EQ(asked[0].target, "downloads.tovrel.example:443");
}

TEST_F(UpdateCheckCommand, AFailedCheckIsNeverUpToDate) {
  struct Case {
    CannedReply reply;
    std::string err;  // a prefix when it ends in "*"
  };
  // The parser's own wording follows this prefix. Most rows mark it as open with a star, so that a
  // change of that wording does not break them.
  const std::string invalid = "Error: version.json is not valid JSON\n\nCaused by:\n    ";
  // Trailing text and a repeated version key make the whole document invalid, even though a
  // version could be read from it. The product name is compared with case, and a version needs
  // exactly three numbers without a leading v. The last row holds a valid newer version but
  // arrives after seven seconds; the tool must give up sooner, so a longer time limit in the tool
  // needs a longer delay here.
  const std::vector<Case> cases = {
      {canned(404, "{}"), "Error: version endpoint returned HTTP 404 Not Found\n"},
      {canned(200, ""), invalid + "*"},
      {canned(200, "<html>"), invalid + "*"},
      {canned(200, R"({"product":"tovrel","version":"0.4.0"} trailing)"), invalid + "*"},
      {canned(200, R"({"product":"tovrel","version":"0.4.0","version":"0.5.0"})"), invalid + "*"},
      {canned(200, R"({"product":"tovrel"})"), invalid + "missing field `version` at line 1 column 1\n"},
      {canned(200, R"({"product":"tovrel","version":4})"), invalid + "*"},
      {canned(200, R"({"product":"Tovrel","version":"0.4.0"})"),
       "Error: version.json reports product Tovrel \u2014 expected \"tovrel\"\n"},
      {canned(200, R"({"product":"tovrel","version":"v0.4.0"})"),
       "Error: version.json reports unrecognized version v0.4.0\n"},
      {canned(200, R"({"product":"tovrel","version":"0.4"})"), "Error: version.json reports unrecognized version 0.4\n"},
      {canned(200, R"({"product":"tovrel","version":"0.4.0.1"})"),
       "Error: version.json reports unrecognized version 0.4.0.1\n"},
      {canned(200, R"({"product":"tovrel","version":"0.4.0"})", 7s), "Error: could not reach " + server.url() +
                                                                         "/version.json\n\nCaused by:\n    *"},
  };
  for (const Case& c : cases) {
    server.set_route("GET", "/version.json", c.reply);
    const RunResult r = check();
    EXPECT_EQ(r.status, 1) << c.reply.body;
    EXPECT_EQ(r.out, "") << c.reply.body;
    // The star is a mark of this table and not part of the message, so it is cut off before the
    // comparison. Rows without it must match to the last character.
    if (c.err.ends_with("*")) {
      EXPECT_TRUE(r.err.starts_with(c.err.substr(0, c.err.size() - 1))) << c.reply.body << "\n" << r.err;
    } else {
      EXPECT_EQ(r.err, c.err) << c.reply.body;
    }
  }
  const RunResult down = tool({"update-check", "--url", "http://127.0.0.1:9/version.json"});
  EXPECT_EQ(down.status, 1);
  EXPECT_TRUE(down.err.starts_with("Error: could not reach http://127.0.0.1:9/version.json\n\nCaused by:\n"))
      << down.err;
  // Only web addresses are fetched.
  tovrel::testing::write_text(root / "version.json", R"({"product":"tovrel","version":"9.0.0"})");
  const RunResult file = tool({"update-check", "--url", "file://" + (root / "version.json").string()});
  EXPECT_EQ(file.status, 1);
  EXPECT_EQ(file.out, "");
}

}  // namespace
