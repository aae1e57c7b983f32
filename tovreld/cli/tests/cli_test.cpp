// The command-line model: values, defaults, environment fallbacks, and the rules that end a
// parse with status 2 (or 0 for help and version).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <list>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "cli/cli.hpp"
#include "support/temp_env.hpp"
#include "tovrel-core/endpoints.hpp"

namespace {

using namespace tovrel;
using Args = std::vector<std::string>;

// Clears the variables the model reads and sets the given ones for one test.
class ScopedEnv {
 public:
  // The names are cleared first, so that variables from the shell running the tests cannot change
  // the expected defaults; the given values are then set on top. A name in both steps gets two
  // scopes, which is why the order of undoing matters.
  explicit ScopedEnv(const std::map<std::string, std::string>& set = {}) {
    for (const char* name : {"TOVREL_VAULT", "TOVREL_BIND", "TOVREL_PASSPHRASE", "TOVREL_ENV_FILE", "TOVREL_UI_DIR",
                             "TOVRELD_URL", "TOVREL_SYNC_API_KEY"}) {
      scopes_.emplace_back(name, std::nullopt);
    }
    for (const auto& [name, value] : set) scopes_.emplace_back(name, value);
  }
  // The last change is undone first, so a variable changed twice gets its first value back.
  ~ScopedEnv() {
    while (!scopes_.empty()) scopes_.pop_back();
  }

 private:
  // Appending to a list never moves the elements already in it, so each scope stays where it was
  // built until it is popped.
  std::list<tovrel::testing::ScopedEnv> scopes_;
};

// Standard input on /dev/null for one scope, as under CI: no terminal to ask a missing key on.
class StdinNotATerminal {
 public:
  // The duplicate keeps the original standard input open under another number while descriptor 0
  // points to /dev/null.
  StdinNotATerminal() : saved_(::dup(STDIN_FILENO)) {
    // dup2 gives descriptor 0 its own reference to /dev/null, so this descriptor can be closed
    // straight away.
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::dup2(null, STDIN_FILENO);
    ::close(null);
  }
  // dup2 replaces /dev/null on descriptor 0 with the original input in one step; the saved
  // duplicate is then no longer needed and is closed.
  ~StdinNotATerminal() {
    ::dup2(saved_, STDIN_FILENO);
    ::close(saved_);
  }
  // A copy would restore and close the same descriptor number a second time, when it may already
  // belong to another file.
  StdinNotATerminal(const StdinNotATerminal&) = delete;
  StdinNotATerminal& operator=(const StdinNotATerminal&) = delete;

 private:
  int saved_;
};

// Puts a program name in front, as in argv, so the tests list only the words a user types after
// it. The words are taken by value, which leaves the caller's list unchanged for failure messages.
std::expected<Cli, ParseExit> parse(Args words) {
  words.insert(words.begin(), "/usr/bin/tovrel");
  return parse_cli_args(words);
}

// Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a function
// that returns one. After a recorded failure the caller gets a default Cli and the test goes on.
Cli parsed(Args words) {
  auto r = parse(words);
  EXPECT_TRUE(r.has_value()) << ::testing::PrintToString(words) << "\n" << (r ? "" : r.error().err);
  return r ? *r : Cli{};
}

// Returns the parsed command as a T. A missing command or one of another type is recorded as a
// failure and gives T{}, so no empty optional or null pointer is dereferenced. T has to be an
// alternative of the command variant and default-constructible.
template <class T>
T command_of(Args words) {
  Cli cli = parsed(words);
  EXPECT_TRUE(cli.command.has_value()) << ::testing::PrintToString(words);
  if (!cli.command) return T{};
  const T* value = std::get_if<T>(&*cli.command);
  EXPECT_NE(value, nullptr) << ::testing::PrintToString(words);
  return value ? *value : T{};
}

// Help and version travel on the error side of the result, with status 0 and their text in out, so
// a result without a value is the expected one here.
TEST(CliParse, VersionAndHelpEndWithStatusZeroOnStandardOutput) {
  ScopedEnv env;
  auto version = parse({"--version"});
  ASSERT_FALSE(version.has_value());
  EXPECT_EQ(version.error().status, 0);
  EXPECT_EQ(version.error().out, "tovrel 0.3.1\n");
  EXPECT_EQ(version.error().err, "");

  auto help = parse({"-h"});
  ASSERT_FALSE(help.has_value());
  EXPECT_EQ(help.error().status, 0);
  EXPECT_NE(help.error().out.find("Usage: tovrel "), std::string::npos);
  EXPECT_NE(help.error().out.find("update-check"), std::string::npos);
  // Compares the first mention of update-check with the last mention of help, which has to come
  // later in the text.
  EXPECT_LT(help.error().out.find("update-check"), help.error().out.rfind("help"));

  auto sub_help = parse({"help", "capture"});
  ASSERT_FALSE(sub_help.has_value());
  EXPECT_EQ(sub_help.error().status, 0);
  EXPECT_NE(sub_help.error().out.find("Usage: tovrel capture"), std::string::npos);
  EXPECT_NE(sub_help.error().out.find("--valence"), std::string::npos);

  const ParseExit top = top_level_help();
  EXPECT_EQ(top.status, 0);
  EXPECT_NE(top.out.find("Usage: tovrel [OPTIONS]"), std::string::npos);
  // The passphrase option tells users about the safer ways.
  EXPECT_NE(top.out.find("process list"), std::string::npos);
}

TEST(CliParse, RejectedCommandLinesEndWithStatusTwoAndUsage) {
  ScopedEnv env;
  // With no terminal to ask on, the team-handoff line without a key has to be refused by the
  // parser itself instead of leading to a prompt.
  StdinNotATerminal no_terminal;
  // Several entries have an accepted twin in the tests below: `--valence -0.5` fails as two words
  // but passes with an equals sign, and 4294967296 is one more than the largest number of days,
  // 4294967295.
  const Args cases[] = {
      {"frobnicate"},
      {"capture", "hello", "--valence", "-0.5"},  // a separate word beginning with "-" is never a value
      {"--vault", "-x"},
      {"capture", "hello", "--valence", "abc"},
      {"capture", "-5"},  // nor an operand
      {"capture", "-"},
      {"capture", "hello", "--vault"},
      {"-b", "localhost:8787"},
      {"-b", "127.0.0.1"},
      {"--bind=[::1]"},
      {"--vault", "a", "--vault", "b"},  // repeated options
      {"-v", "a", "--vault=b"},
      {"capture", "x", "-t", "a", "--tags", "b"},
      {"brief", "--session", "--session"},
      {"brief", "--session=true"},  // a flag takes no value
      {"search", "--limit", "-1"},
      {"search", "--limit=-1"},
      {"search", "--limit", "0x10"},
      {"digest", "--days", "4294967296"},
      {"backfill-links", "--min-similarity", "inf"},
      {"today", "extra"},
      {"today", "daemon"},  // one subcommand only
      {"pair"},
      {"pair", "A", "B"},
      {"devices-rename", "D"},
      {"team-handoff", "--team-id", "T", "--vault-id", "V"},
      {"init", "--vault", "D"},
      {"capture", "--version"},
      {"capture", "hello", "-b", "127.0.0.1:1"},  // top-level options are not global
      {"help", "frobnicate"},
  };
  for (const auto& words : cases) {
    auto r = parse(words);
    // ASSERT ends the test here if a line is accepted after all, because reading error() of a
    // result that holds a value is undefined.
    ASSERT_FALSE(r.has_value()) << ::testing::PrintToString(words);
    EXPECT_EQ(r.error().status, 2) << ::testing::PrintToString(words);
    EXPECT_EQ(r.error().out, "") << ::testing::PrintToString(words);
    EXPECT_TRUE(r.error().err.starts_with("error: ")) << r.error().err;
    EXPECT_NE(r.error().err.find("Usage: tovrel"), std::string::npos) << r.error().err;
    EXPECT_NE(r.error().err.find("try '--help'"), std::string::npos) << r.error().err;
  }
  // The usage names the command concerned, and the missing option is named.
  auto missing = parse({"team-handoff", "--team-id", "T", "--vault-id", "V"});
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().err.find("--api-key"), std::string::npos) << missing.error().err;
  EXPECT_NE(missing.error().err.find("Usage: tovrel team-handoff"), std::string::npos) << missing.error().err;
  // With the key in the environment the command goes on; it reads the variable when it runs.
  ScopedEnv with_key(std::map<std::string, std::string>{{"TOVREL_SYNC_API_KEY", "env-key"}});
  // The same words as in the refused case above; only the variable differs, so the change of
  // result is due to it alone.
  auto from_env = parse({"team-handoff", "--team-id", "T", "--vault-id", "V"});
  ASSERT_TRUE(from_env.has_value()) << from_env.error().err;
  EXPECT_EQ(std::get<cmd::TeamHandoff>(*from_env->command).api_key, std::nullopt);
}

// The place of --vault decides who gets it. Before the subcommand it sets the top-level vault and
// leaves the capture's own empty; after it, the capture gets "D" and the top level keeps its
// default.
TEST(CliParse, TopLevelOptionsBelongBeforeTheSubcommand) {
  ScopedEnv env;
  Cli before = parsed({"--vault", "D", "capture", "hello"});
  EXPECT_EQ(before.vault, "D");
  ASSERT_TRUE(before.command.has_value());
  EXPECT_EQ(std::get<cmd::Capture>(*before.command).vault, std::nullopt);

  Cli after = parsed({"capture", "hello", "--vault", "D"});
  EXPECT_EQ(after.vault, "./tovrel-data");
  ASSERT_TRUE(after.command.has_value());
  EXPECT_EQ(std::get<cmd::Capture>(*after.command).vault, std::optional<std::filesystem::path>("D"));
}

TEST(CliParse, DefaultsWithoutArguments) {
  ScopedEnv env;
  Cli cli = parsed({});
  EXPECT_FALSE(cli.command.has_value());
  EXPECT_EQ(cli.vault, "./tovrel-data");
  EXPECT_EQ(format_socket_address(cli.bind), "127.0.0.1:8787");
  EXPECT_EQ(cli.passphrase, std::nullopt);
  EXPECT_EQ(cli.env_file, std::nullopt);
  EXPECT_EQ(cli.ui_dir, std::nullopt);

  // One line mixes the accepted spellings: a value attached to a short option, one after an equals
  // sign, and one as the next word. The IPv6 address keeps its brackets when formatted.
  Cli full = parsed({"-vD", "--bind=[::1]:9000", "-p", "pw", "--env-file", "E", "--ui-dir", "U"});
  EXPECT_EQ(full.vault, "D");
  EXPECT_EQ(format_socket_address(full.bind), "[::1]:9000");
  EXPECT_EQ(full.passphrase, "pw");
  EXPECT_EQ(full.env_file, std::optional<std::filesystem::path>("E"));
  EXPECT_EQ(full.ui_dir, std::optional<std::filesystem::path>("U"));
}

// Whole commands are compared with values listed in field order, so defaults are checked along
// with the given options. Adding or reordering a field means revisiting these lists.
TEST(CliParse, SubcommandValuesAndDefaults) {
  ScopedEnv env;
  const std::string relay(endpoints::kDefaultRelayUrl);
  const std::string site(endpoints::kDefaultWebAppUrl);

  EXPECT_EQ(command_of<cmd::Daemon>({"daemon"}),
            (cmd::Daemon{"./tovrel-data", "127.0.0.1:8787", std::nullopt, std::nullopt, std::nullopt}));
  // The subcommand keeps the address as text, whereas the top-level -b is parsed at once, and an
  // unusable one ends the parse with status 2.
  EXPECT_EQ(command_of<cmd::Daemon>({"daemon", "-b", "nonsense"}).bind, "nonsense");  // checked by the command
  EXPECT_EQ(command_of<cmd::Onboarding>({"onboarding"}).bind, "127.0.0.1:8787");
  EXPECT_EQ(command_of<cmd::Join>({"join"}),
            (cmd::Join{std::nullopt, "http://127.0.0.1:8788", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(command_of<cmd::Pair>({"pair", "TVL-AAAA-BBBB-CCCC"}),
            (cmd::Pair{"TVL-AAAA-BBBB-CCCC", std::nullopt, relay, site, std::nullopt, std::nullopt}));
  EXPECT_EQ(command_of<cmd::Link>({"link", "--force"}), (cmd::Link{std::nullopt, relay, site, std::nullopt, true}));
  EXPECT_EQ(command_of<cmd::TeamHandoff>({"team-handoff", "--team-id", "T", "--vault-id", "V", "--api-key", "K"}),
            (cmd::TeamHandoff{"T", "V", "K", relay, std::nullopt, std::nullopt, false}));
  EXPECT_EQ(command_of<cmd::DevicesRename>({"devices-rename", "D", "two words"}).label, "two words");
  EXPECT_EQ(command_of<cmd::DevicesRevoke>({"devices-revoke", "D", "--yes"}),
            (cmd::DevicesRevoke{"D", std::nullopt, std::nullopt, true}));

  EXPECT_EQ(command_of<cmd::Capture>({"capture", "We", "decided", "to", "freeze"}).content,
            (std::vector<std::string>{"We", "decided", "to", "freeze"}));
  // A capture without words parses and gives an empty content list; the parser does not insist on
  // an operand here.
  EXPECT_EQ(command_of<cmd::Capture>({"capture"}),
            (cmd::Capture{{}, std::nullopt, "episodic", "interaction", 0.0, std::nullopt, std::nullopt}));
  // Short options belong to their command: -p is the passphrase at the top level but fills a
  // different field here, and -l takes a word here but the limit in search. The tags stay one
  // string, "a,b", not split by the parser.
  EXPECT_EQ(command_of<cmd::Capture>({"capture", "hello", "-l", "semantic", "-t", "a,b", "-s", "chat", "-p", "web"}),
            (cmd::Capture{{"hello"}, "a,b", "semantic", "chat", 0.0, "web", std::nullopt}));
  // The equals sign is what lets a negative number through, since a separate word beginning with a
  // hyphen is not taken as a value.
  EXPECT_EQ(command_of<cmd::Capture>({"capture", "hello", "--valence=-0.5"}).valence, -0.5);
  // After a bare `--`, words that look like options are operands, and the marker itself is not
  // part of the content.
  EXPECT_EQ(command_of<cmd::Capture>({"capture", "--", "-x", "--y"}).content, (std::vector<std::string>{"-x", "--y"}));
  // Words that name subcommands are plain operands inside a subcommand.
  EXPECT_EQ(command_of<cmd::Capture>({"capture", "the", "daemon", "crashed"}).content,
            (std::vector<std::string>{"the", "daemon", "crashed"}));
  EXPECT_EQ(command_of<cmd::Search>({"search", "help", "me"}).query, (std::vector<std::string>{"help", "me"}));
  EXPECT_EQ(command_of<cmd::DevicesRename>({"devices-rename", "init", "daemon"}).label, "daemon");

  EXPECT_EQ(command_of<cmd::Search>({"search", "-l", "3", "decay"}),
            (cmd::Search{{"decay"}, 3, std::nullopt, std::nullopt}));
  // A plus sign and leading zeros are accepted, so "+07" is 7, while "-1" and "0x10" are in the
  // refused list above.
  EXPECT_EQ(command_of<cmd::Search>({"search", "--limit", "+07"}).limit, 7u);
  EXPECT_EQ(command_of<cmd::Search>({"search", "--limit", "0"}).limit, 0u);
  EXPECT_EQ(command_of<cmd::Search>({"search", "--layer", "semantic"}).layer, "semantic");
  EXPECT_EQ(command_of<cmd::BackfillLinks>({"backfill-links"}), (cmd::BackfillLinks{std::nullopt, 5, 0.35}));
  // The parser does not limit the value to 1, though it does refuse "inf" above.
  EXPECT_EQ(command_of<cmd::BackfillLinks>({"backfill-links", "--min-similarity=1.5"}).min_similarity, 1.5);
  EXPECT_EQ(command_of<cmd::ShowPassphrase>({"show-passphrase"}).env_file, std::nullopt);
  EXPECT_EQ(command_of<cmd::Handoff>({"handoff"}), (cmd::Handoff{std::nullopt, "127.0.0.1:8787", site}));

  EXPECT_EQ(command_of<cmd::Mcp>({"mcp"}), (cmd::Mcp{"status", "http://127.0.0.1:8787", false, false}));
  EXPECT_EQ(command_of<cmd::Mcp>({"mcp", "install", "--dry-run"}),
            (cmd::Mcp{"install", "http://127.0.0.1:8787", true, false}));
  // Kept as typed, without folding the case, so judging the word is left to the command.
  EXPECT_EQ(command_of<cmd::Mcp>({"mcp", "Install"}).command, "Install");
  EXPECT_EQ(command_of<cmd::Brief>({"brief", "--session"}).session, true);
  EXPECT_EQ(command_of<cmd::Digest>({"digest", "-d", "0"}).days, 0u);
  // The largest unsigned 32-bit value still fits; the next one is refused above.
  EXPECT_EQ(command_of<cmd::Digest>({"digest", "--days", "4294967295"}).days, 4294967295u);
  EXPECT_EQ(command_of<cmd::UpdateCheck>({"update-check"}).url, std::string(endpoints::kDefaultVersionUrl));
  EXPECT_EQ(command_of<cmd::UpdateCheck>({"update-check", "--url", "U"}).url, "U");

  // Tags follow the declaration order.
  EXPECT_EQ(parsed({"daemon"}).command->index(), 0u);
  // index() counts from 0, so this is the 24th alternative. Inserting a subcommand before it
  // shifts the number, and this check then fails.
  EXPECT_EQ(parsed({"update-check"}).command->index(), 23u);
  EXPECT_EQ(command_name(*parsed({"team-handoff", "--team-id", "T", "--vault-id", "V", "--api-key", "K"}).command),
            "team-handoff");
}

// Each block holds its own ScopedEnv, so the first set of variables is undone before the second is
// applied.
TEST(CliParse, EnvironmentFallbacksRankBelowTheCommandLine) {
  {
    ScopedEnv env({{"TOVREL_VAULT", "/env/vault"}, {"TOVREL_BIND", "127.0.0.1:9999"}, {"TOVREL_PASSPHRASE", "envpw"},
                   {"TOVRELD_URL", "http://127.0.0.1:1"}});
    Cli cli = parsed({});
    EXPECT_EQ(cli.vault, "/env/vault");
    EXPECT_EQ(cli.bind.port(), 9999);
    EXPECT_EQ(cli.passphrase, "envpw");
    // The three variables are still set here, so these values show that an option wins over its
    // variable and not merely over the default.
    Cli flags = parsed({"--vault", "/cli", "-b", "127.0.0.1:1234", "-p", "clipw"});
    EXPECT_EQ(flags.vault, "/cli");
    EXPECT_EQ(flags.bind.port(), 1234);
    EXPECT_EQ(flags.passphrase, "clipw");

    // The daemon subcommand reads the same vault and bind variables as the top level, but its bind
    // stays text.
    const cmd::Daemon daemon = command_of<cmd::Daemon>({"daemon"});
    EXPECT_EQ(daemon.vault, "/env/vault");
    EXPECT_EQ(daemon.bind, "127.0.0.1:9999");
    EXPECT_EQ(command_of<cmd::Statusline>({"statusline"}).url, "http://127.0.0.1:1");
    EXPECT_EQ(command_of<cmd::Brief>({"brief"}).url, "http://127.0.0.1:1");
    EXPECT_EQ(command_of<cmd::Mcp>({"mcp"}).url, "http://127.0.0.1:1");
    EXPECT_EQ(command_of<cmd::Digest>({"digest"}).url, "http://127.0.0.1:8787");      // no fallback
    EXPECT_EQ(command_of<cmd::Handoff>({"handoff"}).bind, "127.0.0.1:8787");          // no fallback
    EXPECT_EQ(command_of<cmd::Onboarding>({"onboarding"}).bind, "127.0.0.1:8787");    // no fallback
  }
  {
    // A bad address from the environment is a parse error too, unless the command line decides.
    ScopedEnv env(std::map<std::string, std::string>{{"TOVREL_BIND", "localhost:1"}});
    auto r = parse({});
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().status, 2);
    EXPECT_TRUE(parse({"-b", "127.0.0.1:5"}).has_value());
    // Help and version are answered before values from the environment are checked.
    for (const Args& words : {Args{"--help"}, Args{"-V"}, Args{"help", "capture"}, Args{"capture", "-h"}}) {
      auto answered = parse(words);
      // Being answered again means no value: the text comes on the error side, and status 0 sets
      // it apart from the refusal of the bad address.
      ASSERT_FALSE(answered.has_value());
      EXPECT_EQ(answered.error().status, 0) << ::testing::PrintToString(words) << answered.error().err;
    }
    // Called while the unusable address is still set, so building the help text must not depend on
    // a valid bind value either.
    EXPECT_EQ(top_level_help().status, 0);
  }
}

// nullopt marks text that has to be refused. The other cases are parsed and formatted again, and
// have to come back as the text listed beside them.
TEST(SocketAddress, IpAddressAndPortOnly) {
  struct Case {
    std::string text;
    std::optional<std::string> formatted;
  };
  // The port ends at 65535, and 65536 is refused. An IPv6 address needs brackets, as in "::1:8787"
  // nothing separates the port from the address; in turn, brackets around an IPv4 address are
  // refused. So are a zone such as %eth0, a host name, a signed port and an octet with a leading
  // zero.
  const Case cases[] = {
      {"127.0.0.1:8787", "127.0.0.1:8787"},
      {"0.0.0.0:0", "0.0.0.0:0"},
      {"[::1]:8787", "[::1]:8787"},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80"},
      {"127.0.0.1:65535", "127.0.0.1:65535"},
      {"127.0.0.1:65536", std::nullopt},
      {"127.0.0.1", std::nullopt},
      {"127.0.0.1:", std::nullopt},
      {"127.0.0.1:+80", std::nullopt},
      {"localhost:8787", std::nullopt},
      {"::1:8787", std::nullopt},
      {"[::1]", std::nullopt},
      {"[127.0.0.1]:80", std::nullopt},
      {"[fe80::1%eth0]:80", std::nullopt},
      {"01.2.3.4:80", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed_address = parse_socket_address(c.text);
    if (!c.formatted) {
      EXPECT_FALSE(parsed_address.has_value()) << c.text;
    } else {
      // Has to stop the test on failure, because the next line dereferences the result.
      ASSERT_TRUE(parsed_address.has_value()) << c.text;
      EXPECT_EQ(format_socket_address(*parsed_address), *c.formatted);
    }
  }
}

}  // namespace
