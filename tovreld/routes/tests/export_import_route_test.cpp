// Export and import against a real vault in a scratch directory, the handlers driven without
// sockets: the ledger rows an export writes, a document streamed over several pages, a document
// that stays the vault as it was when the export began, and an import that goes on past a memory
// the store fails to keep and reports it.
#include <chrono>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "routes/export_import.hpp"
#include "http/api_error.hpp"
#include "support/http_drive.hpp"
#include "support/shared_vault.hpp"
#include "support/temp_env.hpp"
#include "tovrel-core/time.hpp"
#include "tovrel-format/store_save.hpp"
#include "tovrel-format/store_search.hpp"
#include "tovrel-format/tombstones.hpp"

namespace tovrel {
namespace {

using namespace std::chrono_literals;
using testing::CollectingWriter;

UtcTime T() { return UtcTime{std::chrono::seconds{1'767'225'600}}; }  // 2026-01-01T00:00:00Z

class ExportImportRoutes : public test::SharedVaultTest {
 protected:
  // A memory created `minutes` after T, written as given.
  std::string put(const std::string& content, int minutes, Layer layer = Layer::Episodic) {
    ScopedClock clock([&] { return T() + std::chrono::minutes(minutes); });
    Tovrel t = Tovrel::make(content, SourceKind::Chat, nlohmann::json{{"n", minutes}});
    t.layer = layer;
    SaveOptions options;
    options.apply_capture_checks = false;
    auto saved = save_tovrel(*store_, t, options);
    EXPECT_TRUE(saved && saved->stored());
    return t.id;
  }

  http::Response call(const std::string& path, const std::string& body,
                      std::vector<std::pair<std::string, std::string>> headers = {}, ExportSettings settings = {}) {
    headers.emplace_back("content-type", "application/json");
    http::Request request = testing::make_request("POST", path, std::move(headers), body);
    auto routes = export_import_routes(state_, settings);
    for (auto& route : routes) {
      if (route.path == path) return testing::run(route.handler, request);
    }
    ADD_FAILURE() << "no route " << path;
    return {};
  }

  // (memory_id, op, client, content_hash is NULL, at) of every ledger row, oldest first.
  std::vector<std::vector<std::string>> ledger() {
    std::vector<std::vector<std::string>> rows;
    store_->with_connection([&](sql::Connection& c) {
      auto st = c.prepare("SELECT memory_id, op, client, content_hash IS NULL, at FROM access_events ORDER BY id");
      ASSERT_TRUE(st);
      while (*st->step()) {
        rows.push_back({*st->column_text(0), *st->column_text(1), *st->column_text(2),
                        std::to_string(*st->column_int64(3)), *st->column_text(4)});
      }
    });
    return rows;
  }
};

TEST_F(ExportImportRoutes, DocumentStreamedOverPagesWithOneLedgerRowPerMemory) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) ids.push_back(put("memory number " + std::to_string(i), i));

  ExportSettings small{.select_rows = 2, .ledger_rows = 2, .page_rows = 2, .flush_bytes = 1};
  http::Response response = call("/export", "{\"tags\":[]}", {{"x-tovrel-client", "backup/tool 1"}}, small);
  ASSERT_EQ(response.status, 200u);
  EXPECT_EQ(response.headers.get("content-type"), "application/json");
  CollectingWriter writer;
  testing::run_stream(response, writer);
  EXPECT_FALSE(writer.aborted);
  EXPECT_GE(writer.writes, 5u);  // written as it was read, not in one piece

  // An empty tag list is no tag selection: every memory, newest first.
  const auto doc = nlohmann::json::parse(writer.text);
  EXPECT_EQ(doc["count"], 5);
  EXPECT_EQ(doc["format"], "json");
  ASSERT_EQ(doc["memories"].size(), 5u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(doc["memories"][i]["id"], ids[4 - i]);

  const auto rows = ledger();
  ASSERT_EQ(rows.size(), 5u);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], ids[4 - i]);
    EXPECT_EQ(rows[i][1], "export");
    EXPECT_EQ(rows[i][2], "backuptool 1");
    EXPECT_EQ(rows[i][3], "1");  // no content hash
    EXPECT_EQ(rows[i][4], rows[0][4]);  // one time for the whole export
  }
}

// A document gathered a page at a time is the document of one read: a selection cut into pages
// of two rows (tags spanning page boundaries, pages that match nothing, equal strengths of a
// layer) against the same selection in one page.
TEST_F(ExportImportRoutes, APagedDocumentIsTheDocumentOfOneRead) {
  for (int i = 0; i < 9; ++i) {
    ScopedClock clock([&] { return T() + std::chrono::minutes(i / 3); });  // equal times in threes
    Tovrel t = Tovrel::make("memory number " + std::to_string(i), SourceKind::Chat, nlohmann::json{{"n", i}});
    t.layer = i % 3 == 0 ? Layer::Semantic : Layer::Episodic;
    t.strength = i % 2 == 0 ? 1.0 : 0.5;
    if (i == 2 || i == 3 || i == 8) t.tags = {"edge", "kept"};
    if (i == 4) t.tags = {"kept"};
    SaveOptions options;
    options.apply_capture_checks = false;
    ASSERT_TRUE(save_tovrel(*store_, t, options));
  }
  const auto document = [&](const std::string& body, std::size_t page, std::size_t page_bytes = 1 << 20) {
    http::Response response = call("/export", body, {},
                                   ExportSettings{.select_rows = page, .ledger_rows = page, .page_rows = page,
                                                  .page_bytes = page_bytes, .flush_bytes = 1});
    EXPECT_EQ(response.status, 200u) << body;
    CollectingWriter writer;
    testing::run_stream(response, writer);
    EXPECT_FALSE(writer.aborted) << body;
    auto doc = nlohmann::json::parse(writer.text);
    doc.erase("exported_at");
    return doc;
  };
  for (const std::string body : {"{}", R"({"tags":["edge"]})", R"({"tags":["kept","edge"]})", R"({"tags":["kept"],"limit":2})",
                                 R"({"tags":["none"]})", R"({"layer":"episodic"})", R"({"layer":"semantic","limit":2})"}) {
    const auto whole = document(body, 1000);
    EXPECT_EQ(document(body, 2), whole) << body;
    EXPECT_EQ(document(body, 1), whole) << body;
    EXPECT_EQ(document(body, 1000, 1), whole) << body;  // a memory a page: the bound in bytes
  }
  EXPECT_EQ(document(R"({"tags":["kept","edge"]})", 2)["count"], 3);
}

TEST_F(ExportImportRoutes, RefusalsWriteNoLedgerRow) {
  put("a memory to leave alone", 0);
  struct Case {
    std::string body;
    unsigned status;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"{\"layer\":\"Semantic\"}", 400, "invalid layer: Semantic"},
           {"{\"limit\":null}", 422, std::string(kBadRequestMessage)},
           {"{\"limit\":-1}", 422, std::string(kBadRequestMessage)},
           {"{\"tags\":\"a\"}", 422, std::string(kBadRequestMessage)},
       }) {
    http::Response response = call("/export", c.body);
    EXPECT_EQ(response.status, c.status) << c.body;
    EXPECT_EQ(nlohmann::json::parse(response.body)["error"]["message"], c.message) << c.body;
  }
  CollectingWriter writer;
  http::Response none = call("/export", "{\"limit\":0}");
  testing::run_stream(none, writer);
  const auto doc = nlohmann::json::parse(writer.text);
  EXPECT_EQ(doc["count"], 0);
  EXPECT_EQ(doc["memories"], nlohmann::json::array());
  // A selection does not begin once the daemon is shutting down.
  state_.shutdown.request_stop();
  http::Response stopping = call("/export", "{}");
  EXPECT_EQ(stopping.status, 503u);
  EXPECT_EQ(nlohmann::json::parse(stopping.body)["error"]["message"],
            "The daemon is shutting down: nothing was exported. Export again once it runs.");
  EXPECT_TRUE(ledger().empty());
}

// Once the export has answered, what other clients do to the vault does not reach its document:
// a memory deleted, one edited and one captured after it began, each on a later page.
TEST_F(ExportImportRoutes, TheDocumentIsTheVaultAsItWasWhenTheExportBegan) {
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(put("memory number " + std::to_string(i), i));
  http::Response response = call("/export", "{}", {}, ExportSettings{.page_rows = 2, .flush_bytes = 1});
  ASSERT_EQ(response.status, 200u);
  ASSERT_TRUE(delete_tovrel(*store_, ids[0], true));
  store_->with_connection([&](sql::Connection& c) {
    ASSERT_TRUE(c.exec("UPDATE tovrels SET content = 'rewritten', tags = '[\"late\"]' WHERE id = '" + ids[1] + "'"));
  });
  const std::string late = put("captured after the export began", 10);
  CollectingWriter writer;
  testing::run_stream(response, writer);
  EXPECT_FALSE(writer.aborted);
  const auto doc = nlohmann::json::parse(writer.text);
  EXPECT_EQ(doc["count"], 6);
  ASSERT_EQ(doc["memories"].size(), 6u);
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(doc["memories"][i]["id"], ids[5 - i]);
    EXPECT_EQ(doc["memories"][i]["content"], "memory number " + std::to_string(5 - i));
    EXPECT_EQ(doc["memories"][i]["tags"], nlohmann::json::array({"chat"}));
  }
  // The vault itself has moved on.
  auto now = store_->with_connection([](sql::Connection& c) { return list_recent_ids(c, 100); });
  ASSERT_TRUE(now);
  EXPECT_EQ(now->front(), late);
  EXPECT_EQ(now->size(), 6u);
}

// An export selects in its own read of the vault: while another party holds the store lock (a
// capture, an import's group, the decay pass), a selection that reads every listed memory and
// finds none to record goes through to its whole document. The store lock is for the ledger
// rows alone, which such an export has none of.
TEST_F(ExportImportRoutes, ASelectionNeedsNoStoreLock) {
  for (int i = 0; i < 20; ++i) put("memory number " + std::to_string(i), i);  // episodic, tagged "chat"
  SharedStore::Guard held = state_.store->lock_blocking();
  for (const std::string body : {R"({"tags":["absent"]})", R"({"layer":"semantic"})"}) {
    // A few entries a step, so the selection takes many.
    auto exported = std::async(std::launch::async, [&] {
      http::Response response = call("/export", body, {}, ExportSettings{.select_rows = 3});
      CollectingWriter writer;
      testing::run_stream(response, writer);
      return std::pair(response.status, writer.text);
    });
    // A liveness bound only: twenty memories are selected in milliseconds.
    const bool answered = exported.wait_for(30s) == std::future_status::ready;
    EXPECT_TRUE(answered) << body << ": the export waited for the store lock";
    if (!answered) held.unlock();  // lets it end, so the test can
    const auto [status, text] = exported.get();
    if (!answered) break;
    EXPECT_EQ(status, 200u) << body;
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    EXPECT_EQ(doc["count"], 0) << body << ": " << text;
    EXPECT_EQ(doc["memories"], nlohmann::json::array()) << body;
  }
  if (held.owns_lock()) held.unlock();
  EXPECT_TRUE(ledger().empty());
}

// A memory the store fails to keep is a failure, named by its place in the body or its line,
// never a skip: the batch goes on past it, and an import that kept nothing is answered as the
// storage error it met, with the same counts. The log tells the failures in one line for the
// import, however many there are: their count and the first reasons, each cut to a bounded length.
TEST_F(ExportImportRoutes, MemoriesTheStoreFailsToKeepAreReportedAsFailed) {
  struct Case {
    std::string name;
    std::string refused;  // the contents the store fails on (a LIKE pattern)
    std::string error;    // what the store says then
    std::string body;
    unsigned status;
    nlohmann::json reply;  // without "error"
    std::int64_t stored;   // memories in the vault afterwards
  };
  const std::string refusal = "refused by the test";
  const std::string failure = "not stored: Database error: " + refusal;
  const std::string long_refusal = refusal + ", " + std::string(300, 'x');
  const std::vector<Case> cases = {
      {"one memory of an ImportBody", "%secret plan%", refusal,
       "{\"memories\":[{\"content\":\"the first memory of the batch\"},"
       "{\"content\":\"the secret plan for the weekend\"},"
       "{\"content\":\"the last memory of the batch\"}]}",
       200,
       {{"failed", 1}, {"failures", {"memory 2: " + failure}}, {"imported", 2}, {"ok", false},
        {"rejected", nlohmann::json::array()}, {"skipped", 0}},
       2},
      {"every memory of JSON Lines, beside refusals", "%", refusal,
       "{\"content\":\"the secret plan, first line\"}\n{\"content\":\"cut off\n{\"content\":\" \"}\n"
       "{\"content\":\"the secret plan, last line\"}",
       500,
       {{"failed", 2}, {"failures", {"line 1: " + failure, "line 4: " + failure}}, {"imported", 0}, {"ok", false},
        {"rejected", {"unreadable line 2: EOF while parsing a string", "empty content"}},
        {"skipped", 2}},
       2},
      {"a failure longer than a log line shows", "%secret plan%", long_refusal,
       "{\"memories\":[{\"content\":\"the secret plan, told at length\"}]}", 500,
       {{"failed", 1}, {"failures", {"memory 1: not stored: Database error: " + long_refusal}}, {"imported", 0},
        {"ok", false}, {"rejected", nlohmann::json::array()}, {"skipped", 0}},
       2},
  };
  for (const Case& c : cases) {
    store_->with_connection([&](sql::Connection& conn) {
      ASSERT_TRUE(conn.exec("CREATE TEMP TRIGGER refuse BEFORE INSERT ON tovrels WHEN NEW.content LIKE '" + c.refused +
                            "' BEGIN SELECT RAISE(ABORT, '" + c.error + "'); END;"));
    });
    testing::LogCapture log;
    const http::Response response = call("/import", c.body);
    EXPECT_EQ(response.status, c.status) << c.name;
    nlohmann::json reply = nlohmann::json::parse(response.body);
    if (c.status == 200) {
      EXPECT_FALSE(reply.contains("error")) << c.name;
    } else {
      EXPECT_EQ(reply["error"]["code"], "database_error") << c.name;
    }
    reply.erase("error");
    EXPECT_EQ(reply, c.reply) << c.name;
    const auto warnings = log.matching("import: memories not stored");
    ASSERT_EQ(warnings.size(), 1u) << c.name;
    const std::string& line = warnings.front();
    EXPECT_NE(line.find("WARN"), std::string::npos) << line;
    EXPECT_NE(line.find("failed=" + c.reply["failed"].dump()), std::string::npos) << line;
    for (const auto& named : c.reply["failures"]) {
      const std::string reason = named.get<std::string>();
      if (reason.size() <= 200) {
        EXPECT_NE(line.find(reason), std::string::npos) << line;
      } else {
        EXPECT_NE(line.find(reason.substr(0, 200) + "\u2026"), std::string::npos) << line;
        EXPECT_EQ(line.find(reason.substr(0, 201)), std::string::npos) << line;
      }
    }
    EXPECT_EQ(log.matching("import: storing").size(), 0u) << "no line a memory";
    for (const auto& logged : log.lines()) EXPECT_EQ(logged.find("secret plan"), std::string::npos) << logged;
    EXPECT_EQ(count_tovrels(*store_), c.stored) << c.name;
    store_->with_connection([](sql::Connection& conn) { ASSERT_TRUE(conn.exec("DROP TRIGGER refuse")); });
  }
}

}  // namespace
}  // namespace tovrel
