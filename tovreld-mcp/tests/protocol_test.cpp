// The JSON-RPC line loop, driven in-process with string streams against a stand-in daemon.
#include <fstream>
#include <regex>
#include <sstream>
#include <ostream>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "bridge.hpp"
#include "daemon_client.hpp"
#include "support/stand_in_server.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel::mcp {
namespace {

using StandInDaemon = tovrel::test::StandInServer;

// serve() ends each session with this line, so tests that compare the whole error stream append
// it.
constexpr std::string_view kShutdown = "Tovrel by Brennhavik Systems MCP server shutting down.\n";

// What one run of the loop wrote to its reply stream and to its message stream.
struct Session {
  std::string out;
  std::string err;
};

// GoogleTest makes a new fixture for each test and each table case, so the daemon's request list
// starts empty there. Several run() calls within one test share the same daemon.
class LoopTest : public ::testing::Test {
 protected:
  // Feeds the whole input at once and returns when serve() has come to its end, so a test may look
  // at the output and at the daemon's requests without waiting.
  Session run(const std::string& input) {
    auto client = DaemonClient::create(daemon_.url());
    // An ASSERT cannot be used here: on failure it returns without a value, which a function
    // returning Session does not allow.
    EXPECT_TRUE(client.has_value());
    std::istringstream in(input);
    std::ostringstream out, err;
    serve(in, out, err, *client);
    return {out.str(), err.str()};
  }
  // A member, so it outlives the client that each run() creates against its URL.
  StandInDaemon daemon_;
};

// ---- lines that are answered with a result or a method error -----------------

struct ReplyCase {
  // Used as the test's name suffix: letters, digits and underscores, no repeats.
  const char* label;
  // Written without its line feed; the test adds it.
  std::string line;
  std::string reply;  // exact reply line without the line feed
};
// Failure messages show the label instead of the struct's bytes.
void PrintTo(const ReplyCase& c, std::ostream* os) { *os << c.label; }

// LoopTest already brings in testing::Test, so the parameter comes from WithParamInterface;
// TestWithParam would add a second Test base.
class ReplyTable : public LoopTest, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ReplyTable, AnswersWithTheExactLine) {
  const Session session = run(GetParam().line + "\n");
  EXPECT_EQ(session.out, GetParam().reply + "\n");
  // Holds for the tools/call cases too: each of them fails on its params, tool name or arguments
  // before a request is sent.
  EXPECT_TRUE(daemon_.requests().empty());
}

// Some rules the cases fix: a null id counts as no id, and the reply then leaves the member out.
// Other ids return with their values intact, 1.0 staying 1.0, but with object keys sorted. A
// missing tool name is a JSON-RPC error with code -32602, whereas an unknown tool or a missing
// argument is a result with "isError". Inside params a repeated member keeps its last value; the
// request's own members are stricter, as the fault table shows.
INSTANTIATE_TEST_SUITE_P(
    Loop, ReplyTable,
    ::testing::Values(
        ReplyCase{"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
        ReplyCase{"ping_without_id", R"({"jsonrpc":"2.0","method":"ping"})", R"({"jsonrpc":"2.0","result":{}})"},
        ReplyCase{"ping_null_id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","result":{}})"},
        ReplyCase{"text_id", R"({"jsonrpc":"2.0","id":"req-7","method":"ping"})",
                  R"({"jsonrpc":"2.0","id":"req-7","result":{}})"},
        ReplyCase{"structured_id_kept_as_read", R"({"id":{"b":[1,2.5,1.0],"a":-3},"jsonrpc":"2.0","method":"ping"})",
                  R"({"jsonrpc":"2.0","id":{"a":-3,"b":[1,2.5,1.0]},"result":{}})"},
        ReplyCase{"old_jsonrpc_version_served", R"({"jsonrpc":"1.0","id":2,"method":"ping"})",
                  R"({"jsonrpc":"2.0","id":2,"result":{}})"},
        ReplyCase{"unknown_members_ignored", R"({"jsonrpc":"2.0","id":3,"method":"ping","extra":{"x":[1,{"y":null}]}})",
                  R"({"jsonrpc":"2.0","id":3,"result":{}})"},
        ReplyCase{"unknown_member_repeated", R"({"jsonrpc":"2.0","x":1,"x":2,"id":3,"method":"ping"})",
                  R"({"jsonrpc":"2.0","id":3,"result":{}})"},
        ReplyCase{"method_case_counts", R"({"jsonrpc":"2.0","id":4,"method":"Ping"})",
                  R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"Method not found: Ping"}})"},
        ReplyCase{"unknown_notification_answered_without_id", R"({"jsonrpc":"2.0","method":"notifications/cancelled"})",
                  R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"Method not found: notifications/cancelled"}})"},
        ReplyCase{"call_without_params", R"({"jsonrpc":"2.0","id":5,"method":"tools/call"})",
                  R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Missing params"}})"},
        ReplyCase{"call_with_null_params", R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":null})",
                  R"({"jsonrpc":"2.0","id":5,"error":{"code":-32602,"message":"Missing params"}})"},
        ReplyCase{"call_without_name", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"arguments":{}}})",
                  R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Missing tool name"}})"},
        ReplyCase{"call_with_numeric_name", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":7}})",
                  R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Missing tool name"}})"},
        ReplyCase{"call_with_array_params", R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":["tovrel_health"]})",
                  R"({"jsonrpc":"2.0","id":6,"error":{"code":-32602,"message":"Missing tool name"}})"},
        ReplyCase{"unknown_tool_is_a_failed_result",
                  R"({"jsonrpc":"2.0","id":8,"method":"tools/call","params":{"name":"Tovrel_search"}})",
                  R"({"jsonrpc":"2.0","id":8,"result":{"content":[{"text":"Error: Unknown tool: Tovrel_search","type":"text"}],"isError":true}})"},
        ReplyCase{"repeated_member_inside_params_keeps_the_last",
                  R"({"jsonrpc":"2.0","id":9,"method":"tools/call","params":{"name":"tovrel_get","name":"nope"}})",
                  R"({"jsonrpc":"2.0","id":9,"result":{"content":[{"text":"Error: Unknown tool: nope","type":"text"}],"isError":true}})"},
        ReplyCase{"call_without_arguments_reads_an_empty_object",
                  R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"tovrel_search"}})",
                  R"({"jsonrpc":"2.0","id":10,"result":{"content":[{"text":"Error: Missing required parameter: query","type":"text"}],"isError":true}})"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- lines that are not requests ----------------------------------------------

struct ParseFaultCase {
  // Also the test's name suffix, under the same naming rules as in ReplyCase.
  const char* label;
  std::string line;
  std::string description;  // the fault's description before " at line L column C"
};
// Keeps long nested lines out of the failure messages.
void PrintTo(const ParseFaultCase& c, std::ostream* os) { *os << c.label; }

class ParseFaultTable : public LoopTest, public ::testing::WithParamInterface<ParseFaultCase> {};

// The reply and the log must carry the same description, so one expected text is checked against
// both.
TEST_P(ParseFaultTable, AnswersParseErrorWithoutIdAndLogsTheSameFault) {
  const Session session = run(GetParam().line + "\n");
  // The group captures the description alone. The column is matched as any number, so the cases
  // need not count characters; the line is 1 because each input line is parsed by itself.
  const std::regex reply(R"(\{"jsonrpc":"2\.0","error":\{"code":-32700,"message":"Parse error: (.*) at line 1 column \d+"\}\}\n)");
  std::smatch match;
  // Must stop on a mismatch, since the next check reads the captured group.
  ASSERT_TRUE(std::regex_match(session.out, match, reply)) << session.out;
  EXPECT_EQ(match[1].str(), GetParam().description);
  const std::string logged = "JSON parse error: " + GetParam().description + " at line 1 column ";
  EXPECT_NE(session.err.find(logged), std::string::npos) << session.err;
}

// Wraps a text in square brackets: nested(2, "x") gives "[[x]]". With no inner text the innermost
// array is empty.
std::string nested(std::size_t levels, std::string_view inner = "") {
  return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
}

INSTANTIATE_TEST_SUITE_P(
    Loop, ParseFaultTable,
    ::testing::Values(
        ParseFaultCase{"missing_jsonrpc_even_with_id", R"({"id":1,"method":"ping"})", "missing field `jsonrpc`"},
        ParseFaultCase{"missing_method", R"({"jsonrpc":"2.0","id":1})", "missing field `method`"},
        ParseFaultCase{"missing_both_names_jsonrpc", R"({"id":1})", "missing field `jsonrpc`"},
        ParseFaultCase{"duplicate_method", R"({"jsonrpc":"2.0","id":1,"method":"ping","method":"ping"})",
                       "duplicate field `method`"},
        ParseFaultCase{"duplicate_id", R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", "duplicate field `id`"},
        ParseFaultCase{"duplicate_params", R"({"jsonrpc":"2.0","params":{},"method":"ping","params":1})",
                       "duplicate field `params`"},
        ParseFaultCase{"duplicate_jsonrpc_written_with_escape", R"({"jsonrpc":"2.0","json\u0072pc":"2.0","method":"ping"})",
                       "duplicate field `jsonrpc`"},
        ParseFaultCase{"numeric_jsonrpc", R"({"jsonrpc":2,"id":1,"method":"ping"})",
                       "invalid type: integer, expected a string"},
        ParseFaultCase{"null_method", R"({"jsonrpc":"2.0","id":1,"method":null})",
                       "invalid type: null, expected a string"},
        ParseFaultCase{"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"},{"jsonrpc":"2.0","id":2,"method":"ping"}])",
                       "invalid type: array, expected struct JsonRpcRequest"},
        ParseFaultCase{"number", "42", "invalid type: integer, expected struct JsonRpcRequest"},
        ParseFaultCase{"text", R"("ping")", "invalid type: string, expected struct JsonRpcRequest"},
        ParseFaultCase{"params_too_deep",
                       R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(127) + "}",
                       "recursion limit exceeded"},
        ParseFaultCase{"id_too_deep", R"({"jsonrpc":"2.0","method":"ping","id":{"a":)" + nested(126) + "}}",
                       "recursion limit exceeded"}),
    [](const auto& info) { return std::string(info.param.label); });

TEST_F(LoopTest, SyntaxFaultsAreParseErrors) {
  // In order: two requests on one line, a trailing comma, plain text and an object that is not
  // closed. The parser's own wording is not compared, just the fixed start of the reply.
  for (const std::string line : {R"({"jsonrpc":"2.0","id":1,"method":"ping"} {"jsonrpc":"2.0","id":2,"method":"ping"})",
                                 R"({"jsonrpc":"2.0","id":1,"method":"ping",})", "not json", "{\"jsonrpc\":\"2.0\""}) {
    const Session session = run(line + "\n");
    EXPECT_TRUE(session.out.starts_with(R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: )"))
        << line << " -> " << session.out;
    // One reply per input line, even for the line that holds two complete requests: the first of
    // them is not served.
    EXPECT_EQ(std::count(session.out.begin(), session.out.end(), '\n'), 1) << line;
    EXPECT_NE(session.err.find("JSON parse error: "), std::string::npos);
  }
}

TEST_F(LoopTest, NestingBoundLiesAtLevel127ForIdAndParamsOnly) {
  // The request object is level 1, params level 2: 126 nested arrays reach level 127.
  const std::string deepest_allowed = R"({"jsonrpc":"2.0","id":1,"method":"ping","params":)" + nested(126) + "}";
  // One array more, as in the params_too_deep case, would reach level 128 and be answered with a
  // parse error.
  EXPECT_EQ(run(deepest_allowed + "\n").out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  // Members the request does not define are skipped whatever their depth.
  const std::string deep_unknown = R"({"jsonrpc":"2.0","id":1,"method":"ping","other":)" + nested(400) + "}";
  // The same array depth inside params would be refused; here the request is served as if the
  // member were absent.
  EXPECT_EQ(run(deep_unknown + "\n").out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
}

// ---- framing ---------------------------------------------------------------

TEST_F(LoopTest, EmptyInputWritesOnlyTheShutdownLine) {
  const Session session = run("");
  EXPECT_EQ(session.out, "");
  // Comparing the whole stream also shows that the loop itself writes no start line; the banner
  // checked in the process tests is not part of it.
  EXPECT_EQ(session.err, kShutdown);
}

TEST_F(LoopTest, BlankLinesGetNoReplyAndNoMessage) {
  // Space, tab, CR LF, NO-BREAK SPACE, IDEOGRAPHIC SPACE and LINE SEPARATOR are all white space.
  const Session session = run("\n   \n\t\r\n\xC2\xA0\n\xE3\x80\x80 \xE2\x80\xA8\n");
  EXPECT_EQ(session.out, "");
  // A blank line is skipped before parsing. Parsed as JSON, it would be a syntax error with a
  // reply and a log line.
  EXPECT_EQ(session.err, kShutdown);
}

// JSON itself allows just space, tab, CR and LF around a value, so the no-break and ideographic
// spaces must be cut off before the parser sees the line.
TEST_F(LoopTest, CrLfAndUnicodeWhiteSpaceAroundAMessageAreIgnored) {
  const Session session = run(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\r\n"
      "\xE3\x80\x80{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"ping\"}\xC2\xA0\n");
  EXPECT_EQ(session.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
}

// Four requests give three replies: notifications/initialized is never answered, not even here,
// where it carries the id 3. The ping after the tool call must wait its turn. The last line has no
// line feed and is still served.
TEST_F(LoopTest, RepliesLeaveInRequestOrderAndTheLastLineNeedsNoLineFeed) {
  const Session session = run(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"tovrel_decay\"}}\n"
      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\",\"id\":3}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":4,\"method\":\"ping\"}");
  std::istringstream lines(session.out);
  std::string line;
  std::vector<std::string> ids;
  while (std::getline(lines, line)) ids.push_back(line.substr(0, line.find(",\"re")));
  // Each line was cut before its "result" member, so the check covers the ids and their order but
  // not what the daemon made the tool call say.
  EXPECT_EQ(ids, (std::vector<std::string>{R"({"jsonrpc":"2.0","id":1)", R"({"jsonrpc":"2.0","id":2)",
                                           R"({"jsonrpc":"2.0","id":4)"}));
  // The tool call is the single request here that goes to the daemon.
  EXPECT_EQ(daemon_.requests().size(), 1u);
}

// The byte C3 opens a two-byte sequence, but 28 is an ordinary "(" and cannot continue it. The
// whole line is refused before its members are read, so the reply has no id although the line
// contains one.
TEST_F(LoopTest, InvalidUtf8IsAParseErrorOfThatLineOnly) {
  const Session session = run(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"\xC3\x28\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}\n");
  EXPECT_EQ(session.out,
            "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n"
            "{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32700,\"message\":\"Parse error: the line is not valid "
            "UTF-8\"}}\n"
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"result\":{}}\n");
  // The log repeats the reply's reason, again without a line and column.
  EXPECT_EQ(session.err, "JSON parse error: the line is not valid UTF-8\n" + std::string(kShutdown));
}

// ---- initialize and tools/list --------------------------------------------------

TEST_F(LoopTest, InitializeAnswersTheFixedResultAndNamesTheClient) {
  const Session session = run(
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"claude-code","version":"2.0"}}})"
      "\n");
  // One reply line; the result as the client reads it.
  ASSERT_TRUE(session.out.ends_with("}\n")) << session.out;
  // The first line feed is also the last character, so there is exactly one line.
  ASSERT_EQ(session.out.find('\n'), session.out.size() - 1) << session.out;
  nlohmann::json reply = nlohmann::json::parse(session.out);
  // A copy, taken before the member is erased below, so that the long text can be checked by
  // phrases and the rest compared as a whole.
  const nlohmann::json instructions = reply["result"]["instructions"];
  reply["result"].erase("instructions");
  // Comparing parsed values ignores key order but would notice an extra member. The client asks
  // for protocol version 2025-06-18 and still gets 2024-11-05: the answer is fixed, not
  // negotiated.
  EXPECT_EQ(reply, nlohmann::json::parse(R"({"jsonrpc":"2.0","id":0,"result":{"capabilities":{"tools":{}},)"
                                         R"("protocolVersion":"2024-11-05","serverInfo":{"name":"tovrel-mcp","version":"0.3.1"}}})"));
  EXPECT_EQ(session.err, "MCP client connected: claude-code\n" + std::string(kShutdown));
  // The instructions: one line of text that tells the assistant the capture contract.
  ASSERT_TRUE(instructions.is_string()) << session.out;
  const std::string text = instructions.get<std::string>();
  EXPECT_EQ(text.find('\n'), std::string::npos);
  // Phrases rather than the full text, so the wording between them may change without breaking the
  // test.
  for (const char* phrase : {"Tovrel capture is explicit-only: nothing is stored unless you explicitly call tovrel_capture.",
                             "call tovrel_capture yourself \u2014 never assume it happened.",
                             "never vague context like \"discussed X\";", "capped at 8",
                             "cite retrieved memories as [mem <id>]",
                             "capture conclusions tagged task:<name> and search that tag on the next run."}) {
    EXPECT_NE(text.find(phrase), std::string::npos) << phrase;
  }
}

TEST_F(LoopTest, InitializeWithoutAUsableClientNameSaysUnknown) {
  // Each entry is a piece of JSON text put in before the closing brace: no params, empty params, a
  // clientInfo that is not an object, a name that is not a string, and params that are an array.
  // None of these shapes may fail the request.
  for (const std::string params : {"", R"(,"params":{})", R"(,"params":{"clientInfo":"x"})",
                                   R"(,"params":{"clientInfo":{"name":5}})", R"(,"params":[1])"}) {
    const Session session = run(R"({"jsonrpc":"2.0","id":1,"method":"initialize")" + params + "}\n");
    EXPECT_EQ(session.err, "MCP client connected: unknown\n" + std::string(kShutdown)) << params;
    // The odd shapes affect the log line alone; the client still gets its initialize result.
    EXPECT_TRUE(session.out.starts_with(R"({"jsonrpc":"2.0","id":1,"result":{"capabilities":)")) << params;
  }
}

TEST_F(LoopTest, ToolsListIsTheCatalogByteForByteEveryTime) {
  // Binary mode keeps the file's bytes as they are, without any line-end translation, since the
  // comparison is exact.
  std::ifstream fixture(std::string(TOVRELD_MCP_TEST_DIR) + "/fixtures/tools_list.json", std::ios::binary);
  ASSERT_TRUE(fixture);
  // The extra parentheses around the first argument keep this from being read as a function
  // declaration. The text is put inside the reply as it is, so a line feed at the end of the
  // fixture would break the match.
  const std::string catalog((std::istreambuf_iterator<char>(fixture)), std::istreambuf_iterator<char>());
  const std::string expected = R"({"jsonrpc":"2.0","id":1,"result":)" + catalog + "}\n";
  // The second request carries a cursor, which must change nothing: the catalog is not split into
  // pages.
  const Session session = run(
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/list\",\"params\":{\"cursor\":\"x\"}}\n");
  // Two identical lines, so the first call leaves nothing behind that alters the second.
  EXPECT_EQ(session.out, expected + expected);
}

// Complements the reply table, which fixes the texts: here the two faults, params missing and name
// missing, follow each other in one session.
TEST_F(LoopTest, ParamFaultsOfToolsCallSendNothingToTheDaemon) {
  run("{\"jsonrpc\":\"2.0\",\"id\":5,\"method\":\"tools/call\"}\n"
      "{\"jsonrpc\":\"2.0\",\"id\":6,\"method\":\"tools/call\",\"params\":{\"arguments\":{}}}\n");
  EXPECT_TRUE(daemon_.requests().empty());
}

TEST_F(LoopTest, AFailingToolIsASuccessReplyWithTheErrorForm) {
  // Status 200 with an unreadable body, so the failure comes from reading the reply and not from
  // the connection or the status.
  daemon_.set_reply(200, "not json");
  const Session session =
      run(R"({"jsonrpc":"2.0","id":"c","method":"tools/call","params":{"name":"tovrel_get","arguments":{"id":"m1"}}})"
          "\n");
  // The parser's message follows this prefix and is left open; the check on the end of the line
  // covers the closing part with "isError".
  EXPECT_TRUE(session.out.starts_with(
      R"({"jsonrpc":"2.0","id":"c","result":{"content":[{"text":"Error: parse error: )"))
      << session.out;
  EXPECT_TRUE(session.out.ends_with(R"(","type":"text"}],"isError":true}})" "\n")) << session.out;
}

// A sink whose every write fails, like a pipe whose reader has gone.
class FailingSink : public std::streambuf {
 protected:
  // Reached for single characters, since no buffer is ever set; eof reports the failure to the
  // stream.
  int_type overflow(int_type) override { return traits_type::eof(); }
  // Reached for blocks of text; zero characters accepted makes the stream treat the write as
  // failed.
  std::streamsize xsputn(const char*, std::streamsize) override { return 0; }
};

// Both replies go to the same stream, so the second must be reported even though the stream has
// already failed once.
TEST(WriteResponse, EveryFailedWriteIsReportedAndTheLoopGoesOn) {
  FailingSink sink;
  std::ostream out(&sink);
  std::ostringstream err;
  write_response(out, err, JsonRpcResponse::success(nlohmann::json(1), nlohmann::json::object()));
  write_response(out, err, JsonRpcResponse::success(nlohmann::json(2), nlohmann::json::object()));
  // This sink gives the general text "write failed", while the closed pipe in the process tests is
  // reported as "Broken pipe".
  EXPECT_EQ(err.str(), "stdout write error: write failed\nstdout write error: write failed\n");
}

}  // namespace
}  // namespace tovrel::mcp
