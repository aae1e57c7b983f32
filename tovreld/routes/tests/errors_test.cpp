// API error bodies, the rejection mapper, and the readers of JSON bodies and query strings.
#include <gtest/gtest.h>

#include "http/api_error.hpp"
#include "http/request_body.hpp"
#include "http/query.hpp"
#include "routes/store_errors.hpp"
#include "support/http_drive.hpp"

namespace tovrel {
namespace {

using testing::make_request;

// Pins the exact statuses and JSON bodies that callers get for failed requests, and the values
// read from well-formed bodies, query strings and path segments. Error bodies are compared as
// whole serialised strings in several places, so an added key or a changed key order fails the
// test. The table-driven tests build an input per row, pass it through the code under test and
// compare the outcome with that row. For JSON bodies, read_capture stands in for a route's own
// record reader and is handed to read_json_body as a callback. The tests share no mutable state
// and can run in any order.
std::string body_of(const ApiError& e) { return json::dump_compact(e.body); }

TEST(ApiErrors, NestedBodyHasCodeAndMessageOnly) {
  const ApiError e = new_api_error("not_found", "Memory tvl_x not found", 404);
  EXPECT_EQ(e.status, 404);
  EXPECT_EQ(body_of(e), R"({"error":{"code":"not_found","message":"Memory tvl_x not found"}})");
  const http::Response r = to_response(new_api_error_static("invalid_layer", "bad layer \u2014 sorry", 400));
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  // The dash is written in an ordinary literal, so the expected body holds the character itself,
  // not a backslash escape. In a raw string the same spelling would mean six plain characters.
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"invalid_layer\",\"message\":\"bad layer \u2014 sorry\"}}");
}

TEST(ApiErrors, StoreFailureMessagesByFirstMatchingRow) {
  struct Case {
    StoreError error;
    std::string_view message;
  };
  const std::string_view open_msg =
      "The vault database could not be opened. It may be locked by another process or the path may not exist.";
  const std::string_view generic =
      "An internal database error occurred. The vault is intact but this operation could not complete.";
  // Rows pair the error text with the public message. Text that matches no known pattern falls
  // through to the generic message, and so does a not-found error.
  const std::vector<Case> cases = {
      {StoreError::database("unable to open database file"), open_msg},
      {StoreError::database("SQLITE_CANTOPEN somewhere"), open_msg},
      {StoreError::database("database disk image is malformed"),
       "The vault database appears to be corrupt. Restore from a backup or create a new vault."},
      {StoreError::database("SQLITE_READONLY: attempt to write"), "The vault database is read-only. Check file permissions."},
      {StoreError::database("database or disk is full"), "No space left on device. Free up disk space and try again."},
      // NOT NULL is tested before UNIQUE.
      {StoreError::database("UNIQUE constraint failed; NOT NULL constraint failed"),
       "A required field was missing when saving to the database."},
      {StoreError::database("UNIQUE constraint failed: tovrels.id"), "A duplicate entry was rejected by the database."},
      {StoreError::database("cannot flush /home/ana/vault/tovrels.db-wal to the disk: No such file or directory"),
       "The change could not be flushed to the disk, so it is not answered as stored. The vault may have been "
       "deleted or moved while the daemon ran (GET /health tells), or the disk failed."},
      // The tests are case-sensitive.
      {StoreError::database("unique constraint failed"), generic},
      {StoreError::not_found("tvl_0123456789abcdef"), generic},
  };
  for (const auto& c : cases) {
    // The rendered error serves twice: as the expected debug detail and as the label that tells
    // which row failed.
    const std::string display = c.error.to_string();
    const ApiError e = api_error_from_db(c.error);
    // The status is 500 for every row, the not-found one included. A route that wants a 404 has to
    // build that error itself before reaching this conversion.
    EXPECT_EQ(e.status, 500) << display;
    EXPECT_EQ(e.body["error"]["code"], "database_error") << display;
    EXPECT_EQ(e.body["error"]["message"], c.message) << display;
    EXPECT_EQ(e.body["error"]["details"]["debug"], display) << display;
  }
  // Fixes the full layout once: details sits between code and message, the keys being in
  // alphabetical order.
  EXPECT_EQ(body_of(api_error_from_db(StoreError::not_found("tvl_1"))),
            R"({"error":{"code":"database_error","details":{"debug":"Not found: tvl_1"},"message":")" +
                std::string(generic) + R"("}})");
}

// Here error is a plain string with code beside it at the top level, unlike the nested object of
// the other errors. The status selects the code: 401 gives unauthorized, 429 gives rate_limited.
TEST(ApiErrors, FlatBodies) {
  const http::Response unauthorized = auth_error_body(401, "invalid API key");
  EXPECT_EQ(unauthorized.status, 401u);
  EXPECT_EQ(unauthorized.headers.get("content-type"), "application/json");
  EXPECT_EQ(unauthorized.body, R"({"code":"unauthorized","error":"invalid API key"})");
  EXPECT_EQ(auth_error_body(429, "rate limit exceeded").body, R"({"code":"rate_limited","error":"rate limit exceeded"})");
}

TEST(MapJsonRejection, RewritesOnlyPlainClientErrors) {
  const std::string bad_request =
      "{\"error\":{\"code\":\"bad_request\",\"message\":\"Invalid request body \u2014 expected valid JSON with correct "
      "Content-Type.\"}}";
  const std::string too_large =
      R"({"error":{"code":"content_too_large","message":"Request body too large. Maximum is 10 MiB."}})";
  struct Case {
    unsigned status;
    std::optional<std::string> content_type;
    std::optional<std::string> rewritten;  // nothing: passes unchanged
  };
  // Both status and content type decide. A 400 with text/plain is rewritten, while a 400 that
  // already carries application/json keeps its body. Statuses such as 404 or 500 pass through even
  // without a JSON type.
  const std::vector<Case> cases = {
      {400, "text/plain; charset=utf-8", bad_request},
      {405, std::nullopt, bad_request},
      {415, "text/plain", bad_request},
      {422, std::nullopt, bad_request},
      {413, "text/plain", too_large},
      {400, "Application/JSON", bad_request},  // the prefix test is case-sensitive
      {400, "application/jso", bad_request},   // shorter than the prefix
      {400, "application/json; charset=utf-8", std::nullopt},
      {404, std::nullopt, std::nullopt},
      {401, "text/plain", std::nullopt},
      {403, std::nullopt, std::nullopt},
      {429, std::nullopt, std::nullopt},
      {500, "text/plain", std::nullopt},
      {200, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    http::Response in = http::Response::empty(c.status);
    in.body = "plain words";
    if (c.content_type) in.headers.set("content-type", *c.content_type);
    // An unrelated header has to survive the rewrite, so a mapper that builds a fresh response
    // must carry the old headers over.
    in.headers.set("allow", "POST");
    const http::Response out = map_json_rejection(in);
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.headers.get("allow"), "POST") << c.status;
    if (c.rewritten) {
      EXPECT_EQ(out.body, *c.rewritten) << c.status;
      // Counts the header values because appending the JSON type instead of replacing text/plain
      // would leave two.
      EXPECT_EQ(testing::header_values(out.headers, "content-type").size(), 1u);
      EXPECT_EQ(out.headers.get("content-type"), "application/json");
    } else {
      EXPECT_EQ(out.body, "plain words") << c.status;
      // Compares optionals, so a response that came without a content type must also leave without
      // one.
      EXPECT_EQ(out.headers.get("content-type"), c.content_type);
    }
  }
}

struct Capture {
  std::string content;
  std::optional<std::uint32_t> limit;
};

// Reads by position: get(0) is content and get(1) is limit, following the order of the name list,
// so reordering that list means changing the indexes too. Any parse error returned here is
// expected to surface as a 422.
std::expected<Capture, json::ParseError> read_capture(const json::Value& v) {
  auto fields = json::RecordFields::read(v, "CaptureBody", {"content", "limit"});
  if (!fields) return std::unexpected(fields.error());
  Capture c;
  const json::Value* content = fields->get(0);
  if (!content) return std::unexpected(json::missing_field(v, "content"));
  auto text = json::read_string(*content);
  if (!text) return std::unexpected(text.error());
  c.content = *text;
  // The pointer is tested before is_null because an absent field yields null. Absent and JSON null
  // both leave the limit unset, whereas content gets no such leniency.
  if (const json::Value* limit = fields->get(1); limit && !limit->is_null()) {
    auto n = json::read_u32(*limit);
    if (!n) return std::unexpected(n.error());
    c.limit = *n;
  }
  return c;
}

TEST(JsonBody, StatusOfEachRejection) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    int status;  // 200: read
  };
  // Three stages show in the statuses: a wrong or absent content type gives 415, text that is not
  // valid JSON gives 400, and valid JSON of the wrong shape gives 422. The limit 4294967296 is one
  // above the largest 32-bit value, hence 422. Unknown fields such as extra are ignored.
  const std::vector<Case> cases = {
      {"application/json", R"({"content":"hi","limit":3,"extra":{"x":[1]}})", 200},
      {"application/json; charset=utf-8", R"({"content":"hi"})", 200},
      {"Application/JSON", R"({"content":"hi"})", 200},
      {"application/vnd.tovrel+json", R"({"content":"hi"})", 200},
      {"application/json", R"({"content":"hi","limit":null})", 200},
      {std::nullopt, R"({"content":"hi"})", 415},
      {"text/plain", R"({"content":"hi"})", 415},
      {"text/json", R"({"content":"hi"})", 415},
      {"application/jsonx", R"({"content":"hi"})", 415},
      {"application/json", "", 400},
      {"application/json", "not json", 400},
      {"application/json", R"({"content":"hi"} x)", 400},
      {"application/json", R"({"content":"hi")", 400},
      {"application/json", R"({"content":"a","content":"b"})", 422},
      {"application/json", R"({"content":5})", 422},
      {"application/json", R"({"limit":3})", 422},
      {"application/json", R"({"content":"hi","limit":4294967296})", 422},
      {"application/json", R"({"content":"hi","limit":-1})", 422},
      {"application/json", R"("just a string")", 422},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.content_type) headers.emplace_back("Content-Type", *c.content_type);
    const http::Request req = make_request("POST", "/memories", headers, c.body);
    auto got = read_json_body<Capture>(req, read_capture);
    if (c.status == 200) {
      // ASSERT leaves the whole test, not just this row, since reading through an empty result
      // below would be undefined.
      ASSERT_TRUE(got.has_value()) << c.body;
      EXPECT_EQ(got->content, "hi");
      continue;
    }
    ASSERT_FALSE(got.has_value()) << c.body;
    EXPECT_EQ(got.error().status, c.status) << c.body << " / " << c.content_type.value_or("(none)");
    // The code is the same for 400, 415 and 422, so only the status tells these failures apart.
    EXPECT_EQ(got.error().body["error"]["code"], "bad_request");
    EXPECT_EQ(got.error().body["error"]["message"], "Invalid request body \u2014 expected valid JSON with correct Content-Type.");
  }
}

TEST(JsonBody, OversizedBodyIs413AndTheLimitItselfPasses) {
  http::Request over = make_request("POST", "/memories", {{"content-type", "application/json"}});
  // Only the flag marks the request as too large; no long body is supplied. The flag therefore has
  // to be looked at before parsing, or the answer would be the 400 given for an empty body.
  over.body_over_limit = true;
  auto got = read_json_value(over);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().status, 413);
  EXPECT_EQ(body_of(got.error()),
            R"({"error":{"code":"content_too_large","message":"Request body too large. Maximum is 10 MiB."}})");

  // A JSON text of exactly the limit is read.
  std::string at_limit = "\"" + std::string(http::kBodyLimit - 2, 'a') + "\"";
  // Two quotes plus the limit less two letters make 10485760 bytes, which is 10 * 1024 * 1024 and
  // ties the constant to the 10 MiB in the message.
  ASSERT_EQ(at_limit.size(), 10485760u);
  const http::Request ok = make_request("POST", "/memories", {{"content-type", "application/json"}}, at_limit);
  EXPECT_TRUE(read_json_value(ok).has_value());
}

TEST(QueryString, FormDecodingAndRepeats) {
  // A bare plus decodes to a space, while %2B decodes to a real plus. The name x may repeat
  // because it is not in the list; listed names may appear only once.
  auto q = Query::parse("q=hello+world%21&tag=a%2Bb&empty=&flag&x=1&x=2", {"q", "tag", "empty", "flag"});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->get("q"), "hello world!");
  EXPECT_EQ(q->get("tag"), "a+b");
  EXPECT_EQ(q->get("empty"), "");
  EXPECT_EQ(q->get("flag"), "");
  // A missing name gives no value, which differs from the empty string given for both empty= and a
  // bare flag.
  EXPECT_FALSE(q->get("missing").has_value());

  auto repeated = Query::parse("limit=1&limit=2", {"limit"});
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().status, 400);
  EXPECT_EQ(repeated.error().body["error"]["code"], "bad_request");
  // A repeat spelled differently is still the same parameter once decoded.
  EXPECT_FALSE(Query::parse("limit=1&l%69mit=2", {"limit"}).has_value());

  EXPECT_EQ(form_decode("%zz%4"), "%zz%4");       // malformed escapes stay
  EXPECT_EQ(form_decode("a%FFb"), "a\uFFFDb");    // bytes that are not UTF-8 are replaced
}

TEST(QueryString, TypedValues) {
  // The sign of plus is sent as %2B because a bare + would arrive as a space. The empty list means
  // no name is checked for repeats.
  auto q = Query::parse("n=42&plus=%2B7&neg=-3&big=4294967296&word=ten&empty=&t=true&T=True", {});
  ASSERT_TRUE(q.has_value());
  EXPECT_EQ(q->get_u32("n").value(), 42u);
  EXPECT_EQ(q->get_u32("plus").value(), 7u);
  EXPECT_EQ(q->get_u64("big").value(), 4294967296u);
  EXPECT_EQ(q->get_bool("t").value(), true);
  // Two layers: the outer result succeeds and the inner optional is empty, so an absent parameter
  // is no error. A present but empty one is, as the loop below shows.
  EXPECT_FALSE(q->get_u32("absent").value().has_value());
  for (auto bad : {q->get_u32("neg"), q->get_u32("big"), q->get_u32("word"), q->get_u32("empty")}) {
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().status, 400);
  }
  EXPECT_FALSE(q->get_bool("T").has_value());
}

// Unlike form decoding, a plus stays a plus here, and bytes that are not UTF-8 make the result
// empty instead of being replaced. The pair C3 A9 is one valid character, while a lone FF can
// never occur in UTF-8.
TEST(PathParameters, PercentDecodingNeedsUtf8) {
  EXPECT_EQ(percent_decode_utf8("tvl_a%20b+c"), "tvl_a b+c");
  EXPECT_EQ(percent_decode_utf8("%C3%A9"), "\u00e9");
  EXPECT_FALSE(percent_decode_utf8("%ff").has_value());
}

}  // namespace
}  // namespace tovrel
