// The privacy purge as a client sees it, against the built daemon: purges by layer, source,
// project and date, the reply, memories gone for every route, the refusals, and the tombstones
// the vault keeps for the sync push.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/temp_env.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/tombstones.hpp"

namespace {

using nlohmann::json;
using tovrel::test::TestDaemon;

TEST(PrivacyPurge, ByCriteriaWithTombstones) {
  TestDaemon daemon;
  auto http = daemon.client();
  auto& client = *http;
  ASSERT_EQ(client.get("/health").status, 200) << daemon.process().out() << daemon.process().err();
  std::set<std::string> purged;
  {
    const json seed = {
        {"memories",
         {{{"id", "p-sem"}, {"content", "The boiler pressure should sit between one and two bar"}, {"layer", "semantic"}},
          {{"id", "p-session"}, {"content", "Reviewed the purge route with the assistant"}, {"source", "ai-session"}},
          {{"id", "p-project"}, {"content", "Chose the blue tiles for the bathroom floor"}, {"project", "bathroom"}},
          {{"id", "p-chat"}, {"content", "Ana asked whether the party starts at seven"}, {"source", "chat"}},
          {{"id", "p-last"}, {"content", "Left the spare key with the neighbour downstairs"}}}}};
    ASSERT_EQ(client.post("/import", seed).json()["imported"], 5);

    struct Case {
      json body;
      std::vector<std::string> gone;
    };
    for (const Case& c : std::vector<Case>{
             {{{"layer", "semantic"}}, {"p-sem"}},
             {{{"source", "aisession"}}, {}},  // the JSON form of the source names no stored memory
             {{{"source", "ai-session"}}, {"p-session"}},
             {{{"project", "bathroom"}, {"layer", "episodic"}}, {"p-project"}},
             {{{"before_date", "2000-01-01T02:00:00+02:00"}}, {}},
             {{{"source", "chat"}, {"before_date", "2999-01-01T00:00:00.5+02:00"}}, {"p-chat"}},
         }) {
      const auto r = client.post("/privacy/purge", c.body);
      ASSERT_EQ(r.status, 200) << c.body.dump() << " " << r.body;
      json criteria = {{"before_date", nullptr}, {"layer", nullptr}, {"project", nullptr}, {"source", nullptr}};
      for (const auto& [k, v] : c.body.items()) criteria[k] = v;
      EXPECT_EQ(r.json(), (json{{"criteria", criteria}, {"deleted", c.gone.size()}})) << c.body.dump();
      for (const std::string& id : c.gone) {
        EXPECT_EQ(client.get("/memories/" + id).status, 404) << id;
        purged.insert(id);
      }
    }
    // Refused without a criterion (a body of tags only has none): nothing goes.
    for (const json& body : {json::object(), json{{"tags", {"x"}}}, json{{"before_date", "yesterday"}}}) {
      const auto r = client.post("/privacy/purge", body);
      EXPECT_EQ(r.status, 400) << body.dump();
      EXPECT_EQ(r.json()["error"]["code"], "bad_request");
    }
    const json left = client.post("/export", json::object()).json();
    ASSERT_EQ(left["count"], 1);
    EXPECT_EQ(left["memories"][0]["id"], "p-last");
  }
  ASSERT_TRUE(daemon.stop().has_value());

  // Each purged memory left a tombstone for the other devices. The vault is keyed to this
  // machine, as the daemon keyed it.
  tovrel::testing::ScopedEnv machine("TOVREL_MACHINE_FALLBACK_ID", "daemon-test-machine");
  auto store = tovrel::open_with_passphrase(daemon.vault(), std::nullopt);
  ASSERT_TRUE(store) << store.error().to_string();
  auto tombstones = tovrel::list_tombstones(*store);
  ASSERT_TRUE(tombstones);
  std::set<std::string> ids;
  for (const auto& [id, deleted_at] : *tombstones) {
    ids.insert(id);
    EXPECT_TRUE(deleted_at.ends_with("+00:00")) << deleted_at;
  }
  EXPECT_EQ(ids, purged);
}

}  // namespace
