// The argument scans that run before parsing: the daemon name, the named env file and daemon mode.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "cli/arg_scan.hpp"

namespace {

using tovrel::default_env_file_wanted;
using tovrel::explicit_env_file;
using tovrel::invoked_as_daemon_binary;
using Args = std::vector<std::string>;

TEST(InvokedAsDaemonBinary, ComparesTheFileStemExactly) {
  struct Case {
    std::optional<std::string> argv0;
    bool expected;
  };
  const Case cases[] = {
      {"tovreld", true},
      {"/usr/local/bin/tovreld", true},
      {"build/tovreld.exe", true},
      {"dir/tovreld/", true},
      {"tovrel", false},
      {"/usr/bin/tovrel", false},
      {"TOVRELD", false},          // case counts
      {"tovreld.exe.bak", false},  // only the last extension goes
      {".tovreld", false},         // a leading dot is not an extension
      {"tovreld-mcp", false},
      {"", false},
      {std::nullopt, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(invoked_as_daemon_binary(c.argv0), c.expected) << c.argv0.value_or("<none>");
  }
}

TEST(ExplicitEnvFile, FirstNamingArgumentWinsThenTheVariable) {
  struct Case {
    Args args;
    std::optional<std::string> env;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {{"--env-file", "f"}, std::nullopt, "f"},
      {{"--env-file=g"}, std::nullopt, "g"},
      {{"--env-file="}, std::nullopt, ""},                  // the empty path is named
      {{"daemon", "--env-file", "--vault"}, std::nullopt, "--vault"},  // whatever follows
      {{"--env-file=a", "--env-file", "b"}, std::nullopt, "a"},
      {{"capture", "--env-file"}, std::nullopt, std::nullopt},  // trailing: names nothing
      {{"capture", "--env-file"}, "from-env", "from-env"},
      {{"--env-file", "cli"}, "from-env", "cli"},
      {{}, "", ""},  // set but empty names the empty path
      {{"--env-filex=1", "-env-file", "x"}, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(explicit_env_file(c.args, c.env), c.expected) << ::testing::PrintToString(c.args);
  }
}

TEST(DefaultEnvFileWanted, DaemonWordOrNoWordUnderTheDaemonName) {
  struct Case {
    Args args;
    bool daemon_name;
    bool expected;
  };
  const Case cases[] = {
      {{}, true, true},
      {{}, false, false},
      {{"capture", "hello"}, true, false},
      {{"capture", "hello", "daemon"}, true, true},
      {{"daemon"}, false, true},
      {{"--vault", "daemon"}, true, true},    // "daemon" is the vault value; no word seen
      {{"--vault", "daemon"}, false, false},
      {{"-b", "x", "-p", "y", "--ui-dir", "u"}, true, true},
      {{"--vault=D", "daemon"}, false, true},  // an attached value hides nothing
      {{"-x", "daemon"}, false, true},         // unknown options are skipped alone
      {{"--yes", "capture"}, true, false},
      {{""}, true, false},                     // the empty argument is a word
      {{"--env-file", "daemon"}, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(default_env_file_wanted(c.args, c.daemon_name), c.expected)
        << ::testing::PrintToString(c.args) << " daemon name " << c.daemon_name;
  }
}

}  // namespace
