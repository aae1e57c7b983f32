// Saved searches and annotations against the running daemon: create, list, read, update and
// delete, with every error reply, and annotations going away with their memory.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <string>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "tovrel-core/crypto.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tovrel::test::HttpClient;
using tovrel::test::HttpReply;
using tovrel::test::TestDaemon;

// The same body is expected for status 400 and 422, so the status has to be checked separately to
// tell them apart. The text is compared whole, as dump() writes it: compact, with sorted keys.
const std::string kBadRequestBody =
    json({{"error",
           {{"code", "bad_request"},
            {"message", "Invalid request body \u2014 expected valid JSON with correct Content-Type."}}}})
        .dump();

// Builds the exact text of an error reply. The json type sorts its keys, so code precedes message
// whatever the order here.
std::string error_body(const std::string& code, const std::string& message) {
  return json({{"error", {{"code", code}, {"message", message}}}}).dump();
}

// Parses with ordered_json because plain json sorts its keys and would hide the order sent. An
// annotation gives id, memory_id, content, created_at; sorted, content would come first.
std::vector<std::string> keys_of(const std::string& body) {
  std::vector<std::string> keys;
  const auto value = ordered_json::parse(body);
  for (auto it = value.begin(); it != value.end(); ++it) keys.push_back(it.key());
  return keys;
}

// The fraction may be absent or have exactly 3, 6 or 9 digits, and the offset is written out:
// 10:00:00.123+00:00 matches, while 10:00:00.5+00:00 and 10:00:00Z do not.
const std::regex kTime(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.(\d{3}|\d{6}|\d{9}))?\+00:00)");

// Each test gets a daemon of its own, so record counts start from nothing and tests cannot see
// each other's data.
class NotesRoutes : public ::testing::Test {
 protected:
  std::unique_ptr<TestDaemon> daemon;
  std::unique_ptr<HttpClient> c;

  void SetUp() override {
    daemon = std::make_unique<TestDaemon>();
    c = daemon->client();
    // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against a
    // daemon that does not answer.
    ASSERT_EQ(c->get("/health").status, 200) << daemon->process().out() << daemon->process().err();
  }
  void TearDown() override {
    // The client is released before the daemon it talks to.
    c.reset();
    daemon.reset();
  }
};

TEST_F(NotesRoutes, SavedSearchesCreateReadListAndDelete) {
  // Creation: defaults, every member, a layer that names no layer, tags as one text.
  struct Create {
    std::string body;
    json expect;  // the record without id and created_at
  };
  // The first case shows the defaults. The second shows that an unknown member is accepted and
  // left out of the record; the third shows that null tags equal absent ones.
  const Create creates[] = {
      {"{}", {{"query", ""}, {"layer", nullptr}, {"tags", nullptr}, {"notify", false}, {"last_checked_at", nullptr}}},
      {R"({"query": "build cache", "layer": "semantic", "tags": "a,b", "notify": true, "extra": [1]})",
       {{"query", "build cache"}, {"layer", "semantic"}, {"tags", "a,b"}, {"notify", true}, {"last_checked_at", nullptr}}},
      {R"({"query": "q", "layer": "no-such-layer", "tags": null, "notify": false})",
       {{"query", "q"}, {"layer", "no-such-layer"}, {"tags", nullptr}, {"notify", false}, {"last_checked_at", nullptr}}},
  };
  std::vector<std::string> ids;
  for (const auto& tc : creates) {
    SCOPED_TRACE(tc.body);
    const HttpReply r = c->send("POST", "/searches", tc.body);
    ASSERT_EQ(r.status, 200) << r.body;
    // Checked on the raw text, since the json record parsed below no longer has the order sent.
    EXPECT_EQ(keys_of(r.body), (std::vector<std::string>{"id", "query", "layer", "tags", "notify", "created_at",
                                                          "last_checked_at"}));
    json record = r.json();
    const std::string id = record["id"];
    // After the prefix come twenty hex digits shaped like the start of a version 4 UUID without
    // hyphens: the 13th is 4 and the 17th is one of 8, 9, a or b.
    EXPECT_TRUE(std::regex_match(id, std::regex("ss_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{3}"))) << id;
    EXPECT_TRUE(std::regex_match(record["created_at"].get<std::string>(), kTime)) << record["created_at"];
    EXPECT_EQ(c->get("/searches/" + id).body, r.body) << "a read answers the record as created";
    ids.push_back(id);
    // The id and time differ on each run and were checked above. With them removed, the rest can
    // be compared whole, so an unexpected member fails too.
    record.erase("id");
    record.erase("created_at");
    EXPECT_EQ(record, tc.expect);
  }
  // The same body twice makes two records.
  EXPECT_NE(c->post("/searches", json::object()).json()["id"], ids[0]);

  // Newest first.
  const json listed = c->get("/searches").json();
  // Three cases plus the repeated body make four. The repeat is newest and takes index 0, which
  // moves ids[2] to index 1 and ids[0] to index 3.
  ASSERT_EQ(listed.size(), 4u);
  EXPECT_EQ(listed[1]["id"], ids[2]);
  EXPECT_EQ(listed[3]["id"], ids[0]);

  // Refused bodies leave nothing behind.
  struct Refusal {
    std::string body;
    long status;
  };
  // Text that is not JSON gets 400; JSON of the wrong shape gets 422, a repeated member included.
  // Null is refused for query and notify, though layer and tags accept it.
  const Refusal refusals[] = {
      {R"({"tags": ["a", "b"]})", 422},  {R"({"notify": "yes"})", 422}, {R"({"query": null})", 422},
      {R"({"notify": null})", 422},      {R"({"query": 5})", 422},      {R"({"query": "a", "query": "b"})", 422},
      {R"({"query": )", 400},            {"[1, 2, 3, 4, 5]", 422},
  };
  for (const auto& tc : refusals) {
    const HttpReply r = c->send("POST", "/searches", tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.body;
    EXPECT_EQ(r.body, kBadRequestBody) << tc.body;
  }
  // The body is one that was accepted above, so the absent content type alone accounts for the
  // 415.
  const HttpReply untyped = c->send("POST", "/searches", "{}", {"Content-Type:"});
  EXPECT_EQ(untyped.status, 415);
  EXPECT_EQ(c->get("/searches").json().size(), 4u);

  // Unknown ids.
  EXPECT_EQ(c->get("/searches/ss_0").status, 404);
  EXPECT_EQ(c->get("/searches/ss_0").body, error_body("not_found", "saved search not found: Query returned no rows"));
  const HttpReply deleted = c->del("/searches/" + ids[1]);
  EXPECT_EQ(deleted.status, 200);
  EXPECT_EQ(deleted.body, R"({"ok":true})");
  const HttpReply again = c->del("/searches/" + ids[1]);
  EXPECT_EQ(again.status, 404);
  // Deleting an unknown id gives a shorter message than reading one, which ends in "Query returned
  // no rows".
  EXPECT_EQ(again.body, error_body("not_found", "saved search not found"));
  EXPECT_EQ(c->get("/searches").json().size(), 3u);
}

TEST_F(NotesRoutes, SavedSearchUpdateChangesOnlyWhatIsGiven) {
  const json created =
      c->post("/searches", {{"query", "first"}, {"layer", "episodic"}, {"tags", "t"}, {"notify", true}}).json();
  const std::string path = "/searches/" + created["id"].get<std::string>() + "/update";
  // Begins as the created record and is changed along with the stored one. The steps build on each
  // other, so their order matters, and comparing whole records shows that id, created_at and
  // untouched members stay put.
  json expect = created;
  struct Step {
    std::string body;
    std::function<void(json&)> change;
  };
  // Steps that are not about notify still send it as true, because leaving it out would switch it
  // off and change a second member.
  const Step steps[] = {
      // No notify sets it to false; nothing else moves.
      {"{}", [](json& e) { e["notify"] = false; }},
      {R"({"notify": true})", [](json& e) { e["notify"] = true; }},
      // An empty query keeps the stored one; null filters keep theirs.
      {R"({"query": "", "layer": null, "tags": null, "notify": true})", [](json&) {}},
      {R"({"query": "second", "layer": "", "notify": true})",
       [](json& e) {
         e["query"] = "second";
         // An empty layer replaces the stored one, unlike the empty query in the step before.
         e["layer"] = "";
       }},
      {R"({"tags": "x,y", "notify": true})", [](json& e) { e["tags"] = "x,y"; }},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.body);
    const HttpReply r = c->send("POST", path, step.body);
    ASSERT_EQ(r.status, 200) << r.body;
    step.change(expect);
    EXPECT_EQ(r.json(), expect);
    // Reading the record back shows that the change was stored and not merely echoed in the reply.
    EXPECT_EQ(c->get("/searches/" + created["id"].get<std::string>()).json(), expect);
  }
  EXPECT_EQ(c->send("POST", path, R"({"notify": 1})").body, kBadRequestBody);
  // The empty object is a valid update, so the 404 comes from the id.
  const HttpReply unknown = c->post("/searches/ss_0/update", json::object());
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, error_body("not_found", "saved search not found: Query returned no rows"));
}

TEST_F(NotesRoutes, AnnotationsOnAMemory) {
  const json memory = c->post("/memories", {{"content", "The release branch is cut on Thursdays"}}).json();
  const std::string id = memory["id"];
  const std::string path = "/memories/" + id + "/annotations";
  // A memory without notes answers an empty list, not an error.
  EXPECT_EQ(c->get(path).body, "[]");

  // Creation and its refusals.
  const HttpReply first = c->post(path, {{"content", "  "}});
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(keys_of(first.body), (std::vector<std::string>{"id", "memory_id", "content", "created_at"}));
  const json note = first.json();
  EXPECT_TRUE(std::regex_match(note["id"].get<std::string>(),
                               std::regex("ann_[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{3}")))
      << note["id"];
  EXPECT_EQ(note["memory_id"], id);
  EXPECT_EQ(note["content"], "  ") << "a note of blanks is kept as sent";
  EXPECT_TRUE(std::regex_match(note["created_at"].get<std::string>(), kTime));
  const json second = c->post(path, {{"content", "moved to Fridays in March"}}).json();

  struct Refusal {
    std::string path;
    std::string body;
    long status;
    std::string reply;
  };
  // The cases fix the order of checks. A body that does not parse or has the wrong type is refused
  // first, then empty content, and only then is the memory looked up: the missing memory gives 400
  // with empty content but 404 with "x".
  const Refusal refusals[] = {
      {path, R"({"content": ""})", 400, error_body("bad_request", "content is required")},
      {"/memories/tvl_missing/annotations", R"({"content": ""})", 400, error_body("bad_request", "content is required")},
      {"/memories/tvl_missing/annotations", R"({"content": "x"})", 404, error_body("not_found", "memory not found")},
      {path, "{}", 422, kBadRequestBody},
      {path, R"({"content": null})", 422, kBadRequestBody},
      {path, R"({"content": 3})", 422, kBadRequestBody},
      {path, "not json", 400, kBadRequestBody},
  };
  for (const auto& tc : refusals) {
    const HttpReply r = c->send("POST", tc.path, tc.body);
    EXPECT_EQ(r.status, tc.status) << tc.path << " " << tc.body;
    EXPECT_EQ(r.body, tc.reply) << tc.path << " " << tc.body;
  }

  // Newest first, only this memory's notes; an unknown memory has none.
  const json listed = c->get(path).json();
  // Only the two accepted notes are there, so none of the refusals stored anything.
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], second);
  EXPECT_EQ(listed[1], note);
  EXPECT_EQ(c->get("/memories/tvl_missing/annotations").body, "[]");

  // The memory itself is untouched by its notes.
  const json fetched = c->get("/memories/" + id).json();
  // Adding notes must not count as modifying the memory.
  EXPECT_EQ(fetched["modified_at"], memory["modified_at"]);

  // Delete: 204 with no body, then 404; a memory id is no annotation id.
  const HttpReply removed = c->del("/annotations/" + note["id"].get<std::string>());
  EXPECT_EQ(removed.status, 204);
  EXPECT_EQ(removed.body, "");
  EXPECT_EQ(c->del("/annotations/" + note["id"].get<std::string>()).body,
            error_body("not_found", "annotation not found"));
  // The memory's own id matches no annotation, and the memory survives the attempt, as its
  // deletion below still answers 200.
  EXPECT_EQ(c->del("/annotations/" + id).status, 404);

  // Deleting the memory takes its notes with it.
  ASSERT_EQ(c->del("/memories/" + id).status, 200);
  EXPECT_EQ(c->get(path).body, "[]");
  // The empty list alone proves little, since an unknown memory gives one too. Deleting the
  // remaining note by its own id and getting 404 shows that it is really gone.
  EXPECT_EQ(c->del("/annotations/" + second["id"].get<std::string>()).status, 404);
}

}  // namespace
