// The privacy purge against a real vault in a scratch directory, the handler driven without
// sockets: the creation-time bound compared as an instant around memories created within one
// second, exact matching of the other criteria, what goes with a purged memory and what stays,
// the tombstones, and the refusals that delete nothing.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "routes/privacy_purge.hpp"
#include "http/api_error.hpp"
#include "support/http_drive.hpp"
#include "support/shared_vault.hpp"
#include "support/temp_env.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/store_search.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;

// Base instant of the file: put() adds its `after` offset to it, and the bounds and tombstone
// times below are written out to match it.
UtcTime T() { return UtcTime{std::chrono::seconds{1'767'261'600}}; }  // 2026-01-01T10:00:00Z

class PrivacyPurgeRoute : public test::SharedVaultTest {
 protected:
  // What a test varies in a memory. The defaults (episodic, from an interaction, no project, no
  // embedding) let a case name just the fields its criterion turns on.
  struct Stored {
    std::string id;
    std::chrono::nanoseconds after{0};
    Layer layer = Layer::Episodic;
    SourceKind source = SourceKind::Interaction;
    std::optional<std::string> project{};
    std::optional<std::vector<double>> embedding{};
  };

  // Saves under the given id instead of a generated one, so tests can compare ids literally. A
  // failed ASSERT returns from this helper alone, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  void put(const Stored& s) {
    Tovrel t = Tovrel::make("memory " + s.id, s.source, nlohmann::json::object());
    t.id = s.id;
    t.created_at = t.modified_at = T() + s.after;
    t.layer = s.layer;
    t.project = s.project;
    SaveOptions options;
    // With the capture checks off, these short, nearly equal texts are not put through them; the
    // assert below still demands that the memory was really stored.
    options.apply_capture_checks = false;
    options.embedding = s.embedding;
    auto saved = save_tovrel(*store_, t, options);
    ASSERT_TRUE(saved && saved->stored());
  }

  // Takes the handler of the first route in the list and runs it directly, with no router around
  // it, so the purge has to stay first in privacy_purge_routes.
  http::Response purge(const std::string& body) {
    return testing::run(privacy_purge_routes(state_).front().handler,
                        testing::make_request("POST", "/privacy/purge", {{"content-type", "application/json"}}, body));
  }

  // Reads the first column of each row as text. The ASSERT inside the lambda leaves only the
  // lambda: a query that does not prepare yields an empty list, but the failure is still recorded,
  // so a check for emptiness cannot pass unnoticed.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    store_->with_connection([&](sql::Connection& c) {
      auto st = c.prepare(sql);
      ASSERT_TRUE(st) << sql;
      while (*st->step()) out.push_back(*st->column_text(0));
    });
    return out;
  }

  std::vector<std::string> stored_ids() { return column("SELECT id FROM tovrels ORDER BY id"); }
};

TEST_F(PrivacyPurgeRoute, DateBoundIsAnInstantWhateverItsOffsetAndFraction) {
  // Four memories: three within the second 10:00:00, one at the next second.
  const std::vector<Stored> same_second = {{"m0", 0ms}, {"m1", 250ms}, {"m2", 500ms}, {"m3", 1s}};
  struct Case {
    std::string bound;
    std::string canonical;
    std::vector<std::string> kept;
  };
  // The bound is exclusive: a memory created exactly at it is kept. Digits finer than a nanosecond
  // round up, not down: .2500000001 becomes .250000001, so m1 at .250 lies before the bound and
  // goes. Cut down to .250 it would equal m1's time and m1 would wrongly stay.
  const std::vector<Case> cases = {
      {"2026-01-01T10:00:00+00:00", "2026-01-01T10:00:00+00:00", {"m0", "m1", "m2", "m3"}},
      {"2026-01-01T10:00:00.000000001Z", "2026-01-01T10:00:00.000000001+00:00", {"m1", "m2", "m3"}},
      {"2026-01-01T10:00:00.25Z", "2026-01-01T10:00:00.250+00:00", {"m1", "m2", "m3"}},
      {"2026-01-01T10:00:00.2500000001Z", "2026-01-01T10:00:00.250000001+00:00", {"m2", "m3"}},
      {"2026-01-01T10:00:00.25000000000Z", "2026-01-01T10:00:00.250+00:00", {"m1", "m2", "m3"}},
      {"2026-01-01T10:00:00.5Z", "2026-01-01T10:00:00.500+00:00", {"m2", "m3"}},
      {"2026-01-01T12:00:00.5+02:00", "2026-01-01T10:00:00.500+00:00", {"m2", "m3"}},
      {"2026-01-01T05:00:00.25-05:00", "2026-01-01T10:00:00.250+00:00", {"m1", "m2", "m3"}},
      // As text this sorts after every memory of the day; as an instant it is 10:00:00 UTC.
      {"2026-01-01T11:00:00+01:00", "2026-01-01T10:00:00+00:00", {"m0", "m1", "m2", "m3"}},
      {"2026-01-01t10:00:00.75z", "2026-01-01T10:00:00.750+00:00", {"m3"}},
      {"2026-01-01T10:00:01+00:00", "2026-01-01T10:00:01+00:00", {"m3"}},
      {"2026-01-02T01:00:00+14:00", "2026-01-01T11:00:00+00:00", {}},
      // Beyond the years the clock holds: after, or before, every stored time.
      {"2999-01-01T00:00:00.5+02:00", "9999-12-31T23:59:59.999999999+00:00", {}},
      {"1000-01-01T00:00:00Z", "0000-01-01T00:00:00+00:00", {"m0", "m1", "m2", "m3"}},
  };
  for (const Case& c : cases) {
    // Puts back what the previous case purged and saves the survivors again under their own ids,
    // so each case starts from exactly four memories; the count of deleted ones below relies on
    // that.
    for (const Stored& s : same_second) ASSERT_NO_FATAL_FAILURE(put(s));
    EXPECT_EQ(purge_time_bound(c.bound), c.canonical) << c.bound;
    http::Response r = purge(nlohmann::json{{"before_date", c.bound}}.dump());
    ASSERT_EQ(r.status, 200u) << c.bound << " " << r.body;
    const auto reply = nlohmann::json::parse(r.body);
    EXPECT_EQ(reply["criteria"]["before_date"], c.bound);  // echoed as received
    EXPECT_EQ(reply["deleted"], 4 - c.kept.size()) << c.bound;
    EXPECT_EQ(stored_ids(), c.kept) << c.bound;
  }
  // In turn: no time of day, a thirteenth month, 29 February in a year that is no leap year (2300
  // divides by 100 but not by 400), no offset, a point without digits, and a sign before the year.
  for (const char* not_a_time : {"2026-01-01", "2026-13-01T00:00:00Z", "2300-02-29T00:00:00Z", "2026-01-01T10:00:00",
                                 "2026-01-01T10:00:00.Z", "+2026-01-01T10:00:00Z"}) {
    EXPECT_EQ(purge_time_bound(not_a_time), std::nullopt) << not_a_time;
  }
}

TEST_F(PrivacyPurgeRoute, PurgedMemoriesTakeTheirRowsWithThemAndLeaveTombstones) {
  // sem1 and epi1 share this vector, so a search for it would find both if the purge left sem1 in
  // the index.
  const std::vector<double> v(4, 0.5);
  ASSERT_NO_FATAL_FAILURE(put({.id = "sem1", .layer = Layer::Semantic, .embedding = v}));
  ASSERT_NO_FATAL_FAILURE(
      put({.id = "sem2", .after = 1s, .layer = Layer::Semantic, .source = SourceKind::AiSession, .project = "p"}));
  ASSERT_NO_FATAL_FAILURE(
      put({.id = "epi1", .after = 2s, .source = SourceKind::AiSession, .project = "p", .embedding = v}));
  ASSERT_NO_FATAL_FAILURE(put({.id = "epi2", .after = 3s}));
  // The three links have the semantic memory as source, as target and not at all, so that removal
  // is checked from both ends and a link between two survivors is seen to stay.
  store_->with_connection([](sql::Connection& c) {
    ASSERT_TRUE(c.exec(
        "INSERT OR REPLACE INTO tovrel_links (source_id, target_id, weight, link_type) VALUES "
        "('sem1', 'epi1', 0.9, 'causal'), ('epi1', 'sem1', 0.8, 'causal'), ('epi1', 'epi2', 0.7, 'causal');"
        "INSERT INTO annotations (id, memory_id, content, created_at) VALUES "
        "('ann_1', 'sem1', 'a note', '2026-01-01T10:00:00+00:00');"
        "INSERT INTO access_events (memory_id, op, client, at) VALUES ('sem1', 'get', 'http', "
        "'2026-01-01T10:00:00+00:00');"));
  });

  // Matched exactly: another spelling or the JSON form of a source matches nothing.
  for (const char* body : {R"({"layer":"Semantic"})", R"({"source":"aisession"})", R"({"source":""})",
                           R"({"project":"q"})", R"({"layer":"semantic","source":"interaction","project":"p"})"}) {
    // In the last body each criterion fits some memory but no memory fits all three: sem1 has no
    // project and sem2 comes from an AI session. Criteria joined by "or" would delete here. The
    // empty source is a criterion too, unlike a null one.
    http::Response r = purge(body);
    ASSERT_EQ(r.status, 200u) << body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["deleted"], 0) << body;
  }
  EXPECT_EQ(stored_ids().size(), 4u);
  EXPECT_TRUE(column("SELECT id FROM tombstones").empty());

  {
    // Fixes the deletion time at 11:00:00, apart from the creation times around 10:00:00. The
    // override ends with this block, so the check after the later purge compares tombstone ids
    // without times.
    ScopedClock clock([] { return T() + 1h; });
    http::Response r = purge(R"({"layer":"semantic","source":null})");
    ASSERT_EQ(r.status, 200u);
    // Compared as raw text, which also pins the order of the members and that criteria not given
    // come back as null.
    EXPECT_EQ(r.body, R"({"criteria":{"before_date":null,"layer":"semantic","project":null,"source":null},"deleted":2})");
  }
  EXPECT_EQ(stored_ids(), (std::vector<std::string>{"epi1", "epi2"}));
  EXPECT_EQ(column("SELECT id || ' ' || deleted_at FROM tombstones ORDER BY id"),
            (std::vector<std::string>{"sem1 2026-01-01T11:00:00+00:00", "sem2 2026-01-01T11:00:00+00:00"}));
  EXPECT_EQ(column("SELECT source_id || '>' || target_id FROM tovrel_links ORDER BY 1"),
            std::vector<std::string>{"epi1>epi2"});
  EXPECT_EQ(column("SELECT tovrel_id FROM tovrel_embeddings"), std::vector<std::string>{"epi1"});
  EXPECT_TRUE(column("SELECT id FROM annotations").empty());
  EXPECT_EQ(column("SELECT id FROM tovrels_fts ORDER BY id"), (std::vector<std::string>{"epi1", "epi2"}));
  EXPECT_EQ(column("SELECT memory_id FROM access_events"), std::vector<std::string>{"sem1"});  // the ledger stays
  // The in-memory embedding index no longer knows the purged memory.
  auto hits = vector_search(*store_, v, 10);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].first.id, "epi1");

  // The stored source text, not its JSON form; then the project.
  EXPECT_EQ(nlohmann::json::parse(purge(R"({"source":"ai-session"})").body)["deleted"], 1);
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"epi2"});
  EXPECT_EQ(column("SELECT id FROM tombstones ORDER BY id"), (std::vector<std::string>{"epi1", "sem1", "sem2"}));
}

TEST_F(PrivacyPurgeRoute, RefusalsDeleteNothing) {
  ASSERT_NO_FATAL_FAILURE(put({.id = "m0"}));
  struct Case {
    std::string body;
    unsigned status;
    std::string message_start;
  };
  const std::string no_criterion =
      "At least one purge criterion is required (source, layer, project, or before_date).";
  // A readable body without a usable criterion gets 400; a member of the wrong type or given twice
  // gets 422. Both carry the code bad_request.
  for (const Case& c : std::vector<Case>{
           {"{}", 400, no_criterion},
           {R"({"source":null,"layer":null,"project":null,"before_date":null})", 400, no_criterion},
           // Tags are no criterion of a purge: a body of tags alone must not read as "everything".
           {R"({"tags":["m0"]})", 400, no_criterion},
           {R"({"before_date":"2026-01-01"})", 400,
            "before_date must be an RFC3339 timestamp (e.g. 2026-08-01T00:00:00Z), got: 2026-01-01"},
           {R"({"layer":1})", 422, std::string(kBadRequestMessage)},
           {R"({"layer":"a","layer":"b"})", 422, std::string(kBadRequestMessage)},
       }) {
    http::Response r = purge(c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    const std::string message = nlohmann::json::parse(r.body)["error"]["message"];
    // Only the start is compared, so a message may go on with details of its own.
    EXPECT_EQ(message.substr(0, c.message_start.size()), c.message_start) << c.body;
    EXPECT_EQ(nlohmann::json::parse(r.body)["error"]["code"], "bad_request") << c.body;
  }
  // One check after the loop is enough: nothing puts m0 back, so a deletion by an earlier body
  // would still show.
  EXPECT_EQ(stored_ids(), std::vector<std::string>{"m0"});
}

}  // namespace
}  // namespace tovrel
