// The hygiene routes against a real vault in a scratch directory, with a clock the test sets:
// the decay report (counts, near-duplicate pairs, stale working state), the weekly
// consolidation, the history, keep_all, and what survives each failure.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "routes/consolidation.hpp"
#include "support/http_drive.hpp"
#include "support/shared_vault.hpp"
#include "support/temp_env.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store_save.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using Rows = std::vector<std::vector<std::string>>;

// Stored ages count back from this moment, and run ids hold it in milliseconds: 1767225600 s
// becomes "decay_1767225600000".
UtcTime T() { return UtcTime{std::chrono::seconds{1'767'225'600}}; }  // 2026-01-01T00:00:00Z

// The clock reads now_ at each call, so a test moves the routes' time with `now_ += 1s`. now_ is
// declared before clock_, so it is set before the clock's lambda can read it and is still there
// when the clock is destroyed.
class HygieneRoutes : public test::SharedVaultTest {
 protected:
  HygieneRoutes() : clock_([this] { return now_; }) {}

  void SetUp() override {
    // A failed base setup stops here, before state_ is used. Subscribing before the first request
    // means that the events of a test's calls reach receiver_.
    ASSERT_NO_FATAL_FAILURE(test::SharedVaultTest::SetUp());
    receiver_ = state_.events->subscribe();
  }

  // A memory to store: content and age, then whatever else the case needs.
  struct Stored {
    // The setters below change the object and return it, so a chain on a temporary can go straight
    // into put(), which is done with it before the temporary ends.
    Stored(std::string text, std::chrono::seconds created_ago) : content(std::move(text)), age(created_ago) {}
    Stored& vec(std::vector<double> v) {
      vector = std::move(v);
      return *this;
    }
    Stored& in(Layer l) {
      layer = l;
      return *this;
    }
    // Sets three fields that belong together. Ungrounded, the memory is quarantined and must stay
    // out of the near-duplicate pairs; grounded, it may pair like any other.
    Stored& dream(bool is_grounded = false) {
      layer = Layer::Imagined;
      imagined = true;
      grounded = is_grounded;
      return *this;
    }
    Stored& strong(double s) {
      strength = s;
      return *this;
    }
    // The count and the time are separate: retrieved(5) leaves the last retrieval unset, while
    // retrieved(0, 2h) sets a time with a count of zero.
    Stored& retrieved(std::int32_t times, std::optional<std::chrono::seconds> last_ago = std::nullopt) {
      retrievals = times;
      retrieved_ago = last_ago;
      return *this;
    }
    std::string content;
    std::chrono::seconds age;
    std::optional<std::vector<double>> vector;
    Layer layer = Layer::Episodic;
    bool imagined = false;
    bool grounded = false;
    double strength = 1.0;
    std::int32_t retrievals = 0;
    std::optional<std::chrono::seconds> retrieved_ago;
  };

  // Stores one memory and returns its id. Its dates count back from T(), not from now_, so moving
  // the clock makes stored memories older. A save that fails or stores nothing fails the test but
  // still returns the id.
  std::string put(const Stored& s) {
    Tovrel t = Tovrel::make(s.content, SourceKind::Interaction, nlohmann::json::object());
    t.layer = s.layer;
    t.imagined = s.imagined;
    t.grounded = s.grounded;
    t.strength = s.strength;
    t.retrievals = s.retrievals;
    t.created_at = t.modified_at = T() - s.age;
    if (s.retrieved_ago) t.last_retrieved = T() - *s.retrieved_ago;
    SaveOptions request;
    // The tests store identical texts and very weak dreams on purpose and need each of them as a
    // row of its own, so the capture checks are turned off.
    request.apply_capture_checks = false;
    request.embedding = s.vector;
    auto saved = store_->with_connection([&](sql::Connection& c) { return save_tovrel(c, t, request); });
    EXPECT_TRUE(saved.has_value() && saved->stored())
        << (saved ? "not stored" : saved.error().to_string());
    return t.id;
  }

  // Finds the handler in the route table by exact method and path and runs it directly. A route
  // that is missing fails the test and gives a 404, so the caller still has a response to look at.
  http::Response call(const std::string& method, const std::string& path,
                      std::vector<std::pair<std::string, std::string>> headers = {}, std::string body = {}) {
    for (const http::Route& r : consolidation_routes(state_)) {
      if (r.method == method && r.path == path) {
        return testing::run(r.handler, testing::make_request(method, path, std::move(headers), std::move(body)));
      }
    }
    ADD_FAILURE() << "no route " << method << " " << path;
    return http::Response::empty(404);
  }

  // Takes out the events that arrived since the last call, so a loop can count each round by
  // itself.
  std::vector<VaultEvent> drain_events() { return test::drain_events(state_, receiver_); }

  void write_config(const std::string& text) { testing::write_text(dir_ / "config.json", text); }

  UtcTime now_ = T();
  ScopedClock clock_;
  EventChannel::Receiver receiver_;
};

// Gives n characters, not bytes: the accented letter takes two bytes in UTF-8, so 200 characters
// are 300 bytes. An excerpt cut by bytes would differ from the 120 characters expected, or split a
// letter.
std::string repeat_alternating(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s += (i % 2 == 0) ? "\u00e9" : "a";
  return s;
}

// Nine memories go in: seven decay, one is strengthened, and the twelve-hour-old dream is left
// alone. The three copies share one vector, so they form three pairs of similarity 1.0.
TEST_F(HygieneRoutes, DecayReportOnAPreparedVault) {
  const std::vector<double> v{1, 2, 3, 4};
  const std::string long_text = repeat_alternating(200);
  const std::string a = put(Stored("Deploy notes, first copy", 72h).vec(v));
  const std::string b = put(Stored("Deploy notes, second copy", 48h).vec(v));
  const std::string c = put(Stored(long_text, 24h).vec(v));
  // Quarantined: never part of a pair, and too young to decay.
  put(Stored("Imagined deploy notes", 12h).vec(v).dream());
  const std::string stale = put(Stored("WIP: migrate the billing tables", 8 * 24h));
  put(Stored("WIP: migrate the billing tables", 8 * 24h).in(Layer::Semantic));
  // Begins with the same three letters as the WIP notes, and the expected reply lists it as stale
  // too. The semantic memory stored before it has a stale note's text but is not listed, because
  // of its layer.
  const std::string wipe = put(Stored("Wipe the cache before the release", 9 * 24h));
  // Exactly one week old: not older than the cut-off yet.
  put(Stored("todo: rotate the keys", 604800s));
  // Ten days old, yet strengthened and not decayed: the retrieval two hours ago decides, although
  // the retrieval count is zero.
  put(Stored("Retrieved this morning", 10 * 24h).retrieved(0, 2h));

  // The route takes no input from the body, so neither a body that is not JSON nor its content
  // type may cause a refusal.
  const http::Response r = call("POST", "/consolidate/decay", {{"content-type", "text/plain"}}, "{not json");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string excerpt = repeat_alternating(120);
  // Compared byte for byte, which also fixes the order: in a pair the newer memory is "a", pairs
  // of equal similarity come newest first, and so do the stale notes (8 days, then 9).
  EXPECT_EQ(r.body,
            "{\"decayed\":7,\"message\":\"Strengthened 1 tovrels, decayed 7\",\"near_duplicates\":["
            "{\"a_excerpt\":\"" + excerpt + "\",\"a_id\":\"" + c + "\",\"b_excerpt\":\"Deploy notes, second copy\","
            "\"b_id\":\"" + b + "\",\"similarity\":1.0},"
            "{\"a_excerpt\":\"" + excerpt + "\",\"a_id\":\"" + c + "\",\"b_excerpt\":\"Deploy notes, first copy\","
            "\"b_id\":\"" + a + "\",\"similarity\":1.0},"
            "{\"a_excerpt\":\"Deploy notes, second copy\",\"a_id\":\"" + b + "\",\"b_excerpt\":\"Deploy notes, first "
            "copy\",\"b_id\":\"" + a + "\",\"similarity\":1.0}],"
            "\"ok\":true,\"stale_state\":[{\"excerpt\":\"WIP: migrate the billing tables\",\"id\":\"" + stale + "\"},"
            "{\"excerpt\":\"Wipe the cache before the release\",\"id\":\"" + wipe + "\"}],\"strengthened\":1}");

  // A decay run uses the shared columns in its own way: episodes_processed is 7 decayed + 1
  // strengthened = 8, and semantics_created holds the strengthened count.
  EXPECT_EQ(rows("SELECT id, run_at, episodes_processed, semantics_created, tovrels_decayed, notes "
                 "FROM consolidation_runs"),
            (Rows{{"decay_1767225600000", "2026-01-01T00:00:00+00:00", "8", "1", "7",
                   "Daily hygiene: strengthened 1, decayed 7"}}));
  const auto events = drain_events();
  ASSERT_EQ(events.size(), 1u);
  const auto* decay = std::get_if<DecayEvent>(&events[0]);
  ASSERT_NE(decay, nullptr);
  EXPECT_EQ(decay->strengthened, 1u);
  EXPECT_EQ(decay->decayed, 7u);
  EXPECT_EQ(decay->timestamp, "2026-01-01T00:00:00+00:00");
}

// Each group uses its own vector length, from 3 to 7, because vectors of different lengths are not
// compared. That way a group tests one rule without pairing with another group.
TEST_F(HygieneRoutes, NearDuplicateThresholdsAndVectorsThatNeverPair) {
  // Integer vectors whose norms are whole numbers, so the cosines are exactly 0.9, 0.905, 0.895.
  const std::string u4 = put(Stored("u4", 1h).vec(std::vector<double>{1, 0, 0, 0}));
  // Its norm is the root of 81 + 9 + 9 + 1 = 100, so the cosine with u4 is 9 / 10, exactly on the
  // threshold, which counts as a pair.
  const std::string v90 = put(Stored("v90", 2h).vec(std::vector<double>{9, 3, 3, 1}));
  put(Stored("zero", 3h).vec(std::vector<double>{0, 0, 0, 0}));
  put(Stored("three", 4h).vec(std::vector<double>{1, 0, 0}));
  const std::string u5 = put(Stored("u5", 5h).vec(std::vector<double>{1, 0, 0, 0, 0}));
  // The squares sum to 40000, so the norm is 200 and the cosine with u5 is 181 / 200 = 0.905. In
  // the same way v895 below gets 179 / 200 with u6, just under the threshold.
  const std::string v905 = put(Stored("v905", 6h).vec(std::vector<double>{181, 85, 3, 2, 1}));
  put(Stored("u6", 7h).vec(std::vector<double>{1, 0, 0, 0, 0, 0}));
  put(Stored("v895", 8h).vec(std::vector<double>{179, 89, 6, 1, 1, 0}));
  const std::vector<double> g{1, 1, 1, 1, 1, 1, 1};
  put(Stored("quarantined", 9h).vec(g).dream());
  const std::string grounded =
      put(Stored("grounded", 10h).vec(g).dream(true));
  const std::string plain = put(Stored("plain", 11h).vec(g));
  const std::string empty = put(Stored("empty", 12h).vec(std::vector<double>{1, 0, 0, 0}));
  // With its vector intact this memory would pair with u4 at 1.0. The emptied blob must be passed
  // over without failing the report.
  ASSERT_TRUE(exec("UPDATE tovrel_embeddings SET embedding = x'' WHERE tovrel_id = '" + empty + "'"));

  const http::Response r = call("POST", "/consolidate/decay");
  ASSERT_EQ(r.status, 200u) << r.body;
  const auto reply = nlohmann::json::parse(r.body);
  std::vector<std::string> seen;
  for (const auto& p : reply["near_duplicates"]) {
    seen.push_back(p["a_id"].get<std::string>() + "/" + p["b_id"].get<std::string>() + " " +
                   json::dump_compact(p["similarity"]));
  }
  // The most similar pair comes first, whatever its age. Similarities are shown to two places,
  // 0.905 as 0.91, but 0.895 would round to 0.9 as well and is missing, so the threshold applies
  // to the unrounded value.
  EXPECT_EQ(seen, (std::vector<std::string>{grounded + "/" + plain + " 1.0", u5 + "/" + v905 + " 0.91",
                                            u4 + "/" + v90 + " 0.9"}));
}

TEST_F(HygieneRoutes, ReportListsKeepTheirFirstTen) {
  const std::vector<double> same{0.5, 0.25, 1};
  // Stored without vectors, so they add no pairs, while the copies above are hours old and add no
  // stale notes. The ages rise with i, so the ten newest are 0 to 9.
  for (int i = 0; i < 6; ++i) put(Stored("copy " + std::to_string(i), (i + 1) * 1h).vec(same));
  for (int i = 0; i < 12; ++i) put(Stored("in progress " + std::to_string(i), (8 * 24h) + i * 1h));

  const auto reply = nlohmann::json::parse(call("POST", "/consolidate/decay").body);
  EXPECT_EQ(reply["near_duplicates"].size(), 10u);  // of 15 pairs
  ASSERT_EQ(reply["stale_state"].size(), 10u);
  EXPECT_EQ(reply["stale_state"][0]["excerpt"], "in progress 0");
  EXPECT_EQ(reply["stale_state"][9]["excerpt"], "in progress 9");
}

TEST_F(HygieneRoutes, OnlyTheNewestFourHundredEmbeddingsAreCompared) {
  constexpr std::size_t kDims = 400;
  // Vectors on different axes have cosine 0, so the unique memories, on axes 0 to 398, pair with
  // nothing. Only the twins, both on axis 399, could be reported.
  auto one_hot = [](std::size_t i) {
    std::vector<double> v(kDims, 0.0);
    v[i] = 1.0;
    return v;
  };
  // The oldest two are identical but the 399 newer ones push one of them out of the window.
  put(Stored("old twin a", 1000h).vec(one_hot(399)));
  // One hour newer than its twin, so it is the 400th newest of 401 embeddings and the last one
  // compared; the twin at 1000 h falls outside.
  put(Stored("old twin b", 999h).vec(one_hot(399)));
  for (std::size_t i = 0; i < 399; ++i) {
    put(Stored("unique " + std::to_string(i), std::chrono::seconds(i + 1)).vec(one_hot(i)));
  }
  const auto reply = nlohmann::json::parse(call("POST", "/consolidate/decay").body);
  EXPECT_EQ(reply["near_duplicates"], nlohmann::json::array());
}

// A pass that finds nothing to do is still a run: it leaves a row with zero counts, not nulls, and
// sends one event.
TEST_F(HygieneRoutes, EmptyVaultDecayStillRecordsAndAnnounces) {
  const http::Response r = call("POST", "/consolidate/decay");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body,
            "{\"decayed\":0,\"message\":\"Strengthened 0 tovrels, decayed 0\",\"near_duplicates\":[],\"ok\":true,"
            "\"stale_state\":[],\"strengthened\":0}");
  EXPECT_EQ(rows("SELECT episodes_processed, semantics_created, tovrels_decayed FROM consolidation_runs"),
            (Rows{{"0", "0", "0"}}));
  EXPECT_EQ(drain_events().size(), 1u);
}

// Sets a memory on each side of both limits: five retrievals promote and four do not, a dream of
// strength 0.01 is pruned and one of 0.05 stays.
TEST_F(HygieneRoutes, WeeklyPromotesPrunesRecordsAndAnnounces) {
  const std::string promoted = put(Stored("often retrieved", 24h).retrieved(5));
  const std::string kept = put(Stored("retrieved four times", 24h).retrieved(4));
  const std::string pruned =
      put(Stored("faded dream", 24h).dream().strong(0.01));
  put(Stored("weak but kept", 24h).dream().strong(0.05));

  // The body is broken JSON under a JSON content type and must be ignored here as well.
  http::Response r = call("POST", "/consolidate/weekly", {{"content-type", "application/json"}}, "[1,2");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.body, "{\"message\":\"Promoted 1 tovrels to semantic, pruned 1 imagined\",\"ok\":true,\"promoted\":1,"
                    "\"pruned\":1}");
  // Promotion changes the source along with the layer; the memory that stays episodic keeps its
  // "interaction".
  EXPECT_EQ(rows("SELECT id, layer, source FROM tovrels WHERE id IN ('" + promoted + "', '" + kept + "') "
                 "ORDER BY retrievals DESC"),
            (Rows{{promoted, "semantic", "consolidation"}, {kept, "episodic", "interaction"}}));
  // Pruning must leave a tombstone for the dream, and promotion none.
  EXPECT_EQ(rows("SELECT id FROM tombstones"), (Rows{{pruned}}));

  // Nothing left to do: still a run and an event, with zero counts.
  now_ += 1s;
  // The clock has moved one second because the run id is made from the time: without the step both
  // runs would be called weekly_1767225600000.
  r = call("POST", "/consolidate/weekly");
  EXPECT_EQ(r.body, "{\"message\":\"Promoted 0 tovrels to semantic, pruned 0 imagined\",\"ok\":true,\"promoted\":0,"
                    "\"pruned\":0}");

  const auto events = drain_events();
  ASSERT_EQ(events.size(), 2u);
  const auto* first = std::get_if<ConsolidationEvent>(&events[0]);
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->promoted, 1u);
  EXPECT_EQ(first->pruned, 1u);
  EXPECT_EQ(first->timestamp, "2026-01-01T00:00:00+00:00");

  // Newest run first. For a weekly run episodes_processed is promoted + pruned, here 1 + 1 = 2,
  // and tovrels_decayed stays null because the pass decays nothing.
  EXPECT_EQ(call("GET", "/consolidate/history").body,
            "{\"runs\":["
            "{\"episodes_processed\":0,\"id\":\"weekly_1767225601000\",\"notes\":\"Weekly consolidation: promoted 0, "
            "pruned 0\",\"run_at\":\"2026-01-01T00:00:01+00:00\",\"semantics_created\":0,\"tovrels_decayed\":null,"
            "\"type\":\"weekly\"},"
            "{\"episodes_processed\":2,\"id\":\"weekly_1767225600000\",\"notes\":\"Weekly consolidation: promoted 1, "
            "pruned 1\",\"run_at\":\"2026-01-01T00:00:00+00:00\",\"semantics_created\":1,\"tovrels_decayed\":null,"
            "\"type\":\"weekly\"}]}");
}

TEST_F(HygieneRoutes, KeepAllOnlyWhenTheJsonValueTrue) {
  struct Case {
    const char* config;
    bool skipped;
  };
  // The text "true" and the number 1 do not switch keep_all on. The last case shows that turning
  // the automatic passes off does not stop one that is asked for by request.
  const Case cases[] = {
      {R"({"schedule":{"keep_all":true}})", true},
      {R"({"schedule":{"keep_all":"true"}})", false},
      {R"({"schedule":{"keep_all":1}})", false},
      {R"({"schedule":{"keep_all":false,"auto_decay":false,"auto_consolidation":false}})", false},
  };
  // Old enough to decay and retrieved often enough to be promoted, so each pass has exactly one
  // thing to do unless it is skipped.
  const std::string old_id = put(Stored("ten days old", 240h).retrieved(6));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.config);
    write_config(c.config);
    // Undoes the case before: a memory that is already semantic would not be promoted again, and
    // the count of 1 below would fail.
    ASSERT_TRUE(exec("UPDATE tovrels SET strength = 1.0, layer = 'episodic', retrievals = 6"));
    ASSERT_TRUE(exec("DELETE FROM consolidation_runs"));
    now_ += 1s;

    const http::Response decay = call("POST", "/consolidate/decay");
    const http::Response weekly = call("POST", "/consolidate/weekly");
    ASSERT_EQ(decay.status, 200u);
    ASSERT_EQ(weekly.status, 200u);
    if (c.skipped) {
      EXPECT_EQ(decay.body,
                "{\"decayed\":0,\"message\":\"Keep-all is enabled \u2014 decay skipped. Turn it off in Settings \u2192 "
                "Vault to decay.\",\"near_duplicates\":[],\"ok\":true,\"skipped\":\"keep_all\",\"stale_state\":[],"
                "\"strengthened\":0}");
      EXPECT_EQ(weekly.body,
                "{\"message\":\"Keep-all is enabled \u2014 consolidation skipped. Turn it off in Settings \u2192 Vault "
                "to consolidate.\",\"ok\":true,\"promoted\":0,\"pruned\":0,\"skipped\":\"keep_all\"}");
      // A skipped pass answers 200 but must leave no trace: the strength and layer are unchanged,
      // and there is no run row and no event.
      EXPECT_EQ(rows("SELECT strength, layer FROM tovrels"), (Rows{{"1.000000", "episodic"}}));
      EXPECT_TRUE(rows("SELECT id FROM consolidation_runs").empty());
      EXPECT_TRUE(drain_events().empty());
    } else {
      EXPECT_EQ(nlohmann::json::parse(decay.body)["decayed"], 1);
      EXPECT_EQ(nlohmann::json::parse(weekly.body)["promoted"], 1);
      // One row from each pass. Both ran at the same clock time, and the "decay_" and "weekly_"
      // prefixes keep their ids apart.
      EXPECT_EQ(rows("SELECT count(*) FROM consolidation_runs"), (Rows{{"2"}}));
      EXPECT_EQ(drain_events().size(), 2u);
    }
  }
  (void)old_id;
}

// What a failed pass leaves behind, and the warning about an unwritable run row, are the
// passes' own tests (hygiene/tests).
TEST_F(HygieneRoutes, DecayFailureAnswers500) {
  // The trigger fires only when a strength is updated, so the vault needs a memory that is due to
  // decay; an empty one would answer 200.
  put(Stored("ten days old", 240h));
  ASSERT_TRUE(
      exec("CREATE TRIGGER refuse_decay BEFORE UPDATE OF strength ON tovrels BEGIN SELECT RAISE(ABORT, 'decay "
           "refused'); END;"));
  const http::Response r = call("POST", "/consolidate/decay");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"internal_error\",\"message\":\"Database error: decay refused\"}}");
}

TEST_F(HygieneRoutes, WeeklyFailureAnswers500) {
  // Nine retrievals make the promotion certain, so the pass reaches the layer update that the
  // trigger refuses.
  put(Stored("often retrieved", 24h).retrieved(9));
  ASSERT_TRUE(
      exec("CREATE TRIGGER refuse_promotion BEFORE UPDATE OF layer ON tovrels BEGIN SELECT RAISE(ABORT, 'no "
           "promotion'); END;"));
  const http::Response r = call("POST", "/consolidate/weekly");
  EXPECT_EQ(r.status, 500u);
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"internal_error\",\"message\":\"Database error: no promotion\"}}");
}

// The run row is a record of the pass, not part of its result: when the row cannot be written,
// both replies are still 200 and the decay count stands.
TEST_F(HygieneRoutes, UnwritableRunRowLeavesTheRepliesStanding) {
  put(Stored("ten days old", 240h));
  ASSERT_TRUE(
      exec("CREATE TRIGGER refuse_runs BEFORE INSERT ON consolidation_runs BEGIN SELECT RAISE(ABORT, 'runs are "
           "read-only'); END;"));
  const http::Response decay = call("POST", "/consolidate/decay");
  const http::Response weekly = call("POST", "/consolidate/weekly");
  EXPECT_EQ(decay.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(decay.body)["decayed"], 1);
  EXPECT_EQ(weekly.status, 200u);
  EXPECT_EQ(nlohmann::json::parse(weekly.body)["ok"], true);
}

// The type comes from the start of the id: "decayed" counts as decay and "narr" as narratives,
// while "nar", the empty id and "garbled" fall back to weekly. Null counts stay null instead of
// becoming 0, a "Z" is shown as "+00:00", and the fraction .250 is kept.
TEST_F(HygieneRoutes, HistoryTypesOrderAndStoredValues) {
  ASSERT_TRUE(
      exec("INSERT INTO consolidation_runs (id, run_at, episodes_processed, semantics_created, tovrels_decayed, notes) "
           "VALUES "
           "('decay_1767139200000', '2025-12-31T00:00:00+00:00', 7, 1, 6, 'Daily hygiene: strengthened 1, decayed 6'),"
           "('decayed', '2025-12-30T00:00:00Z', NULL, NULL, NULL, NULL),"
           "('narr', '2025-12-29T12:00:00.250+00:00', 3, 1, NULL, 'n'),"
           "('nar', '2025-12-29T00:00:00+00:00', NULL, NULL, NULL, NULL),"
           "('', '2025-12-28T00:00:00+00:00', NULL, NULL, NULL, NULL),"
           "('garbled', 'yesterday', 1, NULL, NULL, NULL)"));
  const http::Response r = call("GET", "/consolidate/history");
  ASSERT_EQ(r.status, 200u) << r.body;
  // Builds one expected run from raw JSON pieces: `counts` and `notes` go in unquoted so that they
  // can be null, and `type` carries the last three members, which follow run_at in name order.
  auto run = [](const char* id, const char* run_at, const char* counts, const char* notes, const char* type) {
    return std::string("{\"episodes_processed\":") + counts + ",\"id\":\"" + id + "\",\"notes\":" + notes +
           ",\"run_at\":\"" + run_at + "\"," + type + "}";
  };
  // "yesterday" sorts after every date text, and is shown as the time of reading.
  EXPECT_EQ(r.body,
            "{\"runs\":[" +
                run("garbled", "2026-01-01T00:00:00+00:00", "1", "null",
                    "\"semantics_created\":null,\"tovrels_decayed\":null,\"type\":\"weekly\"") + "," +
                run("decay_1767139200000", "2025-12-31T00:00:00+00:00", "7",
                    "\"Daily hygiene: strengthened 1, decayed 6\"",
                    "\"semantics_created\":1,\"tovrels_decayed\":6,\"type\":\"decay\"") + "," +
                run("decayed", "2025-12-30T00:00:00+00:00", "null", "null",
                    "\"semantics_created\":null,\"tovrels_decayed\":null,\"type\":\"decay\"") + "," +
                run("narr", "2025-12-29T12:00:00.250+00:00", "3", "\"n\"",
                    "\"semantics_created\":1,\"tovrels_decayed\":null,\"type\":\"narratives\"") + "," +
                run("nar", "2025-12-29T00:00:00+00:00", "null", "null",
                    "\"semantics_created\":null,\"tovrels_decayed\":null,\"type\":\"weekly\"") + "," +
                run("", "2025-12-28T00:00:00+00:00", "null", "null",
                    "\"semantics_created\":null,\"tovrels_decayed\":null,\"type\":\"weekly\"") + "]}");
}

TEST_F(HygieneRoutes, HistoryShowsTheFiftyNewest) {
  EXPECT_EQ(call("GET", "/consolidate/history").body, "{\"runs\":[]}");
  // Sixty runs one minute apart, of which the newest fifty are 59 down to 10; the ten oldest are
  // dropped.
  for (int i = 0; i < 60; ++i) {
    char id[32];
    std::snprintf(id, sizeof id, "weekly_%02d", i);
    ASSERT_TRUE(exec(std::string("INSERT INTO consolidation_runs (id, run_at) VALUES ('") + id + "', '" +
                     format_store_time(T() + std::chrono::minutes(i)) + "')"));
  }
  const auto runs = nlohmann::json::parse(call("GET", "/consolidate/history").body)["runs"];
  ASSERT_EQ(runs.size(), 50u);
  EXPECT_EQ(runs.front()["id"], "weekly_59");
  EXPECT_EQ(runs.back()["id"], "weekly_10");
}

TEST_F(HygieneRoutes, UnreadableHistoryRowAnswers500) {
  // SQLite takes the text 'many' here although a count belongs there, so the insert succeeds and
  // the failure comes only when the history reads the row. One such row fails the whole reply
  // instead of being left out.
  ASSERT_TRUE(
      exec("INSERT INTO consolidation_runs (id, run_at, episodes_processed) VALUES ('weekly_1', "
           "'2026-01-01T00:00:00+00:00', 'many')"));
  const http::Response r = call("GET", "/consolidate/history");
  EXPECT_EQ(r.status, 500u);
  const auto body = nlohmann::json::parse(r.body);
  EXPECT_EQ(body["error"]["code"], "internal_error");
  EXPECT_TRUE(body["error"]["message"].get<std::string>().starts_with("Database error: ")) << r.body;
}

}  // namespace
}  // namespace tovrel
