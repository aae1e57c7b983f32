/*
 * Checks how env-file lines become name and value pairs, how a file is applied to the process
 * environment, and how the passphrase line is saved and shown. The line tests work on text alone.
 * The others use a fixture, because loading leaves its results in the environment and in the log,
 * and both must be isolated for each test. Saving, loading and showing work on the same file, so a
 * saved passphrase is also read back through the other two.
 */
#include "config/envfile.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <sstream>

#include "support/temp_env.hpp"

namespace {

using tovrel::testing::LogCapture;
using tovrel::testing::read_text;
using tovrel::testing::ScopedEnv;
using tovrel::testing::TempDir;
using tovrel::testing::write_text;
using Pairs = std::vector<std::pair<std::string, std::string>>;

// The file type bits are masked off, so the result compares directly with values such as 0600.
mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  ::stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(EnvText, LineRules) {
  struct Case {
    std::string line;
    std::optional<std::pair<std::string, std::string>> pair;  // nullopt: skipped silently
  };
  // A line is split at its first "=", both sides are trimmed, and then one matching pair of quotes
  // is removed from the value: four quotes leave two, and a lone or mixed quote stays. There are
  // no escapes, no "export" prefix and no trailing comments; "#" counts only as the first
  // character after leading blanks. Unicode spaces are trimmed, but a byte order mark is not a
  // space and stays in the name.
  const Case cases[] = {
      {"A=1", std::pair{"A", "1"}},
      {"  A  =  1  ", std::pair{"A", "1"}},
      {"A=\"two words\"", std::pair{"A", "two words"}},
      {"A='two words'", std::pair{"A", "two words"}},
      {"A=\" padded \"", std::pair{"A", " padded "}},
      {"A=\"mixed'", std::pair{"A", "\"mixed'"}},
      {"A=\"", std::pair{"A", "\""}},
      {"A=\"\"", std::pair{"A", ""}},
      {"A=\"\"\"\"", std::pair{"A", "\"\""}},
      {"A=\"a\\n\"", std::pair{"A", "a\\n"}},
      {"A=", std::pair{"A", ""}},
      {"A=  word  #  two", std::pair{"A", "word  #  two"}},
      {"A=b=c", std::pair{"A", "b=c"}},
      {"export A=1", std::pair{"export A", "1"}},
      {"my key=v", std::pair{"my key", "v"}},
      {"A#B=1", std::pair{"A#B", "1"}},
      {"\u00a0A=1\u3000", std::pair{"A", "1"}},
      {"\xEF\xBB\xBF" "A=1", std::pair{"\xEF\xBB\xBF" "A", "1"}},
      {"# comment", std::nullopt},
      {"   # indented comment", std::nullopt},
      {"#A=1", std::nullopt},
      {"", std::nullopt},
      {" \t ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = tovrel::parse_env_text(c.line);
    // Comments and blank lines must be absent from this list too, since they are skipped and not
    // reported.
    EXPECT_TRUE(parsed.malformed_lines.empty()) << c.line;
    if (c.pair) {
      EXPECT_EQ(parsed.pairs, Pairs{*c.pair}) << c.line;
    } else {
      EXPECT_TRUE(parsed.pairs.empty()) << c.line;
    }
  }
}

TEST(EnvText, MalformedLinesAreNumberedAmongAllLines) {
  using namespace std::string_literals;
  // A NUL cannot reach the environment: that line counts as malformed too.
  const std::string lf = "# head\n\nnovalue\nA=1\n=v\n  = v\nB=2\nC\0D=3\nE=4"s;
  std::string crlf;
  // The same text with CRLF endings must give the same result; a carriage return left on a line
  // would turn the value "1" into "1\r".
  for (char ch : lf) crlf += ch == '\n' ? "\r\n"s : std::string(1, ch);
  for (const std::string& body : {lf, crlf}) {
    auto p = tovrel::parse_env_text(body);
    EXPECT_EQ(p.malformed_lines, (std::vector<std::size_t>{3, 5, 6, 8}));
    EXPECT_EQ(p.pairs, (Pairs{{"A", "1"}, {"B", "2"}, {"E", "4"}}));
  }
}

// Each test gets its own directory and log capture, so files and log lines of one test cannot
// reach another.
class EnvFileTest : public ::testing::Test {
 protected:
  // Variables the tests set; each starts unset and is restored afterwards.
  ScopedEnv a_{"TOVREL_TEST_A", std::nullopt};
  ScopedEnv b_{"TOVREL_TEST_B", std::nullopt};
  ScopedEnv c_{"TOVREL_TEST_C", std::nullopt};
  TempDir dir_;
  LogCapture logs_;
};

TEST_F(EnvFileTest, RealEnvironmentWinsEvenWhenEmpty) {
  // This sits inside the fixture's own hold on the same variable and ends before it, so the two
  // restores run in the right order.
  ScopedEnv held("TOVREL_TEST_B", "");
  write_text(dir_ / "env", "TOVREL_TEST_A=first\nTOVREL_TEST_B=from-file\nbad line\nTOVREL_TEST_A=second\n"
                           "TOVREL_TEST_C='quoted value'");
  auto applied = tovrel::load_env_file(dir_ / "env");
  ASSERT_TRUE(applied) << applied.error().message();
  // Only the first A and C count. B is already set, although to an empty text, the third line is
  // malformed, and the second A comes after the first has taken effect.
  EXPECT_EQ(*applied, 2u);
  EXPECT_STREQ(std::getenv("TOVREL_TEST_A"), "first");
  EXPECT_STREQ(std::getenv("TOVREL_TEST_B"), "");
  EXPECT_STREQ(std::getenv("TOVREL_TEST_C"), "quoted value");

  auto warnings = logs_.matching("malformed env-file line (skipped)");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_NE(warnings[0].find(" WARN tovreld::envfile: "), std::string::npos) << warnings[0];
  EXPECT_NE(warnings[0].find("line=3"), std::string::npos) << warnings[0];
  auto loaded = logs_.matching("loaded env file");
  ASSERT_EQ(loaded.size(), 1u);
  EXPECT_NE(loaded[0].find(" INFO tovreld::envfile: "), std::string::npos) << loaded[0];
  EXPECT_NE(loaded[0].find("path=" + (dir_ / "env").string()), std::string::npos) << loaded[0];
  EXPECT_NE(loaded[0].find("applied=2"), std::string::npos) << loaded[0];
}

TEST_F(EnvFileTest, EmptyOrCommentOnlyFileLoadsNothingButIsLogged) {
  for (const char* text : {"", "# only\n  # comments\n"}) {
    write_text(dir_ / "env", text);
    auto applied = tovrel::load_env_file(dir_ / "env");
    ASSERT_TRUE(applied);
    EXPECT_EQ(*applied, 0u);
  }
  // The log gathers over both rounds, so there is one line for each file.
  EXPECT_EQ(logs_.matching("applied=0").size(), 2u);
}

TEST_F(EnvFileTest, UnreadableFileSetsNothing) {
  // The first line is valid and the bad byte comes only in the second. A must still be unset at
  // the end, so the whole text is checked before any line is applied.
  write_text(dir_ / "latin1", "TOVREL_TEST_A=1\nTOVREL_TEST_B=caf\xe9\n");
  std::filesystem::create_directory(dir_ / "adir");
  struct Case {
    std::filesystem::path path;
    std::string reason;
  };
  for (const auto& c : {Case{dir_ / "missing", "No such file or directory"}, Case{dir_ / "adir", "Is a directory"},
                        Case{dir_ / "latin1", "stream did not contain valid UTF-8"}, Case{"", "No such file or directory"}}) {
    auto result = tovrel::load_env_file(c.path);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "cannot read env file " + c.path.string() + ": " + c.reason);
  }
  EXPECT_EQ(std::getenv("TOVREL_TEST_A"), nullptr);
  // A failure is returned to the caller and not logged as well.
  EXPECT_TRUE(logs_.lines().empty());
}

// The result has two layers: an empty optional means that there is no file, and a held error means
// that a file was there but could not be loaded.
TEST_F(EnvFileTest, PerUserFileIsSkippedOnlyWhenMissing) {
  EXPECT_FALSE(tovrel::load_per_user_env_file(dir_.path()));
  // A directory under the file's name makes the path exist while reading it fails.
  std::filesystem::create_directories(dir_ / ".tovrel" / "env");  // exists, cannot be read as a file
  auto failed = tovrel::load_per_user_env_file(dir_.path());
  ASSERT_TRUE(failed);
  EXPECT_FALSE(*failed);
}

TEST_F(EnvFileTest, SavedPassphraseIsExactlyOneLineInPrivateFiles) {
  auto saved = tovrel::save_passphrase_env_in(dir_.path(), "correct horse #1 = 'x'");
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(*saved, dir_ / ".tovrel" / "env");
  // The passphrase is written as it is, without quotes. It survives loading because the split is
  // at the first "=", a later "#" is no comment, and the single quotes do not enclose the whole
  // value.
  EXPECT_EQ(read_text(*saved), "TOVREL_PASSPHRASE=correct horse #1 = 'x'\n");
  EXPECT_EQ(mode_of(dir_ / ".tovrel"), 0700u);
  EXPECT_EQ(mode_of(*saved), 0600u);

  // The variable must be unset first, or a value from the real environment would win over the file
  // and the check below would not test the file.
  ScopedEnv unset("TOVREL_PASSPHRASE", std::nullopt);
  ASSERT_TRUE(tovrel::load_env_file(*saved));
  EXPECT_STREQ(std::getenv("TOVREL_PASSPHRASE"), "correct horse #1 = 'x'");
}

TEST_F(EnvFileTest, SavingReplacesOnlyThePassphraseLine) {
  struct Case {
    std::string before;
    std::string after;
  };
  // The new line takes the place of the first passphrase line, keeps its line ending, and further
  // ones are dropped. Blanks around the name still match, but a commented line does not. Without a
  // match the line is added at the end, after a newline is put behind an unfinished last line.
  const Case cases[] = {
      {"# mine\r\nOTHER=1\r\nTOVREL_PASSPHRASE=old\r\nMORE=2", "# mine\r\nOTHER=1\r\nTOVREL_PASSPHRASE=new\r\nMORE=2\n"},
      {"  TOVREL_PASSPHRASE = old\nTOVREL_PASSPHRASE=older\nX=1\n", "TOVREL_PASSPHRASE=new\nX=1\n"},
      {"X=1", "X=1\nTOVREL_PASSPHRASE=new\n"},
      {"# TOVREL_PASSPHRASE=commented\n", "# TOVREL_PASSPHRASE=commented\nTOVREL_PASSPHRASE=new\n"},
      {"", "TOVREL_PASSPHRASE=new\n"},
  };
  std::filesystem::create_directories(dir_ / ".tovrel");
  for (const auto& c : cases) {
    write_text(dir_ / ".tovrel" / "env", c.before);
    ::chmod((dir_ / ".tovrel" / "env").c_str(), 0644);
    ASSERT_TRUE(tovrel::save_passphrase_env_in(dir_.path(), "new"));
    EXPECT_EQ(read_text(dir_ / ".tovrel" / "env"), c.after) << c.before;
    // Each round starts from 0644, so the private mode must be set when an existing file is
    // replaced and not only when one is created.
    EXPECT_EQ(mode_of(dir_ / ".tovrel" / "env"), 0600u);
  }
}

TEST_F(EnvFileTest, SaveUsesHomeAndReportsWhatFailed) {
  ScopedEnv home("HOME", dir_.path().string());
  auto saved = tovrel::save_passphrase_env("pw");
  ASSERT_TRUE(saved);
  EXPECT_EQ(*saved, dir_ / ".tovrel" / "env");

  TempDir blocked;
  write_text(blocked / ".tovrel", "a file where the directory should be");
  auto no_dir = tovrel::save_passphrase_env_in(blocked.path(), "pw");
  ASSERT_FALSE(no_dir);
  // Only the start is compared; the system's reason after it is left open.
  EXPECT_EQ(no_dir.error().rfind("cannot create " + (blocked / ".tovrel").string() + ": ", 0), 0u) << no_dir.error();

  TempDir env_is_dir;
  std::filesystem::create_directories(env_is_dir / ".tovrel" / "env");
  auto no_file = tovrel::save_passphrase_env_in(env_is_dir.path(), "pw");
  ASSERT_FALSE(no_file);
  EXPECT_EQ(no_file.error(), "cannot write " + (env_is_dir / ".tovrel" / "env").string() + ": Is a directory");
}

// Showing has looser quote rules than loading. After trimming, quotes of both kinds are removed
// from the ends until none is left, paired or not: "'pw'" in double quotes gives pw here, while
// loading would keep the single quotes. A quote inside the value stays.
TEST_F(EnvFileTest, ShowPassphrasePrintsTheFirstExactLine) {
  struct Case {
    std::string text;
    std::string value;
  };
  for (const auto& c : {Case{"TOVREL_PASSPHRASE=pw\n", "pw"}, Case{"X=1\r\nTOVREL_PASSPHRASE=  \"'pw'\"  \r\n", "pw"},
                        Case{"TOVREL_PASSPHRASE=\"\"pw\nTOVREL_PASSPHRASE=later\n", "pw"},
                        Case{"TOVREL_PASSPHRASE=a b\"c", "a b\"c"}}) {
    write_text(dir_ / "env", c.text);
    std::ostringstream out;
    std::ostringstream err;
    auto shown = tovrel::show_passphrase(dir_ / "env", out, err);
    ASSERT_TRUE(shown) << c.text;
    EXPECT_EQ(out.str(), "Vault passphrase from " + (dir_ / "env").string() + ":\n" + c.value + "\n");
    // The warning goes to the error stream, apart from the passphrase itself.
    EXPECT_EQ(err.str(), "Treat this as a secret: save it, never share it, never commit it.\n");
  }
}

TEST_F(EnvFileTest, ShowPassphraseErrors) {
  const auto path = dir_ / "env";
  // The name must start the line and be followed directly by "=", so the indented and spaced forms
  // that loading accepts are not found. The first exact line decides: in the last text it is
  // empty, and the good line after it is not tried.
  for (const char* text : {"TOVREL_PASSPHRASE=\n", "TOVREL_PASSPHRASE=  \"''\"  \n", "  TOVREL_PASSPHRASE=pw\n",
                           "TOVREL_PASSPHRASE =pw\n", "# TOVREL_PASSPHRASE=pw\n", "OTHER=1\n",
                           "TOVREL_PASSPHRASE=\nTOVREL_PASSPHRASE=pw\n"}) {
    write_text(path, text);
    std::ostringstream out;
    std::ostringstream err;
    auto shown = tovrel::show_passphrase(path, out, err);
    ASSERT_FALSE(shown) << text;
    EXPECT_EQ(shown.error().message(), "no TOVREL_PASSPHRASE= line in " + path.string()) << text;
    EXPECT_TRUE(out.str().empty());
  }
  std::ostringstream out;
  std::ostringstream err;
  auto missing = tovrel::show_passphrase(dir_ / "missing", out, err);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "reading env file " + (dir_ / "missing").string());
  // The system's reason is kept as a cause, separate from the message, unlike the single text that
  // loading returns.
  EXPECT_EQ(missing.error().causes(), std::vector<std::string>{"No such file or directory"});

  ScopedEnv home("HOME", dir_.path().string());
  ASSERT_TRUE(tovrel::save_passphrase_env("from-home"));
  // Without a path the file under HOME is used, the same one that the save above has written.
  ASSERT_TRUE(tovrel::show_passphrase(std::nullopt, out, err));
  EXPECT_NE(out.str().find((dir_ / ".tovrel" / "env").string() + ":\nfrom-home\n"), std::string::npos) << out.str();
}

TEST_F(EnvFileTest, AFileOthersCanReadIsLoadedWithAWarning) {
  write_text(dir_ / "env", "TOVREL_TEST_A=1\n");
  for (const mode_t mode : {0600, 0640, 0644}) {
    ASSERT_EQ(::chmod((dir_ / "env").c_str(), mode), 0);
    ASSERT_TRUE(tovrel::load_env_file(dir_ / "env"));
  }
  // The mode 0600 gives no warning, while 0640 and 0644 give one each. The later loads find the
  // variable already set, but they still succeed and still check the mode.
  EXPECT_EQ(logs_.matching("env file can be read by other users").size(), 2u);
}

}  // namespace
