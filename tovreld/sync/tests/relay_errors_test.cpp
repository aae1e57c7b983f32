// One text for every refused relay request.
#include "sync/relay_errors.hpp"

#include <gtest/gtest.h>

namespace {

using namespace tovrel::sync;

// Pins the exact text, so any change of wording, spacing or trimming in describe_relay_error fails
// here.
TEST(RelayErrors, DescriptionOfEachKindOfRefusal) {
  // Expected tail of the quota_exceeded rows; calling plan_pointer() keeps them right when the
  // pointer's text changes.
  const std::string hint = " \u2014 upgrade your plan (" + plan_pointer() + ") to raise the limit";
  struct Case {
    long status;
    std::string body;
    std::string text;
  };
  // The detail after the status comes from a string "error" with its white space trimmed, else
  // from a string "error.code" kept as it is, else from the whole trimmed body; if nothing is
  // left, the colon goes too. For quota_exceeded, "bytes" and "devices" get their own wording,
  // other details are used as they stand, and a missing one reads "quota". Counts that are not
  // integers, such as 1.5 or "2", become 0, as does 9223372036854775808, one above the int64
  // maximum, while -1 is kept.
  const Case cases[] = {
      {413, R"({"error":"blob too large   "})", "HTTP 413 Payload Too Large: blob too large"},
      {413, "{\"error\":\"\\u00a0 \\t\\u3000\"}", "HTTP 413 Payload Too Large"},  // Unicode white space only
      {429, R"({"error":{"code":"rate_limited"}})", "HTTP 429 Too Many Requests: rate_limited"},
      {429, R"({"error":{"code":" spaced "}})", "HTTP 429 Too Many Requests:  spaced "},  // codes untrimmed
      {429, R"( {"error":{"message":"slow down"}} )", R"(HTTP 429 Too Many Requests: {"error":{"message":"slow down"}})"},
      {422, R"({"error":{"code":7}})", R"(HTTP 422 Unprocessable Entity: {"error":{"code":7}})"},
      {500, R"({"error":null})", R"(HTTP 500 Internal Server Error: {"error":null})"},
      {500, R"({"message":"boom"})", R"(HTTP 500 Internal Server Error: {"message":"boom"})"},
      {502, "  <html>bad gateway</html>\n", "HTTP 502 Bad Gateway: <html>bad gateway</html>"},
      {503, "", "HTTP 503 Service Unavailable"},
      {401, " \r\n", "HTTP 401 Unauthorized"},
      {599, "x", "HTTP 599 <unknown status code>: x"},
      {402, R"({"error":{"code":"quota_exceeded","detail":"bytes","used":1073741824,"limit":5368709120}})",
       "HTTP 402 Payment Required: storage quota reached (1 GiB of 5 GiB)" + hint},
      {402, R"({"error":{"code":"quota_exceeded","detail":"devices","used":3,"limit":3}})",
       "HTTP 402 Payment Required: device quota reached (3 of 3 devices)" + hint},
      {402, R"({"error":{"code":"quota_exceeded","used":3,"limit":3}})",
       "HTTP 402 Payment Required: quota quota reached (3 of 3)" + hint},
      {402, R"({"error":{"code":"quota_exceeded","detail":"vaults","used":1.5,"limit":"2"}})",
       "HTTP 402 Payment Required: vaults quota reached (0 of 0)" + hint},
      {402, R"({"error":{"code":"quota_exceeded","detail":"bytes","used":9223372036854775808,"limit":-1}})",
       "HTTP 402 Payment Required: storage quota reached (0 bytes of -1 bytes)" + hint},
      // A body that is not UTF-8 is shown with replacement characters.
      {500, std::string("bad \xff byte"), "HTTP 500 Internal Server Error: bad \uFFFD byte"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe_relay_error(c.status, c.body), c.text) << c.body;

  // A body that could not be read counts as empty.
  HttpReply unread{413, "", std::string("reply body larger than 1 MiB")};
  // The read error in the third field stays out of the text, leaving the status line alone.
  EXPECT_EQ(describe_relay_error(unread), "HTTP 413 Payload Too Large");
}

TEST(RelayErrors, QuotaBytes) {
  struct Case {
    std::int64_t n;
    const char* text;
  };
  // A larger unit is used only when it divides the count exactly: 3 * 2^30 / 2 is 1536 * 2^20,
  // hence "1536 MiB", while one byte over 1 MiB falls back to bytes. Zero and negative counts stay
  // in bytes, and GiB is the largest unit, so 5 * 2^40 gives 5120 GiB. The int64_t casts matter
  // because shifting a plain int by 40 is undefined where int has 32 bits.
  const Case cases[] = {
      {std::int64_t{1} << 30, "1 GiB"},
      {(std::int64_t{3} << 30) / 2, "1536 MiB"},
      {std::int64_t{1} << 20, "1 MiB"},
      {(std::int64_t{1} << 20) + 1, "1048577 bytes"},
      {0, "0 bytes"},
      {-(std::int64_t{1} << 30), "-1073741824 bytes"},
      {std::int64_t{5} << 40, "5120 GiB"},
      {1023, "1023 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_quota_bytes(c.n), c.text) << c.n;
}

}  // namespace
