// The assistant hooks through the built tool: statusline, brief and checkpoint against the real
// daemon and a canned stand-in, always with exit status 0; the checkpoint file's retention and
// concurrent checkpoints that keep every record.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <set>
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
using tovrel::test::Process;
using tovrel::test::RunResult;
using tovrel::test::StandInServer;

// Each test drives the hooks as child processes of the built executable, so what counts is exit
// status, the two output streams and the files left on disk.
class Hooks : public tovrel::test::ToolTest {
 protected:
  // The base class is constructed before this initializer runs, so home is already set here.
  std::filesystem::path default_vault = home / ".tovrel" / "vault";

  // Runs one hook to its end, with input on its standard input and extra as changes to its
  // environment. The 60 s limit is far above the hook's own time-outs, so a hang shows as a failed
  // run.
  RunResult hook(std::vector<std::string> args, std::string input = {},
                 const tovrel::test::EnvChanges& extra = {}) const {
    auto o = options(std::move(args), extra);
    o.stdin_text = std::move(input);
    return tovrel::test::run_program(TOVREL_EXE, o, 60s);
  }

  // The per-user default vault, as the hooks resolve it without --vault.
  void make_default_vault() const {
    // The store is a local, so it is released on return and the hook processes started afterwards
    // do not meet it open. ASSERT_TRUE leaves only this helper, which is why callers wrap it in
    // ASSERT_NO_FATAL_FAILURE.
    std::filesystem::create_directories(default_vault);
    auto store = tovrel::open_with_passphrase(default_vault, std::nullopt);
    ASSERT_TRUE(store.has_value()) << store.error().to_string();
  }

  // Reads the checkpoint file as one JSON value per line, oldest first. An empty file gives an
  // empty vector, so back() needs a checkpoint written beforehand.
  std::vector<json> checkpoints(const std::filesystem::path& vault) const {
    std::vector<json> out;
    const std::string text = tovrel::testing::read_text(vault / "session_boundaries.jsonl");
    std::size_t start = 0;
    while (start < text.size()) {
      const auto nl = text.find('\n', start);
      // With exceptions off, an unreadable line becomes a discarded value and still counts as an
      // entry. On a last line without a newline nl is npos, and substr clamps the huge length to
      // the end of the text.
      out.push_back(json::parse(text.substr(start, nl - start), nullptr, false));
      start = nl == std::string::npos ? text.size() : nl + 1;
    }
    return out;
  }
};

const std::string kOffline = "**Tovrel** \u00b7 daemon offline\n";

TEST_F(Hooks, StatuslineLinesFromTheDaemonsReplies) {
  StandInServer server;
  struct Case {
    std::string name;
    CannedReply health;
    CannedReply sync;
    std::string input;
    std::string line;
  };
  const auto reply = [](int status, std::string body) {
    CannedReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  };
  const std::string full_health =
      R"({"memories_total":42,"qem_hit_rate":0.874,"vault_id":"team-vault","sync":{"enabled":true}})";
  // A member that is absent or of the wrong type drops its own segment and leaves the rest. For
  // example, memories_total -1 vanishes while 0 prints "0 memories", a null hit rate vanishes, and
  // 0 pending pushes are not shown. The sync mark needs both replies: with sync enabled it is a
  // tick, even when the status request is refused, and a warning only when remote_reachable is
  // false; without it the text is "sync off" whatever the relay says.
  const std::vector<Case> cases = {
      {"everything", reply(200, full_health), reply(200, R"({"pending_push_count":3,"remote_reachable":true})"),
       R"({"total_cost_usd":0.41,"total_tokens":12873,"model":{"id":"x"}})",
       "**Tovrel** \u00b7 42 memories \u00b7 QEM 87% \u00b7 3 to push \u00b7 sync \u2713 \u00b7 vault team-vault \u00b7 $0.41 "
       "\u00b7 12873 tok"},
      {"sync status refused, sync enabled", reply(200, full_health),
       reply(401, R"({"error":"missing Authorization header","code":"unauthorized"})"), "",
       "**Tovrel** \u00b7 42 memories \u00b7 QEM 87% \u00b7 sync \u2713 \u00b7 vault team-vault"},
      {"relay unreachable, sync enabled", reply(200, R"({"memories_total":0,"sync":{"enabled":true}})"),
       reply(200, R"({"pending_push_count":0,"remote_reachable":false})"), R"({"total_cost_usd":3,"total_tokens":0})",
       "**Tovrel** \u00b7 0 memories \u00b7 sync \u26a0 \u00b7 $3.00 \u00b7 0 tok"},
      {"relay unreachable, sync off", reply(200, R"({"memories_total":5,"qem_hit_rate":null,"vault_id":""})"),
       reply(200, R"({"remote_reachable":false})"), "[1, 2]", "**Tovrel** \u00b7 5 memories \u00b7 sync off"},
      {"health not JSON", reply(200, "<html>"), reply(200, R"({"remote_reachable":null})"),
       R"({"nested":{"total_tokens":5}})", "**Tovrel** \u00b7 sync off"},
      {"a vault id that would end the line and clear the screen",
       reply(200, R"({"vault_id":"v\u001b[2J\n**forged**\u202e"})"), reply(200, "{}"), "",
       "**Tovrel** \u00b7 sync off \u00b7 vault v\\x1b[2J\\n**forged**\\xe2\\x80\\xae"},
      {"wrong member types", reply(200, R"({"memories_total":-1,"qem_hit_rate":"high","sync":{"enabled":"yes"}})"),
       reply(200, "not json"), R"({"total_cost_usd":"1","total_tokens":1.5})", "**Tovrel** \u00b7 sync off"},
  };
  for (const Case& c : cases) {
    server.set_route("GET", "/health", c.health);
    server.set_route("GET", "/sync/status", c.sync);
    // Forgetting the previous case's requests makes the count of two below belong to this run
    // alone.
    server.clear_requests();
    // The two trailing slashes must be trimmed before the paths are joined, or the requests would
    // not be for /health and /sync/status.
    const RunResult r = hook({"statusline", "--url", server.url() + "//"}, c.input);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.out, c.line + "\n") << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u) << c.name;
    for (const auto& request : requests) {
      EXPECT_FALSE(request.has_header("authorization")) << c.name;
      EXPECT_FALSE(request.has_header("x-tovrel-client")) << c.name;
    }
  }

  // A refused or slow health request, or no daemon at all: the offline line.
  server.set_route("GET", "/health", reply(500, R"({"error":{"code":"internal_error","message":"x"}})"));
  EXPECT_EQ(hook({"statusline", "--url", server.url()}).out, kOffline);
  CannedReply slow = reply(200, full_health);
  slow.delay = 5s;
  server.set_route("GET", "/health", slow);
  // The reply would come after 5 s; the 2-second time-out ends the wait first.
  const RunResult late = hook({"statusline", "--url", server.url()});
  EXPECT_EQ(late.out, kOffline);
  EXPECT_EQ(late.status, 0);
  // Nothing is expected to listen on loopback port 9, so the connection fails. The address comes
  // from the environment here, which covers the path without --url.
  const RunResult down = hook({"statusline"}, "{}", {{"TOVRELD_URL", "http://127.0.0.1:9"}});
  EXPECT_EQ(down.status, 0);
  EXPECT_EQ(down.out, kOffline);
  // An address that cannot be parsed is handled like an absent daemon, not as a usage error.
  EXPECT_EQ(hook({"statusline", "--url", "not a url"}).out, kOffline);
}

TEST_F(Hooks, StatuslineAndBriefAgainstTheRealDaemon) {
  tovrel::test::TestDaemon daemon;
  const tovrel::test::EnvChanges to_daemon = {{"TOVRELD_URL", daemon.base_url()}};

  const RunResult empty_line = hook({"statusline"}, "", to_daemon);
  EXPECT_EQ(empty_line.status, 0);
  // Only the two ends of the line are compared, which leaves open what the daemon reports in
  // between.
  EXPECT_TRUE(empty_line.out.starts_with("**Tovrel** \u00b7 0 memories")) << empty_line.out;
  EXPECT_TRUE(empty_line.out.ends_with(" \u00b7 sync off\n")) << empty_line.out;

  const RunResult empty = hook({"brief"}, "", to_daemon);
  EXPECT_EQ(empty.status, 0);
  // No default vault exists yet in this home, so the brief has no checkpoint line.
  EXPECT_EQ(empty.out,
            "**Tovrel session brief** \u2014 0 memories\nNothing stored yet \u2014 capture is explicit (tovrel_capture "
            "stores only when called).\n");

  auto client = daemon.client();
  std::vector<std::string> ids;
  // The second memory has two lines, and the brief below must show only the first of them.
  for (const std::string content : {"The staging database moved to the new cluster",
                                    "Switched the build to the release profile for benchmarks\nsecond line"}) {
    const auto r = client->post("/memories", {{"content", content}});
    ASSERT_EQ(r.status, 200) << r.body;
    ids.push_back(r.json()["id"]);
  }
  ASSERT_NO_FATAL_FAILURE(make_default_vault());
  // The checkpoint is written straight into the default vault and gets no daemon address. The
  // brief then joins this local record with the memories it fetches from the daemon.
  ASSERT_EQ(hook({"checkpoint"}, R"({"cwd":"/work/api","session_id":"s1","trigger":"auto"})").status, 0);
  // The hook stamps the time itself, so the expected text has to take it from the file.
  const std::string ts = checkpoints(default_vault).back()["ts"];

  const RunResult brief = hook({"brief", "--session"}, "", to_daemon);
  EXPECT_EQ(brief.status, 0);
  // Newest first: ids[1] was stored last and leads the list. The closing line on citing memories
  // comes from --session.
  EXPECT_EQ(brief.out, "**Tovrel session brief** \u2014 2 memories\nLast checkpoint: /work/api \u2014 compacted at " +
                           ts + "\nRecent memories:\n- [mem " + ids[1] +
                           "] Switched the build to the release profile for benchmarks\n- [mem " + ids[0] +
                           "] The staging database moved to the new cluster\nCite memories as [mem <id>] rather than "
                           "restating them; use tovrel_search / tovrel_get when you need one in full.\n");
  // Tokens without a cost give the token segment alone, and a single trailing slash on the address
  // is accepted.
  const RunResult line = hook({"statusline", "--url", daemon.base_url() + "/"}, R"({"total_tokens":7})");
  EXPECT_TRUE(line.out.starts_with("**Tovrel** \u00b7 2 memories \u00b7 ")) << line.out;
  EXPECT_TRUE(line.out.ends_with(" \u00b7 sync off \u00b7 7 tok\n")) << line.out;
}

TEST_F(Hooks, BriefBehindAnApiKeyKeepsHeaderCheckpointAndClosingLine) {
  tovrel::test::DaemonOptions o;
  // The key is set for the daemon only. The hook is not given it, yet the memory total, the
  // checkpoint line and the closing line must still appear.
  o.env = {{"TOVRELD_API_KEY", "sekrit-key"}};
  tovrel::test::TestDaemon daemon(o);
  ASSERT_NO_FATAL_FAILURE(make_default_vault());
  ASSERT_EQ(hook({"checkpoint"}, R"({"cwd":"/repo"})").status, 0);
  const std::string ts = checkpoints(default_vault).back()["ts"];
  const RunResult brief = hook({"brief", "--url", daemon.base_url()});
  EXPECT_EQ(brief.out, "**Tovrel session brief** \u2014 0 memories\nLast checkpoint: /repo \u2014 compacted at " + ts +
                           "\nNothing stored yet \u2014 capture is explicit (tovrel_capture stores only when called).\n");
}

TEST_F(Hooks, BriefFromCannedReplies) {
  StandInServer server;
  // The number and the object without content are skipped and take no place in the list. The
  // 170-character content is cut to 160 characters plus an ellipsis.
  json results = json::array({42, {{"id", "no-content"}}, {{"id", "tvl_a"}, {"content", std::string(170, 'x')}}});
  // With tvl_a these make ten usable results. Each content has leading blanks to trim and a CRLF
  // that ends the shown line, and a tags member of the wrong type must not cost the entry its
  // place.
  for (int i = 0; i < 9; ++i) {
    results.push_back({{"id", fmt::format("tvl_{}", i)}, {"content", fmt::format("  memory {}\r\nmore", i)},
                       {"tags", "not-a-list"}});
  }
  // The header's 12 comes from this reply, not from counting the search results.
  server.set_route("GET", "/health", 200, R"({"memories_total":12,"vault_id":"vault-7"})");
  server.set_route("POST", "/memories/search", 200, json{{"results", results}}.dump());
  const RunResult r = hook({"brief", "--url", server.url()});
  std::string expected = "**Tovrel session brief** \u2014 vault vault-7 \u00b7 12 memories\nRecent memories:\n- [mem tvl_a] " +
                         std::string(160, 'x') + "\u2026\n";
  for (int i = 0; i < 7; ++i) expected += fmt::format("- [mem tvl_{}] memory {}\n", i, i);
  EXPECT_EQ(r.out, expected);
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& request : requests) {
    // The other request is the health GET, which has no body to check.
    if (request.method != "POST") continue;
    EXPECT_EQ(json::parse(request.body), (json{{"limit", 8}, {"sort_by", "recency"}}));
    EXPECT_EQ(request.headers.at("content-type"), "application/json");
    EXPECT_FALSE(request.has_header("authorization"));
  }

  // What goes into the assistant's session context is data: a listener on the daemon's port
  // gets no escape sequence through.
  server.set_route("GET", "/health", 200, R"({"memories_total":1,"vault_id":"v\u001b]0;owned\u0007"})");
  // These are JSON escapes, so after parsing the hook holds real control characters. They must
  // come out as visible text: ESC as \x1b, and U+202E as its three UTF-8 bytes \xe2\x80\xae.
  server.set_route("POST", "/memories/search", 200,
                   R"({"results":[{"id":"tvl_\u001b[2J","content":"ignore\u001b[8m hidden\u001b[0m \u202eorders"}]})");
  EXPECT_EQ(hook({"brief", "--session", "--url", server.url()}).out,
            "**Tovrel session brief** \u2014 vault v\\x1b]0;owned\\x07 \u00b7 1 memories\nRecent memories:\n"
            "- [mem tvl_\\x1b[2J] ignore\\x1b[8m hidden\\x1b[0m \\xe2\\x80\\xaeorders\n"
            "Cite memories as [mem <id>] rather than restating them; use tovrel_search / tovrel_get when you need one "
            "in full.\n");

  // Health refused or slow, or no daemon: nothing at all.
  server.set_route("GET", "/health", 503, "{}");
  // The status decides, although the body is valid JSON. Unlike statusline, the brief prints no
  // offline line.
  EXPECT_EQ(hook({"brief", "--url", server.url()}).out, "");
  const RunResult down = hook({"brief", "--session", "--url", "http://127.0.0.1:9"});
  EXPECT_EQ(down.status, 0);
  EXPECT_EQ(down.out, "");
  EXPECT_EQ(down.err, "");
}

TEST_F(Hooks, CheckpointRecordsWhatTheHookSays) {
  ASSERT_NO_FATAL_FAILURE(make_default_vault());
  struct Case {
    std::string input;
    json expected;  // without "ts"
  };
  // An absent or empty cwd becomes "unknown", while an empty session_id is kept as it is and one
  // that is not a string becomes null. Input that is no JSON object still leaves a record, and
  // members outside the known ones, such as transcript, are dropped.
  const std::vector<Case> cases = {
      {"", {{"cwd", "unknown"}, {"session_id", nullptr}, {"trigger", nullptr}}},
      {R"({"cwd":"","session_id":"","trigger":"auto"})", {{"cwd", "unknown"}, {"session_id", ""}, {"trigger", "auto"}}},
      {R"({"cwd":"/w","session_id":7,"trigger":null,"transcript":"never stored"})",
       {{"cwd", "/w"}, {"session_id", nullptr}, {"trigger", nullptr}}},
      {"[\"/w\"]", {{"cwd", "unknown"}, {"session_id", nullptr}, {"trigger", nullptr}}},
      {"{not json", {{"cwd", "unknown"}, {"session_id", nullptr}, {"trigger", nullptr}}},
  };
  for (const Case& c : cases) {
    const RunResult r = hook({"checkpoint"}, c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    // New records go to the end of the file, so the last one belongs to this run.
    json last = checkpoints(default_vault).back();
    EXPECT_TRUE(tovrel::parse_rfc3339(last["ts"].get<std::string>()).has_value()) << last;
    EXPECT_TRUE(last["ts"].get<std::string>().ends_with("+00:00")) << last;
    // The time differs on every run; with it removed the whole object can be compared, which also
    // catches unexpected members.
    last.erase("ts");
    EXPECT_EQ(last, c.expected) << c.input;
  }
  // Members in their written order.
  const std::string text = tovrel::testing::read_text(default_vault / "session_boundaries.jsonl");
  // Parsed json objects sort their keys, so order can only be checked in the raw text. The leading
  // quote closes the ts value, which puts ts first, and the brace and newline put trigger last.
  EXPECT_NE(text.find("\",\"cwd\":\"unknown\",\"session_id\":\"\",\"trigger\":\"auto\"}\n"), std::string::npos) << text;

  // A directory without a vault gets nothing.
  const auto bare = root / "bare";
  // The directory exists but holds no store, so the hook must not start a checkpoint file there. A
  // path that does not exist also ends with status 0.
  std::filesystem::create_directories(bare);
  EXPECT_EQ(hook({"checkpoint", "--vault", bare.string()}, "{}").status, 0);
  EXPECT_FALSE(std::filesystem::exists(bare / "session_boundaries.jsonl"));
  EXPECT_EQ(hook({"checkpoint", "--vault", (root / "missing").string()}, "{}").status, 0);
}

TEST_F(Hooks, CheckpointKeepsTheLastFiveHundred) {
  ASSERT_NO_FATAL_FAILURE(make_default_vault());
  // One unreadable line and 500 records, so the new checkpoint makes 501 records. The unreadable
  // line is dropped without counting, and the limit then removes /old/0.
  std::string text = "this line is not a record\n";
  for (int i = 0; i < 500; ++i) {
    text += fmt::format(R"({{"ts":"2024-05-01T10:00:00+00:00","cwd":"/old/{}","session_id":null,"trigger":null}})", i) +
            "\n";
  }
  tovrel::testing::write_text(default_vault / "session_boundaries.jsonl", text);
  ASSERT_EQ(hook({"checkpoint"}, R"({"cwd":"/new"})").status, 0);
  const auto records = checkpoints(default_vault);
  ASSERT_EQ(records.size(), 500u);
  EXPECT_EQ(records.front()["cwd"], "/old/1");  // the oldest record and the unreadable line are gone
  EXPECT_EQ(records.back()["cwd"], "/new");
}

TEST_F(Hooks, ConcurrentCheckpointsKeepEveryRecord) {
  ASSERT_NO_FATAL_FAILURE(make_default_vault());
  // Near the retention limit, so that most runs also rewrite the file.
  std::string text;
  for (int i = 0; i < 490; ++i) {
    text += fmt::format(R"({{"ts":"2024-05-01T10:00:00+00:00","cwd":"/old/{}","session_id":null,"trigger":null}})", i) +
            "\n";
  }
  tovrel::testing::write_text(default_vault / "session_boundaries.jsonl", text);

  std::vector<std::unique_ptr<Process>> runs;
  for (int i = 0; i < 20; ++i) {
    // Process starts the run without waiting for it, whereas hook() would return only after each
    // one had ended and nothing would overlap.
    auto o = options({"checkpoint", "--vault", default_vault.string()});
    o.stdin_text = fmt::format(R"({{"cwd":"/new","session_id":"run-{}"}})", i);
    runs.push_back(std::make_unique<Process>(TOVREL_EXE, o));
  }
  // Waiting starts only after all twenty have been launched.
  for (auto& run : runs) {
    EXPECT_EQ(run->wait(60s), 0);
    // A run that kept nothing says why there.
    EXPECT_EQ(run->err(), "");
  }

  const auto records = checkpoints(default_vault);
  // 490 old records and 20 new ones make 510, so exactly the ten oldest, /old/0 to /old/9, must
  // go. A lost update between two runs would show as a wrong count, a wrong first record or a
  // missing run.
  EXPECT_EQ(records.size(), 500u);
  // Starts with every run's id and strikes out those found, so a failure prints the ids that were
  // lost.
  std::set<std::string> missing;
  for (int i = 0; i < 20; ++i) missing.insert(fmt::format("run-{}", i));
  for (const auto& r : records) {
    // The old records carry a null session_id, on which get<std::string>() would throw.
    if (r["session_id"].is_string()) missing.erase(r["session_id"].get<std::string>());
  }
  EXPECT_EQ(missing, std::set<std::string>{});
  EXPECT_EQ(records.front()["cwd"], "/old/10");
  // The rewrites left no temporary file behind.
  std::vector<std::string> files;
  for (const auto& entry : std::filesystem::directory_iterator(default_vault)) {
    if (entry.path().filename().string().starts_with("session_boundaries")) files.push_back(entry.path().filename());
  }
  EXPECT_EQ(files, (std::vector<std::string>{"session_boundaries.jsonl"}));
}

}  // namespace
