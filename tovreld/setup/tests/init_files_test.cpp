// The files `tovrel init` writes: the global configuration and the systemd user unit, whose
// command line must read back as the same arguments whatever the paths hold.
#include <gtest/gtest.h>

#include <chrono>

#include "setup/global_config.hpp"
#include "setup/logon_service.hpp"

namespace tovrel {
namespace {

// Compares the generated configuration and unit text with what is expected, character for
// character, and checks the argument quoting and path rules beside them. Times are passed in as
// nanoseconds since the epoch, so no test depends on the clock. The table for systemd_argument
// shows each quoting rule alone, and the unit test then shows them at work in a complete file.
UtcTime at(std::chrono::nanoseconds since_epoch) { return UtcTime(since_epoch); }

TEST(GlobalConfigText, MembersSortedAndPathKeptAsGiven) {
  // Everything after created_at, which sorts first. In vault_path the quotes and the backslash are
  // escaped, the byte FF becomes U+FFFD, and the relative path stays relative.
  const std::string expected_tail =
      ",\n"
      "  \"default_url\": \"http://localhost:8787\",\n"
      "  \"has_passphrase\": true,\n"
      "  \"schedule\": {\n"
      "    \"auto_consolidation\": true,\n"
      "    \"auto_decay\": true,\n"
      "    \"consolidation_interval_hours\": 24,\n"
      "    \"decay_interval_hours\": 1,\n"
      "    \"keep_all\": false\n"
      "  },\n"
      "  \"sync\": {\n"
      "    \"api_key\": null,\n"
      "    \"enabled\": false,\n"
      "    \"interval_secs\": 60,\n"
      "    \"server_url\": null\n"
      "  },\n"
      "  \"vault_path\": \"notes/my \\\"vault\\\" \\\\ \xEF\xBF\xBD\"\n"
      "}";
  // 2024-05-01T10:00:00.120 UTC
  const auto when = at(std::chrono::seconds(1714557600) + std::chrono::milliseconds(120));
  // The 120 milliseconds are written as .120; the whole second further down has no fraction at
  // all.
  EXPECT_EQ(global_config_text("notes/my \"vault\" \\ \xff", true, when),
            "{\n  \"created_at\": \"2024-05-01T10:00:00.120+00:00\"" + expected_tail);
  const std::string whole = global_config_text("/v", false, at(std::chrono::seconds(1714557600)));
  EXPECT_TRUE(whole.starts_with("{\n  \"created_at\": \"2024-05-01T10:00:00+00:00\",\n")) << whole;
  EXPECT_NE(whole.find("\"has_passphrase\": false,"), std::string::npos);
}

TEST(SystemdArgument, ReadsBackAsTheSameWord) {
  struct Case {
    std::string argument;
    std::string expected;
  };
  // systemd expands % specifiers and $ variables in a command line, so both are doubled, with or
  // without quotes. Control characters become hex escapes: line feed is \x0a, tab is \x09. An
  // empty argument needs its quotes, or the word would vanish.
  const Case cases[] = {
      {"/home/u/.tovrel/vault", "/home/u/.tovrel/vault"},
      {"127.0.0.1:8787", "127.0.0.1:8787"},
      {"/home/u/my vault 100%", "\"/home/u/my vault 100%%\""},
      {"/home/u/100%", "/home/u/100%%"},
      {"/home/u/$HOME", "/home/u/$$HOME"},
      {"/a\"b\\c", "\"/a\\\"b\\\\c\""},
      {"/it's", "\"/it's\""},
      {"/semi;colon", "\"/semi;colon\""},
      {"/line\nbreak\t", "\"/line\\x0abreak\\x09\""},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(systemd_argument(c.argument), c.expected) << c.argument;
}

TEST(SystemdUnitText, RunsTheDaemonOnTheVaultWithItsLog) {
  const ServiceFiles files{"/opt/tovrel/bin/tovreld", "/home/u/my vault 100%", "/home/u/.tovrel/env",
                           "/home/u/50%/.tovrel/daemon.log"};
  auto unit = systemd_unit_text(files);
  ASSERT_TRUE(unit.has_value());
  // The vault path is quoted as one word of ExecStart. The log path follows append: without
  // quotes, and only its % is doubled: 50% becomes 50%%.
  EXPECT_EQ(*unit,
            "[Unit]\n"
            "Description=Tovrel memory daemon\n"
            "StartLimitIntervalSec=600\n"
            "StartLimitBurst=3\n"
            "\n"
            "[Service]\n"
            "ExecStart=/opt/tovrel/bin/tovreld --vault \"/home/u/my vault 100%%\" --bind 127.0.0.1:8787 "
            "--env-file /home/u/.tovrel/env\n"
            "StandardOutput=append:/home/u/50%%/.tovrel/daemon.log\n"
            "StandardError=append:/home/u/50%%/.tovrel/daemon.log\n"
            "Restart=on-failure\n"
            "RestartSec=60\n"
            "\n"
            "[Install]\n"
            "WantedBy=default.target\n");

  ServiceFiles broken = files;
  // A line feed in the log path would begin new unit lines, here a second [Service] with its own
  // command, so no text is produced.
  broken.log_file = "/home/u\n[Service]\nExecStartPre=/bin/evil/daemon.log";
  EXPECT_FALSE(systemd_unit_text(broken).has_value());
}

TEST(AbsolutePath, RelativePathsGetTheWorkingDirectory) {
  const auto cwd = std::filesystem::current_path();
  EXPECT_EQ(absolute_path("./notes/vault/"), cwd / "notes/vault");
  EXPECT_EQ(absolute_path("/a/./b//c"), std::filesystem::path("/a/b/c"));
  // The .. must stay: if /a is a symbolic link, /a/../b is not the same file as /b.
  EXPECT_EQ(absolute_path("/a/../b"), std::filesystem::path("/a/../b"));
}

}  // namespace
}  // namespace tovrel
