// POST /memories/search in-process through the router, on a real vault in a scratch directory:
// the modes and their scores, layers and the quarantine rule, tags and novelty tags, limits,
// re-sorts, the novelty counters, the ledger rows and the body readers; and the listing of a layer,
// by a search or an export, under way while other requests are answered, and a search's listing
// stopped by its deadline or its client's leaving.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/router.hpp"
#include "tovrel-format/store_save.hpp"
#include "routes/export_import.hpp"
#include "routes/memories.hpp"
#include "routes/search.hpp"
#include "support/fake_embedder.hpp"
#include "support/http_drive.hpp"
#include "support/shared_vault.hpp"
#include "support/temp_env.hpp"
#include "tovrel-format/adapter.hpp"
#include "tovrel-embed/embedder.hpp"
#include "tovrel-format/qem.hpp"
#include "tovrel-format/store.hpp"

// g++ 12 warns about members left out of a designated initializer even when they have default
// member initializers; the fixtures below rely on those defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovrel {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Vectors by exact text, {0, 0} for any other text.
std::shared_ptr<testing::FakeEmbedder> fixed_embedder() {
  auto embedder = std::make_shared<testing::FakeEmbedder>();
  embedder->model = "fixed";
  return embedder;
}

struct Mem {
  std::string content;
  double strength = 1.0;
  int age_s = 0;  // seconds before the base time
  Layer layer = Layer::Episodic;
  bool imagined = false;
  bool grounded = false;
  std::vector<std::string> tags;
  std::optional<std::vector<double>> embedding;
};

class SearchRouteTest : public test::SharedVaultTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::SharedVaultTest::SetUp());
    state_.qem = std::make_shared<QemFilter>();
    rebuild();
  }
  void rebuild() {
    http::RouterParts parts;
    parts.routes = search_routes(state_);
    parts.auth = http::make_auth_state(std::nullopt, true);
    parts.allowed_origins = std::make_shared<const http::AllowedOrigins>();
    handler = http::build_router(std::move(parts));
  }
  void use_embedder() {
    embedder = fixed_embedder();
    state_.embedder = embedder;
    rebuild();
  }

  std::string add(const Mem& m) {
    Tovrel t = m.imagined ? Tovrel::make_imagined(m.content, json::object())
                          : Tovrel::make(m.content, SourceKind::Interaction, json::object());
    t.layer = m.layer;
    t.strength = m.strength;
    t.grounded = m.grounded;
    t.tags = m.tags;
    t.created_at = base_ - std::chrono::seconds(m.age_s);
    t.modified_at = t.created_at;
    SaveOptions save;
    save.apply_capture_checks = false;
    if (m.embedding) {
      save.embedding = m.embedding;
      save.embedding_model = "fixed";
    }
    auto saved = store_->with_connection([&](sql::Connection& c) { return save_tovrel(c, t, save); });
    EXPECT_TRUE(saved.has_value());
    return t.id;
  }

  http::Response post(const std::string& body, std::string content_type = "application/json",
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    headers.emplace_back("content-type", std::move(content_type));
    return testing::run(handler, testing::make_request("POST", "/memories/search", std::move(headers), body));
  }
  json search(const json& body) {
    const http::Response r = post(body.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body);
  }
  static std::vector<std::string> ids(const json& reply) {
    std::vector<std::string> out;
    for (const auto& v : reply["results"]) out.push_back(v["id"].get<std::string>());
    return out;
  }
  static double score_of(const json& reply, const std::string& id) {
    for (const auto& v : reply["results"])
      if (v["id"] == id) return v["score"].get<double>();
    ADD_FAILURE() << "no result " << id;
    return -1;
  }
  http::Handler handler;
  std::shared_ptr<testing::FakeEmbedder> embedder;
  UtcTime base_ = UtcTime{} + std::chrono::seconds(1'800'000'000);
};

TEST_F(SearchRouteTest, Fts5ScoresByPositionAndStrength) {
  const std::string a = add({.content = "orchid orchid orchid", .strength = 1.0, .age_s = 5});
  const std::string b = add({.content = "orchid among many other words of a long sentence here", .strength = 0.8});
  add({.content = "unrelated text"});
  const json r = search({{"query", "orchid"}, {"search_mode", "fts5"}});
  EXPECT_EQ(r["search_type"], "fts5");
  ASSERT_EQ(ids(r), (std::vector<std::string>{a, b}));
  EXPECT_EQ(score_of(r, a), 1.5);
  EXPECT_EQ(score_of(r, b), 1.05);
  EXPECT_EQ(r["total"], 2);
  EXPECT_EQ(r["vault_total"], 3);
  EXPECT_FALSE(r.contains("vault_id"));
  // Members in declared order.
  const std::string raw = post(R"({"query":"orchid","search_mode":"fts5"})").body;
  EXPECT_LT(raw.find("\"results\""), raw.find("\"total\""));
  EXPECT_LT(raw.find("\"vault_total\""), raw.find("\"search_type\""));
  EXPECT_LT(raw.find("\"search_type\""), raw.find("\"took_ms\""));
}

TEST_F(SearchRouteTest, HybridAndVectorScores) {
  use_embedder();
  embedder->vectors["orchid"] = {0.0, 1.0};
  const std::string both = add({.content = "orchid", .strength = 1.0, .embedding = std::vector<double>{3.0, 4.0}});
  const std::string vec_only = add({.content = "lily", .strength = 1.0, .embedding = std::vector<double>{4.0, 3.0}});

  // Mode auto with an embedder is hybrid.
  const json hybrid = search({{"query", "orchid"}});
  EXPECT_EQ(hybrid["search_type"], "hybrid");
  EXPECT_EQ(score_of(hybrid, both), 1.5 * 0.4 + 0.6 * 0.8);
  EXPECT_EQ(score_of(hybrid, vec_only), 0.6 * 0.6);
  EXPECT_EQ(ids(hybrid), (std::vector<std::string>{both, vec_only}));

  const json vector = search({{"query", "orchid"}, {"search_mode", "vector"}});
  EXPECT_EQ(vector["search_type"], "vector");
  EXPECT_EQ(score_of(vector, both), 0.8);
  EXPECT_EQ(score_of(vector, vec_only), 0.6);

  // fts5 never embeds.
  const int calls = embedder->calls;
  const json fts = search({{"query", "orchid"}, {"search_mode", "fts5"}});
  EXPECT_EQ(embedder->calls, calls);
  EXPECT_EQ(ids(fts), (std::vector<std::string>{both}));

  // vector_query replaces the query; an empty one skips the vector part.
  const json layer = search({{"layer", "episodic"}, {"vector_query", "orchid"}, {"search_mode", "vector"}});
  EXPECT_EQ(layer["search_type"], "layer");
  const json empty_vq = search({{"query", "orchid"}, {"vector_query", ""}, {"search_mode", "vector"}});
  EXPECT_EQ(empty_vq["search_type"], "list");
  EXPECT_TRUE(empty_vq["results"].empty());
  // An unknown mode takes neither part.
  const json other = search({{"query", "orchid"}, {"search_mode", "semantic"}});
  EXPECT_EQ(other["search_type"], "list");
  EXPECT_TRUE(other["results"].empty());
}

TEST_F(SearchRouteTest, FailedEmbeddingOrVectorSearchKeepsTheHybridTextWeight) {
  use_embedder();
  embedder->fail = true;
  const std::string a = add({.content = "orchid"});
  testing::LogCapture logs;
  const http::Response r = post(R"({"query":"orchid"})");
  ASSERT_EQ(r.status, 200u);
  EXPECT_NE(r.body.find("\"score\":0.6000000000000001"), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("\"search_type\":\"fts5\""), std::string::npos);
  EXPECT_EQ(logs.matching("Embedding generation failed: model files missing").size(), 1u);

  // The query embeds, but the vector search cannot read the embeddings.
  embedder->fail = false;
  embedder->vectors["orchid"] = {1.0, 0.0};
  ASSERT_TRUE(exec("DROP TABLE tovrel_embeddings"));
  const http::Response unread = post(R"({"query":"orchid"})");
  ASSERT_EQ(unread.status, 200u);
  EXPECT_NE(unread.body.find("\"score\":0.6000000000000001"), std::string::npos) << unread.body;
  EXPECT_NE(unread.body.find("\"search_type\":\"fts5\""), std::string::npos);
  EXPECT_EQ(logs.matching("Vector search failed: ").size(), 1u);
  (void)a;
}

TEST_F(SearchRouteTest, LayersAndTheQuarantineRule) {
  const std::string episodic = add({.content = "plain episode"});
  const std::string quarantined = add({.content = "dreamt idea", .strength = 0.5, .layer = Layer::Imagined, .imagined = true});
  const std::string grounded = add({.content = "grounded idea", .strength = 0.4, .layer = Layer::Imagined, .imagined = true,
                                    .grounded = true});
  const std::string semantic = add({.content = "a fact", .layer = Layer::Semantic});
  struct Case {
    json body;
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {{{"layer", "imagined"}}, {quarantined, grounded}},  // strongest first, quarantined included
      {{{"layer", "imagined"}, {"quarantined", false}}, {grounded}},
      {{{"layer", "episodic"}}, {episodic}},
      {{{"layer", "semantic"}}, {semantic}},
      {{{"quarantined", true}}, {quarantined}},
      {{{"quarantined", nullptr}, {"search_mode", "fts5"}}, {}},  // null reads as absent: quarantined left out
  };
  for (const auto& c : cases) {
    const json r = search(c.body);
    if (c.body.contains("layer")) {
      EXPECT_EQ(r["search_type"], "layer") << c.body;
      EXPECT_EQ(ids(r), c.expected) << c.body;
    } else if (!c.expected.empty()) {
      EXPECT_EQ(ids(r), c.expected) << c.body;
    } else {
      EXPECT_EQ(r["results"].size(), 3u) << c.body;
    }
  }
  const http::Response bad = post(R"({"layer":"Episodic"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(json::parse(bad.body),
            json::parse(R"({"error":{"code":"invalid_layer","message":"Unknown memory layer: Episodic. Valid layers: episodic, semantic, imagined"}})"));
}

// A listing that stops in its first step until the test lets it go: `hook` goes into the route's
// settings, `reached` is ready once the step is there.
struct HeldFirstStep {
  std::promise<void> reached;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> steps{0};
  const std::function<void()> hook = [this] {
    if (steps++ != 0) return;
    reached.set_value();
    released.wait();
  };
};

// The router of `routes` served on a thread of its own, as the front end would serve it, until
// this goes.
class Serving {
 public:
  explicit Serving(std::vector<http::Route> routes) {
    http::RouterParts parts;
    parts.routes = std::move(routes);
    parts.auth = http::make_auth_state(std::nullopt, true);
    parts.allowed_origins = std::make_shared<const http::AllowedOrigins>();
    served_ = http::build_router(std::move(parts));
    thread_ = std::thread([this] { ioc_.run(); });
  }
  ~Serving() {
    work_.reset();
    thread_.join();
  }
  std::future<http::Response> send(http::Request& request) {
    return boost::asio::co_spawn(ioc_, testing::call_handler(served_, request), boost::asio::use_future);
  }

 private:
  http::Handler served_;
  boost::asio::io_context ioc_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_ = boost::asio::make_work_guard(ioc_);
  std::thread thread_;
};

// A layer is listed by strength from every one of its rows, which for thousands of long memories
// takes a second: meanwhile the daemon goes on. A search and an export by layer, each held after
// the first step of its listing (a row a step), while a capture and a fetch, both of which take the
// store lock, are sent on the one thread that serves requests here: both are answered, and then
// the listing, whole and in order, once let go. Had the listing held the store lock (the search),
// or that thread (the search and the export), neither would be answered before it.
TEST_F(SearchRouteTest, ACaptureAndAFetchAreAnsweredWhileALayerIsBeingListed) {
  const std::string weak = add({.content = "weak fact", .strength = 0.5, .layer = Layer::Semantic});
  const std::string strong = add({.content = "strong fact", .strength = 1.5, .layer = Layer::Semantic});
  const std::string middle = add({.content = "middle fact", .strength = 1.0, .layer = Layer::Semantic});
  add({.content = "an episode", .strength = 2.0});
  const std::vector<std::string> layer_order = {strong, middle, weak};
  const std::vector<std::pair<std::string, std::string>> json_body = {{"content-type", "application/json"}};

  for (const std::string path : {"/memories/search", "/export"}) {
    SCOPED_TRACE(path);
    HeldFirstStep step;
    std::vector<http::Route> routes =
        search_routes(state_, SearchSettings{.listing_rows = 1, .after_listing_step = step.hook});
    for (http::Route& route : memory_routes(state_)) routes.push_back(std::move(route));
    for (http::Route& route :
         export_import_routes(state_, ExportSettings{.select_rows = 1, .after_select_step = step.hook})) {
      routes.push_back(std::move(route));
    }
    Serving serving(std::move(routes));
    http::Request listing = testing::make_request("POST", path, json_body, R"({"layer":"semantic"})");
    http::Request capture =
        testing::make_request("POST", "/memories", json_body, "{\"content\":\"captured beside a listing by " + path + "\"}");
    http::Request fetch = testing::make_request("GET", "/memories/" + weak);

    std::future<http::Response> listed = serving.send(listing);
    step.reached.get_future().wait();
    std::future<http::Response> captured = serving.send(capture);
    std::future<http::Response> fetched = serving.send(fetch);
    // A liveness bound only: both are answered in milliseconds unless they wait for the listing.
    const bool answered = captured.wait_for(60s) == std::future_status::ready &&
                          fetched.wait_for(60s) == std::future_status::ready;
    EXPECT_TRUE(answered) << "a request waited for the listing of a layer";
    EXPECT_NE(listed.wait_for(0s), std::future_status::ready);
    step.release.set_value();
    const http::Response listed_reply = listed.get();
    const http::Response capture_reply = captured.get();
    const http::Response fetch_reply = fetched.get();
    EXPECT_EQ(capture_reply.status, 200u) << capture_reply.body;
    EXPECT_EQ(fetch_reply.status, 200u) << fetch_reply.body;
    ASSERT_EQ(listed_reply.status, 200u) << listed_reply.body;
    std::vector<std::string> listed_ids;
    if (path == "/export") {
      testing::CollectingWriter document;
      testing::run_stream(listed_reply, document);
      const json exported = json::parse(document.text);
      for (const auto& m : exported["memories"]) listed_ids.push_back(m["id"].get<std::string>());
    } else {
      const json reply = json::parse(listed_reply.body);
      EXPECT_EQ(reply["search_type"], "layer");
      listed_ids = ids(reply);
    }
    EXPECT_EQ(listed_ids, layer_order);
  }
}

// A client of the front end that can leave while its request is under way.
class LeavingClient final : public http::RequestLink {
 public:
  std::stop_token client_gone() override { return gone_.get_token(); }
  void release_body() override {}
  void leave() { gone_.request_stop(); }

 private:
  std::stop_source gone_;
};

// A search by layer past its deadline answers 503 with Retry-After, as an export whose turn does
// not come in time, and reads no step of the listing; one whose client leaves while its listing
// is held at its first step (a row a step) gives up (a status only the log sees) and reads no
// further step. The deadline is already past when the request arrives, so that no machine's load
// can let the listing finish before it: the deadline and the client's leaving stop the listing
// through the same token, which the second case shows stopping it under way.
TEST_F(SearchRouteTest, AListingOfALayerStopsAtTheDeadlineOrWhenTheClientLeaves) {
  for (const char* content : {"first fact", "second fact", "third fact"}) add({.content = content, .layer = Layer::Semantic});
  struct Case {
    const char* what;
    std::chrono::milliseconds deadline;
    bool leaves;
    unsigned status;
    int steps;  // of the listing read
  };
  for (const Case& c : {Case{"the deadline has passed", 0ms, false, 503u, 0},
                        Case{"the client leaves", std::chrono::minutes(10), true, http::kClientGoneStatus, 1}}) {
    SCOPED_TRACE(c.what);
    HeldFirstStep step;
    Serving serving(search_routes(
        state_, SearchSettings{.listing_rows = 1, .after_listing_step = step.hook, .deadline = c.deadline}));
    LeavingClient client;
    http::Request search = testing::make_request("POST", "/memories/search", {{"content-type", "application/json"}},
                                                 R"({"layer":"semantic"})");
    search.link = &client;
    std::future<http::Response> answered = serving.send(search);
    if (c.leaves) {
      // Held at its first step (or, should the search fail, answered before it: no step to hold).
      std::future<void> holding = step.reached.get_future();
      while (holding.wait_for(10ms) != std::future_status::ready &&
             answered.wait_for(0s) != std::future_status::ready) {
      }
      client.leave();
    }
    step.release.set_value();
    const http::Response reply = answered.get();
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(step.steps.load(), c.steps) << "the listing went on";
    if (c.status == 503u) {
      EXPECT_EQ(reply.headers.get("retry-after").value_or(""), "1");
      EXPECT_EQ(json::parse(reply.body)["error"]["code"], "unavailable");
    }
  }
}

TEST_F(SearchRouteTest, ListingLimitsOffsetAndCounters) {
  for (int i = 0; i < 105; ++i) add({.content = std::string{"memory number "} + std::to_string(i), .age_s = i});
  const json all = search(json::object());
  EXPECT_EQ(all["search_type"], "list");
  EXPECT_EQ(all["results"].size(), 20u);
  EXPECT_EQ(all["total"], 20);
  EXPECT_EQ(all["results"][0]["content"], "memory number 0");
  // auto without an embedder is fts5: no hybrid factor.
  EXPECT_EQ(all["results"][0]["score"], 1.5);

  EXPECT_EQ(search({{"limit", 500}})["results"].size(), 100u);
  const json offset = search({{"offset", 10}, {"limit", 1}});
  EXPECT_EQ(offset["results"][0]["content"], "memory number 10");

  const auto misses = state_.qem->misses();
  const auto rows = scalar("SELECT COUNT(*) FROM access_events");
  const json none = search({{"limit", 0}});
  EXPECT_TRUE(none["results"].empty());
  EXPECT_EQ(none["total"], 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM access_events"), rows);
  EXPECT_EQ(state_.qem->misses(), misses + 1);
}

TEST_F(SearchRouteTest, LedgerRowsNameTheClientAndVaultIdIsReported) {
  add({.content = "orchid one"});
  add({.content = "orchid two", .age_s = 1});
  auto keys = std::make_shared<SyncKeys>();
  keys->vault_id = "vault-abc";
  state_.sync_keys = keys;
  rebuild();
  const http::Response r = post(R"({"query":"orchid"})", "application/json", {{"x-tovrel-client", "tester"}});
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(json::parse(r.body)["vault_id"], "vault-abc");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM access_events WHERE op = 'search_hit' AND client = 'tester'"), 2);
  // The ledger rows commit unsynced; the vault's connection must be back to synced commits
  // (FULL), or every later save would lose its durability too.
  EXPECT_EQ(scalar("PRAGMA synchronous"), 2);
}

TEST_F(SearchRouteTest, NoveltyTagsAndTagPaths) {
  const std::string tagged = add({.content = "tagged memory", .tags = {"garden"}});
  const std::string named = add({.content = "novel memory", .age_s = 10});
  Tovrel copy;
  copy.id = named;
  copy.content = "novel memory";
  copy.layer = Layer::Episodic;
  copy.strength = 1.0;
  state_.qem->qem_observe(to_recall_candidate(std::move(copy)));
  char hex[16];
  std::snprintf(hex, sizeof hex, "%X", qem_code("novel memory", Layer::Episodic));
  const std::string tag = std::string("qem:0x") + hex;  // upper-case digits name the code too

  const json tags_only = search({{"tags", {"garden", tag}}});
  EXPECT_EQ(tags_only["search_type"], "tags+qem_associative");
  // The tag filter needs every tag, so only the novelty memory comes back.
  EXPECT_EQ(ids(tags_only), (std::vector<std::string>{named}));
  EXPECT_EQ(score_of(tags_only, named), 3.0);
  EXPECT_EQ(scalar("SELECT retrievals FROM tovrels WHERE id = '" + named + "'"), 1);

  // Two tags naming the same memory count it once.
  const json twice = search({{"tags", {tag, tag}}, {"search_mode", "fts5"}});
  EXPECT_EQ(score_of(twice, named), 3.0);
  const auto hits = state_.qem->hits();
  const json with_query = search({{"query", "novel"}, {"tags", {tag}}, {"search_mode", "fts5"}});
  EXPECT_EQ(with_query["search_type"], "qem_associative");
  EXPECT_GT(score_of(with_query, named), 3.0);
  EXPECT_EQ(state_.qem->hits(), hits + 1);

  // Malformed novelty tags name nothing.
  for (const char* t : {"qem:0x", "qem:0xZZ", "QEM:0x1"}) {
    EXPECT_EQ(search({{"tags", {t}}})["search_type"], "tags") << t;
  }
  EXPECT_EQ(search({{"tags", {"garden"}}})["results"].size(), 1u);
  const json empty_tags = search({{"tags", json::array()}});
  EXPECT_EQ(empty_tags["search_type"], "tags");
  EXPECT_EQ(empty_tags["results"].size(), 2u);
  // A query of spaces lists the newest, not the tagged ones.
  const json spaces = search({{"query", "   "}, {"tags", {"garden"}}, {"search_mode", "fts5"}});
  EXPECT_EQ(spaces["search_type"], "list");
  EXPECT_EQ(spaces["results"].size(), 2u);
  (void)tagged;
}

TEST_F(SearchRouteTest, MinStrengthFiltersAfterTheCutAndSortByResorts) {
  const std::string weak_new = add({.content = "orchid a", .strength = 0.2, .age_s = 0});
  const std::string strong_old = add({.content = "orchid b", .strength = 0.9, .age_s = 100});
  const std::string mid = add({.content = "orchid c", .strength = 0.6, .age_s = 50});
  const json filtered = search({{"min_strength", 0.5}, {"limit", 2}});
  // The two newest are kept by the limit, then the weak one is dropped.
  EXPECT_EQ(filtered["total"], 2);
  EXPECT_EQ(ids(filtered), (std::vector<std::string>{mid}));

  EXPECT_EQ(ids(search({{"sort_by", "strength"}})), (std::vector<std::string>{strong_old, mid, weak_new}));
  EXPECT_EQ(ids(search({{"sort_by", "recency"}, {"query", "orchid"}, {"search_mode", "fts5"}})),
            (std::vector<std::string>{weak_new, mid, strong_old}));
}

TEST_F(SearchRouteTest, BodyRejections) {
  struct Case {
    std::string body;
    std::string content_type;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {R"({"limit":null})", "application/json", 422}, {R"({"limit":-1})", "application/json", 422},
      {R"({"limit":"5"})", "application/json", 422},  {R"({"limit":1.5})", "application/json", 422},
      {R"({"query":"a","query":"b"})", "application/json", 422}, {R"({"query":)", "application/json", 400},
      {R"({})", "text/plain", 415},
  };
  for (const auto& c : cases) {
    const http::Response r = post(c.body, c.content_type);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_NE(r.body.find("\"bad_request\""), std::string::npos) << c.body;
  }
  EXPECT_EQ(post(R"({"query":null,"quarantined":null,"other":1})").status, 200u);
}

}  // namespace
}  // namespace tovrel
