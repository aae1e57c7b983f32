#include "config/paths.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_env.hpp"

namespace {

using tovrel::testing::LogCapture;
using tovrel::testing::ScopedEnv;
using tovrel::testing::TempDir;
using tovrel::testing::write_text;

// The first usable variable wins. An empty HOME still counts as set and gives an empty path, while
// a HOME that is not valid UTF-8 is passed over for USERPROFILE.
TEST(HomeDir, HomeThenUserProfileThenCurrentDirectory) {
  struct Case {
    std::optional<std::string> home;
    std::optional<std::string> profile;
    std::string expected;
  };
  const Case cases[] = {
      {"/h", "/p", "/h"},
      {std::nullopt, "/p", "/p"},
      {std::nullopt, std::nullopt, "."},
      {"", "/p", ""},
      {"/h\xff", "/p", "/p"},  // not valid UTF-8
  };
  for (const auto& c : cases) {
    // Both variables are set in every round, so the values of the machine running the test cannot
    // decide a case.
    ScopedEnv home("HOME", c.home);
    ScopedEnv profile("USERPROFILE", c.profile);
    EXPECT_EQ(tovrel::home_dir(), std::filesystem::path(c.expected)) << c.expected;
  }
  ScopedEnv home("HOME", "/users/me");
  EXPECT_EQ(tovrel::global_config_path(), std::filesystem::path("/users/me/.tovrel/config.json"));
}

// Either separator, doubled separators, extra "." parts and a trailing separator leave the option
// equal to the default. The leading "./" and the letter case do matter, so typing plain
// "tovrel-data" names that directory explicitly and skips the search for a vault.
TEST(VaultOption, SpellingsOfTheDefault) {
  for (const char* same : {"./tovrel-data", "./tovrel-data/", ".\\tovrel-data", ".//tovrel-data", "././tovrel-data",
                           "./tovrel-data/.", ".\\tovrel-data\\"}) {
    EXPECT_TRUE(tovrel::is_default_vault_option(same)) << same;
  }
  for (const char* other : {"tovrel-data", "./Tovrel-Data", "/tovrel-data", "/./tovrel-data", "./tovrel-data/x",
                            "../tovrel-data", "./tovrel-data2", ""}) {
    EXPECT_FALSE(tovrel::is_default_vault_option(other)) << other;
  }
}

class ResolveVault : public ::testing::Test {
 protected:
  // ~/.tovrel private, as the tool keeps it.
  void SetUp() override {
    // The mode that create_directories gives depends on the umask, so it is set outright
    // afterwards. With mode 0777 here the default resolution fails, as a later case shows.
    std::filesystem::create_directories(home_ / ".tovrel");
    ::chmod((home_ / ".tovrel").c_str(), 0700);
  }
  void global(std::string_view text) { write_text(home_ / ".tovrel" / "config.json", text); }
  // For cases that expect success: an error is recorded as a test failure and becomes an empty
  // path, so the caller can go on comparing. The default argument is the spelling that starts the
  // search.
  std::filesystem::path resolve(const std::filesystem::path& option = "./tovrel-data") {
    auto resolved = tovrel::resolve_vault_dir(option, home_.path());
    if (!resolved) ADD_FAILURE() << resolved.error();
    return resolved.value_or("");
  }
  TempDir home_;
  TempDir elsewhere_;
  LogCapture logs_;
};

// The global config names an existing directory, so it would win if it were consulted. The second
// path shows that a given value is not checked for existence.
TEST_F(ResolveVault, GivenValueIsUsedUnchangedAndQuietly) {
  // The raw literal stops just after the value's opening quote, and the last piece closes both
  // value and object: /tmp/x gives {"vault_path": "/tmp/x"}.
  global(R"({"vault_path": ")" + elsewhere_.path().string() + "\"}");
  EXPECT_EQ(resolve("tovrel-data"), std::filesystem::path("tovrel-data"));
  EXPECT_EQ(resolve("/does/not/exist"), std::filesystem::path("/does/not/exist"));
  EXPECT_TRUE(logs_.lines().empty());
}

TEST_F(ResolveVault, GlobalConfigWhenItsPathExists) {
  global(R"({"vault_path": ")" + elsewhere_.path().string() + "\"}");
  EXPECT_EQ(resolve(".\\tovrel-data"), elsewhere_.path());
  auto lines = logs_.matching("no --vault given \u2014 using the vault from the global config");
  // Must be an ASSERT, because lines[0] is read next and an empty vector has no such element.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find(" WARN "), std::string::npos);
  EXPECT_NE(lines[0].find("vault=" + elsewhere_.path().string()), std::string::npos) << lines[0];

  // A regular file is accepted as well.
  write_text(elsewhere_ / "file", "x");
  global(R"({"vault_path": ")" + (elsewhere_ / "file").string() + "\"}");
  EXPECT_EQ(resolve(), elsewhere_ / "file");
}

// Each config here is unusable in its own way: a path that does not exist, a number, an array,
// text that is not JSON, and an empty file.
TEST_F(ResolveVault, FallsThroughToPerUserVaultThenDefault) {
  const char* unusable[] = {R"({"vault_path": "/gone/for/good"})", R"({"vault_path": 5})", "[1]", "not json", ""};
  for (const char* text : unusable) {
    global(text);
    // The option comes back as typed. The trailing slash counts in a path comparison, so a
    // normalised "./tovrel-data" would not be equal.
    EXPECT_EQ(resolve("./tovrel-data/"), std::filesystem::path("./tovrel-data/")) << text;
  }
  // The capture gathers lines over the whole loop: five configs give five fallback lines. The
  // total is five as well, which leaves no room for a line about the config itself.
  EXPECT_EQ(logs_.matching("no --vault given and no existing vault found \u2014 falling back to ./tovrel-data").size(),
            std::size(unusable));
  EXPECT_EQ(logs_.lines().size(), std::size(unusable)) << "a bad global config is passed over silently";

  // Created only after the loop, since an existing per-user vault comes before the default and
  // would have ended the search there.
  std::filesystem::create_directories(home_ / ".tovrel" / "vault");
  global(R"({"vault_path": "/gone/for/good"})");
  EXPECT_EQ(resolve(), home_ / ".tovrel" / "vault");
  auto lines = logs_.matching("no --vault given \u2014 using ~/.tovrel/vault");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("vault=" + (home_ / ".tovrel" / "vault").string()), std::string::npos) << lines[0];
}

// The default resolution rests on ~/.tovrel: when someone else could have named or swapped the
// vault there, it fails with a text that names what to fix, instead of picking a vault.
TEST_F(ResolveVault, RefusesWhatAnotherUserCouldHaveChanged) {
  using tovrel::testing::Planted;
  const auto config = home_ / ".tovrel" / "config.json";
  for (Planted fault : {Planted::OtherOwner, Planted::HardLink, Planted::WritableByOthers}) {
    SCOPED_TRACE(tovrel::testing::planted_name(fault));
    // Starts each round with a new file, so that no owner, mode or extra link from the previous
    // round carries over.
    std::filesystem::remove(config);
    global(R"({"vault_path": ")" + elsewhere_.path().string() + "\"}");
    if (!tovrel::testing::plant(config, fault, elsewhere_ / "links")) continue;  // chown needs root
    // Called directly, because the fixture's resolve() would report the expected error as a test
    // failure.
    auto resolved = tovrel::resolve_vault_dir("./tovrel-data", home_.path());
    ASSERT_FALSE(resolved) << *resolved;
    EXPECT_TRUE(resolved.error().starts_with(config.string() + ": ")) << resolved.error();
    EXPECT_NE(resolved.error().find("remove it"), std::string::npos) << resolved.error();
  }

  // An ordinary config file is put back first, which leaves the directory's mode as the one cause
  // for the refusal below.
  std::filesystem::remove(config);
  global(R"({"vault_path": ")" + elsewhere_.path().string() + "\"}");
  ASSERT_EQ(::chmod((home_ / ".tovrel").c_str(), 0777), 0);
  auto resolved = tovrel::resolve_vault_dir("./tovrel-data", home_.path());
  ASSERT_FALSE(resolved) << *resolved;
  EXPECT_NE(resolved.error().find((home_ / ".tovrel").string() + ": the directory can be changed by other users"),
            std::string::npos)
      << resolved.error();
  // A vault the user names is theirs to choose: ~/.tovrel plays no part.
  EXPECT_EQ(resolve("tovrel-data"), std::filesystem::path("tovrel-data"));
}

// Trailing slashes of the base are dropped before "/#/" is added, so "app///" and "app" lead to
// the same page. The id is percent-encoded to stay a single path segment: "a/b" becomes "a%2Fb".
// An empty, null or non-text id, a malformed config and a missing one all lead to the unlock page.
TEST(DashboardUrl, VaultPageOrUnlockPage) {
  struct Case {
    std::optional<std::string> config;  // nullopt: no file
    std::string base;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"sync": {"vault_id": "abc123"}})", "https://app.example/app///", "https://app.example/app/#/vault/abc123"},
      {R"({"sync": {"vault_id": "0f8e2c9a-1b2c-4d3e-8f9a-0b1c2d3e4f5a"}})", "http://127.0.0.1:1",
       "http://127.0.0.1:1/#/vault/0f8e2c9a-1b2c-4d3e-8f9a-0b1c2d3e4f5a"},
      {R"({"sync": {"vault_id": "a/b#c?d%e f"}})", "http://l", "http://l/#/vault/a%2Fb%23c%3Fd%25e%20f"},
      {R"({"sync": {"vault_id": ".."}})", "http://l", "http://l/#/vault/%2E%2E"},
      {R"({"sync": {"vault_id": ""}})", "http://l/", "http://l/#/unlock"},
      {R"({"sync": {"vault_id": null}})", "http://l", "http://l/#/unlock"},
      {R"({"sync": {"vault_id": 7}})", "http://l", "http://l/#/unlock"},
      {R"({"sync": "abc"})", "http://l", "http://l/#/unlock"},
      {"{", "http://l", "http://l/#/unlock"},
      {std::nullopt, "http://l", "http://l/#/unlock"},
  };
  for (const auto& c : cases) {
    // A new directory for each case, so the nullopt case finds no config.json left by an earlier
    // one.
    TempDir vault;
    if (c.config) write_text(vault / "config.json", *c.config);
    EXPECT_EQ(tovrel::dashboard_url(vault.path(), c.base), c.expected);
  }
  TempDir vault;
  EXPECT_EQ(tovrel::dashboard_url(vault.path()), std::string(tovrel::endpoints::kDefaultWebAppUrl) + "/#/unlock");
}

}  // namespace
