// Vaults pass both ways between the daemon and stock SQLCipher 4 (the fetched amalgamation
// without this project's changes to its page cache and log writer, and with its own crypto
// provider): stock reads what the daemon left in its log when it was killed, and the daemon
// reads what stock wrote and left in its log.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <iterator>
#include <map>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/daemon.hpp"
#include "support/process.hpp"
#include "support/temp_env.hpp"
#include "tovrel-format/store.hpp"
#include "tovrel-format/vault_keys.hpp"

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Runs the stock tool; its standard output, with a failure recorded when it did not succeed.
std::string stock(const std::string& verb, const std::filesystem::path& db, const std::string& key,
                  const std::string& sql) {
  tovrel::test::ProcessOptions options;
  options.args = {verb, db.string(), key, sql};
  auto r = tovrel::test::run_program(STOCK_SQLCIPHER_TOOL_EXE, options, 60s);
  EXPECT_EQ(r.status, 0) << verb << " " << sql << ":\n" << r.err;
  return r.out;
}

// The memories of an export, by id: their contents.
std::map<std::string, std::string> exported(tovrel::test::HttpClient& client) {
  std::map<std::string, std::string> out;
  const json all = client.post("/export", json::object()).json();
  for (const json& m : all["memories"]) out[m["id"]] = m["content"];
  return out;
}

TEST(StockSqlCipher, ReadsTheDaemonsLogAfterAKillAndWritesWhatTheDaemonReads) {
  tovrel::test::TestDaemon daemon;
  std::map<std::string, std::string> memories;
  {
    auto client = daemon.client();
    for (const char* content :
         {"The ferry to Harris leaves at 07:10 on Tuesdays", "Anna prefers the quarterly report as a spreadsheet",
          "The staging database runs on port 5433", "Buy oat milk and lentils before Friday's dinner",
          "Renew the passport before the trip in March", "Tomas is allergic to peanuts and sesame"}) {
      auto r = client->post("/memories", {{"content", content}});
      ASSERT_EQ(r.status, 200) << r.body;
      memories[r.json()["id"]] = content;
    }
    ASSERT_EQ(exported(*client), memories);
  }
  daemon.process().signal(SIGKILL);
  ASSERT_TRUE(daemon.process().wait(10s).has_value());

  // Keyed to this machine, as the daemon keyed it.
  tovrel::testing::ScopedEnv machine("TOVREL_MACHINE_FALLBACK_ID", "daemon-test-machine");
  const std::string key = tovrel::derive_machine_key();
  const std::filesystem::path db = daemon.vault() / tovrel::kVaultDatabaseFileName;
  std::string ids;
  for (const auto& [id, content] : memories) ids += (ids.empty() ? "'" : ", '") + id + "'";
  const std::string rows = "SELECT id, content FROM tovrels WHERE id IN (" + ids + ") ORDER BY id";
  std::string expected;
  for (const auto& [id, content] : memories) expected += id + "\t" + content + "\n";

  // All of it, the tables too, is in the log only: the database file alone holds no table.
  tovrel::testing::TempDir alone;
  std::filesystem::copy_file(db, alone.path() / db.filename());
  EXPECT_EQ(stock("read", alone.path() / db.filename(), key, "SELECT count(*) FROM sqlite_master"), "0\n");

  // Stock SQLCipher: its own provider, and every memory, recovered from the daemon's log.
  EXPECT_EQ(stock("read", db, key, "PRAGMA cipher_provider"), "openssl\n");
  EXPECT_EQ(stock("read", db, key, rows), expected);

  // Stock writes two memories as copies of one of the daemon's, and edits a third; it leaves
  // them in its log.
  const std::string first_id = memories.begin()->first;
  const std::string edited_id = std::next(memories.begin())->first;
  std::string sql = "CREATE TEMP TABLE written AS SELECT * FROM tovrels WHERE id = '" + first_id + "';";
  for (const std::string id : {"stock-written-1", "stock-written-2"}) {
    memories[id] = "Written by stock SQLCipher as " + id;
    sql += "UPDATE written SET id = '" + id + "', content = '" + memories[id] + "', content_hash = NULL;";
    sql += "INSERT INTO tovrels SELECT * FROM written;";
    sql += "INSERT INTO tovrels_fts(rowid, id, content) SELECT rowid, id, content FROM tovrels WHERE id = '" + id +
           "';";
  }
  memories[edited_id] = "Edited by stock SQLCipher";
  for (const std::string table : {"tovrels", "tovrels_fts"}) {
    sql += "UPDATE " + table + " SET content = '" + memories[edited_id] + "' WHERE id = '" + edited_id + "';";
  }
  stock("write", db, key, sql);
  ASSERT_GT(std::filesystem::file_size(db.string() + "-wal"), 0u);

  // The daemon opens the vault and serves all of them.
  ASSERT_TRUE(daemon.start());
  auto client = daemon.client();
  EXPECT_EQ(exported(*client), memories);
  auto written = client->get("/memories/stock-written-2");
  ASSERT_EQ(written.status, 200) << written.body;
  EXPECT_EQ(written.json()["content"], memories["stock-written-2"]);
}

}  // namespace
