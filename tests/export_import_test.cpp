// Export and import as a client sees them, against the built daemon: a vault with every layer,
// privacy level, links and tags exported, imported into a fresh vault and exported again; the
// forms an import body may take with the exact counts each one answers; the fields an import
// stores; an import on a full disk; and the export's selections.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/temp_env.hpp"

namespace {

using nlohmann::json;
using nlohmann::ordered_json;
using tovrel::test::HttpClient;
using tovrel::test::HttpReply;
using tovrel::test::TestDaemon;

// GoogleTest builds a new fixture for each test, so no vault is shared between tests, but one test
// may call start() more than once and then holds several independent daemons side by side. The two
// helpers expect a 200 themselves; a test that wants a refusal sends its request through the
// client directly.
class ExportImport : public ::testing::Test {
 protected:
  // A daemon on a fresh vault of its own, and its client.
  HttpClient& start(tovrel::test::DaemonOptions options = {}) {
    daemons.push_back(std::make_unique<TestDaemon>(std::move(options)));
    clients.push_back(daemons.back()->client());
    // ASSERT macros return void and cannot stand in a function that returns a reference, so a
    // daemon that did not come up is recorded as a failure together with its output and the test
    // runs on.
    EXPECT_EQ(clients.back()->get("/health").status, 200)
        << daemons.back()->process().out() << daemons.back()->process().err();
    // The reference is to the object the unique_ptr owns, not to the vector's slot, so it stays
    // valid when a later start() makes the vector grow.
    return *clients.back();
  }

  // `content_type` empty sends none.
  static json import(HttpClient& client, const std::string& body, const std::string& content_type = "application/json") {
    HttpReply r = client.send("POST", "/import", body, {"Content-Type:" + (content_type.empty() ? "" : " " + content_type)});
    EXPECT_EQ(r.status, 200) << r.body;
    return r.json();
  }

  // Hands back the whole reply rather than parsed JSON, because the round trip needs the body's
  // exact bytes, both to check the order of keys and to send it back as an import.
  static HttpReply export_reply(HttpClient& client, const json& body) {
    HttpReply r = client.post("/export", body);
    EXPECT_EQ(r.status, 200) << r.body;  // 0 when the body was cut off
    EXPECT_EQ(r.header("content-type"), "application/json");
    return r;
  }

  // Members are destroyed in reverse order of declaration, so the clients go before the daemons
  // they talk to. Keep the clients declared second.
  std::vector<std::unique_ptr<TestDaemon>> daemons;
  std::vector<std::unique_ptr<HttpClient>> clients;
};

// The members an import carries into the new vault, by memory id.
std::map<std::string, json> carried(const json& document) {
  // Keyed by id, two exports compare equal whatever order their memories come in. Left out are
  // created_at, last_retrieved, links and retrievals, which differ between the vaults or start
  // afresh.
  std::map<std::string, json> out;
  for (const json& m : document["memories"]) {
    json kept = json::object();
    for (const char* name : {"content", "context", "grounded", "imagined", "layer", "privacy_level", "project",
                             "source", "strength", "tags", "valence"}) {
      // `m` is const, so looking up a name it lacks cannot add a null and is a broken precondition
      // in nlohmann::json. Each name in the list must be one that the export writes for every
      // memory.
      kept[name] = m[name];
    }
    out[m["id"]] = kept;
  }
  return out;
}

TEST_F(ExportImport, RoundTripThroughAFreshVault) {
  HttpClient& first = start();
  // Every layer, privacy level and flag, sources in their stored form (ai-session among them),
  // tags, projects and a nested context; one memory captured the ordinary way.
  const json seed = {
      {"memories",
       {{{"id", "rt-episodic"}, {"content", "Met Ana at the café to plan the garden party"}, {"layer", "episodic"},
         {"source", "chat"}, {"context", {{"cwd", "/home/u/garden"}, {"nested", {{"z", 1}, {"a", {1.5, "ü", nullptr}}}}}},
         {"tags", {"party", "garden"}}, {"valence", 0.75}, {"strength", 1.25}, {"privacy_level", "hybrid"},
         {"project", "garden"}},
        {{"id", "rt-semantic"}, {"content", "The heat pump needs its filter cleaned every spring"},
         {"layer", "semantic"}, {"source", "research"}, {"tags", {"house"}}, {"valence", -0.5},
         {"privacy_level", "enterprise"}},
        {{"id", "rt-imagined"}, {"content", "Maybe a greenhouse would fit behind the shed"}, {"layer", "imagined"},
         {"imagined", true}, {"grounded", true}, {"privacy_level", "cloud_first"}},
        {{"id", "rt-session"}, {"content", "Refactored the export writer to stream pages"}, {"source", "ai-session"},
         {"privacy_level", "strict_local"}, {"project", "tovrel"}, {"tags", {"code"}}}}}};
  // A braced list of pairs with string keys becomes a JSON object, and equality covers the whole
  // object, so an extra member in the reply fails too. The empty list is spelled json::array()
  // because plain braces would make a null.
  EXPECT_EQ(import(first, seed.dump()), (json{{"imported", 4}, {"ok", true}, {"rejected", json::array()}, {"skipped", 0}}));
  HttpReply captured = first.post("/memories", {{"content", "Booked the ferry to the island for the first week of June"},
                                                {"tags", {"travel"}}});
  ASSERT_EQ(captured.status, 200) << captured.body;
  const std::string captured_id = captured.json()["id"];
  ASSERT_EQ(first.post("/memories/link", {{"source_id", "rt-semantic"}, {"target_id", "rt-episodic"}, {"weight", 0.9},
                                          {"link_type", "causal"}})
                .status,
            200);
  // The two reads are what the export must show as `retrievals` 2 and a set `last_retrieved` for
  // rt-semantic. rt-session is never read, so its `last_retrieved` must stay null.
  ASSERT_EQ(first.get("/memories/rt-semantic").status, 200);
  ASSERT_EQ(first.get("/memories/rt-semantic").status, 200);

  const HttpReply out1 = export_reply(first, json::object());
  // Keys in ascending byte order at every level.
  const ordered_json ordered = ordered_json::parse(out1.body);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"count", "exported_at", "format", "memories"}));
  const std::vector<std::string> memory_keys = {"content", "context", "created_at", "grounded", "id", "imagined",
                                                "last_retrieved", "layer", "links", "privacy_level", "project",
                                                "retrievals", "source", "strength", "tags", "valence"};
  for (const ordered_json& m : ordered["memories"]) {
    keys.clear();
    for (const auto& [k, v] : m.items()) keys.push_back(k);
    EXPECT_EQ(keys, memory_keys);
    for (const ordered_json& link : m["links"]) {
      keys.clear();
      for (const auto& [k, v] : link.items()) keys.push_back(k);
      EXPECT_EQ(keys, (std::vector<std::string>{"link_type", "target_id", "weight"}));
    }
  }
  const json doc1 = json::parse(out1.body);
  // Four seeded memories and the one captured through /memories.
  EXPECT_EQ(doc1["count"], 5);
  EXPECT_EQ(doc1["format"], "json");
  EXPECT_TRUE(doc1["exported_at"].get<std::string>().ends_with("+00:00"));
  std::map<std::string, json> by_id;
  for (const json& m : doc1["memories"]) by_id[m["id"]] = m;
  // Stops here if a memory is absent or two share an id, since looking up an unknown id in the map
  // below would quietly insert a null.
  ASSERT_EQ(by_id.size(), 5u);
  EXPECT_EQ(by_id["rt-session"]["source"], "ai-session");
  EXPECT_EQ(by_id["rt-session"]["last_retrieved"], nullptr);
  EXPECT_EQ(by_id["rt-semantic"]["project"], nullptr);
  EXPECT_EQ(by_id["rt-semantic"]["retrievals"], 2);
  EXPECT_TRUE(by_id["rt-semantic"]["last_retrieved"].get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(by_id["rt-episodic"]["context"]["nested"]["a"], (json{1.5, "ü", nullptr}));
  EXPECT_EQ(by_id["rt-episodic"]["strength"], 1.25);
  // The list may hold links besides the one made above, so it is searched for an exact match
  // instead of being compared whole. Finding it also proves that the check of link keys above ran
  // on at least one link.
  bool causal = false;
  for (const json& link : by_id["rt-semantic"]["links"]) {
    causal |= link == json{{"link_type", "causal"}, {"target_id", "rt-episodic"}, {"weight", 0.9}};
  }
  EXPECT_TRUE(causal) << by_id["rt-semantic"]["links"].dump();

  // The document, unchanged, is an import body for a fresh vault.
  HttpClient& second = start();
  // The body goes back as received, with count, exported_at and format still beside the memories,
  // so an import has to accept those members as well.
  EXPECT_EQ(import(second, out1.body),
            (json{{"imported", 5}, {"ok", true}, {"rejected", json::array()}, {"skipped", 0}}));
  const json doc2 = json::parse(export_reply(second, json::object()).body);
  EXPECT_EQ(doc2["count"], 5);
  EXPECT_EQ(carried(doc2), carried(doc1));
  // This id was made by the first daemon rather than given in the seed, and it too must survive
  // the move.
  EXPECT_EQ(carried(doc2).count(captured_id), 1u);
  // What a memory record of an import does not hold starts afresh in the new vault: the
  // creation time (the time of the import), the retrieval count and the links a user made.
  for (const json& m : doc2["memories"]) {
    EXPECT_EQ(m["retrievals"], 0);
    EXPECT_EQ(m["last_retrieved"], nullptr);
    // Only the causal link is ruled out; the second vault may have links of its own, so the list
    // is not expected to be empty.
    for (const json& link : m["links"]) EXPECT_NE(link["link_type"], "causal");
  }
}

// All cases run in order against one vault, so what one case stores is there for the next. The
// texts carry their case number to keep them apart.
TEST_F(ExportImport, ImportBodyFormsAndTheirCounts) {
  HttpClient& client = start();
  // Adds no newline, so each case places its own line ends, and a last line without one has to be
  // read as well.
  const auto line = [](const std::string& content) { return json{{"content", content}}.dump(); };
  // 64 characters is the longest id accepted. With one more `q` it is refused, and the reason
  // quotes just the first 24 characters.
  const std::string letters64(64, 'q');
  // `skipped` can exceed the number of reasons: the noise case is skipped with no reason given. A
  // duplicate counts as imported, although it adds no memory.
  struct Case {
    std::string name;
    std::string body;
    std::string content_type;
    int imported;
    int skipped;
    std::vector<std::string> rejected;  // each reason, or the start of it ending in "..."
  };
  const std::vector<Case> cases = {
      {"ImportBody", json{{"memories", {{{"content", "case one: the dentist appointment moved to friday"}},
                                        {{"id", "case-1-b"}, {"content", "case one: renew the car insurance in march"}}}}}
                         .dump(),
       "application/json", 2, 0, {}},
      {"JSON Lines, raw", line("case two: the plumber fixed the kitchen tap") + "\r\n\r\n" +
                              R"(["case-2-b","case two: order new filters for the heat pump"])" + "\n",
       "application/x-ndjson", 2, 0, {}},
      {"JSON Lines as one JSON string",
       json(line("case three: return the library books on monday") + "\n" +
            line("case three: water the tomatoes twice a week")).dump(),
       "application/json", 2, 0, {}},
      {"JSON Lines without a content type", line("case four: call the bank about the card"), "", 1, 0, {}},
      {"broken lines among good ones",
       line("case five: first good line about the bicycle") + "\n{\"content\":\"case five: cut off\n" +
           R"({"id":"x"})" + "\n" + line("case five: last good line about the bicycle"),
       "text/plain", 2, 2, {"unreadable line 2: ...", "unreadable line 3: missing field `content`..."}},
      {"wrong types in an ImportBody make it JSON Lines of one unreadable line",
       json{{"memories", {{{"content", "case six: fine"}}, {{"content", "case six: tags"}, {"tags", "t"}}}}}.dump(),
       "application/json", 0, 1, {"unreadable line 1: ..."}},
      {"wrong types in a line",
       line("case seven: a good one") + "\n" + R"({"content":"case seven: valence","valence":"high"})" + "\n" +
           R"({"content":"case seven: flag","grounded":null})",
       "text/plain", 1, 2, {"unreadable line 2: ...", "unreadable line 3: ..."}},
      {"checks in order",
       json{{"memories",
             {{{"id", letters64 + "q"}, {"content", "case eight: id too long"}},
              {{"id", "a.b"}, {"content", "case eight: id with a dot"}},
              {{"id", "case-8-e"}, {"content", " \t\u3000 "}},
              {{"id", "case-8-p"}, {"content", "case eight: long project"}, {"project", std::string(513, 'p')}},
              {{"id", letters64}, {"content", "case eight: the longest id there may be"}}}}}
           .dump(),
       "application/json", 1, 4,
       {"invalid id: " + std::string(24, 'q'), "invalid id: a.b", "empty content", "project exceeds 512 chars"}},
      {"content at and over the limit",
       json{{"memories", {{{"content", "case nine " + std::string(1'000'000 - 10, 'x')}},
                          {{"content", "case nine " + std::string(1'000'001 - 10, 'y')}}}}}
           .dump(),
       "application/json", 1, 1, {"content exceeds 1 MiB"}},
      {"duplicates in one batch",
       json{{"memories", {{{"content", "case ten: the same memory twice"}, {"tags", {"case-ten"}}},
                          {{"content", "case ten: the same memory twice"}, {"tags", {"case-ten"}}}}}}
           .dump(),
       "application/json", 2, 0, {}},
      {"noise", json{{"memories", {{{"content", "ls"}}}}}.dump(), "application/json", 0, 1, {}},
      {"nothing", R"({"memories":[]})", "application/json", 0, 0, {}},
  };
  for (const Case& c : cases) {
    const json reply = import(client, c.body, c.content_type);
    EXPECT_EQ(reply["ok"], true) << c.name;
    EXPECT_EQ(reply["imported"], c.imported) << c.name << " " << reply.dump();
    EXPECT_EQ(reply["skipped"], c.skipped) << c.name << " " << reply.dump();
    // The loop below indexes the reply by the expected size, so a different size has to end the
    // test here. The checks above let the remaining cases run.
    ASSERT_EQ(reply["rejected"].size(), c.rejected.size()) << c.name << " " << reply.dump();
    for (std::size_t i = 0; i < c.rejected.size(); ++i) {
      const std::string got = reply["rejected"][i];
      std::string want = c.rejected[i];
      if (want.ends_with("...")) {
        want.resize(want.size() - 3);
        EXPECT_TRUE(got.starts_with(want)) << c.name << ": " << got;
      } else {
        EXPECT_EQ(got, want) << c.name;
      }
    }
  }
  // The duplicate was not stored twice: the one memory was strengthened instead.
  const json ten = json::parse(export_reply(client, {{"tags", {"case-ten"}}}).body);
  ASSERT_EQ(ten["count"], 1);
  // A new memory starts at 1.0 and the one duplicate adds 0.1. Storing the pair as two memories
  // would already have failed the count above.
  EXPECT_EQ(ten["memories"][0]["strength"], 1.1);
  // Importing the batch again imports both once more through duplicate detection.
  EXPECT_EQ(import(client, cases[9].body)["imported"], 2);
  EXPECT_EQ(json::parse(export_reply(client, {{"tags", {"case-ten"}}}).body)["count"], 1);
  // The empty batch answers exactly this.
  EXPECT_EQ(client.send("POST", "/import", R"({"memories":[]})").body,
            R"({"imported":0,"ok":true,"rejected":[],"skipped":0})");
  // A body over 10 MiB is refused whole.
  const HttpReply big =
      client.send("POST", "/import", std::string(10 * 1024 * 1024 + 1, ' '), {"Content-Type: text/plain"});
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.json()["error"]["code"], "content_too_large");
}

// Values an import cannot take as given are adjusted rather than refused: all five memories go in,
// and each is then read back to see what was stored.
TEST_F(ExportImport, FieldsAnImportStores) {
  HttpClient& client = start();
  const json body = {
      {"memories",
       {{{"id", "f-high"}, {"content", "strength and valence above their range"}, {"strength", 5}, {"valence", 3}},
        {{"id", "f-low"}, {"content", "strength and valence below their range"}, {"strength", -1}, {"valence", -3}},
        {{"id", "f-dream"}, {"content", "an imagined memory without a layer"}, {"imagined", true}, {"source", "chat"}},
        {{"id", "f-plain"}, {"content", "a memory of an unknown source and no privacy level"}, {"source", "martian"},
         {"layer", "Semantic"}},
        {{"id", ""}, {"content", "an empty id is no id"}}}}};
  EXPECT_EQ(import(client, body.dump())["imported"], 5);
  struct Expect {
    std::string id;
    json fields;
  };
  // Strength is held to 0 through 2 and valence to -1 through 1, so 5 becomes 2.0 and -3 becomes
  // -1.0. An imagined memory loses its given source "chat" and starts at strength 0.5. Layer names
  // are matched by case: "Semantic" is unknown and falls back to episodic, as the source "martian"
  // falls back to interaction.
  for (const Expect& e : std::vector<Expect>{
           {"f-high", {{"strength", 2.0}, {"valence", 1.0}, {"privacy_level", "strict_local"}}},
           {"f-low", {{"strength", 0.0}, {"valence", -1.0}}},
           {"f-dream",
            {{"layer", "episodic"}, {"source", "imagined"}, {"imagined", true}, {"grounded", false}, {"strength", 0.5}}},
           {"f-plain", {{"layer", "episodic"}, {"source", "interaction"}, {"privacy_level", "strict_local"}}},
       }) {
    const HttpReply r = client.get("/memories/" + e.id);
    ASSERT_EQ(r.status, 200) << e.id;
    const json view = r.json();
    // Only the fields named in the table are compared; the view may hold more.
    for (const auto& [name, value] : e.fields.items()) EXPECT_EQ(view[name], value) << e.id << " " << name;
  }
  const json all = json::parse(export_reply(client, json::object()).body);
  for (const json& m : all["memories"]) {
    // The id is generated and not known beforehand, so this memory is found by its content.
    if (m["content"] == "an empty id is no id") {
      EXPECT_TRUE(m["id"].get<std::string>().starts_with("tvl_"));
    }
  }
}

// On a full disk no memory of an import can be kept: the import is answered as the storage
// failure it is, with each memory named as failed and why, apart from the memories refused on
// purpose; what the vault held before is all still there, on the disk too, and the same import
// goes through once there is room again.
TEST_F(ExportImport, AnImportOnAFullDiskNamesEveryMemoryAsFailed) {
  tovrel::testing::TempDir flags;
  const std::filesystem::path full = flags / "disk-full";  // while it exists, the vault's files find no room
  tovrel::test::DaemonOptions options;
  // The preload has to be in the environment when the daemon starts, but the flag file is looked
  // at while it runs. The test can therefore fill and free the disk without a restart.
  options.env = {{"LD_PRELOAD", FULL_DISK_PRELOAD},
                 {"TOVREL_FULL_DISK_WHILE", full.string()},
                 {"TOVREL_FULL_DISK_NAME", "tovrels.db"}};
  HttpClient& client = start(options);
  const json before = {{"memories",
                        {{{"id", "kept-1"}, {"content", "the boiler was serviced in october"}},
                         {{"id", "kept-2"}, {"content", "the spare key is with the neighbours"}}}}};
  // Stored while there is still room; these two are the state that must survive the failed import.
  ASSERT_EQ(import(client, before.dump())["imported"], 2);

  // Creating the file is what fills the disk; its content does not matter.
  tovrel::testing::write_text(full, "");
  const json body = {{"memories",
                      {{{"id", "new-1"}, {"content", "the window cleaner comes on the first monday"}},
                       {{"id", "a.b"}, {"content", "an id no vault takes"}},
                       {{"content", "the spare key is with the neighbours"}},  // strengthens kept-2
                       {{"id", "new-2"}, {"content", "the bins go out on tuesday night"}},
                       {{"id", "new-3"}, {"content", "the gutters are cleared in november"}}}}};
  const HttpReply refused = client.send("POST", "/import", body.dump());
  EXPECT_EQ(refused.status, 500) << refused.body;
  const json reply = refused.json();
  EXPECT_EQ(reply["error"]["code"], "database_error") << refused.body;
  EXPECT_EQ(reply["ok"], false);
  // The three counts cover the whole body: 0 imported, 1 skipped for its id and 4 failed make the
  // 5 memories sent.
  EXPECT_EQ(reply["imported"], 0);
  EXPECT_EQ(reply["skipped"], 1);
  EXPECT_EQ(reply["rejected"], json::array({"invalid id: a.b"}));
  EXPECT_EQ(reply["failed"], 4);
  const std::string full_disk = ": not stored: Database error: database or disk is full";
  // Numbers are positions in the body counted from 1, with the refused memory included. "a.b" is
  // memory 2, so the failures are 1, 3, 4 and 5. Memory 3 would only have strengthened kept-2, but
  // that is a write too and fails like the others.
  EXPECT_EQ(reply["failures"],
            (json{"memory 1" + full_disk, "memory 3" + full_disk, "memory 4" + full_disk, "memory 5" + full_disk}));

  // The log names the failures in one line for the import, not one a memory: the count and the
  // first three reasons. It is read once the daemon has ended, when all it wrote has been read.
  std::filesystem::remove(full);
  TestDaemon& daemon = *daemons.back();
  ASSERT_TRUE(daemon.stop().has_value());
  std::vector<std::string> lines;
  std::istringstream log(daemon.process().out());
  for (std::string line; std::getline(log, line);) {
    // The three pieces together pick out warnings about storing during an import, without tying
    // the test to the full wording of the line.
    if (line.find(" WARN ") != std::string::npos && line.find("import: ") != std::string::npos &&
        line.find("stor") != std::string::npos) {
      lines.push_back(line);
    }
  }
  ASSERT_EQ(lines.size(), 1u) << daemon.process().out();
  EXPECT_NE(lines[0].find("failed=4"), std::string::npos) << lines[0];
  for (const char* named : {"memory 1: not stored", "memory 3: not stored", "memory 4: not stored"}) {
    EXPECT_NE(lines[0].find(named), std::string::npos) << named << " in " << lines[0];
  }
  // The fourth failure is counted in failed=4 but not spelled out, as the line stops after three
  // reasons.
  EXPECT_EQ(lines[0].find("memory 5"), std::string::npos) << lines[0];

  // Nothing of the vault was lost, nothing of the import is in it, also once the daemon starts
  // again from its files.
  ASSERT_TRUE(daemon.start()) << daemon.process().err();
  // The restarted daemon gets a client of its own, kept in the fixture like the others so that the
  // reference outlives this statement.
  HttpClient& again = *clients.emplace_back(daemon.client());
  std::map<std::string, json> stored;
  const json document = json::parse(export_reply(again, json::object()).body);
  for (const json& m : document["memories"]) stored[m["id"]] = m;
  // Exactly the two memories from before: a partly kept import would show up as a third.
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored["kept-1"]["content"], "the boiler was serviced in october");
  EXPECT_EQ(stored["kept-2"]["content"], "the spare key is with the neighbours");
  // Still the starting strength, so the strengthening by memory 3 left no trace either.
  EXPECT_EQ(stored["kept-2"]["strength"], 1.0);
  // Four are imported this time, the duplicate among them. The comparison of the whole object also
  // shows that a successful reply has no `failed` or `failures` member.
  EXPECT_EQ(import(again, body.dump()),
            (json{{"imported", 4}, {"ok", true}, {"rejected", {"invalid id: a.b"}}, {"skipped", 1}}));
}

TEST_F(ExportImport, Selections) {
  HttpClient& client = start();
  const json body = {
      {"memories",
       {{{"id", "s-1"}, {"content", "tagged with a and b, semantic"}, {"layer", "semantic"}, {"tags", {"a", "b"}},
         {"strength", 0.5}},
        {{"id", "s-2"}, {"content", "tagged with a only, semantic"}, {"layer", "semantic"}, {"tags", {"a"}},
         {"strength", 1.5}},
        {{"id", "s-3"}, {"content", "tagged with a and b, episodic"}, {"tags", {"b", "a"}}},
        {{"id", "s-4"}, {"content", "an imagined memory nobody grounded"}, {"layer", "imagined"}, {"imagined", true}}}}};
  ASSERT_EQ(import(client, body.dump())["imported"], 4);
  // Keeps the order of the export, since the order is part of what each selection promises, and
  // checks on the way that `count` is the number of memories returned.
  const auto ids = [&](const json& query) {
    std::vector<std::string> out;
    const json doc = json::parse(export_reply(client, query).body);
    for (const json& m : doc["memories"]) out.push_back(m["id"]);
    EXPECT_EQ(doc["count"], out.size());
    return out;
  };
  // Within one batch, later in the body counts as newer, so s-4 comes first. It is also exported
  // although it is imagined and not grounded.
  EXPECT_EQ(ids(json::object()), (std::vector<std::string>{"s-4", "s-3", "s-2", "s-1"}));  // newest first
  // An empty tag list selects everything, just like no list at all.
  EXPECT_EQ(ids({{"tags", json::array()}}), (std::vector<std::string>{"s-4", "s-3", "s-2", "s-1"}));
  // A memory needs all the tags asked for, in any order: s-2 has only `a` and drops out, while s-3
  // was stored with `b` first and still matches.
  EXPECT_EQ(ids({{"tags", {"a", "b"}}}), (std::vector<std::string>{"s-3", "s-1"}));
  // With a layer given the tags do not narrow the result: no memory is tagged `x`, yet both
  // semantic ones come back, 1.5 before 0.5.
  EXPECT_EQ(ids({{"layer", "semantic"}, {"tags", {"x"}}}), (std::vector<std::string>{"s-2", "s-1"}));  // strongest first
  // The limit is applied after ordering, so it keeps the newest memory.
  EXPECT_EQ(ids({{"limit", 1}}), std::vector<std::string>{"s-4"});
  // The format is only echoed in the document; the body is still JSON, which the helper's content
  // type check and the parse both rely on.
  EXPECT_EQ(json::parse(export_reply(client, {{"format", "csv"}}).body)["format"], "csv");
  // An export refuses a layer name in the wrong case, whereas an import takes the same "Semantic"
  // and stores the memory as episodic.
  const HttpReply refused = client.post("/export", {{"layer", "Semantic"}});
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"], (json{{"code", "bad_request"}, {"message", "invalid layer: Semantic"}}));
}

}  // namespace
