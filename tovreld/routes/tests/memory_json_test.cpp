// The two JSON forms of a memory, the client name and the route counters.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "routes/memory_json.hpp"
#include "support/http_drive.hpp"
#include "support/temp_env.hpp"
#include "tovrel-core/json.hpp"

namespace tovrel {
namespace {

// Builds a UTC time point from calendar parts by turning the date into whole days and adding the
// clock fields. `ns` is the sub-second part in nanoseconds, so 120'000'000 is the .120 seen in the
// expected texts. The date is not checked for validity, so callers must pass a real one.
UtcTime at(int y, unsigned mo, unsigned d, int h, int mi, int s, std::int64_t ns = 0) {
  using namespace std::chrono;
  return sys_days(year(y) / month(mo) / day(d)) + hours(h) + minutes(mi) + seconds(s) + nanoseconds(ns);
}

// A memory with every optional member set, an AI-tool source, links and a nested context whose
// keys were given out of order.
Tovrel full_memory() {
  Tovrel m;
  m.id = "tvl_0123456789abcdef";
  m.layer = Layer::Semantic;
  m.source = SourceKind::AiTool;
  // The quotes and the newline must come out escaped, while the accented letter must pass through
  // as plain UTF-8; the expected texts of both forms rely on all three.
  m.content = "Use \"quotes\" \u00e9\n";
  m.context = nlohmann::json::parse(R"({"b":1,"a":{"d":true,"c":[1.5,null]}})");
  // The "b" target comes before the "a" target, and the tags below are "z" then "a", so any
  // sorting of these lists by a serializer would show up as a mismatch.
  m.links = {{"tvl_bbbbbbbbbbbbbbbb", 0.5, LinkType::Causal}, {"tvl_aaaaaaaaaaaaaaaa", 1.0, LinkType::Temporal}};
  m.strength = 1.0;
  m.valence = -0.25;
  m.retrievals = 3;
  m.imagined = true;
  m.grounded = false;
  // The four times cover different fraction widths: none for zero, .120 for 120 ms, .123456700 for
  // 123456700 ns and .000001 for 1000 ns. The fraction is printed in groups of three digits, as
  // few as hold the value.
  m.created_at = at(2024, 5, 1, 10, 0, 0);
  m.modified_at = at(2024, 5, 1, 10, 0, 0, 120'000'000);
  m.last_retrieved = at(2024, 5, 1, 10, 0, 0, 123'456'700);
  m.project = "tovrel";
  m.tags = {"z", "a"};
  m.privacy_level = PrivacyLevel::StrictLocal;
  m.scope = "session";
  m.content_type = "code";
  m.occurred_at = at(2024, 4, 30, 23, 59, 59, 1'000);
  // Appears only in the `tovrel_to_json` text; the expected view text has no agent_id key.
  m.agent_id = "agent-7";
  return m;
}

// The defaults of a fresh episodic memory: no optional member set.
Tovrel bare_memory() {
  // Layer, strength, scope, content type and privacy level are left alone on purpose: the tests on
  // this memory also pin the defaults of `Tovrel`, so changing a default there breaks them.
  Tovrel m;
  m.id = "tvl_ffffffffffffffff";
  m.source = SourceKind::AiSession;
  m.content = "x";
  m.context = nlohmann::json::object();
  m.created_at = at(2025, 1, 2, 3, 4, 5);
  m.modified_at = at(2025, 1, 2, 3, 4, 5);
  return m;
}

// Keys are expected in alphabetical order at every level, so link_type precedes target_id inside a
// link. This form writes the source as "aitool" and ends times in Z, unlike the view, which has
// "ai-tool" and +00:00.
TEST(TovrelToJson, FullMemory) {
  EXPECT_EQ(json::dump_compact(tovrel_to_json(full_memory())),
            "{\"agent_id\":\"agent-7\",\"content\":\"Use \\\"quotes\\\" \u00e9\\n\",\"content_type\":\"code\","
            "\"context\":{\"a\":{\"c\":[1.5,null],\"d\":true},\"b\":1},\"created_at\":\"2024-05-01T10:00:00Z\","
            "\"grounded\":false,\"id\":\"tvl_0123456789abcdef\",\"imagined\":true,"
            "\"last_retrieved\":\"2024-05-01T10:00:00.123456700Z\",\"layer\":\"semantic\","
            "\"links\":[{\"link_type\":\"causal\",\"target_id\":\"tvl_bbbbbbbbbbbbbbbb\",\"weight\":0.5},"
            "{\"link_type\":\"temporal\",\"target_id\":\"tvl_aaaaaaaaaaaaaaaa\",\"weight\":1.0}],"
            "\"modified_at\":\"2024-05-01T10:00:00.120Z\",\"occurred_at\":\"2024-04-30T23:59:59.000001Z\","
            "\"privacy_level\":\"strict_local\",\"project\":\"tovrel\",\"retrievals\":3,\"scope\":\"session\","
            "\"source\":\"aitool\",\"strength\":1.0,\"tags\":[\"z\",\"a\"],\"valence\":-0.25}");
}

TEST(TovrelToJson, BareMemory) {
  Tovrel m = bare_memory();
  // JSON has no NaN, so the strength must be written as null. Note also that an unset agent_id is
  // left out here, while an unset project, last_retrieved or occurred_at is written as null.
  m.strength = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(json::dump_compact(tovrel_to_json(m)),
            "{\"content\":\"x\",\"content_type\":\"text\",\"context\":{},\"created_at\":\"2025-01-02T03:04:05Z\","
            "\"grounded\":false,\"id\":\"tvl_ffffffffffffffff\",\"imagined\":false,\"last_retrieved\":null,"
            "\"layer\":\"episodic\",\"links\":[],\"modified_at\":\"2025-01-02T03:04:05Z\",\"occurred_at\":null,"
            "\"privacy_level\":\"cloud_first\",\"project\":null,\"retrievals\":0,\"scope\":\"moment\","
            "\"source\":\"aisession\",\"strength\":null,\"tags\":[],\"valence\":0.0}");
}

// The comparison is on exact text because key order is part of what is tested: the view keeps its
// own order, while keys inside the context are still sorted. The retrieval total is written twice,
// as retrievals and retrieval_count.
TEST(MemoryView, FullMemoryInDeclaredOrder) {
  std::string out;
  serialize_memory_view(out, memory_view(full_memory()));
  EXPECT_EQ(out,
            "{\"id\":\"tvl_0123456789abcdef\",\"layer\":\"semantic\",\"source\":\"ai-tool\","
            "\"privacy_level\":\"strict_local\",\"content\":\"Use \\\"quotes\\\" \u00e9\\n\","
            "\"context\":{\"a\":{\"c\":[1.5,null],\"d\":true},\"b\":1},\"strength\":1.0,\"valence\":-0.25,"
            "\"retrievals\":3,\"retrieval_count\":3,\"imagined\":true,\"grounded\":false,"
            "\"created_at\":\"2024-05-01T10:00:00+00:00\",\"modified_at\":\"2024-05-01T10:00:00.120+00:00\","
            "\"last_retrieved\":\"2024-05-01T10:00:00.123456700+00:00\",\"project\":\"tovrel\",\"tags\":[\"z\",\"a\"],"
            "\"links\":[{\"target_id\":\"tvl_bbbbbbbbbbbbbbbb\",\"weight\":0.5,\"link_type\":\"causal\"},"
            "{\"target_id\":\"tvl_aaaaaaaaaaaaaaaa\",\"weight\":1.0,\"link_type\":\"temporal\"}],"
            "\"scope\":\"session\",\"content_type\":\"code\",\"occurred_at\":\"2024-04-30T23:59:59.000001+00:00\","
            "\"evidence\":[],\"skipped\":false,\"skip_reason\":null,\"matched_id\":null}");
}

TEST(MemoryView, BareMemoryScoreAndCaptureOutcome) {
  MemoryView v = memory_view(bare_memory());
  std::string plain;
  serialize_memory_view(plain, v);
  EXPECT_EQ(plain,
            "{\"id\":\"tvl_ffffffffffffffff\",\"layer\":\"episodic\",\"source\":\"ai-session\","
            "\"privacy_level\":\"cloud_first\",\"content\":\"x\",\"context\":{},\"strength\":1.0,\"valence\":0.0,"
            "\"retrievals\":0,\"retrieval_count\":0,\"imagined\":false,\"grounded\":false,"
            "\"created_at\":\"2025-01-02T03:04:05+00:00\",\"modified_at\":\"2025-01-02T03:04:05+00:00\","
            "\"last_retrieved\":null,\"project\":null,\"tags\":[],\"links\":[],\"scope\":\"moment\","
            "\"content_type\":\"text\",\"occurred_at\":null,\"evidence\":[],\"skipped\":false,\"skip_reason\":null,"
            "\"matched_id\":null}");
  // An unset score drops its key altogether instead of writing null. The search works only while
  // no other key or value in the bare memory contains the word "score".
  EXPECT_EQ(plain.find("score"), std::string::npos);

  v.score = 0.75;
  v.skipped = true;
  v.skip_reason = "duplicate";
  v.matched_id = "tvl_1111111111111111";
  // Infinity, like NaN, has no JSON form and must become null.
  v.valence = std::numeric_limits<double>::infinity();
  std::string scored;
  serialize_memory_view(scored, v);
  // The neighbouring keys are part of the searched text so that it also fixes the place of score,
  // between valence and retrievals. The next search ends in a closing brace, which fixes
  // matched_id as the last key.
  EXPECT_NE(scored.find("\"valence\":null,\"score\":0.75,\"retrievals\":0,"), std::string::npos) << scored;
  EXPECT_NE(scored.find("\"skipped\":true,\"skip_reason\":\"duplicate\",\"matched_id\":\"tvl_1111111111111111\"}"),
            std::string::npos)
      << scored;
}

TEST(MemoryView, ListsAndReply) {
  std::string empty;
  serialize_memory_views(empty, {});
  EXPECT_EQ(empty, "[]");
  const MemoryView v = memory_view(bare_memory());
  std::string one, two;
  serialize_memory_view(one, v);
  // Building the expected list from the single-view text ties the two functions together: a list
  // is the same objects joined by bare commas.
  serialize_memory_views(two, {v, v});
  EXPECT_EQ(two, "[" + one + "," + one + "]");
  const http::Response r = memory_view_reply(v);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  EXPECT_EQ(r.body, one);
}

TEST(ClientName, FromHeader) {
  struct Case {
    std::vector<std::string> values;  // each sent as one x-tovrel-client header
    std::string name;
  };
  // An absent, blank or fully stripped name falls back to "http". Outer spaces are trimmed and
  // inner ones kept, "/" and ":" are dropped, and 100 characters are cut to 64. A non-ASCII name
  // is rejected whole rather than shortened to "caf". With repeated headers the first wins.
  const std::vector<Case> cases = {
      {{}, "http"},
      {{""}, "http"},
      {{"    "}, "http"},
      {{"tovreld-mcp"}, "tovreld-mcp"},
      {{"  my agent  "}, "my agent"},
      {{"a/b:c"}, "abc"},
      {{"!!!"}, "http"},
      {{"caf\xc3\xa9"}, "http"},
      {{"v1.2_beta"}, "v1.2_beta"},
      {{std::string(100, 'q')}, std::string(64, 'q')},
      {{"first", "second"}, "first"},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& v : c.values) h.add("X-Tovrel-Client", v);
    EXPECT_EQ(request_client_name(h), c.name) << (c.values.empty() ? "(none)" : c.values[0]);
  }
}

TEST(RouteMetric, TokenEstimates) {
  struct Case {
    std::string text;
    std::int64_t estimate;
  };
  // The estimate is the character count divided by 4, rounded down, but at least 1: 7 characters
  // give 1 and 8 give 2. Five accented letters take 10 bytes, which would give 2 if bytes were
  // counted; the expected 1 shows that characters are.
  for (const auto& c : std::vector<Case>{{"", 1},
                                         {"abc", 1},
                                         {"abcd", 1},
                                         {"abcdefg", 1},
                                         {"abcdefgh", 2},
                                         {"\u00e9\u00e9\u00e9\u00e9\u00e9", 1},
                                         {std::string(400, 'x'), 100}}) {
    EXPECT_EQ(token_estimate(c.text), c.estimate) << c.text;
  }
}

// Each test must call `open` before `bump` or `value_of`, because `store` starts empty and both
// dereference it.
class RouteMetricStore : public ::testing::Test {
 protected:
  // Reads one counter through the store's own connection. A missing row becomes a not_found error,
  // distinct from a stored zero, and a failed prepare, bind or step is passed on as it is.
  StoreResult<std::int64_t> value_of(const std::string& key) {
    return store->with_connection([&](sql::Connection& c) -> StoreResult<std::int64_t> {
      auto st = c.prepare("SELECT value FROM app_metrics WHERE key = ?1");
      if (!st) return std::unexpected(st.error());
      if (auto b = st->bind_text(1, key); !b) return std::unexpected(b.error());
      auto row = st->step();
      if (!row) return std::unexpected(row.error());
      if (!*row) return std::unexpected(StoreError::not_found(key));
      return st->column_int64(0);
    });
  }
  // ASSERT macros only return from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE to
  // stop before using an empty `store`. With `with_table` false the database lacks app_metrics,
  // which makes later bumps fail.
  void open(bool with_table) {
    auto conn = sql::Connection::open(dir / "tovrels.db");
    ASSERT_TRUE(conn.has_value());
    if (with_table) {
      ASSERT_TRUE(conn->exec("CREATE TABLE app_metrics (key TEXT PRIMARY KEY, value INTEGER NOT NULL);").has_value());
    }
    store.emplace(std::move(*conn), dir.path());
  }
  void bump(std::string_view key, std::string_view text) {
    store->with_connection([&](sql::Connection& c) { bump_route_metric(c, key, text); });
  }
  // Declared before `store` so that it is destroyed after it; the database is let go before its
  // directory object.
  testing::TempDir dir;
  std::optional<TovrelStore> store;
};

// The 8 characters give 2 and the 40 add 10, hence 12. The empty text still counts as 1 and goes
// to its own key, leaving the first counter untouched.
TEST_F(RouteMetricStore, FirstBumpCreatesLaterBumpsAdd) {
  ASSERT_NO_FATAL_FAILURE(open(true));
  bump("capture_tokens", "abcdefgh");
  EXPECT_EQ(value_of("capture_tokens").value(), 2);
  bump("capture_tokens", std::string(40, 'x'));
  bump("dedup_tokens", "");
  EXPECT_EQ(value_of("capture_tokens").value(), 12);
  EXPECT_EQ(value_of("dedup_tokens").value(), 1);
}

TEST_F(RouteMetricStore, DatabaseFailureIsDropped) {
  ASSERT_NO_FATAL_FAILURE(open(false));
  // With no table to write to, the bump must neither throw nor report anything to its caller.
  bump("capture_tokens", "abc");
  // The connection is still usable afterwards.
  EXPECT_TRUE(store->with_connection([](sql::Connection& c) { return c.exec("SELECT 1"); }).has_value());
}

}  // namespace
}  // namespace tovrel
