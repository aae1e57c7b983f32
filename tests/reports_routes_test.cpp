// The vault's reports against the running daemon, on a vault prepared through the API
// (captures, a duplicate, a link, fetches, a search, context assembly, a deletion): statistics,
// activity, patterns, the CO2 estimate, the audit ledger with its `since` bound read as an
// instant, and the privacy audit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "tovrel-core/crypto.hpp"
#include "tovrel-core/time.hpp"

namespace {

using nlohmann::json;
using tovrel::test::HttpClient;
using tovrel::test::HttpReply;
using tovrel::test::TestDaemon;

// The client name the ledger rows record.
const std::vector<std::string> kClient = {"x-tovrel-client: report-test"};
// A header name with nothing after its colon; the patterns route answers 415 to a JSON body sent
// with it.
const std::vector<std::string> kNoContentType = {"Content-Type:"};

// Compared byte for byte with whole replies. The same text comes back with 400 and with 422, so
// those tests check the status separately.
const std::string kBadRequestBody =
    json({{"error",
           {{"code", "bad_request"},
            {"message", "Invalid request body \u2014 expected valid JSON with correct Content-Type."}}}})
        .dump();

// Size of that one file on disk; a log beside the database is not added in. An error gives 0
// instead of an exception, so a missing file shows up as a failed comparison.
std::uint64_t db_file_size(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : n;
}

// `text` with "+" and " " escaped for a query string.
std::string query_escape(const std::string& text) {
  std::string out;
  for (char ch : text) {
    // A query string reads a bare "+" as a blank, which would spoil an offset such as "+02:00".
    // Nothing else is escaped: text holding "&", "%" or "#" would not arrive intact.
    if (ch == '+') {
      out += "%2B";
    } else if (ch == ' ') {
      out += "%20";
    } else {
      out += ch;
    }
  }
  return out;
}

// Characters (not bytes) of a UTF-8 text.
std::size_t chars(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char ch : text) n += (ch & 0xC0) != 0x80;
  return n;
}

// The instant with nine fraction digits, whatever it holds.
std::string nine_digits(tovrel::UtcTime t) {
  // Rounding down, not toward zero, keeps the remainder non-negative even for instants before
  // 1970.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(t);
  const std::string whole = tovrel::format_store_time(seconds);
  const auto nanos = (t - seconds).count();
  // The first 19 characters run up to the seconds. Adding 1000000000 and dropping the leading 1
  // pads with zeros: 5000 becomes 1000005000, then "000005000". This counts on UtcTime ticking in
  // nanoseconds.
  return whole.substr(0, 19) + "." + std::to_string(1000000000 + nanos).substr(1) + "+00:00";
}

// The instant in the store form shifted into another offset, e.g. "+02:00" or "-05:30".
std::string in_offset(tovrel::UtcTime t, std::chrono::minutes offset, const std::string& suffix) {
  // Moves the clock reading by the offset, then puts `suffix` in place of the six characters
  // "+00:00", so the instant stays the same: 10:00:00+00:00 with 120 minutes and "+02:00" becomes
  // 12:00:00+02:00. The caller must pass an offset and a suffix that agree; nothing here checks
  // it.
  std::string text = tovrel::format_store_time(t + offset);
  return text.substr(0, text.size() - 6) + suffix;
}

// Gives each test a daemon and vault of its own, since GoogleTest builds a new fixture object for
// every test. Counts can therefore be exact: nothing is in the vault but what the test put there.
class ReportsRoutes : public ::testing::Test {
 protected:
  std::unique_ptr<TestDaemon> daemon;
  std::unique_ptr<HttpClient> c;
  std::filesystem::path vault;

  void SetUp() override {
    daemon = std::make_unique<TestDaemon>();
    c = daemon->client();
    vault = daemon->vault();
    // A fatal failure in SetUp keeps the test body from running, so a daemon that did not come up
    // is reported once, with its output.
    ASSERT_EQ(c->get("/health").status, 200) << daemon->process().out() << daemon->process().err();
  }
  void TearDown() override {
    // The client goes before the daemon it talks to.
    c.reset();
    daemon.reset();
  }
  // The checks are not fatal: after a wrong status the body is still parsed and returned, and the
  // caller's own comparisons go on from there.
  json get_json(const std::string& path) {
    const HttpReply r = c->get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    EXPECT_EQ(r.header("content-type"), "application/json") << path;
    return r.json();
  }
  // Returns the reply as it came. For new content that is the stored memory; for a duplicate the
  // test reads `matched_id` from it, the id of the memory it matched.
  json capture(const json& body) {
    const HttpReply r = c->post("/memories", body);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }
};

// Most replies are compared as raw text, which fixes the key order and the spelling of numbers.
// Comparing parsed values would not do: nlohmann::json holds 0 and 0.0 to be equal.
TEST_F(ReportsRoutes, EmptyVault) {
  EXPECT_EQ(c->get("/analytics/stats").body,
            R"({"avg_strength":0.0,"avg_valence":0.0,"by_layer":{"episodic":0,"imagined":0,"semantic":0},"db_size_bytes":)" +
                std::to_string(db_file_size(vault / "tovrels.db")) +
                R"(,"last_consolidation":null,"last_decay":null,"qem_cache_entries":0,"qem_hit_rate":0.0,"qem_hits":0,)"
                R"("qem_misses":0,"total":0,"total_embeddings":0,"total_links":0,"total_memories":0})");
  EXPECT_EQ(c->get("/analytics/activity").body, R"({"activity":[],"days":30})");
  EXPECT_EQ(c->send("POST", "/analytics/patterns", "{}").body,
            R"({"pattern":{"description":"Insufficient data to detect temporal patterns. Continue capturing memories to enable pattern detection.","found":false}})");
  const json co2 = get_json("/analytics/co2");
  // Comparing dumps puts the keys of both sides in the same order but still tells 0.0 from 0.
  EXPECT_EQ(co2.dump(),
            json({{"co2_constant_g_per_1k_tokens", 0.4},
                  {"deduped_saves", 0},
                  {"disclaimer",
                   "Estimates, not measurements: these counters measure vault activity \u2014 tokens written, served, "
                   "and avoided by dedupe, counted at ~4 chars per token \u2014 not net savings (retrieval itself "
                   "costs tokens). CO2 uses a public-estimate factor of 0.4 g CO2e per 1K tokens. Actual savings vary "
                   "by model and workload."},
                  {"estimated_co2_grams", 0.0},
                  {"noise_skips", 0},
                  {"tokens_by_source", {{"captures", 0}, {"context", 0}, {"dedup", 0}}},
                  {"tokens_counted", 0},
                  {"total_captures", 0},
                  {"total_retrievals", 0}})
                .dump());
  // The reparsed value would dump as 0.0 even if the daemon had sent 0.00, so the spelling is
  // looked for in the raw body.
  EXPECT_NE(c->get("/analytics/co2").body.find(R"("estimated_co2_grams":0.0,)"), std::string::npos);
  EXPECT_EQ(c->get("/audit/events").body, R"({"deletions":[],"events":[]})");
  const std::uint64_t size = db_file_size(vault / "tovrels.db");
  const HttpReply privacy = c->get("/privacy/audit");
  const json p = privacy.json();
  // The readable size is copied from the reply itself, so this comparison fixes its place in the
  // body but not its value. The pattern below checks its form, such as "4.0 KB".
  EXPECT_EQ(privacy.body,
            R"({"avg_age_days":null,"breakdown":{"by_layer":[],"by_project":[],"by_source":[]},"db_size_bytes":)" +
                std::to_string(size) + R"(,"estimated_db_size_human":)" + p["estimated_db_size_human"].dump() +
                R"(,"local_only":true,"newest_date":null,"newest_memory":null,"oldest_date":null,"oldest_memory":null,)"
                R"("retention_days":null,"sync_enabled":false,"total_embeddings":0,"total_links":0,"total_memories":0})");
  EXPECT_TRUE(std::regex_match(p["estimated_db_size_human"].get<std::string>(), std::regex(R"(\d+\.\d (B|KB|MB))")));
}

// One vault is carried through all the sections, and their order matters: the expected counts rest
// on the requests made before them. Another capture, fetch or deletion near the top changes the
// statistics, the CO2 figures and the ledger rows, and the decay run has to stay after the check
// that `last_decay` is null.
TEST_F(ReportsRoutes, PreparedVault) {
  // 195 ASCII characters, then two-byte letters: the 200-character excerpt ends inside them.
  std::string ascii;
  while (ascii.size() < 195) ascii += "Delta retro notes on the deploy pipeline and its nightly reports. ";
  // Three rounds of the 66-character sentence make 198 characters, cut here to 195.
  ascii.resize(195);
  // 208 characters in 217 bytes, so counting or cutting by bytes gives other results than by
  // characters.
  const std::string long_text = ascii + "\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9\u00e9 caf\u00e9";
  // 195 letters and five of the accented ones: 200 characters, 205 bytes.
  const std::string snippet = ascii + "\u00e9\u00e9\u00e9\u00e9\u00e9";
  // The valences 0.5, -0.5 and 0.0 of the three memories that stay add up to exactly zero, which
  // lets the average be compared without a tolerance.
  const json a = capture({{"content", "Alpha release notes drafted for the launch"},
                          {"source", "chat"},
                          {"project", "apollo"},
                          {"strength", 1.0},
                          {"valence", 0.5}});
  const json b = capture({{"content", "Beta build cache tuned for faster builds"},
                          {"layer", "semantic"},
                          {"source", "slack"},
                          {"strength", 0.5},
                          {"valence", -0.5}});
  const json d = capture({{"content", long_text}, {"source", "chat"}, {"strength", 0.25}, {"valence", 0.0}});
  // Deleted further down: it must drop out of the totals and the activity, while its tokens stay
  // in the CO2 figure and its id appears among the deletions.
  const json gone = capture({{"content", "Gamma imagined plan for the weekend"}, {"layer", "imagined"}});
  // A duplicate reinforces the stored memory and counts its tokens as saved.
  const json dup = capture({{"content", "Beta build cache tuned for faster builds"}});
  ASSERT_EQ(dup["matched_id"], b["id"]);
  ASSERT_EQ(c->post("/memories/link", {{"source_id", a["id"]}, {"target_id", b["id"]}}).status, 200);

  // These three reads name their client, and the ledger checks further down look for their rows,
  // in this order.
  ASSERT_EQ(c->send("GET", "/memories/" + a["id"].get<std::string>(), {}, kClient).status, 200);  // "get"
  const HttpReply search = c->send("POST", "/memories/search", json({{"query", "build cache"}}).dump(), kClient);
  ASSERT_EQ(search.status, 200) << search.body;  // "search_hit"
  const HttpReply assembled = c->send("POST", "/context/assemble", json({{"query", "release notes"}}).dump(), kClient);
  ASSERT_EQ(assembled.status, 200) << assembled.body;  // "export"
  ASSERT_EQ(c->del("/memories/" + gone["id"].get<std::string>()).status, 200);

  // Every link the vault holds: the hand-made one and whatever links the captures made.
  std::size_t links = 0;
  // Counting outgoing links only takes each link once, at its source, though it touches two
  // memories. The deleted memory is left out.
  for (const json* m : {&a, &b, &d}) {
    links += get_json("/memories/" + (*m)["id"].get<std::string>() + "/links")["outgoing"].size();
  }
  ASSERT_GE(links, 1u);

  // ---- statistics ----
  json stats = get_json("/analytics/stats");
  // The 0.6 is the second memory's 0.5 after the duplicate reinforced it by 0.1. The average,
  // about 0.6167, has no exact binary form, hence the tolerance.
  EXPECT_NEAR(stats["avg_strength"].get<double>(), (1.0 + 0.6 + 0.25) / 3, 1e-12);
  EXPECT_EQ(stats["avg_valence"], 0.0);
  // The cache figures are not fixed numbers here; the test asks that both routes report the same
  // ones. Nothing that uses the cache may come between the two reads.
  const json health = get_json("/health");
  stats.erase("avg_strength");
  EXPECT_EQ(stats, json({{"avg_valence", 0.0},
                         {"by_layer", {{"episodic", 2}, {"imagined", 0}, {"semantic", 1}}},
                         {"db_size_bytes", db_file_size(vault / "tovrels.db")},
                         {"last_consolidation", nullptr},
                         {"last_decay", nullptr},
                         {"qem_cache_entries", health["qem_cache_entries"]},
                         {"qem_hit_rate", health["qem_hit_rate"]},
                         {"qem_hits", health["qem_hits"]},
                         {"qem_misses", health["qem_misses"]},
                         {"total", 3},
                         {"total_embeddings", 0},
                         {"total_links", links},
                         {"total_memories", 3}}));
  // A decay run moves last_decay.
  ASSERT_EQ(c->post("/consolidate/decay", json::object()).status, 200);
  EXPECT_TRUE(get_json("/analytics/stats")["last_decay"].is_string());

  // ---- activity ----
  const std::string today = tovrel::format_store_time(tovrel::clock_now()).substr(0, 10);
  // Zero days still takes in today. The day is a UTC date, and the count is 3 because neither the
  // duplicate nor the deleted memory adds to it.
  const json activity = get_json("/analytics/activity?days=0");
  EXPECT_EQ(activity, json({{"activity", {{{"count", 3}, {"day", today}}}}, {"days", 0}}));
  // 4294967296 is 2^32, one more than an unsigned 32-bit number holds. A repeated parameter is
  // refused too, instead of one of the two being picked.
  for (const char* bad : {"?days=-1", "?days=abc", "?days=", "?days=1&days=2", "?days=4294967296"}) {
    const HttpReply r = c->get(std::string("/analytics/activity") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, kBadRequestBody) << bad;
  }

  // ---- patterns ----
  // The text stays a bound parameter: quotes and statement text are only something to find.
  for (const char* query : {"'; DROP TABLE tovrels; --", "\" OR 1=1 --"}) {
    // With a minimum of 0 even no match at all is enough in number, and the answer must still be
    // that nothing was found.
    const HttpReply r = c->post("/analytics/patterns", {{"query", query}, {"min_tovrels", 0}});
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.json()["pattern"]["found"], false);
  }
  EXPECT_EQ(get_json("/analytics/stats")["total"], 3);
  // "%" widens the match to every memory, and case does not matter: three made right now share
  // a weekday and a part of the day (unless the clock crossed a boundary meanwhile).
  const auto weekday_and_period = [] {
    const auto now = tovrel::clock_now();
    const auto day = std::chrono::floor<std::chrono::days>(now);
    const auto hour = std::chrono::duration_cast<std::chrono::hours>(now - day).count();
    // iso_encoding() runs from 1 for Monday to 7 for Sunday, hence the minus one. The hour is in
    // UTC: 14:30 on a Wednesday gives "Wednesdays (100% of the time), usually in the afternoon".
    const char* names[] = {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"};
    const char* period = hour >= 18 ? "evening" : hour >= 12 ? "afternoon" : hour >= 6 ? "morning" : "night";
    return std::string(names[std::chrono::weekday(day).iso_encoding() - 1]) + "s (100% of the time), usually in the " +
           period;
  };
  const std::string before = weekday_and_period();
  // A minimum of 3 with exactly three matches shows that reaching the minimum is enough.
  const json found = c->post("/analytics/patterns", {{"query", "%E%"}, {"min_tovrels", 3}}).json()["pattern"];
  // The expected text is worked out before and after the request, and the reply is judged only if
  // both agree.
  if (before == weekday_and_period()) {
    EXPECT_EQ(found["description"], "I've noticed you tend to do this on " + before);
    EXPECT_EQ(found["sample_size"], 3);
    // All three memories fall on one weekday of seven and in one period of four. A share of 1
    // against an even share of 1/7 is 7.0, and against 1/4 it is 4.0.
    EXPECT_EQ(found["day_strength"], 7.0);
    EXPECT_EQ(found["period_strength"], 4.0);
  }
  EXPECT_EQ(c->post("/analytics/patterns", {{"query", "ALPHA"}}).json()["pattern"]["found"], false)
      << "one match is fewer than the default minimum of 5";
  // Text that is not JSON gets 400; valid JSON with a wrong type, a negative number or a repeated
  // key gets 422. A null is not the same as leaving the key out: "{}" was accepted on the empty
  // vault.
  for (const auto& [body, status] : std::vector<std::pair<std::string, long>>{
           {R"({"min_tovrels": null})", 422}, {R"({"min_tovrels": -1})", 422}, {R"({"query": 5})", 422},
           {R"({"query": "a", "query": "b"})", 422}, {"nope", 400}}) {
    const HttpReply r = c->send("POST", "/analytics/patterns", body);
    EXPECT_EQ(r.status, status) << body;
    EXPECT_EQ(r.body, kBadRequestBody) << body;
  }
  EXPECT_EQ(c->send("POST", "/analytics/patterns", "{}", kNoContentType).status, 415);

  // ---- CO2 ----
  const json co2 = get_json("/analytics/co2");
  // Each stored capture adds its characters / 4; the duplicate's go to "dedup".
  const std::int64_t per_capture = static_cast<std::int64_t>(
      chars(a["content"]) / 4 + chars(b["content"]) / 4 + chars(long_text) / 4 + chars(gone["content"]) / 4);
  // Taken from the assembly's own reply, so the test does not depend on how much context was
  // chosen.
  const std::int64_t context = assembled.json()["metadata"]["total_tokens"].get<std::int64_t>();
  const std::int64_t dedup = static_cast<std::int64_t>(chars(b["content"]) / 4);
  // Each text is divided by 4 on its own and rounded down: 42, 40, 208 and 35 characters give 10 +
  // 10 + 52 + 8 = 80. Dividing the sum of 325 would give 81. The duplicate's 40 characters are the
  // 10 under "dedup".
  EXPECT_EQ(co2["tokens_by_source"], json({{"captures", per_capture}, {"context", context}, {"dedup", dedup}}));
  EXPECT_EQ(co2["tokens_counted"], per_capture + context + dedup);
  EXPECT_NEAR(co2["estimated_co2_grams"].get<double>(), (per_capture + context + dedup) / 1000.0 * 0.4, 1e-12);
  EXPECT_EQ(co2["deduped_saves"], 1);
  EXPECT_EQ(co2["noise_skips"], 0);
  // Both counts leave out the deleted memory, unlike the tokens above. The 5 retrievals are one
  // for each of the three memories kept, one for the duplicate and one for the fetch.
  EXPECT_EQ(co2["total_captures"], 3);
  // Every capture reads its memory back (a retrieval), the duplicate the memory it matched, and
  // there was one fetch by id.
  EXPECT_EQ(co2["total_retrievals"], 5);

  // ---- audit ledger ----
  const json audit = get_json("/audit/events");
  // A reference into `audit`, which has to stay alive and unchanged while it is used.
  const json& events = audit["events"];
  ASSERT_GE(events.size(), 3u) << audit.dump();
  // Most recently written first: the assembly's exports, the search hit, the fetch.
  EXPECT_EQ(events.back(), json({{"at", events.back()["at"]},
                                 {"client", "report-test"},
                                 {"content_hash", nullptr},
                                 {"memory_id", a["id"]},
                                 {"op", "get"}}));
  // Counted from the end, because the assembly may have written several rows at the front.
  EXPECT_EQ(events[events.size() - 2]["op"], "search_hit");
  EXPECT_EQ(events[events.size() - 2]["memory_id"], b["id"]);
  EXPECT_EQ(events[0]["op"], "export");
  EXPECT_EQ(audit["deletions"],
            json::array({{{"deleted_at", audit["deletions"][0]["deleted_at"]}, {"memory_id", gone["id"]}}}));

  // `since` names an instant: every spelling of the search hit's time selects what was written
  // after it, and nothing at or before it.
  const std::string hit_at = events[events.size() - 2]["at"];
  const auto hit_time = tovrel::parse_rfc3339(hit_at);
  ASSERT_TRUE(hit_time) << hit_at;
  json after = json::array();
  for (const json& e : events) {
    // Comparing the timestamps as text works because the ledger writes them in one form with one
    // offset. The strict comparison leaves out the hit itself, as `since` must.
    if (e["at"].get<std::string>() > hit_at) after.push_back(e);
  }
  // With nothing written after the hit, the comparisons below could not tell a right selection
  // from an empty one.
  ASSERT_FALSE(after.empty());
  const std::string spellings[] = {
      hit_at,                                                                   // the stored form
      in_offset(*hit_time, std::chrono::hours(2), "+02:00"),                    // another offset
      in_offset(*hit_time, -std::chrono::minutes(330), "-05:30"),               // a negative one
      in_offset(*hit_time, std::chrono::minutes(0), "Z"),                       // "Z"
      [&] {
        std::string s = in_offset(*hit_time, std::chrono::minutes(0), "z");
        s[10] = 't';
        return s;
      }(),                                                                      // lower case
      [&] {
        std::string s = in_offset(*hit_time, std::chrono::hours(1), "+01:00");
        s[10] = ' ';
        return s;
      }(),                                                                      // a blank
      nine_digits(*hit_time),                                                   // nine fraction digits
  };
  // Every spelling must select the same rows. One read as local time, or compared as text, would
  // move the bound and change the list.
  for (const std::string& since : spellings) {
    const json selected = get_json("/audit/events?since=" + query_escape(since));
    EXPECT_EQ(selected["events"], after) << since;
    EXPECT_EQ(selected["deletions"].size(), 1u) << since << ": the deletion came after the search";
  }
  // The limit of 0 empties the deletions as well as the events, though the vault has one deletion.
  EXPECT_EQ(get_json("/audit/events?limit=0").dump(), R"({"deletions":[],"events":[]})");
  EXPECT_EQ(get_json("/audit/events?limit=1")["events"].size(), 1u);
  for (const char* bad : {"limit=-1", "limit=abc", "limit=", "limit=1&limit=2"}) {
    const HttpReply r = c->get(std::string("/audit/events?") + bad);
    EXPECT_EQ(r.status, 400) << bad;
    EXPECT_EQ(r.body, kBadRequestBody) << bad;
  }
  // The last value is left unescaped on purpose: its "+" arrives as a blank, and the message
  // repeats the text as the daemon decoded it. An empty `since` is refused, not taken as absent.
  for (const auto& [since, shown] : std::vector<std::pair<std::string, std::string>>{
           {"yesterday", "yesterday"}, {"", ""}, {"2026-01-01T00:00:00+02:00", "2026-01-01T00:00:00 02:00"}}) {
    const HttpReply r = c->get("/audit/events?since=" + since);
    EXPECT_EQ(r.status, 400) << since;
    EXPECT_EQ(r.json(), json({{"error", {{"code", "bad_request"}, {"message", "since must be an RFC3339 timestamp, got: " + shown}}}}));
  }

  // ---- privacy audit ----
  std::ofstream(vault / "config.json") << R"({"privacy": {"retention_days": 30}})";
  // The setting was written while the daemon runs, and this request must already show it without a
  // restart.
  json privacy = get_json("/privacy/audit");
  ASSERT_TRUE(privacy["avg_age_days"].is_number()) << privacy.dump();
  EXPECT_LT(privacy["avg_age_days"].get<double>(), 1.0);
  privacy.erase("avg_age_days");
  const std::uint64_t size = db_file_size(vault / "tovrels.db");
  EXPECT_EQ(privacy["db_size_bytes"], size);
  privacy.erase("db_size_bytes");
  privacy.erase("estimated_db_size_human");
  // The newest memory is the long one, since the one captured after it was deleted and the
  // duplicate stored nothing new; its excerpt stops at 200 characters. The oldest is shorter and
  // appears whole. Memories without a project are grouped under "(none)".
  EXPECT_EQ(privacy,
            json({{"breakdown",
                   {{"by_layer", {{{"count", 2}, {"layer", "episodic"}}, {{"count", 1}, {"layer", "semantic"}}}},
                    {"by_project", {{{"count", 2}, {"project", "(none)"}}, {{"count", 1}, {"project", "apollo"}}}},
                    {"by_source", {{{"count", 2}, {"source", "chat"}}, {{"count", 1}, {"source", "slack"}}}}}},
                  {"local_only", true},
                  {"newest_date", d["created_at"]},
                  {"newest_memory", {{"created_at", d["created_at"]}, {"id", d["id"]}, {"snippet", snippet}}},
                  {"oldest_date", a["created_at"]},
                  {"oldest_memory", {{"created_at", a["created_at"]}, {"id", a["id"]}, {"snippet", a["content"]}}},
                  {"retention_days", 30},
                  {"sync_enabled", false},
                  {"total_embeddings", 0},
                  {"total_links", links},
                  {"total_memories", 3}}));
  // A retention that is not a non-negative whole number counts as none set: 30.0, -1 and "30" all
  // report null, and so does a file that is not JSON. The audit itself still answers 200.
  for (const char* setting : {R"({"privacy": {"retention_days": 30.0}})", R"({"privacy": {"retention_days": -1}})",
                              R"({"privacy": {"retention_days": "30"}})", R"({"privacy": null})", "not json"}) {
    std::ofstream(vault / "config.json", std::ios::trunc) << setting;
    const HttpReply r = c->get("/privacy/audit");
    EXPECT_EQ(r.status, 200) << setting;
    EXPECT_EQ(r.json()["retention_days"], nullptr) << setting;
  }
}

}  // namespace
