// The real program through pipes: its command line, its start and end lines, and what it
// does when its output goes nowhere.
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge_cli.hpp"
#include "support/process.hpp"
#include "support/stand_in_server.hpp"

namespace tovrel::mcp {
namespace {

using StandInDaemon = tovrel::test::StandInServer;
using tovrel::test::ProcessOptions;
using tovrel::test::RunResult;

// Path of the program under test, which must be defined when the test is compiled.
const std::string kBridge = TOVRELD_MCP_EXE;

// The bridge with these arguments, `input` on its standard input.
RunResult run_bridge(std::vector<std::string> args, std::string input, ProcessOptions options = {}) {
  // Replaces whatever args and stdin_text the given options held; callers use options for the
  // environment and for closing streams.
  options.args = std::move(args);
  options.stdin_text = std::move(input);
  return tovrel::test::run_program(kBridge, options);
}

// Ends in a line feed, so copies joined together are separate requests.
constexpr const char* kPing = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n";
constexpr std::string_view kShutdown = "Tovrel by Brennhavik Systems MCP server shutting down.\n";

// The URL appears exactly as it was given, trailing slashes included.
std::string banner(const std::string& url) {
  return "Tovrel by Brennhavik Systems MCP server v0.3.1 starting (tovreld: " + url + ")\n";
}

ProcessOptions without_url_variable() {
  ProcessOptions options;
  // No value, as distinct from an empty string: UrlTable shows that an empty variable counts as
  // set and yields an empty URL, not the default.
  options.env["TOVRELD_URL"] = std::nullopt;
  return options;
}

// ---- the command line --------------------------------------------------------

struct UrlCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits and
  // underscores.
  const char* label;
  // Views into string literals, which live as long as the program, so nothing here dangles.
  std::vector<std::string_view> args;
  // nullopt stands for a variable that is not set, "" for one that is set but empty.
  std::optional<std::string_view> env;
  std::string url;
};
// GoogleTest finds this by the argument's namespace; without it a failing case would be printed as
// raw bytes.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.label; }

class UrlTable : public ::testing::TestWithParam<UrlCase> {};

TEST_P(UrlTable, PicksTheDaemonUrl) {
  const auto parsed = parse_bridge_args(GetParam().args, GetParam().env);
  // Stops the case here on a usage error, since reading tovreld_url needs a parsed value.
  ASSERT_TRUE(parsed.has_value()) << parsed.error().text;
  EXPECT_EQ(parsed->tovreld_url, GetParam().url);
}

INSTANTIATE_TEST_SUITE_P(
    Cli, UrlTable,
    ::testing::Values(UrlCase{"default", {}, std::nullopt, "http://127.0.0.1:8787"},
                      UrlCase{"environment", {}, "http://127.0.0.1:9000", "http://127.0.0.1:9000"},
                      UrlCase{"empty_environment_is_set", {}, "", ""},
                      UrlCase{"option_over_environment", {"--tovreld-url", "http://a:1/"}, "http://b:2", "http://a:1/"},
                      UrlCase{"option_with_equals", {"--tovreld-url=http://a:1"}, std::nullopt, "http://a:1"},
                      UrlCase{"option_with_equals_empty", {"--tovreld-url="}, "http://b:2", ""},
                      UrlCase{"option_value_kept_as_is", {"--tovreld-url", " not a url "}, std::nullopt, " not a url "}),
    [](const auto& info) { return std::string(info.param.label); });

// The cases cover a stray word, unknown options, an option without its value, one followed by
// another option, one given twice, a word after "--" and a byte that is not UTF-8.
TEST(Cli, UsageErrorsEndWithStatusTwoBeforeAnyProtocolOutput) {
  const std::vector<std::vector<std::string>> cases = {
      {"serve"},           {"--nope"},          {"-x"},
      {"--tovreld-url"},   {"--tovreld-url", "--version"},
      {"--tovreld-url", "http://a", "--tovreld-url", "http://b"},
      {"--", "x"},         {"--tovreld-url", "http://a", "\xFF"}};
  for (const auto& args : cases) {
    // A ping is waiting on standard input, so empty output shows that the bridge ended without
    // answering it.
    const auto result = run_bridge(args, kPing);
    EXPECT_EQ(result.status, 2) << args[0];
    EXPECT_EQ(result.out, "") << args[0];
    EXPECT_TRUE(result.err.starts_with("error: ")) << result.err;
    EXPECT_NE(result.err.find("Usage: tovreld-mcp [OPTIONS]"), std::string::npos) << result.err;
    EXPECT_NE(result.err.find("--help"), std::string::npos) << result.err;
    // The banner contains "starting"; its absence shows that the arguments are checked before the
    // bridge announces itself.
    EXPECT_EQ(result.err.find("starting"), std::string::npos) << result.err;
  }
}

TEST(Cli, VersionIsOneLineOnStandardOutput) {
  for (const char* flag : {"--version", "-V"}) {
    const auto result = run_bridge({flag}, kPing);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.out, "tovreld-mcp 0.3.1\n");
    EXPECT_EQ(result.err, "");
  }
}

TEST(Cli, HelpShowsTheOptionWithItsVariableAndDefault) {
  for (const char* flag : {"--help", "-h"}) {
    const auto result = run_bridge({"--tovreld-url", "http://x", flag}, kPing);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.err, "");
    for (const char* part : {"MCP server for Tovrel by Brennhavik Systems memory vault", "Usage: tovreld-mcp",
                             "--tovreld-url <TOVRELD_URL>", "Tovreld API base URL", "TOVRELD_URL",
                             "http://127.0.0.1:8787", "--version"}) {
      EXPECT_NE(result.out.find(part), std::string::npos) << part;
    }
  }
}

// ---- start and end --------------------------------------------------------------

// An assistant times out a slow server, so the bridge maps few libraries before main runs:
// libcurl is opened on a helper thread once the bridge serves, and nothing it links needs ICU.
// A library named in the program's dynamic section would be mapped at every start.
TEST(Process, StartsWithoutLibcurlOrIcu) {
  ProcessOptions options;
  // The -d option prints the program's own dynamic section. It lists direct dependencies, not
  // those of the libraries it names.
  options.args = {"-d", kBridge};
  const RunResult needed = tovrel::test::run_program("/usr/bin/readelf", options);
  ASSERT_EQ(needed.status, 0) << needed.err;
  // Guards the loop below, which would also pass on output without any dependency entries.
  ASSERT_NE(needed.out.find("(NEEDED)"), std::string::npos) << needed.out;
  for (const char* library : {"libcurl", "libicu"}) {
    EXPECT_EQ(needed.out.find(library), std::string::npos) << library << "\n" << needed.out;
  }
}

TEST(Process, InputThatEndsAtOnceGivesBannerAndShutdownOnly) {
  const auto result = run_bridge({}, "", without_url_variable());
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, banner("http://127.0.0.1:8787") + std::string(kShutdown));
}

TEST(Process, NoStandardInputAtAllCountsAsItsEnd) {
  ProcessOptions options = without_url_variable();
  // The closed descriptor must give the same status, output and messages as the empty input in the
  // test above.
  options.close_stdin = true;
  const auto result = run_bridge({}, "", options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.out, "");
  EXPECT_EQ(result.err, banner("http://127.0.0.1:8787") + std::string(kShutdown));
}

// The URL ends in "///", yet the daemon must see the target "/consolidate/decay" without extra
// slashes in front, while the banner keeps the text as given.
TEST(Process, EnvironmentUrlReachesTheDaemonAndTrailingSlashesStayInTheBanner) {
  StandInDaemon daemon;
  daemon.set_reply(200, R"({"strengthened":1,"decayed":2})");
  ProcessOptions options;
  options.env["TOVRELD_URL"] = daemon.url() + "///";
  const auto result = run_bridge({},
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"tovrel_decay\"}}\n", options);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.err, banner(daemon.url() + "///") + std::string(kShutdown));
  // The counts 1 and 2 come from the daemon's reply set above. A successful result has no
  // "isError" member.
  EXPECT_EQ(result.out,
            R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":"Memory hygiene complete. Strengthened: 1, Decayed: 2.","type":"text"}]}})"
            "\n");
  const auto requests = daemon.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/consolidate/decay");
}

TEST(Process, StandardOutputCarriesOnlyReplyLines) {
  // Nothing is expected to listen on port 1, so the tool call fails to connect and its failure
  // still has to arrive as a reply line.
  const auto result = run_bridge({"--tovreld-url", "http://127.0.0.1:1"},
                                  std::string(kPing) + "oops\n{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"initialize\"}\n"
                                  "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"tools/call\",\"params\":{\"name\":\"tovrel_health\"}}\n");
  EXPECT_EQ(result.status, 0);
  std::size_t lines = 0;
  // Each step lands just past a line feed, on the first character of the next reply; the last line
  // feed brings the position to size() and ends the loop.
  for (std::size_t at = 0; at < result.out.size(); at = result.out.find('\n', at) + 1) {
    EXPECT_EQ(result.out[at], '{');
    ++lines;
  }
  // One each for the ping, the unreadable "oops", initialize and the failed tool call.
  EXPECT_EQ(lines, 4u);
  EXPECT_NE(result.out.find(R"("text":"Error: tovreld unreachable: )"), std::string::npos) << result.out;
  EXPECT_NE(result.err.find("JSON parse error: "), std::string::npos);
  EXPECT_NE(result.err.find("MCP client connected: unknown\n"), std::string::npos);
}

TEST(Process, ABadLineIsAnsweredAsAParseErrorAndTheRunGoesOn) {
  // Has no "id" member, because a line that could not be read yields no id to repeat.
  const std::string parse_error_start = R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: )";
  struct Case {
    const char* what;
    std::string line;
    const char* reason;
  };
  // The second line has 16 * 1024 * 1024 + 1 = 16,777,217 bytes, one more than the limit.
  const std::vector<Case> cases = {
      {"a byte that is not UTF-8", "\x80", "the line is not valid UTF-8"},
      {"a line over 16 MiB", std::string(16u * 1024 * 1024 + 1, 'x'), "line longer than 16 MiB"},
  };
  for (const auto& c : cases) {
    const auto result = run_bridge({"--tovreld-url", "http://127.0.0.1:1"},
                                 std::string(kPing) + c.line + "\n" + kPing);
    EXPECT_EQ(result.status, 0) << c.what;
    // The pings on both sides must be answered: the bad line costs one error reply, and reading
    // resumes right after its line feed. These two messages end with the reason, without a line
    // and column.
    EXPECT_EQ(result.out, std::string("{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n") + parse_error_start + c.reason +
                              "\"}}\n{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n")
        << c.what;
    EXPECT_NE(result.err.find(std::string("JSON parse error: ") + c.reason), std::string::npos) << c.what;
    EXPECT_TRUE(result.err.ends_with(kShutdown)) << c.what;
  }
}

TEST(Process, TheClientNameReachesStandardErrorWithItsControlsEscaped) {
  // The raw string leaves the escapes to the bridge's JSON parser, so the name it gets holds a
  // real ESC, line feed and NUL. Written out unchanged, the line feed would let part of the name
  // stand as a log line of its own.
  const auto result = run_bridge(
      {"--tovreld-url", "http://127.0.0.1:1"},
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"clientInfo":{"name":"evil\u001b[2J\nERROR forged\u0000"}}})"
      "\n");
  EXPECT_NE(result.err.find("MCP client connected: evil\\x1b[2J\\nERROR forged\\x00\n"), std::string::npos) << result.err;
  EXPECT_EQ(result.err.find('\x1b'), std::string::npos);
}

TEST(Process, LostReaderCostsEachReplyButNotTheRun) {
  ProcessOptions options;
  options.close_stdout_early = true;
  const auto result = run_bridge({"--tovreld-url", "http://127.0.0.1:1"},
                                  std::string(kPing) + kPing + kPing, options);
  // Writing to a pipe without a reader raises SIGPIPE, which ends a process by default. Status 0
  // shows that the bridge outlives it and sees the failed write as an error instead.
  EXPECT_EQ(result.status, 0);
  std::size_t failures = 0;
  for (std::size_t at = result.err.find("stdout write error: "); at != std::string::npos;
       at = result.err.find("stdout write error: ", at + 1)) {
    ++failures;
  }
  // One report for each of the three pings.
  EXPECT_EQ(failures, 3u) << result.err;
  EXPECT_NE(result.err.find("Broken pipe"), std::string::npos) << result.err;
  EXPECT_TRUE(result.err.ends_with(kShutdown));
}

}  // namespace
}  // namespace tovrel::mcp
