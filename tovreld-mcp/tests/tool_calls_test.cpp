// Each tool's request to the daemon and the rendering of the daemon's reply, against a
// stand-in daemon that records requests and answers canned replies and faults.
#include <expected>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "daemon_client.hpp"
#include "tool_calls.hpp"
#include "support/stand_in_server.hpp"

namespace tovrel::mcp {
namespace {

using nlohmann::json;
using tovrel::test::CannedReply;
using StandInDaemon = tovrel::test::StandInServer;

class ToolTest : public ::testing::Test {
 protected:
  // Runs one tool through a new client, so calls made this way do not share a connection; tests
  // about reuse must hold a client themselves. The result has two levels of failure: an error
  // string when no tool result could be made, and a value that may itself carry isError when the
  // daemon refused the request. The arguments must be valid JSON text, because json::parse throws
  // otherwise.
  std::expected<json, std::string> call(std::string_view tool, const std::string& arguments) {
    auto client = DaemonClient::create(daemon_.url());
    EXPECT_TRUE(client.has_value());
    return call_tool(*client, tool, json::parse(arguments));
  }
  StandInDaemon daemon_;
};

// ---- requests ------------------------------------------------------------

struct RequestCase {
  // The label becomes part of the test's name, so it must be unique in its table and use only
  // letters, digits and underscores.
  const char* label;
  const char* tool;
  // What the model would send, including odd shapes. Search drops members it does not use, such as
  // "layer" and "extra". A tags list replaces the query even when it is empty, while tags given as
  // text are ignored and the query is used. Capture keeps only the text entries of a list, so
  // ["a",1,"b",null] becomes ["a","b"], whereas search passes ["ops",3] on unchanged.
  std::string arguments;
  std::string method;
  // The expected path as it goes over the wire. An id is percent-encoded byte by byte into a
  // single segment: "../audit" becomes "..%2Faudit", "x?y#z" becomes "x%3Fy%23z", and the two
  // UTF-8 bytes of ü become "%C3%BC". Dots and "~" are left as they are, so ".." is sent unchanged
  // and must not be folded away by the client.
  std::string target;
  // Compared as exact text, so it has to match the serializer: no spaces, and keys in alphabetical
  // order, because nlohmann::json sorts object members. A new body must be written in that order
  // whatever the order of the arguments.
  std::string body;  // empty: no body
  // False only for the health cases, whose request must not carry the client header.
  bool client_header = true;
};
// GoogleTest finds this overload by argument lookup and prints the label in failure messages,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.label; }

class RequestTable : public ToolTest, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestTable, SendsExactlyThisRequest) {
  const RequestCase& c = GetParam();
  ASSERT_TRUE(call(c.tool, c.arguments).has_value());
  const auto requests = daemon_.requests();
  // Exactly one request also rules out a probe before the call or a repeat after it.
  ASSERT_EQ(requests.size(), 1u);
  const auto& request = requests[0];
  EXPECT_EQ(request.method, c.method);
  EXPECT_EQ(request.target, c.target);
  EXPECT_EQ(request.body, c.body);
  if (c.client_header) {
    // The count guard turns a missing header into an empty string, so the check fails with a
    // readable difference instead of an exception from at().
    EXPECT_EQ(request.headers.count("x-tovrel-client") ? request.headers.at("x-tovrel-client") : "", "tovreld-mcp");
  } else {
    EXPECT_FALSE(request.has_header("x-tovrel-client"));
  }
  // The client is created from a URL alone, so no credentials may appear on the request.
  EXPECT_FALSE(request.has_header("authorization"));
  // The content type is checked only where a body is expected; the GET cases leave it open.
  if (!c.body.empty()) {
    EXPECT_EQ(request.headers.count("content-type") ? request.headers.at("content-type") : "", "application/json");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Tools, RequestTable,
    ::testing::Values(
        RequestCase{"search", "tovrel_search", R"({"query":"deploy","layer":"semantic","extra":1})", "POST",
                    "/memories/search", R"({"limit":10,"query":"deploy"})"},
        RequestCase{"search_empty_tag_list", "tovrel_search", R"({"tags":[]})", "POST", "/memories/search",
                    R"({"limit":10,"tags":[]})"},
        RequestCase{"search_tags_replace_query", "tovrel_search", R"({"query":"deploy","tags":["ops",3]})", "POST",
                    "/memories/search", R"({"limit":10,"tags":["ops",3]})"},
        RequestCase{"search_tags_not_a_list", "tovrel_search", R"({"query":"x","tags":"ops"})", "POST",
                    "/memories/search", R"({"limit":10,"query":"x"})"},
        RequestCase{"search_limit_capped", "tovrel_search", R"({"query":"x","limit":500})", "POST", "/memories/search",
                    R"({"limit":50,"query":"x"})"},
        RequestCase{"search_limit_zero", "tovrel_search", R"({"query":"x","limit":0})", "POST", "/memories/search",
                    R"({"limit":0,"query":"x"})"},
        RequestCase{"search_limit_negative", "tovrel_search", R"({"query":"x","limit":-3})", "POST",
                    "/memories/search", R"({"limit":10,"query":"x"})"},
        RequestCase{"search_limit_fraction", "tovrel_search", R"({"query":"x","limit":2.5})", "POST",
                    "/memories/search", R"({"limit":10,"query":"x"})"},
        RequestCase{"search_limit_whole_float", "tovrel_search", R"({"query":"x","limit":2.0})", "POST",
                    "/memories/search", R"({"limit":10,"query":"x"})"},
        RequestCase{"search_limit_exponent", "tovrel_search", R"({"query":"x","limit":1e2})", "POST",
                    "/memories/search", R"({"limit":10,"query":"x"})"},
        RequestCase{"search_limit_text", "tovrel_search", R"({"query":"x","limit":"5"})", "POST", "/memories/search",
                    R"({"limit":10,"query":"x"})"},
        RequestCase{"capture_defaults", "tovrel_capture", R"({"content":"Chose SQLCipher 4 on 2026-01-02."})", "POST",
                    "/memories",
                    R"({"content":"Chose SQLCipher 4 on 2026-01-02.","layer":"episodic","source":"claude","tags":[]})"},
        RequestCase{"capture_keeps_text_tags_only", "tovrel_capture", R"({"content":"c","tags":["a",1,"b",null]})",
                    "POST", "/memories", R"({"content":"c","layer":"episodic","source":"claude","tags":["a","b"]})"},
        RequestCase{"capture_tags_as_text", "tovrel_capture", R"({"content":"c","tags":"a,b"})", "POST", "/memories",
                    R"({"content":"c","layer":"episodic","source":"claude","tags":[]})"},
        RequestCase{"capture_all_given", "tovrel_capture",
                    R"({"content":"c","tags":["t"],"source":"cursor","layer":"semantic","project":"tovrel"})", "POST",
                    "/memories",
                    R"({"content":"c","layer":"semantic","project":"tovrel","source":"cursor","tags":["t"]})"},
        RequestCase{"capture_empty_texts_sent_as_given", "tovrel_capture",
                    R"({"content":"c","source":"","layer":"","project":""})", "POST", "/memories",
                    R"({"content":"c","layer":"","project":"","source":"","tags":[]})"},
        RequestCase{"capture_non_text_options_take_defaults", "tovrel_capture",
                    R"({"content":"c","source":1,"layer":null,"project":false})", "POST", "/memories",
                    R"({"content":"c","layer":"episodic","source":"claude","tags":[]})"},
        RequestCase{"get", "tovrel_get", R"({"id":"mem_abc123"})", "GET", "/memories/mem_abc123", ""},
        RequestCase{"get_id_cannot_climb_out", "tovrel_get", R"({"id":"../audit"})", "GET", "/memories/..%2Faudit", ""},
        RequestCase{"get_id_cannot_add_a_query", "tovrel_get", R"({"id":"x?y#z"})", "GET", "/memories/x%3Fy%23z", ""},
        RequestCase{"get_dot_dot_stays_in_place", "tovrel_get", R"({"id":".."})", "GET", "/memories/..", ""},
        RequestCase{"get_id_encoded_bytewise", "tovrel_get", R"({"id":"a b\u00fc~"})", "GET", "/memories/a%20b%C3%BC~",
                    ""},
        RequestCase{"context_default_budget", "tovrel_context", R"({"query":"release notes"})", "POST",
                    "/context/assemble",
                    R"({"budget":8192,"dimensions":["file_aware","error_aware"],"query":"release notes","use_vector":true})"},
        RequestCase{"context_large_budget", "tovrel_context", R"({"query":"q","budget":100000})", "POST",
                    "/context/assemble",
                    R"({"budget":100000,"dimensions":["file_aware","error_aware"],"query":"q","use_vector":true})"},
        RequestCase{"context_negative_budget", "tovrel_context", R"({"query":"q","budget":-1})", "POST",
                    "/context/assemble",
                    R"({"budget":8192,"dimensions":["file_aware","error_aware"],"query":"q","use_vector":true})"},
        RequestCase{"health_without_client_header", "tovrel_health", R"({"ignored":true})", "GET", "/health", "",
                    false},
        RequestCase{"health_with_list_arguments", "tovrel_health", "[1,2]", "GET", "/health", "", false},
        RequestCase{"decay", "tovrel_decay", "null", "POST", "/consolidate/decay", R"({"mode":"decay_only"})"}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- failures before any request -------------------------------------------------

TEST_F(ToolTest, MissingRequiredArgumentsFailWithoutARequest) {
  // Each row gives a tool, its arguments as JSON text, and the complete error string expected.
  struct Case {
    const char* tool;
    const char* arguments;
    const char* failure;
  };
  // An absent, empty or wrongly typed argument gives the same message. Arguments that are not an
  // object, such as [] or null, count as having no members, so ["id"] does not supply an id. Tool
  // names are matched with case, which makes "TOVREL_HEALTH" unknown.
  for (const Case& c : {Case{"tovrel_search", "{}", "Missing required parameter: query"},
                        Case{"tovrel_search", R"({"query":""})", "Missing required parameter: query"},
                        Case{"tovrel_search", R"({"query":5})", "Missing required parameter: query"},
                        Case{"tovrel_search", "[]", "Missing required parameter: query"},
                        Case{"tovrel_capture", R"({"tags":["a"]})", "Missing required parameter: content"},
                        Case{"tovrel_capture", "null", "Missing required parameter: content"},
                        Case{"tovrel_get", R"({"id":""})", "Missing required parameter: id"},
                        Case{"tovrel_get", R"(["id"])", "Missing required parameter: id"},
                        Case{"tovrel_context", R"({"budget":10})", "Missing required parameter: query"},
                        Case{"TOVREL_HEALTH", "{}", "Unknown tool: TOVREL_HEALTH"},
                        Case{"tovrel_Decay", "{}", "Unknown tool: tovrel_Decay"}}) {
    const auto outcome = call(c.tool, c.arguments);
    // These failures arrive as the error side of the outcome, not as a result flagged with
    // isError.
    ASSERT_FALSE(outcome.has_value()) << c.tool << " " << c.arguments;
    EXPECT_EQ(outcome.error(), c.failure);
  }
  // Checked once after the loop: the record covers all the rows, so a single request from any of
  // them fails the test.
  EXPECT_TRUE(daemon_.requests().empty());
}

// ---- renderings ----------------------------------------------------------

struct RenderCase {
  const char* label;
  const char* tool;
  std::string arguments;
  int status;
  // Sent as is, so it may be something other than JSON. With a failure status such a body gives a
  // fixed fallback message; with 200 it is accepted here only for health and decay, which have
  // substitute values.
  std::string reply_body;
  std::string text;  // the rendered text
  // Whether the result must carry isError. The outcome still holds a value either way, because the
  // daemon did answer.
  bool is_error = false;
};
void PrintTo(const RenderCase& c, std::ostream* os) { *os << c.label; }

class RenderTable : public ToolTest, public ::testing::WithParamInterface<RenderCase> {};

TEST_P(RenderTable, RendersTheReply) {
  const RenderCase& c = GetParam();
  daemon_.set_reply(c.status, c.reply_body);
  const auto outcome = call(c.tool, c.arguments);
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  const json& result = *outcome;
  ASSERT_EQ(result["content"].size(), 1u);
  EXPECT_EQ(result["content"][0]["type"], "text");
  EXPECT_EQ(result["content"][0]["text"].get<std::string>(), c.text);
  if (c.is_error) {
    // The null default makes a missing flag compare unequal to true, so the check fails instead of
    // throwing. Comparing with json(true) also demands a real boolean.
    EXPECT_EQ(result.value("isError", json()), json(true));
  } else {
    // On success the flag must be absent altogether; a false value would fail here.
    EXPECT_FALSE(result.contains("isError"));
  }
  // Counting the members catches anything extra: "content" alone on success, "content" and
  // "isError" on failure.
  EXPECT_EQ(result.size(), c.is_error ? 2u : 1u);
}

// Left without its closing brace on purpose. Each case completes the object, with "}" alone or
// with more members first, as in ,"vault_total":40}. It is not valid JSON by itself.
const std::string kTwoResults =
    R"({"results":[{"id":"m1","content":"a","layer":"semantic","tags":["x"],"strength":1.0,"score":0.25,)"
    R"("created_at":"2026-01-02T03:04:05+00:00","project":"p","extra":true},)"
    R"({"id":"m2","content":"b","layer":"episodic","tags":[],"strength":0.5,"score":3,"created_at":"2026-01-03T00:00:00+00:00"}])";
// The listing expected from kTwoResults. Each entry is cut down to eight members: "extra" is
// dropped, and the second memory, which has no project, gets null. Numbers keep their kind, so the
// score 3 stays an integer and the strength 1.0 keeps its fraction. Keys come out sorted and
// without spaces.
const std::string kTwoSummaries =
    R"({"count":2,"results":[{"content":"a","created_at":"2026-01-02T03:04:05+00:00","id":"m1","layer":"semantic",)"
    R"("project":"p","score":0.25,"strength":1.0,"tags":["x"]},{"content":"b","created_at":"2026-01-03T00:00:00+00:00",)"
    R"("id":"m2","layer":"episodic","project":null,"score":3,"strength":0.5,"tags":[]}]})";
// Shared by the health cases. It replaces a "capture" member sent by the daemon, as the case with
// "capture":"old" shows, and is added only when the reply is an object or cannot be parsed, so a
// JSON list is shown without it.
const std::string kCaptureNote =
    "explicit-only \xE2\x80\x94 memories are stored only when tovrel_capture is called";

// Headings include only the parts that have the right type. A vault_total of 4.0 or a vault_id of
// 7 is ignored, while an empty vault_id is still printed and leaves two spaces. Error text comes
// from a plain "error" string or from "error.message", except that capture uses only the plain
// string, so "disk full" gives way to its fixed message. A skipped capture is an error unless it
// is a duplicate, and "skipped" must be the boolean true, not the text "true". Decay counts that
// are not integers show as 0, so 3.0 and "12" both do.
INSTANTIATE_TEST_SUITE_P(
    Tools, RenderTable,
    ::testing::Values(
        RenderCase{"search_counts_only", "tovrel_search", R"({"query":"q"})", 200, kTwoResults + "}",
                   "Tovrel \xC2\xB7 2 memories\n\n" + kTwoSummaries},
        RenderCase{"search_with_total", "tovrel_search", R"({"query":"q"})", 200, kTwoResults + R"(,"vault_total":40})",
                   "Tovrel \xC2\xB7 2 of 40 memories\n\n" + kTwoSummaries},
        RenderCase{"search_with_vault", "tovrel_search", R"({"query":"q"})", 200, kTwoResults + R"(,"vault_id":"v9"})",
                   "Tovrel \xC2\xB7 vault v9 \xC2\xB7 2 memories\n\n" + kTwoSummaries},
        RenderCase{"search_with_vault_and_total", "tovrel_search", R"({"tags":["t"]})", 200,
                   kTwoResults + R"(,"vault_total":40,"vault_id":""})",
                   "Tovrel \xC2\xB7 vault  \xC2\xB7 2 of 40 memories\n\n" + kTwoSummaries},
        RenderCase{"search_total_not_a_count", "tovrel_search", R"({"query":"q"})", 200,
                   R"({"results":[],"vault_total":4.0,"vault_id":7})", "Tovrel \xC2\xB7 0 memories\n\n{\"count\":0,\"results\":[]}"},
        RenderCase{"search_odd_results", "tovrel_search", R"({"query":"q"})", 200, R"({"results":[5,{"id":"m"}]})",
                   "Tovrel \xC2\xB7 2 memories\n\n{\"count\":2,\"results\":[{\"content\":null,\"created_at\":null,"
                   "\"id\":null,\"layer\":null,\"project\":null,\"score\":null,\"strength\":null,\"tags\":null},"
                   "{\"content\":null,\"created_at\":null,\"id\":\"m\",\"layer\":null,\"project\":null,\"score\":null,"
                   "\"strength\":null,\"tags\":null}]}"},
        RenderCase{"search_refused_by_api_key", "tovrel_search", R"({"query":"q"})", 401,
                   R"({"error":"missing Authorization header","code":"unauthorized"})",
                   "tovrel_search failed (401): missing Authorization header", true},
        RenderCase{"search_route_error", "tovrel_search", R"({"query":"q"})", 500,
                   R"({"error":{"code":"database_error","message":"database is locked","details":"x"}})",
                   "tovrel_search failed (500): database is locked", true},
        RenderCase{"search_error_not_json", "tovrel_search", R"({"query":"q"})", 502, "<html>bad gateway</html>",
                   "tovrel_search failed (502): the daemon rejected the request", true},
        RenderCase{"capture_stored", "tovrel_capture", R"({"content":"c"})", 200,
                   R"({"id":"mem_1","skipped":false,"content":"c"})", "Memory captured successfully. ID: mem_1"},
        RenderCase{"capture_id_not_text", "tovrel_capture", R"({"content":"c"})", 201, R"({"id":12})",
                   "Memory captured successfully. ID: unknown"},
        RenderCase{"capture_skipped_text_true_is_not_skipped", "tovrel_capture", R"({"content":"c"})", 200,
                   R"({"id":"mem_2","skipped":"true"})", "Memory captured successfully. ID: mem_2"},
        RenderCase{"capture_duplicate", "tovrel_capture", R"({"content":"c"})", 200,
                   R"({"id":"mem_3","skipped":true,"skip_reason":"duplicate","matched_id":"mem_1"})",
                   "Already in your vault (matches mem_1) \xE2\x80\x94 not stored again."},
        RenderCase{"capture_skipped_with_reason", "tovrel_capture", R"({"content":"c"})", 200,
                   R"({"skipped":true,"skip_reason":"noise","matched_id":null})", "Capture skipped: noise. Not stored.",
                   true},
        RenderCase{"capture_skipped_without_reason", "tovrel_capture", R"({"content":"c"})", 200, R"({"skipped":true})",
                   "Capture skipped: unknown reason. Not stored.", true},
        RenderCase{"capture_route_error", "tovrel_capture", R"({"content":"c"})", 500,
                   R"({"error":{"code":"x","message":"disk full"}})",
                   "Capture failed (500): the daemon rejected the capture", true},
        RenderCase{"capture_error_not_json", "tovrel_capture", R"({"content":"c"})", 502, "oops",
                   "Capture failed (502): the daemon rejected the capture", true},
        RenderCase{"capture_refused_by_api_key", "tovrel_capture", R"({"content":"c"})", 401,
                   R"({"error":"missing Authorization header","code":"unauthorized"})",
                   "Capture failed (401): missing Authorization header", true},
        RenderCase{"get_shows_the_memory", "tovrel_get", R"({"id":"m1"})", 200,
                   R"({"id":"m1","tags":["a","b"],"meta":{},"links":[],"strength":1.0,"n":7})",
                   "{\n  \"id\": \"m1\",\n  \"links\": [],\n  \"meta\": {},\n  \"n\": 7,\n  \"strength\": 1.0,\n"
                   "  \"tags\": [\n    \"a\",\n    \"b\"\n  ]\n}"},
        RenderCase{"get_not_found", "tovrel_get", R"({"id":"mem_gone"})", 404,
                   R"({"error":{"code":"memory_not_found","message":"No memory found with id: mem_gone"}})",
                   "Memory not found: mem_gone"},
        RenderCase{"get_route_error", "tovrel_get", R"({"id":"m1"})", 500,
                   R"({"error":{"code":"database_error","message":"cannot read"}})",
                   "tovrel_get failed (500): cannot read", true},
        RenderCase{"get_refused_by_api_key", "tovrel_get", R"({"id":"m1"})", 401,
                   R"({"error":"missing Authorization header","code":"unauthorized"})",
                   "tovrel_get failed (401): missing Authorization header", true},
        RenderCase{"context_full", "tovrel_context", R"({"query":"q"})", 200,
                   R"({"messages":[{"role":"system","content":"s","token_count":null},{"role":"user","content":"u","token_count":3}],)"
                   R"("vault_id":"v1","metadata":{"tovrels_retrieved":2,"total_tokens":9}})",
                   "Context from Tovrel \xC2\xB7 vault v1 \xC2\xB7 2 memories\n\n"
                   R"([{"content":"s","role":"system","token_count":null},{"content":"u","role":"user","token_count":3}])"},
        RenderCase{"context_count_only", "tovrel_context", R"({"query":"q"})", 200,
                   R"({"messages":[],"vault_id":null,"metadata":{"tovrels_retrieved":0}})",
                   "Context from Tovrel \xC2\xB7 0 memories\n\n[]"},
        RenderCase{"context_vault_only", "tovrel_context", R"({"query":"q"})", 200,
                   R"({"messages":"odd","vault_id":"v1","metadata":{"tovrels_retrieved":-1}})",
                   "Context from Tovrel \xC2\xB7 vault v1\n\n\"odd\""},
        RenderCase{"context_empty_object", "tovrel_context", R"({"query":"q"})", 200, "{}",
                   "Context from Tovrel\n\n[]"},
        RenderCase{"context_refused_by_api_key", "tovrel_context", R"({"query":"q"})", 401,
                   R"({"error":"missing Authorization header","code":"unauthorized"})",
                   "tovrel_context failed (401): missing Authorization header", true},
        RenderCase{"health_adds_the_capture_note", "tovrel_health", "{}", 200,
                   R"({"status":"ok","version":"0.3.1","uptime_secs":12,"capture":"old","sync":{"enabled":false}})",
                   "{\n  \"capture\": \"" + kCaptureNote +
                       "\",\n  \"status\": \"ok\",\n  \"sync\": {\n    \"enabled\": false\n  },\n"
                       "  \"uptime_secs\": 12,\n  \"version\": \"0.3.1\"\n}"},
        RenderCase{"health_not_json", "tovrel_health", "{}", 200, "up",
                   "{\n  \"capture\": \"" + kCaptureNote + "\",\n  \"error\": \"could not parse health response\"\n}"},
        RenderCase{"health_list_without_note", "tovrel_health", "{}", 200, "[1,\"a\"]", "[\n  1,\n  \"a\"\n]"},
        RenderCase{"health_shows_any_status", "tovrel_health", "{}", 503, R"({"status":"degraded"})",
                   "{\n  \"capture\": \"" + kCaptureNote + "\",\n  \"status\": \"degraded\"\n}"},
        RenderCase{"decay_counts", "tovrel_decay", "{}", 200, R"({"strengthened":3,"decayed":12,"pairs":[]})",
                   "Memory hygiene complete. Strengthened: 3, Decayed: 12."},
        RenderCase{"decay_keep_all", "tovrel_decay", "{}", 200, R"({"strengthened":0,"decayed":0,"skipped":"keep_all"})",
                   "Memory hygiene complete. Strengthened: 0, Decayed: 0."},
        RenderCase{"decay_not_json", "tovrel_decay", "{}", 200, "done",
                   "Memory hygiene complete. Strengthened: 0, Decayed: 0."},
        RenderCase{"decay_counts_not_counts", "tovrel_decay", "{}", 200, R"({"strengthened":3.0,"decayed":"12"})",
                   "Memory hygiene complete. Strengthened: 0, Decayed: 0."},
        RenderCase{"decay_route_error", "tovrel_decay", "{}", 500,
                   R"({"error":{"code":"database_error","message":"locked"}})", "tovrel_decay failed (500): locked",
                   true},
        RenderCase{"decay_refused_by_api_key", "tovrel_decay", "{}", 401,
                   R"({"error":"missing Authorization header","code":"unauthorized"})",
                   "tovrel_decay failed (401): missing Authorization header", true}),
    [](const auto& info) { return std::string(info.param.label); });

// ---- replies that cannot be read ---------------------------------------------------

TEST_F(ToolTest, ASuccessBodyThatIsNotJsonIsAParseFailure) {
  // The text stops inside the results array, so the status says success but parsing fails at the
  // end of input. Health and decay are not in the list below because they replace an unreadable
  // body with fallback values.
  daemon_.set_reply(200, "{\"results\":[");
  for (const auto& [tool, arguments] : std::vector<std::pair<const char*, const char*>>{
           {"tovrel_search", R"({"query":"q"})"},
           {"tovrel_capture", R"({"content":"c"})"},
           {"tovrel_get", R"({"id":"m"})"},
           {"tovrel_context", R"({"query":"q"})"}}) {
    const auto outcome = call(tool, arguments);
    ASSERT_FALSE(outcome.has_value()) << tool;
    EXPECT_TRUE(outcome.error().starts_with("parse error: ")) << outcome.error();
    EXPECT_NE(outcome.error().find(" at line 1 column "), std::string::npos) << outcome.error();
  }
}

TEST_F(ToolTest, ABodyThatBreaksOffCountsAsUnreadable) {
  CannedReply broken;
  // The text is complete, valid JSON, so only the broken transfer makes it unreadable. If the
  // client accepted what had arrived, the decay check below could see a count of 3 instead of 0.
  broken.body = R"({"strengthened":3,"decayed":1})";
  broken.fault = CannedReply::Fault::BreakBody;
  daemon_.set_reply(broken);
  // Search has no fallback value, so the broken body becomes an error in the same form as
  // malformed JSON.
  const auto search = call("tovrel_search", R"({"query":"q"})");
  ASSERT_FALSE(search.has_value());
  EXPECT_TRUE(search.error().starts_with("parse error: ")) << search.error();

  // Tools with a fallback value use it: the partial report is not read.
  const auto decay = call("tovrel_decay", "{}");
  ASSERT_TRUE(decay.has_value());
  EXPECT_EQ((*decay)["content"][0]["text"], "Memory hygiene complete. Strengthened: 0, Decayed: 0.");
  const auto health = call("tovrel_health", "{}");
  ASSERT_TRUE(health.has_value());
  EXPECT_NE((*health)["content"][0]["text"].get<std::string>().find("could not parse health response"),
            std::string::npos);

  // With a failure status the broken body no longer matters as such: capture reports the status
  // with its fixed message, and the outcome is a value, not a parse error.
  broken.status = 500;
  daemon_.set_reply(broken);
  const auto capture = call("tovrel_capture", R"({"content":"c"})");
  ASSERT_TRUE(capture.has_value());
  EXPECT_EQ((*capture)["content"][0]["text"], "Capture failed (500): the daemon rejected the capture");
}

TEST_F(ToolTest, AConnectionClosedBeforeAnyReplyIsUnreachable) {
  CannedReply silent;
  // The request is received but nothing comes back, not even a status. Health is a telling choice:
  // it has a fallback for an unreadable body, and this shows that the fallback does not hide a
  // missing reply.
  silent.fault = CannedReply::Fault::CloseBeforeReply;
  daemon_.set_reply(silent);
  const auto outcome = call("tovrel_health", "{}");
  ASSERT_FALSE(outcome.has_value());
  EXPECT_TRUE(outcome.error().starts_with("tovreld unreachable: ")) << outcome.error();
  EXPECT_EQ(daemon_.requests().size(), 1u);  // sent once, never repeated
}

TEST(ToolUnreachable, EveryToolReportsAStoppedDaemonWithItsCause) {
  std::string url;
  {
    StandInDaemon gone;
    url = gone.url();
  }
  // Creating the client succeeds although the daemon is gone, so a stopped daemon is noticed only
  // when a tool is called. One client serves the whole loop, and each failed attempt must leave it
  // usable for the next tool.
  auto client = DaemonClient::create(url);
  ASSERT_TRUE(client.has_value());
  for (const auto& [tool, arguments] : std::vector<std::pair<const char*, const char*>>{
           {"tovrel_search", R"({"query":"q"})"},
           {"tovrel_capture", R"({"content":"c"})"},
           {"tovrel_get", R"({"id":"m"})"},
           {"tovrel_context", R"({"query":"q"})"},
           {"tovrel_health", "{}"},
           {"tovrel_decay", "{}"}}) {
    const auto outcome = call_tool(*client, tool, json::parse(arguments));
    ASSERT_FALSE(outcome.has_value()) << tool;
    // The message is a fixed phrase followed by the cause in parentheses. Only the brackets are
    // checked, since the wording of the cause can differ between systems. Health and decay must
    // report this too in spite of their fallback values.
    EXPECT_TRUE(outcome.error().starts_with("tovreld unreachable: Couldn't connect to server (")) << outcome.error();
    EXPECT_TRUE(outcome.error().ends_with(")")) << outcome.error();
  }
}

TEST(ToolUnreachable, ABaseUrlThatIsNoUrlIsUnreachable) {
  // An empty base, plain words, and two URLs whose schemes are not HTTP. All of them are accepted
  // by create and fail at the first call, so callers meet a bad address in the same form as a
  // stopped daemon. The file URL must not end up being read as a health report.
  for (const char* url : {"", "not a url", "file:///etc", "ftp://127.0.0.1:1"}) {
    auto client = DaemonClient::create(url);
    ASSERT_TRUE(client.has_value());
    const auto outcome = call_tool(*client, "tovrel_health", json::object());
    ASSERT_FALSE(outcome.has_value()) << url;
    EXPECT_TRUE(outcome.error().starts_with("tovreld unreachable: ")) << outcome.error();
  }
}

TEST_F(ToolTest, OneConnectionServesSuccessiveCalls) {
  // The client is held here instead of going through call(), which would make a new one, and with
  // it a new connection, each time.
  auto client = DaemonClient::create(daemon_.url());
  ASSERT_TRUE(client.has_value());
  // One reply has to suit both tools: search needs a readable results list, and health shows any
  // JSON object.
  daemon_.set_reply(200, R"({"results":[]})");
  // Alternating the two tools mixes POST requests that have a body with GET requests that have
  // none, so the connection must survive the change of method. Three rounds of two calls give the
  // six requests counted below.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(call_tool(*client, "tovrel_search", json{{"query", "q"}}).has_value());
    ASSERT_TRUE(call_tool(*client, "tovrel_health", json::object()).has_value());
  }
  const auto requests = daemon_.requests();
  ASSERT_EQ(requests.size(), 6u);
  for (const auto& request : requests) EXPECT_EQ(request.connection, 1);
}

TEST(DaemonClientUrl, TrailingSlashesAreRemovedFromTheBase) {
  EXPECT_EQ(strip_trailing_slashes("http://127.0.0.1:8787///"), "http://127.0.0.1:8787");
  EXPECT_EQ(strip_trailing_slashes("http://h/api/"), "http://h/api");
  EXPECT_EQ(strip_trailing_slashes("///"), "");
  EXPECT_EQ(strip_trailing_slashes("http://h"), "http://h");
}

}  // namespace
}  // namespace tovrel::mcp
