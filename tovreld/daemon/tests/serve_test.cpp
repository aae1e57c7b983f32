// Start-up pieces of the daemon: loopback test, hand-off credential, origins.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "cli/cli.hpp"
#include "support/http_drive.hpp"
#include "support/temp_env.hpp"
#include "daemon/serve.hpp"
#include "tovrel-core/endpoints.hpp"

namespace {

using namespace tovrel;
using tovrel::testing::LogCapture;
using tovrel::testing::read_text;
using tovrel::testing::TempDir;
using tovrel::testing::write_text;

TEST(IsLoopbackBind, Ipv4OneTwoSevenAndExactlyColonColonOne) {
  struct Case {
    std::string address;
    bool loopback;
  };
  const Case cases[] = {
      {"127.0.0.1:8787", true},  {"127.255.0.9:1", true},         {"0.0.0.0:8787", false},
      {"10.0.0.1:80", false},    {"[::1]:8787", true},            {"[::]:8787", false},
      {"[::ffff:127.0.0.1]:80", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_loopback_bind(*parse_socket_address(c.address)), c.loopback) << c.address;
  EXPECT_EQ(api_key_refusal(*parse_socket_address("0.0.0.0:8787")),
            "TOVRELD_API_KEY is not set but daemon is binding to 0.0.0.0:8787. Refusing to start \u2014 "
            "authentication is required on non-loopback addresses. Set TOVRELD_API_KEY or bind to 127.0.0.1.");
}

// Each step leaves the next source in line: a given key wins and writes no file, then the file's
// text is used, then a new credential is made.
TEST(HandoffCredential, ApiKeyThenTrimmedFileThenANewOwnerOnlyFile) {
  TempDir dir;
  EXPECT_EQ(read_or_create_handoff_credential(dir.path(), std::string("the-key")), "the-key");
  EXPECT_FALSE(std::filesystem::exists(dir / ".handoff-token"));

  write_text(dir / ".handoff-token", "  tok-123 \r\n");
  EXPECT_EQ(read_or_create_handoff_credential(dir.path(), std::nullopt), "tok-123");

  // Only white space is left, which counts as no credential, so a new one is generated and written
  // over the file.
  write_text(dir / ".handoff-token", " \n");
  LogCapture logs;
  const std::string fresh = read_or_create_handoff_credential(dir.path(), std::nullopt);
  EXPECT_EQ(fresh.size(), 36u);
  // The file holds exactly the returned text, with no newline added.
  EXPECT_EQ(read_text(dir / ".handoff-token"), fresh);
  struct stat st {};
  ASSERT_EQ(::stat((dir / ".handoff-token").c_str(), &st), 0);
  // The mask drops the file type bits. The file existed before this call, so the owner-only mode
  // must hold for an overwritten file too.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(logs.matching("INFO tovreld: Generated key-handoff credential path=").size(), 1u);
}

// A start without a writable place still yields a usable credential; only the log tells that it
// was not kept.
TEST(HandoffCredential, AFailedWriteIsAWarningNotGenerated) {
  TempDir dir;
  const auto vault = dir / "no-such-dir";  // the file cannot be created here
  LogCapture logs;
  EXPECT_EQ(read_or_create_handoff_credential(vault, std::nullopt).size(), 36u);
  EXPECT_EQ(logs.matching("WARN tovreld: Could not persist key-handoff credential \u2014 `tovrel handoff` will fail "
                            "until the daemon restarts error=").size(),
            1u);
  EXPECT_EQ(logs.matching("Generated key-handoff credential").size(), 0u);
}

TEST(AllowedOrigins, WebAppThenEnvironmentThenLoopback) {
  const std::string app(endpoints::kDefaultWebAppOrigin);
  EXPECT_EQ(build_allowed_origins(std::string(" https://a.test , ,https://b.test "), 9000),
            (std::vector<std::string>{app, "https://a.test", "https://b.test", "http://127.0.0.1:9000",
                                      "http://localhost:9000", "http://[::1]:9000"}));
  // One web app origin and three loopback ones remain.
  EXPECT_EQ(build_allowed_origins(std::nullopt, 8787).size(), 4u);
}

// With the first argument false the text is "off" whatever the others say; with it true, either of
// the other two is enough for "enabled".
TEST(ReadySyncText, ThreeForms) {
  EXPECT_EQ(ready_sync_text(false, false, true), "off (enable with `tovrel link` / `tovrel pair`, or the vault's config.json)");
  EXPECT_EQ(ready_sync_text(true, true, false), "enabled");
  EXPECT_EQ(ready_sync_text(true, false, true), "enabled");
  EXPECT_EQ(ready_sync_text(true, false, false),
            "DISABLED (passphrase missing \u2014 set TOVREL_PASSPHRASE or run `tovrel link`)");
}

}  // namespace
