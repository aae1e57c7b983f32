// GET /health: the report's members, their order and the fallbacks when something is missing.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "http/router.hpp"
#include "routes/health.hpp"
#include "support/http_drive.hpp"
#include "support/temp_env.hpp"
#include "tovrel-core/fs.hpp"
#include "tovrel-core/json.hpp"
#include "tovrel-core/time.hpp"

namespace tovrel {
namespace {

// Each test fills a HealthSources by hand, turns it into a route and calls that route's handler
// directly, so a report is checked without a socket or a running daemon. The scratch directory
// stands in for the vault, and the clock stays fixed for the whole life of the fixture, which lets
// whole bodies be compared as text.
class HealthTest : public ::testing::Test {
 protected:
  // A negative count leaves out the tovrels table, so counting memories fails; zero makes the
  // table but keeps it empty. The table has an id column alone, as only its rows are counted here.
  std::shared_ptr<SharedStore> open_store(int memories) {
    auto conn = sql::Connection::open(dir / "tovrels.db");
    EXPECT_TRUE(conn.has_value());
    if (memories >= 0) {
      EXPECT_TRUE(conn->exec("CREATE TABLE tovrels (id TEXT PRIMARY KEY);").has_value());
      for (int i = 0; i < memories; ++i) {
        EXPECT_TRUE(conn->exec("INSERT INTO tovrels (id) VALUES ('tvl_" + std::to_string(i) + "');").has_value());
      }
    }
    // The connection moves into the store, which from here on holds the database open, even if a
    // test removes the file by name.
    return std::make_shared<SharedStore>(TovrelStore(std::move(*conn), dir.path()));
  }
  HealthSources sources() {
    HealthSources s;
    s.vault_dir = dir.path();
    // Two and a half seconds before the fixed clock: the report gives whole seconds, so 2500 ms
    // reads as an uptime of 2.
    s.started_at = kNow - std::chrono::milliseconds(2500);
    s.device_id = "6f1c1a8e-0000-4000-8000-000000000001";
    return s;
  }
  // Takes the sources by value because the route takes them over; a test must read what it needs
  // from them beforehand.
  http::Response get(HealthSources s) {
    auto route = health_route(std::move(s));
    EXPECT_EQ(route.method, "GET");
    EXPECT_EQ(route.path, "/health");
    return testing::run(route.handler, testing::make_request("GET", "/health"));
  }
  testing::TempDir dir;
  // The uptime is read on the clock: a fixed one, so that however long the test takes to get
  // there, the report is the same.
  static constexpr UtcTime kNow{std::chrono::seconds(1'714'557'600)};
  ScopedClock clock{[] { return kNow; }};
};

TEST_F(HealthTest, ReportWithStoreAndFigures) {
  HealthSources s = sources();
  s.store = open_store(2);
  s.vault_id = "vault-42";
  s.sync_enabled = true;
  // The rate is handed in ready-made, in the order rate, entries, then the two counters; the
  // expected body shows each figure passed through as given.
  s.qem = [] { return QemHealth{0.5, 7, 1, 1}; };
  const auto db_size = std::filesystem::file_size(dir / "tovrels.db");
  const http::Response r = get(std::move(s));
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.headers.get("content-type"), "application/json");
  // Comparing the whole text, not parsed JSON, also pins the alphabetical order of the members and
  // the way numbers are written.
  EXPECT_EQ(r.body, "{\"db_size_bytes\":" + std::to_string(db_size) +
                        ",\"device_id\":\"6f1c1a8e-0000-4000-8000-000000000001\",\"memories_total\":2,"
                        "\"qem_cache_entries\":7,\"qem_hit_rate\":0.5,\"qem_hits\":1,\"qem_misses\":1,"
                        "\"status\":\"ok\",\"sync\":{\"enabled\":true,\"passphrase_set\":false},\"uptime_secs\":2,"
                        "\"vault\":" + json::quote(dir.path().string()) +
                        ",\"vault_id\":\"vault-42\",\"version\":\"0.3.1\"}");
}

TEST_F(HealthTest, FailuresReadAsZeroAndNull) {
  HealthSources s = sources();
  s.store = open_store(-1);  // no tovrels table: the count fails
  std::filesystem::remove(dir / "tovrels.db");  // and the size cannot be read
  // The start lies 1500 ms ahead of the clock, and the expected uptime is -1: the fraction is cut
  // towards zero, where rounding down would give -2.
  s.started_at = kNow + std::chrono::milliseconds(1500);  // the clock went back
  s.passphrase_set = true;
  const http::Response r = get(std::move(s));
  EXPECT_EQ(r.status, 200u);
  // The answer keeps status 200 and tells the trouble in its members. With no figures source the
  // qem members are zeros, an absent vault id is null, and vault_error appears only because the
  // vault cannot be reached.
  EXPECT_EQ(r.body, "{\"db_size_bytes\":null,\"device_id\":\"6f1c1a8e-0000-4000-8000-000000000001\","
                    "\"memories_total\":0,\"qem_cache_entries\":0,\"qem_hit_rate\":0.0,\"qem_hits\":0,"
                    "\"qem_misses\":0,\"status\":\"vault_unreachable\",\"sync\":{\"enabled\":false,"
                    "\"passphrase_set\":true},\"uptime_secs\":-1,\"vault\":" +
                        json::quote(dir.path().string()) + ",\"vault_error\":" +
                        json::quote("the vault's database " + dir.path().string() +
                                    "/tovrels.db was removed or replaced while the daemon ran: the file the daemon "
                                    "opened is no longer in the vault. Stop the daemon and start it again on the vault "
                                    "as it is now") +
                        ",\"vault_id\":null,\"version\":\"0.3.1\"}");
}

// The daemon reaches its vault through the directory it claimed, a descriptor: whatever is done to
// the directory's name, the report reads the directory the daemon serves, and says when that can
// no longer be reached (the directory gone, or the database file in it gone or another one).
TEST_F(HealthTest, SaysWhenTheVaultItServesCanNoLongerBeReached) {
  const std::string gone_dir =
      " was deleted, or moved to another file system, while the daemon ran: nothing can be stored in it any more. "
      "Start the daemon again on the vault where it is now";
  const std::string gone_file =
      "/tovrels.db was removed or replaced while the daemon ran: the file the daemon opened is no longer in the "
      "vault. Stop the daemon and start it again on the vault as it is now";
  // One thing done to the vault between building the route and asking it, with the outcome
  // expected of the report.
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path& vault)> change;
    bool reachable;
    std::string error_after_vault;  // the reason after the vault's path
  };
  const std::vector<Case> cases = {
      {"left as it is", [](const std::filesystem::path&) {}, true, ""},
      {"renamed", [](const std::filesystem::path& v) { std::filesystem::rename(v, v.string() + "-renamed"); }, true,
       ""},
      {"another directory made in its place after a rename",
       [](const std::filesystem::path& v) {
         // The descriptor follows the renamed directory, so the empty one now bearing the old name
         // must not be what the report reads.
         std::filesystem::rename(v, v.string() + "-renamed");
         std::filesystem::create_directory(v);
       },
       true, ""},
      {"deleted", [](const std::filesystem::path& v) { std::filesystem::remove_all(v); }, false, gone_dir},
      {"copied elsewhere, then deleted (a move to another file system)",
       [](const std::filesystem::path& v) {
         // The copy holds the same database, but the descriptor stays with the deleted original
         // and cannot follow a move made this way.
         std::filesystem::copy(v, v.string() + "-elsewhere", std::filesystem::copy_options::recursive);
         std::filesystem::remove_all(v);
       },
       false, gone_dir},
      {"its database removed", [](const std::filesystem::path& v) { std::filesystem::remove(v / "tovrels.db"); },
       false, gone_file},
      {"its database replaced by another file",
       [](const std::filesystem::path& v) {
         // Renaming over tovrels.db leaves a file under the right name that is not the one present
         // when the route was built, so a check that the name exists would not notice the change.
         testing::write_text(v / "replacement", "another file");
         std::filesystem::rename(v / "replacement", v / "tovrels.db");
       },
       false, gone_file},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each case: the "-renamed" and "-elsewhere" directories land beside the vault
    // inside it, so no case meets the leftovers of another.
    testing::TempDir root;
    const std::filesystem::path vault = root / "vault";
    std::filesystem::create_directory(vault);
    // Not a real database. No store is set in this test, so only the file's presence and its size
    // of 4096 bytes matter.
    testing::write_text(vault / "tovrels.db", std::string(4096, 'd'));
    const int fd = ::open(vault.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::filesystem::path claimed = fs::path_through_descriptor(fd);
    // The report is to name the vault as its user knows it, not by the descriptor path it is
    // reached through.
    fs::show_path_as(claimed, vault);
    HealthSources s = sources();
    s.vault_dir = claimed;
    auto route = health_route(std::move(s));
    // The route already exists when the vault changes, as it would in a running daemon.
    c.change(vault);
    const http::Response r = testing::run(route.handler, testing::make_request("GET", "/health"));
    // Cleared before the descriptor is closed, since its number can be given out again in the next
    // case. No ASSERT stands between setting and clearing, so a failed check cannot leave the name
    // behind.
    fs::show_path_as({}, {});
    ::close(fd);
    EXPECT_EQ(r.status, 200u);
    const nlohmann::json report = nlohmann::json::parse(r.body);
    // Still the name the vault was claimed under, even in the cases that renamed the directory.
    EXPECT_EQ(report["vault"], vault.string());
    if (c.reachable) {
      EXPECT_EQ(report["status"], "ok") << r.body;
      EXPECT_EQ(report["db_size_bytes"], 4096) << r.body;
      EXPECT_FALSE(report.contains("vault_error")) << r.body;
    } else {
      EXPECT_EQ(report["status"], "vault_unreachable") << r.body;
      // The reason's text also picks its opening: a lost file reads "the vault's database", the
      // vault's path, then "/tovrels.db was removed or replaced" and the rest.
      EXPECT_EQ(report["vault_error"], (c.error_after_vault == gone_dir ? "the vault directory " : "the vault's database ") +
                                           vault.string() + c.error_after_vault)
          << r.body;
    }
  }
}

TEST_F(HealthTest, AnsweredWithoutKeyBehindTheRouter) {
  http::RouterParts parts;
  HealthSources s = sources();
  s.store = open_store(0);
  parts.routes.push_back(health_route(std::move(s)));
  parts.auth = http::make_auth_state(std::string("k"), true);
  const http::Handler router = http::build_router(std::move(parts));
  // Neither a missing key nor a wrong one may turn the request away, although the router was built
  // with a key.
  for (auto headers : std::vector<std::vector<std::pair<std::string, std::string>>>{
           {}, {{"authorization", "Bearer wrong"}}}) {
    const http::Response r = testing::run(router, testing::make_request("GET", "/health", headers));
    EXPECT_EQ(r.status, 200u);
    EXPECT_NE(r.body.find("\"memories_total\":0"), std::string::npos);
  }
  // Only a GET route was registered; the router answers HEAD from it.
  EXPECT_EQ(testing::run(router, testing::make_request("HEAD", "/health")).status, 200u);
}

}  // namespace
}  // namespace tovrel
