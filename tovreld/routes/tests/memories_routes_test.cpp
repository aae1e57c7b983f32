// The memory routes driven in-process through the router, on a real (machine-keyed) vault in a
// scratch directory: capture outcomes, fetch with its ledger row, patch (with the re-embedding of
// changed content), delete, ground and mark-noise, hand-made links, related memories.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "http/router.hpp"
#include "routes/memories.hpp"
#include "routes/memory_links.hpp"
#include "tovrel-format/store_save.hpp"
#include "support/embed_test_support.hpp"
#include "support/fake_embedder.hpp"
#include "support/http_drive.hpp"
#include "support/shared_vault.hpp"
#include "support/temp_env.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-embed/embedder.hpp"
#include "tovrel-format/qem.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tovrel.hpp"

namespace tovrel {
namespace {

using nlohmann::json;

// Distinct texts of distinct lengths point in distinct directions.
std::shared_ptr<testing::FakeEmbedder> length_embedder() {
  // The vector depends on the byte length alone, so two texts of equal length get the same
  // direction whatever they say: 160 bytes give {1, 7, 0} for any fill. The remainders repeat
  // every 85 bytes as well, so 100 and 185 bytes both give {1, 15, 0}. A test that stores two
  // semantic texts must keep this in mind, or the second is answered as similar to the first.
  auto embedder = std::make_shared<testing::FakeEmbedder>();
  // The fallback serves texts for which a test has put nothing into `vectors`; a test that needs
  // exact angles sets those by text.
  embedder->fallback = [](std::string_view text) {
    return std::vector<double>{1.0, static_cast<double>(text.size() % 17), static_cast<double>(text.size() % 5)};
  };
  return embedder;
}

// The prefix takes 14 bytes and the fill the rest, so texts of one length differ only through
// `fill`. Two calls with the same arguments give the same text, which a capture answers as a
// duplicate.
std::string text_of(std::size_t bytes, char fill = 'a') {
  std::string s = "semantic note ";
  while (s.size() < bytes) s.push_back(fill);
  // The loop only ever grows the text; this cut is what keeps the length exact for a request
  // shorter than the 14-byte prefix.
  s.resize(bytes);
  return s;
}

// Each test gets a vault of its own from the base class and drives a router built over that
// vault's state. Requests go through `call`, and what they left behind is read straight from the
// database, from the novelty filter and from the event channel, so an answer and its effects are
// checked apart from each other.
class MemoryRoutesTest : public test::SharedVaultTest {
 protected:
  // Every reading of the clock is one millisecond later than the one before, so two saves in a row
  // get different times. Tests that expect `modified_at` to move rely on this: with a clock that
  // stood still, an edit right after a capture would show the same time.
  MemoryRoutesTest()
      : clock_([this] {
          std::lock_guard lock(clock_mutex_);
          now_ += std::chrono::milliseconds(1);
          return now_;
        }) {}

  // The base fixture comes first because it provides the state filled in here, and a fatal failure
  // in it ends the set-up before that state is used. The router is built last, over the finished
  // state.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(test::SharedVaultTest::SetUp());
    state_.qem = std::make_shared<QemFilter>();
    state_.embedder = embedder;
    state_.noise_ignored_sources = {"ai-session", "ai-tool"};
    // A test that puts another embedder into the state calls this again before its next request,
    // so that the handler in use is one built over the changed state.
    rebuild_router();
  }

  // The memory routes and the link routes come from two builders but have to be served by one
  // router, since tests capture, link and list in turn through the same handler. The second list
  // is moved onto the end of the first.
  void rebuild_router() {
    http::RouterParts parts;
    parts.routes = memory_routes(state_);
    for (http::Route& route : memory_link_routes(state_)) parts.routes.push_back(std::move(route));
    parts.auth = http::make_auth_state(std::nullopt, true);
    parts.allowed_origins = std::make_shared<const http::AllowedOrigins>();
    handler = http::build_router(std::move(parts));
  }

  // Runs one request to its end and returns the answer, so a test can look at the store on its
  // next line. The JSON content type is added only for a request with a body; a test about a
  // missing content type has to build its request itself.
  http::Response call(std::string method, std::string target, std::string body = {},
                      std::vector<std::pair<std::string, std::string>> headers = {}) {
    if (!body.empty()) headers.emplace_back("content-type", "application/json");
    return testing::run(handler, testing::make_request(std::move(method), std::move(target), std::move(headers),
                                                       std::move(body)));
  }
  static json body_of(const http::Response& r) { return json::parse(r.body); }

  // A wrong status is reported here but does not stop the test, since a function that returns a
  // value cannot use the fatal assertions. The answer is then still parsed, and a body that is not
  // JSON throws.
  json capture(const json& body) {
    const http::Response r = call("POST", "/memories", body.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    return body_of(r);
  }
  // For a duplicate or a similar text the answer carries the id of the memory already stored, so a
  // caller that wants a new memory must pass content no earlier capture in the test has used.
  std::string capture_id(const json& body) { return capture(body)["id"].get<std::string>(); }

  // An empty result stands for a memory without a vector, but also for a statement that could not
  // be prepared or run. The tests therefore also check, elsewhere, that vectors are found where
  // they should be.
  std::vector<double> stored_vector(const std::string& id) {
    return store_->with_connection([&](sql::Connection& c) {
      auto st = c.prepare("SELECT embedding FROM tovrel_embeddings WHERE tovrel_id = ?1");
      std::vector<double> out;
      if (st && st->bind_text(1, id)) {
        auto row = st->step();
        if (row && *row) {
          if (auto blob = st->column_blob(0)) out = blob_to_embedding(*blob);
        }
      }
      return out;
    });
  }
  // The next event on a receiver that subscribed earlier; a marker sent now comes first when the
  // handler published nothing.
  VaultEvent next_event(EventChannel::Receiver& receiver) {
    // Each call leaves one more marker behind whatever is waiting. With three captures queued, the
    // first call returns the first capture and leaves two captures and a marker; the fourth call
    // returns that first marker, which shows that no further event had been published before it
    // was sent.
    state_.events->send(VaultEvent{DecayEvent{0, 0, "marker"}});
    auto got = testing::run_awaitable(receiver.recv());
    EXPECT_EQ(got.index(), 0u);
    return std::get<0>(std::move(got));
  }

  // The state holds the same object, so what a test sets here (vectors by text, the failure flag)
  // acts on the routes, and the call count it reads here is theirs.
  std::shared_ptr<testing::FakeEmbedder> embedder = length_embedder();
  http::Handler handler;

 private:
  std::mutex clock_mutex_;
  UtcTime now_ = UtcTime{std::chrono::seconds{1'714'557'600}};  // 2024-05-01T10:00:00Z
  // Declared after the mutex and the time because its function uses both: members are built in the
  // order of declaration and destroyed in reverse, so the clock is gone before the things it
  // reads.
  ScopedClock clock_;
};

// ---- capture -----------------------------------------------------------------------------

TEST_F(MemoryRoutesTest, CaptureStoresWithDefaultsAndAnswersTheFullView) {
  // The subscription must come before the capture, as a receiver is expected to hold only what is
  // sent after it was made.
  auto receiver = state_.events->subscribe();
  const http::Response r = call("POST", "/memories", R"({"content":"Remember the deadline on friday"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  EXPECT_EQ(r.headers.get("content-type"), "application/json");

  // The ordered kind of JSON keeps the members as they stand in the body; the plain kind sorts
  // them by name, and the check of the member order below would then prove nothing.
  const nlohmann::ordered_json view = nlohmann::ordered_json::parse(r.body);
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "layer", "source", "privacy_level", "content", "context", "strength",
                                            "valence", "retrievals", "retrieval_count", "imagined", "grounded",
                                            "created_at", "modified_at", "last_retrieved", "project", "tags", "links",
                                            "scope", "content_type", "occurred_at", "evidence", "skipped",
                                            "skip_reason", "matched_id"}));
  const std::string id = view["id"];
  // Searching backwards from position 0 can only match at the very start, so this tests the
  // prefix.
  EXPECT_EQ(id.rfind("tvl_", 0), 0u);
  EXPECT_EQ(view["layer"], "episodic");
  EXPECT_EQ(view["source"], "interaction");
  EXPECT_EQ(view["privacy_level"], "strict_local");
  EXPECT_EQ(view["context"], nlohmann::ordered_json::object());
  EXPECT_EQ(view["scope"], "moment");
  EXPECT_EQ(view["content_type"], "text");
  EXPECT_EQ(view["skipped"], false);
  EXPECT_TRUE(view["skip_reason"].is_null());
  EXPECT_TRUE(view["matched_id"].is_null());
  EXPECT_EQ(view["retrievals"], 0);  // the read-back shows the count from before it
  // The raw text is searched because a parsed 1 compares equal to 1.0: only the bytes show that a
  // whole number is written with its decimal part.
  EXPECT_NE(r.body.find("\"strength\":1.0,\"valence\":0.0"), std::string::npos) << r.body;

  EXPECT_EQ(scalar("SELECT retrievals FROM tovrels WHERE id = '" + id + "'"), 1);
  // Tokens are estimated as a quarter of the bytes, rounded down: this sentence has 31 bytes and
  // counts 7.
  EXPECT_EQ(metric("capture_tokens"), static_cast<std::int64_t>(std::string("Remember the deadline on friday").size() / 4));
  EXPECT_TRUE(state_.qem->qem_contains_id(id));
  EXPECT_EQ(embedder->calls, 0);  // episodic: never embedded

  VaultEvent event = next_event(receiver);
  ASSERT_TRUE(std::holds_alternative<CaptureEvent>(event));
  const auto& capture_event = std::get<CaptureEvent>(event);
  EXPECT_EQ(capture_event.memory["id"], id);
  EXPECT_EQ(capture_event.timestamp, view["created_at"]);
  // The last six characters are the offset: the time is sent with a numeric offset and not with a
  // Z, in the same form as in the view.
  EXPECT_EQ(capture_event.timestamp.substr(capture_event.timestamp.size() - 6), "+00:00");
}

// Each row has content of its own, because a text seen before would be answered with the earlier
// memory and its members instead of those just sent. Only the members listed as expected are
// compared, so a row states just what it is about.
TEST_F(MemoryRoutesTest, CaptureReadsEachMemberAsDocumented) {
  struct Case {
    const char* name;
    json body;
    json expected;  // members the reply must carry
  };
  // The rows show three ways of treating a value. Numbers out of range are moved to the nearest
  // bound (strength 7 becomes 1.0, valence -3 becomes -1.0); names not matched exactly, capitals
  // included, and unreadable times fall back to the default or to null; free texts are kept as
  // sent, an empty one too. A time with an offset is turned into UTC: 10:00 at +02:00 becomes
  // 08:00.
  const std::vector<Case> cases = {
      {"strength above", {{"content", "strength seven please"}, {"strength", 7}}, {{"strength", 1.0}}},
      {"strength below", {{"content", "strength minus one"}, {"strength", -1}}, {{"strength", 0.0}}},
      {"valence below", {{"content", "valence minus three"}, {"valence", -3}}, {{"valence", -1.0}}},
      {"valence inside", {{"content", "valence a quarter"}, {"valence", 0.25}}, {{"valence", 0.25}}},
      {"offset to utc",
       {{"content", "the meeting happened"}, {"occurred_at", "2024-05-01T10:00:00+02:00"}},
       {{"occurred_at", "2024-05-01T08:00:00+00:00"}}},
      {"unreadable time", {{"content", "some time ago it was"}, {"occurred_at", "yesterday"}}, {{"occurred_at", nullptr}}},
      {"imagined without layer",
       {{"content", "what if the fox jumped"}, {"imagined", true}},
       {{"imagined", true}, {"grounded", false}, {"source", "imagined"}, {"strength", 0.5}, {"layer", "episodic"}}},
      {"imagined layer", {{"content", "what if we moved"}, {"imagined", true}, {"layer", "imagined"}}, {{"layer", "imagined"}}},
      {"layer case", {{"content", "capital letters here"}, {"layer", "Semantic"}}, {{"layer", "episodic"}}},
      {"privacy exact", {{"content", "hybrid privacy text"}, {"privacy_level", "hybrid"}}, {{"privacy_level", "hybrid"}}},
      {"privacy case", {{"content", "capital privacy text"}, {"privacy_level", "Hybrid"}}, {{"privacy_level", "strict_local"}}},
      {"source case", {{"content", "loud source name here"}, {"source", "AI-TOOL"}}, {{"source", "interaction"}, {"skipped", false}}},
      {"source kind", {{"content", "a chat line worth keeping"}, {"source", "chat"}}, {{"source", "chat"}}},
      {"null members", {{"content", "nulls are absent"}, {"layer", nullptr}, {"context", nullptr}, {"tags", nullptr}},
       {{"layer", "episodic"}, {"context", json::object()}, {"tags", json::array()}}},
      {"free texts",
       {{"content", "scoped and typed"}, {"scope", ""}, {"content_type", "code"}, {"project", "tovrel"},
        {"context", json::array({1, "two"})}},
       {{"scope", ""}, {"content_type", "code"}, {"project", "tovrel"}, {"context", json::array({1, "two"})}}},
  };
  for (const Case& c : cases) {
    const json view = capture(c.body);
    for (const auto& [key, value] : c.expected.items()) EXPECT_EQ(view[key], value) << c.name << ": " << key;
    // A skipped capture would have no row of its own to count, so the row is looked for only when
    // the answer says the memory was stored.
    if (!view["skipped"].get<bool>()) {
      EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels WHERE id = '" + view["id"].get<std::string>() + "'"), 1) << c.name;
    }
  }
}

TEST_F(MemoryRoutesTest, CaptureSkipsAreAnsweredAndStoreNothing) {
  auto receiver = state_.events->subscribe();
  // This source is on the ignored list that the set-up puts into the state, and the refusal names
  // it. The earlier table sends the same name in capitals and is not skipped, so the list is
  // matched after the source was read, where a name in capitals counts as the default source.
  const json ignored = capture({{"content", "a tool call transcript line"}, {"source", "ai-tool"}});
  EXPECT_EQ(ignored["skipped"], true);
  EXPECT_EQ(ignored["skip_reason"], "ignored source: ai-tool");
  EXPECT_TRUE(ignored["matched_id"].is_null());
  EXPECT_EQ(ignored["source"], "ai-tool");

  const json noise = capture({{"content", "ls"}});
  EXPECT_EQ(noise["skipped"], true);
  EXPECT_TRUE(noise["skip_reason"].is_string());
  EXPECT_FALSE(noise["skip_reason"].get<std::string>().empty());

  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels"), 0);
  EXPECT_EQ(metric("capture_tokens"), 0);
  // Two captures were skipped but the counter stands at one: not every skip counts as noise.
  EXPECT_EQ(metric("noise_skips"), 1);
  EXPECT_EQ(state_.qem->qem_entry_count(), 0u);
  // The channel held nothing in front of the marker, so neither skip was announced to subscribers.
  EXPECT_TRUE(std::holds_alternative<DecayEvent>(next_event(receiver)));  // nothing published
}

TEST_F(MemoryRoutesTest, ACaptureAnsweredWithAnErrorLeavesNothingBehind) {
  // The read-back counts a retrieval; when that write fails, the save and its token counter,
  // committed together with it, go too.
  ASSERT_TRUE(
      exec("CREATE TRIGGER refuse_retrieval BEFORE UPDATE OF retrievals ON tovrels "
           "BEGIN SELECT RAISE(ABORT, 'retrievals refused'); END"));
  const http::Response refused = call("POST", "/memories", json{{"content", "a note that cannot be read back"}}.dump());
  EXPECT_EQ(refused.status, 500u) << refused.body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels"), 0);
  // The full-text index is looked at as well as the table: a row left there would let a search
  // find a memory whose capture was answered with an error.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels_fts"), 0);
  EXPECT_EQ(metric("capture_tokens"), 0);

  // With the trigger gone the same route must work again at once, which also shows that the failed
  // capture left no transaction open on the connection.
  ASSERT_TRUE(exec("DROP TRIGGER refuse_retrieval"));
  const std::string id = capture_id({{"content", "a note that can be read back"}});
  EXPECT_EQ(scalar("SELECT retrievals FROM tovrels WHERE id = '" + id + "'"), 1);
  EXPECT_GT(metric("capture_tokens"), 0);
}

TEST_F(MemoryRoutesTest, ACaptureThatCannotReachTheDiskIsNotReportedAsSaved) {
  capture({{"content", "written while the vault's files are there"}});
  // The open connection still writes into the removed files, but they can no longer be flushed.
  std::filesystem::remove_all(dir_.path());
  const http::Response r = call("POST", "/memories", json{{"content", "written after the files went away"}}.dump());
  EXPECT_EQ(r.status, 500u) << r.body;
  // The write itself goes through on the open connection, so the error can only come from a step
  // that checks that the data reached the disk. Without it the client would be told that a memory
  // is saved which is lost once the process ends.
  EXPECT_EQ(body_of(r)["error"]["code"], "database_error") << r.body;
}

TEST_F(MemoryRoutesTest, CapturesCommittedTogetherKeepTheirOwnOutcomes) {
  // Captures that queue while the store is busy commit as one group. One of them fails in the
  // database: it alone is answered with the error and leaves nothing, the others are stored and
  // answered as if they had come one by one (a later one even finds an earlier one of its own
  // group as its duplicate), also when the failure takes the whole transaction with it.
  struct Case {
    const char* failure;
    const char* raise;
  };
  // In SQLite, ABORT undoes only the failing statement and leaves the transaction open, while
  // ROLLBACK ends the transaction and takes along the captures already saved in it. In the second
  // round the notes before the poisoned one therefore have to be saved anew to be answered as
  // stored.
  const Case cases[] = {{"the statement is refused", "ABORT"}, {"the transaction is rolled back", "ROLLBACK"}};
  int round = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failure);
    ++round;
    // The trigger of the first round has to go first, as the second round creates one of the same
    // name that raises the other way.
    ASSERT_TRUE(exec("DROP TRIGGER IF EXISTS refuse_poison"));
    ASSERT_TRUE(
        exec(std::string("CREATE TRIGGER refuse_poison BEFORE INSERT ON tovrels WHEN NEW.content LIKE '%poison%' "
                         "BEGIN SELECT RAISE(") +
             c.raise + ", 'poisoned capture'); END"));
    const std::int64_t rows_before = scalar("SELECT COUNT(*) FROM tovrels");
    const std::int64_t tokens_before = metric("capture_tokens");
    // The round number makes the second round's texts new. Without it they would be duplicates of
    // the rows the first round stored, and nothing would be inserted.
    const std::string tag = " (round " + std::to_string(round) + ")";
    const std::vector<std::string> contents = {"first note of the group" + tag, "second note of the group" + tag,
                                               "a poison note" + tag, "first note of the group" + tag,
                                               "third note of the group" + tag};
    auto receiver = state_.events->subscribe();

    boost::asio::io_context ioc;
    std::vector<http::Request> requests;
    // Reserved for all of them, so that adding a request does not move the earlier ones in memory
    // while a coroutine started with one of them may still refer to it.
    requests.reserve(contents.size());
    std::vector<std::future<http::Response>> replies;
    {
      // The guard is held for the inner block only. While it is held, `poll` runs each coroutine
      // as far as it gets without waiting; the block's end frees the store, and `run` then takes
      // them all to their answers. Calling `run` inside the block would hang, since the captures
      // wait for the store that this thread holds.
      SharedStore::Guard busy = state_.store->lock_blocking();
      for (const std::string& content : contents) {
        requests.push_back(testing::make_request("POST", "/memories", {{"content-type", "application/json"}},
                                                 json{{"content", content}}.dump()));
        replies.push_back(boost::asio::co_spawn(ioc, testing::call_handler(handler, requests.back()),
                                                boost::asio::use_future));
      }
      ioc.poll();  // every capture is queued behind the busy store
    }
    ioc.run();

    std::vector<json> views;
    for (std::size_t i = 0; i < replies.size(); ++i) {
      const http::Response r = replies[i].get();
      if (i == 2) {
        EXPECT_EQ(r.status, 500u) << r.body;
        EXPECT_EQ(body_of(r)["error"]["code"], "database_error") << r.body;
        EXPECT_NE(r.body.find("poisoned capture"), std::string::npos) << r.body;
        // An empty value takes the failed capture's place, so that `views` and `contents` keep the
        // same indexes in the checks below.
        views.push_back(json());
        continue;
      }
      EXPECT_EQ(r.status, 200u) << r.body;
      views.push_back(body_of(r));
    }
    ASSERT_EQ(views.size(), 5u);
    // The places 0, 1 and 4 are the captures that get a row: 2 is the poisoned one and 3 repeats
    // the text of 0.
    for (std::size_t i : {0u, 1u, 4u}) {
      EXPECT_EQ(views[i]["skipped"], false) << views[i];
      EXPECT_EQ(views[i]["content"], contents[i]);
      // Each read-back counts a retrieval: the duplicate's counts one on the first note.
      EXPECT_EQ(scalar("SELECT retrievals FROM tovrels WHERE id = '" + views[i]["id"].get<std::string>() + "'"),
                i == 0 ? 2 : 1);
    }
    // The repeat finds its original although both were waiting at the same time, so each capture
    // of a group sees what the ones before it saved.
    EXPECT_EQ(views[3]["skipped"], true);
    EXPECT_EQ(views[3]["matched_id"], views[0]["id"]);

    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels"), rows_before + 3);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels WHERE content LIKE '%poison%'"), 0);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels_fts"), rows_before + 3);
    // The original was stored at strength 1.0 and its repeat raised it by 0.1, once: a group saved
    // a second time after the rollback must not strengthen it twice.
    EXPECT_DOUBLE_EQ(views[3]["strength"].get<double>(), 1.1);
    std::int64_t tokens = 0;
    // Each text is divided before adding, as each capture counts its own tokens. In the first
    // round the three texts have 33, 34 and 33 bytes and count 8 each, 24 in all; a quarter of
    // their sum would be 25.
    for (std::size_t i : {0u, 1u, 4u}) tokens += static_cast<std::int64_t>(contents[i].size() / 4);
    EXPECT_EQ(metric("capture_tokens"), tokens_before + tokens);
    // Announced once each, in commit order.
    for (std::size_t i : {0u, 1u, 4u}) {
      VaultEvent event = next_event(receiver);
      ASSERT_TRUE(std::holds_alternative<CaptureEvent>(event));
      EXPECT_EQ(std::get<CaptureEvent>(event).memory["id"], views[i]["id"]);
    }
    // The repeat and the failed capture are not announced, and no capture is announced twice, even
    // when its save had to be done over.
    EXPECT_TRUE(std::holds_alternative<DecayEvent>(next_event(receiver)));
  }
}

TEST_F(MemoryRoutesTest, SecondCaptureOfTheSameContentIsADuplicate) {
  const std::string content = "The user prefers dark mode in every editor";
  const json first = capture({{"content", content}});
  // Subscribed only now, so that the first capture's own event is not in the channel and the check
  // at the end speaks of the second capture alone.
  auto receiver = state_.events->subscribe();
  const json second = capture({{"content", content}, {"tags", {"ui"}}});

  EXPECT_EQ(second["skipped"], true);
  EXPECT_EQ(second["id"], first["id"]);
  EXPECT_EQ(second["matched_id"], first["id"]);
  EXPECT_EQ(second["skip_reason"], "duplicate of " + first["id"].get<std::string>());
  // A repeat strengthens the stored memory beyond 1.0, the most that a strength sent with a
  // capture can give. Code that reads strengths must not take 1.0 for their upper end.
  EXPECT_DOUBLE_EQ(second["strength"].get<double>(), 1.1);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels"), 1);
  // The text has 42 bytes and so counts 10 tokens: once as captured, for the first request, and
  // once as saved by deduplication, for the second. The two counters never count the same request.
  EXPECT_EQ(metric("dedup_tokens"), static_cast<std::int64_t>(content.size() / 4));
  EXPECT_EQ(metric("capture_tokens"), static_cast<std::int64_t>(content.size() / 4));
  EXPECT_TRUE(std::holds_alternative<DecayEvent>(next_event(receiver)));
}

TEST_F(MemoryRoutesTest, OnlyLongSemanticCapturesAreEmbedded) {
  struct Case {
    std::size_t bytes;
    const char* layer;
    bool embedded;
  };
  // A semantic text must be longer than 100 bytes to be embedded; exactly 100 is not enough. The
  // layer counts too: 400 bytes stay without a vector in the episodic layer.
  const Case cases[] = {{100, "semantic", false}, {101, "semantic", true}, {400, "episodic", false}};
  char fill = 'a';
  for (const Case& c : cases) {
    // The fill moves on with each case, so no text is a longer copy of another.
    const std::string id = capture_id({{"content", text_of(c.bytes, fill++)}, {"layer", c.layer}});
    EXPECT_EQ(!stored_vector(id).empty(), c.embedded) << c.bytes << " " << c.layer;
  }
  // One call in all: for the other two the embedder was not even asked, rather than asked and its
  // vector thrown away.
  EXPECT_EQ(embedder->calls, 1);
  EXPECT_EQ(text("SELECT model FROM tovrel_embeddings"), "fake-model");
}

TEST_F(MemoryRoutesTest, SameVectorForAnotherTextIsAnsweredSimilar) {
  const std::string a = text_of(150, 'x');
  const std::string b = text_of(150, 'y');
  // The vectors are set by hand so that the cosine is exactly 1 while the texts differ. The exact
  // comparison of texts then finds nothing, and only the comparison of vectors can refuse the
  // second capture.
  embedder->vectors[a] = {0.2, 0.4, 0.9};
  embedder->vectors[b] = {0.2, 0.4, 0.9};
  const json first = capture({{"content", a}, {"layer", "semantic"}});
  const json second = capture({{"content", b}, {"layer", "semantic"}});
  EXPECT_EQ(second["skipped"], true);
  EXPECT_EQ(second["matched_id"], first["id"]);
  EXPECT_EQ(second["skip_reason"], "similar to " + first["id"].get<std::string>() + " (cosine 1.00)");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels"), 1);
  // The tokens counted are those of the text that was refused: 150 bytes, 37 tokens.
  EXPECT_EQ(metric("dedup_tokens"), 150 / 4);
}

TEST_F(MemoryRoutesTest, FailingOrMissingEmbedderStillStores) {
  testing::LogCapture logs;
  embedder->fail = true;
  const std::string id = capture_id({{"content", text_of(200)}, {"layer", "semantic"}});
  EXPECT_TRUE(stored_vector(id).empty());
  // A failing model must not cost the user the memory: the text is stored without a vector and the
  // log carries one warning.
  const auto warned = logs.matching("Embedding generation failed for capture: model files missing");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(" WARN "), std::string::npos);

  // Having no embedder at all is the other way to be without a vector. The router is built again
  // over the changed state, and the second text has another fill so that it is not a duplicate of
  // the first.
  state_.embedder.reset();
  rebuild_router();
  const std::string other = capture_id({{"content", text_of(200, 'z')}, {"layer", "semantic"}});
  EXPECT_TRUE(stored_vector(other).empty());
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels"), 2);
}

TEST_F(MemoryRoutesTest, RefusedBodiesReachNothing) {
  struct Case {
    std::string body;
    bool json_type;
    unsigned status;
  };
  // The status tells how far a body got: 415 without the JSON content type, 400 when it is not
  // readable JSON, 422 when it is JSON whose members do not fit (content absent or null, a
  // strength that is text, a member given twice). The error code is the same for all of them.
  const Case cases[] = {
      {R"({"content":"no type"})", false, 415},
      {R"({"content":)", true, 400},
      {R"({"layer":"semantic"})", true, 422},
      {R"({"content":null})", true, 422},
      {R"({"content":"x","strength":"high"})", true, 422},
      {R"({"content":"x","content":"y"})", true, 422},
  };
  for (const Case& c : cases) {
    // The headers are put together here because `call` would add the content type to every request
    // with a body, and the first case needs it left out.
    std::vector<std::pair<std::string, std::string>> headers;
    if (c.json_type) headers.emplace_back("content-type", "application/json");
    const http::Response r =
        testing::run(handler, testing::make_request("POST", "/memories", std::move(headers), c.body));
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(body_of(r)["error"]["code"], "bad_request") << c.body;
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels"), 0);
}

TEST_F(MemoryRoutesTest, FieldsOverTheLimitsEveryDeviceTakesAreRefused) {
  const std::string id = capture_id({{"content", "a memory that an edit may grow"}});
  // Taken after the capture, whose own read-back already counted one retrieval, so that the check
  // at the end counts only what the cases below add.
  const std::int64_t retrievals = scalar("SELECT retrievals FROM tovrels WHERE id = '" + id + "'");
  const std::string too_large = R"({"error":{"code":"content_too_large","message":"content exceeds 1 MiB"}})";
  const std::string long_project = R"({"error":{"code":"bad_request","message":"project exceeds 512 chars"}})";
  struct Case {
    std::string name;
    std::string method;
    std::string target;
    json body;
    unsigned status;
    std::string refusal;
  };
  const std::string note = "notes on the release plan of the project at hand";
  const auto bad_request = [](const std::string& message) {
    return json{{"error", {{"code", "bad_request"}, {"message", message}}}}.dump();
  };
  json most_tags = json::array();
  // Two digits, the five bytes of " Tag " and 121 fill bytes make 128, the most a tag may have,
  // and the numbers 10 to 73 make 64 different tags, the most a memory may hold.
  for (int i = 10; i < 74; ++i) most_tags.push_back(std::to_string(i) + " Tag " + std::string(121, 'x'));
  json one_tag_more = most_tags;
  one_tag_more.push_back("one more");
  // Each bound is tried on both sides, at the limit and one byte over. The case with the accented
  // letter has 1 000 000 characters but 1 000 001 bytes, as that letter takes two, and is refused:
  // the bound counts bytes. The cases run in this order on one memory: the mark at the end is
  // refused only because the edit before it filled all 64 tags.
  const std::vector<Case> cases = {
      {"capture at the limit", "POST", "/memories", {{"content", text_of(1'000'000, 'c')}}, 200, ""},
      {"capture one byte over", "POST", "/memories", {{"content", text_of(1'000'001, 'd')}}, 413, too_large},
      {"capture over in bytes, not in characters", "POST", "/memories",
       {{"content", text_of(999'999, 'e') + "\xC3\xA9"}}, 413, too_large},
      {"edit at the limit", "PATCH", "/memories/" + id, {{"content", text_of(1'000'000, 'p')}}, 200, ""},
      {"edit one byte over", "PATCH", "/memories/" + id, {{"content", text_of(1'000'001, 'q')}}, 413, too_large},
      {"capture with a project at the limit", "POST", "/memories",
       {{"content", note}, {"project", std::string(512, 'j')}}, 200, ""},
      {"capture with a project one byte over", "POST", "/memories",
       {{"content", note + " again"}, {"project", std::string(513, 'k')}}, 400, long_project},
      {"edit of the project one byte over", "PATCH", "/memories/" + id, {{"project", std::string(513, 'm')}}, 400,
       long_project},
      {"capture with a scope and a content type at the limit", "POST", "/memories",
       {{"content", note + " once more"}, {"scope", std::string(512, 's')}, {"content_type", std::string(512, 't')}},
       200, ""},
      {"capture with a scope one byte over", "POST", "/memories",
       {{"content", note + " and again"}, {"scope", std::string(513, 's')}}, 400, bad_request("scope exceeds 512 bytes")},
      {"edit of the content type one byte over", "PATCH", "/memories/" + id,
       {{"content_type", std::string(513, 't')}}, 400, bad_request("content type exceeds 512 bytes")},
      {"edit to as many tags as a memory holds, each at the limit", "PATCH", "/memories/" + id, {{"tags", most_tags}},
       200, ""},
      {"edit to one tag more", "PATCH", "/memories/" + id, {{"tags", one_tag_more}}, 400,
       bad_request("more than 64 tags")},
      {"edit to a tag one byte over", "PATCH", "/memories/" + id, {{"tags", {"short", std::string(129, 'g')}}}, 400,
       bad_request("a tag exceeds 128 bytes")},
      {"marked noise, which adds a tag to those", "POST", "/memories/" + id + "/mark-noise", json::object(), 400,
       bad_request("marking the memory as noise would give it a tag more (\"noise\"), 65 in all, more than the 64 a "
                   "memory may hold: edit it first (PATCH /memories/" + id + " with \"tags\" holding at most 63 tags)")},
  };
  for (const Case& c : cases) {
    const http::Response r = call(c.method, c.target, c.body.dump());
    EXPECT_EQ(r.status, c.status) << c.name;
    if (c.status == 200) {
      // Every member sent must come back as it was sent, so a value at its limit is neither cut
      // short nor changed. The tags keep their capitals here, since an edit does not lowercase
      // them.
      for (const auto& [key, value] : c.body.items()) EXPECT_EQ(body_of(r)[key], value) << c.name << ": " << key;
    } else {
      EXPECT_EQ(r.body, c.refusal) << c.name;
    }
  }
  // Only the four within the limits were stored; the refused edits read nothing and changed nothing
  // (the mark reads the memory before it is measured with its new tag: a retrieval, as each edit
  // within the limits counts one).
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels"), 4);
  // The content is that of the edit at the limit, so the later edit one byte over replaced
  // nothing.
  EXPECT_EQ(text("SELECT content FROM tovrels WHERE id = '" + id + "'"), text_of(1'000'000, 'p'));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels WHERE id = '" + id + "' AND project IS NULL"), 1);
  EXPECT_EQ(text("SELECT content_type FROM tovrels WHERE id = '" + id + "'"), "text");
  EXPECT_EQ(json::parse(text("SELECT tags FROM tovrels WHERE id = '" + id + "'")), most_tags);
  EXPECT_EQ(scalar("SELECT imagined FROM tovrels WHERE id = '" + id + "'"), 0) << "not marked noise";
  // Three: the content edit at the limit, the tag edit at the limit and the refused mark.
  EXPECT_EQ(scalar("SELECT retrievals FROM tovrels WHERE id = '" + id + "'"), retrievals + 3);
}

// An earlier version kept memories past bounds that hold now (more tags, a longer tag, scope,
// content type or project than a memory may hold today). Such a memory is saved again only with
// that field within its bound: an edit that leaves the field as it is, or a mark, is refused
// naming the field of the memory, its bound and what to send, and changes nothing; an edit that
// sends the field within its bound goes through.
TEST_F(MemoryRoutesTest, AMemoryKeptPastTheBoundsIsEditedByBringingThatFieldWithin) {
  json hundred_tags = json::array();
  for (int i = 0; i < 100; ++i) hundred_tags.push_back("tag " + std::to_string(i));
  // The first 64 of the tags the memory holds, so the edit that is accepted is one that a client
  // could really send to bring the memory within the bound.
  const json first_64(hundred_tags.begin(), hundred_tags.begin() + 64);
  // The long tag stands second and the refusal speaks of tag 2: the message counts tags from one.
  const std::string long_tag = json::array({"short", std::string(300, 'g')}).dump();
  const auto bad_request = [](const std::string& message) {
    return json{{"error", {{"code", "bad_request"}, {"message", message}}}}.dump();
  };
  struct Case {
    std::string name;
    std::string held;  // the SET clause that an earlier version's memory holds
    std::string method;
    std::string action;  // after /memories/{id}
    json body;
    std::string refusal;  // "{id}" stands for the memory's id; empty: answered 200
  };
  const std::string hundred = "tags = '" + hundred_tags.dump() + "'";
  // An edit is judged by the memory as it would be saved, not only by the members it carries. A
  // field past its bound blocks even an edit of something else, while one request may change the
  // content and bring the tags within. Grounding sends no members, so its refusal points to an
  // edit to be made first.
  const std::vector<Case> cases = {
      {"100 tags, its content edited", hundred, "PATCH", "", {{"content", "edited"}},
       "the memory holds 100 tags, more than the 64 a memory may hold: send \"tags\" holding at most 64 tags to edit "
       "it"},
      {"100 tags, its content edited with 64 of them", hundred, "PATCH", "", {{"content", "edited"}, {"tags", first_64}},
       ""},
      {"a tag of 300 bytes, its valence edited", "tags = '" + long_tag + "'", "PATCH", "", {{"valence", 0.5}},
       "tag 2 of the memory is 300 bytes, more than the 128 bytes a tag may hold: send \"tags\" holding no tag over "
       "128 bytes to edit it"},
      {"a scope of 900 bytes, its tags edited", "scope = '" + std::string(900, 's') + "'", "PATCH", "",
       {{"tags", {"a"}}},
       "the memory's scope is 900 bytes, more than the 512 bytes a memory's scope may hold: send \"scope\" holding at "
       "most 512 bytes to edit it"},
      {"a scope of 900 bytes, its scope edited", "scope = '" + std::string(900, 's') + "'", "PATCH", "",
       {{"scope", "moment"}}, ""},
      {"a content type of 600 bytes, its layer edited", "content_type = '" + std::string(600, 't') + "'", "PATCH", "",
       {{"layer", "semantic"}},
       "the memory's content type is 600 bytes, more than the 512 bytes a memory's content type may hold: send "
       "\"content_type\" holding at most 512 bytes to edit it"},
      {"a project of 700 bytes, its content edited", "project = '" + std::string(700, 'p') + "'", "PATCH", "",
       {{"content", "edited"}},
       "the memory's project is 700 bytes, more than the 512 bytes a memory's project may hold: send \"project\" "
       "holding at most 512 bytes to edit it"},
      {"100 tags and a scope of 900 bytes, both sent within", hundred + ", scope = '" + std::string(900, 's') + "'",
       "PATCH", "", {{"tags", first_64}, {"scope", "moment"}}, ""},
      {"100 tags, grounded", hundred, "POST", "/ground", json::object(),
       "the memory holds 100 tags, more than the 64 a memory may hold: edit it first (PATCH /memories/{id} with "
       "\"tags\" holding at most 64 tags)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = capture_id({{"content", "kept by an earlier version: " + c.name}});
    // Written straight into the table, since the routes would refuse these values.
    ASSERT_TRUE(exec("UPDATE tovrels SET " + c.held + " WHERE id = '" + id + "'"));
    // All the fields that an edit or a mark could change, joined into one text to be compared
    // before and after. The project is wrapped in `coalesce` because joining with a NULL in SQL
    // gives NULL for the whole text, and the comparison would then see nothing.
    const std::string before = text("SELECT content || tags || scope || content_type || coalesce(project, '') || "
                                     "valence || layer || grounded FROM tovrels WHERE id = '" + id + "'");
    const http::Response r = call(c.method, "/memories/" + id + c.action, c.body.dump());
    if (c.refusal.empty()) {
      EXPECT_EQ(r.status, 200u) << r.body;
      for (const auto& [key, value] : c.body.items()) EXPECT_EQ(body_of(r)[key], value) << key;
      continue;
    }
    std::string refusal = c.refusal;
    // The id is known only once the memory is captured, so the expected text carries a
    // placeholder. Most refusals have none, hence the test for whether it was found.
    if (const auto at = refusal.find("{id}"); at != std::string::npos) refusal.replace(at, 4, id);
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.body, bad_request(refusal));
    EXPECT_EQ(text("SELECT content || tags || scope || content_type || coalesce(project, '') || valence || layer || "
                   "grounded FROM tovrels WHERE id = '" + id + "'"),
              before);
  }
}

// ---- fetch -----------------------------------------------------------------------------

TEST_F(MemoryRoutesTest, FetchCountsARetrievalAndWritesOneLedgerRow) {
  const std::string id = capture_id({{"content", "fetch me twice please"}});
  // The blanks and the tab around the client's name are there on purpose: the ledger must hold the
  // name without them. The second fetch names no client and is written down as "http".
  const json one = body_of(call("GET", "/memories/" + id, {}, {{"x-tovrel-client", "  tovreld-mcp\t"}}));
  const json two = body_of(call("GET", "/memories/" + id));
  // Compared with the first fetch instead of a fixed number, because the capture's read-back has
  // already counted a retrieval.
  EXPECT_EQ(two["retrievals"].get<int>(), one["retrievals"].get<int>() + 1);
  EXPECT_FALSE(two["last_retrieved"].is_null());
  EXPECT_FALSE(two.contains("score"));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM access_events WHERE op = 'get' AND memory_id = '" + id +
                   "' AND content_hash IS NULL"),
            2);
  EXPECT_EQ(text("SELECT client FROM access_events ORDER BY id LIMIT 1"), "tovreld-mcp");
  EXPECT_EQ(text("SELECT client FROM access_events ORDER BY id DESC LIMIT 1"), "http");
}

TEST_F(MemoryRoutesTest, FetchOfAMissingMemory) {
  const http::Response r = call("GET", "/memories/tvl_nothing");
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":{"code":"memory_not_found","message":"No memory found with id: tvl_nothing"}})");
  // The ledger records what was handed out, so a fetch that found nothing adds no row.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM access_events"), 0);
}

TEST_F(MemoryRoutesTest, FetchDeliversEvenWhenTheLedgerCannotBeWrittenButWarns) {
  const std::string id = capture_id({{"content", "audit trail broken here"}});
  // Without its table the ledger cannot be written, while the memory itself can still be read. The
  // answer must come all the same, with one warning that names the memory, as that is the only
  // trace of the access.
  ASSERT_TRUE(exec("DROP TABLE access_events"));
  testing::LogCapture logs;
  const http::Response r = call("GET", "/memories/" + id);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(body_of(r)["id"], id);
  const auto warned = logs.matching("Failed to record access event");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find(" WARN "), std::string::npos);
  EXPECT_NE(warned[0].find("memory_id=" + id), std::string::npos);
}

// ---- patch -----------------------------------------------------------------------------

TEST_F(MemoryRoutesTest, PatchAppliesMembersAndKeepsWhatIsNotGiven) {
  const std::string id = capture_id({{"content", "patch target memory"}, {"tags", {"work", "deep"}},
                                     {"project", "alpha"}, {"occurred_at", "2024-01-01T00:00:00Z"}});
  // A strength above 1.0, as repeats of a capture can bring it about. It shows that an edit
  // without a strength keeps the stored value and does not push it back into the range allowed for
  // a strength that is sent.
  ASSERT_TRUE(exec("UPDATE tovrels SET strength = 1.8 WHERE id = '" + id + "'"));
  const std::int64_t retrievals = scalar("SELECT retrievals FROM tovrels WHERE id = '" + id + "'");
  const std::string modified = text("SELECT modified_at FROM tovrels WHERE id = '" + id + "'");

  // An edit without members is still an edit: it moves the time of modification and counts a
  // retrieval, but every other value checked stays.
  json view = body_of(call("PATCH", "/memories/" + id, "{}"));
  EXPECT_DOUBLE_EQ(view["strength"].get<double>(), 1.8);
  EXPECT_EQ(view["tags"], json({"work", "deep"}));
  EXPECT_NE(view["modified_at"], modified);
  EXPECT_EQ(scalar("SELECT retrievals FROM tovrels WHERE id = '" + id + "'"), retrievals + 1);

  const http::Response r =
      call("PATCH", "/memories/" + id,
           R"({"strength":5,"valence":-3,"tags":[],"project":"","layer":"imagined","scope":"","content_type":"md",)"
           R"("privacy_level":"enterprise","occurred_at":"2024-05-01T10:00:00+02:00","source":"chat","imagined":true})");
  ASSERT_EQ(r.status, 200u) << r.body;
  view = body_of(r);
  // The same ranges hold as for a capture: 5 becomes 1.0 and -3 becomes -1.0.
  EXPECT_EQ(view["strength"], 1.0);
  EXPECT_EQ(view["valence"], -1.0);
  EXPECT_EQ(view["tags"], json::array());
  EXPECT_EQ(view["project"], "");
  EXPECT_EQ(view["layer"], "imagined");
  EXPECT_EQ(view["imagined"], false);  // the layer alone does not quarantine
  EXPECT_EQ(view["scope"], "");
  EXPECT_EQ(view["content_type"], "md");
  EXPECT_EQ(view["privacy_level"], "enterprise");
  EXPECT_EQ(view["occurred_at"], "2024-05-01T08:00:00+00:00");
  // An edit cannot change where a memory came from: the source sent is passed over without an
  // error, like the `imagined` flag above.
  EXPECT_EQ(view["source"], "interaction");

  // An unreadable time and a null both count as not given. So null does not clear a project; only
  // an empty text does, as in the edit before.
  view = body_of(call("PATCH", "/memories/" + id, R"({"occurred_at":"yesterday","project":null})"));
  EXPECT_EQ(view["occurred_at"], "2024-05-01T08:00:00+00:00");
  EXPECT_EQ(view["project"], "");
}

TEST_F(MemoryRoutesTest, PatchRefusals) {
  const std::string id = capture_id({{"content", "refusals keep this memory"}});
  struct Case {
    std::string target;
    std::string body;
    unsigned status;
    std::string answer;
  };
  // The first body has a bad layer and a bad privacy level, and the answer names the layer: it is
  // checked first. The second also carries a valid content, which must not be applied, so all
  // members are checked before any is saved.
  const Case cases[] = {
      {"/memories/" + id, R"({"layer":"Semantic","privacy_level":"nope"})", 400,
       R"({"error":{"code":"bad_request","message":"invalid layer: Semantic"}})"},
      {"/memories/" + id, R"({"privacy_level":"strict-local","content":"changed"})", 400,
       R"({"error":{"code":"bad_request","message":"invalid privacy_level: strict-local"}})"},
      {"/memories/tvl_missing", R"({"content":"x"})", 404,
       R"({"error":{"code":"not_found","message":"Not found: tvl_missing"}})"},
  };
  for (const Case& c : cases) {
    const http::Response r = call("PATCH", c.target, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    EXPECT_EQ(r.body, c.answer);
  }
  EXPECT_EQ(text("SELECT content FROM tovrels WHERE id = '" + id + "'"), "refusals keep this memory");
  EXPECT_EQ(text("SELECT privacy_level FROM tovrels WHERE id = '" + id + "'"), "strict_local");
}

TEST_F(MemoryRoutesTest, PatchedContentIsReembeddedAndFindsItsNewText) {
  const std::string old_text = text_of(160, 'o');
  const std::string new_text = text_of(160, 'n');
  const std::string other_text = text_of(160, 'p');
  // The old text is at a right angle to the other memory's (cosine 0), the new one almost parallel
  // to it (1 / sqrt(1.0025), about 0.999). Whether the two are related therefore turns on the edit
  // alone.
  embedder->vectors[old_text] = {1.0, 0.0, 0.0};
  embedder->vectors[new_text] = {0.0, 1.0, 0.0};
  embedder->vectors[other_text] = {0.0, 1.0, 0.05};
  const std::string id = capture_id({{"content", old_text}, {"layer", "semantic"}});
  const std::string other = capture_id({{"content", other_text}, {"layer", "semantic"}});

  // Before the edit the two memories have nothing in common (the store's temporal link aside).
  ASSERT_TRUE(exec("DELETE FROM tovrel_links"));
  EXPECT_EQ(call("GET", "/memories/" + other + "/related").body.find(id), std::string::npos);

  ASSERT_EQ(call("PATCH", "/memories/" + id, json({{"content", new_text}}).dump()).status, 200u);
  // Checked before the related memories, so that a failure shows whether the vector was not
  // replaced or the search did not use it.
  EXPECT_EQ(stored_vector(id), (std::vector<double>{0.0, 1.0, 0.0}));
  EXPECT_NE(call("GET", "/memories/" + other + "/related").body.find(id), std::string::npos);
  EXPECT_EQ(text("SELECT model FROM tovrel_embeddings WHERE tovrel_id = '" + id + "'"), "fake-model");
}

TEST_F(MemoryRoutesTest, PatchedContentDropsTheStaleVectorWhenItCannotBeEmbedded) {
  const std::string id = capture_id({{"content", text_of(160, 'q')}, {"layer", "semantic"}});
  const std::string plain = capture_id({{"content", "an episodic memory without vector"}});
  ASSERT_FALSE(stored_vector(id).empty());
  embedder->fail = true;
  // The edit succeeds although the embedder fails. The old vector has to go with the old text: if
  // it stayed, the memory would go on being found as related by words it no longer holds.
  ASSERT_EQ(call("PATCH", "/memories/" + id, R"({"content":"entirely new words"})").status, 200u);
  EXPECT_TRUE(stored_vector(id).empty());
  EXPECT_EQ(text("SELECT content FROM tovrels WHERE id = '" + id + "'"), "entirely new words");

  // Content edits of memories that never had a vector do not create one; an unchanged text
  // keeps the vector it has.
  embedder->fail = false;
  // The new text is long enough to be embedded, so it is not its length that leaves this memory
  // without a vector.
  ASSERT_EQ(call("PATCH", "/memories/" + plain, json({{"content", text_of(300, 'r')}}).dump()).status, 200u);
  EXPECT_TRUE(stored_vector(plain).empty());
  // At 160 bytes this text gets {1, 7, 0}, the vector the first memory had. It is stored as new,
  // and not answered as similar, only because the edit above removed that one.
  const std::string kept = capture_id({{"content", text_of(160, 's')}, {"layer", "semantic"}});
  const int calls = embedder->calls;
  ASSERT_EQ(call("PATCH", "/memories/" + kept, json({{"content", text_of(160, 's')}}).dump()).status, 200u);
  // The count did not move, so the vector still there is the one from the capture and was not made
  // again.
  EXPECT_EQ(embedder->calls, calls);
  EXPECT_FALSE(stored_vector(kept).empty());
}

// ---- delete, ground, mark-noise ----------------------------------------------------------

TEST_F(MemoryRoutesTest, DeleteTwiceLeavesOneTombstoneAndForgetsTheNoveltyEntry) {
  const std::string id = capture_id({{"content", "delete me soon please"}});
  // Checked before the delete as well, or the check after it could pass without the filter ever
  // having known the memory.
  ASSERT_TRUE(state_.qem->qem_contains_id(id));
  http::Response r = call("DELETE", "/memories/" + id);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_FALSE(state_.qem->qem_contains_id(id));
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels"), 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tombstones WHERE id = '" + id + "'"), 1);

  r = call("DELETE", "/memories/" + id);
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":{"code":"memory_not_found","message":"No memory found with id: )" + id + R"("}})");
  r = call("DELETE", "/memories/tvl_never");
  EXPECT_EQ(r.status, 404u);
  // Still one: neither the second delete nor the one of an unknown id leaves a tombstone, so a
  // client's retry does no harm.
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tombstones"), 1);
}

TEST_F(MemoryRoutesTest, MarkNoiseQuarantinesAndGroundReleases) {
  const std::string id = capture_id({{"content", "quarantine candidate text"}, {"tags", {"work"}}});
  json view = body_of(call("POST", "/memories/" + id + "/mark-noise"));
  EXPECT_EQ(view["tags"], json({"work", "noise"}));
  EXPECT_EQ(view["layer"], "imagined");
  EXPECT_EQ(view["imagined"], true);
  EXPECT_EQ(view["grounded"], false);
  EXPECT_EQ(view["skipped"], false);
  // Marking again is harmless: the tag is there already and is not added a second time.
  view = body_of(call("POST", "/memories/" + id + "/mark-noise"));
  EXPECT_EQ(view["tags"], json({"work", "noise"}));

  // Grounding sets its own flag only. The memory stays in the imagined layer with its imagined
  // flag, so code that asks whether a memory is released must look at `grounded` and not at the
  // layer.
  view = body_of(call("POST", "/memories/" + id + "/ground"));
  EXPECT_EQ(view["grounded"], true);
  EXPECT_EQ(view["imagined"], true);
  EXPECT_EQ(view["layer"], "imagined");
  EXPECT_EQ(scalar("SELECT grounded FROM tovrels WHERE id = '" + id + "'"), 1);

  const std::string upper = capture_id({{"content", "capital noise tag here"}, {"tags", {"Noise"}}});
  EXPECT_EQ(body_of(call("POST", "/memories/" + upper + "/mark-noise"))["tags"], json({"noise"}))
      << "the store lowercases capture tags; a stored 'Noise' is tested below";
  // Capital letters can reach the table only past the capture route, which lowercases tags. The
  // mark then looks for the exact word: "Noise" does not count as "noise", and both end up side by
  // side.
  ASSERT_TRUE(exec("UPDATE tovrels SET tags = '[\"Noise\"]' WHERE id = '" + upper + "'"));
  EXPECT_EQ(body_of(call("POST", "/memories/" + upper + "/mark-noise"))["tags"], json({"Noise", "noise"}));
}

TEST_F(MemoryRoutesTest, GroundAndMarkNoiseOfAMissingMemory) {
  for (const char* route : {"ground", "mark-noise"}) {
    const http::Response r = call("POST", std::string("/memories/tvl_gone/") + route);
    EXPECT_EQ(r.status, 404u);
    // These two routes say "not_found", as an edit does, where fetch and delete say
    // "memory_not_found". Clients may tell them apart by the code, so the difference is held here.
    EXPECT_EQ(r.body, R"({"error":{"code":"not_found","message":"Not found: tvl_gone"}})");
  }
}

TEST_F(MemoryRoutesTest, MarkingSavesNoiseContentBackUnchecked) {
  // A memory whose text the capture filter would refuse, written by another path.
  const std::string id = capture_id({{"content", "ls"}, {"source", "research"}});
  // A mark saves the whole memory again, content included. Were the capture filter applied to that
  // save, a text as short as this could be refused and the memory could neither be released nor
  // quarantined.
  EXPECT_EQ(body_of(call("POST", "/memories/" + id + "/ground"))["content"], "ls");
  EXPECT_EQ(body_of(call("POST", "/memories/" + id + "/mark-noise"))["content"], "ls");
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM tovrels"), 1);
}

// ---- links -----------------------------------------------------------------------------

class MemoryLinksTest : public MemoryRoutesTest {
 protected:
  // The three memories are captured through the routes once the base set-up has built them, so
  // every link test starts with existing ends and without links between them.
  void SetUp() override {
    MemoryRoutesTest::SetUp();
    // Distinct sources, so that the store's own temporal links stay out of the way.
    a = capture_id({{"content", "memory alpha about foxes"}, {"source", "sensor"}});
    b = capture_id({{"content", "memory bravo about cafes"}, {"source", "slack"}});
    c = capture_id({{"content", "memory charlie about mode"}, {"source", "discord"}});
  }
  std::string modified(const std::string& id) { return text("SELECT modified_at FROM tovrels WHERE id = '" + id + "'"); }
  http::Response link(const json& body) { return call("POST", "/memories/link", body.dump()); }
  std::string a, b, c;
};

TEST_F(MemoryLinksTest, RelinkingReplacesAndMovesOnlyTheSource) {
  // The times are compared as texts, which works because all are written in the same form, the
  // largest unit first.
  const std::string a0 = modified(a), b0 = modified(b);
  EXPECT_EQ(link({{"source_id", a}, {"target_id", b}, {"link_type", "causal"}, {"weight", 0.9}}).body, R"({"ok":true})");
  const std::string a1 = modified(a);
  EXPECT_GT(a1, a0);
  // Linking the same pair again with neither type nor weight puts the defaults, associative and
  // 0.5, in place of causal and 0.9. The earlier values are not kept, and the list below shows one
  // link, not two.
  EXPECT_EQ(link({{"source_id", a}, {"target_id", b}}).status, 200u);
  EXPECT_GT(modified(a), a1);
  EXPECT_EQ(modified(b), b0);
  EXPECT_EQ(call("GET", "/memories/" + a + "/links").body,
            R"({"incoming":[],"outgoing":[{"link_type":"associative","target_id":")" + b + R"(","weight":0.5}]})");
}

TEST_F(MemoryLinksTest, WeightsAndTypesAreStoredAsSentAndListedHeaviestFirst) {
  // Weights are not held to a range: -1 and 7.5 are stored as they are and take part in the order.
  // A type must match exactly, so "Causal" with a capital becomes the default type. A memory may
  // also link to itself.
  link({{"source_id", a}, {"target_id", b}, {"weight", -1}, {"link_type", "Causal"}});
  link({{"source_id", a}, {"target_id", c}, {"weight", 7.5}, {"link_type", "temporal"}});
  link({{"source_id", a}, {"target_id", a}, {"weight", 0.2}, {"link_type", "analogical"}});
  EXPECT_EQ(call("GET", "/memories/" + a + "/links").body,
            R"({"incoming":[],"outgoing":[{"link_type":"temporal","target_id":")" + c +
                R"(","weight":7.5},{"link_type":"analogical","target_id":")" + a +
                R"(","weight":0.2},{"link_type":"associative","target_id":")" + b + R"(","weight":-1.0}]})");
  // Although a link points to this memory, its incoming list is empty: links are listed with their
  // source only, and a client has to ask for the source to see them.
  EXPECT_EQ(call("GET", "/memories/" + b + "/links").body, R"({"incoming":[],"outgoing":[]})");
}

TEST_F(MemoryLinksTest, MissingMemoriesAndBadBodies) {
  const std::string a0 = modified(a);
  http::Response r = link({{"source_id", a}, {"target_id", "tvl_nobody"}});
  EXPECT_EQ(r.status, 404u);
  EXPECT_EQ(r.body, R"({"error":{"code":"memory_not_found","message":"Source or target memory not found"}})");
  // A refused link must not move the source's time of modification, or the memory would look
  // changed when nothing was.
  EXPECT_EQ(modified(a), a0);
  EXPECT_EQ(link({{"source_id", "tvl_nobody"}, {"target_id", a}}).status, 404u);

  r = link({{"source_id", a}});
  EXPECT_EQ(r.status, 422u);
  EXPECT_EQ(body_of(r)["error"]["code"], "bad_request");
  EXPECT_EQ(link({{"source_id", a}, {"target_id", b}, {"weight", "heavy"}}).status, 422u);

  link({{"source_id", a}, {"target_id", b}});
  ASSERT_EQ(call("DELETE", "/memories/" + a).status, 200u);
  // The links went with the memory, and asking for the links of a memory that is gone gives empty
  // lists instead of a 404.
  EXPECT_EQ(call("GET", "/memories/" + a + "/links").body, R"({"incoming":[],"outgoing":[]})");
}

// ---- memories near what a blob carries ---------------------------------------------------

class NearTheBoundTest : public MemoryRoutesTest {
 protected:
  // A memory kept as another device sent it (so it may even be past the bound), alone of its
  // source, whose envelope the store bounds at `room` bytes under what a blob carries, exactly.
  std::string pulled_near_the_bound(std::int64_t room, SourceKind source = SourceKind::Research,
                                    std::string content = "a teammate's log of the night's readings") {
    Tovrel memory = Tovrel::make(std::move(content), source, json::object());
    // The padding measures the finished memory, so it has to come after the content and source are
    // set and before the save; a field changed later would shift the room that the cases count on.
    // A negative room puts the memory past the bound.
    test::pad_to_the_bound(memory, room);
    SaveOptions as_pulled;
    // Both checks are off because this stands for a memory that arrived from another device: the
    // capture filter does not judge it, and one past the bound could not be stored with the size
    // check on.
    as_pulled.apply_capture_checks = false;
    as_pulled.refuse_unsendable = false;
    auto saved = store_->with_connection([&](sql::Connection& c) { return save_tovrel(c, memory, as_pulled); });
    EXPECT_TRUE(saved && saved->stored());
    return memory.id;
  }
  // What an edit or a link may change, as stored.
  std::vector<std::string> state_of(const std::string& id) {
    // The time of modification is among them, so a refused request that still touched the memory
    // shows up. The count of retrievals is not, because a request may read the memory before it is
    // refused. Anything but exactly one row gives an empty list.
    auto r = rows("SELECT tags, layer, imagined, grounded, modified_at FROM tovrels WHERE id = '" + id + "'");
    if (r.size() != 1u) return {};
    r[0].push_back(call("GET", "/memories/" + id + "/links").body);
    return r[0];
  }
  static void expect_too_large(const http::Response& r) {
    EXPECT_EQ(r.status, 413u) << r.body;
    EXPECT_EQ(body_of(r)["error"]["code"], "content_too_large");
    EXPECT_TRUE(body_of(r)["error"]["message"].get<std::string>().starts_with("memory too large to sync: as stored"))
        << r.body;
  }
};

TEST_F(NearTheBoundTest, LinksAreTakenUpToTheBoundAndRefusedPastItWithNothingWritten) {
  const std::string t1 = capture_id({{"content", "the first reading worth a link"}});
  const std::string t2 = capture_id({{"content", "the second reading worth a link"}});
  const std::string t3 = capture_id({{"content", "the third reading worth a link"}});
  // A link object as the push writes it.
  const auto written = [](const std::string& type, const std::string& target, const std::string& weight) {
    // The room in these cases is counted in bytes of this very text, so it must match what the
    // measured form holds: no blanks, the members in this order, the weight in its shortest form.
    return R"({"link_type":")" + type + R"(","target_id":")" + target + R"(","weight":)" + weight + "}";
  };
  // Room for two causal links of weight 0.9 and the comma between them.
  const std::string m =
      pulled_near_the_bound(static_cast<std::int64_t>(written("causal", t1, "0.9").size() + 1 +
                                                      written("causal", t2, "0.9").size()));
  // And one a device kept past the bound, with a link it came with.
  const std::string past = pulled_near_the_bound(-100, SourceKind::Sensor);
  // Put into the table directly, as the route would refuse a new link for a memory already past
  // the bound.
  ASSERT_TRUE(exec("INSERT INTO tovrel_links VALUES ('" + past + "', '" + t1 + "', 0.9, 'causal')"));
  // And one whose text takes six times its bytes once escaped, a byte short of room for a link.
  const std::string escaped = pulled_near_the_bound(
      static_cast<std::int64_t>(written("causal", t1, "0.9").size()) - 1, SourceKind::Slack,
      std::string(1'000'000, '\x01'));
  const auto link = [](const std::string& source, const std::string& target, const std::string& type, double weight) {
    return json{{"source_id", source}, {"target_id", target}, {"link_type", type}, {"weight", weight}};
  };
  struct Step {
    std::string name;
    json body;
    unsigned status;
  };
  // The steps build on each other. After two links the first memory has no room left, so from then
  // on only the change in length counts: "analogical" is four bytes longer than "causal" and 0.25
  // one byte longer than 0.9, both refused, while 0.5 is as long and taken. The same holds past
  // the bound, where a link may be replaced but not grown. A link counts for its source, so one
  // pointing to the full memory is accepted.
  const std::vector<Step> steps = {
      {"the first link", link(m, t1, "causal", 0.9), 200},
      {"the last link that fits", link(m, t2, "causal", 0.9), 200},
      {"one link more", link(m, t3, "causal", 0.9), 413},
      {"a longer type in place of a link", link(m, t2, "analogical", 0.9), 413},
      {"a longer weight in place of a link", link(m, t2, "causal", 0.25), 413},
      {"a weight as long in place of a link", link(m, t2, "causal", 0.5), 200},
      {"a link to a memory that does not exist", link(m, "tvl_nobody", "causal", 0.9), 404},
      {"a link of another memory to it", link(t3, m, "associative", 0.5), 200},
      {"a link more while past the bound", link(past, t2, "causal", 0.9), 413},
      {"a link as long in place of one while past the bound", link(past, t1, "causal", 0.5), 200},
      {"a longer link in place of one while past the bound", link(past, t1, "causal", 0.25), 413},
      {"a link from a memory of escaped text without room for it", link(escaped, t1, "causal", 0.9), 413},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.name);
    const std::string source = step.body["source_id"];
    const std::vector<std::string> before = state_of(source);
    const http::Response r = call("POST", "/memories/link", step.body.dump());
    if (step.status == 413) {
      expect_too_large(r);
    } else {
      EXPECT_EQ(r.status, step.status) << r.body;
    }
    if (step.status != 200) {
      // This covers the 404 as well as the refusals for size: no links added or replaced and no
      // new time of modification.
      EXPECT_EQ(state_of(source), before);
    }
  }
  // The weight 0.5 is from the last replacement that was accepted; none of the refused ones left a
  // trace.
  EXPECT_EQ(call("GET", "/memories/" + m + "/links").body,
            R"({"incoming":[],"outgoing":[)" + written("causal", t1, "0.9") + "," + written("causal", t2, "0.5") + "]}");
}

TEST_F(NearTheBoundTest, EditsAreMeasuredByWhatTheyAddToTheMemoryAsStored) {
  struct Case {
    std::string name;
    std::int64_t room;  // under the bound before the edit; past it when negative
    std::string method;
    std::string route;  // after /memories/{id}
    json body;
    unsigned status;
  };
  // Tags [] become ["a"]: 3 bytes more. Marked noise, the tags take "noise" (7 bytes more) and
  // the memory turns imagined (true is a byte shorter than false): 6 bytes more. Grounded, it
  // takes a byte less.
  const std::vector<Case> cases = {
      {"a tag edit that fills the room", 3, "PATCH", "", {{"tags", {"a"}}}, 200},
      {"a tag edit a byte past it", 2, "PATCH", "", {{"tags", {"a"}}}, 413},
      {"marked noise, filling the room", 6, "POST", "/mark-noise", {}, 200},
      {"marked noise, a byte past it", 5, "POST", "/mark-noise", {}, 413},
      {"grounded at the bound", 0, "POST", "/ground", {}, 200},
      {"grounded while past the bound", -100, "POST", "/ground", {}, 200},
      {"an edit that adds nothing while past the bound", -100, "PATCH", "", {{"tags", json::array()}}, 200},
      {"a tag edit while past the bound", -100, "PATCH", "", {{"tags", {"a"}}}, 413},
  };
  // A source each (none of them gives default tags), so that no memory links to another.
  const std::vector<SourceKind> sources = {SourceKind::Research, SourceKind::Sensor,   SourceKind::Slack,
                                           SourceKind::Discord,  SourceKind::Telegram, SourceKind::System,
                                           SourceKind::AiTool,   SourceKind::Consolidation};
  // The loop takes the source by the case's index, so a case added without a further source would
  // read past the end of the list.
  ASSERT_LE(cases.size(), sources.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const std::string id = pulled_near_the_bound(c.room, sources[i]);
    const std::vector<std::string> before = state_of(id);
    // The routes that take no body have a null here, which is sent as an empty text and so without
    // a content type.
    const http::Response r = call(c.method, "/memories/" + id + c.route, c.body.is_null() ? "" : c.body.dump());
    if (c.status == 413) {
      expect_too_large(r);
      EXPECT_EQ(state_of(id), before);
    } else {
      // The message is cut because the answer carries the whole memory, which is padded to about
      // the size of a blob.
      EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
      // Even the edit that adds nothing has to show a difference: the tags are the same, but the
      // time of modification has moved.
      EXPECT_NE(state_of(id), before);
    }
  }
}

// ---- related ---------------------------------------------------------------------------

class RelatedTest : public MemoryRoutesTest {
 protected:
  // A semantic memory stored with the vector `v` (written past the capture checks, so close
  // vectors are not refused as near-duplicates).
  std::string with_vector(const std::string& content, std::vector<double> v) {
    // The padding alone is 120 bytes, filled with the content's first letter, so that texts with
    // different first letters differ early on.
    Tovrel memory = Tovrel::make(text_of(120, content[0]) + content, SourceKind::Research, json::object());
    memory.layer = Layer::Semantic;
    SaveOptions save;
    save.embedding = std::move(v);
    save.embedding_model = "fake-model";
    save.apply_capture_checks = false;
    auto saved = store_->with_connection([&](sql::Connection& c) { return save_tovrel(c, memory, save); });
    EXPECT_TRUE(saved.has_value());
    return memory.id;
  }
  // The ids come back in the order of the answer, which is what the tests compare. The query is
  // appended as it is, so a caller must escape it itself.
  std::vector<std::string> related_ids(const std::string& id, const std::string& query = "") {
    const http::Response r = call("GET", "/memories/" + id + "/related" + query);
    EXPECT_EQ(r.status, 200u) << r.body;
    std::vector<std::string> ids;
    for (const auto& v : body_of(r)) ids.push_back(v["id"]);
    return ids;
  }
};

TEST_F(RelatedTest, LinkedFirstThenSimilarWithoutRepeatsOrQuarantined) {
  // The cosines to this memory are about 0.99995 for closer, 0.9986 for linked, 0.994 for near and
  // 0 for far; hidden is nearer than all of them. So far can be listed only through its link, and
  // hidden is missing only because it is quarantined.
  const std::string self = with_vector("self", {1.0, 0.0, 0.0});
  const std::string near = with_vector("near", {0.9, 0.1, 0.0});
  const std::string closer = with_vector("closer", {0.99, 0.01, 0.0});
  const std::string far = with_vector("far", {0.0, 0.0, 1.0});           // below 0.35
  const std::string hidden = with_vector("hidden", {1.0, 0.0, 0.001});   // quarantined below
  const std::string linked = with_vector("linked", {0.95, 0.05, 0.0});   // both linked and similar
  ASSERT_EQ(call("POST", "/memories/" + hidden + "/mark-noise").status, 200u);
  // Cleared after the last save and mark, because the store adds links of its own between memories
  // captured close together, and they would put memories into the linked part.
  ASSERT_TRUE(exec("DELETE FROM tovrel_links"));
  call("POST", "/memories/link", json({{"source_id", self}, {"target_id", linked}, {"weight", 0.3}}).dump());
  call("POST", "/memories/link", json({{"source_id", self}, {"target_id", far}, {"weight", 0.8}}).dump());

  // The linked ones come first, heaviest first (0.8, then 0.3), and then the similar ones by
  // falling cosine. The memory that is both stands only in the linked part. The limit below cuts
  // this joined list from its end, so links win over similarity.
  EXPECT_EQ(related_ids(self), (std::vector<std::string>{far, linked, closer, near}));
  EXPECT_EQ(related_ids(self, "?limit=3"), (std::vector<std::string>{far, linked, closer}));
  // The escaped plus sign is decoded, and "+1" is read as 1.
  EXPECT_EQ(related_ids(self, "?limit=%2B1"), (std::vector<std::string>{far}));
  EXPECT_EQ(related_ids(self, "?limit=0"), std::vector<std::string>{});

  // A quarantined memory comes in through a link.
  call("POST", "/memories/link", json({{"source_id", self}, {"target_id", hidden}, {"weight", 0.1}}).dump());
  // Its weight of 0.1 puts it behind the other links but ahead of every similar memory. Quarantine
  // keeps a memory out of the search by similarity, not out of a link that someone made by hand.
  EXPECT_EQ(related_ids(self), (std::vector<std::string>{far, linked, hidden, closer, near}));
}

TEST_F(RelatedTest, EqualSimilaritiesKeepStoredOrderAndViewsCarryTheirLinks) {
  const std::string self = with_vector("base", {1.0, 1.0, 0.0});
  // These vectors are twice as long as the base but point the same way, so both cosines are the
  // same and only the order of storing can decide which comes first.
  const std::string first = with_vector("first", {2.0, 2.0, 0.0});
  const std::string second = with_vector("second", {2.0, 2.0, 0.0});
  ASSERT_TRUE(exec("DELETE FROM tovrel_links"));
  // This link joins the two results to each other and not to the memory asked about, so it must
  // not change their order; it only has to appear in the view of its source.
  call("POST", "/memories/link", json({{"source_id", second}, {"target_id", first}, {"weight", 0.7}}).dump());
  const http::Response r = call("GET", "/memories/" + self + "/related");
  const json views = body_of(r);
  ASSERT_EQ(views.size(), 2u);
  EXPECT_EQ(views[0]["id"], first);
  EXPECT_EQ(views[1]["id"], second);
  EXPECT_EQ(views[1]["links"], json::parse(R"([{"target_id":")" + first + R"(","weight":0.7,"link_type":"associative"}])"));
  EXPECT_FALSE(views[0].contains("score"));
}

TEST_F(RelatedTest, ReadsOnlyAndToleratesMissingPieces) {
  const std::string self = with_vector("only", {1.0, 0.0, 0.0});
  const std::string other = with_vector("other", {1.0, 0.2, 0.0});
  const std::string plain = capture_id({{"content", "plain episodic without vector"}, {"source", "mic"}});
  // Summed over all memories, so that a retrieval counted on any of them would show, be it the one
  // asked about or one of the results.
  const std::int64_t retrievals = scalar("SELECT SUM(retrievals) FROM tovrels");
  const std::int64_t ledger = scalar("SELECT COUNT(*) FROM access_events");

  EXPECT_EQ(related_ids(self), std::vector<std::string>{other});
  EXPECT_EQ(call("GET", "/memories/tvl_unknown/related").body, "[]");
  // Without its links and without a vector this memory has nothing to be related by, and the
  // answer is an empty list, just as for an id that does not exist.
  ASSERT_TRUE(exec("DELETE FROM tovrel_links WHERE source_id = '" + plain + "'"));
  EXPECT_EQ(call("GET", "/memories/" + plain + "/related").body, "[]");
  EXPECT_EQ(scalar("SELECT SUM(retrievals) FROM tovrels"), retrievals);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM access_events"), ledger);

  // A limit that is not a plain whole number is refused and not replaced by the default; this
  // includes an empty one and one given twice.
  for (const char* bad : {"?limit=many", "?limit=-1", "?limit=1.5", "?limit=", "?limit=1&limit=2"}) {
    const http::Response r = call("GET", "/memories/" + self + "/related" + bad);
    EXPECT_EQ(r.status, 400u) << bad;
    EXPECT_EQ(body_of(r)["error"]["code"], "bad_request") << bad;
  }
}

// ---- with the real embedder on a small generated model --------------------------------------

TEST_F(MemoryRoutesTest, RealEmbedderOnAGeneratedModel) {
  testing::ScopedEnv hub("HF_ENDPOINT", "http://127.0.0.1:9");  // never leave the machine
  const std::filesystem::path model_dir = dir_.path() / ".tovrel" / "models" / std::string(kEmbeddingModelId);
  std::filesystem::create_directories(model_dir);
  // The model has to lie in its folder before the embedder is used, or the embedder would find
  // none there. A failure to write it ends the test at once instead of showing up later as a
  // missing vector.
  ASSERT_NO_FATAL_FAILURE(embed_test::make_model(model_dir));

  state_.embedder = std::make_shared<Embedder>(dir_.path());
  rebuild_router();
  const std::string sentence =
      "we remember the project deadline is on friday and the user prefers dark mode in the editor and the meeting";
  // At 100 bytes or fewer the text would not be embedded at all, and the test would say nothing
  // about the model.
  ASSERT_GT(sentence.size(), 100u);
  const json first = capture({{"content", sentence}, {"layer", "semantic"}});
  EXPECT_EQ(first["skipped"], false);
  EXPECT_EQ(stored_vector(first["id"]).size(), kEmbeddingDimensions);
  EXPECT_EQ(text("SELECT model FROM tovrel_embeddings"), std::string(kEmbeddingModelId));

  // The added full stop makes the text a different one, so the comparison of exact texts does not
  // apply and the refusal has to come from the model's vectors.
  const json second = capture({{"content", sentence + " ."}, {"layer", "semantic"}});
  EXPECT_EQ(second["skipped"], true);
  EXPECT_EQ(second["matched_id"], first["id"]);
  // Only the start of the reason is compared, because the exact cosine depends on the generated
  // model.
  EXPECT_EQ(second["skip_reason"].get<std::string>().rfind("similar to " + first["id"].get<std::string>() + " (cosine ", 0),
            0u);
}

}  // namespace
}  // namespace tovrel
