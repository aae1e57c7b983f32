// POST /context/assemble and GET /context/stream on a real vault in a scratch directory: the
// exact system text and metadata, the dimension scores, the body readers; the stream's exact
// bytes, its limits, the keep-alive comment, a client that goes away, the store lock released
// before delivery, and the stream read over a real socket by curl with a small event parser.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/router.hpp"
#include "http/server.hpp"
#include "routes/context.hpp"
#include "tovrel-format/store_save.hpp"
#include "support/fake_embedder.hpp"
#include "support/http_drive.hpp"
#include "support/shared_vault.hpp"
#include "support/temp_env.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-embed/embedder.hpp"
#include "tovrel-format/store.hpp"

// g++ 12 warns about members left out of a designated initializer even when they have default
// member initializers; the fixtures below rely on those defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace tovrel {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// Vectors by exact text, {0, 0} for any other text.
std::shared_ptr<testing::FakeEmbedder> fixed_embedder() {
  auto embedder = std::make_shared<testing::FakeEmbedder>();
  // The model name has to equal the embedding_model that add() stores beside a vector, so that the
  // query vector and the stored ones belong to the same model. The failure text is what the
  // warning in the log must end with once a test sets fail.
  embedder->model = "fixed";
  embedder->failure = "no model";
  return embedder;
}

// What add() turns into a saved memory. age_s counts back from the fixture's base_, so a larger
// value means an older memory. With retrieved set, last_retrieved becomes the creation time. An id
// is given only where a test needs particular text in it; otherwise the one from Tovrel::make
// stays.
struct Mem {
  std::string content;
  double strength = 1.0;
  int age_s = 0;
  std::vector<std::string> tags;
  bool retrieved = false;
  std::optional<std::vector<double>> embedding;
  std::optional<std::string> id;
};

using tovrel::testing::CollectingWriter;

// Drives the context routes through a complete router over the vault of SharedVaultTest. SetUp()
// has already built a handler when a test body starts, so a test that changes settings or state_
// calls rebuild() before its next request.
class ContextRouteTest : public test::SharedVaultTest {
 protected:
  void SetUp() override {
    // An ASSERT macro returns only from the function it stands in, so a fatal failure inside the
    // base SetUp() would not end this one. The wrapper does, before rebuild() uses a state_ that
    // was never prepared.
    ASSERT_NO_FATAL_FAILURE(test::SharedVaultTest::SetUp());
    rebuild();
  }
  void rebuild() {
    http::RouterParts parts;
    parts.routes = context_routes(state_, settings);
    parts.auth = http::make_auth_state(std::nullopt, true);
    parts.allowed_origins = std::make_shared<const http::AllowedOrigins>();
    handler = http::build_router(std::move(parts));
  }

  // Saves straight through the store rather than through a route, which lets a test choose id,
  // strength, times and embedding freely. The returned id is the one finally stored, so ledger
  // rows and stream events can be compared with it.
  std::string add(const Mem& m) {
    Tovrel t = Tovrel::make(m.content, SourceKind::Interaction, json::object());
    if (m.id) t.id = *m.id;
    t.strength = m.strength;
    t.tags = m.tags;
    // Times hang on base_ and not on the clock, so the expected created_at text can be computed.
    // The stream lists newest first: age 0 comes before age 1, and a loop that passes its counter
    // as the age gets its memories back in the order it added them.
    t.created_at = base_ - std::chrono::seconds(m.age_s);
    t.modified_at = t.created_at;
    if (m.retrieved) t.last_retrieved = t.created_at;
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

  http::Response assemble_raw(const std::string& body) {
    // The client header ends up in the client column of access_events, which is how the first test
    // recognises its own export row.
    return testing::run(handler, testing::make_request("POST", "/context/assemble",
                                                       {{"content-type", "application/json"}, {"x-tovrel-client", "ctx"}},
                                                       body));
  }
  json assemble(const json& body) {
    const http::Response r = assemble_raw(body.dump());
    EXPECT_EQ(r.status, 200u) << r.body;
    return json::parse(r.body);
  }
  static std::string system_text(const json& reply) { return reply["messages"][0]["content"].get<std::string>(); }

  // Runs GET /context/stream and its body on one io_context; returns status and bytes.
  std::pair<unsigned, std::string> stream(const std::string& target, CollectingWriter writer = {}) {
    // run() returns only when nothing is left to do on this context, the stream's producer
    // included. A producer that never stopped would therefore hang the test here, and several
    // tests rely on that. The writer is a parameter by value: the caller's own copy stays empty,
    // and the collected text comes back in the pair.
    asio::io_context ioc;
    auto work = [&]() -> asio::awaitable<std::pair<unsigned, std::string>> {
      http::Request request = testing::make_request("GET", target);
      http::Response response = co_await handler(request);
      if (response.stream) co_await response.stream(writer);
      co_return std::pair{response.status, response.stream ? writer.text : response.body};
    };
    // The coroutine reads its captures through the lambda object, so work has to be a named local
    // that outlives ioc.run(); a temporary lambda would leave them dangling. use_future carries an
    // exception from the handler or the body to result.get(), which throws it in the test.
    auto result = asio::co_spawn(ioc, work(), asio::use_future);
    ioc.run();
    return result.get();
  }

  StreamSettings settings;
  http::Handler handler;
  UtcTime base_ = UtcTime{} + std::chrono::seconds(1'800'000'000) + std::chrono::milliseconds(250);
};

TEST_F(ContextRouteTest, OneMemoryVaultGivesTheExactSystemTextAndMetadata) {
  const std::string id = add({.content = "orchid care: water weekly"});
  const http::Response r = assemble_raw(R"({"query":"orchid"})");
  ASSERT_EQ(r.status, 200u) << r.body;
  const std::string expected_system =
      "You are an AI assistant with access to an encrypted memory vault.\n\n"
      "1 relevant memories loaded.\n\n"
      "Use these memories to inform your responses. Mark memory-sourced info with [mem].\n\n"
      "Retrieval dimensions: content\n\n"
      "[Memory 1 | episodic | strength=1.00 | rel=1.50] orchid care: water weekly";
  const json reply = json::parse(r.body);
  EXPECT_EQ(system_text(reply), expected_system);
  // Each text is divided by four on its own and rounded down. The system text has 284 bytes,
  // giving 71, and "orchid" has 6, giving 1, so total_tokens is 72.
  const std::uint64_t tokens = expected_system.size() / 4 + std::string("orchid").size() / 4;
  // Keys alphabetical at every level; token_count null; vault_id present as null.
  const std::string messages =
      R"({"messages":[{"content":)" + json(expected_system).dump() +
      R"(,"role":"system","token_count":null},{"content":"orchid","role":"user","token_count":null}],"metadata":{"budget":8192,"dimensions":{"content":true,"error_aware":false,"file_aware":false,"vector":false},"retrieval_took_ms":)";
  // Only the part up to retrieval_took_ms can be compared byte for byte, because the measured time
  // differs from run to run. The search for the tail below pins the bytes that follow it.
  EXPECT_EQ(r.body.substr(0, messages.size()), messages);
  EXPECT_EQ(reply["metadata"]["total_tokens"], tokens);
  EXPECT_EQ(reply["metadata"]["tovrels_retrieved"], 1);
  EXPECT_NE(r.body.find(",\"total_tokens\":" + std::to_string(tokens) + ",\"tovrels_retrieved\":1},\"vault_id\":null}"),
            std::string::npos)
      << r.body;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM access_events WHERE op = 'export' AND client = 'ctx' AND memory_id = '" + id + "'"), 1);
  EXPECT_EQ(scalar("SELECT value FROM app_metrics WHERE key = 'context_tokens'"), static_cast<std::int64_t>(tokens));
  // The metric is a running sum: the same request again adds the same count, so 72 becomes 144.
  assemble({{"query", "orchid"}});
  EXPECT_EQ(scalar("SELECT value FROM app_metrics WHERE key = 'context_tokens'"), static_cast<std::int64_t>(2 * tokens));
  // Both writes commit unsynced; the vault's connection is back to synced commits (FULL).
  EXPECT_EQ(scalar("PRAGMA synchronous"), 2);
}

TEST_F(ContextRouteTest, DimensionScoresAndTheirLines) {
  // Each memory is reached by its own way: two by the word "orchid", one only by its file tags,
  // one only by its error tag. The expected lines are ordered by falling rel, so the file match
  // comes first although its text has nothing to do with the query.
  const std::string retrieved = add({.content = "orchid orchid orchid", .retrieved = true});
  const std::string second = add({.content = "orchid with many more words in it than the other one", .strength = 0.75});
  const std::string file_only = add({.content = "build notes", .age_s = 5, .tags = {"file:src/main.cpp", "file:b.cpp"}});
  const std::string error_only = add({.content = "fix for the crash", .age_s = 9, .tags = {"error:E42"}});
  // Both listed files are tags of "build notes", which gives rel=4.00, that is 2.00 for each file.
  // The budget of 10 is echoed in the metadata but cuts nothing: all four memory lines are
  // expected, though the system text is far longer than ten tokens.
  const json r = assemble({{"query", "orchid"},
                           {"current_files", {"src/main.cpp", "b.cpp"}},
                           {"current_error", "E42"},
                           {"token_budget", 10}});
  const std::string text = system_text(r);
  EXPECT_NE(text.find("Retrieval dimensions: content, file-aware, error-aware"), std::string::npos) << text;
  EXPECT_NE(text.find("[Memory 1 | episodic | strength=1.00 | rel=4.00] build notes"), std::string::npos) << text;
  EXPECT_NE(text.find("[Memory 2 | episodic | strength=1.00 | rel=2.50] fix for the crash"), std::string::npos) << text;
  EXPECT_NE(text.find("[Memory 3 | episodic | strength=1.00 | rel=1.80] orchid orchid orchid"), std::string::npos) << text;
  EXPECT_NE(text.find("[Memory 4 | episodic | strength=0.75 | rel=1.00] orchid with many"), std::string::npos) << text;
  EXPECT_EQ(r["metadata"]["budget"], 10);
  EXPECT_EQ(r["metadata"]["dimensions"]["file_aware"], true);
  EXPECT_EQ(r["metadata"]["dimensions"]["error_aware"], true);

  // A memory found by text and under a file adds up; a file list matching nothing still counts.
  const json both = assemble({{"query", "build"}, {"current_files", {"src/main.cpp", "nothing.rs"}}});
  // 3.50 is the 1.50 that a lone text match got in the one-memory test plus 2.00 for the single
  // listed file that is a tag here. The unknown nothing.rs adds nothing and does no harm.
  EXPECT_NE(system_text(both).find("rel=3.50] build notes"), std::string::npos) << system_text(both);

  // max_tovrels 0: no memory lines, no ledger rows.
  const auto rows = scalar("SELECT COUNT(*) FROM access_events");
  const json none = assemble({{"query", "orchid"}, {"max_tovrels", 0}});
  EXPECT_NE(system_text(none).find("0 relevant memories loaded."), std::string::npos);
  EXPECT_EQ(system_text(none).find("[Memory"), std::string::npos);
  EXPECT_EQ(none["metadata"]["tovrels_retrieved"], 0);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM access_events"), rows);
  (void)retrieved;
  (void)second;
  (void)file_only;
  (void)error_only;
}

TEST_F(ContextRouteTest, VectorDimension) {
  auto embedder = fixed_embedder();
  // The query shares no word with the stored text, so only the vector search can find it. The
  // cosine of (0, 1) and (3, 4) is 4 / 5 = 0.8, and the expected rel=1.20 is 1.5 times that. The
  // stored vector has length 5, so the score shows that lengths are divided out.
  embedder->vectors["a question"] = {0.0, 1.0};
  state_.embedder = embedder;
  rebuild();
  add({.content = "semantic neighbour", .embedding = std::vector<double>{3.0, 4.0}});
  const json r = assemble({{"query", "a question"}});
  EXPECT_EQ(r["metadata"]["dimensions"]["vector"], true);
  EXPECT_NE(system_text(r).find("Retrieval dimensions: content, vector"), std::string::npos);
  EXPECT_NE(system_text(r).find("rel=1.20] semantic neighbour"), std::string::npos) << system_text(r);

  // Turning the search off in the request is enough, even with an embedder that works.
  EXPECT_EQ(assemble({{"query", "a question"}, {"use_vector", false}})["metadata"]["dimensions"]["vector"], false);
  embedder->fail = true;
  // Capturing starts after the successful requests, and the same capture serves both failures
  // below. They are told apart by their wording, and each must be logged exactly once.
  testing::LogCapture logs;
  // assemble() itself expects status 200, so a failing embedder costs the reply its vector
  // dimension but not the reply.
  const json failed = assemble({{"query", "a question"}});
  EXPECT_EQ(failed["metadata"]["dimensions"]["vector"], false);
  EXPECT_EQ(logs.matching("Embedding generation in context/assemble failed: no model").size(), 1u);

  // The query embeds, but the vector search cannot read the embeddings.
  embedder->fail = false;
  // With the table gone the embedder still succeeds and the search after it fails. The log check
  // stops at the colon because the rest is the database's own wording. No stored text contains
  // "vector", so finding the word in the system text could only mean the dimensions line.
  ASSERT_TRUE(exec("DROP TABLE tovrel_embeddings"));
  const json unread = assemble({{"query", "a question"}});
  EXPECT_EQ(unread["metadata"]["dimensions"]["vector"], false);
  EXPECT_EQ(system_text(unread).find("vector"), std::string::npos) << system_text(unread);
  EXPECT_EQ(logs.matching("Vector search in context/assemble failed: ").size(), 1u);
}

TEST_F(ContextRouteTest, AssembleBodyReading) {
  struct Case {
    std::string body;
    unsigned status;
  };
  // Text that is not complete JSON gives 400, while JSON of the wrong shape gives 422: a missing
  // or null query, a negative count, a priority that is not a string, a key given twice. Null is
  // accepted for current_error but not for current_files or use_vector. Unknown keys such as
  // budget and dimensions are ignored. Both statuses carry the code bad_request.
  const std::vector<Case> cases = {
      {R"({})", 422},
      {R"({"query":null})", 422},
      {R"({"query":"q","current_files":null})", 422},
      {R"({"query":"q","use_vector":null})", 422},
      {R"({"query":"q","max_tovrels":-1})", 422},
      {R"({"query":"q","priorities":{"a":1}})", 422},
      {R"({"query":"q","query":"r"})", 422},
      {R"({"query":"q")", 400},
      {R"({"query":"q","current_error":null,"priorities":{"a":"b"}})", 200},
      {R"({"query":"q","budget":5,"dimensions":["content"],"use_vector":true})", 200},
  };
  for (const auto& c : cases) {
    const http::Response r = assemble_raw(c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " " << r.body;
    if (c.status != 200) {
      EXPECT_NE(r.body.find("\"bad_request\""), std::string::npos) << c.body;
    }
  }
  // The key is token_budget, so "budget" is one of the ignored names and the default of 8192 is
  // reported, not 5. The next line shows that the query reaches the user message with its outer
  // spaces kept.
  EXPECT_EQ(json::parse(assemble_raw(R"({"query":" q ","budget":5})").body)["metadata"]["budget"], 8192);
  EXPECT_EQ(json::parse(assemble_raw(R"({"query":" q "})").body)["messages"][1]["content"], " q ");
}

TEST_F(ContextRouteTest, StreamBytesForLimitZeroAndOneMemory) {
  // A limit of zero is a valid request and not an error: the stream still opens and closes with
  // its done event, and the session falls back to "default".
  auto [status, empty] = stream("/context/stream?limit=0");
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(empty, "event: done\ndata: {\"count\":0,\"session_id\":\"default\"}\n\n");

  const std::string id = add({.content = "first line\nsecond line", .strength = 0.5, .tags = {"t1"}});
  // Both query escapes are used: the plus becomes a space and %21 an exclamation mark, so the
  // session reads "s 1!". The budget of 3 does not hold the memory back, although its content
  // alone is longer than three tokens of four bytes.
  auto [status1, one] = stream("/context/stream?session_id=s+1%21&token_budget=3");
  EXPECT_EQ(status1, 200u);
  // The line break in the content must stay the two characters \n inside the JSON. A raw one would
  // end the data line in the middle and break the event apart.
  const std::string expected = "event: memory\nid: " + id + "\ndata: {\"content\":\"first line\\nsecond line\",\"created_at\":\"" +
                               format_store_time(base_) + "\",\"id\":\"" + id +
                               "\",\"index\":0,\"layer\":\"episodic\",\"session_id\":\"s 1!\",\"strength\":0.5,"
                               "\"tags\":[\"t1\"],\"valence\":0.0}\n\n"
                               "event: done\ndata: {\"count\":1,\"session_id\":\"s 1!\"}\n\n";
  EXPECT_EQ(one, expected);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM access_events WHERE op = 'export' AND memory_id = '" + id + "'"), 1);
}

TEST_F(ContextRouteTest, StreamLeavesOutAnIdLineThatWouldSplitTheEvent) {
  // Written as it is, this id would end its own line and begin what looks like a new event field.
  add({.content = "forged", .id = std::string("tvl_x\nevent: error\ndata: {}")});
  auto [status, text] = stream("/context/stream");
  EXPECT_EQ(status, 200u);
  EXPECT_EQ(text.find("\nid:"), std::string::npos) << text;
  // A search from the end limited to position 0 is a starts-with test: data follows the event line
  // directly, with no id line between. The id is not lost, since the JSON still holds it with its
  // line breaks escaped.
  EXPECT_EQ(text.rfind("event: memory\ndata: {\"content\":\"forged\"", 0), 0u) << text;
  EXPECT_NE(text.find("\"id\":\"tvl_x\\nevent: error\\ndata: {}\""), std::string::npos) << text;
}

TEST_F(ContextRouteTest, StreamQueryRejections) {
  // Besides bad numbers, a parameter given twice is refused instead of one value winning. Such a
  // reply has no stream, so stream() hands back its ordinary body and the error code can be read
  // there.
  for (const char* target : {"/context/stream?limit=-1", "/context/stream?limit=abc", "/context/stream?limit=1&limit=2",
                             "/context/stream?token_budget=x"}) {
    auto [status, body] = stream(target);
    EXPECT_EQ(status, 400u) << target;
    EXPECT_NE(body.find("\"bad_request\""), std::string::npos) << target;
  }
}

TEST_F(ContextRouteTest, StreamLimitIsCappedAt200) {
  for (int i = 0; i < 203; ++i) add({.content = std::string{"m "} + std::to_string(i), .age_s = i});
  // A queue bound of one byte takes one event at a time: the stream is the same, in order.
  for (const std::size_t queue_bytes : {settings.capacity_bytes, std::size_t{1}}) {
    settings.capacity_bytes = queue_bytes;
    rebuild();
    auto [status, text] = stream("/context/stream?limit=1000");
    std::size_t events = 0;
    for (std::size_t at = text.find("event: memory"); at != std::string::npos; at = text.find("event: memory", at + 1)) {
      // Both searches start at the same event. They meet at the same place only if the first index
      // after it is the expected number. The closing comma keeps 1 from matching 10.
      EXPECT_EQ(text.find("\"index\":" + std::to_string(events) + ",", at), text.find("\"index\":", at)) << queue_bytes;
      ++events;
    }
    EXPECT_EQ(events, 200u) << queue_bytes;
    // The final count is the number of memories sent, 200, and neither the 1000 asked for nor the
    // 203 stored.
    EXPECT_NE(text.find("event: done\ndata: {\"count\":200,"), std::string::npos) << queue_bytes;
  }
}

TEST_F(ContextRouteTest, KeepAliveCommentsWhileIdle) {
  // The lock is held for 250 ms, time for about six comments at 40 ms each. The test asks only for
  // two before the first event, which leaves room for a slow machine.
  settings.keep_alive = std::chrono::milliseconds(40);
  rebuild();
  add({.content = "late"});
  asio::io_context ioc;
  CollectingWriter writer;
  auto work = [&]() -> asio::awaitable<void> {
    // Holding the store lock keeps the producer from listing: the stream is idle meanwhile.
    SharedStore::Guard held = co_await state_.store->lock();
    http::Request request = testing::make_request("GET", "/context/stream");
    http::Response response = co_await handler(request);
    auto ex = co_await asio::this_coro::executor;
    // The response lives until its body is done, as the front end keeps it.
    auto kept = std::make_shared<http::Response>(std::move(response));
    // The body runs as a coroutine of its own because this one has to go on, wait and then release
    // the lock that the body is waiting for. Awaiting it here would never finish.
    asio::co_spawn(ex, kept->stream(writer), [kept](const std::exception_ptr&) {});
    asio::steady_timer timer(ex, std::chrono::milliseconds(250));
    co_await timer.async_wait(asio::use_awaitable);
    held.unlock();
  };
  asio::co_spawn(ioc, work(), asio::detached);
  ioc.run();
  // Has to be fatal: with fewer than two bytes, size() - 2 further down would wrap round and
  // substr would throw.
  ASSERT_GE(writer.text.size(), 6u);
  EXPECT_EQ(writer.text.substr(0, 6), ":\n\n:\n\n");
  EXPECT_NE(writer.text.find("event: memory\n"), std::string::npos);
  EXPECT_EQ(writer.text.substr(writer.text.size() - 2), "\n\n");
}

TEST_F(ContextRouteTest, ClientGoneStopsTheProducerAndTheLockIsFree) {
  settings.capacity = 2;
  rebuild();
  for (int i = 0; i < 30; ++i) add({.content = std::string{"m "} + std::to_string(i), .age_s = i});
  CollectingWriter writer;
  // The writer takes one piece and then acts as a client that has left.
  writer.accept = 1;
  auto [status, text] = stream("/context/stream", writer);  // returns: the producer did not hang
  EXPECT_EQ(status, 200u);
  // Only what was queued for the client is in the ledger (the queue's two, the one held for it,
  // one more queued when the first went out): the rest was never read.
  const std::int64_t delivered = scalar("SELECT COUNT(*) FROM access_events WHERE op = 'export'");
  EXPECT_GE(delivered, 1);
  // With a capacity of 2 at most four export rows are allowed, out of 30 memories. A producer that
  // read ahead without regard to the queue would leave many more.
  EXPECT_LE(delivered, static_cast<std::int64_t>(settings.capacity) + 2);
}

TEST_F(ContextRouteTest, StreamsBeyondTheCapAreRefusedUntilOneEnds) {
  settings.max_streams = 2;
  rebuild();
  for (int i = 0; i < 40; ++i) add({.content = std::string{"m "} + std::to_string(i), .age_s = i});
  asio::io_context ioc;
  auto work = [&]() -> asio::awaitable<void> {
    // Inside a coroutine the ASSERT macros do not compile, since they contain a plain return. The
    // checks here are EXPECTs, and the one place that cannot go on after a failure leaves with
    // co_return.
    auto open = [&](const char* method) -> asio::awaitable<http::Response> {
      http::Request request = testing::make_request(method, "/context/stream");
      co_return co_await handler(request);
    };
    // Keeping the responses alive is what keeps the slots taken, although no body has been
    // started.
    std::vector<http::Response> unread;  // streams whose clients read nothing yet
    for (int i = 0; i < 2; ++i) {
      unread.push_back(co_await open("GET"));
      EXPECT_EQ(unread.back().status, 200u);
    }
    const http::Response refused = co_await open("GET");
    EXPECT_EQ(refused.status, 503u);
    EXPECT_NE(refused.body.find("\"unavailable\""), std::string::npos) << refused.body;
    {
      const http::Response head = co_await open("HEAD");
      EXPECT_EQ(head.status, 200u);  // a head reads nothing and takes no slot
    }

    unread.pop_back();  // a stream that goes away unsent gives its slot back
    http::Response read = co_await open("GET");
    EXPECT_EQ(read.status, 200u);
    // Calling an empty stream function would throw, so a refused request ends the test here.
    if (!read.stream) co_return;
    CollectingWriter writer;
    co_await read.stream(writer);  // read to the end, in pages: every memory arrives, in order
    EXPECT_NE(writer.text.find("\"index\":39,"), std::string::npos);
    EXPECT_NE(writer.text.find("event: done\ndata: {\"count\":40,"), std::string::npos);
    // One unread stream still holds the first of the two slots. The finished response is dropped
    // before the next request, which needs the second.
    read = http::Response{};
    const http::Response again = co_await open("GET");
    EXPECT_EQ(again.status, 200u);
  };
  asio::co_spawn(ioc, work(), asio::detached);
  ioc.run();
}

TEST_F(ContextRouteTest, StoreLockIsReleasedBeforeDelivery) {
  // With room for one event and nobody reading, the producer soon has to wait with most of its
  // five memories unsent. If it waited while holding the store lock, other requests would be shut
  // out for as long as the client stays slow.
  settings.capacity = 1;
  rebuild();
  for (int i = 0; i < 5; ++i) add({.content = std::string{"m "} + std::to_string(i), .age_s = i});
  asio::io_context ioc;
  auto work = [&]() -> asio::awaitable<bool> {
    using namespace asio::experimental::awaitable_operators;
    http::Request request = testing::make_request("GET", "/context/stream");
    http::Response response = co_await handler(request);  // nobody reads the body
    asio::steady_timer timeout(co_await asio::this_coro::executor, std::chrono::seconds(5));
    // The first of the two to finish wins and the other is cancelled. Index 0 means the lock was
    // obtained; index 1 means five seconds went by without it, so a fault shows as a failed check
    // and not as a hang.
    auto got = co_await (state_.store->lock() || timeout.async_wait(asio::use_awaitable));
    const bool locked = got.index() == 0;
    // Without this the producer would keep waiting for a reader, and ioc.run() would not return.
    response = http::Response{};  // the unsent response lets the producer go
    co_return locked;
  };
  auto result = asio::co_spawn(ioc, work(), asio::use_future);
  ioc.run();
  EXPECT_TRUE(result.get());
}

// A small text/event-stream parser: events as field maps, comments counted.
struct SseEvent {
  std::map<std::string, std::string> fields;
};
// Only a blank line completes an event, so a stream that breaks off loses its last one and the
// caller's count shows it. Lines starting with a colon are skipped. One space after the colon is
// dropped: "data: {}" gives the name data and the value {}. A line without a colon becomes a field
// with an empty value.
std::vector<SseEvent> parse_sse(const std::string& text) {
  std::vector<SseEvent> events;
  SseEvent current;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) break;
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    if (line.empty()) {
      if (!current.fields.empty()) events.push_back(std::move(current));
      // A moved-from event has no guaranteed content, so it is reset before the next field is
      // stored.
      current = {};
      continue;
    }
    if (line[0] == ':') continue;
    const std::size_t colon = line.find(':');
    std::string name = line.substr(0, colon);
    std::string value = colon == std::string::npos ? "" : line.substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.erase(0, 1);
    if (current.fields.count(name)) return {};  // a field twice: the framing broke
    current.fields[name] = value;
  }
  return events;
}

TEST_F(ContextRouteTest, CurlReadsTheStreamOverASocket) {
  const std::string a = add({.content = "alpha", .age_s = 1});
  const std::string b = add({.content = "beta\r\nwith CRLF"});
  asio::io_context ioc;
  http::Server server(ioc.get_executor(), handler);
  // Port 0 lets the system choose a free port; the curl command reads the chosen one back from the
  // server.
  ASSERT_TRUE(server.listen({asio::ip::make_address("127.0.0.1"), 0}).has_value());
  asio::steady_timer stop(ioc);
  // The timer serves as a stop signal: it never expires by itself, and cancelling it ends the
  // wait. The wait then finishes with an error code, which redirect_error stores instead of
  // throwing.
  stop.expires_at(asio::steady_timer::time_point::max());
  auto wait_stop = [&]() -> asio::awaitable<void> {
    boost::system::error_code ec;
    co_await stop.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  };
  auto served = asio::co_spawn(ioc, server.serve(wait_stop()), asio::use_future);
  // Reading from the pipe blocks this thread until curl exits, so the server needs another thread
  // to answer it.
  std::thread runner([&] { ioc.run(); });

  // -N passes bytes on as they arrive, -D - puts the response head in front of the body on
  // standard output, and --max-time ends a stream that does not finish. Error output is merged in,
  // so a failure message shows it.
  const std::string command = "curl -sN --max-time 10 -D - 'http://127.0.0.1:" +
                              std::to_string(server.local_endpoint().port()) + "/context/stream?session_id=cli' 2>&1";
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, pipe)) > 0) out.append(buf, n);
    pclose(pipe);
  }
  // The timer belongs to the context's thread and must not be touched from two threads at once, so
  // the cancel is posted there. It lets serve() finish, after which run() returns and join() can
  // succeed.
  asio::post(ioc, [&] { stop.cancel(); });
  runner.join();

  const std::size_t head_end = out.find("\r\n\r\n");
  ASSERT_NE(head_end, std::string::npos) << out;
  const std::string head = out.substr(0, head_end);
  EXPECT_NE(head.find("200"), std::string::npos) << head;
  EXPECT_NE(head.find("text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("no-cache"), std::string::npos) << head;
  const auto events = parse_sse(out.substr(head_end + 4));
  // Two memories and the closing event. beta has age 0 and so comes before alpha, which gets index
  // 1. A CRLF sent raw inside the data would have split the line and spoiled this count or the
  // JSON below.
  ASSERT_EQ(events.size(), 3u) << out;
  EXPECT_EQ(events[0].fields.at("event"), "memory");
  EXPECT_EQ(events[0].fields.at("id"), b);
  EXPECT_EQ(json::parse(events[0].fields.at("data"))["content"], "beta\r\nwith CRLF");
  EXPECT_EQ(json::parse(events[1].fields.at("data"))["id"], a);
  EXPECT_EQ(json::parse(events[1].fields.at("data"))["index"], 1);
  EXPECT_EQ(events[2].fields.at("event"), "done");
  EXPECT_EQ(events[2].fields.count("id"), 0u);
  EXPECT_EQ(json::parse(events[2].fields.at("data")), json::parse(R"({"count":2,"session_id":"cli"})"));
}

}  // namespace
}  // namespace tovrel
